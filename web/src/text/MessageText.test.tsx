import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ShellContext } from '../ui/ShellContext';
import { fakeShell } from '../app/testShell';
import { confirmReferences, CopyActionButton, MESSAGE_COPY, MessageText } from './MessageText';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function existing(paths: string[]) {
  return { inspect_local_references: (args: Record<string, unknown>) => (args.paths as string[]).filter((p) => paths.includes(p)) };
}

function renderText(text: string, fake = fakeShell(existing(['docs/plan.md'])), props: Record<string, unknown> = {}) {
  render(
    <ShellContext.Provider value={fake.shell}>
      <MessageText text={text} basePath="/work/project" {...props} />
    </ShellContext.Provider>,
  );
  return fake;
}

describe('message text', () => {
  it('renders untrusted text as text: no image, script or link from markup', async () => {
    const fake = renderText('<img src=x onerror="window.__x=1"> <script>window.__x=2</script> [a](javascript:alert(1)) see docs/plan.md.');
    const container = document.querySelector('.message-content')!;
    await waitFor(() => expect(container.querySelector('a.inline-local-path')).not.toBeNull());
    expect(container.querySelector('img, script')).toBeNull();
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.textContent)).toEqual(['docs/plan.md']);
    expect(container.textContent).toContain('<img src=x onerror="window.__x=1">');
    expect(container.textContent).toMatch(/docs\/plan\.md\.$/);
    expect((window as { __x?: unknown }).__x).toBeUndefined();
    expect(fake.calls.find((c) => c.name === 'inspect_local_references')?.args).toEqual({
      paths: ['/script', 'docs/plan.md'],
      basePath: '/work/project',
    });
  });

  it.each([
    ['a short word', 'x'.repeat(16_384), 0],
    ['a long word', 'x'.repeat(40_000), 5],
    ['a long word after a link', `https://example.org/ ${'y'.repeat(20_000)}`, 3],
  ])('lays out %s in parts only when long, keeping its text whole', (_case, text, parts) => {
    renderText(text);
    const content = document.querySelector('.message-content')!;
    expect(content.querySelectorAll('.long-text-part')).toHaveLength(parts);
    expect(content.textContent).toBe(text);
  });

  it('shows a link as what it opens and opens the address as written', async () => {
    const written = 'https://apple.com@\u0430pple.com/\u202egpj.exe';
    const fake = renderText(`get ${written} now`, fakeShell({ open_external_url: () => null }));
    const link = screen.getByTitle('Open external URL');
    expect(link.textContent).toBe('https://apple.com@xn--pple-43d.com/gpj.exe (signs in to xn--pple-43d.com as “apple.com”)');
    await userEvent.click(link);
    expect(fake.calls.find((c) => c.name === 'open_external_url')?.args).toEqual({ url: written });
  });

  it('opens a confirmed path with the base folder and a web address outside the page', async () => {
    const fake = renderText(
      'docs/plan.md and https://example.org/x).',
      fakeShell({ ...existing(['docs/plan.md']), open_local_reference: () => null, open_external_url: () => null }),
    );
    await userEvent.click(await screen.findByTitle('Open local path'));
    await userEvent.click(screen.getByTitle('Open external URL'));
    expect(fake.calls.filter((c) => c.name.startsWith('open_')).map((c) => [c.name, c.args])).toEqual([
      ['open_local_reference', { path: 'docs/plan.md', basePath: '/work/project' }],
      ['open_external_url', { url: 'https://example.org/x' }],
    ]);
    expect(screen.getByTitle('Open external URL').textContent).toBe('https://example.org/x');
  });

  it('leaves an unconfirmed reference as text, also in a code block, and links confirmed ones there', async () => {
    const paths = Array.from({ length: 200 }, (_, i) => `src/file${i}.ts`);
    const fake = fakeShell(existing(paths));
    renderText(['```', ...paths, 'src/missing.ts', '```'].join('\n'), fake, { copyCode: true });
    await waitFor(() => expect(document.querySelectorAll('a.inline-local-path')).toHaveLength(200));
    const asked = fake.calls.filter((c) => c.name === 'inspect_local_references').map((c) => (c.args.paths as string[]).length);
    expect(asked).toEqual([64, 64, 64, 9]);
    expect(screen.getByRole('button', { name: 'Copy code block' })).toBeTruthy();
  });

  it('highlights the search text', () => {
    renderText('abab', fakeShell(), { search: 'AB' });
    expect([...document.querySelectorAll('mark.conversation-search-highlight')].map((m) => m.textContent)).toEqual(['ab', 'ab']);
  });
});

describe('confirming references', () => {
  it('drops paths over 4,096 bytes and keeps the batches that answered', async () => {
    const long = `docs/${'x'.repeat(4100)}.md`;
    let call = 0;
    const shell = {
      invoke: async <T,>(_: string, args?: Record<string, unknown>): Promise<T> => {
        call += 1;
        if (call === 2) throw new Error('refused');
        return args!.paths as string[] as T;
      },
    };
    const paths = [long, ...Array.from({ length: 70 }, (_, i) => `docs/${i}.md`)];
    const confirmed = await confirmReferences(shell, paths, '/p');
    expect(confirmed.has(long)).toBe(false);
    expect(confirmed.size).toBe(64);
  });
});

describe('the copy button', () => {
  it('writes the text, or shows the failure and returns to idle after 2000 ms', async () => {
    vi.useFakeTimers();
    const fake = fakeShell();
    (fake.shell.clipboard.writeText as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('denied'));
    render(
      <ShellContext.Provider value={fake.shell}>
        <CopyActionButton text="the message" labels={MESSAGE_COPY} />
      </ShellContext.Provider>,
    );
    await act(async () => screen.getByRole('button', { name: 'Copy message text' }).click());
    expect(screen.getByRole('button', { name: 'Copy message text failed; retry' })).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1999));
    expect(screen.queryByRole('button', { name: 'Copy message text' })).toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    await act(async () => screen.getByRole('button', { name: 'Copy message text' }).click());
    expect(fake.shell.clipboard.writeText).toHaveBeenLastCalledWith('the message');
    expect(screen.getByRole('button', { name: 'Message text copied' })).toBeTruthy();
  });
});

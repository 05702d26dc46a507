import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import {
  artifactKind,
  NODE_INVALID,
  readContent,
  readTree,
  sizeLabel,
  TREE_INVALID,
  CONTENT_INVALID,
  PAYLOAD_INVALID,
} from './documentation';
import { documentHeadings } from './DocumentMarkdown';
import { WorkspaceBrowser } from './WorkspaceBrowser';
import { LINK_NOT_VISIBLE, SELECTION_GONE, type DocumentNavigationRequest } from './useWorkspaceTree';

afterEach(cleanup);

const file = (relativePath: string, extra: Record<string, unknown> = {}) => ({
  relativePath,
  name: relativePath.split('/').pop(),
  kind: 'file',
  previewKind: 'markdown',
  children: [],
  childrenLoaded: true,
  sizeBytes: 10,
  ...extra,
});
const folder = (relativePath: string) => ({
  relativePath,
  name: relativePath.split('/').pop(),
  kind: 'folder',
  previewKind: 'unavailable',
  children: [],
  childrenLoaded: false,
});
const tree = (items: unknown[]) => ({ status: items.length ? 'ready' : 'empty', rootLabel: 'Plan Journey', items });

describe('reading the core’s listings', () => {
  it.each([
    ['an absolute path', { ...file('x.md'), relativePath: '/etc/passwd' }, NODE_INVALID],
    ['a parent component', { ...file('x.md'), relativePath: 'a/../b.md' }, NODE_INVALID],
    ['a drive letter', { ...file('x.md'), relativePath: 'C:/x.md' }, NODE_INVALID],
    ['a blank name', { ...file('x.md'), name: '  ' }, NODE_INVALID],
    ['a file with children', { ...file('x.md'), children: [file('x.md/y.md')] }, NODE_INVALID],
    ['an unloaded folder with children', { ...folder('a'), children: [file('a/b.md')] }, NODE_INVALID],
    ['a negative size', file('x.md', { sizeBytes: -1 }), PAYLOAD_INVALID],
    ['an unknown preview kind', file('x.md', { previewKind: 'html' }), NODE_INVALID],
  ])('refuses the whole tree for %s', (_name, node, message) => {
    expect(() => readTree(tree([file('ok.md'), node]))).toThrow(message);
  });

  it('refuses a tree of another shape and sorts each level folders first, case- and accent-insensitively', () => {
    expect(() => readTree({ status: 'partial', rootLabel: 'x', items: [] })).toThrow(TREE_INVALID);
    const read = readTree(tree([file('zeta.md'), file('Éclair.md'), folder('beta'), file('apple.md'), folder('Alpha')]));
    expect(read.items.map((n) => n.name)).toEqual(['Alpha', 'beta', 'apple.md', 'Éclair.md', 'zeta.md']);
  });

  it('takes a content only in one of its two forms', () => {
    expect(readContent({ status: 'ready', previewKind: 'text', content: 'x', relativePath: 'a.txt' }).status).toBe('ready');
    expect(
      readContent({ status: 'unavailable', previewKind: 'unavailable', reason: 'oversized', relativePath: 'a.md', sizeBytes: 5 }),
    ).toMatchObject({ reason: 'oversized', sizeBytes: 5 });
    for (const bad of [
      { status: 'ready', previewKind: 'unavailable', content: 'x', relativePath: 'a' },
      { status: 'unavailable', previewKind: 'unavailable', reason: '', relativePath: 'a' },
      { status: 'ready', previewKind: 'text', relativePath: 'a' },
    ]) {
      expect(() => readContent(bad)).toThrow(CONTENT_INVALID);
    }
  });

  it.each([
    ['notes.MD', 'markdown'],
    ['bundle.tar.gz', 'archive'],
    ['photo.jpeg', 'image'],
    ['main.rs', 'code'],
    ['table.csv', 'data'],
    ['report.docx', 'document'],
    ['Makefile', 'file'],
  ])('%s is of kind %s', (name, kind) => expect(artifactKind({ kind: 'file', name })).toBe(kind));

  it('sizes in bytes, rounded kibibytes and mebibytes with one decimal', () => {
    expect([1023, 1536, 2 * 1024 * 1024 + 100].map(sizeLabel)).toEqual(['1023 B', '2 KB', '2.0 MB']);
  });

  it('previews a document’s level-2 headings as second-level and every other level as third-level, fences untouched', () => {
    expect(documentHeadings('# One\n## Two\n#### Four\n```\n## kept\n```')).toBe('### One\n# Two\n### Four\n```\n## kept\n```');
  });
});

// A scripted core: listings by folder, documents by path; a listing can be
// held until the test releases it.
function core(levels: Record<string, unknown[]>, docs: Record<string, unknown> = {}) {
  const held = new Map<string, () => void>();
  const hold = new Set<string>();
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const invoke = (async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    if (name === 'list_journey_documentation') {
      const at = (args.relativePath as string | undefined) ?? '';
      if (hold.has(at)) await new Promise<void>((resolve) => held.set(at, resolve));
      if (!(at in levels)) throw new Error('Could not resolve');
      return tree(levels[at]!);
    }
    if (name === 'read_journey_document') {
      const doc = docs[args.relativePath as string];
      if (!doc) throw new Error('gone');
      return doc;
    }
    if (name === 'reveal_journey_artifact' || name === 'open_journey_document') return null;
    throw new Error(`unexpected ${name}`);
  }) as never;
  return { invoke, calls, hold, held, levels };
}

const journey = { id: 'plan', name: 'Plan Journey' };

function browse(c: ReturnType<typeof core>, navigation: DocumentNavigationRequest | null = null, settled: number[] = []) {
  return render(
    <WorkspaceBrowser
      shell={{ invoke: c.invoke }}
      journey={journey}
      navigation={navigation}
      onNavigationSettled={(id) => settled.push(id)}
    />,
  );
}

describe('the workspace browser', () => {
  it('lists a folder lazily, and drops a listing when the folder is closed while it is in flight', async () => {
    const c = core({ '': [folder('docs'), file('README.md')], docs: [file('docs/plan.md')] });
    c.hold.add('docs');
    browse(c);
    fireEvent.click(await screen.findByRole('button', { name: 'Expand docs' }));
    expect(await screen.findByText('Loading docs…')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Collapse docs' }));
    await act(async () => c.held.get('docs')!());
    fireEvent.click(screen.getByRole('button', { name: 'Expand docs' }));
    // The dropped answer left the folder unloaded, so it is listed again.
    await act(async () => c.held.get('docs')!());
    expect(await screen.findByTitle('docs/plan.md')).toBeTruthy();
    expect(c.calls.filter((call) => call.args.relativePath === 'docs')).toHaveLength(2);
  });

  it('keeps the tree on reload, and clears a selection whose file is gone', async () => {
    const c = core(
      { '': [folder('docs'), file('gone.md')], docs: [file('docs/a.md')] },
      { 'gone.md': { status: 'ready', previewKind: 'markdown', content: '# Gone', relativePath: 'gone.md' } },
    );
    browse(c);
    fireEvent.click(await screen.findByRole('button', { name: 'Expand docs' }));
    await screen.findByTitle('docs/a.md');
    fireEvent.click(screen.getByTitle('gone.md'));
    await screen.findByRole('heading', { name: 'Gone' });
    c.levels[''] = [folder('docs')];
    fireEvent.click(screen.getByRole('button', { name: 'Reload workspace' }));
    expect(await screen.findByText(SELECTION_GONE)).toBeTruthy();
    expect(screen.getByTitle('docs/a.md')).toBeTruthy();
    expect(screen.getByText('Select an artifact')).toBeTruthy();
  });

  it('follows a link through two unloaded folders, and refuses a link to a folder', async () => {
    const c = core(
      { '': [folder('a'), file('top.md')], a: [folder('a/b')], 'a/b': [file('a/b/deep.md')] },
      { 'a/b/deep.md': { status: 'ready', previewKind: 'text', content: 'deep text', relativePath: 'a/b/deep.md' } },
    );
    const settled: number[] = [];
    const view = browse(c, { journeyId: 'plan', relativePath: 'a/b/deep.md', requestId: 1, expandPreview: true }, settled);
    expect(await screen.findByText('deep text')).toBeTruthy();
    expect(c.calls.filter((call) => call.name === 'list_journey_documentation').map((call) => call.args.relativePath)).toEqual([
      undefined,
      'a',
      'a/b',
    ]);
    expect(screen.getByRole('button', { name: 'Show workspace tree' }).getAttribute('aria-pressed')).toBe('true');
    expect(settled).toEqual([1]);
    view.rerender(
      <WorkspaceBrowser
        shell={{ invoke: c.invoke }}
        journey={journey}
        navigation={{ journeyId: 'plan', relativePath: 'a/b', requestId: 2, expandPreview: true }}
        onNavigationSettled={(id) => settled.push(id)}
      />,
    );
    expect(await screen.findByText(LINK_NOT_VISIBLE)).toBeTruthy();
    expect(settled).toEqual([1, 2]);
  });

  it('shows an oversized document’s metadata and reason, and reveals from the row menu by keyboard', async () => {
    const c = core(
      { '': [file('big.md', { sizeBytes: 2 * 1024 * 1024 })] },
      {
        'big.md': {
          status: 'unavailable',
          previewKind: 'unavailable',
          reason: 'oversized',
          relativePath: 'big.md',
          sizeBytes: 2 * 1024 * 1024,
        },
      },
    );
    browse(c);
    const row = await screen.findByTitle('big.md');
    fireEvent.click(row);
    expect(await screen.findByText('This document exceeds the 1 MiB preview limit.')).toBeTruthy();
    expect(screen.getByText('2.0 MB')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open file' }));
    fireEvent.keyDown(row, { key: 'F10', shiftKey: true });
    const item = await screen.findByRole('menuitem', { name: 'Reveal File...' });
    expect(screen.getByRole('menu', { name: 'big.md options' })).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(item));
    fireEvent.keyDown(item, { key: 'Escape' });
    expect(document.activeElement).toBe(row);
    fireEvent.keyDown(row, { key: 'ContextMenu' });
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Reveal File...' }));
    await waitFor(() => expect(c.calls.map((call) => call.name)).toContain('reveal_journey_artifact'));
    expect(c.calls.find((call) => call.name === 'open_journey_document')?.args).toEqual({ journeyId: 'plan', relativePath: 'big.md' });
  });

  it('says whose workspace could not be read on a first load', async () => {
    const c = core({});
    browse(c);
    expect(await screen.findByText("Plan Journey's bounded workspace read could not be completed.")).toBeTruthy();
  });
});

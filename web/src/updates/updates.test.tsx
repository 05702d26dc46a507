import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AvailableUpdate, Shell, UpdateProgress } from '../shell';
import { manifestReading, readWhatsNewState, reconcile, sha256Hex, shortVersion, whatsNewText, type ReleaseReading } from './reading';
import { FOCUS_RECHECK_MS, RUNS_ACTIVE, TIMER_MS, useUpdates } from './useUpdates';
import { UpdateChip } from './UpdateViews';

beforeEach(() => void vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function reading(version: string, body = `## ${version}\n\nFaster starts.`): Promise<ReleaseReading> {
  return {
    schemaVersion: '1.0.0',
    product: 'Solvan Desktop',
    version,
    title: `Quillmar ${version}`,
    digest: 'Faster starts and steadier streams.',
    highlights: ['Faster starts', 'Steadier streams', 'Clearer errors', 'A fourth'],
    body,
    bodySha256: await sha256Hex(body),
    releaseNotesUrl: `https://releases.example/releases/v${version}.md`,
  };
}

const snake = (r: ReleaseReading) => ({
  schema_version: r.schemaVersion,
  product: r.product,
  version: r.version,
  title: r.title,
  digest: r.digest,
  body: r.body,
  body_sha256: r.bodySha256,
  release_notes_url: r.releaseNotesUrl,
  highlights: r.highlights,
});

describe('release readings and the what’s-new record', () => {
  it('trusts a manifest reading only for the offered version and with its own body hash', async () => {
    const r = await reading('1.3.0');
    expect(await manifestReading(JSON.stringify({ release_reading: snake(r) }), '1.3.0')).toEqual(r);
    expect(await manifestReading(JSON.stringify({ release_reading: snake(r) }), '1.4.0')).toBeNull();
    expect(await manifestReading(JSON.stringify({ release_reading: { ...snake(r), body: `${r.body}!` } }), '1.3.0')).toBeNull();
    expect(
      await manifestReading(
        JSON.stringify({ release_reading: { ...snake(r), release_notes_url: 'http://releases.example/releases/v1.3.0.md' } }),
        '1.3.0',
      ),
    ).toBeNull();
    expect(await manifestReading('not json', '1.3.0')).toBeNull();
  });

  it('drops an altered stored reading, and reconciles with the running version', async () => {
    const pending = await reading('1.3.0');
    const older = await reading('1.2.0');
    const stored = await readWhatsNewState(
      whatsNewText({ schemaVersion: '1.0.0', pending, installed: { ...older, body: 'altered' }, acknowledgedVersion: '1.2.0' }),
    );
    expect(stored).toEqual({ schemaVersion: '1.0.0', pending, acknowledgedVersion: '1.2.0' });
    const started = reconcile(stored, '1.3.0');
    expect(started).toEqual({ state: { schemaVersion: '1.0.0', installed: pending }, reminder: true });
    expect(reconcile({ ...started.state, acknowledgedVersion: '1.3.0' }, '1.3.0').reminder).toBe(false);
    expect(reconcile(started.state, '1.4.0')).toEqual({ state: { schemaVersion: '1.0.0' }, reminder: false });
    expect(await readWhatsNewState('{"schemaVersion":"2.0.0"}')).toEqual({ schemaVersion: '1.0.0' });
  });

  it.each([
    ['1.2.3-beta.4', '1.2.3-b4'],
    ['1.2.3-Alpha.10', '1.2.3-a10'],
    [' 1.2.3+build ', '1.2.3+build'],
    ['1.2.3', '1.2.3'],
  ])('shows %s as %s', (version, short) => expect(shortVersion(version)).toBe(short));
});

function updateShell(update: AvailableUpdate | null, progress: UpdateProgress[] = []) {
  const calls: string[] = [];
  let stored: string | null = null;
  const shell = {
    invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
      calls.push(name);
      if (name === 'load_whats_new_state') return stored;
      if (name === 'save_whats_new_state') stored = String(args?.payload);
      return null;
    }),
    app: { getVersion: async () => '1.2.0' },
    process: { restart: vi.fn(async () => void calls.push('restart')) },
    updater: {
      check: vi.fn(async () => update),
      downloadAndInstall: vi.fn(async (on?: (p: UpdateProgress) => void) => {
        for (const p of progress) on?.(p);
        calls.push('installed');
      }),
    },
  } as unknown as Shell;
  return { shell, calls, stored: () => stored };
}

describe('checking and installing', () => {
  it('refuses to install while runs are active; otherwise stores the pending reading, installs, flushes the drafts, then restarts', async () => {
    const r = await reading('1.3.0');
    const update = {
      version: '1.3.0',
      currentVersion: '1.2.0',
      date: '2026-12-01',
      body: 'notes',
      rawJson: JSON.stringify({ release_reading: snake(r) }),
    };
    const fake = updateShell(update, [
      { event: 'started', contentLength: 200 },
      { event: 'progress', chunkLength: 50 },
      { event: 'finished' },
    ]);
    const flushDrafts = vi.fn(async () => void fake.calls.push('flush'));
    const busy = { value: true };
    const hook = renderHook(() => useUpdates({ shell: fake.shell, busy: busy.value, flushDrafts }));
    await waitFor(() => expect(hook.result.current.chip.kind).toBe('available'));
    const chip = hook.result.current.chip;
    if (chip.kind !== 'available') throw new Error('no offer');
    expect(chip.offer.releaseReading).toEqual(r);
    await act(() => hook.result.current.install(chip.offer, 'chip'));
    expect(hook.result.current.chip).toMatchObject({ kind: 'error', message: RUNS_ACTIVE });
    expect(fake.shell.updater.downloadAndInstall).not.toHaveBeenCalled();
    busy.value = false;
    hook.rerender();
    await act(() => hook.result.current.install(chip.offer, 'chip'));
    expect(fake.calls.slice(-3)).toEqual(['installed', 'flush', 'restart']);
    expect(JSON.parse(fake.stored()!).pending).toEqual(r);
    expect(hook.result.current.chip).toMatchObject({
      kind: 'installing',
      progress: { downloaded: 50, total: 200, message: 'Installing update…' },
    });
  });

  it('rechecks on focus an hour after the last check, and from the timer only after four hours', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    const fake = updateShell(null);
    renderHook(() => useUpdates({ shell: fake.shell, busy: false, flushDrafts: async () => {} }));
    await vi.waitFor(() => expect(fake.shell.updater.check).toHaveBeenCalledTimes(1));
    vi.setSystemTime(Date.now() + 2 * 3_600_000 - TIMER_MS);
    await act(async () => vi.advanceTimersByTime(TIMER_MS));
    expect(fake.shell.updater.check).toHaveBeenCalledTimes(1);
    act(() => void window.dispatchEvent(new Event('focus')));
    await vi.waitFor(() => expect(fake.shell.updater.check).toHaveBeenCalledTimes(2));
    vi.setSystemTime(Date.now() + FOCUS_RECHECK_MS - 1);
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(fake.shell.updater.check).toHaveBeenCalledTimes(2);
  });

  it('shows an installed, unacknowledged reading as ✦ until Got it', async () => {
    const r = await reading('1.2.0');
    const fake = updateShell(null);
    await fake.shell.invoke('save_whats_new_state', { payload: whatsNewText({ schemaVersion: '1.0.0', pending: r }) });
    function Chip() {
      const updates = useUpdates({ shell: fake.shell, busy: false, flushDrafts: async () => {} });
      return <UpdateChip updates={updates} onDetails={() => {}} />;
    }
    render(<Chip />);
    const glyph = await screen.findByRole('img', { name: 'Unread release notes' });
    expect(glyph.closest('button')!.title).toBe("What's New in Quillmar 1.2.0");
    fireEvent.click(glyph.closest('button')!);
    expect(screen.getByRole('dialog', { name: 'Quillmar update' })).toBeTruthy();
    expect(screen.queryByText('A fourth')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    await waitFor(() => expect(screen.queryByRole('img', { name: 'Unread release notes' })).toBeNull());
    expect(JSON.parse(fake.stored()!)).toMatchObject({ installed: r, acknowledgedVersion: '1.2.0' });
  });
});

import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { pageTests, renderApp } from '../app/testApp';
import { EMPTY_TRANSCRIPT, type Handler } from '../app/testShell';

let compacted = false;
function start(handlers: Record<string, Handler> = {}) {
  compacted = false;
  return renderApp({
    load_composer_drafts: () => null,
    read_pi_session_context_stats: () =>
      compacted
        ? { status: 'waiting', reason: 'post_compaction_usage_pending' }
        : { status: 'available', snapshot: { tokens: 4000, providerModel: 'fake/fake-model' } },
    inspect_dedicated_pi_transcript: () => ({ ...EMPTY_TRANSCRIPT, leafIsCompaction: compacted, compactionCount: compacted ? 1 : 0 }),
    refresh_conversation_segments: () => {
      throw new Error('not in this test');
    },
    ...handlers,
  });
}

const gauge = () => screen.findByRole('button', { name: 'Context window actions' });

pageTests();

describe('manual compaction from the gauge', { timeout: 30_000 }, () => {
  it('compacts with no custom instructions, closes a chapter and then has nothing to compact', async () => {
    const fake = start({
      compact_pi_session: () => {
        compacted = true;
        return {
          summary: '## Goal\nShip the gauge\n## Done\n- x',
          firstKeptEntryId: 'entry-9',
          tokensBefore: 4000,
          estimatedTokensAfter: 1000,
        };
      },
    });
    await waitFor(async () => expect((await gauge()).textContent).toBe('13%/32K'), { timeout: 15_000 });
    expect((await gauge()).title).toBe('Measured from the Pi session by the selected model. Context window actions.');
    fireEvent.click(await gauge());
    const menu = screen.getByRole('menu', { name: 'Context window actions' });
    const item = within(menu).getByRole('menuitem');
    expect(document.activeElement).toBe(item);
    expect(item.textContent).toContain('Closes a chapter: Pi summarizes the conversation so far and continues on the summary.');
    fireEvent.click(item);
    await waitFor(() => expect(screen.queryByText('Chapter closed: Ship the gauge')).not.toBeNull());
    const call = fake.calls.find((c) => c.name === 'compact_pi_session')!;
    expect(call.args).toMatchObject({ journeyId: 'first-journey', threadId: 'quillmar-thread-first-journey', customInstructions: null });
    const notice = screen.getByText('Chapter closed: Ship the gauge').closest('.compaction-notice')!;
    expect(notice.getAttribute('role')).toBe('status');
    expect(notice.textContent).toContain('completed');
    // The estimate after compaction, approximate until the model reports.
    await waitFor(async () => expect((await gauge()).textContent).toBe('~3.1%/32K'));
    fireEvent.click(await gauge());
    const again = within(screen.getByRole('menu', { name: 'Context window actions' })).getByRole('menuitem');
    expect(again.getAttribute('aria-disabled')).toBe('true');
    expect(again.title).toBe('Already compacted. There is nothing new to close into a chapter.');
    fireEvent.click(again);
    expect(fake.calls.filter((c) => c.name === 'compact_pi_session')).toHaveLength(1);
    fireEvent.keyDown(screen.getByRole('menu', { name: 'Context window actions' }), { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(await gauge());
  });

  it.each([
    [
      'a refusal while the last entry is a compaction',
      'Pi refused to compact: already compacted',
      true,
      'Already compacted. There is nothing new to close into a chapter.',
      'status',
    ],
    ['any other failure', 'pi_rpc_timeout', false, 'pi_rpc_timeout', 'alert'],
  ])('shows %s', async (_name, failure, leaf, sentence, role) => {
    start({
      compact_pi_session: () => {
        compacted = leaf;
        throw new Error(failure);
      },
    });
    await waitFor(async () => expect((await gauge()).textContent).toBe('13%/32K'), { timeout: 15_000 });
    fireEvent.click(await gauge());
    fireEvent.click(within(screen.getByRole('menu')).getByRole('menuitem'));
    await waitFor(() => expect(screen.queryByText(sentence)).not.toBeNull());
    expect(screen.getByText(sentence).closest('.compaction-notice')!.getAttribute('role')).toBe(role);
  });

  it('loads the chapter manifest again with each scheduled repeat of the context reading', async () => {
    const fake = start({
      read_pi_session_context_stats: () => ({ status: 'waiting' }),
      load_conversation_segments: () => null,
    });
    const loads = () => fake.calls.filter((c) => c.name === 'load_conversation_segments').length;
    const reads = () => fake.calls.filter((c) => c.name === 'read_pi_session_context_stats').length;
    await waitFor(() => expect(reads()).toBe(1));
    const before = loads();
    // The first repeat comes 1.5 s later.
    await waitFor(() => expect(reads()).toBe(2), { timeout: 4000 });
    await waitFor(() => expect(loads()).toBeGreaterThan(before));
  });
});

import { describe, expect, it } from 'vitest';
import { listView, type EntryWork } from './catalog';
import { entryLine, listStatus, menuPlacement, menuStep, shownPart } from './entryList';
import type { ConversationListState } from './useConversationLists';
import { desktopEntry, solvanEntry } from './testEntries';

describe('entry line', () => {
  const solvanDate = new Date(solvanEntry(1).updatedAt).toLocaleDateString(undefined, { dateStyle: 'medium' });
  it.each([
    ['a Desktop entry not started', entryLine(desktopEntry(1)), 'Desktop · Not started'],
    ['a Desktop entry with messages', entryLine(desktopEntry(1, { messageCount: 1234 })), `Desktop · ${(1234).toLocaleString()} messages`],
    ['a Solvan entry', entryLine(solvanEntry(1)), `Solvan · 4 messages · ${solvanDate}`],
    ['a hidden entry', entryLine(desktopEntry(1, { messageCount: 2 }), { hidden: true }), 'Desktop · 2 messages · Hidden'],
    [
      'a filtered, hidden entry',
      entryLine(solvanEntry(1), { hidden: true, filtered: true }),
      `Solvan · 4 messages · ${solvanDate} · Hidden · Filtered out`,
    ],
  ])('%s', (_, line, expected) => expect(line).toBe(expected));
});

describe('shown part of the list', () => {
  const entries = Array.from({ length: 8 }, (_, i) => desktopEntry(i + 1));
  const work: Record<string, EntryWork> = { [entries[7]!.threadId]: 'Working', [entries[0]!.threadId]: 'Finishing' };
  const ids = (part: ReturnType<typeof shownPart>) => part.visible.map((v) => v.entry.conversationId);

  it('shows six at once and sums up the work of the rest', () => {
    const part = shownPart(listView(entries, [], false, null), false, work);
    expect(ids(part)).toEqual(entries.slice(0, 6).map((e) => e.conversationId));
    expect(part).toMatchObject({ notShown: 2, canExpand: true, notShownSummary: '1 working', hiddenSummary: '' });
  });

  it('shows every entry when asked, and still offers to show fewer', () => {
    const part = shownPart(listView(entries, [], false, null), true, work);
    expect(part.visible).toHaveLength(8);
    expect(part).toMatchObject({ notShown: 0, canExpand: true, notShownSummary: '' });
  });

  it('offers nothing more when all fit', () => {
    const part = shownPart(listView(entries.slice(0, 6), [], false, null), false, work);
    expect(part).toMatchObject({ notShown: 0, canExpand: false });
    expect(shownPart(listView(entries.slice(0, 6), [], false, null), true, work).canExpand).toBe(false);
  });

  it('sums up the work of the hidden entries apart', () => {
    const hidden = [`desktop_conversation:${entries[0]!.conversationId}`, `desktop_conversation:${entries[1]!.conversationId}`];
    const part = shownPart(listView(entries, hidden, false, null), false, work);
    expect(part).toMatchObject({ notShown: 0, canExpand: false, hiddenSummary: '1 working', notShownSummary: '' });
  });
});

describe('list status', () => {
  const state = (patch: Partial<ConversationListState>): ConversationListState => ({
    entries: [],
    status: 'ready',
    error: null,
    rootThreadId: null,
    requestId: 1,
    sentence: null,
    ...patch,
  });
  it.each<[string, ConversationListState | undefined, string | null]>([
    ['not asked yet', undefined, 'Loading conversations…'],
    ['idle', state({ status: 'idle' }), 'Loading conversations…'],
    ['loading, with entries from before', state({ status: 'loading', entries: [desktopEntry(1)] }), 'Loading conversations…'],
    ['failed with a reason', state({ status: 'error', error: 'Solvan is away.' }), 'Solvan is away.'],
    ['failed without one', state({ status: 'error' }), 'Conversations are unavailable.'],
    ['ready and empty', state({}), 'No additional conversations yet.'],
    ['ready with entries', state({ entries: [desktopEntry(1)] }), null],
  ])('%s', (_, given, expected) => expect(listStatus(given)).toBe(expected));
});

describe('entry menu', () => {
  const row = { left: 40, bottom: 200 };
  const viewport = { width: 1000, height: 700 };
  it.each<[string, { x: number; y: number } | undefined, { width: number; height: number }, { x: number; y: number }]>([
    ['from the keyboard, under the row', undefined, viewport, { x: 60, y: 204 }],
    ['at the pointer', { x: 300, y: 400 }, viewport, { x: 300, y: 400 }],
    ['kept inside the right and bottom edges', { x: 990, y: 690 }, viewport, { x: 710, y: 550 }],
    ['never left of or above the window', { x: 100, y: 100 }, { width: 200, height: 100 }, { x: 0, y: 0 }],
  ])('opens %s', (_, pointer, size, expected) => expect(menuPlacement(row, pointer, size)).toEqual(expected));

  it.each([
    ['ArrowDown', 0, 3, 1],
    ['ArrowDown', 2, 3, 0],
    ['ArrowUp', 0, 3, 2],
    ['ArrowUp', 2, 3, 1],
    ['ArrowDown', -1, 3, 0],
    ['ArrowUp', -1, 3, 2],
    ['Enter', 1, 3, -1],
  ])('%s from item %i of %i moves to %i', (key, at, items, expected) => expect(menuStep(key, at, items)).toBe(expected));
});

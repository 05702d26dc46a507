import { describe, expect, it } from 'vitest';
import { freshConversation } from '../conversation/model';
import { generation, T0 } from '../conversation/testFixtures';
import { LiveRuns } from '../state/liveRuns';
import { desktopTitles, draftKeyOf, shownConversation } from './useShownConversation';
import { desktopEntry, JOURNEY, solvanEntry } from './testEntries';

describe('the shown conversation', () => {
  it.each<[string, string | undefined, string | null | undefined, string | null]>([
    ['no Journey', undefined, undefined, null],
    ["a Journey's own thread", JOURNEY, undefined, JOURNEY],
    ['a Desktop Conversation', JOURNEY, 'desktop-conv-0001', `${JOURNEY}__conversation_6465736b746f702d636f6e762d30303031`],
    ['a Journey id the drafts refuse', 'Not A Journey', undefined, null],
    ['a conversation id the drafts refuse', JOURNEY, 'short', null],
  ])('names the draft of %s', (_case, journeyId, conversationId, key) => {
    expect(draftKeyOf(journeyId, conversationId)).toBe(key);
  });

  const desk = desktopEntry(1);
  // The loaded conversation of the entry's thread, or of another Journey's.
  const loadedOf = (journeyId: string) => ({
    conversation: freshConversation({ ...generation, journeyId, threadId: desk.threadId }, T0),
    error: null,
  });
  const store = new LiveRuns().getSnapshot();

  it.each([
    ['nothing selected', null, { history: false, desktop: false, key: JOURNEY }],
    ['a Solvan history entry', solvanEntry(1), { history: true, desktop: false, key: JOURNEY }],
    ['a Desktop Conversation', desk, { history: false, desktop: true, key: draftKeyOf(JOURNEY, desk.conversationId) }],
  ])('with %s shows the matching part under its draft key', (_case, selected, expected) => {
    const shown = shownConversation(JOURNEY, selected, store, null);
    expect({ history: shown.history !== null, desktop: shown.desktop !== null, key: shown.draftKey }).toEqual(expected);
    if (shown.desktop) expect(shown.desktop.entry).toBe(desk);
  });

  it('shows the loaded conversation of the entry while no run of it streams, and not one of another Journey', () => {
    const own = loadedOf(JOURNEY);
    expect(shownConversation(JOURNEY, desk, store, own).desktop?.conversation).toBe(own.conversation);
    expect(shownConversation(JOURNEY, desk, store, loadedOf('other-journey')).desktop?.conversation).toBeNull();
    expect(shownConversation(JOURNEY, desk, store, null).desktop?.conversation).toBeNull();
  });

  it('names the Desktop Conversations by their thread, leaving out Solvan history', () => {
    expect(desktopTitles([desktopEntry(1), solvanEntry(2), desktopEntry(3)])).toEqual({
      'desktop-thread-0001': 'Desk 1',
      'desktop-thread-0003': 'Desk 3',
    });
  });
});

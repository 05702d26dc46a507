import { describe, expect, it } from 'vitest';
import {
  acceptCatalog,
  DESKTOP_AUTHORITY_INVALID,
  handoffPrompt,
  listView,
  managedSolvanIds,
  mergeEntries,
  selectionAllowed,
  SOLVAN_CATALOG_INVALID,
  suggestedTitle,
  threadAuthorityOf,
  titleExcerpts,
  titleProblem,
  withHidden,
  withoutHidden,
  type DesktopEntry,
} from './catalog';
import { catalogOf, desktopEntry, JOURNEY, solvanEntry } from './testEntries';

const utf8 = (text: string) => new TextEncoder().encode(text).length;

describe('catalog acceptance', () => {
  it('accepts a valid Desktop and Solvan catalog', () => {
    expect(
      acceptCatalog(catalogOf([desktopEntry(1), desktopEntry(2)]), JOURNEY, 'desktop_conversation', DESKTOP_AUTHORITY_INVALID).entries,
    ).toHaveLength(2);
    const solvan = acceptCatalog(
      catalogOf([solvanEntry(1, { title: '  Spaced  ', persona: ' guide ' })]),
      JOURNEY,
      'solvan_history',
      SOLVAN_CATALOG_INVALID,
    );
    expect(solvan.entries[0]).toMatchObject({ title: 'Spaced', persona: 'guide' });
  });

  const second = desktopEntry(2);
  const receipt = (patch: Record<string, unknown>): DesktopEntry => {
    const e = desktopEntry(3);
    e.authority.generations[0]!.activationReceipt = { ...e.authority.generations[0]!.activationReceipt, ...patch };
    return e;
  };
  const inactiveActive = desktopEntry(4);
  inactiveActive.authority.generations[0]!.status = 'inactive';
  // Each makes the whole catalog invalid.
  it.each<[string, unknown, unknown[]?]>([
    ['another Journey', catalogOf([desktopEntry(1)], 'journey-beta')],
    ['a reused conversation id', catalogOf([desktopEntry(1), { ...second, conversationId: desktopEntry(1).conversationId }])],
    ['a reused thread id', catalogOf([desktopEntry(1), { ...second, threadId: desktopEntry(1).threadId }])],
    ['the reserved root thread id', catalogOf([desktopEntry(1, { threadId: 'journey-root-thread-authority' })])],
    ['the Journey root thread', catalogOf([desktopEntry(1, { threadId: 'root-thread-00001' })])],
    ['a Solvan entry in the Desktop catalog', catalogOf([desktopEntry(1), solvanEntry(1)])],
    ['a short conversation id', catalogOf([desktopEntry(1, { conversationId: 'short' })])],
    ['a title of 161 characters', catalogOf([desktopEntry(1, { title: 'x'.repeat(161) })])],
    ['a blank title', catalogOf([desktopEntry(1, { title: '   ' })])],
    ['an unparsable time', catalogOf([desktopEntry(1, { updatedAt: 'yesterday' })])],
    ['a fractional message count', catalogOf([desktopEntry(1, { messageCount: 1.5 })])],
    ['an unknown availability', catalogOf([desktopEntry(1, { availability: 'gone' as never })])],
    ['a receipt naming another Journey', catalogOf([receipt({ journeyId: 'journey-beta' })])],
    ['a receipt with another channel', catalogOf([receipt({ runtimeChannel: 'user' })])],
    ['a receipt with another activation time', catalogOf([receipt({ activatedAt: '2026-12-02T10:00:00.000Z' })])],
    ['an active generation that is not ready', catalogOf([inactiveActive])],
    ['101 entries', catalogOf(Array.from({ length: 101 }, (_, i) => desktopEntry(i + 1)))],
  ])('refuses %s', (_name, catalog) => {
    expect(() => acceptCatalog(catalog, JOURNEY, 'desktop_conversation', DESKTOP_AUTHORITY_INVALID, 'root-thread-00001')).toThrow(
      DESKTOP_AUTHORITY_INVALID,
    );
  });

  it('refuses a second ready generation and an earlier one still ready', () => {
    const two = desktopEntry(5);
    const first = two.authority.generations[0]!;
    const next = structuredClone(first);
    Object.assign(next, { generation: 2, piSessionId: 'pi-session-999999', solvanConversationId: 'solvan-desk-99' });
    Object.assign(next.activationReceipt, { generation: 2, piSessionId: 'pi-session-999999', solvanConversationId: 'solvan-desk-99' });
    two.authority = { ...two.authority, activeGeneration: 2, generations: [first, next] };
    expect(() => acceptCatalog(catalogOf([two]), JOURNEY, 'desktop_conversation', DESKTOP_AUTHORITY_INVALID)).toThrow();
    first.status = 'inactive';
    expect(acceptCatalog(catalogOf([two]), JOURNEY, 'desktop_conversation', DESKTOP_AUTHORITY_INVALID).entries).toHaveLength(1);
  });

  it('derives the thread authority with the entry title on every generation', () => {
    const authority = threadAuthorityOf(desktopEntry(1, { title: 'Side' }), JOURNEY);
    expect(authority).toMatchObject({ threadId: 'desktop-thread-0001', activeGeneration: 1, createdAt: '2026-12-01T10:00:00.000Z' });
    expect(authority.generations[0]!.solvanConversationName).toBe('Side');
    expect(() => threadAuthorityOf(desktopEntry(1, {}, 'journey-beta'), JOURNEY)).toThrow(DESKTOP_AUTHORITY_INVALID);
  });
});

describe('merging the sources', () => {
  it('drops every managed Solvan conversation and sorts newest first', () => {
    const desk = desktopEntry(1, { updatedAt: '2026-12-05T00:00:00.000Z' });
    const managed = managedSolvanIds([{ solvanConversationId: 'solvan-hist-2' }], [desk, solvanEntry(9)]);
    const merged = mergeEntries(
      [desk],
      [solvanEntry(1, { updatedAt: '2026-12-09T00:00:00.000Z' }), solvanEntry(2), { ...solvanEntry(3), conversationId: 'solvan-desk-1' }],
      managed,
    );
    expect(merged.map((e) => e.conversationId)).toEqual(['solvan-hist-1', 'desktop-conv-0001']);
  });
});

describe('list view', () => {
  const entries = [desktopEntry(1), desktopEntry(2), solvanEntry(1), solvanEntry(2)];
  it('filters Solvan history and hides entries, except the selected one', () => {
    const view = listView(
      entries,
      ['desktop_conversation:desktop-conv-0002', 'desktop_conversation:desktop-conv-0001'],
      true,
      'solvan-hist-1',
    );
    expect(view.filtered).toBe(1);
    expect(view.hidden.map((e) => e.conversationId)).toEqual(['desktop-conv-0001', 'desktop-conv-0002']);
    expect(view.visible).toEqual([{ entry: entries[2], hiddenButSelected: false, filteredButSelected: true }]);
    const selectedHidden = listView(entries, ['desktop_conversation:desktop-conv-0002'], false, 'desktop-conv-0002');
    expect(selectedHidden.hidden).toEqual([]);
    expect(selectedHidden.visible[1]).toMatchObject({ hiddenButSelected: true });
  });

  it('keeps hidden keys within their limits and drops an emptied Journey', () => {
    let map: Record<string, string[]> = {};
    map = withHidden(map, JOURNEY, 'a:1');
    expect(withHidden(map, JOURNEY, 'a:1')).toBe(map);
    const full = { [JOURNEY]: Array.from({ length: 256 }, (_, i) => `k:${i}`) };
    expect(withHidden(full, JOURNEY, 'k:new')).toBe(full);
    const many = Object.fromEntries(Array.from({ length: 256 }, (_, i) => [`j-${i}`, ['x']]));
    expect(withHidden(many, 'j-new', 'x')).toBe(many);
    expect(withoutHidden(map, JOURNEY, 'a:1')).toEqual({});
  });
});

describe('titles', () => {
  const entries = [
    desktopEntry(1, { title: 'new conversation #1' }),
    desktopEntry(2, { title: 'NEW CONVERSATION #2' }),
    solvanEntry(1, { title: 'Plan  it' }),
  ];
  it('suggests the first unused number whatever the case', () => {
    expect(suggestedTitle(entries)).toBe('New Conversation #3');
    expect(suggestedTitle([])).toBe('New Conversation #1');
  });

  it.each([
    ['blank', '   ', 'Enter a Conversation title.'],
    ['161 characters', 'x'.repeat(161), 'Conversation titles can contain at most 160 characters.'],
    ['a used title in other case', 'plan it', 'Another Conversation already uses this title.'],
    ['a used title with other white space', ' Plan \n it ', 'Another Conversation already uses this title.'],
    ['160 emoji (code points, not UTF-16 units)', '😀'.repeat(160), null],
    ['a fresh title', 'Fresh', null],
  ])('%s', (_name, title, problem) => {
    expect(titleProblem(title, entries)).toBe(problem);
  });

  it('does not count the renamed entry as a duplicate of itself', () => {
    expect(titleProblem('plan it', entries, 'solvan-hist-1')).toBeNull();
  });
});

describe('title suggestion excerpts', () => {
  it('cuts a long message to 4,000 bytes, prefix included, on a character boundary', () => {
    const [excerpt] = titleExcerpts([{ role: 'user', content: 'é'.repeat(10_000) }]);
    expect(excerpt!.startsWith('User: é')).toBe(true);
    expect(utf8(excerpt!)).toBeLessThanOrEqual(4000);
    expect(utf8(excerpt!)).toBeGreaterThan(3990);
    expect(excerpt!.endsWith('é')).toBe(true);
    const [emoji] = titleExcerpts([{ role: 'assistant', content: '😀'.repeat(2000) }]);
    expect(emoji).toBe(`Assistant: ${'😀'.repeat(997)}`);
  });

  it('keeps the newest excerpts that fit in 16,000 bytes, oldest first, of the last eight', () => {
    const messages = Array.from({ length: 10 }, (_, i) => ({
      role: (i % 2 ? 'assistant' : 'user') as 'user' | 'assistant',
      content: `${i}${'x'.repeat(5000)}`,
    }));
    messages[9] = { role: 'assistant', content: '   ' };
    const excerpts = titleExcerpts(messages);
    expect(excerpts.map((e) => e.replace(/^(User|Assistant): /, '')[0])).toEqual(['5', '6', '7', '8']);
    expect(excerpts.reduce((n, e) => n + utf8(e), 0)).toBeLessThanOrEqual(16_000);
  });

  it('refuses a conversation with only blank messages', () => {
    expect(() => titleExcerpts([{ role: 'user', content: ' \n' }])).toThrow(
      'Add at least one message before requesting a title suggestion.',
    );
  });
});

describe('handoff prompt', () => {
  it('names the source and the Journey and checks the limit', () => {
    const prompt = handoffPrompt('solvan-hist-1', JOURNEY, 30);
    expect(prompt).toContain('from Solvan conversation solvan-hist-1, which belongs to Journey journey-alpha.');
    expect(prompt).toContain('Recall at most 30 recent messages');
    for (const bad of [9, 101, 30.5]) expect(() => handoffPrompt('s', JOURNEY, bad)).toThrow('Handoff message limit is invalid.');
  });
});

describe('selection actions', () => {
  // The Solvan pattern allows shorter ids than the Desktop one.
  it.each([
    ['the root of a Journey', 'journey-alpha', null, true],
    ['a Journey id with a capital', 'Journey-alpha', null, false],
    ['a Journey id ending in a hyphen', 'journey-', null, false],
    ['a Desktop Conversation', 'journey-alpha', { kind: 'desktop_conversation', conversationId: 'desktop-conv-0001' }, true],
    ['a Desktop id of eight characters', 'journey-alpha', { kind: 'desktop_conversation', conversationId: 'solvan-1' }, false],
    ['a Solvan id of eight characters', 'journey-alpha', { kind: 'solvan_history', conversationId: 'solvan-1' }, true],
    ['a Solvan id with a slash', 'journey-alpha', { kind: 'solvan_history', conversationId: 'solvan/../1' }, false],
  ] as const)('%s', (_name, journeyId, target, allowed) => {
    expect(selectionAllowed(journeyId, target)).toBe(allowed);
  });
});

import { describe, expect, it } from 'vitest';
import {
  defaultPreferences,
  prunePreferences,
  readPreferencesDocument,
  recordJourneyWork,
  writePreferencesDocument,
  type JourneyPreferences,
} from './preferences';
import { nameFromSolvanUser, normalizeDisplayName, personOf } from './person';

function stored(preferences: Record<string, unknown>, extra: Record<string, unknown> = {}): string {
  return JSON.stringify({ schemaVersion: '0.1.0', preferences, savedAt: '2026-01-02T03:04:05.000Z', ...extra });
}

const base = { pinnedJourneyIds: ['a'], recentJourneyIds: ['b'], journeyListOrder: 'tree', turnCompletionSound: false };

describe('reading the preferences document', () => {
  it.each([
    ['an applicationTheme outside the nine', { applicationTheme: 'neon' }],
    ['a voiceLanguage outside the list', { voiceLanguage: 'xx' }],
    ['an appearance with an unknown icon', { journeyAppearanceById: { a: { kind: 'system', icon: 'cat' } } }],
    ['an appearance with an extra key', { journeyAppearanceById: { a: { kind: 'custom', x: 1 } } }],
    ['a sidebarCompact that is not a boolean', { sidebarCompact: 'yes' }],
    ['an activeJourneyId that is not text', { activeJourneyId: 7 }],
    ['a lastWorkedAt that is no date', { lastWorkedAtByJourneyId: { a: 'yesterday' } }],
    ['a missing journeyListOrder', { journeyListOrder: undefined }],
    ['pins that are not texts', { pinnedJourneyIds: [1] }],
  ])('ignores the whole document for %s', (_name, change) => {
    expect(readPreferencesDocument(stored({ ...base, ...change }))).toEqual(defaultPreferences());
  });

  it.each([
    ['no document', null],
    ['text that is not JSON', '{'],
    ['another schema version', JSON.stringify({ schemaVersion: '0.2.0', preferences: base, savedAt: 'x' })],
    ['preferences that are a list', JSON.stringify({ schemaVersion: '0.1.0', preferences: [], savedAt: 'x' })],
    ['no savedAt', JSON.stringify({ schemaVersion: '0.1.0', preferences: base })],
  ])('gives the defaults for %s', (_name, text) => {
    expect(readPreferencesDocument(text)).toEqual(defaultPreferences());
  });

  it('falls back key by key where the rules allow, keeping the rest', () => {
    const prefs = readPreferencesDocument(
      stored({
        ...base,
        turnCompletionToneId: 'gong',
        hideSolvanHistory: 'no',
        expandedConversationJourneyIds: ['a', 3],
        hiddenConversationIdsByJourneyId: { a: ['desktop_conversation:x', 'desktop_conversation:x'], b: [] },
        lastConversationSelectionByJourneyId: { a: { kind: 'solvan_history', conversationId: ' ' } },
        extensions: { agentField: 'true', agentCanvas: true },
        userDisplayName: '  Ada   Lovelace ',
      }),
    );
    expect(prefs).toMatchObject({
      pinnedJourneyIds: ['a'],
      journeyListOrder: 'tree',
      turnCompletionSound: false,
      turnCompletionToneId: 'chime',
      hideSolvanHistory: false,
      expandedConversationJourneyIds: [],
      hiddenConversationIdsByJourneyId: { a: ['desktop_conversation:x'] },
      lastConversationSelectionByJourneyId: {},
      extensions: { agentField: false, agentCanvas: true },
      userDisplayName: 'Ada Lovelace',
    });
  });

  it('reads the older list order "name" as "recent"', () => {
    expect(readPreferencesDocument(stored({ ...base, journeyListOrder: 'name' })).journeyListOrder).toBe('recent');
  });

  it('voids a document with 257 work times, so the writer keeps the 256 newest', () => {
    const times: Record<string, string> = {};
    for (let i = 0; i < 257; i += 1) times[`j${i}`] = new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString();
    expect(readPreferencesDocument(stored({ ...base, lastWorkedAtByJourneyId: times }))).toEqual(defaultPreferences());

    const prefs: JourneyPreferences = { ...defaultPreferences(), lastWorkedAtByJourneyId: times };
    const written = readPreferencesDocument(writePreferencesDocument(prefs, ''));
    expect(Object.keys(written.lastWorkedAtByJourneyId)).toHaveLength(256);
    expect(written.lastWorkedAtByJourneyId.j0).toBeUndefined();
    expect(written.lastWorkedAtByJourneyId.j256).toBe(times.j256);
  });

  it('records work in a Journey: its time, the front of at most 8 recents, at most 256 times', () => {
    let prefs = defaultPreferences();
    for (let i = 0; i < 300; i += 1) {
      prefs = recordJourneyWork(prefs, `j${i}`, new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString());
    }
    prefs = recordJourneyWork(prefs, 'j295', '2027-01-01T00:00:00.000Z');
    expect(prefs.recentJourneyIds).toEqual(['j295', 'j299', 'j298', 'j297', 'j296', 'j294', 'j293', 'j292']);
    expect(Object.keys(prefs.lastWorkedAtByJourneyId)).toHaveLength(256);
    expect(prefs.lastWorkedAtByJourneyId.j295).toBe('2027-01-01T00:00:00.000Z');
  });
});

describe('pruning against the registry', () => {
  it('keeps only Journeys the registry holds, each once', () => {
    const prefs: JourneyPreferences = {
      ...defaultPreferences(),
      pinnedJourneyIds: ['gone', 'kept', 'kept'],
      recentJourneyIds: ['kept', 'gone'],
      activeJourneyId: 'gone',
      expandedConversationJourneyIds: ['gone'],
      lastWorkedAtByJourneyId: { gone: '2026-01-01T00:00:00.000Z', kept: '2026-01-01T00:00:00.000Z' },
      journeyAppearanceById: { gone: { kind: 'custom' } },
      hiddenConversationIdsByJourneyId: { gone: ['x'] },
      lastConversationSelectionByJourneyId: { kept: { kind: 'solvan_history', conversationId: 'c' } },
      applicationTheme: 'ember',
    };
    const pruned = prunePreferences(prefs, ['kept']);
    expect(pruned).toEqual({
      ...prefs,
      pinnedJourneyIds: ['kept'],
      recentJourneyIds: ['kept'],
      activeJourneyId: undefined,
      expandedConversationJourneyIds: [],
      lastWorkedAtByJourneyId: { kept: '2026-01-01T00:00:00.000Z' },
      journeyAppearanceById: {},
      hiddenConversationIdsByJourneyId: {},
    });
    expect('activeJourneyId' in pruned).toBe(false);
  });
});

describe('writing the preferences document', () => {
  it('writes every key in its order, two-space JSON, with the normalised name', () => {
    const text = writePreferencesDocument(
      { ...defaultPreferences(), activeJourneyId: 'a' },
      ` ${'x'.repeat(50)}   ${'y'.repeat(50)}`,
      new Date(Date.UTC(2026, 4, 6, 7, 8, 9, 10)),
    );
    const document = JSON.parse(text);
    expect(text.split('\n')[1]).toBe('  "schemaVersion": "0.1.0",');
    expect(document.savedAt).toBe('2026-05-06T07:08:09.010Z');
    expect(Object.keys(document.preferences)).toEqual([
      'pinnedJourneyIds',
      'activeJourneyId',
      'recentJourneyIds',
      'journeyListOrder',
      'sidebarCompact',
      'lastWorkedAtByJourneyId',
      'applicationTheme',
      'journeyAppearanceById',
      'voiceLanguage',
      'expandedConversationJourneyIds',
      'hiddenConversationIdsByJourneyId',
      'lastConversationSelectionByJourneyId',
      'hideSolvanHistory',
      'turnCompletionSound',
      'turnCompletionToneId',
      'userDisplayName',
      'extensions',
    ]);
    expect(document.preferences.userDisplayName).toBe(`${'x'.repeat(50)} ${'y'.repeat(29)}`);
    expect(readPreferencesDocument(text)).toMatchObject({ activeJourneyId: 'a' });
  });

  it('leaves out a name of only spaces and an unset active Journey', () => {
    const document = JSON.parse(writePreferencesDocument(defaultPreferences(), '    '));
    expect(document.preferences).not.toHaveProperty('userDisplayName');
    expect(document.preferences).not.toHaveProperty('activeJourneyId');
  });
});

describe('the person', () => {
  it.each([
    ['tabs\tand\n newlines', 'tabs and newlines'],
    ['a'.repeat(100), 'a'.repeat(80)],
    [`${'a'.repeat(79)} b`, 'a'.repeat(79)],
    ['   ', ''],
  ])('normalises %j to %j', (raw, expected) => {
    expect(normalizeDisplayName(raw)).toBe(expected);
  });

  it('derives a name from the Solvan user, else "You"', () => {
    expect(nameFromSolvanUser('ada-lovelace_b.c')).toBe('Ada Lovelace B C');
    expect(personOf('', 'ada-lovelace')).toEqual({ name: 'Ada Lovelace', initial: 'A' });
    expect(personOf('  élise ', 'ada')).toEqual({ name: 'élise', initial: 'É' });
    expect(personOf(undefined, undefined)).toEqual({ name: 'You', initial: 'Y' });
  });
});

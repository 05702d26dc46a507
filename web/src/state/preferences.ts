// The page's preferences document ("journey-preferences.json", kept by the
// core as text it does not read): reading with its strict and lenient keys,
// pruning against the Journey registry, and writing.
import { isVoiceLanguageId, JOURNEY_ICONS, TONE_IDS, type JourneyIconId, type ToneId, type VoiceLanguageId } from './catalogues';
import { normalizeDisplayName } from './person';
import { isPlainObject, parseJson } from './text';
import { DEFAULT_THEME, isThemeId, type ThemeId } from './themes';
import { parsesAsDate, timestampNow } from './time';

export type JourneyAppearance = { kind: 'custom' } | { kind: 'system'; icon: JourneyIconId };
export type ConversationSelectionMemory = { kind: 'desktop_conversation' | 'solvan_history'; conversationId: string };

export interface JourneyPreferences {
  pinnedJourneyIds: string[];
  activeJourneyId?: string;
  recentJourneyIds: string[];
  journeyListOrder: 'recent' | 'tree';
  sidebarCompact: boolean;
  lastWorkedAtByJourneyId: Record<string, string>;
  applicationTheme: ThemeId;
  journeyAppearanceById: Record<string, JourneyAppearance>;
  voiceLanguage: VoiceLanguageId;
  expandedConversationJourneyIds: string[];
  hiddenConversationIdsByJourneyId: Record<string, string[]>;
  lastConversationSelectionByJourneyId: Record<string, ConversationSelectionMemory>;
  hideSolvanHistory: boolean;
  turnCompletionSound: boolean;
  turnCompletionToneId: ToneId;
  userDisplayName?: string;
  extensions: { agentField: boolean; agentCanvas: boolean };
}

export const PREFERENCES_SCHEMA_VERSION = '0.1.0';
export const MAP_LIMIT = 256;
export const CUSTOM_IMAGE_LIMIT = 32;
export const RECENT_LIMIT = 8;
const APPEARANCE_KEY = /^[a-z0-9][a-z0-9-]{0,79}$/;

export function defaultPreferences(): JourneyPreferences {
  return {
    pinnedJourneyIds: [],
    recentJourneyIds: [],
    journeyListOrder: 'recent',
    sidebarCompact: false,
    lastWorkedAtByJourneyId: {},
    applicationTheme: DEFAULT_THEME,
    journeyAppearanceById: {},
    voiceLanguage: 'auto',
    expandedConversationJourneyIds: [],
    hiddenConversationIdsByJourneyId: {},
    lastConversationSelectionByJourneyId: {},
    hideSolvanHistory: false,
    turnCompletionSound: true,
    turnCompletionToneId: 'chime',
    extensions: { agentField: false, agentCanvas: false },
  };
}

// Thrown inside the reader when a strict rule breaks: the whole document
// gives way to the defaults.
class Voided extends Error {}
const VOID = () => {
  throw new Voided();
};

function isTextList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

const notBlank = (text: string) => text.trim() !== '';

function readLastWorked(value: unknown): Record<string, string> {
  if (value === undefined) return {};
  if (!isPlainObject(value)) return VOID();
  const entries = Object.entries(value);
  if (entries.length > MAP_LIMIT) return VOID();
  for (const [key, at] of entries) {
    if (!notBlank(key) || typeof at !== 'string' || !parsesAsDate(at)) return VOID();
  }
  return Object.fromEntries(entries) as Record<string, string>;
}

// Valid by the navigator's appearance rules, or null.
export function readAppearanceMap(value: unknown): Record<string, JourneyAppearance> | null {
  if (!isPlainObject(value)) return null;
  const entries = Object.entries(value);
  if (entries.length > MAP_LIMIT) return null;
  let custom = 0;
  const out: Record<string, JourneyAppearance> = {};
  for (const [key, raw] of entries) {
    if (!APPEARANCE_KEY.test(key) || !isPlainObject(raw)) return null;
    const keys = Object.keys(raw);
    if (raw.kind === 'custom' && keys.length === 1) {
      custom += 1;
      out[key] = { kind: 'custom' };
    } else if (raw.kind === 'system' && keys.length === 2 && JOURNEY_ICONS.some((icon) => icon.id === raw.icon)) {
      out[key] = { kind: 'system', icon: raw.icon as JourneyIconId };
    } else {
      return null;
    }
  }
  return custom > CUSTOM_IMAGE_LIMIT ? null : out;
}

function readHidden(value: unknown): Record<string, string[]> {
  if (!isPlainObject(value)) return {};
  const entries = Object.entries(value);
  if (entries.length > MAP_LIMIT) return {};
  const out: Record<string, string[]> = {};
  for (const [key, list] of entries) {
    if (!notBlank(key) || !isTextList(list) || list.length > MAP_LIMIT || !list.every(notBlank)) return {};
    const unique = [...new Set(list)];
    if (unique.length > 0) out[key] = unique;
  }
  return out;
}

function readSelections(value: unknown): Record<string, ConversationSelectionMemory> {
  if (!isPlainObject(value)) return {};
  const entries = Object.entries(value);
  if (entries.length > MAP_LIMIT) return {};
  const out: Record<string, ConversationSelectionMemory> = {};
  for (const [key, raw] of entries) {
    if (
      !notBlank(key) ||
      !isPlainObject(raw) ||
      Object.keys(raw).length !== 2 ||
      (raw.kind !== 'desktop_conversation' && raw.kind !== 'solvan_history') ||
      typeof raw.conversationId !== 'string' ||
      !notBlank(raw.conversationId)
    ) {
      return {};
    }
    out[key] = { kind: raw.kind, conversationId: raw.conversationId };
  }
  return out;
}

function readPreferences(raw: Record<string, unknown>): JourneyPreferences {
  const defaults = defaultPreferences();
  const order = raw.journeyListOrder;
  if (!isTextList(raw.pinnedJourneyIds) || !isTextList(raw.recentJourneyIds)) VOID();
  if (order !== 'recent' && order !== 'tree' && order !== 'name') VOID();
  if (raw.activeJourneyId !== undefined && typeof raw.activeJourneyId !== 'string') VOID();
  if (raw.sidebarCompact !== undefined && typeof raw.sidebarCompact !== 'boolean') VOID();
  if (raw.applicationTheme !== undefined && !isThemeId(raw.applicationTheme)) VOID();
  if (raw.voiceLanguage !== undefined && !isVoiceLanguageId(raw.voiceLanguage)) VOID();
  const appearance = raw.journeyAppearanceById === undefined ? {} : readAppearanceMap(raw.journeyAppearanceById);
  if (appearance === null) VOID();
  const extensions = isPlainObject(raw.extensions) ? raw.extensions : {};
  const name = typeof raw.userDisplayName === 'string' ? normalizeDisplayName(raw.userDisplayName) : '';
  const prefs: JourneyPreferences = {
    pinnedJourneyIds: [...(raw.pinnedJourneyIds as string[])],
    recentJourneyIds: [...(raw.recentJourneyIds as string[])],
    journeyListOrder: order === 'tree' ? 'tree' : 'recent',
    sidebarCompact: (raw.sidebarCompact as boolean | undefined) ?? false,
    lastWorkedAtByJourneyId: readLastWorked(raw.lastWorkedAtByJourneyId),
    applicationTheme: (raw.applicationTheme as ThemeId | undefined) ?? defaults.applicationTheme,
    journeyAppearanceById: appearance!,
    voiceLanguage: (raw.voiceLanguage as VoiceLanguageId | undefined) ?? defaults.voiceLanguage,
    expandedConversationJourneyIds: isTextList(raw.expandedConversationJourneyIds) ? [...raw.expandedConversationJourneyIds] : [],
    hiddenConversationIdsByJourneyId: readHidden(raw.hiddenConversationIdsByJourneyId),
    lastConversationSelectionByJourneyId: readSelections(raw.lastConversationSelectionByJourneyId),
    hideSolvanHistory: typeof raw.hideSolvanHistory === 'boolean' ? raw.hideSolvanHistory : false,
    turnCompletionSound: typeof raw.turnCompletionSound === 'boolean' ? raw.turnCompletionSound : true,
    turnCompletionToneId: (TONE_IDS as readonly unknown[]).includes(raw.turnCompletionToneId)
      ? (raw.turnCompletionToneId as ToneId)
      : 'chime',
    extensions: { agentField: extensions.agentField === true, agentCanvas: extensions.agentCanvas === true },
  };
  if (typeof raw.activeJourneyId === 'string') prefs.activeJourneyId = raw.activeJourneyId;
  if (name !== '') prefs.userDisplayName = name;
  return prefs;
}

// The stored text (or null) as preferences: an absent, unparsable or
// invalid document gives the defaults.
export function readPreferencesDocument(text: string | null): JourneyPreferences {
  const document = text === null ? undefined : parseJson(text);
  if (
    !isPlainObject(document) ||
    document.schemaVersion !== PREFERENCES_SCHEMA_VERSION ||
    !isPlainObject(document.preferences) ||
    typeof document.savedAt !== 'string'
  ) {
    return defaultPreferences();
  }
  try {
    return readPreferences(document.preferences);
  } catch (error) {
    if (error instanceof Voided) return defaultPreferences();
    throw error;
  }
}

function keepKnown(ids: string[], known: Set<string>): string[] {
  return [...new Set(ids)].filter((id) => known.has(id));
}

function keepKnownKeys<T>(map: Record<string, T>, known: Set<string>): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([key]) => known.has(key)));
}

// Only what the registry holds survives.
export function prunePreferences(prefs: JourneyPreferences, journeyIds: Iterable<string>): JourneyPreferences {
  const known = new Set(journeyIds);
  const pruned: JourneyPreferences = {
    ...prefs,
    pinnedJourneyIds: keepKnown(prefs.pinnedJourneyIds, known),
    recentJourneyIds: keepKnown(prefs.recentJourneyIds, known),
    expandedConversationJourneyIds: keepKnown(prefs.expandedConversationJourneyIds, known),
    lastWorkedAtByJourneyId: keepKnownKeys(prefs.lastWorkedAtByJourneyId, known),
    journeyAppearanceById: keepKnownKeys(prefs.journeyAppearanceById, known),
    hiddenConversationIdsByJourneyId: keepKnownKeys(prefs.hiddenConversationIdsByJourneyId, known),
    lastConversationSelectionByJourneyId: keepKnownKeys(prefs.lastConversationSelectionByJourneyId, known),
  };
  if (prefs.activeJourneyId === undefined || !known.has(prefs.activeJourneyId)) delete pruned.activeJourneyId;
  return pruned;
}

// The newest `MAP_LIMIT` entries: a longer map would void the whole document
// when it is read back.
export function newestWorkTimes(map: Record<string, string>): Record<string, string> {
  const entries = Object.entries(map).filter(([key, at]) => notBlank(key) && parsesAsDate(at));
  if (entries.length <= MAP_LIMIT && entries.length === Object.keys(map).length) return map;
  entries.sort((a, b) => Date.parse(b[1]) - Date.parse(a[1]));
  return Object.fromEntries(entries.slice(0, MAP_LIMIT));
}

// Work began in a Journey: its time is now and it leads the recent list.
export function recordJourneyWork(prefs: JourneyPreferences, journeyId: string, at: string): JourneyPreferences {
  const { [journeyId]: _previous, ...others } = prefs.lastWorkedAtByJourneyId;
  return {
    ...prefs,
    lastWorkedAtByJourneyId: newestWorkTimes({ ...others, [journeyId]: at }),
    recentJourneyIds: [journeyId, ...prefs.recentJourneyIds.filter((id) => id !== journeyId)].slice(0, RECENT_LIMIT),
  };
}

// The whole document, keys in their fixed order, from the current values and
// the raw text of the "Name" field.
// `written` (a document writePreferencesDocument made) says what `stored`
// (the file's text, or null when there is none) already says, apart from
// when it was saved.
export function holdsSameDocument(stored: string | null, written: string): boolean {
  if (stored === null) return false;
  const withoutTime = (text: string): string | null => {
    const document = parseJson(text);
    if (!isPlainObject(document)) return null;
    const { savedAt: _savedAt, ...rest } = document;
    return JSON.stringify(rest);
  };
  const before = withoutTime(stored);
  return before !== null && before === withoutTime(written);
}

export function writePreferencesDocument(prefs: JourneyPreferences, nameField: string, now = new Date()): string {
  const name = normalizeDisplayName(nameField);
  const preferences: Record<string, unknown> = { pinnedJourneyIds: prefs.pinnedJourneyIds };
  if (prefs.activeJourneyId !== undefined) preferences.activeJourneyId = prefs.activeJourneyId;
  Object.assign(preferences, {
    recentJourneyIds: prefs.recentJourneyIds,
    journeyListOrder: prefs.journeyListOrder,
    sidebarCompact: prefs.sidebarCompact,
    lastWorkedAtByJourneyId: newestWorkTimes(prefs.lastWorkedAtByJourneyId),
    applicationTheme: prefs.applicationTheme,
    journeyAppearanceById: prefs.journeyAppearanceById,
    voiceLanguage: prefs.voiceLanguage,
    expandedConversationJourneyIds: prefs.expandedConversationJourneyIds,
    hiddenConversationIdsByJourneyId: prefs.hiddenConversationIdsByJourneyId,
    lastConversationSelectionByJourneyId: prefs.lastConversationSelectionByJourneyId,
    hideSolvanHistory: prefs.hideSolvanHistory,
    turnCompletionSound: prefs.turnCompletionSound,
    turnCompletionToneId: prefs.turnCompletionToneId,
  });
  if (name !== '') preferences.userDisplayName = name;
  preferences.extensions = { agentField: prefs.extensions.agentField, agentCanvas: prefs.extensions.agentCanvas };
  return JSON.stringify({ schemaVersion: PREFERENCES_SCHEMA_VERSION, preferences, savedAt: timestampNow(now) }, null, 2);
}

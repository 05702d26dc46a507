// The agent settings the page keeps: a global profile, Journey and
// conversation overrides, their resolution for one workspace, the model
// catalog entries and a serial save queue.
import { isPlainObject } from '../state/text';
import { sendProviderConfig, type ProviderConfig } from '../state/providerConfig';

export const THINKING_LEVELS = ['pi-default', 'off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max'] as const;
export type ThinkingLevel = (typeof THINKING_LEVELS)[number];

export interface ModelReference {
  provider: string;
  model: string;
}

export interface Override {
  model?: ModelReference;
  thinkingLevel?: ThinkingLevel;
}

export interface AgentSettings {
  schemaVersion: '1.1.0';
  globalProfile: { model: ModelReference; thinkingLevel: ThinkingLevel; invocationMode: 'solvan' | 'raw' };
  journeyOverrides: Record<string, Override>;
  conversationOverrides: Record<string, Override>;
}

export function defaultAgentSettings(): AgentSettings {
  return {
    schemaVersion: '1.1.0',
    globalProfile: { model: { provider: 'openai-codex', model: 'gpt-5.4-mini' }, thinkingLevel: 'pi-default', invocationMode: 'solvan' },
    journeyOverrides: {},
    conversationOverrides: {},
  };
}

const NAME = /^[A-Za-z0-9][A-Za-z0-9._:+/-]{0,159}$/u;
export const validProvider = (value: unknown): value is string => typeof value === 'string' && NAME.test(value) && !value.includes('/');
export const validModel = (value: unknown): value is string => typeof value === 'string' && NAME.test(value);
const ID = /^[a-z0-9](?:[a-z0-9-]{0,78}[a-z0-9])$/u;
export const validSettingsId = (value: string) => ID.test(value);
// A conversation key: the Journey id, "|" and the thread id (may be empty).
export function validConversationKey(key: string): boolean {
  const bar = key.indexOf('|');
  if (bar < 0) return false;
  const thread = key.slice(bar + 1);
  return validSettingsId(key.slice(0, bar)) && (thread === '' || validSettingsId(thread));
}

export const JOURNEY_ID_INVALID = 'Agent settings Journey ID is invalid.';
export const CONVERSATION_KEY_INVALID = 'Agent settings conversation key is invalid.';

const fail = (message: string): never => {
  throw new Error(message);
};

function objectOf(value: unknown, name: string, keys: string[]): Record<string, unknown> {
  if (!isPlainObject(value)) fail(`${name} is invalid.`);
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !keys.includes(key))) fail(`${name} contains unsupported fields.`);
  return record;
}

function readReference(value: unknown, name: string): ModelReference {
  const record = objectOf(value, name, ['provider', 'model']);
  if (!validProvider(record.provider)) fail('Agent settings provider is invalid.');
  if (!validModel(record.model)) fail('Agent settings model is invalid.');
  return { provider: record.provider as string, model: record.model as string };
}

function readThinking(value: unknown): ThinkingLevel {
  if (!THINKING_LEVELS.includes(value as ThinkingLevel)) fail('Agent settings thinking level is invalid.');
  return value as ThinkingLevel;
}

function readOverrides(value: unknown, name: string, member: string, validKey: (key: string) => boolean, keyError: string) {
  const record = objectOf(value, name, Object.keys(isPlainObject(value) ? value : {}));
  const out: Record<string, Override> = {};
  for (const [key, raw] of Object.entries(record)) {
    if (!validKey(key)) fail(keyError);
    const part = `Agent settings ${member}.${key}`;
    const o = objectOf(raw, part, ['model', 'thinkingLevel']);
    const override: Override = {};
    if (o.model !== undefined) override.model = readReference(o.model, `${part}.model`);
    if (o.thinkingLevel !== undefined) override.thinkingLevel = readThinking(o.thinkingLevel);
    out[key] = override;
  }
  return out;
}

export function readAgentSettings(text: string): AgentSettings {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return fail('Agent settings contain malformed JSON.');
  }
  const root = objectOf(value, 'Agent settings root', ['schemaVersion', 'globalProfile', 'journeyOverrides', 'conversationOverrides']);
  if (root.schemaVersion !== '1.0.0' && root.schemaVersion !== '1.1.0') fail('Agent settings schema version is unsupported.');
  const profile = objectOf(root.globalProfile, 'Agent settings global profile', ['model', 'thinkingLevel', 'invocationMode']);
  const model = readReference(profile.model, 'Agent settings global profile');
  const thinkingLevel = readThinking(profile.thinkingLevel);
  if (profile.invocationMode !== 'solvan' && profile.invocationMode !== 'raw') fail('Agent settings invocation mode is invalid.');
  return {
    schemaVersion: '1.1.0',
    globalProfile: { model, thinkingLevel, invocationMode: profile.invocationMode as 'solvan' | 'raw' },
    journeyOverrides: readOverrides(
      root.journeyOverrides,
      'Agent settings Journey overrides',
      'journeyOverrides',
      validSettingsId,
      JOURNEY_ID_INVALID,
    ),
    conversationOverrides:
      root.conversationOverrides === undefined
        ? {}
        : readOverrides(
            root.conversationOverrides,
            'Agent settings conversation overrides',
            'conversationOverrides',
            validConversationKey,
            CONVERSATION_KEY_INVALID,
          ),
  };
}

export function writeAgentSettings(settings: AgentSettings): string {
  const text = JSON.stringify({ ...settings, schemaVersion: '1.1.0' }, null, 2);
  readAgentSettings(text);
  return text;
}

export type Source = 'conversation' | 'journey' | 'global';
export interface ResolvedChoice {
  model: ModelReference;
  thinkingLevel: ThinkingLevel;
  invocationMode: 'solvan' | 'raw';
  modelSource: Source;
  thinkingSource: Source;
}

export const conversationKeyOf = (journeyId: string, threadId: string | null) => `${journeyId}|${threadId ?? ''}`;

export function resolveChoice(
  settings: AgentSettings,
  journeyId: string,
  threadId: string | null,
  withConversation = true,
): ResolvedChoice {
  const conversation = withConversation ? settings.conversationOverrides[conversationKeyOf(journeyId, threadId)] : undefined;
  const journey = settings.journeyOverrides[journeyId];
  const g = settings.globalProfile;
  const pick = <K extends 'model' | 'thinkingLevel'>(key: K): [NonNullable<Override[K]>, Source] =>
    conversation?.[key] !== undefined
      ? [conversation[key]!, 'conversation']
      : journey?.[key] !== undefined
        ? [journey[key]!, 'journey']
        : [g[key] as NonNullable<Override[K]>, 'global'];
  const [model, modelSource] = pick('model');
  const [thinkingLevel, thinkingSource] = pick('thinkingLevel');
  return { model, thinkingLevel, invocationMode: g.invocationMode, modelSource, thinkingSource };
}

// The provider configuration of one send in the resolved choice's model,
// thinking level and invocation mode.
export function choiceProviderConfig(config: ProviderConfig, choice: ResolvedChoice): ProviderConfig {
  return sendProviderConfig(config, {
    provider: choice.model.provider,
    model: choice.model.model,
    thinkingLevel: choice.thinkingLevel,
    invocationMode: choice.invocationMode,
  });
}

export function describeChoice(choice: ResolvedChoice): string {
  const thinking = choice.thinkingLevel === 'pi-default' ? '' : ` · thinking ${choice.thinkingLevel}`;
  const from = { conversation: 'this conversation', journey: 'Journey override', global: 'global default' }[choice.modelSource];
  return `${choice.model.provider}/${choice.model.model}${thinking} — from ${from}`;
}

// A conversation override, or its removal (`override` null); an empty
// override removes the entry. The key is checked before anything changes.
export function withConversationOverride(
  settings: AgentSettings,
  journeyId: string,
  threadId: string | null,
  override: Override | null,
): AgentSettings {
  if (!validSettingsId(journeyId)) fail(JOURNEY_ID_INVALID);
  const key = conversationKeyOf(journeyId, threadId);
  if (!validConversationKey(key)) fail(CONVERSATION_KEY_INVALID);
  const conversationOverrides = { ...settings.conversationOverrides };
  if (!override || (override.model === undefined && override.thinkingLevel === undefined)) delete conversationOverrides[key];
  else conversationOverrides[key] = override;
  return { ...settings, conversationOverrides };
}

// A Journey override, or its removal, like a conversation override.
export function withJourneyOverride(settings: AgentSettings, journeyId: string, override: Override | null): AgentSettings {
  if (!validSettingsId(journeyId)) fail(JOURNEY_ID_INVALID);
  const journeyOverrides = { ...settings.journeyOverrides };
  if (!override || (override.model === undefined && override.thinkingLevel === undefined)) delete journeyOverrides[journeyId];
  else journeyOverrides[journeyId] = override;
  return { ...settings, journeyOverrides };
}

export function withoutJourneyOverrides(settings: AgentSettings, journeyId: string, threadId: string | null): AgentSettings {
  const journeyOverrides = { ...settings.journeyOverrides };
  delete journeyOverrides[journeyId];
  const conversationOverrides = { ...settings.conversationOverrides };
  delete conversationOverrides[conversationKeyOf(journeyId, threadId)];
  return { ...settings, journeyOverrides, conversationOverrides };
}

export interface CatalogEntry {
  provider: string;
  model: string;
  contextWindow: number;
  maxOutput: number;
  thinking: boolean;
  images: boolean;
  available: boolean;
}

const CATALOG_KEYS = ['provider', 'model', 'contextWindow', 'maxOutput', 'thinking', 'images', 'available'];

export function readCatalog(value: unknown): CatalogEntry[] {
  if (!Array.isArray(value)) fail('Pi model catalog is invalid.');
  return (value as unknown[]).map((entry) => {
    if (!isPlainObject(entry)) return fail('Pi model catalog entry is invalid.');
    if (Object.keys(entry).some((key) => !CATALOG_KEYS.includes(key))) fail('Pi model catalog entry contains unsupported fields.');
    const e = entry as Record<string, unknown>;
    const ok =
      typeof e.provider === 'string' &&
      typeof e.model === 'string' &&
      Number.isSafeInteger(e.contextWindow) &&
      Number.isSafeInteger(e.maxOutput) &&
      typeof e.thinking === 'boolean' &&
      typeof e.images === 'boolean' &&
      typeof e.available === 'boolean';
    if (!ok) fail('Pi model catalog entry is invalid.');
    return e as unknown as CatalogEntry;
  });
}

export function unavailableNote(catalog: readonly CatalogEntry[], ref: ModelReference): string | null {
  const entry = catalog.find((e) => e.provider === ref.provider && e.model === ref.model);
  return entry && !entry.available
    ? `The model ${ref.provider}/${ref.model} is provided by a Pi extension that Quillmar could not load, so this send cannot run it. Choose an available model.`
    : null;
}

// The model alone unless the catalog lists it under more than one provider.
export function displayName(catalog: readonly CatalogEntry[], ref: ModelReference): string {
  const providers = new Set(catalog.filter((e) => e.model === ref.model).map((e) => e.provider));
  return providers.size > 1 ? `${ref.provider}/${ref.model}` : ref.model;
}

// Option values: the provider, a tab and the model.
export const modelKey = (ref: ModelReference) => `${ref.provider}\t${ref.model}`;

export function parseModelKey(key: string): ModelReference {
  const tab = key.indexOf('\t');
  if (tab <= 0 || tab === key.length - 1) fail('Select a valid Pi model.');
  return { provider: key.slice(0, tab), model: key.slice(tab + 1) };
}

// The catalog's models and `others`, distinct by key and sorted by key.
export function knownModels(catalog: readonly CatalogEntry[], others: readonly ModelReference[]): ModelReference[] {
  const byKey = new Map<string, ModelReference>();
  for (const ref of [...catalog.map((e) => ({ provider: e.provider, model: e.model })), ...others]) byKey.set(modelKey(ref), ref);
  return [...byKey.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([, ref]) => ref);
}

// A model missing from the catalog counts as thinking.
export function supportsThinking(catalog: readonly CatalogEntry[], ref: ModelReference): boolean {
  return catalog.find((e) => e.provider === ref.provider && e.model === ref.model)?.thinking ?? true;
}

export function thinkingOptions(catalog: readonly CatalogEntry[], ref: ModelReference, current: string): readonly string[] {
  if (supportsThinking(catalog, ref)) return THINKING_LEVELS;
  return [
    'pi-default',
    'off',
    ...(current !== 'pi-default' && current !== 'off' && THINKING_LEVELS.includes(current as ThinkingLevel) ? [current] : []),
  ];
}

export interface ModelIntent {
  id: string;
  label: string;
  model: ModelReference;
  thinkingLevel: ThinkingLevel;
}

// The intents of a stored document; the page only reads them here.
export function readModelIntents(text: string | null): ModelIntent[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return fail('Model intents contain malformed JSON.');
  }
  if (!isPlainObject(value)) fail('Model intents root is invalid.');
  const root = value as Record<string, unknown>;
  if (root.schemaVersion !== '1.0.0') fail('Model intents schema version is unsupported.');
  if (!Array.isArray(root.intents)) fail('Model intents collection is invalid.');
  const intents = root.intents as unknown[];
  if (intents.length > 12) fail('Model intents reached their limit.');
  const seen = new Set<string>();
  return intents.map((raw) => {
    if (!isPlainObject(raw)) return fail('Model intent is invalid.');
    const i = raw as Record<string, unknown>;
    if (typeof i.id !== 'string' || !validSettingsId(i.id)) fail('Model intent identity is invalid.');
    if (seen.has(i.id as string)) fail('Model intent identity is already used.');
    seen.add(i.id as string);
    const label = typeof i.label === 'string' ? i.label.replace(/\s+/gu, ' ').trim() : '';
    if (label.length < 1 || label.length > 80 || /[\p{Cc}\u2028\u2029]/u.test(label)) fail('Model intent label is invalid.');
    const m = isPlainObject(i.model) ? (i.model as Record<string, unknown>) : {};
    if (!validProvider(m.provider)) fail('Model intent provider is invalid.');
    if (!validModel(m.model)) fail('Model intent model is invalid.');
    if (!THINKING_LEVELS.includes(i.thinkingLevel as ThinkingLevel)) fail('Model intent thinking level is invalid.');
    return {
      id: i.id as string,
      label,
      model: { provider: m.provider as string, model: m.model as string },
      thinkingLevel: i.thinkingLevel as ThinkingLevel,
    };
  });
}

// Writes one after another; each update sees the result of the writes
// before it, and a failed write leaves the settings in force.
export class AgentSettingsSaveQueue {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    private inForce: AgentSettings,
    private readonly write: (payload: string) => Promise<void>,
  ) {}

  get settings(): AgentSettings {
    return this.inForce;
  }

  adopt(settings: AgentSettings): void {
    this.inForce = settings;
  }

  enqueue(
    update: (settings: AgentSettings) => AgentSettings,
  ): Promise<{ written: true; settings: AgentSettings } | { written: false; error: unknown }> {
    const next = this.tail.then(async () => {
      try {
        const settings = update(this.inForce);
        await this.write(writeAgentSettings(settings));
        this.inForce = settings;
        return { written: true as const, settings };
      } catch (error) {
        return { written: false as const, error };
      }
    });
    this.tail = next;
    return next;
  }
}

export const INTENT_LIMIT = 12;

// An intent's id from its label: decomposed, without diacritics, lower
// case, other runs as "-", at most 60; "-2", "-3", ... while taken.
export function intentIdFor(label: string, taken: readonly string[]): string {
  let id = label
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/gu, '-')
    .replace(/^-+|-+$/gu, '')
    .slice(0, 60)
    .replace(/-+$/u, '');
  if (!validSettingsId(id)) id = 'intent';
  if (!taken.includes(id)) return id;
  for (let n = 2; ; n += 1) if (!taken.includes(`${id}-${n}`)) return `${id}-${n}`;
}

export function writeModelIntents(intents: readonly ModelIntent[]): string {
  const text = JSON.stringify({ schemaVersion: '1.0.0', intents }, null, 2);
  readModelIntents(text);
  return text;
}

// What the first model choice needs of the agent settings: Pi's model
// catalog, the model key of an option, and the global profile written with
// the chosen model.
import { isPlainObject, parseJson } from '../state/text';

export interface CatalogEntry {
  provider: string;
  model: string;
  contextWindow: number;
  maxOutput: number;
  thinking: boolean;
  images: boolean;
  available: boolean;
}

const ENTRY_KEYS = ['provider', 'model', 'contextWindow', 'maxOutput', 'thinking', 'images', 'available'];

export function checkCatalog(value: unknown): CatalogEntry[] {
  if (!Array.isArray(value)) throw new Error('Pi model catalog is invalid.');
  return value.map((entry) => {
    if (!isPlainObject(entry)) throw new Error('Pi model catalog entry is invalid.');
    if (Object.keys(entry).some((key) => !ENTRY_KEYS.includes(key))) {
      throw new Error('Pi model catalog entry contains unsupported fields.');
    }
    const ok =
      typeof entry.provider === 'string' &&
      typeof entry.model === 'string' &&
      Number.isSafeInteger(entry.contextWindow) &&
      Number.isSafeInteger(entry.maxOutput) &&
      ['thinking', 'images', 'available'].every((key) => typeof entry[key] === 'boolean');
    if (!ok || Object.keys(entry).length !== ENTRY_KEYS.length) throw new Error('Pi model catalog entry is invalid.');
    return entry as unknown as CatalogEntry;
  });
}

export interface ModelReference {
  provider: string;
  model: string;
}

export const modelKey = (ref: ModelReference) => `${ref.provider}\t${ref.model}`;

export function parseModelKey(key: string): ModelReference {
  const tab = key.indexOf('\t');
  if (tab <= 0 || tab === key.length - 1) throw new Error('Select a valid Pi model.');
  return { provider: key.slice(0, tab), model: key.slice(tab + 1) };
}

// Distinct by key, sorted by key in locale order.
export function distinctModels(refs: ModelReference[]): ModelReference[] {
  const byKey = new Map<string, ModelReference>();
  for (const ref of refs) byKey.set(modelKey(ref), { provider: ref.provider, model: ref.model });
  return [...byKey.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([, ref]) => ref);
}

// The stored document, or null when there is none; refused text throws.
export function readAgentSettings(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  const value = parseJson(text);
  if (value === undefined) throw new Error('Agent settings contain malformed JSON.');
  if (!isPlainObject(value)) throw new Error('Agent settings root is invalid.');
  return value;
}

// The document with its global profile set to `ref`, thinking "pi-default"
// and invocation mode "solvan"; the overrides of `current` are kept.
export function withGlobalModel(current: Record<string, unknown> | null, ref: ModelReference): string {
  const document = {
    schemaVersion: '1.1.0',
    globalProfile: { model: { provider: ref.provider, model: ref.model }, thinkingLevel: 'pi-default', invocationMode: 'solvan' },
    journeyOverrides: isPlainObject(current?.journeyOverrides) ? current.journeyOverrides : {},
    conversationOverrides: isPlainObject(current?.conversationOverrides) ? current.conversationOverrides : {},
  };
  return JSON.stringify(document, null, 2);
}

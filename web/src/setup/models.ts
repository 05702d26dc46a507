// What the first model choice needs of the agent settings beyond Pi's model
// catalog (agent/settings reads it): the stored document, and the global
// profile written with the chosen model.
import type { ModelReference } from '../agent/settings';
import { isPlainObject, parseJson } from '../state/text';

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

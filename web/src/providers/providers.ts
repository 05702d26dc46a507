// Pi's model providers, one sign-in's view and the events that drive it.
import { isPlainObject } from '../state/text';

export const CLAUDE_CODE_ID = 'solvan-desktop:claude-code';
export const CLAUDE_CODE_LABEL = 'Claude · through Claude Code';

export interface ModelProvider {
  id: string;
  name: string;
  apiKey: boolean;
  oauth: boolean;
  oauthName?: string;
  stored: boolean;
  ready?: { type: string; source: string };
}

const PROVIDER_KEYS = ['id', 'name', 'apiKey', 'oauth', 'oauthName', 'stored', 'ready'];

// The list of `inspect_pi_providers`, connected ones first, then by name.
export function checkProviders(value: unknown): ModelProvider[] {
  if (!Array.isArray(value)) throw new Error('Pi provider list is invalid.');
  const list = value.map((entry): ModelProvider => {
    if (!isPlainObject(entry)) throw new Error('Pi provider is invalid.');
    if (Object.keys(entry).some((key) => !PROVIDER_KEYS.includes(key))) {
      throw new Error('Pi provider contains unsupported fields.');
    }
    const { id, name, apiKey, oauth, oauthName, stored, ready } = entry;
    if (typeof id !== 'string' || id === '' || typeof name !== 'string' || typeof apiKey !== 'boolean') {
      throw new Error('Pi provider is invalid.');
    }
    if (typeof oauth !== 'boolean' || typeof stored !== 'boolean') throw new Error('Pi provider is invalid.');
    if (oauthName !== undefined && oauthName !== null && typeof oauthName !== 'string') {
      throw new Error('Pi provider is invalid.');
    }
    const provider: ModelProvider = { id, name, apiKey, oauth, stored };
    if (typeof oauthName === 'string' && oauthName !== '') provider.oauthName = oauthName;
    if (ready !== undefined && ready !== null) {
      if (!isPlainObject(ready) || typeof ready.type !== 'string' || typeof ready.source !== 'string') {
        throw new Error('Pi provider is invalid.');
      }
      provider.ready = { type: ready.type, source: ready.source };
    }
    return provider;
  });
  return list.sort((a, b) => Number(!!b.ready) - Number(!!a.ready) || a.name.localeCompare(b.name));
}

export function providerState(provider: ModelProvider): string {
  if (!provider.ready) return 'Not connected';
  return provider.ready.type === 'oauth' ? 'Connected · signed in' : 'Connected · API key';
}

// The names after "Connected: ", Claude Code first when installed.
export function connectedNames(providers: ModelProvider[], claudeCodeInstalled: boolean): string[] {
  return [...(claudeCodeInstalled ? [CLAUDE_CODE_LABEL] : []), ...providers.filter((p) => p.ready).map((p) => p.name)];
}

// The provider the setup screen shows: the one chosen while it is still
// offered, else Claude Code when offered, else the first provider not
// connected, else the first.
export function setupChoice(chosen: string | null, offerClaude: boolean, providers: ModelProvider[]): string {
  const offered = chosen === CLAUDE_CODE_ID ? offerClaude : providers.some((p) => p.id === chosen);
  if (chosen !== null && offered) return chosen;
  if (offerClaude) return CLAUDE_CODE_ID;
  return (providers.find((p) => !p.ready) ?? providers[0])?.id ?? '';
}

// The provider Settings offers to connect: Claude Code when offered, then
// those not connected. A choice no longer offered (it just connected) gives
// way to the first.
export function settingsChoice(chosen: string | null, offerClaude: boolean, notConnected: ModelProvider[]): string {
  const offered = [...(offerClaude ? [CLAUDE_CODE_ID] : []), ...notConnected.map((p) => p.id)];
  return chosen !== null && offered.includes(chosen) ? chosen : (offered[0] ?? '');
}

// Whether disconnecting `provider` leaves no provider connected.
export function isLastConnected(provider: ModelProvider, connected: ModelProvider[], claudeCodeInstalled: boolean): boolean {
  return !claudeCodeInstalled && connected.every((other) => other.id === provider.id);
}

export type LoginPrompt =
  | { id: string; kind: 'select'; message: string; options: { id: string; label: string }[] }
  | { id: string; kind: string; message: string; placeholder?: string };

export interface LoginSessionView {
  session: number;
  origin: 'setup' | 'settings';
  provider: string;
  providerName: string;
  prompts: LoginPrompt[];
  notes: string[];
  authUrl?: { url: string; instructions?: string };
  deviceCode?: { userCode: string; verificationUri: string };
}

export const NOTE_LIMIT = 5;

export type PiLoginEvent = Record<string, unknown> & { kind: string; session: number };

export function readLoginEvent(payload: unknown): PiLoginEvent | null {
  if (!isPlainObject(payload) || typeof payload.kind !== 'string' || !Number.isSafeInteger(payload.session)) return null;
  return payload as PiLoginEvent;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

// The view after one event of its own session; `ended` carries the
// providers' message when the event ends the sign-in.
export function applyLoginEvent(view: LoginSessionView, event: PiLoginEvent): { view: LoginSessionView; ended?: string } {
  if (event.session !== view.session) return { view };
  switch (event.kind) {
    case 'select': {
      const options = Array.isArray(event.options)
        ? event.options
            .filter(isPlainObject)
            .map((option) => ({ id: text(option.id), label: text(option.label) }))
            .filter((option) => option.id !== '')
        : [];
      const prompt: LoginPrompt = { id: text(event.id), kind: 'select', message: text(event.message), options };
      return { view: { ...view, prompts: [...view.prompts.filter((p) => p.id !== prompt.id), prompt] } };
    }
    case 'prompt': {
      const prompt: LoginPrompt = { id: text(event.id), kind: text(event.prompt) || 'text', message: text(event.message) };
      if (typeof event.placeholder === 'string' && event.placeholder !== '') prompt.placeholder = event.placeholder;
      return { view: { ...view, prompts: [...view.prompts.filter((p) => p.id !== prompt.id), prompt] } };
    }
    case 'promptClosed':
      return { view: { ...view, prompts: view.prompts.filter((p) => p.id !== event.id) } };
    case 'authUrl': {
      const authUrl: LoginSessionView['authUrl'] = { url: text(event.url) };
      if (typeof event.instructions === 'string' && event.instructions !== '') authUrl.instructions = event.instructions;
      return { view: { ...view, authUrl } };
    }
    case 'deviceCode':
      return {
        view: { ...view, deviceCode: { userCode: text(event.userCode), verificationUri: text(event.verificationUri) } },
      };
    case 'note':
      return { view: { ...view, notes: [...view.notes, text(event.message)].slice(-NOTE_LIMIT) } };
    case 'done':
      return {
        view,
        ended:
          event.ready !== undefined && event.ready !== null
            ? `Connected to ${view.providerName}.`
            : `${view.providerName} did not report a sign-in. Try again.`,
      };
    case 'failed':
      return { view, ended: text(event.message) || `${view.providerName} did not report a sign-in. Try again.` };
    default:
      return { view };
  }
}

// The host part of a sign-in address, for "Your browser opened …".
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export interface OpenRouterKeyStatus {
  configured: boolean;
  lastCheck?: { atMs: number; outcome: 'worked' | 'refused' | 'unreachable' };
  declined: boolean;
}

export function checkKeyStatus(value: unknown): OpenRouterKeyStatus {
  const fail = () => new Error('OpenRouter key status is invalid.');
  if (!isPlainObject(value)) throw fail();
  if (Object.keys(value).some((key) => !['configured', 'lastCheck', 'declined'].includes(key))) {
    throw new Error('OpenRouter key status contains unsupported fields.');
  }
  if (typeof value.configured !== 'boolean' || typeof value.declined !== 'boolean') throw fail();
  const status: OpenRouterKeyStatus = { configured: value.configured, declined: value.declined };
  const check = value.lastCheck;
  if (check !== undefined && check !== null) {
    if (!isPlainObject(check) || !Number.isSafeInteger(check.atMs)) throw fail();
    if (!['worked', 'refused', 'unreachable'].includes(check.outcome as string)) throw fail();
    status.lastCheck = { atMs: check.atMs as number, outcome: check.outcome as 'worked' | 'refused' | 'unreachable' };
  }
  return status;
}

// A medium date and short time in the user's locale.
export function dateTime(atMs: number, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(atMs));
}

export const NO_KEY_SENTENCE =
  "Without a key, your turns still work, but the model answers without Solvan's context: your identity, Journeys and memories.";

export function keySentence(status: OpenRouterKeyStatus, locale?: string): string {
  if (!status.configured) return 'No key is kept.';
  const check = status.lastCheck;
  if (!check) return 'A key is kept on this computer, readable only by you; it has not been checked yet.';
  const at = dateTime(check.atMs, locale);
  if (check.outcome === 'worked') return `A key is kept on this computer. It worked on ${at}.`;
  if (check.outcome === 'refused') return `A key is kept on this computer, but OpenRouter refused it on ${at}. Replace it.`;
  return `A key is kept on this computer. OpenRouter could not be reached on ${at}.`;
}

export interface LearningRun {
  at: string;
  outcome: 'learned' | 'failed' | 'no_key';
  pieces: number;
  memories: number;
  failed: number;
  skipped: number;
  waiting: number;
  message?: string;
}

// The run of `solvan_learning_status`, or null (also for anything else).
export function readLearningRun(value: unknown): LearningRun | null {
  if (!isPlainObject(value) || typeof value.at !== 'string') return null;
  if (!['learned', 'failed', 'no_key'].includes(value.outcome as string)) return null;
  const counts = ['pieces', 'memories', 'failed', 'skipped', 'waiting'] as const;
  if (!counts.every((key) => Number.isSafeInteger(value[key]) && (value[key] as number) >= 0)) return null;
  const run = value as unknown as LearningRun;
  return { ...run, message: typeof value.message === 'string' && value.message !== '' ? value.message : undefined };
}

const count = (n: number, one: string, many: string, locale?: string) => `${n.toLocaleString(locale)} ${n === 1 ? one : many}`;

export function learningSentence(run: LearningRun | null, locale?: string): string {
  if (run === null) {
    return 'Solvan learns from a Conversation once it has been quiet for 30 minutes. It has not checked yet since Quillmar opened.';
  }
  const parsed = Date.parse(run.at);
  const at = Number.isNaN(parsed) ? run.at : dateTime(parsed, locale);
  if (run.outcome === 'no_key') {
    return `On ${at}, Conversations were ready to learn from, but no OpenRouter key is kept. Solvan learns once one is.`;
  }
  if (run.outcome === 'failed') {
    return `Learning did not finish on ${at}: ${run.message ?? 'no reason was given.'} It tries again in ten minutes.`;
  }
  if (run.pieces === 0 && run.failed === 0 && run.skipped === 0 && run.waiting === 0) {
    return `Checked on ${at}: nothing new to learn.`;
  }
  const parts = [
    `On ${at}, Solvan learned from ${count(run.pieces, 'stretch', 'stretches', locale)} of your Conversations: ${count(run.memories, 'new memory', 'new memories', locale)}.`,
  ];
  if (run.failed > 0) parts.push(`${count(run.failed, 'stretch', 'stretches', locale)} could not be learned and will be tried again.`);
  if (run.skipped > 0) parts.push(`${count(run.skipped, 'stretch was', 'stretches were', locale)} set aside after three failures.`);
  if (run.waiting > 0) parts.push(`${count(run.waiting, 'Conversation waits', 'Conversations wait', locale)} for the next run.`);
  return parts.join(' ');
}

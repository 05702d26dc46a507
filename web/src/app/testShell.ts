// A fake shell for component tests: commands answer from handlers (a
// missing one answers as the core does for a command not built), events
// are emitted by the test, and every call is recorded in order.
import { vi } from 'vitest';
import type { EventHandler, Shell } from '../shell';

export type Handler = (args: Record<string, unknown>) => unknown;

export function notAvailable(command: string): Error {
  return new Error(`Command ${command} is not available in this build.`);
}

export const REGISTRY = JSON.stringify({
  schemaVersion: '0.1.0',
  source: 'solvan',
  syncedAt: '2026-01-01T00:00:00.000Z',
  roots: [
    { id: 'first-journey', name: 'First Journey', children: [{ id: 'child-journey', name: 'Child Journey', children: [] }] },
    { id: 'second-journey', name: 'Second Journey', children: [] },
  ],
});

export const DIAGNOSTIC = {
  channel: 'user',
  productName: 'Quillmar for Solvan',
  bundleIdentifier: 'com.solvanloom.quillmar',
  appDataRoot: '/home/ada/.local/share/com.solvanloom.quillmar',
  status: 'validated',
  solvanHome: '/home/ada/Solvan Homes/ada',
  solvanUser: 'ada',
  dbPath: '/home/ada/Solvan Homes/ada/memory.db',
  piInstalled: true,
  anthropicInstalled: false,
};

// A home past setup: Pi installed, a provider connected, the OpenRouter key
// declined and a model chosen, so the workspace shows.
export const SET_UP_HANDLERS: Record<string, Handler> = {
  inspect_pi_providers: () => [
    { id: 'fake', name: 'Fake', apiKey: true, oauth: false, stored: true, ready: { type: 'api_key', source: 'stored' } },
  ],
  openrouter_key_status: () => ({ configured: false, declined: true }),
  load_agent_settings: () =>
    JSON.stringify({
      schemaVersion: '1.1.0',
      globalProfile: { model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'pi-default', invocationMode: 'solvan' },
      journeyOverrides: {},
      conversationOverrides: {},
    }),
  list_pi_models: () => [
    { provider: 'fake', model: 'fake-model', contextWindow: 32000, maxOutput: 1024, thinking: false, images: false, available: true },
  ],
  refresh_journey_registry: () => REGISTRY,
};

// A started Journey thread (generation 1), as the core stores it.
export function threadDocument(journeyId: string, generations = 1): string {
  const at = '2026-01-01T00:00:00.000Z';
  const list = Array.from({ length: generations }, (_, i) => {
    const generation = i + 1;
    const piSessionId = `pi-${journeyId}-${generation}`;
    const solvanConversationId = `solvan-${journeyId}-${generation}`;
    return {
      generation,
      status: generation === generations ? 'ready' : 'inactive',
      piSessionId,
      piSessionFile: `/state/pi-sessions/${piSessionId}.jsonl`,
      solvanConversationId,
      createdAt: at,
      activatedAt: at,
      activationReceipt: {
        schemaVersion: '1.0.0',
        mode: 'solvan',
        commandAuthority: 'installed',
        journeyId,
        threadId: `quillmar-thread-${journeyId}`,
        generation,
        piSessionId,
        solvanConversationId,
        activatedAt: at,
      },
    };
  });
  return JSON.stringify({
    schemaVersion: '1.0.0',
    savedAt: at,
    thread: {
      schemaVersion: '1.0.0',
      threadId: `quillmar-thread-${journeyId}`,
      journeyId,
      createdAt: at,
      activeGeneration: generations,
      generations: list,
    },
  });
}

export const EMPTY_REGISTRY_INSPECTION = {
  schemaVersion: '0.1.0',
  limit: 2,
  journeyWorkspaceShare: 1,
  processCapacityInUse: 0,
  entries: [],
};
export const EMPTY_TRANSCRIPT = {
  schemaVersion: '0.1.0',
  entries: [],
  chapterClosures: [],
  compactionCount: 0,
  window: { omittedChapterCount: 0 },
};

export function fakeShell(handlers: Record<string, Handler> = {}) {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const all: Record<string, Handler> = {
    load_journey_registry: () => REGISTRY,
    load_journey_preferences: () => null,
    save_journey_preferences: () => null,
    load_user_avatar: () => null,
    inspect_runtime_channel: () => DIAGNOSTIC,
    inspect_pi_invocations: () => EMPTY_REGISTRY_INSPECTION,
    load_journey_thread: (args) => threadDocument(String(args.journeyId)),
    load_dedicated_journey_conversation: () => null,
    inspect_dedicated_pi_transcript: () => EMPTY_TRANSCRIPT,
    load_journey_projections: () => ({}),
    load_whats_new_state: () => null,
    save_whats_new_state: () => null,
    ...SET_UP_HANDLERS,
    ...handlers,
  };
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const handler = all[name];
    if (!handler) throw notAvailable(name);
    return handler(args);
  };
  const listen = async (event: string, handler: EventHandler) => {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  };
  const op = (name: string) => () => invoke(`shell:${name}`).then(() => undefined);
  const shell: Shell = {
    invoke: invoke as Shell['invoke'],
    listen,
    app: { getVersion: async () => '0.4.0-alpha.2' },
    clipboard: { writeText: vi.fn(async () => {}) },
    window: {
      hide: op('window.hide'),
      show: op('window.show'),
      unminimize: op('window.unminimize'),
      setFocus: op('window.setFocus'),
      onCloseRequested: (handler) => listen('window-close-requested', () => handler()),
      onDragDropEvent: async () => () => {},
    },
    process: { restart: op('process.restart') },
    updater: { check: async () => null, downloadAndInstall: async () => {} },
  };
  for (const name of ['window.hide', 'window.show', 'window.unminimize', 'window.setFocus', 'process.restart']) {
    all[`shell:${name}`] ??= () => null;
  }
  return {
    shell,
    calls,
    names: () => calls.map((call) => call.name),
    saved: (command: string) => calls.filter((call) => call.name === command).map((call) => JSON.parse(String(call.args.payload))),
    emit: (event: string, payload: unknown = null) => listeners.get(event)?.forEach((handler) => handler(payload)),
    handlers: all,
  };
}

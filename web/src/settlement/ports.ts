// The settlement's ports on the core's commands.
import { loadConversationMetadata, saveConversation, type Invoke } from '../conversation/persistence';
import type { Conversation } from '../conversation/model';
import type { SettlementAuthority } from '../conversation/turns';
import { isPlainObject, parseJson } from '../state/text';
import type { OccupancyStore } from '../occupancy/occupancy';
import type { ActiveEvidence, SettlementPorts } from './coordinator';
import { advanceJournal, listTurnJournal } from './journal';
import type { SettlementTimingRegistry } from './timing';

const STALE = 'settlement_pre_frontier_authority_stale';

// The active generation of the Journey's own thread when it is ready.
export function readyActiveGeneration(threadText: unknown, threadId: string): number | null {
  if (typeof threadText !== 'string') return null;
  const document = parseJson(threadText);
  if (!isPlainObject(document) || !isPlainObject(document.thread)) return null;
  const thread = document.thread;
  if (thread.threadId !== threadId || !Array.isArray(thread.generations)) return null;
  const active = thread.generations.find((g) => isPlainObject(g) && g.generation === thread.activeGeneration);
  if (!isPlainObject(active) || active.status !== 'ready') return null;
  return typeof thread.activeGeneration === 'number' ? thread.activeGeneration : null;
}

export interface CorePortOptions {
  invoke: Invoke;
  occupancy: OccupancyStore;
  timing: SettlementTimingRegistry;
  // Saves the conversation's chapters after the durable save.
  publishSegments?: (projection: Conversation, authority: SettlementAuthority) => Promise<void>;
}

function metadataTarget(authority: SettlementAuthority) {
  return { journeyId: authority.journeyId, generation: authority.generation, threadId: authority.threadId };
}

export function coreSettlementPorts(options: CorePortOptions): SettlementPorts {
  const { invoke, occupancy, timing } = options;
  return {
    loadJournal: (journeyId) => listTurnJournal(invoke, journeyId),
    advanceJournal: (authority, expected, next, required) => advanceJournal(invoke, authority, expected, next, { required }),
    async loadActiveEvidence(authority): Promise<ActiveEvidence> {
      const [thread, stored] = await Promise.all([
        invoke<unknown>('load_journey_thread', { journeyId: authority.journeyId }),
        loadConversationMetadata(invoke, metadataTarget(authority)),
      ]);
      const activeGeneration = readyActiveGeneration(thread, authority.threadId);
      const last = stored?.conversation.reconciliation.turns.at(-1);
      if (activeGeneration === null || !stored || !last) throw new Error(STALE);
      return { activeGeneration, runId: last.runId ?? '', turnId: last.turnId, stored: stored.conversation };
    },
    async saveProjection(projection, authority) {
      await timing.time(authority.journeyId, 'save_durable_projection', () =>
        saveConversation(invoke, projection, { mode: 'active_pre_frontier', runAuthority: authority.runAuthority }),
      );
      if (options.publishSegments) await options.publishSegments(projection, authority);
    },
    cleanupLease: (authority) => occupancy.releaseLease(authority.journeyId, authority.runId),
    async enqueueOutboxItem(item, authority) {
      await invoke<unknown>('enqueue_solvan_append_item', { payload: JSON.stringify(item), runAuthority: authority.runAuthority });
    },
    deliverOutboxItem: (itemId, authority) =>
      invoke<unknown>('append_solvan_outbox_item', { itemId, runAuthority: authority.runAuthority }),
    acknowledgeOutboxItem: (itemId, conversationId, authority) =>
      invoke<unknown>('acknowledge_solvan_append_item', { itemId, conversationId, runAuthority: authority.runAuthority }),
    async loadPersistedProjection(authority) {
      return (await loadConversationMetadata(invoke, metadataTarget(authority)))?.conversation ?? null;
    },
    async savePostFrontierProjection(projection, authority, summary) {
      await saveConversation(invoke, projection, {
        mode: 'generation_scoped_post_frontier',
        runAuthority: authority.runAuthority,
        outbox: { itemId: summary.itemId, conversationId: summary.conversationId },
      });
    },
  };
}

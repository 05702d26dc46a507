// The settlement's ports on the core's commands.
import { loadConversationMetadata, saveConversation, type Invoke } from '../conversation/persistence';
import type { Conversation } from '../conversation/model';
import type { SettlementAuthority } from '../conversation/turns';
import { isPlainObject } from '../state/text';
import { classifyThread, readThreadDocument, type ThreadRecord } from '../conversation/threadState';
import { timestampNow } from '../state/time';
import { cutIntoSegments, loadSegments, publishSegments, refreshSegments, runCompacted, type SegmentManifest } from '../segments/segments';
import type { OccupancyStore } from '../occupancy/occupancy';
import type { ActiveEvidence, SettlementPorts } from './coordinator';
import { advanceJournal, listTurnJournal } from '../conversation/journal';
import type { SettlementTimingRegistry } from './timing';
import { startedCount } from '../shell/changes';
import { callWith } from '../shell/commands';

const STALE = 'settlement_pre_frontier_authority_stale';

// A Desktop Conversation's thread record as its catalog entry gives it.
function desktopThreadRecord(catalog: unknown, journeyId: string, threadId: string): unknown {
  if (!isPlainObject(catalog) || catalog.journeyId !== journeyId || !Array.isArray(catalog.entries)) return null;
  const entry = catalog.entries.find((e) => isPlainObject(e) && e.kind === 'desktop_conversation' && e.threadId === threadId) as
    Record<string, unknown> | undefined;
  if (!entry || !isPlainObject(entry.authority)) return null;
  const { activeGeneration, runtimeChannel, generations } = entry.authority;
  if (!Array.isArray(generations) || !isPlainObject(generations[0])) return null;
  return {
    schemaVersion: '1.0.0',
    threadId,
    journeyId,
    runtimeChannel,
    createdAt: generations[0].createdAt,
    activeGeneration,
    generations,
  };
}

// The active generation of the thread when its state is ready: the
// Journey's own thread when its id matches, else the Desktop Conversation
// of the catalog with that thread. Null when it is not ready or not found.
export async function readyActiveGeneration(invoke: Invoke, journeyId: string, threadId: string): Promise<number | null> {
  const text = await callWith(invoke, 'load_journey_thread', { journeyId });
  let own: ThreadRecord | null;
  try {
    own = readThreadDocument(text, journeyId);
  } catch {
    own = null;
  }
  let record: unknown = own;
  if (!own || own.threadId !== threadId) {
    const catalog = await callWith(invoke, 'load_desktop_conversation_catalog', { journeyId });
    record = desktopThreadRecord(catalog, journeyId, threadId);
  }
  if (!record) return null;
  const state = classifyThread(record, journeyId);
  return state.kind === 'ready' ? state.thread.activeGeneration : null;
}

export interface CorePortOptions {
  invoke: Invoke;
  occupancy: OccupancyStore;
  timing: SettlementTimingRegistry;
  // Takes the Desktop Conversation's reconciled catalog entry (as the core
  // answered it) for the run's authority.
  onCatalogEntry?: (entry: unknown, authority: SettlementAuthority) => void;
}

// Publishes the chapters after a saved turn: every one from the first to
// publish when the run compacted, else only the current one. The answer is
// the conversation's message count; undefined when nothing was published.
async function publishChapters(
  options: CorePortOptions,
  projection: Conversation,
  authority: SettlementAuthority,
  sessionFile: string,
): Promise<number | undefined> {
  const { invoke, timing } = options;
  const at = {
    journeyId: authority.journeyId,
    threadId: authority.threadId,
    generation: authority.generation,
    sessionId: projection.liveIdentity.piSessionId,
  };
  const compacted = runCompacted(projection, authority.runId);
  let manifest: SegmentManifest;
  if (compacted) {
    manifest = await timing.time(authority.journeyId, 'refresh_segments', () => refreshSegments(invoke, at, sessionFile));
  } else {
    const loaded = await timing.time(authority.journeyId, 'load_segments', () => loadSegments(invoke, at));
    if (loaded.state === 'unreadable') {
      timing.note(authority.journeyId, 'load_segments', `conversation_segment_manifest_unreadable: ${loaded.rejection}`);
      return undefined;
    }
    if (loaded.state === 'absent') return undefined;
    manifest = loaded.manifest;
  }
  const cut = cutIntoSegments(projection, manifest);
  const projections = compacted ? cut : cut.slice(-1);
  return timing.time(authority.journeyId, 'publish_segments', () => publishSegments(invoke, at, sessionFile, projections));
}

function metadataTarget(authority: SettlementAuthority) {
  return { journeyId: authority.journeyId, generation: authority.generation, threadId: authority.threadId };
}

const SAVE = 'save_dedicated_journey_conversation';

export function coreSettlementPorts(options: CorePortOptions): SettlementPorts {
  const { invoke, occupancy, timing } = options;
  // The stored projection as the last evidence check read it, and how many
  // saves had started when it was asked. Only a save writes the file, so
  // while none started since, the re-read after the frontier is this one.
  let checked: { target: string; saves: number; conversation: Conversation } | null = null;
  return {
    loadJournal: (journeyId) => listTurnJournal(invoke, journeyId),
    advanceJournal: (authority, expected, next, required) => advanceJournal(invoke, authority, expected, next, { required }),
    async loadActiveEvidence(authority): Promise<ActiveEvidence> {
      checked = null;
      const saves = startedCount(SAVE);
      const [activeGeneration, stored] = await Promise.all([
        readyActiveGeneration(invoke, authority.journeyId, authority.threadId),
        loadConversationMetadata(invoke, metadataTarget(authority)),
      ]);
      if (stored) checked = { target: JSON.stringify(metadataTarget(authority)), saves, conversation: stored.conversation };
      const last = stored?.conversation.reconciliation.turns.at(-1);
      if (activeGeneration === null || !stored || !last) throw new Error(STALE);
      return { activeGeneration, runId: last.runId ?? '', turnId: last.turnId, stored: stored.conversation };
    },
    async saveProjection(projection, authority) {
      await timing.time(authority.journeyId, 'save_durable_projection', () =>
        saveConversation(invoke, projection, { mode: 'active_pre_frontier', runAuthority: authority.runAuthority }),
      );
      let messageCount = projection.messages.length;
      const sessionFile = projection.liveIdentity.piSessionFile;
      if (sessionFile) messageCount = (await publishChapters(options, projection, authority, sessionFile)) ?? messageCount;
      if (authority.threadId.startsWith('desktop-thread-')) {
        const updatedAt = projection.messages.at(-1)?.createdAt ?? timestampNow();
        const entry = await timing.time(authority.journeyId, 'reconcile_catalog', () =>
          callWith(invoke, 'reconcile_desktop_conversation_catalog_entry', {
            journeyId: authority.journeyId,
            threadId: authority.threadId,
            generation: authority.generation,
            updatedAt,
            messageCount,
          }),
        );
        options.onCatalogEntry?.(entry, authority);
      }
    },
    cleanupLease: (authority) => occupancy.releaseLease(authority.journeyId, authority.runId),
    async enqueueOutboxItem(item, authority) {
      await callWith(invoke, 'enqueue_solvan_append_item', { payload: JSON.stringify(item), runAuthority: authority.runAuthority });
    },
    deliverOutboxItem: (itemId, authority) =>
      callWith(invoke, 'append_solvan_outbox_item', { itemId, runAuthority: authority.runAuthority }),
    acknowledgeOutboxItem: (itemId, conversationId, authority) =>
      callWith(invoke, 'acknowledge_solvan_append_item', { itemId, conversationId, runAuthority: authority.runAuthority }),
    async loadPersistedProjection(authority) {
      const kept = checked;
      checked = null;
      if (kept && kept.target === JSON.stringify(metadataTarget(authority)) && kept.saves === startedCount(SAVE)) return kept.conversation;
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

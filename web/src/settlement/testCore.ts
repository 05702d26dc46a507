// A small stand-in for the core's settlement commands, keeping a journal,
// one stored conversation, a lease and an outbox, and recording each call.
import { freshConversation, storedDocumentText, type Conversation } from '../conversation/model';
import type { SettlementAuthority } from '../conversation/turns';
import { generation, T0, T1 } from '../conversation/testFixtures';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeCore {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  calls: Call[];
  names(): string[];
  journal: Map<string, { phase: string; revision: number; outcome: string | null; authority: Record<string, unknown> }>;
  stored: string | null;
  manifest: unknown;
  outbox: Map<string, unknown>;
  // Overrides of single commands (a slow one, a refusing one).
  override: Map<string, (args: Record<string, unknown>) => Promise<unknown>>;
}

function receipt(threadId: string, active: number) {
  return {
    schemaVersion: '1.0.0',
    mode: 'solvan',
    commandAuthority: 'installed',
    journeyId: 'jny',
    threadId,
    generation: active,
    piSessionId: generation.piSessionId,
    solvanConversationId: generation.solvanConversationId,
    activatedAt: generation.activatedAt,
  };
}

// The catalog of one Desktop Conversation whose active generation is the
// test generation's, under thread `threadId`.
export function desktopCatalog(threadId: string, status: 'ready' | 'inactive' = 'ready'): unknown {
  return {
    schemaVersion: '1.0.0',
    journeyId: 'jny',
    entries: [
      {
        kind: 'desktop_conversation',
        journeyId: 'jny',
        conversationId: threadId,
        threadId,
        title: 'Plan',
        updatedAt: T0,
        messageCount: 0,
        availability: 'ready',
        authority: {
          activeGeneration: 1,
          runtimeChannel: 'user',
          generations: [
            {
              generation: 1,
              status,
              piSessionId: generation.piSessionId,
              piSessionFile: generation.piSessionFile,
              solvanConversationId: generation.solvanConversationId,
              createdAt: T0,
              activatedAt: generation.activatedAt,
              activationReceipt: { ...receipt(threadId, 1), runtimeChannel: 'user' },
            },
          ],
        },
      },
    ],
  };
}

export function threadDocument(active = 1): string {
  return JSON.stringify({
    schemaVersion: '1.0.0',
    thread: {
      schemaVersion: '1.0.0',
      threadId: generation.threadId,
      journeyId: 'jny',
      activeGeneration: active,
      generations: [
        ...Array.from({ length: active }, (_, n) => ({
          generation: n + 1,
          status: n + 1 === active ? 'ready' : 'inactive',
          piSessionId: n + 1 === active ? generation.piSessionId : `${generation.piSessionId}-${n + 1}`,
          piSessionFile: generation.piSessionFile,
          solvanConversationId: n + 1 === active ? generation.solvanConversationId : `${generation.solvanConversationId}-${n + 1}`,
          createdAt: T0,
          activatedAt: generation.activatedAt,
          activationReceipt: n + 1 === active ? receipt(generation.threadId, active) : undefined,
        })),
      ],
      createdAt: T0,
    },
    savedAt: T0,
  });
}

export function journalAuthority(authority: SettlementAuthority): Record<string, unknown> {
  const { journeyId, runId, turnId, threadId, generation: g, piSessionId, solvanConversationId } = authority;
  return {
    journeyId,
    runId,
    turnId,
    threadId,
    generation: g,
    piSessionId,
    solvanConversationId,
    harnessUserMessageId: authority.harnessUserMessageId,
    harnessAssistantMessageId: authority.harnessAssistantMessageId,
  };
}

export function fakeCore(): FakeCore {
  const core: FakeCore = {
    calls: [],
    names: () => core.calls.map((c) => c.command),
    journal: new Map(),
    stored: null,
    manifest: null,
    outbox: new Map(),
    override: new Map(),
    async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
      core.calls.push({ command, args });
      const special = core.override.get(command);
      if (special) return await special(args);
      return await answer(command, args);
    },
  };
  async function answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    switch (command) {
      case 'list_turn_journal':
        return {
          records: [...core.journal.values()]
            .filter((r) => r.authority.journeyId === args.journeyId)
            .map((r) => ({
              authority: r.authority,
              phase: r.phase,
              revision: r.revision,
              terminalOutcome: r.outcome,
              terminalEvidence:
                r.outcome === 'completed'
                  ? {
                      capturedAt: T1,
                      piExecution: {
                        userEntryId: 'pu1',
                        assistantEntryId: 'pa1',
                        assistantText: 'The answer',
                        assistantTextTruncated: false,
                        entryCount: 3,
                        startedAt: T0,
                        committedAt: T1,
                      },
                    }
                  : null,
              createdAt: T0,
              updatedAt: T1,
            })),
        };
      case 'transition_turn_journal': {
        const authority = args.runAuthority as { correlation: { runId: string } };
        const record = core.journal.get(authority.correlation.runId)!;
        const request = args.request as { nextPhase: string; expectedRevision: number };
        if (request.expectedRevision !== record.revision) throw new Error('turn_journal_revision_conflict');
        record.phase = request.nextPhase;
        record.revision += 1;
        return null;
      }
      case 'load_journey_thread':
        return threadDocument();
      case 'load_dedicated_journey_conversation_metadata':
        return core.stored;
      case 'save_dedicated_journey_conversation':
        core.stored = args.payload as string;
        return null;
      case 'release_pi_invocation_lease':
        return { journeyId: args.journeyId, runId: args.runId, status: 'released' };
      case 'inspect_pi_invocations':
        return { schemaVersion: '0.1.0', limit: 2, journeyWorkspaceShare: 1, processCapacityInUse: 0, entries: [] };
      case 'enqueue_solvan_append_item': {
        const item = JSON.parse(args.payload as string) as { itemId: string };
        core.outbox.set(item.itemId, item);
        return { status: 'enqueued' };
      }
      case 'append_solvan_outbox_item': {
        const item = core.outbox.get(args.itemId as string) as {
          journeyId: string;
          conversationId: string;
          messages: { id: string }[];
        };
        if (!item) throw new Error('solvan_append_item_missing');
        return {
          schemaVersion: '1.0.0',
          status: 'accepted',
          conversationId: item.conversationId,
          journeyId: item.journeyId,
          insertedCount: 2,
          existingCount: 0,
          messages: item.messages.map((m) => ({ id: m.id, state: 'inserted' })),
        };
      }
      case 'acknowledge_solvan_append_item':
        return core.outbox.delete(args.itemId as string) ? { status: 'acknowledged' } : { status: 'already_acknowledged' };
      case 'load_conversation_segments':
      case 'refresh_conversation_segments':
        return core.manifest;
      case 'publish_conversation_segment_projections': {
        const stored = JSON.parse(core.stored!) as { conversation: { messages: unknown[] } };
        return stored.conversation.messages.length;
      }
      default:
        throw new Error(`Command ${command} is not available in this build.`);
    }
  }
  return core;
}

// A core holding turn `authority` admitted, completed in the journal and
// saved in the conversation the page admitted it with.
export function completedTurnCore(authority: SettlementAuthority, admitted: Conversation): FakeCore {
  const core = fakeCore();
  core.journal.set(authority.runId, {
    phase: 'terminal_durable',
    revision: 3,
    outcome: 'completed',
    authority: journalAuthority(authority),
  });
  core.stored = storedDocumentText(admitted, T0);
  return core;
}

export { freshConversation };

// The commands of a completed turn's settlement with a manifest, in order.
export const SETTLEMENT_COMMANDS = [
  'list_turn_journal',
  'load_journey_thread',
  'load_dedicated_journey_conversation_metadata',
  'save_dedicated_journey_conversation',
  'load_conversation_segments',
  'publish_conversation_segment_projections',
  'load_journey_thread',
  'load_dedicated_journey_conversation_metadata',
  'release_pi_invocation_lease',
  'inspect_pi_invocations',
  'enqueue_solvan_append_item',
  'list_turn_journal',
  'transition_turn_journal',
  'append_solvan_outbox_item',
  // The stored projection after the frontier is the one the last evidence
  // check read: no save came between.
  'save_dedicated_journey_conversation',
  'list_turn_journal',
  'transition_turn_journal',
  'acknowledge_solvan_append_item',
];

// Its timing phases, as depth and name.
export const SETTLEMENT_PHASES = [
  '0:load_journal',
  '0:load_active_evidence',
  '0:save_projection',
  '1:save_durable_projection',
  '1:load_segments',
  '1:publish_segments',
  '0:load_active_evidence',
  '0:cleanup_lease',
  '0:notify_lease_released',
  '0:create_outbox_item',
  '0:enqueue_outbox_item',
  '0:advance_journal',
  '0:deliver_outbox_item',
  '0:load_persisted_projection',
  '0:save_post_frontier_projection',
  '0:advance_journal',
  '0:acknowledge_outbox_item',
];

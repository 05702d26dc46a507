// Settles finished turns one Journey at a time: makes the conversation
// durable, releases the run's lease, enqueues the exchange in the Solvan
// append outbox, delivers it, stores the receipt, moves the journal to its
// last phase and acknowledges the item; and finishes interrupted turns.
import { reasonOf } from '../state/log';
import { timestampNow } from '../state/time';
import type { Conversation } from '../conversation/model';
import {
  acceptReceipt,
  buildAppendItem,
  commitTurnInPage,
  commitTurnInPi,
  mergeReceipt,
  mergeSolvanCommits,
  type AppendItem,
  type SettlementAuthority,
} from '../conversation/turns';
import { recordOfRun, turnOutcome, type JournalPhase, type JournalRecord } from '../conversation/journal';
import { JourneyChainQueue, OPERATION_BOUND_MS, PersistenceOperationQueue, type Timers } from './queues';
import { SettlementTimingRegistry } from './timing';
import { callVia } from '../shell/commands';

export interface ActiveEvidence {
  activeGeneration: number;
  runId: string;
  turnId: string;
  stored: Conversation;
}

export interface OutboxSummary {
  schemaVersion: '1.0.0';
  itemId: string;
  journeyId: string;
  threadId: string;
  generation: number;
  conversationId: string;
  createdAt: string;
}

export interface SettlementPorts {
  loadJournal(journeyId: string): Promise<JournalRecord[]>;
  advanceJournal(authority: SettlementAuthority, expected: readonly JournalPhase[], next: JournalPhase, required: boolean): Promise<void>;
  loadActiveEvidence(authority: SettlementAuthority): Promise<ActiveEvidence>;
  saveProjection(projection: Conversation, authority: SettlementAuthority): Promise<void>;
  cleanupLease?(authority: SettlementAuthority): Promise<void>;
  enqueueOutboxItem(item: AppendItem, authority: SettlementAuthority): Promise<void>;
  deliverOutboxItem(itemId: string, authority: SettlementAuthority): Promise<unknown>;
  acknowledgeOutboxItem(itemId: string, conversationId: string, authority: SettlementAuthority): Promise<unknown>;
  loadPersistedProjection(authority: SettlementAuthority): Promise<Conversation | null>;
  savePostFrontierProjection(projection: Conversation, authority: SettlementAuthority, summary: OutboxSummary): Promise<void>;
}

export type PresentationPhase = 'frontier' | 'settled' | 'failed' | 'interrupted';

export type CoordinatorEvent =
  | { type: 'presentation'; authority: SettlementAuthority; projection: Conversation; phase: PresentationPhase; error?: string }
  | { type: 'durable_evidence_changed'; journeyId: string }
  | { type: 'settlement_recovered'; record: unknown };

export interface CompletedTurn {
  authority: SettlementAuthority;
  projection: Conversation;
  decorate?: (projection: Conversation) => Conversation;
  ports: SettlementPorts;
}

const STALE = 'settlement_pre_frontier_authority_stale';

// The first half of the pre-frontier check: the projection is the
// authority's conversation and generation and holds its turn.
function projectionMatches(projection: Conversation, authority: SettlementAuthority): boolean {
  const live = projection.liveIdentity;
  const turn = projection.reconciliation.turns.find((candidate) => candidate.turnId === authority.turnId);
  return (
    projection.journeyId === authority.journeyId &&
    projection.id === authority.threadId &&
    live.journeyId === authority.journeyId &&
    live.harnessConversationId === authority.threadId &&
    live.generation === authority.generation &&
    live.piSessionId === authority.piSessionId &&
    live.piSessionFile === authority.piSessionFile &&
    live.solvanConversationId === authority.solvanConversationId &&
    !!turn &&
    turn.runId === authority.runId &&
    turn.harness.userMessageId === authority.harnessUserMessageId &&
    turn.harness.assistantMessageId === authority.harnessAssistantMessageId
  );
}

export function checkPreFrontier(evidence: ActiveEvidence, authority: SettlementAuthority): void {
  const ok =
    projectionMatches(evidence.stored, authority) &&
    evidence.activeGeneration === authority.generation &&
    evidence.runId === authority.runId &&
    evidence.turnId === authority.turnId;
  if (!ok) throw new Error(STALE);
}

function summaryMatches(summary: OutboxSummary, authority: SettlementAuthority): boolean {
  return (
    summary.itemId === authority.turnId &&
    summary.journeyId === authority.journeyId &&
    summary.threadId === authority.threadId &&
    summary.generation === authority.generation &&
    summary.conversationId === authority.solvanConversationId
  );
}

export function checkPostFrontier(summary: OutboxSummary, projection: Conversation, authority: SettlementAuthority): void {
  if (!projectionMatches(projection, authority) || !summaryMatches(summary, authority)) {
    throw new Error('settlement_post_frontier_authority_mismatch');
  }
}

function checkOutboxAuthority(summary: OutboxSummary, projection: Conversation, authority: SettlementAuthority): void {
  const live = projection.liveIdentity;
  const ok =
    summaryMatches(summary, authority) &&
    projection.journeyId === authority.journeyId &&
    projection.id === authority.threadId &&
    live.generation === authority.generation &&
    live.solvanConversationId === authority.solvanConversationId;
  if (!ok) throw new Error('solvan_append_outbox_authority_mismatch');
}

function checkItemAuthority(item: AppendItem, authority: SettlementAuthority): void {
  const ok =
    item.itemId === authority.turnId &&
    item.journeyId === authority.journeyId &&
    item.threadId === authority.threadId &&
    item.generation === authority.generation &&
    item.conversationId === authority.solvanConversationId &&
    item.messages[0].id === authority.harnessUserMessageId &&
    item.messages[1].id === authority.harnessAssistantMessageId;
  if (!ok) throw new Error('solvan_append_item_authority_mismatch');
}

export interface CoordinatorOptions {
  boundMs?: number;
  timers?: Timers;
  timing?: SettlementTimingRegistry;
  now?: () => string;
}

export class SettlementCoordinator {
  readonly timing: SettlementTimingRegistry;
  private readonly operations: JourneyChainQueue;
  // The send flow's admitted save goes through the same queue.
  readonly persistence: PersistenceOperationQueue;
  private readonly presented = new Map<string, Conversation>();
  private readonly listeners = new Set<(event: CoordinatorEvent) => void>();
  private readonly now: () => string;

  constructor(options: CoordinatorOptions = {}) {
    const bound = options.boundMs ?? OPERATION_BOUND_MS;
    this.operations = new JourneyChainQueue(bound, options.timers);
    this.persistence = new PersistenceOperationQueue(bound, options.timers);
    this.timing = options.timing ?? new SettlementTimingRegistry();
    this.now = options.now ?? (() => timestampNow());
  }

  subscribe(listener: (event: CoordinatorEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Runs another operation (the delivery repair) in the Journey's order.
  enqueue<T>(journeyId: string, label: string, work: () => Promise<T>): Promise<T> {
    return this.operations.run(journeyId, label, work);
  }

  finalizeCompletedTurn(turn: CompletedTurn): Promise<Conversation> {
    return this.operations.run(turn.authority.journeyId, 'finalize_completed', () => this.completeTurn(turn));
  }

  finalizeInterruptedTurn(turn: {
    authority: SettlementAuthority;
    projection: Conversation;
    ports: SettlementPorts;
  }): Promise<Conversation> {
    return this.operations.run(turn.authority.journeyId, 'finalize_interrupted', () => this.interruptTurn(turn));
  }

  // Enqueue, check, deliver and acknowledge a projection that is already
  // durable: no save, no evidence checks and no lease to release.
  settleDurable(authority: SettlementAuthority, projection: Conversation, ports: SettlementPorts): Promise<Conversation> {
    return this.enqueueAndDeliver(authority, projection, ports);
  }

  publishSettled(authority: SettlementAuthority, projection: Conversation): void {
    this.present(authority, projection, 'settled');
    this.notifyDurableEvidenceChanged(authority.journeyId);
  }

  notifyDurableEvidenceChanged(journeyId: string): void {
    this.emit({ type: 'durable_evidence_changed', journeyId });
  }

  announceRecovered(record: unknown): void {
    this.emit({ type: 'settlement_recovered', record });
  }

  private emit(event: CoordinatorEvent): void {
    for (const listener of [...this.listeners]) listener(event);
  }

  private present(authority: SettlementAuthority, projection: Conversation, phase: PresentationPhase, error?: string): Conversation {
    const key = `${authority.journeyId}:${authority.generation}`;
    const previous = this.presented.get(key);
    const shown = previous ? mergeSolvanCommits(projection, previous) : projection;
    this.presented.set(key, shown);
    const event: CoordinatorEvent = { type: 'presentation', authority, projection: shown, phase };
    if (error !== undefined) event.error = error;
    this.emit(event);
    return shown;
  }

  private timed<T>(authority: SettlementAuthority, phase: string, work: () => Promise<T>): Promise<T> {
    return this.timing.time(authority.journeyId, phase, work);
  }

  private persist<T>(
    authority: SettlementAuthority,
    phase: 'pre_frontier' | 'post_frontier' | 'interrupted',
    operation: string,
    work: () => Promise<T>,
  ): Promise<T> {
    return this.persistence.run(
      { journeyId: authority.journeyId, runId: authority.runId, turnId: authority.turnId, phase },
      operation,
      work,
    );
  }

  private async activeEvidence(authority: SettlementAuthority, ports: SettlementPorts): Promise<void> {
    const evidence = await this.timed(authority, 'load_active_evidence', () => ports.loadActiveEvidence(authority));
    checkPreFrontier(evidence, authority);
  }

  private async completeTurn({ authority, projection: start, decorate, ports }: CompletedTurn): Promise<Conversation> {
    let projection = start;
    try {
      const records = await this.timed(authority, 'load_journal', () => ports.loadJournal(authority.journeyId));
      const outcome = turnOutcome(recordOfRun(records, authority, true));
      if (outcome.kind !== 'completed') throw new Error('turn_journal_completed_outcome_required');
      const evidence = outcome.evidence;
      const now = this.now();
      projection = {
        ...projection,
        messages: projection.messages.map((message) =>
          message.id === authority.harnessAssistantMessageId ? { ...message, content: evidence.assistantText } : message,
        ),
      };
      const pi: Parameters<typeof commitTurnInPi>[2] = {
        userEntryId: evidence.userEntryId,
        assistantEntryId: evidence.assistantEntryId,
        leafEntryId: evidence.leafEntryId ?? evidence.assistantEntryId,
        entryCount: evidence.entryCount,
        committedAt: evidence.committedAt,
      };
      if (authority.piSessionFile) pi.sessionFile = authority.piSessionFile;
      projection = commitTurnInPi(projection, authority.turnId, pi, now);
      projection = commitTurnInPage(projection, authority.turnId, now);
      if (decorate) projection = decorate(projection);

      await this.activeEvidence(authority, ports);
      const saving = projection;
      await this.persist(authority, 'pre_frontier', 'save_projection', () =>
        this.timed(authority, 'save_projection', () => ports.saveProjection(saving, authority)),
      );
      await this.activeEvidence(authority, ports);

      if (!ports.cleanupLease) throw new Error('exact_settlement_cleanup_dependency_missing');
      const cleanup = ports.cleanupLease;
      await this.timed(authority, 'cleanup_lease', () => cleanup(authority));
      await this.timed(authority, 'notify_lease_released', async () => {
        this.present(authority, saving, 'frontier');
      });

      const settled = await this.enqueueAndDeliver(authority, projection, ports);
      const shown = this.present(authority, settled, 'settled');
      this.notifyDurableEvidenceChanged(authority.journeyId);
      return shown;
    } catch (error) {
      this.present(authority, projection, 'failed', reasonOf(error));
      this.notifyDurableEvidenceChanged(authority.journeyId);
      throw error;
    }
  }

  private async enqueueAndDeliver(authority: SettlementAuthority, projection: Conversation, ports: SettlementPorts): Promise<Conversation> {
    const summary = await this.persist(authority, 'pre_frontier', 'enqueue_outbox_item', async () => {
      const item = await this.timed(authority, 'create_outbox_item', async () => buildAppendItem(projection, authority));
      checkItemAuthority(item, authority);
      await this.timed(authority, 'enqueue_outbox_item', () => ports.enqueueOutboxItem(item, authority));
      await this.timed(authority, 'advance_journal', () =>
        ports.advanceJournal(authority, ['terminal_durable', 'projected'], 'outbox_enqueued', true),
      );
      const made: OutboxSummary = {
        schemaVersion: '1.0.0',
        itemId: item.itemId,
        journeyId: item.journeyId,
        threadId: item.threadId,
        generation: item.generation,
        conversationId: item.conversationId,
        createdAt: item.createdAt,
      };
      return made;
    });
    checkPostFrontier(summary, projection, authority);
    return this.deliverAndAcknowledge(authority, summary, projection, ports);
  }

  // Delivers an enqueued item, stores the receipt, moves the journal to
  // "settled" and acknowledges the item.
  async deliverAndAcknowledge(
    authority: SettlementAuthority,
    summary: OutboxSummary,
    projection: Conversation,
    ports: SettlementPorts,
  ): Promise<Conversation> {
    checkOutboxAuthority(summary, projection, authority);
    if (summary.itemId !== authority.turnId) throw new Error('solvan_append_item_authority_mismatch');
    const answer = await this.timed(authority, 'deliver_outbox_item', () => ports.deliverOutboxItem(summary.itemId, authority));
    const receipt = acceptReceipt(answer);
    if (
      !receipt ||
      receipt.journeyId !== authority.journeyId ||
      receipt.conversationId !== authority.solvanConversationId ||
      receipt.messages[0].id !== authority.harnessUserMessageId ||
      receipt.messages[1].id !== authority.harnessAssistantMessageId
    ) {
      throw new Error('solvan_append_invalid_receipt');
    }

    const saved = await this.persist(authority, 'post_frontier', 'deliver_receipt', async () => {
      const stored = await this.timed(authority, 'load_persisted_projection', () => ports.loadPersistedProjection(authority));
      if (!stored) throw new Error('solvan_append_projection_missing');
      checkOutboxAuthority(summary, stored, authority);
      const merged = mergeReceipt(stored, authority, receipt, this.now());
      await this.timed(authority, 'save_post_frontier_projection', () => ports.savePostFrontierProjection(merged, authority, summary));
      await this.timed(authority, 'advance_journal', () => ports.advanceJournal(authority, ['outbox_enqueued'], 'settled', false));
      if (summary.itemId !== authority.turnId || summary.conversationId !== authority.solvanConversationId) {
        throw new Error('solvan_append_acknowledgement_authority_mismatch');
      }
      const acknowledged = await this.timed(authority, 'acknowledge_outbox_item', () =>
        ports.acknowledgeOutboxItem(summary.itemId, summary.conversationId, authority),
      );
      const status = (acknowledged as { status?: unknown } | null)?.status;
      if (status !== 'acknowledged' && status !== 'already_acknowledged') {
        throw new Error('solvan_append_acknowledgement_invalid');
      }
      return merged;
    });
    return mergeSolvanCommits(projection, saved);
  }

  private async interruptTurn({
    authority,
    projection,
    ports,
  }: {
    authority: SettlementAuthority;
    projection: Conversation;
    ports: SettlementPorts;
  }): Promise<Conversation> {
    return this.persist(authority, 'interrupted', 'finalize_interrupted', async () => {
      await this.activeEvidence(authority, ports);
      await this.timed(authority, 'save_projection', () => ports.saveProjection(projection, authority));
      await this.timed(authority, 'advance_journal', () =>
        ports.advanceJournal(authority, ['admitted', 'running', 'terminal_durable'], 'interrupted', false),
      );
      await this.activeEvidence(authority, ports);
      if (!ports.cleanupLease) throw new Error('exact_settlement_cleanup_dependency_missing');
      const cleanup = ports.cleanupLease;
      await this.timed(authority, 'cleanup_lease', () => cleanup(authority));
      const shown = this.present(authority, projection, 'interrupted');
      this.notifyDurableEvidenceChanged(authority.journeyId);
      return shown;
    });
  }
}

export interface CoordinatorPageHooks {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  selectedJourneyId: () => string | null;
  // The presented projection, for the live run and the screen.
  present: (event: Extract<CoordinatorEvent, { type: 'presentation' }>) => void;
  // Reloads the selected Journey's outbox list and journal records.
  reloadDurableEvidence: (journeyId: string) => void;
}

// What the page does with the coordinator's events.
export function attachCoordinator(coordinator: SettlementCoordinator, hooks: CoordinatorPageHooks): () => void {
  return coordinator.subscribe((event) => {
    if (event.type === 'presentation') hooks.present(event);
    else if (event.type === 'durable_evidence_changed') {
      if (event.journeyId === hooks.selectedJourneyId()) hooks.reloadDurableEvidence(event.journeyId);
    } else {
      const record = event.record as { journeyId?: unknown; recovery?: { route?: unknown } };
      const journeyId = String(record.journeyId ?? '');
      callVia(hooks, 'append_settlement_timing', { journeyId, record }).catch((error: unknown) => {
        console.warn(
          `recovered settlement timing not recorded for ${journeyId} (${String(record.recovery?.route ?? '')}): ${reasonOf(error)}`,
        );
      });
    }
  });
}

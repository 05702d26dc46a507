// Finishing the settlements a closed page, a failed step or a crash left
// behind, from the journal, the outbox and the stored conversation; the
// agent never runs again.
import type { Conversation, ConversationMessage, ReadyGeneration } from '../conversation/model';
import { freshConversation } from '../conversation/model';
import {
  acceptReceipt,
  addTurnMessages,
  commitTurnInPage,
  commitTurnInPi,
  mergeReceipt,
  type SettlementAuthority,
} from '../conversation/turns';
import type { RegistryInspection } from '../occupancy/occupancy';
import { eligibleForSuccessor } from '../occupancy/recovery';
import { buildRunAuthority, correlationOf as turnCorrelation, settlementAuthorityOf, type SendThread } from '../send/sendFlow';
import { checkPostFrontier, type OutboxSummary, type SettlementCoordinator, type SettlementPorts } from '../settlement/coordinator';
import { byCreated, type JournalRecord, type PiExecutionEvidence } from '../conversation/journal';
import type { ThreadRecord } from '../conversation/threadState';
import { mergeTranscript, readInspection } from '../transcript/merge';
import { reasonOf } from '../state/log';
import { isPlainObject } from '../state/text';
import { owedTurn } from './ledger';

// An outbox summary; "1.1.0" items are Pi-backed.
export type DebtItem = Omit<OutboxSummary, 'schemaVersion'> & { schemaVersion: string };

export interface RepairPorts {
  ports: SettlementPorts;
  reconcileDeliveryDebt(journeyId: string): Promise<DebtItem[]>;
  loadProjectionByCoords(target: { journeyId: string; generation: number; threadId: string }): Promise<Conversation | null>;
  deliverPiBackedOutboxItem(itemId: string, journeyId: string): Promise<unknown>;
  loadThread(journeyId: string): Promise<ThreadRecord | null>;
  // The whole session of a generation, inactive ones too; the raw answer.
  inspectTranscript(generation: ReadyGeneration): Promise<unknown>;
  // The accepted inspection, or null.
  inspectNativeOccupancy(): Promise<RegistryInspection | null>;
  onExactError(turn: { journeyId: string; runId: string; turnId: string }, message: string | null): void;
  now(): string;
}

export const PI_BACKED_SCHEMA = '1.1.0';
export const PARTIAL = 'synchronization_convergence_partial:';
export const AWAITS_RECONSTRUCTION = 'Solvan delivery was accepted; local acknowledgement awaits Pi-backed projection reconstruction.';
const PROJECTION_MISSING = 'solvan_append_complete_durable_projection_missing';
const EVIDENCE_MISSING = 'solvan_append_complete_durable_evidence_missing';

// Not a failure: the route found nothing left to do.
class NothingToRepair {}

const fail = (code: string) => new Error(code);
const text = (value: unknown) => (typeof value === 'string' ? value : '');

function sameItem(record: JournalRecord, item: DebtItem): boolean {
  const a = record.authority;
  return (
    a.turnId === item.itemId &&
    a.journeyId === item.journeyId &&
    a.threadId === item.threadId &&
    a.generation === item.generation &&
    a.solvanConversationId === item.conversationId
  );
}

function turnOfRecord(record: JournalRecord) {
  return { journeyId: text(record.authority.journeyId), runId: record.authority.runId, turnId: text(record.authority.turnId) };
}

function generationOf(thread: ThreadRecord | null, record: JournalRecord, item?: DebtItem): ReadyGeneration & { status: 'ready' } {
  const a = record.authority;
  const threadId = item?.threadId ?? text(a.threadId);
  const number = item?.generation ?? (a.generation as number);
  const g = thread?.threadId === threadId ? thread.generations.find((candidate) => candidate.generation === number) : undefined;
  const activatedAt = text(g?.activationReceipt?.activatedAt ?? g?.activatedAt);
  if (
    !g ||
    g.piSessionId !== a.piSessionId ||
    g.solvanConversationId !== (item?.conversationId ?? a.solvanConversationId) ||
    !g.piSessionFile ||
    !activatedAt
  ) {
    throw fail(PROJECTION_MISSING);
  }
  return {
    journeyId: text(a.journeyId),
    threadId,
    generation: number,
    piSessionId: g.piSessionId,
    piSessionFile: g.piSessionFile,
    solvanConversationId: g.solvanConversationId,
    activatedAt,
    status: 'ready',
  };
}

function correlationOf(record: JournalRecord, activatedAt: string) {
  const a = record.authority;
  return {
    schemaVersion: '0.2.0' as const,
    journeyId: text(a.journeyId),
    threadId: text(a.threadId),
    harnessConversationId: text(a.threadId),
    piSessionId: text(a.piSessionId),
    solvanConversationId: text(a.solvanConversationId),
    generation: a.generation as number,
    activationReceiptActivatedAt: activatedAt,
    turnId: text(a.turnId),
    runId: a.runId,
    harnessUserMessageId: text(a.harnessUserMessageId),
    harnessAssistantMessageId: text(a.harnessAssistantMessageId),
  };
}

function authorityOf(record: JournalRecord, conversation: Conversation, generation: SendThread): SettlementAuthority {
  const activatedAt = conversation.liveIdentity.activationReceiptActivatedAt ?? '';
  return settlementAuthorityOf(buildRunAuthority(correlationOf(record, activatedAt), conversation, generation));
}

function currentEvidence(record: JournalRecord): PiExecutionEvidence {
  const evidence = record.terminalEvidence?.piExecution;
  if (
    record.terminalOutcome !== 'completed' ||
    !isPlainObject(evidence) ||
    !evidence.userEntryId ||
    !evidence.assistantEntryId ||
    !evidence.committedAt ||
    typeof evidence.assistantText !== 'string' ||
    evidence.assistantText === ''
  ) {
    throw fail(EVIDENCE_MISSING);
  }
  return evidence;
}

function exactLease(inspection: RegistryInspection | null, authority: SettlementAuthority): boolean {
  return !!inspection?.entries.some(
    (e) =>
      e.leasePhase === 'finalizing' &&
      e.processCapacityState === 'released' &&
      e.authority.journeyId === authority.journeyId &&
      e.authority.runId === authority.runId &&
      e.authority.turnId === authority.turnId &&
      e.authority.threadId === authority.threadId &&
      e.authority.generation === authority.generation,
  );
}

const summaryOf = (item: DebtItem) => item as unknown as OutboxSummary;

// The stored conversation's generation, taken as active and ready.
function storedGeneration(
  stored: Conversation,
  target: { journeyId: string; threadId: string; generation: number },
  sessionFile?: string,
): SendThread {
  const live = stored.liveIdentity;
  return {
    journeyId: target.journeyId,
    threadId: target.threadId,
    generation: target.generation,
    piSessionId: live.piSessionId,
    piSessionFile: live.piSessionFile ?? sessionFile,
    solvanConversationId: live.solvanConversationId,
    activatedAt: live.activationReceiptActivatedAt,
    status: 'ready',
  };
}

export class DeliveryConvergence {
  constructor(
    private readonly coordinator: SettlementCoordinator,
    private readonly repair: RepairPorts,
  ) {}

  converge(journeyId: string): Promise<void> {
    return this.coordinator.enqueue(journeyId, 'converge_delivery', () => this.run(journeyId));
  }

  private async run(journeyId: string): Promise<void> {
    const { ports } = this.repair;
    const items = [...(await this.repair.reconcileDeliveryDebt(journeyId))].sort(byCreated);
    const owed = new Set(items.map((i) => i.itemId));
    const collected: string[] = [];
    for (const item of items.filter((i) => i.schemaVersion !== PI_BACKED_SCHEMA)) {
      const repaired = await this.attempt(undefined, () => this.legacyOutbox(item));
      if (repaired === true) owed.delete(item.itemId);
      else if (typeof repaired === 'string') collected.push(`${item.itemId}:${repaired}`);
    }
    const piBacked = items.filter((i) => i.schemaVersion === PI_BACKED_SCHEMA);
    if (piBacked.length > 0) {
      const records = await ports.loadJournal(journeyId);
      for (const item of piBacked) {
        const record = records.find((r) => sameItem(r, item));
        if (!record) {
          collected.push(`${item.itemId}:solvan_append_pi_backed_journal_authority_missing`);
          continue;
        }
        const repaired = await this.attempt(record, () => this.piBackedOutbox(item, record));
        if (repaired === true) owed.delete(item.itemId);
        else if (typeof repaired === 'string') collected.push(`${item.itemId}:${repaired}`);
      }
    }
    const records = await ports.loadJournal(journeyId);
    const resumable = records
      .filter(
        (r) =>
          r.phase === 'projected' && r.terminalOutcome === 'completed' && eligibleForSuccessor(r) && !owed.has(text(r.authority.turnId)),
      )
      .sort(byCreated)
      .at(-1);
    if (resumable) {
      const turnId = text(resumable.authority.turnId);
      const repaired = await this.attempt(resumable, () => this.projectedResume(resumable));
      if (typeof repaired === 'string') collected.push(`${turnId}:${repaired}`);
    }
    this.coordinator.notifyDurableEvidenceChanged(journeyId);
    if (collected.length > 0) throw new Error(`${PARTIAL}${collected.join(',')}`);
  }

  // True when repaired, false when there was nothing to repair, else the
  // failure's text (recorded as the turn's exact error).
  private async attempt(record: JournalRecord | undefined, work: () => Promise<boolean>): Promise<boolean | string> {
    try {
      return await work();
    } catch (error) {
      const message = reasonOf(error);
      if (record) this.repair.onExactError(turnOfRecord(record), message);
      return message;
    }
  }

  // Times one route in a record of its own; a success presents the
  // projection as settled and announces the recovery.
  private async timed(
    route: string,
    record: { journeyId: string; runId: string; turnId: string; generation: unknown },
    work: () => Promise<{ authority: SettlementAuthority; projection: Conversation } | null>,
  ): Promise<boolean> {
    const { timing } = this.coordinator;
    timing.begin(record.journeyId, { ...record }, { route });
    let done: { authority: SettlementAuthority; projection: Conversation } | null;
    try {
      done = await work();
    } catch (error) {
      timing.end(record.journeyId, 'failed', error);
      if (error instanceof NothingToRepair) return false;
      throw error;
    }
    const finished = timing.end(record.journeyId, 'settled');
    if (!done) return false;
    this.coordinator.publishSettled(done.authority, done.projection);
    this.repair.onExactError({ journeyId: done.authority.journeyId, runId: done.authority.runId, turnId: done.authority.turnId }, null);
    if (finished) this.coordinator.announceRecovered(finished);
    return true;
  }

  // A "settled" record whose item is still owed: the crash came between the
  // journal's last move and the acknowledgement. The core acknowledges only
  // when the stored conversation proves the receipt.
  private async acknowledgeSettled(record: JournalRecord, item: DebtItem): Promise<false> {
    const { ports } = this.repair;
    const thread = await this.repair.loadThread(item.journeyId);
    const generation = generationOf(thread, record, item);
    const stored = await this.repair.loadProjectionByCoords({
      journeyId: item.journeyId,
      generation: item.generation,
      threadId: item.threadId,
    });
    if (!stored) throw fail(PROJECTION_MISSING);
    const authority = authorityOf(record, stored, generation);
    const answer = await ports.acknowledgeOutboxItem(item.itemId, item.conversationId, authority);
    const status = (answer as { status?: unknown } | null)?.status;
    if (status !== 'acknowledged' && status !== 'already_acknowledged') throw fail('solvan_append_acknowledgement_invalid');
    this.repair.onExactError(turnOfRecord(record), null);
    return false;
  }

  private async legacyOutbox(item: DebtItem): Promise<boolean> {
    const records = await this.repair.ports.loadJournal(item.journeyId);
    const record = records.find((r) => sameItem(r, item));
    try {
      return await this.legacyRoute(item, record);
    } catch (error) {
      if (record) this.repair.onExactError(turnOfRecord(record), reasonOf(error));
      throw error;
    }
  }

  private async legacyRoute(item: DebtItem, record: JournalRecord | undefined): Promise<boolean> {
    const { ports } = this.repair;
    if (record?.phase === 'settled') return this.acknowledgeSettled(record, item);
    const stored = await this.repair.loadProjectionByCoords({
      journeyId: item.journeyId,
      generation: item.generation,
      threadId: item.threadId,
    });
    if (!stored) {
      if (!record) throw fail('settlement_recovery_evidence_missing');
      await this.repair.deliverPiBackedOutboxItem(item.itemId, item.journeyId);
      this.repair.onExactError(turnOfRecord(record), AWAITS_RECONSTRUCTION);
      return false;
    }
    const owed = owedTurn(stored, item.itemId);
    let authority: SettlementAuthority;
    try {
      if (!owed) throw fail('missing_turn');
      const turn = owed.turn;
      const generation = storedGeneration(stored, item, turn.pi.sessionFile);
      const ids = {
        turnId: turn.turnId,
        runId: turn.runId ?? '',
        user: turn.harness.userMessageId ?? '',
        assistant: turn.harness.assistantMessageId ?? '',
      };
      authority = settlementAuthorityOf(buildRunAuthority(turnCorrelation(generation, ids), stored, generation));
      checkPostFrontier(summaryOf(item), stored, authority);
    } catch {
      throw fail('settlement_authority_mismatch');
    }
    return this.timed(
      'legacy_outbox',
      { journeyId: authority.journeyId, runId: authority.runId, turnId: authority.turnId, generation: authority.generation },
      async () => {
        const { timing } = this.coordinator;
        const at = authority.journeyId;
        if (record) {
          await timing.time(at, 'advance_journal', () =>
            ports.advanceJournal(authority, ['projected', 'outbox_enqueued'], 'outbox_enqueued', true),
          );
        }
        const inspection = await timing.time(at, 'inspect_occupancy', () => this.repair.inspectNativeOccupancy());
        if (!inspection) throw fail('solvan_outbox_native_lease_inspection_invalid');
        if (exactLease(inspection, authority) && ports.cleanupLease) {
          const cleanup = ports.cleanupLease;
          await timing.time(at, 'cleanup_lease', () => cleanup(authority));
        }
        const projection = await timing.time(at, 'append_and_acknowledge', () =>
          this.coordinator.deliverAndAcknowledge(authority, summaryOf(item), stored, ports),
        );
        return { authority, projection };
      },
    ).catch((error: unknown) => this.settledMeanwhile(error, item.journeyId, item.itemId));
  }

  // "solvan_append_item_missing" while the journal holds the turn as
  // settled: another path finished it.
  private async settledMeanwhile(error: unknown, journeyId: string, turnId: string): Promise<boolean> {
    if (!reasonOf(error).includes('solvan_append_item_missing')) throw error;
    const records = await this.repair.ports.loadJournal(journeyId);
    const settled = records.find((r) => r.authority.turnId === turnId && r.phase === 'settled');
    if (!settled) throw error;
    this.repair.onExactError(turnOfRecord(settled), null);
    return false;
  }

  private async piBackedOutbox(item: DebtItem, record: JournalRecord): Promise<boolean> {
    if (record.phase === 'settled') return this.acknowledgeSettled(record, item);
    const { ports } = this.repair;
    const turn = turnOfRecord(record);
    return this.timed('pi_backed_outbox', { ...turn, generation: item.generation }, async () => {
      const { timing } = this.coordinator;
      const at = item.journeyId;
      const stored = await timing.time(at, 'load_projection', () =>
        this.repair.loadProjectionByCoords({ journeyId: item.journeyId, generation: item.generation, threadId: item.threadId }),
      );
      const thread = await timing.time(at, 'load_thread', () => this.repair.loadThread(item.journeyId));
      const generation = generationOf(thread, record, item);
      let conversation = stored ?? freshConversation(generation, generation.activatedAt ?? this.repair.now());
      if (!conversation.liveIdentity.activationReceiptActivatedAt) throw fail(PROJECTION_MISSING);
      let authority: SettlementAuthority;
      try {
        authority = authorityOf(record, conversation, generation);
      } catch {
        throw fail('settlement_authority_mismatch');
      }
      const evidence = currentEvidence(record);
      const raw = await timing.time(at, 'inspect_transcript', () => this.repair.inspectTranscript(generation));
      const inspection = readInspection(raw);
      if (!conversation.reconciliation.turns.some((t) => t.turnId === authority.turnId)) {
        const userEntry = inspection.entries.find((e) => e.entryId === evidence.userEntryId);
        const assistantEntry = inspection.entries.find((e) => e.entryId === evidence.assistantEntryId);
        if (!userEntry || !assistantEntry) throw fail(EVIDENCE_MISSING);
        const user: ConversationMessage = {
          id: authority.harnessUserMessageId,
          role: 'user',
          content: userEntry.visibleText,
          createdAt: userEntry.timestamp,
        };
        const assistant: ConversationMessage = {
          id: authority.harnessAssistantMessageId,
          role: 'assistant',
          content: evidence.assistantText,
          createdAt: assistantEntry.timestamp,
        };
        conversation = addTurnMessages(
          conversation,
          { turnId: authority.turnId, runId: authority.runId, user, assistant },
          evidence.committedAt,
        );
      }
      conversation = commitTurnInPi(
        conversation,
        authority.turnId,
        {
          userEntryId: evidence.userEntryId,
          assistantEntryId: evidence.assistantEntryId,
          leafEntryId: evidence.leafEntryId ?? evidence.assistantEntryId,
          entryCount: evidence.entryCount,
          committedAt: evidence.committedAt,
          sessionFile: authority.piSessionFile,
        },
        evidence.committedAt,
      );
      conversation = commitTurnInPage(conversation, authority.turnId, evidence.committedAt);
      conversation = mergeTranscript(conversation, raw);

      const inspectionNow = await timing.time(at, 'inspect_occupancy', () => this.repair.inspectNativeOccupancy());
      if (exactLease(inspectionNow, authority) && ports.cleanupLease) {
        const cleanup = ports.cleanupLease;
        await timing.time(at, 'cleanup_lease', () => cleanup(authority));
      }
      const answer = await timing.time(at, 'deliver_outbox', () => this.repair.deliverPiBackedOutboxItem(item.itemId, item.journeyId));
      const receipt = acceptReceipt(answer);
      if (!receipt || receipt.journeyId !== item.journeyId) throw fail('solvan_append_invalid_receipt');
      const merged = mergeReceipt(conversation, authority, receipt, this.repair.now());
      const storedTurn = stored?.reconciliation.turns.find((t) => t.turnId === authority.turnId);
      const alreadySaved =
        storedTurn?.solvan.state === 'committed' &&
        storedTurn.solvan.userMessageId === receipt.messages[0].id &&
        storedTurn.solvan.assistantMessageId === receipt.messages[1].id;
      if (!alreadySaved) {
        await timing.time(at, 'save_projection', () => ports.savePostFrontierProjection(merged, authority, summaryOf(item)));
      }
      await timing.time(at, 'advance_journal', () => ports.advanceJournal(authority, ['outbox_enqueued'], 'settled', true));
      const acknowledged = await timing.time(at, 'acknowledge_outbox', () =>
        ports.acknowledgeOutboxItem(item.itemId, item.conversationId, authority),
      );
      const status = (acknowledged as { status?: unknown } | null)?.status;
      if (status !== 'acknowledged' && status !== 'already_acknowledged') throw fail('solvan_append_acknowledgement_invalid');
      return { authority, projection: merged };
    }).catch((error: unknown) => this.settledMeanwhile(error, item.journeyId, item.itemId));
  }

  private async projectedResume(record: JournalRecord): Promise<boolean> {
    const turn = turnOfRecord(record);
    const a = record.authority;
    return this.timed('projected_resume', { ...turn, generation: a.generation }, async () => {
      const { timing } = this.coordinator;
      const target = { journeyId: turn.journeyId, generation: a.generation as number, threadId: text(a.threadId) };
      const stored = await timing.time(turn.journeyId, 'load_projection', () => this.repair.loadProjectionByCoords(target));
      if (!stored) throw fail(PROJECTION_MISSING);
      const generation = storedGeneration(stored, target);
      let authority: SettlementAuthority;
      try {
        authority = authorityOf(record, stored, generation);
      } catch {
        throw fail('settlement_authority_mismatch');
      }
      const projection = await timing.time(turn.journeyId, 'execute_settlement', () =>
        this.coordinator.settleDurable(authority, stored, this.repair.ports),
      );
      return { authority, projection };
    }).catch((error: unknown) => this.settledMeanwhile(error, turn.journeyId, turn.turnId));
  }
}

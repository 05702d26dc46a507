// What the page keeps about unfinished deliveries: the repair record of
// each Journey, the exact settlement errors of single turns, the durable
// debt, and when and how the person is told.
import type { Conversation } from '../conversation/model';
import type { LedgerTurn } from '../conversation/ledger';
import { byCreated, type JournalRecord } from '../conversation/journal';

export interface RepairRecord {
  inFlight: boolean;
  consecutiveFailures: number;
  firstFailureAt: number | null;
  lastFailureAt: number | null;
  lastFailureReason: string | null;
  evidenceUnavailable: boolean;
}

export const INITIAL_REPAIR_RECORD: RepairRecord = Object.freeze({
  inFlight: false,
  consecutiveFailures: 0,
  firstFailureAt: null,
  lastFailureAt: null,
  lastFailureReason: null,
  evidenceUnavailable: false,
});

export const ACTIVE_LEASE_DEFERRAL = 'solvan_append_pi_recovery_active_lease';
// No retry can change an item too large for the outbox.
export const ITEM_OVERSIZED = 'solvan_append_item_oversized';

export const TERMINAL_CONTRACT_CODES: readonly string[] = [
  'solvan_append_journey_mismatch',
  'solvan_append_conversation_not_found',
  'solvan_append_idempotency_conflict',
  'solvan_append_malformed_request',
  'solvan_append_unsupported_schema_version',
  'solvan_append_limit_exceeded',
  'solvan_append_duplicate_request_message_id',
  'solvan_append_journey_binding_not_owned',
  'solvan_append_journey_binding_unrepaired',
];

// The code occurs followed by the end or by a character that cannot
// continue a code.
export function containsCode(text: string, code: string): boolean {
  let at = text.indexOf(code);
  while (at >= 0) {
    const next = text.charAt(at + code.length);
    if (next === '' || !/[A-Za-z0-9_]/.test(next)) return true;
    at = text.indexOf(code, at + 1);
  }
  return false;
}

const CAUSES: readonly [string, string][] = [
  [
    'solvan_append_journey_mismatch',
    'Solvan holds this Conversation under a different Journey than the one Quillmar asserts, so the append contract refuses it. Restoring the binding could not be completed automatically.',
  ],
  [
    'solvan_append_journey_binding_not_owned',
    'The Journey binding diverged, but Quillmar did not create this Conversation and will not move it.',
  ],
  [
    'solvan_append_journey_binding_unrepaired',
    'Solvan reported a Journey mismatch while already holding the Journey Quillmar asserts, so there was nothing to restore.',
  ],
  ['solvan_append_conversation_not_found', 'Solvan no longer holds this Conversation. Quillmar will not recreate it silently.'],
  [
    'solvan_append_timed_out',
    'Solvan did not answer within 30 seconds, so Quillmar stopped waiting rather than hold every other action behind it. The turn is kept on this machine and will be tried again.',
  ],
  [
    'solvan_append_idempotency_conflict',
    'Solvan already holds a message with this identity and different content, so appending it again would rewrite history.',
  ],
];

const ABANDONED_CAUSE =
  "A step in saving this turn stopped responding and was given up on, so the Journey is usable again. The agent's answer is preserved in the Pi session and nothing was discarded. Repairing synchronization completes the turn from that evidence.";

export function causeSentence(text: string): string | null {
  for (const [code, sentence] of CAUSES) if (containsCode(text, code)) return sentence;
  return text.includes('persistence_operation_abandoned') ? ABANDONED_CAUSE : null;
}

export function noteRepairFailure(record: RepairRecord, reason: string, nowMs: number, evidenceUnavailable = false): RepairRecord {
  if (reason.includes(ACTIVE_LEASE_DEFERRAL)) return { ...record, inFlight: false };
  return {
    inFlight: false,
    consecutiveFailures: record.consecutiveFailures + 1,
    firstFailureAt: record.firstFailureAt ?? nowMs,
    lastFailureAt: nowMs,
    lastFailureReason: reason,
    evidenceUnavailable,
  };
}

// ---- Exact settlement errors ----

export interface ExactError {
  journeyId: string;
  runId: string;
  turnId: string;
  message: string;
}

export function exactErrorKey(turn: { journeyId: string; runId: string; turnId: string }): string {
  return [turn.journeyId, turn.runId, turn.turnId].join('\u0000');
}

// A message set to null removes the entry; answers the same map when
// nothing changed.
export function withExactError(
  errors: ReadonlyMap<string, ExactError>,
  turn: { journeyId: string; runId: string; turnId: string },
  message: string | null,
): ReadonlyMap<string, ExactError> {
  const key = exactErrorKey(turn);
  const present = errors.get(key);
  if (message === null ? !present : present?.message === message) return errors;
  const next = new Map(errors);
  if (message === null) next.delete(key);
  else next.set(key, { journeyId: turn.journeyId, runId: turn.runId, turnId: turn.turnId, message });
  return next;
}

export function exactErrorsOf(errors: ReadonlyMap<string, ExactError>, journeyId: string): ExactError[] {
  return [...errors.values()].filter((e) => e.journeyId === journeyId);
}

// ---- Durable debt ----

export interface OutboxItemRef {
  itemId: string;
  journeyId: string;
}

export type DurableDebt = { turnId: string; source: 'outbox' | 'journal_post_projection' | 'journal_terminal_error' } | null;

export function durableDebt(
  journeyId: string,
  outbox: readonly OutboxItemRef[],
  records: readonly JournalRecord[],
  errors: ReadonlyMap<string, ExactError> = new Map(),
): DurableDebt {
  const item = outbox.filter((i) => i.journeyId === journeyId).at(-1);
  if (item) return { turnId: item.itemId, source: 'outbox' };
  const completed = [...records].filter((r) => r.terminalOutcome === 'completed').sort(byCreated);
  const projected = completed.filter((r) => r.phase === 'projected' || r.phase === 'outbox_enqueued').at(-1);
  if (projected) return { turnId: String(projected.authority.turnId ?? ''), source: 'journal_post_projection' };
  // A completed turn whose item could not be built stays "terminal_durable";
  // its exact error is debt the person must see.
  const stuck = completed
    .filter(
      (r) =>
        r.phase === 'terminal_durable' &&
        errors.has(exactErrorKey({ journeyId, runId: r.authority.runId, turnId: String(r.authority.turnId ?? '') })),
    )
    .at(-1);
  if (stuck) return { turnId: String(stuck.authority.turnId ?? ''), source: 'journal_terminal_error' };
  return null;
}

// ---- Attention ----

export const ATTENTION_AFTER_MS = 10_000;

export interface Attention {
  text: string | null;
  // When the answer may change without anything else changing.
  reevaluateAt: number | null;
}

export function attention(record: RepairRecord, debt: DurableDebt, nowMs: number, exactErrors: readonly ExactError[] = []): Attention {
  const none = { text: null, reevaluateAt: null };
  if (record.consecutiveFailures === 0 || record.lastFailureReason === null) return none;
  if (!debt && !record.evidenceUnavailable) return none;
  const reason = record.lastFailureReason;
  const withOthers = () => {
    const others = exactErrors.filter((e) => !reason.includes(e.message)).length;
    if (others === 0) return reason;
    return `${reason} ${others}${others === 1 ? ' exact Solvan settlement operation also needs attention.' : ' exact Solvan settlement operations also need attention.'}`;
  };
  const terminal = TERMINAL_CONTRACT_CODES.some((code) => containsCode(reason, code)) || containsCode(reason, ITEM_OVERSIZED);
  if (terminal || record.consecutiveFailures >= 2) return { text: withOthers(), reevaluateAt: null };
  if (record.inFlight) return none;
  const due = (record.firstFailureAt ?? nowMs) + ATTENTION_AFTER_MS;
  if (nowMs >= due) return { text: withOthers(), reevaluateAt: null };
  return { text: null, reevaluateAt: due };
}

// ---- The owed turn and the repair routes ----

export interface OwedTurn {
  turn: LedgerTurn;
  usable: boolean;
}

// The last page turn with a run whose harness and Pi planes are committed
// and whose Solvan plane is not.
export function owedTurn(conversation: Conversation, turnId?: string): OwedTurn | null {
  const turns = conversation.reconciliation.turns.filter(
    (t) =>
      t.origin === 'quillmar' &&
      !!t.runId &&
      t.harness.state === 'committed' &&
      t.pi.state === 'committed' &&
      t.solvan.state !== 'committed' &&
      (turnId === undefined || t.turnId === turnId),
  );
  const turn = turns.at(-1);
  if (!turn) return null;
  const live = conversation.liveIdentity;
  const usable =
    !!live.activationReceiptActivatedAt &&
    !!live.solvanConversationId &&
    !!turn.harness.userMessageId &&
    !!turn.harness.assistantMessageId &&
    !!turn.pi.sessionFile;
  return { turn, usable };
}

export type RepairRoute = 'outbox_retry' | 'legacy_gap' | 'enqueue_required';

export function repairRoute(conversation: Conversation, turn: LedgerTurn, outbox: readonly OutboxItemRef[]): RepairRoute {
  if (outbox.some((i) => i.itemId === turn.turnId)) return 'outbox_retry';
  const ids = new Set(conversation.messages.map((m) => m.id));
  const user = turn.harness.userMessageId;
  const assistant = turn.harness.assistantMessageId;
  if (!(user && ids.has(user)) && !(assistant && ids.has(assistant))) return 'legacy_gap';
  return 'enqueue_required';
}

export interface SyncState {
  repairPending: boolean;
  legacyGap: boolean;
  syncPending: boolean;
}

export function syncState(input: {
  debt: DurableDebt;
  attentionText: string | null;
  route: RepairRoute | null;
  streamingOrFinalizing: boolean;
}): SyncState {
  const repairPending = !!input.debt && input.attentionText !== null;
  const legacyGap = repairPending && input.route === 'legacy_gap';
  return { repairPending, legacyGap, syncPending: repairPending && !legacyGap && !input.streamingOrFinalizing };
}

export type OfferedRoute = 'retry_solvan_sync' | 'start_new_conversation' | 'reset_agent_context';

export const ROUTE_TEXT: Record<OfferedRoute, { label: string; consequence: string }> = {
  retry_solvan_sync: {
    label: 'Retry Solvan synchronization',
    consequence: 'Retries durable Solvan delivery without running the agent again.',
  },
  start_new_conversation: {
    label: 'Start new Conversation',
    consequence: 'Creates a separate local Conversation without changing this one.',
  },
  reset_agent_context: {
    label: 'Reset agent context',
    consequence: 'Preserves this generation and prepares a new agent context.',
  },
};

export function offeredRoutes(input: {
  blocking: boolean;
  sync: SyncState;
  newConversationAllowed: boolean;
  threadReady: boolean;
  resetAllowed: boolean;
}): OfferedRoute[] {
  if (input.blocking || !input.sync.repairPending) return [];
  const routes: OfferedRoute[] = [];
  if (!input.sync.legacyGap) routes.push('retry_solvan_sync');
  if (input.newConversationAllowed && input.threadReady) routes.push('start_new_conversation');
  if (input.resetAllowed) routes.push('reset_agent_context');
  return routes;
}

// ---- Refusals and results ----

export type RepairRefusal = 'recovery_in_flight' | 'occupancy_unknown' | 'native_execution_active' | 'renderer_streaming';

export type RepairAnswer = { kind: 'refused'; reason: RepairRefusal } | { kind: 'failed'; message: string } | { kind: 'converged' };

export function repairRefusal(input: {
  running: boolean;
  occupancyKnown: boolean;
  liveEntry: boolean;
  pageRunBusy: boolean;
}): RepairRefusal | null {
  if (input.running) return 'recovery_in_flight';
  if (!input.occupancyKnown) return 'occupancy_unknown';
  if (input.liveEntry) return 'native_execution_active';
  if (input.pageRunBusy) return 'renderer_streaming';
  return null;
}

const REFUSAL_TEXT: Record<RepairRefusal, string> = {
  recovery_in_flight: 'Recovery did not run: another recovery of this Journey is still in progress. Try again when it ends.',
  occupancy_unknown: 'Recovery did not run: the application could not yet read which agent runs are live. Try again in a moment.',
  native_execution_active:
    'Recovery did not run: an agent process is still running in this Journey, and recovering now could overwrite its work.',
  renderer_streaming:
    "Recovery did not run: this window still believes the agent is answering in this Journey, although the agent's session says the turn finished.",
};

export const STILL_OPEN =
  "Recovery ran, but this turn's record is still open: its answer could not be matched to it. The reason is recorded in solvan-append-recovery-skips.jsonl.";

// What the stranded-turn notice says after its repair, while the turn is
// still stranded.
export function recoveryResultText(answer: RepairAnswer): string {
  if (answer.kind === 'refused') return REFUSAL_TEXT[answer.reason];
  if (answer.kind === 'failed') return `Recovery ran and failed: ${answer.message}`;
  return STILL_OPEN;
}

// "Recover this turn" empties the Composer only when it still holds the
// stranded turn's own text.
export function draftAfterRecovery(draft: string, turnText: string | null): string {
  return turnText !== null && draft.trim() === turnText.trim() ? '' : draft;
}

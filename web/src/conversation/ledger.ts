// The reconciliation ledger of one thread generation: per turn, whether the
// exchange is committed in the page (harness), in the Pi session and in the
// Solvan home. Conflicts never fail an operation; they are reason codes that
// raise the classification.

export type PlaneState = 'unknown' | 'pending' | 'committed' | 'failed';
export type PlaneName = 'harness' | 'pi' | 'solvan';

export interface HarnessPlane {
  state: PlaneState;
  userMessageId?: string;
  assistantMessageId?: string;
  committedAt?: string;
  failureCode?: string;
}

export interface PiPlane {
  state: PlaneState;
  userEntryId?: string;
  assistantEntryId?: string;
  leafEntryId?: string;
  sessionFile?: string;
  committedAt?: string;
  failureCode?: string;
}

export type SolvanPlane = HarnessPlane;

export interface LedgerTurn {
  turnId: string;
  runId?: string;
  origin: 'quillmar';
  startedAt: string;
  harness: HarnessPlane;
  pi: PiPlane;
  solvan: SolvanPlane;
}

export interface LedgerAuthority {
  journeyId: string;
  harnessConversationId: string;
  piSessionId: string;
  generation: number;
  solvanConversationId?: string;
}

export interface Checkpoints {
  harness?: { lastMessageId: string; lastTurnId: string; messageCount: number; committedTurnCount: number };
  pi?: { leafEntryId: string; entryCount: number; sessionFile?: string };
  solvan?: { conversationId: string; lastMessageId: string; messageCount: number; updatedAt?: string };
}

export type Classification = 'uninitialized' | 'in_sync' | 'commit_pending' | 'commit_failed' | 'conflicted';
export type ReasonCode = 'turn_identity_mismatch' | 'native_id_mismatch' | 'checkpoint_regression' | 'solvan_conversation_mismatch';

export const REASON_CODES: readonly ReasonCode[] = [
  'turn_identity_mismatch',
  'native_id_mismatch',
  'checkpoint_regression',
  'solvan_conversation_mismatch',
];
export const CLASSIFICATIONS: readonly Classification[] = ['uninitialized', 'in_sync', 'commit_pending', 'commit_failed', 'conflicted'];
export const PLANE_STATES: readonly PlaneState[] = ['unknown', 'pending', 'committed', 'failed'];

export interface ReconciliationLedger {
  schemaVersion: '0.1.0';
  authority: LedgerAuthority;
  checkpoints: Checkpoints;
  turns: LedgerTurn[];
  classification: Classification;
  classifiedAt: string;
  reasonCodes: ReasonCode[];
}

export function classify(ledger: Pick<ReconciliationLedger, 'turns' | 'reasonCodes'>): Classification {
  const codes = ledger.reasonCodes;
  if (codes.includes('turn_identity_mismatch') || codes.includes('solvan_conversation_mismatch')) return 'conflicted';
  const planes = ledger.turns.flatMap((turn) => [turn.harness, turn.pi, turn.solvan]);
  if (planes.some((plane) => plane.state === 'failed')) return 'commit_failed';
  if (planes.some((plane) => plane.state === 'pending' || plane.state === 'unknown')) return 'commit_pending';
  return ledger.turns.length ? 'in_sync' : 'uninitialized';
}

export function emptyLedger(authority: LedgerAuthority, now: string): ReconciliationLedger {
  return {
    schemaVersion: '0.1.0',
    authority: { ...authority },
    checkpoints: {},
    turns: [],
    classification: 'uninitialized',
    classifiedAt: now,
    reasonCodes: [],
  };
}

function settle(ledger: ReconciliationLedger, now: string): ReconciliationLedger {
  return { ...ledger, classification: classify(ledger), classifiedAt: now };
}

function withCode(ledger: ReconciliationLedger, code: ReasonCode, now: string): ReconciliationLedger {
  const reasonCodes = ledger.reasonCodes.includes(code) ? ledger.reasonCodes : [...ledger.reasonCodes, code];
  return settle({ ...ledger, reasonCodes }, now);
}

function turnIndex(ledger: ReconciliationLedger, turnId: string): number {
  return ledger.turns.findIndex((turn) => turn.turnId === turnId);
}

function withTurn(ledger: ReconciliationLedger, index: number, turn: LedgerTurn): ReconciliationLedger {
  const turns = [...ledger.turns];
  turns[index] = turn;
  return { ...ledger, turns };
}

// The ids of a plane, committedAt aside, as one comparable text.
function planeIds(plane: object): string {
  const entries = Object.entries(plane)
    .filter(([key, value]) => key !== 'committedAt' && value !== undefined)
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify(entries);
}

export interface StartTurn {
  turnId: string;
  runId: string;
  startedAt: string;
  userMessageId: string;
  assistantMessageId: string;
}

export function startTurn(ledger: ReconciliationLedger, start: StartTurn, now: string): ReconciliationLedger {
  const existing = ledger.turns[turnIndex(ledger, start.turnId)];
  if (existing) {
    return existing.runId === start.runId && existing.origin === 'quillmar' ? ledger : withCode(ledger, 'turn_identity_mismatch', now);
  }
  const turn: LedgerTurn = {
    turnId: start.turnId,
    runId: start.runId,
    origin: 'quillmar',
    startedAt: start.startedAt,
    harness: { state: 'pending', userMessageId: start.userMessageId, assistantMessageId: start.assistantMessageId },
    pi: { state: 'pending' },
    solvan: { state: 'pending' },
  };
  return settle({ ...ledger, turns: [...ledger.turns, turn] }, now);
}

function committedCount(turns: LedgerTurn[], plane: PlaneName): number {
  return turns.filter((turn) => turn[plane].state === 'committed').length;
}

// The common part of the three commits: a missing turn, and an equal or a
// differing plane that is already committed.
function commitPlane<P extends PlaneName>(
  ledger: ReconciliationLedger,
  turnId: string,
  plane: P,
  committed: LedgerTurn[P],
  now: string,
  checkpoint: (turns: LedgerTurn[]) => { regression: boolean; checkpoints: Checkpoints },
): ReconciliationLedger {
  const index = turnIndex(ledger, turnId);
  if (index < 0) return withCode(ledger, 'turn_identity_mismatch', now);
  const turn = ledger.turns[index]!;
  if (turn[plane].state === 'committed') {
    return planeIds(turn[plane]) === planeIds(committed) ? ledger : withCode(ledger, 'native_id_mismatch', now);
  }
  const next = withTurn(ledger, index, { ...turn, [plane]: committed });
  const moved = checkpoint(next.turns);
  if (moved.regression) return withCode(next, 'checkpoint_regression', now);
  return settle({ ...next, checkpoints: moved.checkpoints }, now);
}

export function commitInPage(
  ledger: ReconciliationLedger,
  turnId: string,
  commit: { userMessageId: string; assistantMessageId: string; messageCount: number },
  now: string,
): ReconciliationLedger {
  const plane: HarnessPlane = {
    state: 'committed',
    userMessageId: commit.userMessageId,
    assistantMessageId: commit.assistantMessageId,
    committedAt: now,
  };
  return commitPlane(ledger, turnId, 'harness', plane, now, (turns) => {
    const count = committedCount(turns, 'harness');
    const previous = ledger.checkpoints.harness;
    const regression = !!previous && (count < previous.committedTurnCount || commit.messageCount < previous.messageCount);
    return {
      regression,
      checkpoints: {
        ...ledger.checkpoints,
        harness: {
          lastMessageId: commit.assistantMessageId,
          lastTurnId: turnId,
          messageCount: commit.messageCount,
          committedTurnCount: count,
        },
      },
    };
  });
}

export interface PiCommit {
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId: string;
  entryCount: number;
  sessionFile?: string;
  committedAt: string;
}

export function commitInPi(ledger: ReconciliationLedger, turnId: string, commit: PiCommit, now: string): ReconciliationLedger {
  const plane: PiPlane = {
    state: 'committed',
    userEntryId: commit.userEntryId,
    assistantEntryId: commit.assistantEntryId,
    leafEntryId: commit.leafEntryId,
    ...(commit.sessionFile !== undefined ? { sessionFile: commit.sessionFile } : {}),
    committedAt: commit.committedAt,
  };
  return commitPlane(ledger, turnId, 'pi', plane, now, () => {
    const previous = ledger.checkpoints.pi;
    return {
      regression: !!previous && commit.entryCount < previous.entryCount,
      checkpoints: {
        ...ledger.checkpoints,
        pi: {
          leafEntryId: commit.leafEntryId,
          entryCount: commit.entryCount,
          ...(commit.sessionFile !== undefined ? { sessionFile: commit.sessionFile } : {}),
        },
      },
    };
  });
}

export function noteSolvanUserMessage(
  ledger: ReconciliationLedger,
  turnId: string,
  userMessageId: string,
  now: string,
): ReconciliationLedger {
  const index = turnIndex(ledger, turnId);
  if (index < 0 || userMessageId === '') return withCode(ledger, 'turn_identity_mismatch', now);
  const turn = ledger.turns[index]!;
  const named = turn.solvan.userMessageId;
  if (named !== undefined && named !== userMessageId) return withCode(ledger, 'native_id_mismatch', now);
  // The same id on a pending or already committed plane: nothing to note.
  if (named === userMessageId && (turn.solvan.state === 'pending' || turn.solvan.state === 'committed')) return ledger;
  return settle(withTurn(ledger, index, { ...turn, solvan: { state: 'pending', userMessageId } }), now);
}

export function commitInSolvan(
  ledger: ReconciliationLedger,
  turnId: string,
  commit: { userMessageId: string; assistantMessageId: string; messageCount: number; updatedAt?: string },
  now: string,
): ReconciliationLedger {
  if (turnIndex(ledger, turnId) < 0) return withCode(ledger, 'turn_identity_mismatch', now);
  const conversationId = ledger.authority.solvanConversationId;
  if (conversationId === undefined) return withCode(ledger, 'solvan_conversation_mismatch', now);
  const plane: SolvanPlane = {
    state: 'committed',
    userMessageId: commit.userMessageId,
    assistantMessageId: commit.assistantMessageId,
    committedAt: now,
  };
  return commitPlane(ledger, turnId, 'solvan', plane, now, () => {
    const previous = ledger.checkpoints.solvan;
    return {
      regression: !!previous && commit.messageCount < previous.messageCount,
      checkpoints: {
        ...ledger.checkpoints,
        solvan: {
          conversationId,
          lastMessageId: commit.assistantMessageId,
          messageCount: commit.messageCount,
          ...(commit.updatedAt !== undefined ? { updatedAt: commit.updatedAt } : {}),
        },
      },
    };
  });
}

export function failPlane(
  ledger: ReconciliationLedger,
  turnId: string,
  plane: PlaneName,
  failureCode: string,
  now: string,
): ReconciliationLedger {
  const index = turnIndex(ledger, turnId);
  if (index < 0) return withCode(ledger, 'turn_identity_mismatch', now);
  const turn = ledger.turns[index]!;
  return settle(withTurn(ledger, index, { ...turn, [plane]: { ...turn[plane], state: 'failed', failureCode } }), now);
}

export type InterruptionCode = 'turn_journal_cancelled' | 'turn_journal_failed';

export function interruptTurn(ledger: ReconciliationLedger, turnId: string, code: InterruptionCode, now: string): ReconciliationLedger {
  return failPlane(failPlane(ledger, turnId, 'solvan', code, now), turnId, 'pi', code, now);
}

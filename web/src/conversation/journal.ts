// The turn journal as the settlement reads and advances it.
import { isPlainObject } from '../state/text';
import type { Invoke } from './persistence';
import type { SettlementAuthority } from './turns';
import { sharedRead } from '../shell/changes';
import { callWith } from '../shell/commands';

export type JournalPhase = 'admitted' | 'running' | 'terminal_durable' | 'projected' | 'outbox_enqueued' | 'settled' | 'interrupted';

export interface PiExecutionEvidence {
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId?: string;
  assistantText: string;
  assistantTextTruncated?: boolean;
  entryCount: number;
  startedAt?: string;
  committedAt: string;
}

export interface JournalRecord {
  authority: Record<string, unknown> & { runId: string };
  phase: JournalPhase;
  revision: number;
  terminalOutcome: string | null;
  terminalEvidence: { piExecution?: PiExecutionEvidence | null; [member: string]: unknown } | null;
  createdAt: string;
  updatedAt: string;
}

// Oldest first: records (and outbox items) by their creation time.
export const byCreated = <T extends { createdAt: string }>(a: T, b: T): number =>
  a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0;

const PHASES: readonly string[] = ['admitted', 'running', 'terminal_durable', 'projected', 'outbox_enqueued', 'settled', 'interrupted'];
const DURABLE_PHASES: readonly string[] = ['terminal_durable', 'projected', 'outbox_enqueued', 'settled', 'interrupted'];

export const JOURNAL_INVALID = 'Turn journal listing is invalid.';

function readRecord(value: unknown): JournalRecord {
  if (!isPlainObject(value)) throw new Error(JOURNAL_INVALID);
  const { authority, phase, revision, terminalOutcome, terminalEvidence, createdAt, updatedAt } = value;
  const ok =
    isPlainObject(authority) &&
    typeof authority.runId === 'string' &&
    typeof phase === 'string' &&
    PHASES.includes(phase) &&
    typeof revision === 'number' &&
    Number.isInteger(revision) &&
    (terminalOutcome === null || terminalOutcome === undefined || typeof terminalOutcome === 'string') &&
    (terminalEvidence === null || terminalEvidence === undefined || isPlainObject(terminalEvidence)) &&
    typeof createdAt === 'string' &&
    typeof updatedAt === 'string';
  if (!ok) throw new Error(JOURNAL_INVALID);
  return {
    authority: authority as JournalRecord['authority'],
    phase: phase as JournalPhase,
    revision: revision as number,
    terminalOutcome: (terminalOutcome as string | null | undefined) ?? null,
    terminalEvidence: (terminalEvidence as JournalRecord['terminalEvidence'] | undefined) ?? null,
    createdAt: createdAt as string,
    updatedAt: updatedAt as string,
  };
}

export function readJournalListing(answer: unknown): JournalRecord[] {
  if (!isPlainObject(answer) || !Array.isArray(answer.records)) throw new Error(JOURNAL_INVALID);
  return answer.records.map(readRecord);
}

// The Journey's records, one read shared while nothing changed
// (`sharedRead`); `fresh` asks the core in any case.
export async function listTurnJournal(invoke: Invoke, journeyId: string, options: { fresh?: boolean } = {}): Promise<JournalRecord[]> {
  const records = await sharedRead(
    invoke,
    `list_turn_journal:${journeyId}`,
    async () => readJournalListing(await callWith(invoke, 'list_turn_journal', { journeyId })),
    options.fresh,
  );
  return [...records];
}

const AUTHORITY_MEMBERS = [
  'journeyId',
  'turnId',
  'threadId',
  'generation',
  'piSessionId',
  'solvanConversationId',
  'harnessUserMessageId',
  'harnessAssistantMessageId',
] as const;

// The run's record, which must name the authority's turn exactly.
export function recordOfRun(records: JournalRecord[], authority: SettlementAuthority, required: true): JournalRecord;
export function recordOfRun(records: JournalRecord[], authority: SettlementAuthority, required: boolean): JournalRecord | undefined;
export function recordOfRun(records: JournalRecord[], authority: SettlementAuthority, required: boolean): JournalRecord | undefined {
  const record = records.find((candidate) => candidate.authority.runId === authority.runId);
  if (!record) {
    if (required) throw new Error('turn_journal_authority_mismatch');
    return undefined;
  }
  if (AUTHORITY_MEMBERS.some((member) => record.authority[member] !== authority[member])) {
    throw new Error('turn_journal_authority_mismatch');
  }
  return record;
}

export type TurnOutcome = { kind: 'completed'; evidence: PiExecutionEvidence } | { kind: 'cancelled' } | { kind: 'failed' };

export function turnOutcome(record: JournalRecord): TurnOutcome {
  if (!DURABLE_PHASES.includes(record.phase) || !record.terminalOutcome) {
    throw new Error('turn_journal_terminal_not_durable');
  }
  if (record.terminalOutcome === 'completed') {
    const evidence = record.terminalEvidence?.piExecution;
    if (!isPlainObject(evidence)) throw new Error('turn_journal_completed_evidence_missing');
    return { kind: 'completed', evidence };
  }
  return record.terminalOutcome === 'cancelled' ? { kind: 'cancelled' } : { kind: 'failed' };
}

export type RecoveryDisposition = 'complete' | 'interrupted';

// Moves the run's record to the next phase from one of the expected ones;
// a record already there is left alone.
export async function advanceJournal(
  invoke: Invoke,
  authority: SettlementAuthority,
  expected: readonly JournalPhase[],
  next: JournalPhase,
  options: { required?: boolean } = {},
): Promise<void> {
  const records = await listTurnJournal(invoke, authority.journeyId);
  const record = recordOfRun(records, authority, options.required ?? true);
  if (!record || record.phase === next) return;
  if (!expected.includes(record.phase)) {
    throw new Error(`turn_journal_shadow_divergence:${record.phase}:${expected.join('|')}`);
  }
  await callWith(invoke, 'transition_turn_journal', {
    runAuthority: authority.runAuthority,
    request: {
      expectedRevision: record.revision,
      expectedPhase: record.phase,
      nextPhase: next,
      receiptId: `${next}-${authority.runId}`,
      terminalOutcome: null,
      cancellationIntent: null,
      recoveryDisposition: next === 'interrupted' ? 'interrupted' : 'complete',
    },
  });
}

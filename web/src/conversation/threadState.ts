// The state of the selected Journey's thread: the record as the page
// accepts it, its classification, and the sentences of starting and
// resetting it.
import type { ReadyGeneration } from './model';
import { isPlainObject, parseJson } from '../state/text';
import { parsesAsDate } from '../state/time';

export interface ThreadGeneration {
  generation: number;
  status: 'provisioning' | 'activating' | 'ready' | 'inactive' | 'failed';
  piSessionId: string;
  piSessionFile?: string;
  piSessionName?: string;
  solvanConversationId: string;
  createdAt: string;
  activatedAt?: string;
  closedAt?: string;
  activationReceipt?: Record<string, unknown>;
}

export interface ThreadRecord {
  schemaVersion: '1.0.0';
  threadId: string;
  journeyId: string;
  runtimeChannel?: 'user' | 'development';
  createdAt: string;
  activeGeneration: number;
  generations: ThreadGeneration[];
}

export type InconsistencyCode =
  | 'invalid_record'
  | 'journey_mismatch'
  | 'generation_sequence_invalid'
  | 'active_generation_missing'
  | 'active_generation_not_ready'
  | 'activation_receipt_invalid'
  | 'multiple_ready_generations'
  | 'native_id_reused';

export type ReadyThreadState = { kind: 'ready'; thread: ThreadRecord; activeGeneration: ThreadGeneration };

export type JourneyThreadState =
  | { kind: 'loading' }
  | { kind: 'absent' }
  | ReadyThreadState
  | { kind: 'inconsistent'; reasonCodes: InconsistencyCode[] }
  | { kind: 'unavailable'; reason: 'other_build'; message: string }
  // `message` is the failure's text; `damaged` the ready thread whose Pi
  // session cannot be read as a session, which a reset of the agent context
  // leaves behind.
  | { kind: 'unavailable'; reason: 'runtime_read_failed'; message?: string; damaged?: ReadyThreadState };

const ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$/;
const STATUSES = ['provisioning', 'activating', 'ready', 'inactive', 'failed'];
const isId = (v: unknown): v is string => typeof v === 'string' && ID.test(v);
const isTime = (v: unknown) => typeof v === 'string' && parsesAsDate(v);
const atLeastOne = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1;

export function acceptThreadRecord(value: unknown): ThreadRecord | null {
  if (!isPlainObject(value) || value.schemaVersion !== '1.0.0') return null;
  if (!isId(value.threadId) || !isId(value.journeyId) || !isTime(value.createdAt) || !atLeastOne(value.activeGeneration)) return null;
  if (value.runtimeChannel !== undefined && value.runtimeChannel !== 'user' && value.runtimeChannel !== 'development') return null;
  if (!Array.isArray(value.generations) || value.generations.length === 0) return null;
  for (const g of value.generations) {
    if (!isPlainObject(g) || !atLeastOne(g.generation) || !STATUSES.includes(g.status as string)) return null;
    if (!isId(g.piSessionId) || !isId(g.solvanConversationId) || !isTime(g.createdAt)) return null;
    if ((g.activatedAt !== undefined && !isTime(g.activatedAt)) || (g.closedAt !== undefined && !isTime(g.closedAt))) return null;
  }
  return structuredClone(value) as unknown as ThreadRecord;
}

export const STORED_THREAD_INVALID = 'Stored Journey thread authority is invalid.';

// The stored document's thread, or null when the Journey has none.
export function readThreadDocument(text: unknown, journeyId: string): ThreadRecord | null {
  if (text === null || text === undefined) return null;
  const document = typeof text === 'string' ? parseJson(text) : undefined;
  const fail = (): never => {
    throw new Error(STORED_THREAD_INVALID);
  };
  if (!isPlainObject(document) || document.schemaVersion !== '1.0.0' || typeof document.savedAt !== 'string') fail();
  const record = acceptThreadRecord((document as Record<string, unknown>).thread);
  if (!record || record.journeyId !== journeyId) fail();
  const numbers = record!.generations.map((g) => g.generation).sort((a, b) => a - b);
  if (numbers.some((n, i) => n !== i + 1)) fail();
  if (!record!.generations.some((g) => g.generation === record!.activeGeneration)) fail();
  const sessions = new Set(record!.generations.map((g) => g.piSessionId));
  const conversations = new Set(record!.generations.map((g) => g.solvanConversationId));
  if (sessions.size !== numbers.length || conversations.size !== numbers.length) fail();
  return record;
}

function receiptValid(thread: ThreadRecord, g: ThreadGeneration): boolean {
  const r = g.activationReceipt;
  return (
    isPlainObject(r) &&
    r.schemaVersion === '1.0.0' &&
    r.mode === 'solvan' &&
    r.commandAuthority === 'installed' &&
    r.journeyId === thread.journeyId &&
    r.threadId === thread.threadId &&
    r.generation === g.generation &&
    r.piSessionId === g.piSessionId &&
    r.solvanConversationId === g.solvanConversationId &&
    isTime(r.activatedAt)
  );
}

export function classifyThread(value: unknown, journeyId: string): JourneyThreadState {
  if (value === null || value === undefined) return { kind: 'absent' };
  const thread = acceptThreadRecord(value);
  if (!thread) return { kind: 'inconsistent', reasonCodes: ['invalid_record'] };
  const codes: InconsistencyCode[] = [];
  const add = (code: InconsistencyCode) => {
    if (!codes.includes(code)) codes.push(code);
  };
  if (thread.journeyId !== journeyId) add('journey_mismatch');
  const numbers = thread.generations.map((g) => g.generation).sort((a, b) => a - b);
  if (numbers.some((n, i) => n !== i + 1)) add('generation_sequence_invalid');
  const active = thread.generations.find((g) => g.generation === thread.activeGeneration);
  if (!active) add('active_generation_missing');
  else if (active.status !== 'ready') add('active_generation_not_ready');
  else if (!receiptValid(thread, active)) add('activation_receipt_invalid');
  if (thread.generations.filter((g) => g.status === 'ready').length > 1) add('multiple_ready_generations');
  const sessions = new Set(thread.generations.map((g) => g.piSessionId));
  const conversations = new Set(thread.generations.map((g) => g.solvanConversationId));
  if (sessions.size !== thread.generations.length || conversations.size !== thread.generations.length) add('native_id_reused');
  if (codes.length > 0 || !active) return { kind: 'inconsistent', reasonCodes: codes };
  return { kind: 'ready', thread, activeGeneration: active };
}

// The thread a reset of the agent context starts from: the ready one, or
// the one whose session is damaged.
export function resettableThread(state: JourneyThreadState): ReadyThreadState | undefined {
  if (state.kind === 'ready') return state;
  return state.kind === 'unavailable' && state.reason === 'runtime_read_failed' ? state.damaged : undefined;
}

export function readyGenerationOf(state: ReadyThreadState): ReadyGeneration {
  const { thread, activeGeneration: g } = state;
  return {
    journeyId: thread.journeyId,
    threadId: thread.threadId,
    generation: g.generation,
    piSessionId: g.piSessionId,
    piSessionFile: g.piSessionFile,
    solvanConversationId: g.solvanConversationId,
    activatedAt: String(g.activationReceipt?.activatedAt ?? g.activatedAt ?? ''),
  };
}

export const OTHER_BUILD_PREFIX = 'This conversation belongs to another Quillmar build:';

// The core's texts for a Pi session file that will not read as a session
// however often it is read again: a line that is not JSON, too many or
// repeated entries, a broken ancestry, a file past the inspection bound.
const DAMAGED_SESSION = [
  'Dedicated Pi session JSONL is invalid.',
  'Dedicated Pi session JSONL exceeds its inspection bound.',
  'Dedicated Pi session exceeds its entry bound.',
  'Dedicated Pi session contains duplicate entry identity.',
  'Dedicated Pi ancestry contains a cycle.',
  'Dedicated Pi ancestry references a missing parent.',
];

// A failed thread load as the state it leaves; `classified` is the thread's
// state when the record was read and classified before the failure.
export function failedThreadState(error: unknown, recordRead: boolean, classified?: JourneyThreadState): JourneyThreadState {
  const text = error instanceof Error ? error.message : String(error);
  if (text.startsWith(OTHER_BUILD_PREFIX)) return { kind: 'unavailable', reason: 'other_build', message: text };
  if (!recordRead) return { kind: 'inconsistent', reasonCodes: ['invalid_record'] };
  const damaged = classified?.kind === 'ready' && DAMAGED_SESSION.some((prefix) => text.startsWith(prefix));
  return {
    kind: 'unavailable',
    reason: 'runtime_read_failed',
    ...(text ? { message: text } : {}),
    ...(damaged ? { damaged: classified } : {}),
  };
}

const PROVISIONING: Record<string, string> = {
  reserving_operation: 'Reserving dedicated generation…',
  creating_pi_session: 'Creating native Pi session…',
  creating_solvan_conversation: 'Creating Solvan conversation…',
  activating_journey_context: 'Activating Journey context…',
  verifying_authority: 'Verifying dedicated authority…',
  publishing_ready_thread: 'Opening situated conversation…',
};
const RESTART: Record<string, string> = {
  reserving_generation: 'Reserving next generation…',
  creating_pi_session: 'Creating native Pi session…',
  creating_solvan_conversation: 'Creating Solvan conversation…',
  activating_journey_context: 'Activating Journey context…',
  verifying_replacement: 'Verifying replacement authority…',
  switching_generation: 'Switching active generation…',
};

export function provisioningSentence(phase: string): string {
  return PROVISIONING[phase] ?? 'Creating dedicated conversation…';
}

export function restartSentence(phase: string): string {
  return RESTART[phase] ?? 'Resetting agent context…';
}

export const STARTERS: readonly { label: string; message: string }[] = [
  { label: 'Understand where we are', message: 'Summarize the current state of this Journey and identify the most important next step.' },
  { label: 'Explore the current tension', message: 'Help me explore the main tension in this Journey before deciding what to do.' },
  { label: 'Recognize what wants continuity', message: 'Review what has already been accomplished and what now needs continuity.' },
  {
    label: 'Think out loud',
    message: 'I want to think out loud about this Journey. Help me clarify the thread without rushing to a conclusion.',
  },
];

export const PROVISIONED_INVALID = 'Provisioned Journey thread authority is invalid.';
export const RESTARTED_INVALID = 'Restarted Journey thread authority is invalid.';
export const RESTART_NOT_NEXT = 'Restart did not publish the expected next generation.';
export const STILL_PREPARING = 'Solvan is still preparing the previous message. Try again when the conversation is ready.';

// Recognising a turn the page lost track of, and what the person is offered
// for it: re-attaching to a running turn, recovering a stranded one,
// releasing one whose process exited, and stopping the wait for a slow
// settlement; and the occupancy notices around sending.
import type { Conversation } from '../conversation/model';
import type { Invoke } from '../conversation/persistence';
import { logFailure, reasonOf } from '../state/log';
import { isPlainObject } from '../state/text';
import { byCreated, listTurnJournal, type JournalRecord } from '../conversation/journal';
import type { PiProcessEvent, PiProcessEventDispatcher, RouteHandle } from '../turn/dispatcher';
import { REHYDRATION_FAILED } from '../turn/runner';
import {
  admissionText,
  entryOfWorkspace,
  isLive,
  type LeaseEntry,
  type NativeAdmission,
  type NativeOccupancy,
  type OccupancyStore,
} from './occupancy';
import { callWith } from '../shell/commands';

const TERMINAL_PHASES: readonly string[] = ['terminal_durable', 'projected', 'outbox_enqueued', 'settled', 'interrupted'];

export interface Notice {
  title: string;
  text: string[];
  action?: string;
}

export interface Confirmation {
  eyebrow: string;
  title: string;
  text: string;
  points: string[];
  cancel: string;
  confirm: string;
}

// ---- Re-attaching after a reload ----

export interface RehydrationInput {
  entry: LeaseEntry | undefined;
  pageRunBusy: boolean;
  loaded: boolean;
  threadReady: boolean;
  conversation: Conversation;
}

// Whether the workspace's live registry entry is a turn of this
// conversation the page should re-attach to.
export function shouldRehydrate(input: RehydrationInput): boolean {
  const { entry, conversation } = input;
  if (!entry || !isLive(entry) || input.pageRunBusy || !input.loaded || !input.threadReady) return false;
  if (entry.authority.generation !== conversation.liveIdentity.generation) return false;
  const turn = conversation.reconciliation.turns.find((t) => t.turnId === entry.authority.turnId);
  return (
    !!turn &&
    turn.runId === entry.authority.runId &&
    turn.harness.userMessageId === entry.authority.harnessUserMessageId &&
    turn.harness.assistantMessageId === entry.authority.harnessAssistantMessageId
  );
}

export { REHYDRATION_FAILED };

// Re-attaches to the run's events; "done" re-inspects the registry.
export async function rehydrateRun(
  dispatcher: PiProcessEventDispatcher,
  authority: Parameters<PiProcessEventDispatcher['rehydrate']>[0],
  occupancy: OccupancyStore,
  onEvent: (event: PiProcessEvent) => void,
): Promise<RouteHandle> {
  try {
    return await dispatcher.rehydrate(authority, (event) => {
      onEvent(event);
      if (event.kind === 'done') void occupancy.reinspect();
    });
  } catch (error) {
    throw new Error(REHYDRATION_FAILED, { cause: error });
  }
}

// ---- Watching a turn that streams or finishes ----

export const JOURNAL_POLL_MS = 15_000;
export const STRANDED_AFTER_MS = 10_000;

export interface SessionLeaf {
  entryType?: string;
  role?: string;
  stopReason?: string;
  timestamp?: string;
}

export function readLeaf(value: unknown): SessionLeaf | null {
  if (!isPlainObject(value)) return null;
  const text = (member: string) => (typeof value[member] === 'string' ? (value[member] as string) : undefined);
  return { entryType: text('entryType'), role: text('role'), stopReason: text('stopReason'), timestamp: text('timestamp') };
}

export type StrandedShape = 'journal_never_heard' | 'journal_terminal';

export interface StrandedInput {
  active: boolean;
  record: JournalRecord | undefined;
  leaf: SessionLeaf | null;
  nowMs: number;
}

export function strandedShape({ active, record, leaf, nowMs }: StrandedInput): StrandedShape | null {
  if (!active || !record) return null;
  if (!TERMINAL_PHASES.includes(record.phase)) {
    const created = Date.parse(record.createdAt);
    const leafTime = leaf?.timestamp ? Date.parse(leaf.timestamp) : Number.NaN;
    const finished =
      leaf?.entryType === 'message' &&
      leaf.role === 'assistant' &&
      (leaf.stopReason === 'stop' || leaf.stopReason === 'length') &&
      !Number.isNaN(leafTime) &&
      !(leafTime < created);
    return finished && nowMs - leafTime >= STRANDED_AFTER_MS ? 'journal_never_heard' : null;
  }
  const updated = Date.parse(record.updatedAt);
  return !Number.isNaN(updated) && nowMs - updated >= STRANDED_AFTER_MS ? 'journal_terminal' : null;
}

const NOTHING_LOST = ', but this conversation never received it. Nothing is lost. Recovering brings the answer back into the conversation.';

export function strandedNotice(shape: StrandedShape, outcome: string | null): Notice {
  const text =
    shape === 'journal_never_heard'
      ? "The agent finished this turn and the answer is in its session, but the turn's own record never heard it end, so this conversation never received it. Nothing is lost. Recovering brings the answer back into the conversation."
      : `${outcome === 'completed' ? 'The agent finished this turn and the answer is saved' : 'The agent stopped this turn and the record is saved'}${NOTHING_LOST}`;
  return { title: 'This turn has already finished', text: [text], action: 'Recover this turn' };
}

// The believed run's record: the live run's, or the thread's newest
// admitted or running record of the generation.
export function believedRecord(
  records: JournalRecord[],
  selection: { threadId: string; generation: number; liveRunId: string | null },
): JournalRecord | undefined {
  if (selection.liveRunId) return records.find((r) => r.authority.runId === selection.liveRunId);
  return newestOfThread(records, selection.threadId, selection.generation, ['admitted', 'running']);
}

export function newestOfThread(
  records: JournalRecord[],
  threadId: string,
  generation: number,
  phases?: readonly string[],
): JournalRecord | undefined {
  return records
    .filter((r) => r.authority.threadId === threadId && r.authority.generation === generation)
    .filter((r) => !phases || phases.includes(r.phase))
    .sort(byCreated)
    .at(-1);
}

export interface WatchedSelection {
  journeyId: string;
  threadId: string;
  generation: number;
  sessionId: string;
  // The active generation's Pi session file, when it has one.
  sessionFile: string | null;
}

export interface WatchReading {
  records: JournalRecord[];
  leaf: SessionLeaf | null;
  polledAt: number;
}

// One poll: the Journey's journal and, while the thread's newest record is
// still admitted or running, the session's leaf (a failed leaf read is
// none). A failed journal read fails the poll.
export async function readTurnWatch(
  invoke: Invoke,
  selection: WatchedSelection,
  now: () => number = () => Date.now(),
): Promise<WatchReading> {
  const records = await listTurnJournal(invoke, selection.journeyId, { fresh: true });
  const newest = records
    .filter((r) => r.authority.threadId === selection.threadId)
    .sort(byCreated)
    .at(-1);
  let leaf: SessionLeaf | null = null;
  if (newest && (newest.phase === 'admitted' || newest.phase === 'running') && selection.sessionFile) {
    leaf = await callWith(invoke, 'inspect_pi_session_leaf', {
      journeyId: selection.journeyId,
      threadId: selection.threadId,
      generation: selection.generation,
      sessionId: selection.sessionId,
      sessionFile: selection.sessionFile,
    }).then(readLeaf, () => null);
  }
  return { records, leaf, polledAt: now() };
}

// Runs `poll` every 15 s while started; a poll still running when the next
// is due is not doubled, and a failed poll leaves the watch running.
export class JournalWatch {
  private timer: ReturnType<typeof setInterval> | undefined;
  private polling = false;

  constructor(
    private readonly poll: () => Promise<void>,
    private readonly intervalMs: number = JOURNAL_POLL_MS,
  ) {}

  get running(): boolean {
    return this.timer !== undefined;
  }

  start(): void {
    if (this.timer !== undefined) return;
    this.timer = setInterval(() => void this.tick(), this.intervalMs);
  }

  stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  private async tick(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      await this.poll();
    } catch {
      // The next poll reads again.
    } finally {
      this.polling = false;
    }
  }
}

// ---- A turn whose process exited ----

export type ExitedRefusal =
  'occupancy_unknown' | 'no_lease' | 'lease_not_active' | 'child_running' | 'child_absent' | 'liveness_unmeasured';

export function exitedTurnOffer(
  occupancy: NativeOccupancy,
  journeyId: string,
  threadId: string | null,
): { offered: true; entry: LeaseEntry } | { offered: false; reason: ExitedRefusal } {
  if (occupancy.status !== 'known') return { offered: false, reason: 'occupancy_unknown' };
  const entry = entryOfWorkspace(occupancy, journeyId, threadId);
  if (!entry) return { offered: false, reason: 'no_lease' };
  if (!isLive(entry)) return { offered: false, reason: 'lease_not_active' };
  switch (entry.childLiveness) {
    case 'exited':
      return { offered: true, entry };
    case 'running':
      return { offered: false, reason: 'child_running' };
    case 'absent':
      return { offered: false, reason: 'child_absent' };
    default:
      return { offered: false, reason: 'liveness_unmeasured' };
  }
}

export const EXITED_NOTICE: Notice = {
  title: "This turn's process has already ended",
  text: [
    'Pi finished for this conversation, but its turn was never released, so the conversation still reads as working. Releasing it runs the same finish every turn runs. Nothing still running elsewhere is touched, and nothing is deleted.',
  ],
  action: 'Release this turn',
};

export const RELEASE_CONFIRMATION: Confirmation = {
  eyebrow: 'Finishing',
  title: 'Release this turn?',
  text: 'Pi has already exited for this conversation. Releasing runs the same finish every turn runs, and then the conversation stops reading as working.',
  points: [
    'The answer and your message stay exactly as they are.',
    'The app checks again that the process has ended before releasing; a process still running is left alone.',
    'Nothing running in another conversation is touched.',
  ],
  cancel: 'Not now',
  confirm: 'Release this turn',
};

// Reaps the exited child, then always re-inspects and reloads the journal.
export async function releaseExitedTurn(
  invoke: Invoke,
  occupancy: Pick<OccupancyStore, 'reinspect'>,
  reloadJournal: () => Promise<unknown>,
  journeyId: string,
  runId: string,
): Promise<void> {
  try {
    const answer = await callWith(invoke, 'reap_exited_pi_child', { journeyId, runId });
    const status = isPlainObject(answer) ? answer.status : undefined;
    if (status !== 'reaped') logFailure(`dead child release declined for ${journeyId}/${runId}: ${String(status)}`);
  } catch (error) {
    logFailure(`dead child release failed for ${journeyId}/${runId}: ${reasonOf(error)}`);
  }
  await occupancy.reinspect();
  await reloadJournal().catch(() => undefined);
}

// ---- Finishing and stopping the wait ----

export const STOP_WAITING_AFTER_MS = 60_000;

export function stopWaitingNotice(input: {
  finishing: boolean;
  finishingSinceMs: number;
  nowMs: number;
  occupancyKnown: boolean;
  liveEntry: boolean;
}): (Notice & { offered: boolean }) | null {
  const elapsed = input.nowMs - input.finishingSinceMs;
  if (!input.finishing || !(elapsed > STOP_WAITING_AFTER_MS)) return null;
  const title = `Still finishing after ${Math.floor(elapsed / 1000)}s`;
  if (!input.occupancyKnown) {
    return {
      title,
      offered: false,
      text: [
        'The application cannot tell whether the agent is still executing, so stopping the wait is not offered. Anything the agent already produced is kept in its session.',
      ],
    };
  }
  if (input.liveEntry) {
    return {
      title,
      offered: false,
      text: [
        'The application still records the agent as executing, so stopping the wait is not offered: that would abandon a turn that may be running. Anything the agent already produced is kept in its session.',
      ],
    };
  }
  return {
    title,
    offered: true,
    text: [
      'Your answer is saved. You can stop waiting and send a new message — anything still owed to Solvan is completed in the background.',
    ],
    action: 'Stop waiting',
  };
}

export const STOP_WAITING_CONFIRMATION: Confirmation = {
  eyebrow: 'Finishing',
  title: 'Stop waiting for this turn?',
  text: 'This releases the composer so you can send a new message. It does not undo anything that was already saved, and it does not stop work that is still running.',
  points: [
    'The answer and your message are already stored and stay exactly as they are.',
    'If this turn still owes Solvan an update, recovery completes it in the background.',
    'This turn will be recorded as one that did not finish settling, so the delay leaves a trace.',
  ],
  cancel: 'Keep waiting',
  confirm: 'Stop waiting',
};

export const WAIT_ABANDONED = 'settlement_wait_abandoned_by_navigator';

// ---- The blocking record ----

export function eligibleForSuccessor(record: JournalRecord): boolean {
  if (['outbox_enqueued', 'settled', 'interrupted'].includes(record.phase)) return true;
  if (record.phase !== 'projected' || record.terminalOutcome !== 'completed') return false;
  const evidence = record.terminalEvidence?.piExecution;
  if (!isPlainObject(evidence)) return false;
  const created = Date.parse(record.createdAt);
  const started = Date.parse(evidence.startedAt ?? '');
  const committed = Date.parse(evidence.committedAt);
  return (
    !Number.isNaN(started) &&
    !(started < created) &&
    !Number.isNaN(committed) &&
    !(committed < started) &&
    evidence.assistantText !== '' &&
    evidence.assistantTextTruncated !== true
  );
}

export function blockingRecord(
  records: JournalRecord[],
  liveEntry: LeaseEntry | undefined,
  activeGeneration: number,
): JournalRecord | undefined {
  if (!liveEntry || !isLive(liveEntry)) return undefined;
  const { journeyId, runId, threadId } = liveEntry.authority;
  const record = records.find(
    (r) =>
      r.authority.journeyId === journeyId &&
      r.authority.runId === runId &&
      r.authority.threadId === threadId &&
      typeof r.authority.generation === 'number' &&
      r.authority.generation <= activeGeneration,
  );
  return record && !eligibleForSuccessor(record) ? record : undefined;
}

export const BLOCKING_NOTICE: Notice = {
  title: 'The agent is still finishing the previous message',
  text: ['The preserved attempt remains unchanged until exact native inactivity is established.'],
};

// ---- Occupancy notices of the Composer ----

export function occupancyNotice(input: {
  occupancy: NativeOccupancy;
  admission: NativeAdmission;
  finishing: boolean;
  runBusy: boolean;
  liveNames?: string[];
}): Notice | null {
  if (input.occupancy.status !== 'known') {
    if (input.finishing) return null;
    return {
      title: 'Checking native operation occupancy',
      text: [input.occupancy.diagnostic ?? 'Operational actions remain blocked until bounded native inspection completes.'],
    };
  }
  if (input.admission.allowed || input.admission.reason === 'inspection_unknown' || input.runBusy) return null;
  const { title, text } = admissionText(input.admission.reason, input.liveNames);
  return { title, text: [`You can keep drafting, but Send remains unavailable. ${text}`] };
}

export const NOTICE_DELAY_MS = 300;
export const NOTICE_MINIMUM_MS = 700;

// Shows a notice 300 ms after it is wanted and keeps it at least 700 ms.
export class DelayedNotice<T> {
  private shown: T | null = null;
  private wanted: T | null = null;
  private shownAt = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly onChange: (notice: T | null) => void,
    private readonly clock: () => number = () => Date.now(),
  ) {}

  set(notice: T | null): void {
    this.wanted = notice;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (notice !== null && this.shown !== null) {
      this.show(notice);
    } else if (notice !== null) {
      this.timer = setTimeout(() => this.show(this.wanted), NOTICE_DELAY_MS);
    } else if (this.shown !== null) {
      const left = NOTICE_MINIMUM_MS - (this.clock() - this.shownAt);
      if (left <= 0) this.show(null);
      else this.timer = setTimeout(() => this.show(this.wanted), left);
    }
  }

  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
  }

  private show(notice: T | null): void {
    this.timer = undefined;
    if (notice !== null && this.shown === null) this.shownAt = this.clock();
    this.shown = notice;
    this.onChange(notice);
  }
}

// ---- Interrupted turns ----

export function interruptedTurnNotice(conversation: Conversation, latest: JournalRecord | undefined): Notice | null {
  const last = conversation.reconciliation.turns.at(-1);
  const code = last?.pi.state === 'failed' ? last.pi.failureCode : last?.harness.state === 'failed' ? last.harness.failureCode : undefined;
  if (!code?.startsWith('turn_journal_')) return null;
  const text = ['The durable journal retained the interruption without inventing a response. Your next message can start a new turn.'];
  const live = conversation.liveIdentity;
  const failure = latest?.terminalEvidence?.providerFailure;
  if (
    latest &&
    latest.authority.generation === live.generation &&
    latest.authority.piSessionId === live.piSessionId &&
    latest.terminalOutcome === 'process_died' &&
    isPlainObject(failure) &&
    typeof failure.message === 'string' &&
    failure.message.trim() !== ''
  ) {
    text.push(`The provider reported: ${failure.message}${failure.truncated === true ? '…' : ''}`);
  }
  return { title: 'Previous turn was interrupted', text };
}

const PROVIDER_ERROR_LIMIT = 600;

// From a transcript inspection: a user entry that got no answer and a leaf
// that is an assistant error.
export function interruptedAttemptNotice(inspection: {
  entries: { entryId: string; role: string; visibleText: string; stopReason?: string; errorMessage?: string }[];
  incompleteUserEntryId?: string | null;
  leafEntryId?: string | null;
}): Notice | null {
  if (!inspection.incompleteUserEntryId) return null;
  const entries = inspection.entries;
  const index = entries.findIndex((e) => e.entryId === inspection.incompleteUserEntryId);
  const leafIndex = entries.findIndex((e) => e.entryId === inspection.leafEntryId);
  const invalid = () => new Error('inactive_native_attempt_evidence_invalid');
  if (index < 0 || entries[index]!.role !== 'user' || entries[index]!.visibleText.trim() === '') throw invalid();
  if (leafIndex >= 0 && leafIndex < index) throw invalid();
  const answered = entries.slice(index + 1).some((e) => e.role === 'assistant' && (e.stopReason === 'stop' || e.stopReason === 'length'));
  if (answered) throw invalid();
  const leaf = entries[leafIndex];
  if (!leaf || leaf.role !== 'assistant' || leaf.stopReason !== 'error') return null;
  const message = leaf.errorMessage ?? '';
  const cut = message.length > PROVIDER_ERROR_LIMIT ? `${message.slice(0, PROVIDER_ERROR_LIMIT)}…` : message;
  return {
    title: 'Previous attempt was interrupted',
    text: [
      'It ended before producing a response. No retry was started. You can continue by sending a new message.',
      `The provider reported: ${cut}`,
    ],
  };
}

// The interrupted-attempt notice of a loaded conversation, with what it
// was read for.
export interface LoadedAttempt {
  notice: Notice;
  threadId: string;
  generation: number;
  piSessionId: string;
  // Turns of the conversation when it was read; a later turn outdates it.
  turnCount: number;
}

// Of an attempt read after a failed run and one read when the conversation
// loaded, the one read over more turns (the later one on a tie).
export function newerAttempt(afterRun: LoadedAttempt | null | undefined, loaded: LoadedAttempt | null | undefined): LoadedAttempt | null {
  if (!afterRun) return loaded ?? null;
  if (!loaded) return afterRun;
  return loaded.turnCount > afterRun.turnCount ? loaded : afterRun;
}

export function shownAttempt(
  attempt: LoadedAttempt | null | undefined,
  input: { conversation: Conversation | null; threadId: string | null; occupancy: NativeOccupancy; journeyId: string; runBusy: boolean },
): Notice | null {
  const { conversation, occupancy } = input;
  if (!attempt || !conversation || input.runBusy || occupancy.status !== 'known') return null;
  const live = conversation.liveIdentity;
  if (
    input.threadId !== attempt.threadId ||
    conversation.journeyId !== input.journeyId ||
    live.generation !== attempt.generation ||
    live.piSessionId !== attempt.piSessionId ||
    conversation.reconciliation.turns.length !== attempt.turnCount
  ) {
    return null;
  }
  const entry = entryOfWorkspace(occupancy, input.journeyId, attempt.threadId);
  return entry && isLive(entry) ? null : attempt.notice;
}

// ---- For the navigator ----

export interface WorkOwner {
  journeyId: string;
  threadId: string;
  generation: number;
  solvanConversationId: string;
  phase: 'running' | 'finalizing';
  locus: 'here' | 'inside' | 'unknown';
}

export function workOwner(
  occupancy: NativeOccupancy,
  journeyId: string,
  ownThreadId: string | null,
  livePhase?: 'running' | 'finalizing',
): WorkOwner | null {
  const open = occupancy.entries.filter((e) => e.authority.journeyId === journeyId && e.terminalState === 'open');
  const entry = open.find((e) => ownThreadId !== null && e.authority.threadId === ownThreadId) ?? open[0];
  if (!entry) return null;
  const phase = livePhase ?? (isLive(entry) ? 'running' : 'finalizing');
  const locus = ownThreadId === null ? 'unknown' : entry.authority.threadId === ownThreadId ? 'here' : 'inside';
  const { threadId, generation, solvanConversationId } = entry.authority;
  return { journeyId, threadId, generation, solvanConversationId, phase, locus };
}

export function journeyOutcome(records: JournalRecord[]): 'interrupted' | 'failed' | null {
  const last = [...records].sort(byCreated).at(-1);
  if (!last) return null;
  if (['admitted', 'running', 'interrupted'].includes(last.phase) || last.terminalOutcome === 'cancelled') return 'interrupted';
  if (last.terminalOutcome === 'spawn_failed' || last.terminalOutcome === 'process_died') return 'failed';
  return null;
}

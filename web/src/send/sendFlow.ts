// One turn from the Composer's send to its settlement or interruption:
// the re-check against what is stored, the identities, the run through
// the turn runner, the stream folded into the conversation, and the end
// (rollback, interruption or settlement).
import { attachTerminalEvidence, buildTerminalEvidence } from '../conversation/evidence';
import { interruptTurn } from '../conversation/ledger';
import type { Conversation, ConversationMessage, ReadyGeneration } from '../conversation/model';
import { loadConversation, saveConversation, type Invoke } from '../conversation/persistence';
import {
  appliedByPiEntries,
  closeRunCorrections,
  deliveredByQueue,
  moveCorrection,
  stageCorrection,
  type PiUserEntry,
  type SteeringEntry,
} from '../conversation/steering';
import { addTurnMessages, type SettlementAuthority } from '../conversation/turns';
import type { FileAttachment } from '../conversation/attachments';
import { isLive, type OccupancyStore, type RegistryAuthority } from '../occupancy/occupancy';
import { interruptedAttemptNotice, type LoadedAttempt } from '../occupancy/recovery';
import type { SettlementCoordinator, SettlementPorts } from '../settlement/coordinator';
import { listTurnJournal, recordOfRun, turnOutcome } from '../conversation/journal';
import type { SettlementTimingRecord, SettlementTimingRegistry } from '../settlement/timing';
import type { LiveRunIdentity, LiveRuns, RunAuthority, TurnStreamEvent, Workspace } from '../state/liveRuns';
import { accumulateAssistantText, identityWorkspace } from '../state/liveRuns';
import { draftKey } from '../state/drafts';
import { logFailure, reasonOf } from '../state/log';
import type { ProviderConfig } from '../state/providerConfig';
import { isPlainObject, utf8Length } from '../state/text';
import { timestampNow } from '../state/time';
import { inspectTranscript, type TranscriptScope } from '../transcript/load';
import { mergeTranscript } from '../transcript/merge';
import type { PiProcessEventAuthority } from '../turn/dispatcher';
import { normaliseAssistantResponse } from '../turn/normalise';
import { buildTaskPacket } from '../turn/prompts';
import { cancelPiInvocation, newAgentRun, sendIdentities, steerPiInvocation, type TurnRunAuthority, type TurnRunner } from '../turn/runner';
import { didWork, foldActivity, newActivity, type RunActivity } from './activity';
import { withPersonaLine, withStatedMode } from '../view/markers';
import { callVia, callWith } from '../shell/commands';

export const AUTHORITY_CHANGED =
  'Live invocation stopped because Journey conversation authority changed or is still being inspected. Reconcile the selected Journey and try again.';
export const METADATA_CHANGED = 'Live invocation stopped because exact Conversation metadata or Pi session authority changed.';
export const TRANSCRIPT_FAILED = 'Live invocation stopped because the Pi transcript could not be inspected: ';
export const AUTHORITY_FAILED = 'Live invocation stopped because run authority could not be built: ';
export const NOT_READY = 'Dedicated Journey thread is not ready for invocation.';
export const TOO_LONG = 'This message is too long to keep in Solvan: shorten it to 65,536 bytes or less.';
export const MESSAGE_BYTE_LIMIT = 65_536;
export const RETURNED = 'Message returned to the composer: ';
export const RETURNED_AFTER_FAILED_ROLLBACK = 'Message returned to the composer after rollback failed: ';
export const CANCELLED_BEFORE_ANSWER = 'Message returned to the composer: the turn was cancelled before any answer.';
const START_REJECTED = 'The local Pi invocation was rejected before the agent started.';

// The active generation's native pair plus the receipt time, as the send
// flow needs it.
export interface SendThread extends ReadyGeneration {
  status: string;
}

export interface SendRequest {
  journeyId: string;
  // The Desktop Conversation sent from (its thread is `thread`); absent or
  // null for the Journey's own thread.
  conversationId?: string | null;
  thread: SendThread | null;
  // What the screen shows for the Journey.
  shown: Conversation | null;
  text: string;
  config: ProviderConfig;
  modelLabel: string;
  model: { provider: string; model: string };
  unavailableNote: string | null;
  scope: TranscriptScope;
  files?: FileAttachment[];
  fileLimit?: number;
}

export const SETTLEMENT_AUTHORITY_MISMATCH = 'settlement_authority_mismatch';

export interface ReattachRequest {
  journeyId: string;
  // The Desktop Conversation shown (its thread is `thread`); absent or null
  // for the Journey's own thread.
  conversationId?: string | null;
  thread: SendThread;
  // The shown conversation, loaded and holding the entry's turn.
  conversation: Conversation;
  // The workspace's live registry entry.
  entry: RegistryAuthority;
  config: ProviderConfig;
  modelLabel: string;
}

export const FILES_CHANGED = 'Pending files no longer match the selected Journey or file-count limit.';

// Hooks name a conversation by its Composer draft key: the Journey id for
// the Journey's own thread, else the Desktop Conversation's key.
export interface SendHooks {
  // The Composer text of the conversation.
  draft(key: string): string;
  setDraft(key: string, text: string): void;
  flushDrafts(): Promise<void>;
  // A conversation of the Journey to show (when it is still shown).
  show(conversation: Conversation): void;
  // The conversation's "Message was not sent" or returned-message notice.
  notice(key: string, text: string | null): void;
  settled(record: SettlementTimingRecord | undefined): void;
  // The pending files of the Journey's own thread: cleared when the run is
  // registered, back on a rollback.
  files?(journeyId: string, files: FileAttachment[] | null, error?: string): void;
  // The interrupted attempt the session shows after a failed run (null
  // clears it when the next run begins work).
  attempt?(key: string, attempt: LoadedAttempt | null): void;
}

export interface SendDeps {
  invoke: Invoke;
  runner: Pick<TurnRunner, 'run'> & Partial<Pick<TurnRunner, 'reattach'>>;
  liveRuns: LiveRuns;
  occupancy: OccupancyStore;
  coordinator: SettlementCoordinator;
  ports: SettlementPorts;
  hooks: SendHooks;
}

interface Correlation {
  schemaVersion: '0.2.0';
  journeyId: string;
  threadId: string;
  harnessConversationId: string;
  piSessionId: string;
  solvanConversationId: string;
  generation: number;
  activationReceiptActivatedAt: string;
  turnId: string;
  runId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

// The correlation of one turn of the thread's active generation.
export function correlationOf(thread: SendThread, ids: { turnId: string; runId: string; user: string; assistant: string }): Correlation {
  return {
    schemaVersion: '0.2.0',
    journeyId: thread.journeyId,
    threadId: thread.threadId,
    harnessConversationId: thread.threadId,
    piSessionId: thread.piSessionId,
    solvanConversationId: thread.solvanConversationId ?? '',
    generation: thread.generation,
    activationReceiptActivatedAt: thread.activatedAt ?? '',
    turnId: ids.turnId,
    runId: ids.runId,
    harnessUserMessageId: ids.user,
    harnessAssistantMessageId: ids.assistant,
  };
}

// The run authority of `correlation` against the conversation's live
// identity and the active generation; a failing check throws its code.
export function buildRunAuthority(correlation: Correlation, conversation: Conversation, active: SendThread): TurnRunAuthority {
  const live = conversation.liveIdentity;
  const sessionFile = active.piSessionFile || live.piSessionFile;
  const check = (ok: boolean, code: string) => {
    if (!ok) throw new Error(code);
  };
  check(correlation.schemaVersion === '0.2.0', 'run_authority_correlation_schema_unsupported');
  check(!!correlation.threadId, 'run_authority_thread_missing');
  check(!!correlation.solvanConversationId, 'run_authority_solvan_conversation_missing');
  check(!!correlation.activationReceiptActivatedAt, 'run_authority_activation_receipt_missing');
  check(!!sessionFile, 'run_authority_pi_session_file_missing');
  check(correlation.journeyId === live.journeyId, 'run_authority_journey_mismatch');
  check(
    correlation.harnessConversationId === live.harnessConversationId && correlation.threadId === live.harnessConversationId,
    'run_authority_thread_mismatch',
  );
  check(correlation.generation === live.generation, 'run_authority_generation_mismatch');
  check(correlation.piSessionId === live.piSessionId, 'run_authority_pi_session_mismatch');
  check(correlation.solvanConversationId === live.solvanConversationId, 'run_authority_solvan_conversation_mismatch');
  check(correlation.activationReceiptActivatedAt === live.activationReceiptActivatedAt, 'run_authority_activation_receipt_mismatch');
  check(active.status === 'ready', 'run_authority_generation_not_ready');
  check(active.generation === live.generation, 'run_authority_generation_mismatch');
  check(active.piSessionId === live.piSessionId, 'run_authority_pi_session_mismatch');
  check(!live.piSessionFile || active.piSessionFile === live.piSessionFile, 'run_authority_pi_session_file_mismatch');
  check(active.solvanConversationId === live.solvanConversationId, 'run_authority_solvan_conversation_mismatch');
  check(active.activatedAt === live.activationReceiptActivatedAt, 'run_authority_activation_receipt_mismatch');
  const eventAuthority: PiProcessEventAuthority = {
    schemaVersion: '0.1.0',
    journeyId: correlation.journeyId,
    runId: correlation.runId,
    turnId: correlation.turnId,
    threadId: correlation.threadId,
    generation: correlation.generation,
    piSessionId: correlation.piSessionId,
    solvanConversationId: correlation.solvanConversationId,
    harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
  };
  return Object.freeze({
    schemaVersion: '0.1.0',
    correlation: Object.freeze({ ...correlation }),
    journeyId: correlation.journeyId,
    runId: correlation.runId,
    turnId: correlation.turnId,
    threadId: correlation.threadId,
    harnessConversationId: correlation.harnessConversationId,
    generation: correlation.generation,
    piSessionId: correlation.piSessionId,
    piSessionFile: sessionFile as string,
    solvanConversationId: correlation.solvanConversationId,
    activationReceiptActivatedAt: correlation.activationReceiptActivatedAt,
    harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
    eventAuthority: Object.freeze(eventAuthority),
  }) as TurnRunAuthority;
}

function evidenceIdentity(a: TurnRunAuthority) {
  const e = a.eventAuthority;
  return {
    journeyId: e.journeyId,
    generation: e.generation,
    runId: e.runId,
    turnId: e.turnId,
    assistantMessageId: e.harnessAssistantMessageId,
  };
}

export function settlementAuthorityOf(run: TurnRunAuthority): SettlementAuthority {
  const e = run.eventAuthority;
  return {
    schemaVersion: '0.1.0',
    runAuthority: run,
    journeyId: e.journeyId,
    runId: e.runId,
    turnId: e.turnId,
    threadId: e.threadId,
    generation: e.generation,
    piSessionId: e.piSessionId,
    piSessionFile: run.piSessionFile as string,
    solvanConversationId: e.solvanConversationId,
    harnessUserMessageId: e.harnessUserMessageId,
    harnessAssistantMessageId: e.harnessAssistantMessageId,
  };
}

// What a run returns to the Composer: the sent text, then what the user
// typed meanwhile after a blank line.
export function returnedText(sent: string, current: string): string {
  return current.trim() === '' || current.trim() === sent ? sent : `${sent}\n\n${current}`;
}

const PERSONA = /^✦ Persona: .*\n\n/u;
const visibleText = (text: string) => text.replace(PERSONA, '').trim();

function readUserEntries(answer: unknown): PiUserEntry[] {
  const list = Array.isArray(answer) ? answer : isPlainObject(answer) && Array.isArray(answer.entries) ? answer.entries : [];
  return list.filter((e): e is PiUserEntry => isPlainObject(e) && typeof e.userEntryId === 'string' && typeof e.userText === 'string');
}

interface RunState {
  journeyId: string;
  // The conversation's draft key (the hooks' name for it) and its workspace.
  key: string;
  workspace: Workspace;
  sent: string;
  authority: TurnRunAuthority;
  settlement: SettlementAuthority;
  identity: LiveRunIdentity;
  base: Conversation;
  conversation: Conversation;
  activity: RunActivity;
  text: string;
  // The persona the turn runner learnt; the answer shows under it.
  persona?: string;
  raw: string;
  diagnostics: string[];
  warningsBeforeWork: string[];
  lastError: string;
  started: boolean;
  working: boolean;
  admittedSaved: boolean;
  // The admitted save in flight: the stream goes on meanwhile, the turn's
  // end waits for it.
  admitted?: Promise<void>;
  outcome: 'completed' | 'cancelled' | 'failed' | null;
  files?: FileAttachment[];
  // Settles true once the agent works and the admitted turn was saved (the
  // core steers only a turn it can read), false when the run ends first.
  steerable: Gate;
}

interface Gate {
  promise: Promise<boolean>;
  open(value: boolean): void;
}

function gate(value?: boolean): Gate {
  let open: (value: boolean) => void = () => undefined;
  const promise = value === undefined ? new Promise<boolean>((resolve) => (open = resolve)) : Promise.resolve(value);
  return { promise, open };
}

export class SendFlow {
  // The run being started: set when a send is accepted, so a second Enter
  // meanwhile does nothing.
  private pending: string | null = null;
  private readonly runs = new Map<string, RunState>();
  // Journeys whose correction is being staged and sent: a second Enter
  // meanwhile does nothing.
  private readonly steering = new Set<string>();
  // Runs this page followed, by run id: never re-attached.
  private readonly followed = new Set<string>();

  constructor(private readonly deps: SendDeps) {}

  // The settlement phases of finishing turns.
  get timing(): SettlementTimingRegistry {
    return this.deps.coordinator.timing;
  }

  get starting(): boolean {
    return this.pending !== null;
  }

  // The run of the conversation with that draft key.
  runOf(key: string): RunState | undefined {
    return this.runs.get(key);
  }

  // Sends the Composer text; resolves when the turn has ended. Answers
  // false when the send stopped before anything started.
  async send(request: SendRequest): Promise<boolean> {
    const { hooks } = this.deps;
    const sent = request.text.trim();
    if (sent === '' || this.pending !== null) return false;
    const journeyId = request.journeyId;
    const desktop = !!request.conversationId;
    let key: string;
    try {
      key = desktop ? draftKey(journeyId, request.conversationId) : journeyId;
    } catch {
      return false;
    }
    const workspace: Workspace = { journeyId, threadId: desktop ? (request.thread?.threadId ?? null) : null };
    this.pending = 'accepted';
    const composerBefore = hooks.draft(key);
    hooks.setDraft(key, '');
    const stop = (sentence: string) => {
      this.pending = null;
      hooks.setDraft(key, returnedText(sent, hooks.draft(key) || composerBefore));
      hooks.notice(key, sentence);
      this.deps.liveRuns.dispatch({ type: 'append_warning', workspace, message: sentence });
      return false;
    };
    if (utf8Length(sent) > MESSAGE_BYTE_LIMIT) return stop(TOO_LONG);
    const thread = request.thread;
    const shown = request.shown;
    if (!thread || thread.status !== 'ready' || !shown || shown.journeyId !== journeyId) return stop(AUTHORITY_CHANGED);
    if (request.unavailableNote) return stop(`Live invocation stopped: ${request.unavailableNote}`);
    let base: Conversation;
    // The transcript is inspected while the stored record is read; a record
    // that changed stops the send before a failed inspection does.
    const inspection = thread.piSessionFile ? inspectTranscript(this.deps.invoke, thread, request.scope) : null;
    inspection?.catch(() => undefined);
    try {
      const stored = await loadConversation(this.deps.invoke, { journeyId, generation: thread.generation, threadId: thread.threadId });
      const reloaded = stored?.conversation ?? shown;
      if (
        reloaded.id !== shown.id ||
        reloaded.journeyId !== shown.journeyId ||
        reloaded.liveIdentity.generation !== shown.liveIdentity.generation ||
        !inspection
      ) {
        return stop(METADATA_CHANGED);
      }
      base = reloaded;
    } catch {
      return stop(METADATA_CHANGED);
    }
    try {
      base = mergeTranscript(base, await inspection);
    } catch (error) {
      return stop(TRANSCRIPT_FAILED + reasonOf(error));
    }

    const files = request.files ?? [];
    if ((desktop && files.length > 0) || files.some((f) => f.journeyId !== journeyId) || files.length > (request.fileLimit ?? 32)) {
      this.pending = null;
      hooks.setDraft(key, returnedText(sent, hooks.draft(key) || composerBefore));
      hooks.files?.(journeyId, files, FILES_CHANGED);
      return false;
    }
    const ids = sendIdentities();
    const user: ConversationMessage = {
      id: ids.userMessageId,
      role: 'user',
      content: sent,
      createdAt: ids.times.user,
      ...(files.length > 0 ? { attachments: files } : {}),
    };
    const placeholder: ConversationMessage = { id: ids.assistantMessageId, role: 'assistant', content: '', createdAt: ids.times.assistant };
    const packet = buildTaskPacket({
      conversation: [...base.messages, user].map((m) => ({ id: m.id, role: m.role, content: m.content, createdAt: m.createdAt })),
      journeyId,
      liveConversation: base.liveIdentity,
      fileAttachments: files.map((f) => ({ absolutePath: f.absolutePath, displayName: f.displayName })),
    });
    const correlation = correlationOf(thread, {
      turnId: ids.turnId,
      runId: ids.runId,
      user: ids.userMessageId,
      assistant: ids.assistantMessageId,
    });
    const added = addTurnMessages(base, { turnId: ids.turnId, runId: ids.runId, user, assistant: placeholder }, timestampNow());
    const startProjection: Conversation = {
      ...added,
      responseModels: {
        ...((added.responseModels ?? {}) as object),
        [placeholder.id]: { provider: request.model.provider, model: request.model.model },
      },
    };
    let authority: TurnRunAuthority;
    try {
      authority = buildRunAuthority(correlation, base, thread);
    } catch (error) {
      return stop(AUTHORITY_FAILED + reasonOf(error));
    }
    const identity: LiveRunIdentity = { kind: 'live', authority: authority as unknown as RunAuthority };
    const registry: RegistryAuthority = { ...authority.eventAuthority, schemaVersion: '0.1.0' };
    const run: RunState = {
      journeyId,
      key,
      workspace: identityWorkspace(identity),
      sent,
      authority,
      settlement: settlementAuthorityOf(authority),
      identity,
      base,
      conversation: startProjection,
      activity: newActivity(),
      text: '',
      raw: '',
      diagnostics: [],
      warningsBeforeWork: [],
      lastError: START_REJECTED,
      started: false,
      working: false,
      admittedSaved: false,
      outcome: null,
      steerable: gate(),
    };
    this.pending = ids.runId;
    this.followed.add(ids.runId);
    this.runs.set(key, run);
    this.deps.occupancy.provisional(registry);
    hooks.notice(key, null);
    this.deps.liveRuns.dispatch({
      type: 'register',
      identity,
      run: { ...newAgentRun({ content: sent, mode: 'live' }, ids.times.run), id: ids.runId },
      assistantMessageId: ids.assistantMessageId,
      providerModel: request.modelLabel,
      conversationSnapshot: startProjection as never,
    });
    hooks.show(startProjection);
    if (!desktop) hooks.files?.(journeyId, null);
    run.files = files;

    try {
      for await (const event of this.deps.runner.run(packet, request.config, authority)) {
        await this.onEvent(run, event);
      }
    } catch (error) {
      if (!run.outcome) run.outcome = 'failed';
      try {
        const record = recordOfRun(await listTurnJournal(this.deps.invoke, journeyId), run.settlement, false);
        if (record?.phase === 'terminal_durable') {
          run.working = true;
          const outcome = turnOutcome(record);
          run.outcome = outcome.kind;
        }
      } catch {
        // The failure below stands.
      }
      run.lastError = reasonOf(error);
      this.deps.liveRuns.dispatch({ type: 'stream_event', identity, event: { type: 'error', message: run.lastError } });
    }
    await this.finish(run);
    return true;
  }

  // Re-attaches to a turn of the shown conversation that the registry holds
  // live (a page before a reload started it): its events from now on, then
  // the same end as a send's. Answers false, doing nothing, when a run of
  // the Journey is busy here or the entry is not exactly that turn's; a
  // failure to build the authority or re-attach becomes a live-run warning.
  async reattach(request: ReattachRequest): Promise<boolean> {
    const { journeyId, thread, entry } = request;
    const shown = request.conversation;
    let key: string;
    try {
      key = request.conversationId ? draftKey(journeyId, request.conversationId) : journeyId;
    } catch {
      return false;
    }
    if (this.pending !== null || this.runs.has(key) || !this.deps.runner.reattach || this.followed.has(entry.runId)) return false;
    const turn = shown.reconciliation.turns.find((t) => t.turnId === entry.turnId);
    if (!turn || turn.runId !== entry.runId) return false;
    const user = shown.messages.find((m) => m.id === turn.harness.userMessageId);
    const workspace = { journeyId, threadId: request.conversationId ? thread.threadId : null };
    const warn = (message: string) => this.deps.liveRuns.dispatch({ type: 'append_warning', workspace, message });
    let authority: TurnRunAuthority;
    try {
      const ids = {
        turnId: turn.turnId,
        runId: entry.runId,
        user: turn.harness.userMessageId ?? '',
        assistant: turn.harness.assistantMessageId ?? '',
      };
      authority = buildRunAuthority(correlationOf(thread, ids), shown, thread);
    } catch {
      warn(SETTLEMENT_AUTHORITY_MISMATCH);
      return false;
    }
    const e = authority.eventAuthority;
    const exact = (Object.keys(e) as (keyof typeof e)[]).every((key) => key === 'schemaVersion' || e[key] === entry[key]);
    if (!exact) return false;
    this.followed.add(entry.runId);
    this.pending = entry.runId;
    let conversation: Conversation;
    try {
      conversation = await this.runConversationOf(shown, e.harnessUserMessageId, e.harnessAssistantMessageId);
    } finally {
      this.pending = null;
    }
    const identity: LiveRunIdentity = { kind: 'live', authority: authority as unknown as RunAuthority };
    const run: RunState = {
      journeyId,
      key,
      workspace: identityWorkspace(identity),
      sent: user?.content ?? '',
      authority,
      settlement: settlementAuthorityOf(authority),
      identity,
      base: conversation,
      conversation,
      activity: newActivity(),
      text: conversation.messages.find((m) => m.id === e.harnessAssistantMessageId)?.content ?? '',
      raw: '',
      diagnostics: [],
      warningsBeforeWork: [],
      lastError: '',
      started: true,
      working: true,
      admittedSaved: true,
      outcome: null,
      steerable: gate(true),
    };
    this.runs.set(key, run);
    this.deps.liveRuns.dispatch({
      type: 'register',
      identity,
      run: { id: entry.runId, status: 'running', startedAt: turn.startedAt, lastRequest: { content: run.sent, mode: 'live' } },
      assistantMessageId: e.harnessAssistantMessageId,
      providerModel: request.modelLabel,
      conversationSnapshot: conversation as never,
    });
    this.deps.liveRuns.dispatch({ type: 'stream_event', identity, event: { type: 'run_status', status: 'working' } });
    if (conversation !== shown) this.deps.hooks.show(conversation);
    try {
      const reinspect = () => void this.deps.occupancy.reinspect().catch(() => undefined);
      const stillLive = async () => {
        const inspection = await this.deps.occupancy.reinspect();
        const lease = inspection?.entries.find((e) => e.authority.runId === entry.runId);
        return !inspection || (!!lease && isLive(lease));
      };
      for await (const event of this.deps.runner.reattach(request.config, authority, reinspect, stillLive)) {
        await this.onEvent(run, event);
      }
    } catch (error) {
      warn(reasonOf(error));
      this.deps.liveRuns.dispatch({ type: 'cleanup', identity });
      this.runs.delete(key);
      return false;
    }
    await this.finish(run);
    return true;
  }

  // The conversation the run goes on in. A session that has not answered
  // yet lets the merge match neither of the turn's messages, so while the
  // shown conversation lacks them the stored one (as the send saved it) is
  // taken.
  private async runConversationOf(shown: Conversation, userId: string, assistantId: string): Promise<Conversation> {
    const holds = (c: Conversation) =>
      c.messages.some((m) => m.id === userId && m.role === 'user') &&
      c.messages.some((m) => m.id === assistantId && m.role === 'assistant');
    if (holds(shown)) return shown;
    const stored = await loadConversation(this.deps.invoke, {
      journeyId: shown.journeyId,
      generation: shown.liveIdentity.generation,
      threadId: shown.id,
    }).catch(() => null);
    const candidate = stored?.conversation;
    return candidate && candidate.id === shown.id && candidate.liveIdentity.generation === shown.liveIdentity.generation && holds(candidate)
      ? candidate
      : shown;
  }

  private update(run: RunState, conversation: Conversation): void {
    run.conversation = conversation;
    this.deps.liveRuns.dispatch({ type: 'conversation_snapshot', identity: run.identity, conversation: conversation as never });
    this.deps.hooks.show(conversation);
  }

  private withPlaceholder(run: RunState, content: string): Conversation {
    const id = run.authority.harnessAssistantMessageId;
    return { ...run.conversation, messages: run.conversation.messages.map((m) => (m.id === id ? { ...m, content } : m)) };
  }

  private async onEvent(run: RunState, event: TurnStreamEvent): Promise<void> {
    const { hooks, liveRuns } = this.deps;
    if (!run.started) {
      run.started = true;
      if (this.pending === run.authority.runId) this.pending = null;
    }
    liveRuns.dispatch({ type: 'stream_event', identity: run.identity, event });
    run.activity = foldActivity(run.activity, event);
    switch (event.type) {
      case 'run_status':
        if (event.status === 'working' && !run.working) {
          run.working = true;
          hooks.attempt?.(run.key, null);
          if (hooks.draft(run.key).trim() === run.sent) {
            hooks.setDraft(run.key, '');
            void hooks.flushDrafts().catch(() => undefined);
          }
          run.admitted = this.saveAdmitted(run).then(() => run.steerable.open(true));
        }
        break;
      case 'message_delta':
      case 'agent_comment_boundary': {
        run.text = accumulateAssistantText(run.text, event);
        const shown = this.withPlaceholder(run, run.persona ? withPersonaLine(run.text, run.persona) : run.text);
        this.update(run, withStatedMode(shown, run.text, String(run.authority.harnessAssistantMessageId), timestampNow()));
        break;
      }
      case 'persona_context': {
        const persona = String((event as { persona?: unknown }).persona ?? '');
        if (persona === '') break;
        run.persona = persona;
        const shown = this.withPlaceholder(run, withPersonaLine(run.text, persona));
        const personas = {
          ...((shown.responsePersonas ?? {}) as Record<string, string>),
          [String(run.authority.harnessAssistantMessageId)]: persona,
        };
        this.update(run, { ...shown, responsePersonas: personas });
        break;
      }
      case 'operation_update': {
        const operation = (event as { operation?: { id?: unknown; output?: unknown } }).operation;
        if (typeof operation?.output !== 'string' || typeof operation.id !== 'string') break;
        const stated = withStatedMode(run.conversation, operation.output, `runtime-${operation.id}`, timestampNow());
        if (stated !== run.conversation) this.update(run, stated);
        break;
      }
      case 'steering_queue': {
        const queued = Array.isArray((event as { queued?: unknown }).queued)
          ? (event as unknown as { queued: unknown[] }).queued.map(String)
          : [];
        this.update(run, deliveredByQueue(run.conversation, run.authority.runId, queued, timestampNow()));
        break;
      }
      case 'raw_output':
        run.raw += String((event as { content?: unknown }).content ?? '');
        break;
      case 'diagnostic':
        run.diagnostics.push(String(event.message));
        break;
      case 'warning':
        if (!run.working) run.warningsBeforeWork.push(String(event.message));
        break;
      case 'error':
        run.lastError = String(event.message);
        break;
      case 'cancelled':
        run.outcome = 'cancelled';
        break;
      case 'done':
        await this.onDone(run);
        break;
      default:
        break;
    }
  }

  private async saveAdmitted(run: RunState): Promise<void> {
    const a = run.authority;
    // The start projection, as it is when work begins.
    const start = run.conversation;
    try {
      await this.deps.coordinator.persistence.run(
        { journeyId: a.journeyId, runId: a.runId, turnId: a.turnId, phase: 'pre_frontier' },
        'save_admitted_projection',
        async () => {
          await saveConversation(this.deps.invoke, start, { mode: 'admitted_pre_frontier', runAuthority: a });
          // Before the queue's next save chooses its mode.
          run.admittedSaved = true;
        },
      );
    } catch (error) {
      const message = `Could not persist the admitted compatibility projection: ${reasonOf(error)}`;
      run.diagnostics.push(message);
      this.deps.liveRuns.dispatch({ type: 'patch', workspace: run.workspace, identity: run.identity, patch: {} });
    }
  }

  private async onDone(run: RunState): Promise<void> {
    await run.admitted;
    if (run.outcome === 'cancelled') return;
    const records = await listTurnJournal(this.deps.invoke, run.journeyId);
    const record = recordOfRun(records, run.settlement, false);
    if (!record) run.outcome = 'failed';
    else {
      const outcome = turnOutcome(record);
      run.outcome = outcome.kind;
      if (outcome.kind !== 'completed') run.working = run.working || record.phase !== 'admitted';
    }
    const open = ((run.conversation.steeringEvidence ?? []) as SteeringEntry[]).some(
      (e) => e.runId === run.authority.runId && ['pending', 'accepted', 'delivered'].includes(e.status),
    );
    if (open) {
      try {
        const entries = readUserEntries(
          await callVia(this.deps, 'load_dedicated_pi_user_entries', {
            journeyId: run.journeyId,
            threadId: run.authority.threadId as string,
            generation: run.authority.generation as number,
            sessionId: run.authority.piSessionId as string,
            sessionFile: run.authority.piSessionFile as string,
          }),
        );
        let next = appliedByPiEntries(run.conversation, run.authority.runId, entries);
        const reason =
          run.outcome === 'cancelled' ? 'cancelled' : run.outcome === 'failed' ? 'provider_failed' : 'settled_without_application';
        next = closeRunCorrections(next, run.authority.runId, reason, timestampNow());
        this.update(run, next);
      } catch (error) {
        this.deps.liveRuns.dispatch({
          type: 'append_warning',
          workspace: run.workspace,
          identity: run.identity,
          message: `Could not reconcile Steering evidence: ${reasonOf(error)}`,
        });
      }
    }
    if (run.outcome === 'completed' && run.raw.trim() !== '') {
      const normalised = normaliseAssistantResponse(run.raw);
      this.update(run, this.withPlaceholder(run, normalised.text));
      this.deps.liveRuns.dispatch({
        type: 'patch',
        workspace: run.workspace,
        identity: run.identity,
        patch: { missionDraft: normalised.missionDraft, safety: normalised.safety },
      });
    }
  }

  private async finish(run: RunState): Promise<void> {
    const { liveRuns, occupancy } = this.deps;
    await run.admitted;
    run.steerable.open(false);
    liveRuns.dispatch({ type: 'stream_finished', identity: run.identity });
    const outcome = run.outcome ?? 'failed';
    const rollback = outcome === 'failed' && !run.working;
    if (!rollback) void occupancy.reinspect().catch(() => undefined);
    try {
      if (rollback) await this.rollBack(run);
      else if (outcome === 'completed') await this.settle(run);
      else await this.interrupt(run, outcome);
    } finally {
      if (this.pending === run.authority.runId) this.pending = null;
      if (this.runs.get(run.key) === run) this.runs.delete(run.key);
    }
  }

  private putBack(run: RunState, notice: string): void {
    const { hooks } = this.deps;
    if (run.files && run.files.length > 0) hooks.files?.(run.journeyId, run.files);
    hooks.setDraft(run.key, returnedText(run.sent, hooks.draft(run.key)));
    void hooks.flushDrafts().catch(() => undefined);
    hooks.notice(run.key, notice);
  }

  private async rollBack(run: RunState): Promise<void> {
    const { liveRuns, hooks, occupancy } = this.deps;
    run.conversation = run.base;
    liveRuns.dispatch({ type: 'conversation_snapshot', identity: run.identity, conversation: run.base as never });
    hooks.show(run.base);
    const reason = [...run.warningsBeforeWork].reverse().find((w) => w.trim() !== '') ?? run.lastError;
    try {
      const inspection = await occupancy.reinspect();
      if (!inspection) throw new Error('rejected_reservation_reinspection_invalid');
      const lease = inspection.entries.find((e) => e.authority.runId === run.authority.runId);
      if (lease?.leasePhase === 'finalizing') await occupancy.releaseLease(run.journeyId, run.authority.runId);
      liveRuns.dispatch({ type: 'cleanup', identity: run.identity });
      this.putBack(run, RETURNED + reason);
    } catch (error) {
      liveRuns.dispatch({ type: 'cleanup', identity: run.identity });
      this.putBack(
        run,
        RETURNED_AFTER_FAILED_ROLLBACK + ([...run.warningsBeforeWork].reverse().find((w) => w.trim() !== '') ?? reasonOf(error)),
      );
    }
  }

  private async interrupt(run: RunState, outcome: 'cancelled' | 'failed'): Promise<void> {
    const { liveRuns, coordinator, ports } = this.deps;
    const a = run.authority;
    const now = timestampNow();
    const placeholder = run.conversation.messages.find((m) => m.id === a.harnessAssistantMessageId);
    const visible = visibleText(placeholder?.content ?? '') !== '';
    const worked = didWork(run.activity);
    let conversation = run.conversation;
    if (!visible && !worked)
      conversation = { ...conversation, messages: conversation.messages.filter((m) => m.id !== a.harnessAssistantMessageId) };
    conversation = {
      ...conversation,
      reconciliation: interruptTurn(
        conversation.reconciliation,
        a.turnId,
        outcome === 'cancelled' ? 'turn_journal_cancelled' : 'turn_journal_failed',
        now,
      ),
    };
    const closed = foldActivity(
      run.activity,
      outcome === 'cancelled'
        ? { type: 'cancelled', message: 'Pi invocation cancelled.' }
        : { type: 'error', message: 'Pi invocation failed.' },
    );
    const fragment = closed.agentCommentBoundaryPending ? undefined : closed.agentComments.at(-1);
    if (worked || (fragment ?? '').trim() !== '') {
      conversation = attachTerminalEvidence(
        conversation,
        buildTerminalEvidence(evidenceIdentity(a), { ...closed, status: outcome }, fragment),
      );
    }
    if (outcome === 'cancelled' && !worked && !visible && (fragment ?? '').trim() === '') this.putBack(run, CANCELLED_BEFORE_ANSWER);
    this.update(run, conversation);
    try {
      const finalised = await coordinator.finalizeInterruptedTurn({ authority: run.settlement, projection: conversation, ports });
      this.update(run, finalised);
    } catch (error) {
      liveRuns.dispatch({ type: 'append_warning', workspace: run.workspace, identity: run.identity, message: reasonOf(error) });
    }
    if (outcome === 'failed') await this.showAttempt(run);
    liveRuns.dispatch({ type: 'finalization_finished', identity: run.identity });
  }

  // After a failed run: the session read again, for the provider's reason
  // when its last entry is an assistant error after the unanswered message.
  private async showAttempt(run: RunState): Promise<void> {
    const s = run.settlement;
    const generation = {
      journeyId: s.journeyId,
      threadId: s.threadId,
      generation: s.generation,
      piSessionId: s.piSessionId,
      piSessionFile: s.piSessionFile,
    };
    try {
      const notice = interruptedAttemptNotice(await inspectTranscript(this.deps.invoke, generation, 'current_segment'));
      if (!notice) return;
      this.deps.hooks.attempt?.(run.key, {
        notice,
        threadId: s.threadId,
        generation: s.generation,
        piSessionId: s.piSessionId,
        turnCount: run.conversation.reconciliation.turns.length,
      });
    } catch (error) {
      logFailure('Could not read the interrupted attempt from the Pi session.', error);
    }
  }

  private async settle(run: RunState): Promise<void> {
    const { liveRuns, coordinator, ports, hooks, invoke } = this.deps;
    const a = run.authority;
    liveRuns.dispatch({ type: 'finalization_started', identity: run.identity });
    coordinator.timing.begin(a.journeyId, { journeyId: a.journeyId, runId: a.runId, turnId: a.turnId, generation: a.generation });
    const closed = foldActivity(run.activity, { type: 'done' });
    const decorate = (projection: Conversation) =>
      closed.operations.length > 0 || closed.reasoningSummaries.length > 0
        ? attachTerminalEvidence(projection, buildTerminalEvidence(evidenceIdentity(a), { ...closed, status: 'completed' }))
        : projection;
    let record: SettlementTimingRecord | undefined;
    try {
      const settled = await coordinator.finalizeCompletedTurn({ authority: run.settlement, projection: run.conversation, decorate, ports });
      this.update(run, settled);
      record = coordinator.timing.end(a.journeyId, 'settled');
    } catch (error) {
      logFailure('Turn settlement failed.', error);
      liveRuns.dispatch({ type: 'append_warning', workspace: run.workspace, identity: run.identity, message: reasonOf(error) });
      record = coordinator.timing.end(a.journeyId, 'failed', error);
    }
    if (record) {
      await callWith(invoke, 'append_settlement_timing', { journeyId: a.journeyId, record }).catch((error: unknown) =>
        console.warn(`settlement timing not recorded for ${a.journeyId}: ${reasonOf(error)}`),
      );
    }
    hooks.settled(record);
    liveRuns.dispatch({ type: 'finalization_finished', identity: run.identity });
  }

  // A save of the running turn's projection, after its admitted save.
  private saveActive(run: RunState, operation: string, conversation: Conversation): Promise<void> {
    const a = run.authority;
    return this.deps.coordinator.persistence.run(
      { journeyId: a.journeyId, runId: a.runId, turnId: a.turnId, phase: 'pre_frontier' },
      operation,
      () =>
        saveConversation(this.deps.invoke, conversation, {
          mode: run.admittedSaved ? 'active_pre_frontier' : 'admitted_pre_frontier',
          runAuthority: a,
        }),
    );
  }

  // Cancels the run of the conversation with that draft key.
  async cancel(key: string): Promise<void> {
    const run = this.runs.get(key);
    if (!run) return;
    try {
      await cancelPiInvocation(this.deps.invoke, { journeyId: run.journeyId, runId: run.authority.runId });
      this.deps.liveRuns.dispatch({ type: 'cancel_requested', identity: run.identity, message: 'Pi invocation cancelled.' });
    } catch (error) {
      this.deps.liveRuns.dispatch({ type: 'stream_event', identity: run.identity, event: { type: 'error', message: reasonOf(error) } });
    }
  }

  // Stages the correction, empties the draft, asks the core and records
  // the answer. Answers false when nothing was staged.
  async steer(key: string, text: string): Promise<boolean> {
    const run = this.runs.get(key);
    if (!run || text.trim() === '' || this.steering.has(key)) return false;
    this.steering.add(key);
    try {
      return await this.steerRun(run, text);
    } finally {
      this.steering.delete(key);
    }
  }

  private async steerRun(run: RunState, text: string): Promise<boolean> {
    const { hooks, liveRuns } = this.deps;
    const warn = (message: string) =>
      liveRuns.dispatch({ type: 'append_warning', workspace: run.workspace, identity: run.identity, message });
    const a = run.authority;
    // A correction sent before the agent began waits for it in the Composer;
    // a run that ends first leaves it there (a rollback returns the sent text
    // before it).
    if (!(await run.steerable.promise)) return false;
    let staged: ReturnType<typeof stageCorrection>;
    try {
      staged = stageCorrection(run.conversation, a.eventAuthority, text, timestampNow());
    } catch (error) {
      warn(`Steering was not staged: ${reasonOf(error)}`);
      return false;
    }
    this.update(run, staged.conversation);
    // What was typed while the correction waited stays.
    if (hooks.draft(run.key).trim() === text.trim()) {
      hooks.setDraft(run.key, '');
      void hooks.flushDrafts().catch(() => undefined);
    }
    void this.saveActive(run, `stage_${staged.entry.requestId}`, run.conversation).catch((error: unknown) =>
      logFailure('Could not persist the staged correction.', error),
    );
    const { entry } = staged;
    let answer: 'accepted' | 'pending' | { rejected: string };
    try {
      answer = await steerPiInvocation(this.deps.invoke, {
        schemaVersion: '0.1.0',
        requestId: entry.requestId,
        sequence: entry.sequence,
        text: entry.text,
        runAuthority: a,
      });
    } catch (error) {
      answer = { rejected: reasonOf(error) };
    }
    try {
      const current = ((run.conversation.steeringEvidence ?? []) as SteeringEntry[]).find((e) => e.requestId === entry.requestId);
      if (!current) answer = { rejected: 'steering_request_missing' };
      else if (current.status === 'pending' && answer !== 'pending') {
        const next =
          answer === 'accepted'
            ? moveCorrection(run.conversation, a.eventAuthority, { requestId: entry.requestId, next: 'accepted' }, timestampNow())
            : moveCorrection(
                run.conversation,
                a.eventAuthority,
                { requestId: entry.requestId, next: 'rejected', rejectionReason: answer.rejected },
                timestampNow(),
              );
        this.update(run, next);
        void this.saveActive(run, `outcome_${entry.requestId}`, next).catch(() =>
          console.warn(`steering outcome not recorded for ${entry.requestId}`),
        );
      }
    } catch {
      console.warn(`steering outcome not recorded for ${entry.requestId}`);
    }
    if (typeof answer === 'object') warn(`Steering was rejected: ${answer.rejected}`);
    return true;
  }
}

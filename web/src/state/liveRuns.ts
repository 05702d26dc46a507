// The agent runs this page is running, one per workspace, changed only
// through the live-run actions; refused actions are kept in a short
// quarantine for inspection.

export interface RunAuthority {
  schemaVersion: string;
  journeyId: string;
  runId: string;
  turnId: string;
  threadId: string;
  harnessConversationId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  solvanConversationId: string;
  activationReceiptActivatedAt: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
  [member: string]: unknown;
}

export type LiveRunIdentity = { kind: 'live'; authority: RunAuthority } | { kind: 'mock'; journeyId: string; runId: string };

export interface Workspace {
  journeyId: string;
  threadId: string | null;
}

// The members of a conversation a snapshot is matched by.
export interface ConversationSnapshot {
  journeyId: string;
  liveIdentity?: {
    journeyId?: string;
    harnessConversationId?: string;
    generation?: number;
    piSessionId?: string;
    piSessionFile?: string;
    solvanConversationId?: string;
    activationReceiptActivatedAt?: string;
  };
  reconciliation?: {
    turns?: { turnId?: string; runId?: string; harness?: { userMessageId?: string; assistantMessageId?: string } }[];
  };
  messages: unknown[];
  [member: string]: unknown;
}

export interface AgentRun {
  id?: string;
  status: 'idle' | 'running' | 'completed' | 'cancelled' | 'failed';
  startedAt?: string;
  completedAt?: string;
  lastRequest?: { content: string; mode: string };
  error?: string;
}

export type TurnStreamEvent =
  | { type: 'run_status'; status: 'starting' | 'working' | 'completed' }
  | { type: 'message_delta'; content: string }
  | { type: 'agent_comment_boundary' }
  | { type: 'diagnostic' | 'warning' | 'error' | 'cancelled'; message: string }
  | { type: 'grammar_update'; missionDraft: unknown; openQuestions: string[] }
  | { type: 'done' }
  | { type: string; [member: string]: unknown };

export interface ActivityRecord {
  status: string;
  operations: unknown[];
  reasoningSummaries: unknown[];
  activityOrder: unknown[];
  events?: TurnStreamEvent[];
}

// The newest messages kept with a run; older ones are only counted.
export const RUN_MESSAGE_LIMIT = 200;

export interface LiveRun {
  journeyId: string;
  workspace: Workspace;
  workspaceKey: string;
  identity?: LiveRunIdentity;
  agentRun: AgentRun;
  isStreaming: boolean;
  isFinalizingTurn: boolean;
  mode: 'live' | 'mock';
  providerModel: string;
  runtimeProjectionMessageId: string;
  runtimeProjection: ActivityRecord;
  streamedAssistantContent: string;
  conversationSnapshot?: ConversationSnapshot;
  warnings: string[];
  diagnostics: string[];
  droppedWarnings: number;
  droppedDiagnostics: number;
  missionDraft?: unknown;
  safety?: unknown;
}

export type QuarantineReason = 'same_workspace_occupied' | 'authority_mismatch' | 'unknown_run';
export interface QuarantineRecord {
  journeyId: string;
  runId: string;
  reason: QuarantineReason;
}

export interface LiveRunStore {
  entries: Record<string, LiveRun>;
  quarantine: QuarantineRecord[];
}

export const QUARANTINE_LIMIT = 20;

export const emptyLiveRunStore = (): LiveRunStore => ({ entries: {}, quarantine: [] });

export function workspaceKey(workspace: Workspace): string {
  return `${workspace.journeyId}|${workspace.threadId ?? ''}`;
}

export function identityWorkspace(identity: LiveRunIdentity): Workspace {
  return identity.kind === 'live'
    ? { journeyId: identity.authority.journeyId, threadId: identity.authority.threadId }
    : { journeyId: identity.journeyId, threadId: null };
}

function identityRunId(identity: LiveRunIdentity): string {
  return identity.kind === 'live' ? identity.authority.runId : identity.runId;
}

const AUTHORITY_MEMBERS = [
  'journeyId',
  'runId',
  'turnId',
  'threadId',
  'generation',
  'piSessionId',
  'solvanConversationId',
  'harnessUserMessageId',
  'harnessAssistantMessageId',
] as const;

export function sameIdentity(a: LiveRunIdentity | undefined, b: LiveRunIdentity | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  if (a.kind === 'mock' && b.kind === 'mock') return a.journeyId === b.journeyId && a.runId === b.runId;
  if (a.kind === 'live' && b.kind === 'live') {
    return AUTHORITY_MEMBERS.every((member) => a.authority[member] === b.authority[member]);
  }
  return false;
}

export function snapshotMatches(snapshot: ConversationSnapshot | undefined, identity: LiveRunIdentity): boolean {
  if (!snapshot) return false;
  if (identity.kind === 'mock') return snapshot.journeyId === identity.journeyId;
  const authority = identity.authority;
  const live = snapshot.liveIdentity;
  const turns = snapshot.reconciliation?.turns;
  if (!live || !Array.isArray(turns)) return false;
  const hasTurn = turns.some(
    (turn) =>
      turn.turnId === authority.turnId &&
      turn.runId === authority.runId &&
      turn.harness?.userMessageId === authority.harnessUserMessageId &&
      turn.harness?.assistantMessageId === authority.harnessAssistantMessageId,
  );
  return (
    hasTurn &&
    snapshot.journeyId === authority.journeyId &&
    live.journeyId === authority.journeyId &&
    live.harnessConversationId === authority.harnessConversationId &&
    live.harnessConversationId === authority.threadId &&
    live.generation === authority.generation &&
    live.piSessionId === authority.piSessionId &&
    live.piSessionFile === authority.piSessionFile &&
    live.solvanConversationId === authority.solvanConversationId &&
    live.activationReceiptActivatedAt === authority.activationReceiptActivatedAt
  );
}

export function isActive(run: LiveRun | undefined): boolean {
  return !!run && (run.isStreaming || run.isFinalizingTurn || run.agentRun.status === 'running');
}

export function emptyLiveRun(workspace: Workspace): LiveRun {
  return {
    journeyId: workspace.journeyId,
    workspace,
    workspaceKey: workspaceKey(workspace),
    agentRun: { status: 'idle' },
    isStreaming: false,
    isFinalizingTurn: false,
    mode: 'mock',
    providerModel: '',
    runtimeProjectionMessageId: '',
    runtimeProjection: { status: 'starting', operations: [], reasoningSummaries: [], activityOrder: [] },
    streamedAssistantContent: '',
    warnings: [],
    diagnostics: [],
    droppedWarnings: 0,
    droppedDiagnostics: 0,
  };
}

// Appends within RUN_MESSAGE_LIMIT, counting what falls off the front.
function appendBounded(list: string[], dropped: number, message: string): [string[], number] {
  const next = [...list, message];
  const over = next.length - RUN_MESSAGE_LIMIT;
  return over > 0 ? [next.slice(over), dropped + over] : [next, dropped];
}

function withWarning(run: LiveRun, message: string): LiveRun {
  const [warnings, droppedWarnings] = appendBounded(run.warnings, run.droppedWarnings, message);
  return { ...run, warnings, droppedWarnings };
}

function withDiagnostic(run: LiveRun, message: string): LiveRun {
  const [diagnostics, droppedDiagnostics] = appendBounded(run.diagnostics, run.droppedDiagnostics, message);
  return { ...run, diagnostics, droppedDiagnostics };
}

// The messages as shown: the kept ones, after a line for those dropped.
export function shownMessages(list: string[], dropped: number): string[] {
  return dropped > 0 ? [`… ${dropped} earlier messages not shown`, ...list] : list;
}

// A stream event moves a running record only.
export function applyToAgentRun(run: AgentRun, event: TurnStreamEvent, now: string): AgentRun {
  if (run.status !== 'running') return run;
  if (event.type === 'cancelled') return { ...run, status: 'cancelled', completedAt: now };
  if (event.type === 'error') return { ...run, status: 'failed', completedAt: now, error: String(event.message) };
  if (event.type === 'done' || (event.type === 'run_status' && event.status === 'completed')) {
    const { error: _error, ...rest } = run;
    return { ...rest, status: 'completed', completedAt: now };
  }
  return run;
}

function applyToActivity(record: ActivityRecord, event: TurnStreamEvent): ActivityRecord {
  const events = [...(record.events ?? []), event];
  if (event.type === 'run_status') return { ...record, status: String(event.status), events };
  if (event.type === 'cancelled' || event.type === 'error') {
    return { ...record, status: event.type === 'error' ? 'failed' : 'cancelled', events };
  }
  if (event.type === 'done' && record.status !== 'failed' && record.status !== 'cancelled') {
    return { ...record, status: 'completed', events };
  }
  return { ...record, events };
}

// Deltas append; a comment boundary closes the comment with a blank line
// unless nothing but white space came so far.
export function accumulateAssistantText(text: string, event: TurnStreamEvent): string {
  if (event.type === 'message_delta') return text + String(event.content);
  if (event.type === 'agent_comment_boundary' && text.trim() !== '') return `${text.trimEnd()}\n\n`;
  return text;
}

export function applyStreamEvent(run: LiveRun, event: TurnStreamEvent, now: string): LiveRun {
  let next: LiveRun = {
    ...run,
    agentRun: applyToAgentRun(run.agentRun, event, now),
    runtimeProjection: applyToActivity(run.runtimeProjection, event),
    streamedAssistantContent: accumulateAssistantText(run.streamedAssistantContent, event),
  };
  if (event.type === 'run_status' && event.status === 'completed') {
    next = { ...next, isStreaming: false, isFinalizingTurn: true };
  }
  if (event.type === 'diagnostic') next = withDiagnostic(next, String(event.message));
  if (event.type === 'grammar_update') {
    const questions = Array.isArray(event.openQuestions) ? event.openQuestions.map(String) : [];
    next = { ...next, missionDraft: event.missionDraft, warnings: questions.slice(-RUN_MESSAGE_LIMIT), droppedWarnings: 0 };
  }
  if (event.type === 'warning' || event.type === 'cancelled' || event.type === 'error') {
    next = withWarning(next, String(event.message));
  }
  return next;
}

export type LiveRunAction =
  | {
      type: 'register';
      identity: LiveRunIdentity;
      run: AgentRun;
      assistantMessageId: string;
      providerModel: string;
      conversationSnapshot?: ConversationSnapshot;
    }
  | { type: 'stream_event'; identity: LiveRunIdentity; event: TurnStreamEvent; now?: string }
  | { type: 'conversation_snapshot'; identity: LiveRunIdentity; conversation: ConversationSnapshot }
  | { type: 'patch'; workspace: Workspace; identity?: LiveRunIdentity; patch: Partial<LiveRun> }
  | { type: 'append_warning'; workspace: Workspace; identity?: LiveRunIdentity; message: string }
  | { type: 'stream_started' | 'stream_finished'; identity: LiveRunIdentity }
  | { type: 'cancel_requested'; identity: LiveRunIdentity; message: string; now?: string }
  | { type: 'finalization_started' | 'finalization_finished'; identity: LiveRunIdentity }
  | { type: 'cleanup'; identity: LiveRunIdentity }
  | { type: 'reset'; workspace: Workspace };

function quarantined(store: LiveRunStore, journeyId: string, runId: string, reason: QuarantineReason): LiveRunStore {
  return { ...store, quarantine: [...store.quarantine, { journeyId, runId, reason }].slice(-QUARANTINE_LIMIT) };
}

function withEntry(store: LiveRunStore, run: LiveRun): LiveRunStore {
  return { ...store, entries: { ...store.entries, [run.workspaceKey]: run } };
}

function withoutEntry(store: LiveRunStore, key: string): LiveRunStore {
  const { [key]: _gone, ...entries } = store.entries;
  return { ...store, entries };
}

export function liveRunReducer(store: LiveRunStore, action: LiveRunAction): LiveRunStore {
  if (action.type === 'reset') {
    const key = workspaceKey(action.workspace);
    const entry = store.entries[key];
    return entry && !isActive(entry) ? withoutEntry(store, key) : store;
  }
  if (action.type === 'patch' || action.type === 'append_warning') {
    const key = workspaceKey(action.workspace);
    const entry = store.entries[key] ?? emptyLiveRun(action.workspace);
    if (action.identity && !sameIdentity(action.identity, entry.identity)) {
      return quarantined(
        store,
        action.workspace.journeyId,
        identityRunId(action.identity),
        entry.identity ? 'authority_mismatch' : 'unknown_run',
      );
    }
    const next = action.type === 'patch' ? { ...entry, ...action.patch } : withWarning(entry, action.message);
    return withEntry(store, next);
  }
  const identity = action.identity;
  const workspace = identityWorkspace(identity);
  const key = workspaceKey(workspace);
  const entry = store.entries[key];
  if (action.type === 'register') {
    if (isActive(entry)) return quarantined(store, workspace.journeyId, identityRunId(identity), 'same_workspace_occupied');
    const fresh: LiveRun = {
      ...emptyLiveRun(workspace),
      identity,
      agentRun: action.run,
      isStreaming: true,
      mode: identity.kind,
      providerModel: action.providerModel,
      runtimeProjectionMessageId: action.assistantMessageId,
    };
    if (snapshotMatches(action.conversationSnapshot, identity)) fresh.conversationSnapshot = action.conversationSnapshot;
    return withEntry(store, fresh);
  }
  if (!entry) return quarantined(store, workspace.journeyId, identityRunId(identity), 'unknown_run');
  if (!sameIdentity(entry.identity, identity)) {
    return quarantined(store, workspace.journeyId, identityRunId(identity), 'authority_mismatch');
  }
  switch (action.type) {
    case 'stream_event':
      return withEntry(store, applyStreamEvent(entry, action.event, action.now ?? new Date().toISOString()));
    case 'conversation_snapshot':
      if (!snapshotMatches(action.conversation, identity)) {
        return quarantined(store, workspace.journeyId, identityRunId(identity), 'authority_mismatch');
      }
      return withEntry(store, { ...entry, conversationSnapshot: action.conversation });
    case 'stream_started':
    case 'stream_finished':
      return withEntry(store, { ...entry, isStreaming: action.type === 'stream_started' });
    case 'cancel_requested': {
      const now = action.now ?? new Date().toISOString();
      const agentRun: AgentRun =
        entry.agentRun.status === 'running' ? { ...entry.agentRun, status: 'cancelled', completedAt: now } : entry.agentRun;
      const runtimeProjection = applyToActivity(entry.runtimeProjection, { type: 'cancelled', message: action.message });
      return withEntry(store, { ...entry, agentRun, runtimeProjection });
    }
    case 'finalization_started':
    case 'finalization_finished':
      return withEntry(store, { ...entry, isFinalizingTurn: action.type === 'finalization_started' });
    case 'cleanup':
      return isActive(entry) ? store : withoutEntry(store, key);
  }
}

// Queries.

export function journeyEntries(store: LiveRunStore, journeyId: string): LiveRun[] {
  return Object.values(store.entries)
    .filter((run) => run.journeyId === journeyId)
    .sort((a, b) => (a.workspaceKey < b.workspaceKey ? -1 : a.workspaceKey > b.workspaceKey ? 1 : 0));
}

export function activeCount(store: LiveRunStore): number {
  return Object.values(store.entries).filter(isActive).length;
}

export function anyActive(store: LiveRunStore): boolean {
  return activeCount(store) > 0;
}

export function journeyRuntimePhase(
  store: LiveRunStore,
  journeyId: string,
): { phase: 'finalizing'; identity?: LiveRunIdentity } | { phase: 'running' } | null {
  const entries = journeyEntries(store, journeyId);
  const finalizing = entries.find((run) => run.isFinalizingTurn);
  if (finalizing) return { phase: 'finalizing', identity: finalizing.identity };
  if (entries.some((run) => run.isStreaming || run.agentRun.status === 'running')) return { phase: 'running' };
  return null;
}

function snapshotGeneration(snapshot: ConversationSnapshot): number | undefined {
  return snapshot.liveIdentity?.generation;
}

// The first active entry of the Journey's thread `threadId`, in
// workspace-key order, whose snapshot is of `generation` and matches its
// identity.
export function liveSnapshotOf(
  store: LiveRunStore,
  journeyId: string,
  threadId: string | null,
  generation: number | undefined,
): ConversationSnapshot | undefined {
  for (const run of journeyEntries(store, journeyId)) {
    const snapshot = run.conversationSnapshot;
    if (
      isActive(run) &&
      run.workspace.threadId === threadId &&
      snapshot &&
      run.identity &&
      snapshotGeneration(snapshot) === generation &&
      snapshotMatches(snapshot, run.identity)
    ) {
      return snapshot;
    }
  }
  return undefined;
}

export interface SelectedRuntimeView {
  selectedRuntime: LiveRun;
  conversation: ConversationSnapshot | undefined;
  messages: unknown[];
  warnings: string[];
  diagnostics: string[];
  solvanCommitError: string | undefined;
  runtimeBusy: boolean;
  cancelVisible: boolean;
  draftEditable: boolean;
  sendBlocked: boolean;
  attachmentsBlocked: boolean;
}

export interface RuntimeSelection {
  journeyId: string;
  threadId: string | null;
  // For the Journey itself (no thread id): its own thread's id when known,
  // so that a run of one of its other conversations is not taken for it.
  ownThreadId?: string | null;
  loadedConversation?: ConversationSnapshot & { liveIdentity?: { harnessConversationId?: string } };
  solvanCommitErrors?: Record<string, string>;
}

export function selectRuntimeView(store: LiveRunStore, selection: RuntimeSelection): SelectedRuntimeView {
  const { journeyId, threadId } = selection;
  let selectedRuntime: LiveRun;
  if (threadId !== null) {
    const workspace = { journeyId, threadId };
    selectedRuntime = store.entries[workspaceKey(workspace)] ?? emptyLiveRun(workspace);
  } else {
    const own = selection.ownThreadId;
    const active = journeyEntries(store, journeyId).filter((run) => isActive(run) && (!own || run.workspace.threadId === own));
    selectedRuntime =
      store.entries[workspaceKey({ journeyId, threadId: null })] ??
      (active.length === 1 ? active[0]! : emptyLiveRun({ journeyId, threadId: null }));
  }
  let conversation: ConversationSnapshot | undefined;
  const own = selectedRuntime.conversationSnapshot;
  if (own && (threadId === null || selectedRuntime.workspace.threadId === threadId)) {
    conversation = liveSnapshotOf(store, journeyId, selectedRuntime.workspace.threadId, snapshotGeneration(own));
  }
  if (!conversation) {
    const loaded = selection.loadedConversation;
    if (loaded && loaded.journeyId === journeyId && (threadId === null || loaded.liveIdentity?.harnessConversationId === threadId)) {
      conversation = loaded;
    }
  }
  const runtimeBusy = anyActive(store);
  return {
    selectedRuntime,
    conversation,
    messages: conversation?.messages ?? [],
    warnings: shownMessages(selectedRuntime.warnings, selectedRuntime.droppedWarnings),
    diagnostics: shownMessages(selectedRuntime.diagnostics, selectedRuntime.droppedDiagnostics),
    solvanCommitError: selection.solvanCommitErrors?.[journeyId],
    runtimeBusy,
    cancelVisible: selectedRuntime.mode === 'live' && selectedRuntime.agentRun.status === 'running' && !!selectedRuntime.identity,
    draftEditable: true,
    sendBlocked: isActive(selectedRuntime),
    attachmentsBlocked: runtimeBusy,
  };
}

// The store the page's parts share: every change goes through `dispatch`.
export class LiveRuns {
  private state: LiveRunStore = emptyLiveRunStore();
  private readonly listeners = new Set<() => void>();

  readonly getSnapshot = (): LiveRunStore => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  dispatch(action: LiveRunAction): void {
    const next = liveRunReducer(this.state, action);
    if (next === this.state) return;
    this.state = next;
    this.listeners.forEach((listener) => listener());
  }
}

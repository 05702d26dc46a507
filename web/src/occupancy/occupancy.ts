// What the page knows of the core's process registry: the accepted
// inspection, whether a workspace may start a run, and the lease release
// that ends a settlement's hold on it.
import { reasonOf } from '../state/log';
import { isPlainObject } from '../state/text';
import type { Invoke } from '../conversation/persistence';
import type { PiProcessEventAuthority } from '../turn/dispatcher';
import { callWith } from '../shell/commands';

export type LeasePhase = 'reserved' | 'running' | 'finalizing';
export type CapacityState = 'reserved' | 'running' | 'released';
export type TerminalState = 'open' | 'completed' | 'cancelled' | 'spawn_failed' | 'process_died';
export type ChildLiveness = 'running' | 'exited' | 'absent' | 'unknown';

// A lease's authority: the members of a run's event authority.
export type RegistryAuthority = PiProcessEventAuthority & { schemaVersion: '0.1.0' };

export interface LeaseEntry {
  authority: RegistryAuthority;
  leasePhase: LeasePhase;
  processCapacityState: CapacityState;
  cancellationState: 'none' | 'requested';
  terminalState: TerminalState;
  childLiveness?: ChildLiveness;
}

export interface RegistryInspection {
  schemaVersion: '0.1.0';
  limit: 1 | 2 | 4;
  journeyWorkspaceShare: number;
  processCapacityInUse: number;
  entries: LeaseEntry[];
}

export interface NativeOccupancy {
  status: 'unknown' | 'reconciling' | 'known';
  requestId: number | null;
  limit: number | null;
  journeyWorkspaceShare: number | null;
  processCapacityInUse: number | null;
  entries: LeaseEntry[];
  diagnostic: string | null;
}

export const INITIAL_OCCUPANCY: NativeOccupancy = {
  status: 'unknown',
  requestId: null,
  limit: null,
  journeyWorkspaceShare: null,
  processCapacityInUse: null,
  entries: [],
  diagnostic: null,
};

const AUTHORITY_IDS = [
  'journeyId',
  'runId',
  'turnId',
  'threadId',
  'piSessionId',
  'solvanConversationId',
  'harnessUserMessageId',
  'harnessAssistantMessageId',
] as const;
const AUTHORITY_KEYS = ['schemaVersion', 'generation', ...AUTHORITY_IDS];
const ENTRY_KEYS = ['authority', 'leasePhase', 'processCapacityState', 'cancellationState', 'terminalState', 'childLiveness'];
const INSPECTION_KEYS = ['schemaVersion', 'limit', 'journeyWorkspaceShare', 'processCapacityInUse', 'entries'];
const REGISTRY_ID = /^[A-Za-z0-9][A-Za-z0-9._:@/+-]{0,511}$/;

const whole = (value: unknown, min: number, max: number): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;

function exactKeys(value: Record<string, unknown>, allowed: readonly string[], required: readonly string[]): boolean {
  return Object.keys(value).every((key) => allowed.includes(key)) && required.every((key) => key in value);
}

function acceptAuthority(value: unknown): boolean {
  if (!isPlainObject(value) || !exactKeys(value, AUTHORITY_KEYS, AUTHORITY_KEYS)) return false;
  if (value.schemaVersion !== '0.1.0' || !whole(value.generation, 1, 1_000_000_000)) return false;
  return AUTHORITY_IDS.every((key) => typeof value[key] === 'string' && REGISTRY_ID.test(value[key] as string));
}

function acceptEntry(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  if (!exactKeys(value, ENTRY_KEYS, ENTRY_KEYS.slice(0, 5))) return false;
  if (!acceptAuthority(value.authority)) return false;
  const { leasePhase, processCapacityState: capacity, cancellationState: cancellation, terminalState: terminal } = value;
  if (!['reserved', 'running', 'finalizing'].includes(leasePhase as string)) return false;
  if (!['reserved', 'running', 'released'].includes(capacity as string)) return false;
  if (cancellation !== 'none' && cancellation !== 'requested') return false;
  if (!['open', 'completed', 'cancelled', 'spawn_failed', 'process_died'].includes(terminal as string)) return false;
  if ('childLiveness' in value && !['running', 'exited', 'absent', 'unknown'].includes(value.childLiveness as string)) return false;
  if (leasePhase === 'reserved' && (capacity !== 'reserved' || terminal !== 'open')) return false;
  if (leasePhase === 'running' && (capacity !== 'running' || terminal !== 'open')) return false;
  if (leasePhase === 'finalizing' && (capacity !== 'released' || terminal === 'open')) return false;
  if (terminal === 'cancelled' && cancellation !== 'requested') return false;
  if (terminal === 'completed' && cancellation !== 'none') return false;
  return true;
}

export function workspaceKey(journeyId: string, threadId: string | null | undefined): string {
  return `${journeyId}|${threadId ?? ''}`;
}

function sortEntries(entries: LeaseEntry[]): LeaseEntry[] {
  const compare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return [...entries].sort(
    (a, b) => compare(a.authority.journeyId, b.authority.journeyId) || compare(a.authority.threadId, b.authority.threadId),
  );
}

// The inspection when every rule holds, else null.
export function acceptInspection(value: unknown): RegistryInspection | null {
  if (!isPlainObject(value) || !exactKeys(value, INSPECTION_KEYS, INSPECTION_KEYS)) return null;
  const { limit, journeyWorkspaceShare, processCapacityInUse, entries } = value;
  if (value.schemaVersion !== '0.1.0' || (limit !== 1 && limit !== 2 && limit !== 4)) return null;
  if (!whole(journeyWorkspaceShare, 1, 16) || !whole(processCapacityInUse, 0, limit)) return null;
  if (!Array.isArray(entries) || entries.length > limit || !entries.every(acceptEntry)) return null;
  const typed = entries as LeaseEntry[];
  const keys = new Set(typed.map((e) => workspaceKey(e.authority.journeyId, e.authority.threadId)));
  const runs = new Set(typed.map((e) => e.authority.runId));
  if (keys.size !== typed.length || runs.size !== typed.length) return null;
  if (typed.filter((e) => e.processCapacityState !== 'released').length !== processCapacityInUse) return null;
  return structuredClone({ ...(value as unknown as RegistryInspection), entries: sortEntries(typed) });
}

export function isLive(entry: LeaseEntry): boolean {
  return (
    entry.terminalState === 'open' &&
    (entry.leasePhase === 'reserved' || entry.leasePhase === 'running') &&
    (entry.processCapacityState === 'reserved' || entry.processCapacityState === 'running')
  );
}

// The page is busy while a turn is being started, a live run is active, or
// the occupancy is not yet known or holds a live registry entry.
export function pageBusy(state: {
  startingTurn: boolean;
  liveRunActive: boolean;
  occupancy: NativeOccupancy;
  occupancyKnownOnce: boolean;
}): boolean {
  const { occupancy } = state;
  return (
    state.startingTurn ||
    state.liveRunActive ||
    !state.occupancyKnownOnce ||
    occupancy.status === 'unknown' ||
    occupancy.entries.some(isLive)
  );
}

// The Journey's live entries, in every workspace of it.
export function liveEntriesOf(occupancy: NativeOccupancy, journeyId: string): LeaseEntry[] {
  return occupancy.entries.filter((e) => e.authority.journeyId === journeyId && isLive(e));
}

// The workspace's entry; for the Journey itself (no thread id) its single
// live entry when there is exactly one.
export function entryOfWorkspace(occupancy: NativeOccupancy, journeyId: string, threadId: string | null): LeaseEntry | undefined {
  if (threadId) {
    const key = workspaceKey(journeyId, threadId);
    return occupancy.entries.find((e) => workspaceKey(e.authority.journeyId, e.authority.threadId) === key);
  }
  const live = liveEntriesOf(occupancy, journeyId);
  return live.length === 1 ? live[0] : undefined;
}

export type AdmissionRefusal = 'inspection_unknown' | 'same_workspace_occupied' | 'journey_share_exceeded' | 'global_capacity_reached';
export type NativeAdmission = { allowed: true } | { allowed: false; reason: AdmissionRefusal };

export function admission(occupancy: NativeOccupancy, journeyId: string, threadId: string | null): NativeAdmission {
  const { limit, journeyWorkspaceShare: share, processCapacityInUse: inUse } = occupancy;
  if (occupancy.status !== 'known' || limit === null || share === null || inUse === null) {
    return { allowed: false, reason: 'inspection_unknown' };
  }
  const entry = entryOfWorkspace(occupancy, journeyId, threadId);
  if (entry && isLive(entry)) return { allowed: false, reason: 'same_workspace_occupied' };
  const journeyLive = liveEntriesOf(occupancy, journeyId).length;
  if (journeyLive >= share) return { allowed: false, reason: 'journey_share_exceeded' };
  if (inUse >= limit) return { allowed: false, reason: 'global_capacity_reached' };
  return { allowed: true };
}

function joinNames(names: string[]): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The title and sentence of a refused admission. `names` are the Journey's
// live workspaces as the person knows them, when known.
export function admissionText(reason: AdmissionRefusal, names?: string[]): { title: string; text: string } {
  switch (reason) {
    case 'inspection_unknown':
      return { title: 'Checking native operation occupancy', text: 'Checking native operation occupancy before starting.' };
    case 'same_workspace_occupied':
      return { title: 'This conversation is already working', text: 'This conversation already has native work in progress.' };
    case 'journey_share_exceeded': {
      const list = names && names.length > 0 ? ` — ${joinNames(names)}` : '';
      return {
        title: 'This Journey is running all it can at once',
        text: `This Journey is already running as much work as it can at once${list}. Send becomes available when one of them finishes.`,
      };
    }
    case 'global_capacity_reached':
      return {
        title: 'Global Pi capacity occupied',
        text: 'All native Pi slots are in use. Starting becomes available once one is free. Native admission remains the atomic capacity authority.',
      };
  }
}

// A live workspace's name in the share refusal.
export function workspaceName(entry: LeaseEntry, ownThreadId: string | null, titles: Record<string, string>): string {
  if (ownThreadId !== null && entry.authority.threadId === ownThreadId) return "this Journey's own workspace";
  const title = titles[entry.authority.threadId];
  return title ? `“${title}”` : entry.authority.threadId;
}

export const RUNTIME_UNBOUND_START = 'Connect and validate a Solvan installation in Runtime Settings to start this Journey.';

export type SendCondition =
  | 'conversation_authority_unavailable'
  | 'live_turn'
  | 'runtime_unbound'
  | 'native_authority_unknown'
  | 'journey_lease_occupied'
  | 'native_capacity_full'
  | 'recovery_inspection'
  | 'compaction_active'
  | 'sync_pending'
  | 'ready';

export type RecoveryAction =
  | 'inspect_conversation_authority'
  | 'wait_for_live_turn'
  | 'configure_runtime'
  | 'inspect_native_authority'
  | 'wait_for_journey_lease'
  | 'wait_for_native_capacity'
  | 'wait_for_recovery_inspection'
  | 'wait_for_compaction'
  | 'retry_solvan_sync';

export interface SendAvailability {
  condition: SendCondition;
  canDraft: true;
  canSend: boolean;
  canStartNewConversation: boolean;
  canResetAgentContext: boolean;
  recoveryActions: RecoveryAction[];
}

export interface SendAvailabilityInput {
  threadReady: boolean;
  liveTurn: boolean;
  runtimeValidated: boolean;
  admission: NativeAdmission;
  restartInProgress: boolean;
  compactionActive: boolean;
  syncPending: boolean;
}

function availability(
  condition: SendCondition,
  action: RecoveryAction | null,
  allowed: { send?: boolean; newConversation?: boolean; reset?: boolean } = {},
): SendAvailability {
  return {
    condition,
    canDraft: true,
    canSend: allowed.send ?? false,
    canStartNewConversation: allowed.newConversation ?? false,
    canResetAgentContext: allowed.reset ?? false,
    recoveryActions: action ? [action] : [],
  };
}

export function sendAvailability(input: SendAvailabilityInput): SendAvailability {
  const refusal = input.admission.allowed ? null : input.admission.reason;
  if (!input.threadReady) return availability('conversation_authority_unavailable', 'inspect_conversation_authority');
  if (input.liveTurn) return availability('live_turn', 'wait_for_live_turn');
  if (!input.runtimeValidated) return availability('runtime_unbound', 'configure_runtime', { newConversation: true });
  if (refusal === 'inspection_unknown') return availability('native_authority_unknown', 'inspect_native_authority');
  if (refusal === 'same_workspace_occupied' || refusal === 'journey_share_exceeded') {
    return availability('journey_lease_occupied', 'wait_for_journey_lease');
  }
  if (refusal === 'global_capacity_reached') {
    return availability('native_capacity_full', 'wait_for_native_capacity', { newConversation: true, reset: true });
  }
  if (input.restartInProgress) return availability('recovery_inspection', 'wait_for_recovery_inspection');
  if (input.compactionActive) return availability('compaction_active', 'wait_for_compaction');
  const all = { send: true, newConversation: true, reset: true };
  if (input.syncPending) return availability('sync_pending', 'retry_solvan_sync', all);
  return availability('ready', null, all);
}

export const INSPECTION_INVALID = 'Native Pi invocation occupancy inspection was invalid.';
export const INSPECTION_FAILED = 'Could not inspect native Pi invocation occupancy: ';
export const CLEANUP_MISMATCH = 'Native Pi invocation cleanup returned mismatched authority.';
export const CLEANUP_REINSPECTION_INVALID = 'Native Pi invocation cleanup reinspection was invalid.';
export const CLEANUP_UNCONFIRMED = 'Could not confirm native Pi invocation cleanup: ';

function known(inspection: RegistryInspection): NativeOccupancy {
  return {
    status: 'known',
    requestId: null,
    limit: inspection.limit,
    journeyWorkspaceShare: inspection.journeyWorkspaceShare,
    processCapacityInUse: inspection.processCapacityInUse,
    entries: inspection.entries,
    diagnostic: null,
  };
}

// The page's occupancy: every inspection carries a request number and an
// answer under an older number changes nothing.
export class OccupancyStore {
  private state: NativeOccupancy = INITIAL_OCCUPANCY;
  private nextRequest = 0;
  private everKnown = false;
  private readonly listeners = new Set<(occupancy: NativeOccupancy) => void>();

  constructor(private readonly invoke: Invoke) {}

  get occupancy(): NativeOccupancy {
    return this.state;
  }

  get knownOnce(): boolean {
    return this.everKnown;
  }

  subscribe(listener: (occupancy: NativeOccupancy) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(next: NativeOccupancy): void {
    this.state = next;
    if (next.status === 'known') this.everKnown = true;
    for (const listener of [...this.listeners]) listener(next);
  }

  private begin(): number {
    this.nextRequest += 1;
    this.set({ ...this.state, status: 'reconciling', requestId: this.nextRequest, diagnostic: null });
    return this.nextRequest;
  }

  private current(request: number): boolean {
    return this.state.status === 'reconciling' && this.state.requestId === request;
  }

  private unknown(diagnostic: string): void {
    this.set({ ...this.state, status: 'unknown', requestId: null, diagnostic });
  }

  // The accepted inspection, or undefined when it was refused, failed or overtaken.
  async reinspect(): Promise<RegistryInspection | undefined> {
    const request = this.begin();
    let answer: unknown;
    try {
      answer = await callWith(this.invoke, 'inspect_pi_invocations');
    } catch (error) {
      if (this.current(request)) this.unknown(INSPECTION_FAILED + reasonOf(error));
      return undefined;
    }
    if (!this.current(request)) return undefined;
    const inspection = acceptInspection(answer);
    if (!inspection) {
      this.unknown(INSPECTION_INVALID);
      return undefined;
    }
    this.set(known(inspection));
    return inspection;
  }

  async releaseLease(journeyId: string, runId: string): Promise<void> {
    this.begin();
    try {
      const answer = await callWith(this.invoke, 'release_pi_invocation_lease', { journeyId, runId });
      const ok =
        isPlainObject(answer) &&
        exactKeys(answer, ['journeyId', 'runId', 'status'], ['journeyId', 'runId', 'status']) &&
        answer.journeyId === journeyId &&
        answer.runId === runId &&
        (answer.status === 'released' || answer.status === 'already_released');
      if (!ok) throw new Error(CLEANUP_MISMATCH);
      const inspection = acceptInspection(await callWith(this.invoke, 'inspect_pi_invocations'));
      if (!inspection) throw new Error(CLEANUP_REINSPECTION_INVALID);
      this.nextRequest += 1;
      this.set(known(inspection));
    } catch (error) {
      this.nextRequest += 1;
      this.unknown(CLEANUP_UNCONFIRMED + reasonOf(error));
      throw error;
    }
  }

  // The send flow's own entry for its run until the next inspection.
  provisional(authority: RegistryAuthority): void {
    const key = workspaceKey(authority.journeyId, authority.threadId);
    const entries = this.state.entries.filter((e) => workspaceKey(e.authority.journeyId, e.authority.threadId) !== key);
    entries.push({
      authority: { ...authority },
      leasePhase: 'reserved',
      processCapacityState: 'reserved',
      cancellationState: 'none',
      terminalState: 'open',
    });
    this.set({
      ...this.state,
      entries: sortEntries(entries),
      processCapacityInUse: entries.filter((e) => e.processCapacityState !== 'released').length,
    });
  }
}

import { describe, expect, it } from 'vitest';
import {
  acceptInspection,
  admission,
  admissionText,
  INITIAL_OCCUPANCY,
  OccupancyStore,
  pageBusy,
  sendAvailability,
  type NativeAdmission,
  type NativeOccupancy,
  type SendAvailabilityInput,
  workspaceName,
} from './occupancy';

function entry(n: number, overrides: Record<string, unknown> = {}, thread = `thread-${n}`, journey = 'jny') {
  return {
    authority: {
      schemaVersion: '0.1.0',
      journeyId: journey,
      runId: `run-${n}`,
      turnId: `turn-${n}`,
      threadId: thread,
      generation: 1,
      piSessionId: `pi-${n}`,
      solvanConversationId: `sv-${n}`,
      harnessUserMessageId: `u-${n}`,
      harnessAssistantMessageId: `a-${n}`,
    },
    leasePhase: 'running',
    processCapacityState: 'running',
    cancellationState: 'none',
    terminalState: 'open',
    ...overrides,
  };
}

function inspection(entries: unknown[], overrides: Record<string, unknown> = {}) {
  const inUse = (entries as { processCapacityState: string }[]).filter((e) => e.processCapacityState !== 'released').length;
  return { schemaVersion: '0.1.0', limit: 4, journeyWorkspaceShare: 2, processCapacityInUse: inUse, entries, ...overrides };
}

const finalizing = { leasePhase: 'finalizing', processCapacityState: 'released', terminalState: 'completed' };

describe('accepting a registry inspection', () => {
  it.each([
    ['an empty registry', inspection([]), true],
    ['limit 3', inspection([], { limit: 3 }), false],
    ['a finalizing lease with terminal "open"', inspection([entry(1, { ...finalizing, terminalState: 'open' })]), false],
    ['a finalizing lease that ended', inspection([entry(1, finalizing)]), true],
    ['duplicate run ids', inspection([entry(1), { ...entry(2), authority: { ...entry(2).authority, runId: 'run-1' } }]), false],
    ['duplicate workspaces', inspection([entry(1), entry(2, {}, 'thread-1')]), false],
    ['a count that is not the held capacity', inspection([entry(1)], { processCapacityInUse: 0 }), false],
    ['more entries than the limit', inspection([entry(1), entry(2)], { limit: 1 }), false],
    ['an unknown member', inspection([], { extra: true }), false],
    ['an entry with an unknown member', inspection([entry(1, { note: 'x' })]), false],
    ['a cancelled lease without a cancellation request', inspection([entry(1, { ...finalizing, terminalState: 'cancelled' })]), false],
    ['a completed lease with a cancellation request', inspection([entry(1, { ...finalizing, cancellationState: 'requested' })]), false],
    ['an id with white space', inspection([{ ...entry(1), authority: { ...entry(1).authority, runId: ' run' } }]), false],
    ['generation 0', inspection([{ ...entry(1), authority: { ...entry(1).authority, generation: 0 } }]), false],
    ['an unknown child liveness', inspection([entry(1, { childLiveness: 'zombie' })]), false],
    ['a share of 17', inspection([], { journeyWorkspaceShare: 17 }), false],
  ])('%s', (_name, value, accepted) => {
    expect(acceptInspection(value) !== null).toBe(accepted);
  });

  it('sorts the entries by Journey and thread', () => {
    const accepted = acceptInspection(inspection([entry(1, {}, 'b', 'z'), entry(2, {}, 'b', 'a'), entry(3, {}, 'a', 'a')]))!;
    expect(accepted.entries.map((e) => `${e.authority.journeyId}|${e.authority.threadId}`)).toEqual(['a|a', 'a|b', 'z|b']);
  });
});

function known(entries: unknown[], overrides: Record<string, unknown> = {}): NativeOccupancy {
  const accepted = acceptInspection(inspection(entries, overrides))!;
  return { ...INITIAL_OCCUPANCY, status: 'known', ...accepted, requestId: null, diagnostic: null };
}

describe('the page is busy', () => {
  const idle = { startingTurn: false, liveRunActive: false, occupancyKnownOnce: true };
  it.each([
    ['nothing running', idle, known([]), false],
    ['a finished lease', idle, known([entry(1, finalizing)]), false],
    ['a turn being started', { ...idle, startingTurn: true }, known([]), true],
    ['an active live run', { ...idle, liveRunActive: true }, known([]), true],
    ['occupancy never known', { ...idle, occupancyKnownOnce: false }, INITIAL_OCCUPANCY, true],
    ['occupancy unknown after a failed inspection', idle, { ...known([]), status: 'unknown' as const }, true],
    ['a live registry entry of another page', idle, known([entry(1)]), true],
  ])('%s', (_name, state, occupancy, busy) => {
    expect(pageBusy({ ...state, occupancy })).toBe(busy);
  });
});

describe('admission', () => {
  it.each([
    ['unknown occupancy', INITIAL_OCCUPANCY, 'thread-9', 'inspection_unknown'],
    ['a live entry in the workspace', known([entry(1)]), 'thread-1', 'same_workspace_occupied'],
    ['the Journey at its share', known([entry(1), entry(2)]), 'thread-9', 'journey_share_exceeded'],
    [
      'all slots used',
      known([entry(1, {}, 't', 'other'), entry(2)], { limit: 2, journeyWorkspaceShare: 2 }),
      'thread-9',
      'global_capacity_reached',
    ],
    ['a finalizing lease in the workspace', known([entry(1, finalizing)]), 'thread-1', null],
  ])('%s', (_name, occupancy, thread, refusal) => {
    const result = admission(occupancy, 'jny', thread);
    expect(result.allowed ? null : result.reason).toBe(refusal);
  });

  it("takes the Journey's single live entry for a selection without a thread", () => {
    expect(admission(known([entry(1)]), 'jny', null)).toEqual({ allowed: false, reason: 'same_workspace_occupied' });
  });

  it.each([
    ['inspection_unknown', 'Checking native operation occupancy', 'Checking native operation occupancy before starting.'],
    ['same_workspace_occupied', 'This conversation is already working', 'This conversation already has native work in progress.'],
    [
      'journey_share_exceeded',
      'This Journey is running all it can at once',
      'This Journey is already running as much work as it can at once. Send becomes available when one of them finishes.',
    ],
    [
      'global_capacity_reached',
      'Global Pi capacity occupied',
      'All native Pi slots are in use. Starting becomes available once one is free. Native admission remains the atomic capacity authority.',
    ],
  ] as const)('refuses %s with its title and sentence', (reason, title, text) => {
    expect(admissionText(reason)).toEqual({ title, text });
  });

  it("names the Journey's live workspaces in the share refusal", () => {
    expect(admissionText('journey_share_exceeded', ["this Journey's own workspace", '“Plan”', 'thread-3']).text).toBe(
      "This Journey is already running as much work as it can at once — this Journey's own workspace, “Plan” and thread-3. Send becomes available when one of them finishes.",
    );
    expect(admissionText('journey_share_exceeded').text).toBe(
      'This Journey is already running as much work as it can at once. Send becomes available when one of them finishes.',
    );
    expect(admissionText('journey_share_exceeded', ['“Plan”']).text).toBe(
      'This Journey is already running as much work as it can at once — “Plan”. Send becomes available when one of them finishes.',
    );
  });

  it('names a workspace as its own thread, a titled Desktop Conversation or its thread id', () => {
    const live = known([entry(1, {}, 'own'), entry(2, {}, 'desktop-thread-2')], { journeyWorkspaceShare: 3 }).entries;
    expect(live.map((e) => workspaceName(e, 'own', { 'desktop-thread-2': 'Plan' }))).toEqual(['“Plan”', "this Journey's own workspace"]);
    expect(live.map((e) => workspaceName(e, null, {}))).toEqual(['desktop-thread-2', 'own']);
  });
});

describe('send availability', () => {
  const ready: SendAvailabilityInput = {
    threadReady: true,
    liveTurn: false,
    runtimeValidated: true,
    admission: { allowed: true },
    restartInProgress: false,
    compactionActive: false,
    syncPending: false,
  };
  const refused = (reason: string) => ({ allowed: false, reason }) as NativeAdmission;
  it.each([
    [
      'thread not ready',
      { threadReady: false, liveTurn: true },
      'conversation_authority_unavailable',
      'inspect_conversation_authority',
      [false, false, false],
    ],
    ['a live turn', { liveTurn: true, runtimeValidated: false }, 'live_turn', 'wait_for_live_turn', [false, false, false]],
    [
      'runtime unbound',
      { runtimeValidated: false, admission: refused('inspection_unknown') },
      'runtime_unbound',
      'configure_runtime',
      [false, true, false],
    ],
    [
      'occupancy unknown',
      { admission: refused('inspection_unknown') },
      'native_authority_unknown',
      'inspect_native_authority',
      [false, false, false],
    ],
    [
      'workspace occupied',
      { admission: refused('same_workspace_occupied') },
      'journey_lease_occupied',
      'wait_for_journey_lease',
      [false, false, false],
    ],
    [
      'share exceeded',
      { admission: refused('journey_share_exceeded') },
      'journey_lease_occupied',
      'wait_for_journey_lease',
      [false, false, false],
    ],
    [
      'capacity full',
      { admission: refused('global_capacity_reached'), restartInProgress: true },
      'native_capacity_full',
      'wait_for_native_capacity',
      [false, true, true],
    ],
    [
      'restart in progress',
      { restartInProgress: true, compactionActive: true },
      'recovery_inspection',
      'wait_for_recovery_inspection',
      [false, false, false],
    ],
    [
      'compaction in flight',
      { compactionActive: true, syncPending: true },
      'compaction_active',
      'wait_for_compaction',
      [false, false, false],
    ],
    ['sync pending', { syncPending: true }, 'sync_pending', 'retry_solvan_sync', [true, true, true]],
    ['ready', {}, 'ready', null, [true, true, true]],
  ])('%s', (_name, change, condition, action, [send, fresh, reset]) => {
    const result = sendAvailability({ ...ready, ...change });
    expect(result).toEqual({
      condition,
      canDraft: true,
      canSend: send,
      canStartNewConversation: fresh,
      canResetAgentContext: reset,
      recoveryActions: action ? [action] : [],
    });
  });
});

describe('the occupancy store', () => {
  it('drops an answer overtaken by a newer inspection', async () => {
    const answers: ((value: unknown) => void)[] = [];
    const store = new OccupancyStore(<T>() => new Promise<T>((resolve) => answers.push(resolve as (v: unknown) => void)));
    const first = store.reinspect();
    const second = store.reinspect();
    answers[1]!(inspection([entry(1)]));
    await second;
    answers[0]!(inspection([]));
    await expect(first).resolves.toBeUndefined();
    expect(store.occupancy.entries).toHaveLength(1);
    expect(store.occupancy.status).toBe('known');
  });

  it.each([
    ['an invalid answer', async () => ({ limit: 3 }), 'Native Pi invocation occupancy inspection was invalid.'],
    [
      'a failed call',
      async () => {
        throw new Error('core gone');
      },
      'Could not inspect native Pi invocation occupancy: core gone',
    ],
  ])('keeps the numbers and becomes unknown on %s', async (_name, answer, diagnostic) => {
    let calls = 0;
    const store = new OccupancyStore(async <T>() => (calls++ === 0 ? inspection([entry(1)]) : await answer()) as T);
    await store.reinspect();
    await store.reinspect();
    expect(store.occupancy).toMatchObject({ status: 'unknown', diagnostic, limit: 4 });
    expect(store.occupancy.entries).toHaveLength(1);
  });

  it('releases a lease and re-inspects, or becomes unknown and passes the failure on', async () => {
    const calls: string[] = [];
    let reinspection: unknown = inspection([]);
    const store = new OccupancyStore(async <T>(command: string, args?: Record<string, unknown>) => {
      calls.push(command);
      if (command === 'release_pi_invocation_lease') return { ...args, status: 'already_released' } as T;
      return reinspection as T;
    });
    await store.releaseLease('jny', 'run-1');
    expect(calls).toEqual(['release_pi_invocation_lease', 'inspect_pi_invocations']);
    expect(store.occupancy.status).toBe('known');
    reinspection = { bad: true };
    await expect(store.releaseLease('jny', 'run-1')).rejects.toThrow('Native Pi invocation cleanup reinspection was invalid.');
    expect(store.occupancy).toMatchObject({
      status: 'unknown',
      diagnostic: 'Could not confirm native Pi invocation cleanup: Native Pi invocation cleanup reinspection was invalid.',
    });
  });

  it('adds a provisional entry for a run and recounts', async () => {
    const store = new OccupancyStore(async <T>() => inspection([entry(1)]) as T);
    await store.reinspect();
    store.provisional(entry(2).authority as never);
    expect(store.occupancy.processCapacityInUse).toBe(2);
    expect(store.occupancy.entries.map((e) => e.leasePhase)).toEqual(['running', 'reserved']);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { interruptTurn } from '../conversation/ledger';
import { committedTurn } from '../conversation/testFixtures';
import type { JournalRecord } from '../conversation/journal';
import type { EventHandler } from '../shell';
import { PiProcessEventDispatcher } from '../turn/dispatcher';
import { acceptInspection, INITIAL_OCCUPANCY, OccupancyStore, type NativeOccupancy } from './occupancy';
import {
  blockingRecord,
  DelayedNotice,
  exitedTurnOffer,
  interruptedAttemptNotice,
  interruptedTurnNotice,
  JournalWatch,
  journeyOutcome,
  occupancyNotice,
  readTurnWatch,
  rehydrateRun,
  releaseExitedTurn,
  shouldRehydrate,
  stopWaitingNotice,
  strandedNotice,
  strandedShape,
  workOwner,
} from './recovery';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const BASE = Date.parse('2026-02-01T10:00:00.000Z');
const iso = (ms: number) => new Date(BASE + ms).toISOString();

function record(phase: string, extra: Partial<JournalRecord> = {}): JournalRecord {
  return {
    authority: { journeyId: 'jny', runId: 'run-1', threadId: 'thread-1', generation: 1, piSessionId: 'pi-jny' },
    phase: phase as JournalRecord['phase'],
    revision: 1,
    terminalOutcome: null,
    terminalEvidence: null,
    createdAt: iso(0),
    updatedAt: iso(0),
    ...extra,
  };
}

function entry(overrides: Record<string, unknown> = {}) {
  return {
    authority: {
      schemaVersion: '0.1.0',
      journeyId: 'jny',
      runId: 'run-1',
      turnId: 'turn-1',
      threadId: 'thread-1',
      generation: 1,
      piSessionId: 'pi',
      solvanConversationId: 'sv',
      harnessUserMessageId: 'u',
      harnessAssistantMessageId: 'a',
    },
    leasePhase: 'running',
    processCapacityState: 'running',
    cancellationState: 'none',
    terminalState: 'open',
    ...overrides,
  };
}

function known(entries: unknown[]): NativeOccupancy {
  const inUse = (entries as { processCapacityState: string }[]).filter((e) => e.processCapacityState !== 'released').length;
  const accepted = acceptInspection({ schemaVersion: '0.1.0', limit: 2, journeyWorkspaceShare: 1, processCapacityInUse: inUse, entries })!;
  return { ...INITIAL_OCCUPANCY, ...accepted, status: 'known', requestId: null, diagnostic: null };
}

const finishedLeaf = { entryType: 'message', role: 'assistant', stopReason: 'stop', timestamp: iso(1000) };

describe('stranded turns', () => {
  it.each([
    ['a terminal record updated 9 s ago', record('terminal_durable'), null, 9_000, null],
    ['a terminal record updated 10 s ago', record('terminal_durable'), null, 10_000, 'journal_terminal'],
    ['a running record without a finished leaf', record('running'), null, 60_000, null],
    ['a running record whose leaf finished 9 s ago', record('running'), finishedLeaf, 10_000, null],
    ['a running record whose leaf finished 10 s ago', record('running'), finishedLeaf, 11_000, 'journal_never_heard'],
    ['a leaf older than the record', record('running', { createdAt: iso(2000) }), finishedLeaf, 60_000, null],
    ['a leaf that stopped for a tool', record('running'), { ...finishedLeaf, stopReason: 'toolUse' }, 60_000, null],
    ['no record', undefined, null, 60_000, null],
  ])('%s', (_name, rec, leaf, now, shape) => {
    expect(strandedShape({ active: true, record: rec, leaf, nowMs: BASE + now })).toBe(shape);
  });

  it('is not checked while nothing streams or finishes', () => {
    expect(strandedShape({ active: false, record: record('settled'), leaf: null, nowMs: BASE + 60_000 })).toBeNull();
  });

  it('tells the two shapes apart', () => {
    expect(strandedNotice('journal_terminal', 'completed').text[0]).toMatch(/^The agent finished this turn and the answer is saved, but/);
    expect(strandedNotice('journal_terminal', 'cancelled').text[0]).toMatch(/^The agent stopped this turn and the record is saved, but/);
    expect(strandedNotice('journal_never_heard', null).action).toBe('Recover this turn');
  });
});

describe('exited turns', () => {
  it.each([
    ['unknown occupancy', INITIAL_OCCUPANCY, 'occupancy_unknown'],
    ['no lease', known([]), 'no_lease'],
    [
      'a finalizing lease with an exited child',
      known([entry({ leasePhase: 'finalizing', processCapacityState: 'released', terminalState: 'completed', childLiveness: 'exited' })]),
      'lease_not_active',
    ],
    ['a running child', known([entry({ childLiveness: 'running' })]), 'child_running'],
    ['an absent child', known([entry({ childLiveness: 'absent' })]), 'child_absent'],
    ['an unmeasured child', known([entry()]), 'liveness_unmeasured'],
    ['an exited child', known([entry({ childLiveness: 'exited' })]), null],
  ])('%s', (_name, occupancy, reason) => {
    const offer = exitedTurnOffer(occupancy, 'jny', 'thread-1');
    expect(offer.offered ? null : offer.reason).toBe(reason);
  });

  it('reaps, then re-inspects and reloads the journal whatever the answer', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const calls: string[] = [];
    const invoke = async <T>(command: string): Promise<T> => {
      calls.push(command);
      if (command === 'reap_exited_pi_child') return { status: 'still_running' } as T;
      return { schemaVersion: '0.1.0', limit: 2, journeyWorkspaceShare: 1, processCapacityInUse: 0, entries: [] } as T;
    };
    const reload = vi.fn(async () => undefined);
    await releaseExitedTurn(invoke, new OccupancyStore(invoke), reload, 'jny', 'run-1');
    expect(calls).toEqual(['reap_exited_pi_child', 'inspect_pi_invocations']);
    expect(reload).toHaveBeenCalledOnce();
    expect(warn).toHaveBeenCalledWith('dead child release declined for jny/run-1: still_running');
  });
});

describe('stopping the wait', () => {
  const input = { finishing: true, finishingSinceMs: BASE, occupancyKnown: true, liveEntry: false };
  it('is offered at 61 s, not at 60 s', () => {
    expect(stopWaitingNotice({ ...input, nowMs: BASE + 60_000 })).toBeNull();
    expect(stopWaitingNotice({ ...input, nowMs: BASE + 61_000 })).toMatchObject({
      title: 'Still finishing after 61s',
      offered: true,
      action: 'Stop waiting',
    });
  });
  it('explains why it is not offered', () => {
    expect(stopWaitingNotice({ ...input, occupancyKnown: false, nowMs: BASE + 61_000 })?.text[0]).toMatch(/cannot tell whether/);
    expect(stopWaitingNotice({ ...input, liveEntry: true, nowMs: BASE + 61_000 })?.text[0]).toMatch(/still records the agent as executing/);
  });
});

describe('the blocking record', () => {
  const completed = (evidence: Record<string, unknown>) =>
    record('projected', {
      terminalOutcome: 'completed',
      terminalEvidence: {
        piExecution: {
          userEntryId: 'u',
          assistantEntryId: 'a',
          assistantText: 'Hi',
          entryCount: 2,
          startedAt: iso(1),
          committedAt: iso(2),
          ...evidence,
        },
      },
    });
  it.each([
    ['running', record('running'), true],
    ['outbox_enqueued', record('outbox_enqueued'), false],
    ['projected with current evidence', completed({}), false],
    ['projected with truncated text', completed({ assistantTextTruncated: true }), true],
    ['projected started before the record', completed({ startedAt: iso(-1) }), true],
    ['projected committed before it started', completed({ committedAt: iso(0) }), true],
  ])('%s', (_name, rec, blocks) => {
    const live = known([entry()]).entries[0];
    expect(blockingRecord([rec], live, 1) !== undefined).toBe(blocks);
  });
  it('needs a live registry entry', () => {
    expect(blockingRecord([record('running')], undefined, 1)).toBeUndefined();
  });
});

describe('occupancy notices', () => {
  it('checks while unknown, shows a refused admission with its sentence, and stays quiet otherwise', () => {
    expect(
      occupancyNotice({
        occupancy: INITIAL_OCCUPANCY,
        admission: { allowed: false, reason: 'inspection_unknown' },
        finishing: false,
        runBusy: false,
      }),
    ).toEqual({
      title: 'Checking native operation occupancy',
      text: ['Operational actions remain blocked until bounded native inspection completes.'],
    });
    expect(
      occupancyNotice({
        occupancy: INITIAL_OCCUPANCY,
        admission: { allowed: false, reason: 'inspection_unknown' },
        finishing: true,
        runBusy: false,
      }),
    ).toBeNull();
    expect(
      occupancyNotice({
        occupancy: known([]),
        admission: { allowed: false, reason: 'global_capacity_reached' },
        finishing: false,
        runBusy: false,
      })?.text[0],
    ).toBe(
      'You can keep drafting, but Send remains unavailable. All native Pi slots are in use. Starting becomes available once one is free. Native admission remains the atomic capacity authority.',
    );
    expect(
      occupancyNotice({
        occupancy: known([]),
        admission: { allowed: false, reason: 'global_capacity_reached' },
        finishing: false,
        runBusy: true,
      }),
    ).toBeNull();
  });

  it('appears after 300 ms and stays at least 700 ms', () => {
    vi.useFakeTimers();
    const seen: (string | null)[] = [];
    const notice = new DelayedNotice<string>((n) => seen.push(n));
    notice.set('checking');
    vi.advanceTimersByTime(299);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(['checking']);
    vi.advanceTimersByTime(100);
    notice.set(null);
    vi.advanceTimersByTime(599);
    expect(seen).toEqual(['checking']);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(['checking', null]);
    notice.set('brief');
    notice.set(null);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual(['checking', null]);
  });
});

describe('interrupted turns and attempts', () => {
  it('names the provider failure of a process that died', () => {
    const base = committedTurn(1);
    const turnId = base.reconciliation.turns[0]!.turnId;
    const conversation = { ...base, reconciliation: interruptTurn(base.reconciliation, turnId, 'turn_journal_failed', iso(0)) };
    const died = record('interrupted', {
      authority: { runId: 'run-1', generation: 1, piSessionId: conversation.liveIdentity.piSessionId },
      terminalOutcome: 'process_died',
      terminalEvidence: { providerFailure: { message: 'quota exceeded', truncated: true } },
    });
    expect(interruptedTurnNotice(conversation, died)).toEqual({
      title: 'Previous turn was interrupted',
      text: [
        'The durable journal retained the interruption without inventing a response. Your next message can start a new turn.',
        'The provider reported: quota exceeded…',
      ],
    });
    expect(interruptedTurnNotice(base, died)).toBeNull();
  });

  it('reads an attempt that ended in a provider error, and refuses inconsistent evidence', () => {
    const entries = [
      { entryId: 'u1', role: 'user', visibleText: 'Hello' },
      { entryId: 'a1', role: 'assistant', visibleText: '', stopReason: 'error', errorMessage: 'x'.repeat(700) },
    ];
    expect(interruptedAttemptNotice({ entries, incompleteUserEntryId: 'u1', leafEntryId: 'a1' })?.text[1]).toBe(
      `The provider reported: ${'x'.repeat(600)}…`,
    );
    expect(() => interruptedAttemptNotice({ entries, incompleteUserEntryId: 'a1', leafEntryId: 'a1' })).toThrow(
      'inactive_native_attempt_evidence_invalid',
    );
    expect(() =>
      interruptedAttemptNotice({
        entries: [...entries, { entryId: 'a2', role: 'assistant', visibleText: 'ok', stopReason: 'stop' }],
        incompleteUserEntryId: 'u1',
        leafEntryId: 'a1',
      }),
    ).toThrow('inactive_native_attempt_evidence_invalid');
  });
});

describe('for the navigator', () => {
  it.each([
    ['a settled turn', [record('settled', { terminalOutcome: 'completed' })], null],
    ['a running record', [record('running')], 'interrupted'],
    ['an admitted record', [record('admitted')], 'interrupted'],
    ['a cancelled turn', [record('settled', { terminalOutcome: 'cancelled' })], 'interrupted'],
    ['a process that died', [record('projected', { terminalOutcome: 'process_died' })], 'failed'],
    ['a spawn that failed', [record('interrupted', { terminalOutcome: 'spawn_failed' })], 'interrupted'],
    [
      'an older failure before a settled turn',
      [record('settled', { terminalOutcome: 'completed', createdAt: iso(5) }), record('projected', { terminalOutcome: 'spawn_failed' })],
      null,
    ],
    ['no records', [], null],
  ])('gives the Journey outcome of its last record: %s', (_name, records, outcome) => {
    expect(journeyOutcome(records)).toBe(outcome);
  });

  const own = (threadId: string, overrides: Record<string, unknown> = {}) =>
    entry({
      ...overrides,
      authority: { ...entry().authority, threadId, runId: `run-${threadId}`, solvanConversationId: `sv-${threadId}` },
    });
  it.each([
    [
      'nothing open',
      [own('own', { leasePhase: 'finalizing', processCapacityState: 'released', terminalState: 'completed' })],
      'own',
      undefined,
      null,
    ],
    ['its own thread first', [own('a-desktop'), own('own')], 'own', undefined, { threadId: 'own', phase: 'running', locus: 'here' }],
    ['another thread', [own('a-desktop')], 'own', undefined, { threadId: 'a-desktop', phase: 'running', locus: 'inside' }],
    [
      'an unknown own thread',
      [own('a-desktop'), own('own')],
      null,
      undefined,
      { threadId: 'a-desktop', phase: 'running', locus: 'unknown' },
    ],
    ["the phase of the page's live run", [own('own')], 'own', 'finalizing', { threadId: 'own', phase: 'finalizing', locus: 'here' }],
  ] as const)('names the work owner: %s', (_name, entries, ownThread, livePhase, expected) => {
    const occupancy = { ...known([...entries]), journeyWorkspaceShare: 2 };
    const owner = workOwner(occupancy, 'jny', ownThread, livePhase);
    expect(owner).toEqual(expected && { journeyId: 'jny', generation: 1, solvanConversationId: `sv-${expected.threadId}`, ...expected });
  });
  it('names no owner for another Journey', () => {
    expect(workOwner(known([entry()]), 'other', null)).toBeNull();
  });
});

describe('watching the journal', () => {
  const selection = { journeyId: 'jny', threadId: 'thread-1', generation: 1, sessionId: 'pi-jny', sessionFile: '/s/pi.jsonl' };
  const recording = (records: unknown[], leaf: () => Promise<unknown>) => {
    const calls: [string, unknown][] = [];
    const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      if (command === 'list_turn_journal') return { records } as T;
      return (await leaf()) as T;
    };
    return { calls, invoke };
  };

  it.each([
    ['an open newest record reads the leaf', [record('running')], selection, true],
    ['a terminal newest record does not', [record('running'), record('terminal_durable', { createdAt: iso(5) })], selection, false],
    [
      'a newest record of another thread does not count',
      [record('running'), record('settled', { createdAt: iso(5), authority: { ...record('x').authority, threadId: 'thread-2' } })],
      selection,
      true,
    ],
    ['no session file, no leaf', [record('admitted')], { ...selection, sessionFile: null }, false],
  ])('%s', async (_name, records, watched, leafRead) => {
    const { calls, invoke } = recording(records, async () => finishedLeaf);
    const reading = await readTurnWatch(invoke, watched, () => BASE + 7);
    expect(calls.map(([c]) => c)).toEqual(leafRead ? ['list_turn_journal', 'inspect_pi_session_leaf'] : ['list_turn_journal']);
    expect(reading.records).toHaveLength(records.length);
    expect(reading.polledAt).toBe(BASE + 7);
    expect(reading.leaf).toEqual(leafRead ? finishedLeaf : null);
  });

  it('reads the leaf of the active generation, and a failed leaf read is no leaf', async () => {
    const { calls, invoke } = recording([record('running')], async () => {
      throw new Error('session unreadable');
    });
    expect((await readTurnWatch(invoke, selection)).leaf).toBeNull();
    expect(calls[1]).toEqual([
      'inspect_pi_session_leaf',
      { journeyId: 'jny', threadId: 'thread-1', generation: 1, sessionId: 'pi-jny', sessionFile: '/s/pi.jsonl' },
    ]);
  });

  it('polls every 15 s while started, never two at once, and goes on after a failure', async () => {
    vi.useFakeTimers();
    let polls = 0;
    let release: (() => void) | undefined;
    const watch = new JournalWatch(() => {
      polls += 1;
      if (polls === 1) return Promise.reject(new Error('journal unreadable'));
      return new Promise<void>((resolve) => (release = resolve));
    });
    watch.start();
    watch.start();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(polls).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(polls).toBe(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(polls).toBe(2);
    release!();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(polls).toBe(3);
    watch.stop();
    release!();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls).toBe(3);
    expect(watch.running).toBe(false);
  });
});

describe('re-attaching to a running turn', () => {
  it('re-attaches only to a live entry of the conversation\'s turn, and re-inspects on "done"', async () => {
    const conversation = committedTurn(1);
    const turn = conversation.reconciliation.turns[0];
    const authority = {
      schemaVersion: '0.1.0' as const,
      journeyId: 'jny',
      runId: turn!.runId!,
      turnId: turn!.turnId,
      threadId: conversation.id,
      generation: 1,
      piSessionId: conversation.liveIdentity.piSessionId,
      solvanConversationId: conversation.liveIdentity.solvanConversationId!,
      harnessUserMessageId: turn!.harness.userMessageId!,
      harnessAssistantMessageId: turn!.harness.assistantMessageId!,
    };
    const live = known([{ ...entry(), authority }]).entries[0]!;
    const ready = { entry: live, pageRunBusy: false, loaded: true, threadReady: true, conversation };
    expect(shouldRehydrate(ready)).toBe(true);
    expect(shouldRehydrate({ ...ready, pageRunBusy: true })).toBe(false);
    expect(shouldRehydrate({ ...ready, entry: { ...live, authority: { ...authority, runId: 'other' } } })).toBe(false);
    expect(shouldRehydrate({ ...ready, entry: { ...live, authority: { ...authority, generation: 2 } } })).toBe(false);

    let handler: EventHandler | undefined;
    const dispatcher = new PiProcessEventDispatcher(async (_name, h) => {
      handler = h;
      return () => undefined;
    });
    const calls: string[] = [];
    const invoke = async <T>(command: string): Promise<T> => {
      calls.push(command);
      return { schemaVersion: '0.1.0', limit: 2, journeyWorkspaceShare: 1, processCapacityInUse: 0, entries: [] } as T;
    };
    const seen: string[] = [];
    await rehydrateRun(
      dispatcher,
      { journeyId: 'jny', threadId: conversation.id, eventAuthority: authority },
      new OccupancyStore(invoke),
      (e) => seen.push(e.kind),
    );
    handler!({ kind: 'stdout', content: '{}', authority });
    handler!({ kind: 'done', content: 'Pi invocation finished.', authority });
    await vi.waitFor(() => expect(calls).toEqual(['inspect_pi_invocations']));
    expect(seen).toEqual(['stdout', 'done']);
    expect(calls).not.toContain('start_pi_invocation');
  });
});

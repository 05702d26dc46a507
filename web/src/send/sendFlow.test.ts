import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshConversation, storedDocumentText, type Conversation } from '../conversation/model';
import { generation, T0, turnIds, withTurn } from '../conversation/testFixtures';
import { OccupancyStore } from '../occupancy/occupancy';
import { SettlementTimingRegistry } from '../settlement/timing';
import { LiveRuns, type TurnStreamEvent } from '../state/liveRuns';
import { defaultProviderConfig } from '../state/providerConfig';
import { draftKey } from '../state/drafts';
import {
  AUTHORITY_CHANGED,
  CANCELLED_BEFORE_ANSWER,
  METADATA_CHANGED,
  RETURNED,
  returnedText,
  SendFlow,
  TOO_LONG,
  TRANSCRIPT_FAILED,
  type SendRequest,
} from './sendFlow';

beforeEach(() => void vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

const thread = { ...generation, status: 'ready' };
const inspection = { schemaVersion: '0.1.0', entries: [], chapterClosures: [] };

// A core answering the send flow's commands; the journal answers the run
// it is told about with `outcome`.
function harness(options: {
  events: (runId: string) => TurnStreamEvent[];
  outcome?: 'completed' | 'cancelled' | 'failed' | null;
  handlers?: Record<string, (args: Record<string, unknown>) => unknown>;
}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let runAuthority: Record<string, unknown> | undefined;
  const journal = () => {
    if (!runAuthority || !options.outcome) return { records: [] };
    const a = runAuthority as Record<string, unknown> & { eventAuthority: Record<string, unknown> };
    const { schemaVersion: _v, ...members } = a.eventAuthority;
    return {
      records: [
        {
          authority: members,
          phase: 'terminal_durable',
          revision: 3,
          terminalOutcome: options.outcome,
          terminalEvidence:
            options.outcome === 'completed'
              ? { piExecution: { userEntryId: 'u', assistantEntryId: 'a', assistantText: 'hi', entryCount: 2, committedAt: T0 } }
              : null,
          createdAt: T0,
          updatedAt: T0,
        },
      ],
    };
  };
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    load_dedicated_journey_conversation: () => storedDocumentText(freshConversation(generation, T0), T0),
    inspect_dedicated_pi_transcript: () => inspection,
    list_turn_journal: journal,
    save_dedicated_journey_conversation: () => null,
    inspect_pi_invocations: () => ({ schemaVersion: '0.1.0', limit: 4, journeyWorkspaceShare: 2, processCapacityInUse: 0, entries: [] }),
    cancel_pi_invocation: () => null,
    append_settlement_timing: () => null,
    ...options.handlers,
  };
  const invoke = vi.fn(async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (!handler) throw new Error(`Command ${command} is not available in this build.`);
    return (await handler(args)) as T;
  });
  const runner = {
    run: vi.fn(async function* (_packet: unknown, _config: unknown, authority: Record<string, unknown>) {
      runAuthority = authority;
      for (const event of options.events(String(authority.runId))) yield event;
    }),
    reattach: vi.fn(async function* (_config: unknown, authority: Record<string, unknown>, onDone?: () => void) {
      runAuthority = authority;
      for (const event of options.events(String(authority.runId))) {
        if (event.type === 'done') onDone?.();
        yield event;
      }
    }),
  };
  const drafts = new Map<string, string>();
  const notices = new Map<string, string | null>();
  const shown: Conversation[] = [];
  const settledRecords: unknown[] = [];
  const attempts = new Map<string, unknown>();
  const coordinator = {
    timing: new SettlementTimingRegistry(),
    persistence: { run: (_key: unknown, _op: string, work: () => Promise<unknown>) => work() },
    finalizeCompletedTurn: vi.fn(
      async ({ projection, decorate }: { projection: Conversation; decorate?: (c: Conversation) => Conversation }) =>
        decorate ? decorate(projection) : projection,
    ),
    finalizeInterruptedTurn: vi.fn(async ({ projection }: { projection: Conversation }) => projection),
  };
  const flow = new SendFlow({
    invoke: invoke as never,
    runner: runner as never,
    liveRuns: new LiveRuns(),
    occupancy: new OccupancyStore(invoke as never),
    coordinator: coordinator as never,
    ports: {} as never,
    hooks: {
      draft: (j) => drafts.get(j) ?? '',
      setDraft: (j, text) => void drafts.set(j, text),
      flushDrafts: async () => {},
      show: (c) => void shown.push(c),
      notice: (j, text) => void notices.set(j, text),
      settled: (record) => void settledRecords.push(record),
      attempt: (j, attempt) => void attempts.set(j, attempt),
    },
  });
  const request = (overrides: Partial<SendRequest> = {}): SendRequest => ({
    journeyId: 'jny',
    thread,
    shown: freshConversation(generation, T0),
    text: 'Hello',
    config: defaultProviderConfig(),
    modelLabel: 'fake/fake-model',
    model: { provider: 'fake', model: 'fake-model' },
    unavailableNote: null,
    scope: 'current_segment',
    ...overrides,
  });
  const names = () => calls.map((c) => c.command);
  return { flow, runner, calls, names, drafts, notices, shown, settledRecords, attempts, coordinator, request };
}

const working = (): TurnStreamEvent[] => [
  { type: 'run_status', status: 'starting' },
  { type: 'run_status', status: 'working' },
];

describe('stopping a send before anything starts', () => {
  const stored = (g: number) => () => storedDocumentText(freshConversation({ ...generation, generation: g }, T0), T0);
  it.each([
    ['a text over 65,536 UTF-8 bytes', { text: 'é'.repeat(32_769) }, {}, TOO_LONG],
    ['a thread that is not ready', { thread: null }, {}, AUTHORITY_CHANGED],
    [
      'a conversation of another Journey on screen',
      { shown: { ...freshConversation(generation, T0), journeyId: 'other' } },
      {},
      AUTHORITY_CHANGED,
    ],
    ['a stored conversation of another generation', {}, { load_dedicated_journey_conversation: stored(2) }, METADATA_CHANGED],
    [
      'a transcript that cannot be inspected',
      {},
      {
        inspect_dedicated_pi_transcript: () => {
          throw new Error('session moved');
        },
      },
      `${TRANSCRIPT_FAILED}session moved`,
    ],
    [
      'a stored conversation of another generation and a transcript that cannot be inspected',
      {},
      {
        load_dedicated_journey_conversation: stored(2),
        inspect_dedicated_pi_transcript: () => {
          throw new Error('session moved');
        },
      },
      METADATA_CHANGED,
    ],
  ])('%s', async (_name, overrides, handlers, sentence) => {
    const h = harness({ events: () => [], handlers });
    const request = h.request(overrides as Partial<SendRequest>);
    h.drafts.set('jny', request.text);
    expect(await h.flow.send(request)).toBe(false);
    expect(h.runner.run).not.toHaveBeenCalled();
    expect(h.notices.get('jny')).toBe(sentence);
    expect(h.drafts.get('jny')).toBe(request.text.trim());
    expect(h.flow.starting).toBe(false);
  });

  it('starts one run for a second send made while the first is being checked', async () => {
    const h = harness({
      events: () => [...working(), { type: 'run_status', status: 'completed' }, { type: 'done' }],
      outcome: 'completed',
    });
    h.drafts.set('jny', 'Hello');
    const [first, second] = await Promise.all([h.flow.send(h.request()), h.flow.send(h.request())]);
    expect([first, second]).toEqual([true, false]);
    expect(h.runner.run).toHaveBeenCalledTimes(1);
  });

  it('asks for the transcript without waiting for the stored conversation', async () => {
    let inspected = false;
    const h = harness({
      events: () => [...working(), { type: 'run_status', status: 'completed' }, { type: 'done' }],
      outcome: 'completed',
      handlers: {
        load_dedicated_journey_conversation: async () => {
          await vi.waitFor(() => expect(inspected).toBe(true));
          return storedDocumentText(freshConversation(generation, T0), T0);
        },
        inspect_dedicated_pi_transcript: () => {
          inspected = true;
          return inspection;
        },
      },
    });
    h.drafts.set('jny', 'Hello');
    expect(await h.flow.send(h.request())).toBe(true);
  });
});

describe('the end of a run', () => {
  it('streams while the admitted save is in flight; that save holds the start projection and the end waits for it', async () => {
    let finishSave!: () => void;
    const held = new Promise<null>((resolve) => (finishSave = () => resolve(null)));
    const h = harness({
      events: () => [
        ...working(),
        { type: 'message_delta', content: 'Hi ' },
        { type: 'message_delta', content: 'there.' },
        { type: 'run_status', status: 'completed' },
        { type: 'done' },
      ],
      outcome: 'completed',
      handlers: { save_dedicated_journey_conversation: () => held },
    });
    const sent = h.flow.send(h.request());
    await vi.waitFor(() => expect(h.shown.some((c) => c.messages.some((m) => m.content === 'Hi there.'))).toBe(true));
    expect(h.coordinator.finalizeCompletedTurn).not.toHaveBeenCalled();
    expect(h.names()).not.toContain('list_turn_journal');
    finishSave();
    await sent;
    const saves = h.calls.filter((c) => c.command === 'save_dedicated_journey_conversation');
    expect(saves.map((c) => c.args.mode)).toEqual(['admitted_pre_frontier']);
    const stored = JSON.parse(String(saves[0]!.args.payload)) as { conversation: Conversation };
    expect(stored.conversation.messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'Hello'],
      ['assistant', ''],
    ]);
    expect(h.coordinator.finalizeCompletedTurn).toHaveBeenCalledTimes(1);
  });

  it('settles a completed turn: admitted save, settlement with the answer, timing record, tone hook', async () => {
    const h = harness({
      events: () => [
        ...working(),
        { type: 'message_delta', content: 'Hi ' },
        { type: 'message_delta', content: 'there.' },
        { type: 'run_status', status: 'completed' },
        { type: 'done' },
      ],
      outcome: 'completed',
    });
    h.drafts.set('jny', 'Hello');
    await h.flow.send(h.request());
    const saves = h.calls.filter((c) => c.command === 'save_dedicated_journey_conversation');
    expect(saves.map((c) => c.args.mode)).toEqual(['admitted_pre_frontier']);
    const [{ projection }] = h.coordinator.finalizeCompletedTurn.mock.calls[0]!;
    expect(projection.messages.map((m: { role: string; content: string }) => [m.role, m.content])).toEqual([
      ['user', 'Hello'],
      ['assistant', 'Hi there.'],
    ]);
    expect(h.names()).toContain('append_settlement_timing');
    expect(h.settledRecords).toEqual([expect.objectContaining({ outcome: 'settled' })]);
    expect(h.drafts.get('jny')).toBe('');
  });

  it('shows the answer under the persona the runner learnt and records the mode the answer and a tool output state', async () => {
    const h = harness({
      events: () => [
        ...working(),
        { type: 'message_delta', content: 'First.' },
        { type: 'persona_context', persona: 'field-guide' },
        { type: 'persona_context', persona: 'scout' },
        { type: 'message_delta', content: '\n■ BUILDER MODE ACTIVE' },
        { type: 'operation_update', operation: { id: 'op1', name: 'bash', status: 'completed', output: '△ EXPLORER MODE ACTIVE' } },
        { type: 'run_status', status: 'completed' },
        { type: 'done' },
      ],
      outcome: 'completed',
    });
    await h.flow.send(h.request());
    const answers = h.shown.map((c) => [c.messages.at(-1)!.content, c.certifiedSolvanMode?.mode, c.certifiedSolvanMode?.sourceId]);
    expect(answers).toContainEqual(['✦ Persona: scout\n\nFirst.', undefined, undefined]);
    const answerId = h.shown.at(-1)!.messages.at(-1)!.id;
    expect(answers).toContainEqual(['✦ Persona: scout\n\nFirst.\n■ BUILDER MODE ACTIVE', 'builder', answerId]);
    expect(answers.at(-1)!.slice(1)).toEqual(['explorer', 'runtime-op1']);
    expect(h.shown.at(-1)!.responsePersonas).toEqual({ [answerId]: 'scout' });
  });

  it('rolls back a run that failed before work began: text and newer text back, its lease released, the failure named, nothing saved', async () => {
    let lease: Record<string, unknown> | null = null;
    const h = harness({
      events: () => [{ type: 'warning', message: 'boom' }, { type: 'error', message: 'Pi exited with status 1' }, { type: 'done' }],
      handlers: {
        inspect_pi_invocations: () => ({
          schemaVersion: '0.1.0',
          limit: 4,
          journeyWorkspaceShare: 2,
          processCapacityInUse: 0,
          entries: lease ? [lease] : [],
        }),
        release_pi_invocation_lease: (args) => {
          lease = null;
          return { journeyId: args.journeyId, runId: args.runId, status: 'released' };
        },
      },
    });
    h.runner.run.mockImplementation(async function* (_p: unknown, _c: unknown, authority: { eventAuthority: Record<string, unknown> }) {
      lease = {
        authority: { ...authority.eventAuthority },
        leasePhase: 'finalizing',
        processCapacityState: 'released',
        cancellationState: 'none',
        terminalState: 'process_died',
      };
      yield { type: 'warning', message: 'boom' } as TurnStreamEvent;
      yield { type: 'error', message: 'Pi exited with status 1' } as TurnStreamEvent;
      yield { type: 'done' } as TurnStreamEvent;
    } as never);
    h.drafts.set('jny', 'Hello');
    const sending = h.flow.send(h.request());
    h.drafts.set('jny', 'typed meanwhile');
    await sending;
    expect(h.drafts.get('jny')).toBe('Hello\n\ntyped meanwhile');
    expect(h.notices.get('jny')).toBe(`${RETURNED}boom`);
    expect(h.names()).toContain('release_pi_invocation_lease');
    expect(h.names()).not.toContain('save_dedicated_journey_conversation');
    expect(h.coordinator.finalizeCompletedTurn).not.toHaveBeenCalled();
    expect(h.shown.at(-1)!.messages).toEqual([]);
  });

  it('returns the text of a turn cancelled before any answer, finalising it as interrupted without a tone', async () => {
    const h = harness({
      events: () => [...working(), { type: 'cancelled', message: 'Pi invocation cancelled.' }, { type: 'done' }],
      outcome: 'cancelled',
    });
    h.drafts.set('jny', 'Hello');
    await h.flow.send(h.request());
    expect(h.notices.get('jny')).toBe(CANCELLED_BEFORE_ANSWER);
    expect(h.drafts.get('jny')).toBe('Hello');
    const [{ projection }] = h.coordinator.finalizeInterruptedTurn.mock.calls[0]!;
    expect(projection.messages.map((m: { role: string }) => m.role)).toEqual(['user']);
    expect(h.settledRecords).toEqual([]);
  });

  it('keeps the answer of a run cancelled after it spoke and records no returned text', async () => {
    const h = harness({
      events: () => [...working(), { type: 'message_delta', content: 'Partial' }, { type: 'cancelled', message: 'x' }, { type: 'done' }],
      outcome: 'cancelled',
    });
    await h.flow.send(h.request());
    const [{ projection }] = h.coordinator.finalizeInterruptedTurn.mock.calls[0]!;
    expect(projection.messages.at(-1)!.content).toBe('Partial');
    expect(projection.terminalAgentActionEvidence).toBeDefined();
    expect(h.notices.get('jny')).toBeNull();
  });

  it('after a failed run reads the session again and hands over its interrupted attempt; a run that begins work clears it', async () => {
    const failedSession = {
      ...inspection,
      entries: [
        { entryId: 'u1', role: 'user', visibleText: 'Hello', timestamp: T0 },
        {
          entryId: 'a1',
          role: 'assistant',
          visibleText: '',
          timestamp: T0,
          stopReason: 'error',
          errorMessage: 'Connection error.: connect ECONNREFUSED 127.0.0.1:9',
        },
      ],
      incompleteUserEntryId: 'u1',
      leafEntryId: 'a1',
    };
    let session: unknown = inspection;
    const h = harness({
      events: () => [...working(), { type: 'error', message: 'Pi exited with status 1' }, { type: 'done' }],
      outcome: 'failed',
      handlers: { inspect_dedicated_pi_transcript: () => session },
    });
    h.runner.run.mockImplementationOnce(async function* () {
      for (const event of [...working(), { type: 'error', message: 'Pi exited with status 1' }, { type: 'done' }] as TurnStreamEvent[])
        yield event;
      session = failedSession;
    } as never);
    await h.flow.send(h.request());
    const attempt = h.attempts.get('jny') as { notice: { title: string; text: string[] }; generation: number; turnCount: number };
    expect(attempt.notice.title).toBe('Previous attempt was interrupted');
    expect(attempt.notice.text.at(-1)).toBe('The provider reported: Connection error.: connect ECONNREFUSED 127.0.0.1:9');
    expect([attempt.generation, attempt.turnCount]).toEqual([generation.generation, 1]);

    // The next run clears the notice once it works; its session shows no failed attempt.
    session = inspection;
    await h.flow.send(h.request({ shown: h.shown.at(-1)! }));
    expect(h.attempts.get('jny')).toBeNull();
  });

  it('treats a "done" without a journal record as a failure, not a settlement', async () => {
    const h = harness({ events: () => [...working(), { type: 'message_delta', content: 'x' }, { type: 'done' }], outcome: null });
    await h.flow.send(h.request());
    expect(h.coordinator.finalizeCompletedTurn).not.toHaveBeenCalled();
    expect(h.coordinator.finalizeInterruptedTurn).toHaveBeenCalledOnce();
  });
});

describe('steering the running turn', () => {
  it('stages "steer-<run>-1", asks the core, marks it queued; a ninth is refused with the warning', async () => {
    let release!: () => void;
    const hold = new Promise<void>((resolve) => (release = resolve));
    const steered: unknown[] = [];
    const h = harness({
      events: () => [],
      outcome: 'completed',
      handlers: { steer_pi_invocation: (args) => (steered.push(args.request), { status: 'accepted' }) },
    });
    h.runner.run.mockImplementation(async function* (_p: unknown, _c: unknown, authority: Record<string, unknown>) {
      yield { type: 'run_status', status: 'starting' } as TurnStreamEvent;
      yield { type: 'run_status', status: 'working' } as TurnStreamEvent;
      await hold;
      void authority;
      yield { type: 'done' } as TurnStreamEvent;
    } as never);
    const sending = h.flow.send(h.request());
    await vi.waitFor(() => expect(h.flow.runOf('jny')?.working).toBe(true));
    const runId = h.flow.runOf('jny')!.authority.runId;
    // A second Enter while the first correction is on its way stages nothing.
    const [first, second] = await Promise.all([h.flow.steer('jny', 'correction 1'), h.flow.steer('jny', 'correction 1')]);
    expect([first, second]).toEqual([true, false]);
    for (let i = 2; i <= 8; i += 1) expect(await h.flow.steer('jny', `correction ${i}`)).toBe(true);
    expect(await h.flow.steer('jny', 'ninth')).toBe(false);
    expect((steered[0] as { requestId: string }).requestId).toBe(`steer-${runId}-1`);
    const evidence = h.flow.runOf('jny')!.conversation.steeringEvidence as { status: string }[];
    expect(evidence.map((e) => e.status)).toEqual(Array(8).fill('accepted'));
    release();
    await sending;
  });
});

describe('a correction sent before the agent works', () => {
  function heldRun(end: 'working' | 'failed') {
    let release!: () => void;
    const hold = new Promise<void>((resolve) => (release = resolve));
    const steered: unknown[] = [];
    const h = harness({
      events: () => [],
      outcome: end === 'working' ? 'completed' : null,
      handlers: { steer_pi_invocation: (args) => (steered.push(args.request), { status: 'accepted' }) },
    });
    h.runner.run.mockImplementation(async function* () {
      yield { type: 'run_status', status: 'starting' } as TurnStreamEvent;
      await hold;
      if (end === 'working') yield { type: 'run_status', status: 'working' } as TurnStreamEvent;
      else yield { type: 'error', message: 'Pi exited with status 1' } as TurnStreamEvent;
      yield { type: 'done' } as TurnStreamEvent;
    } as never);
    return { h, steered, release };
  }

  it('waits in the Composer until the turn is admitted, then is staged and sent', async () => {
    const { h, steered, release } = heldRun('working');
    h.drafts.set('jny', 'Hello');
    const sending = h.flow.send(h.request());
    await vi.waitFor(() => expect(h.flow.runOf('jny')?.started).toBe(true));
    h.drafts.set('jny', 'Focus on the tests');
    const steering = h.flow.steer('jny', 'Focus on the tests');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(steered).toEqual([]);
    expect(h.drafts.get('jny')).toBe('Focus on the tests');
    release();
    expect(await steering).toBe(true);
    const saves = h.calls.filter((c) => c.command === 'save_dedicated_journey_conversation').map((c) => c.args.mode);
    expect(saves[0]).toBe('admitted_pre_frontier');
    expect(h.calls.findIndex((c) => c.command === 'steer_pi_invocation')).toBeGreaterThan(
      h.calls.findIndex((c) => c.command === 'save_dedicated_journey_conversation'),
    );
    expect(h.drafts.get('jny')).toBe('');
    await sending;
  });

  it('stays in the Composer, after the returned message, when the run ends before the agent works', async () => {
    const { h, steered, release } = heldRun('failed');
    h.drafts.set('jny', 'Hello');
    const sending = h.flow.send(h.request());
    await vi.waitFor(() => expect(h.flow.runOf('jny')?.started).toBe(true));
    h.drafts.set('jny', 'Focus on the tests');
    const steering = h.flow.steer('jny', 'Focus on the tests');
    release();
    expect(await steering).toBe(false);
    await sending;
    expect(steered).toEqual([]);
    expect(h.drafts.get('jny')).toBe('Hello\n\nFocus on the tests');
  });
});

it('puts the sent text before what the user typed meanwhile', () => {
  expect(returnedText('sent', '')).toBe('sent');
  expect(returnedText('sent', 'newer')).toBe('sent\n\nnewer');
  expect(returnedText('sent', ' sent ')).toBe('sent');
});

describe('re-attaching after a reload', () => {
  const shown = withTurn(freshConversation(generation, T0), 1);
  const ids = turnIds(1);
  const entry = {
    schemaVersion: '0.1.0' as const,
    journeyId: 'jny',
    runId: ids.runId,
    turnId: ids.turnId,
    threadId: generation.threadId,
    generation: 1,
    piSessionId: generation.piSessionId,
    solvanConversationId: generation.solvanConversationId!,
    harnessUserMessageId: ids.userId,
    harnessAssistantMessageId: ids.assistantId,
  };
  const events = (): TurnStreamEvent[] => [{ type: 'message_delta', delta: 'hi' } as TurnStreamEvent, { type: 'done' }];
  const reattach = (h: ReturnType<typeof harness>, changed: Partial<typeof entry> = {}) =>
    h.flow.reattach({
      journeyId: 'jny',
      thread,
      conversation: shown,
      entry: { ...entry, ...changed },
      config: defaultProviderConfig(),
      modelLabel: 'fake/fake-model',
    });

  it('follows the running turn without starting one, re-inspects on "done" and settles it', async () => {
    const h = harness({ events, outcome: 'completed' });
    expect(await reattach(h)).toBe(true);
    expect(h.runner.run).not.toHaveBeenCalled();
    expect(h.names()).not.toContain('start_pi_invocation');
    expect(h.names()).toContain('inspect_pi_invocations');
    expect(h.coordinator.finalizeCompletedTurn).toHaveBeenCalledOnce();
    const settled = h.coordinator.finalizeCompletedTurn.mock.calls[0]![0] as unknown as {
      authority: { runId: string; harnessAssistantMessageId: string };
    };
    expect(settled.authority).toMatchObject({ runId: ids.runId, harnessAssistantMessageId: ids.assistantId });
    // The page's own run is never re-attached again.
    expect(await reattach(h)).toBe(false);
    expect(h.runner.reattach).toHaveBeenCalledOnce();
  });

  it("goes on in the stored conversation while the merged one cannot match the turn's messages yet", async () => {
    const h = harness({
      events,
      outcome: 'completed',
      handlers: { load_dedicated_journey_conversation: () => storedDocumentText(shown, T0) },
    });
    // The session's user entry stands as a message of its own; no answer yet.
    const merged = { ...shown, messages: [{ ...shown.messages[0]!, id: 'pi-entry-1' }] };
    expect(
      await h.flow.reattach({
        journeyId: 'jny',
        thread,
        conversation: merged,
        entry,
        config: defaultProviderConfig(),
        modelLabel: 'fake/fake-model',
      }),
    ).toBe(true);
    const { projection } = h.coordinator.finalizeCompletedTurn.mock.calls[0]![0] as unknown as { projection: Conversation };
    expect(projection.messages.map((m) => m.id)).toEqual([ids.userId, ids.assistantId]);
    expect(h.shown[0]!.messages.map((m) => m.id)).toEqual([ids.userId, ids.assistantId]);
  });

  it.each([
    ['another assistant message', { harnessAssistantMessageId: 'assistant-9' }],
    ['another run of the turn', { runId: 'agent-run-other' }],
    ['a turn the ledger lacks', { turnId: 'turn-missing' }],
  ])('does nothing for an entry naming %s', async (_name, changed) => {
    const h = harness({ events, outcome: 'completed' });
    expect(await reattach(h, changed)).toBe(false);
    expect(h.runner.reattach).not.toHaveBeenCalled();
    expect(h.coordinator.finalizeCompletedTurn).not.toHaveBeenCalled();
  });
});

describe('a Desktop Conversation beside the Journey', () => {
  const side = {
    ...generation,
    threadId: 'desktop-thread-jny-0001',
    piSessionId: 'pi-side',
    piSessionFile: '/state/pi-sessions/pi-side.jsonl',
    solvanConversationId: 'solvan-side',
  };
  const sideKey = draftKey('jny', 'desktop-conversation-jny-0001');

  it("runs beside the Journey's own turn under its own draft key: each draft, cancel and returned text stays with its conversation", async () => {
    const holds: Array<() => void> = [];
    const h = harness({
      events: () => [],
      handlers: {
        load_dedicated_journey_conversation: (args) =>
          storedDocumentText(freshConversation(args.threadId === side.threadId ? side : generation, T0), T0),
      },
    });
    h.runner.run.mockImplementation(async function* () {
      yield { type: 'run_status', status: 'working' } as TurnStreamEvent;
      await new Promise<void>((resolve) => holds.push(resolve));
      yield { type: 'cancelled', message: 'Pi invocation cancelled.' } as TurnStreamEvent;
      yield { type: 'done' } as TurnStreamEvent;
    } as never);
    h.drafts.set('jny', 'Own hello');
    h.drafts.set(sideKey, 'Side hello');
    const own = h.flow.send(h.request({ text: 'Own hello' }));
    await vi.waitFor(() => expect(holds).toHaveLength(1));
    const sideSend = h.flow.send(
      h.request({
        conversationId: 'desktop-conversation-jny-0001',
        thread: { ...side, status: 'ready' },
        shown: freshConversation(side, T0),
        text: 'Side hello',
      }),
    );
    await vi.waitFor(() => expect(holds).toHaveLength(2));
    expect(h.flow.runOf(sideKey)!.authority.threadId).toBe(side.threadId);
    expect(h.flow.runOf('jny')!.authority.threadId).toBe(generation.threadId);
    expect([h.drafts.get('jny'), h.drafts.get(sideKey)]).toEqual(['', '']);

    await h.flow.cancel(sideKey);
    const cancelled = h.calls.filter((c) => c.command === 'cancel_pi_invocation').map((c) => c.args.runId);
    expect(cancelled).toEqual([h.flow.runOf(sideKey)!.authority.runId]);
    holds.forEach((release) => release());
    await Promise.all([own, sideSend]);
    expect([h.drafts.get('jny'), h.drafts.get(sideKey)]).toEqual(['Own hello', 'Side hello']);
    expect([h.notices.get('jny'), h.notices.get(sideKey)]).toEqual([CANCELLED_BEFORE_ANSWER, CANCELLED_BEFORE_ANSWER]);
  });

  it("re-attaches to its running turn after a reload under its own key, beside nothing of the Journey's own", async () => {
    let release!: () => void;
    const hold = new Promise<void>((resolve) => (release = resolve));
    const h = harness({ events: () => [], outcome: 'completed' });
    h.runner.reattach.mockImplementation(async function* () {
      await hold;
      yield { type: 'done' } as TurnStreamEvent;
    } as never);
    const shown = withTurn(freshConversation(side, T0), 1);
    const ids = turnIds(1);
    const entry = {
      schemaVersion: '0.1.0' as const,
      journeyId: 'jny',
      runId: ids.runId,
      turnId: ids.turnId,
      threadId: side.threadId,
      generation: 1,
      piSessionId: side.piSessionId,
      solvanConversationId: side.solvanConversationId,
      harnessUserMessageId: ids.userId,
      harnessAssistantMessageId: ids.assistantId,
    };
    const following = h.flow.reattach({
      journeyId: 'jny',
      conversationId: 'desktop-conversation-jny-0001',
      thread: { ...side, status: 'ready' },
      conversation: shown,
      entry,
      config: defaultProviderConfig(),
      modelLabel: 'fake/fake-model',
    });
    await vi.waitFor(() => expect(h.flow.runOf(sideKey)?.authority.runId).toBe(ids.runId));
    expect(h.flow.runOf('jny')).toBeUndefined();
    release();
    expect(await following).toBe(true);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EventHandler } from '../shell';
import { applyToAgentRun, type TurnStreamEvent } from '../state/liveRuns';
import {
  defaultProviderConfig,
  knownContextWindow,
  providerModelLabel,
  safeTestProviderConfig,
  sendProviderConfig,
  type ProviderConfig,
} from '../state/providerConfig';
import { identityStamp } from '../state/time';
import { PiProcessEventDispatcher, type PiProcessEventAuthority } from './dispatcher';
import { buildTaskPacket } from './prompts';
import {
  cancelPiInvocation,
  newAgentRun,
  REHYDRATION_FAILED,
  sendIdentities,
  steerPiInvocation,
  TurnRunner,
  type TurnRunAuthority,
} from './runner';

const eventAuthority: PiProcessEventAuthority = {
  schemaVersion: '0.1.0',
  journeyId: 'jny',
  runId: 'run-1',
  turnId: 'turn-run-1',
  threadId: 'th',
  generation: 1,
  piSessionId: 'p',
  solvanConversationId: 's',
  harnessUserMessageId: 'u',
  harnessAssistantMessageId: 'a',
};
const authority: TurnRunAuthority = { journeyId: 'jny', threadId: 'th', runId: 'run-1', turnId: 'turn-run-1', eventAuthority };
const packet = buildTaskPacket({
  conversation: [{ id: 'u', role: 'user', content: 'Hello', createdAt: '2026-01-01T00:00:00.000Z' }],
  journeyId: 'jny',
  liveConversation: null,
});

async function collect(stream: AsyncGenerator<TurnStreamEvent>): Promise<TurnStreamEvent[]> {
  const out: TurnStreamEvent[] = [];
  for await (const event of stream) out.push(event);
  return out;
}

function setUp(start: (args: Record<string, unknown>, emit: (payload: unknown) => void) => Promise<unknown>) {
  let handler: EventHandler | undefined;
  const dispatcher = new PiProcessEventDispatcher(async (_name, h) => {
    handler = h;
    return () => (handler = undefined);
  });
  const emit = (payload: unknown) => handler?.(payload);
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    expect(command).toBe('start_pi_invocation');
    return start(args!, emit);
  });
  return { dispatcher, invoke, runner: new TurnRunner(dispatcher, invoke as never), emit };
}

describe('re-attaching to a running turn', () => {
  it('follows its events to "done" without starting anything, and tells "done"', async () => {
    const { runner, invoke, emit, dispatcher } = setUp(async () => null);
    await dispatcher.mount();
    const done = vi.fn();
    const events = collect(runner.reattach(defaultProviderConfig(), authority, done));
    // After the re-attachment's microtasks.
    setTimeout(() => {
      emit({ kind: 'stdout', content: '{"type":"agent_settled"}\n', authority: eventAuthority });
      emit({ kind: 'done', content: '', authority: eventAuthority });
    }, 0);
    expect(await events).toEqual([{ type: 'run_status', status: 'completed' }, { type: 'done' }]);
    expect(done).toHaveBeenCalledOnce();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('refuses a run whose route already closed', async () => {
    const { runner, dispatcher } = setUp(async () => null);
    const route = await dispatcher.register(authority, () => undefined);
    route.abortBeforeInvocation();
    await expect(collect(runner.reattach(defaultProviderConfig(), authority))).rejects.toThrow(REHYDRATION_FAILED);
  });

  it('refuses a run that ended before its route stood, and drops its late "done"', async () => {
    const { runner, emit, dispatcher } = setUp(async () => null);
    await dispatcher.mount();
    const done = vi.fn();
    await expect(collect(runner.reattach(defaultProviderConfig(), authority, done, async () => false))).rejects.toThrow(REHYDRATION_FAILED);
    emit({ kind: 'done', content: '', authority: eventAuthority });
    expect(done).not.toHaveBeenCalled();
    expect(dispatcher.quarantine()).toEqual([expect.objectContaining({ reason: 'unknown_route', runId: 'run-1' })]);
  });

  it.each([
    ['the registry still holds the run', async () => true],
    ['the registry cannot be read', async () => Promise.reject(new Error('unavailable'))],
  ])('follows the run when %s', async (_case, stillLive) => {
    const { runner, emit, dispatcher } = setUp(async () => null);
    await dispatcher.mount();
    const events = collect(runner.reattach(defaultProviderConfig(), authority, undefined, stillLive));
    setTimeout(() => emit({ kind: 'done', content: '', authority: eventAuthority }), 0);
    expect((await events).at(-1)).toEqual({ type: 'done' });
  });
});

describe('running a turn', () => {
  it('refuses a bad configuration with one error and "done", calling nothing', async () => {
    const { runner, invoke } = setUp(async () => null);
    const config: ProviderConfig = { ...defaultProviderConfig(), command: ' ', args: ['a\0b'] };
    expect(await collect(runner.run(packet, config, authority))).toEqual([
      { type: 'error', message: 'Provider command is required. Provider arguments must not contain null bytes.' },
      { type: 'done' },
    ]);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('starts Pi with the prompt, the configuration and the authority, and yields events until "done"', async () => {
    const { runner, invoke } = setUp(async (_args, emit) => {
      setTimeout(() => {
        emit({ kind: 'started', content: '', authority: eventAuthority });
        emit({ kind: 'stdout', content: '{"type":"agent_start"}\n', authority: eventAuthority });
        emit({ kind: 'stdout', content: '{"type":"agent_settled"}\n', authority: eventAuthority });
        emit({ kind: 'done', content: '', authority: eventAuthority });
        emit({ kind: 'stdout', content: 'late\n', authority: eventAuthority });
      }, 0);
      return null;
    });
    const events = await collect(runner.run(packet, defaultProviderConfig(), authority));
    expect(events).toEqual([
      { type: 'run_status', status: 'starting' },
      { type: 'run_status', status: 'working' },
      { type: 'run_status', status: 'completed' },
      { type: 'done' },
    ]);
    const args = invoke.mock.calls[0]![1]!;
    expect(Object.keys(args)).toEqual(['prompt', 'config', 'runAuthority']);
    expect(args.prompt).toMatch(/^\[Quillmar Journey authority\][\s\S]*User request:\nHello$/u);
    expect(args.runAuthority).toBe(authority);
  });

  it('a raw run gets the structured prompt and maps "agent_end"', async () => {
    const { runner, invoke } = setUp(async (_args, emit) => {
      setTimeout(() => {
        emit({ kind: 'stdout', content: '{"type":"agent_end"}\n', authority: eventAuthority });
        emit({ kind: 'done', content: '', authority: eventAuthority });
      }, 0);
      return null;
    });
    const events = await collect(runner.run(packet, { ...defaultProviderConfig(), invocationMode: 'raw' }, authority));
    expect(events).toEqual([{ type: 'run_status', status: 'completed' }, { type: 'done' }]);
    expect(invoke.mock.calls[0]![1]!.prompt).toMatch(/^You are Pi Coding Agent acting as the Quillmar agent\./u);
  });

  it("a refused start yields the core's text, closes the route and bars the run", async () => {
    const { runner, dispatcher, emit } = setUp(async () => {
      throw new Error('This conversation already has an active or finalizing Pi invocation.');
    });
    expect(await collect(runner.run(packet, defaultProviderConfig(), authority))).toEqual([
      { type: 'error', message: 'Could not invoke local Pi: This conversation already has an active or finalizing Pi invocation.' },
      { type: 'done' },
    ]);
    emit({ kind: 'stdout', content: 'late', authority: eventAuthority });
    expect(dispatcher.quarantine().map((r) => r.reason)).toEqual(['unknown_route']);
    await expect(dispatcher.register(authority, () => undefined)).rejects.toThrow('already closed');
  });

  it('a failed registration yields one error and "done"', async () => {
    const { runner, dispatcher } = setUp(async () => null);
    await dispatcher.register(authority, () => undefined);
    expect(await collect(runner.run(packet, defaultProviderConfig(), { ...authority, runId: 'run-2' }))).toEqual([
      { type: 'error', message: 'Could not attach to the Pi process event stream: Pi process route already active for workspace jny/th.' },
      { type: 'done' },
    ]);
  });
});

describe('the configuration of a send', () => {
  const model = { provider: 'fake', model: 'fake-model', thinkingLevel: 'high', invocationMode: 'raw' as const };
  it('replaces every model flag and its value, and the "=" forms', () => {
    const config: ProviderConfig = {
      ...defaultProviderConfig(),
      args: ['--print', '--provider', 'old', '--model=old', '--thinking', 'low', '--verbose', '--modelish'],
    };
    expect(sendProviderConfig(config, model)).toEqual({
      ...config,
      args: ['--print', '--verbose', '--modelish', '--provider', 'fake', '--model', 'fake-model', '--thinking', 'high'],
      invocationMode: 'raw',
    });
    expect(sendProviderConfig(config, { ...model, thinkingLevel: 'pi-default' }).args.slice(-4)).toEqual([
      '--provider',
      'fake',
      '--model',
      'fake-model',
    ]);
    expect(sendProviderConfig(safeTestProviderConfig(), model)).toEqual(safeTestProviderConfig());
  });

  it('labels and known context windows', () => {
    const config = sendProviderConfig(defaultProviderConfig(), { ...model, provider: 'openai-codex', model: 'gpt-5.4' });
    expect(providerModelLabel(config)).toBe('openai-codex/gpt-5.4');
    expect(providerModelLabel(config, 'high')).toBe('openai-codex/gpt-5.4 · high');
    expect(knownContextWindow(config)).toBe(1050000);
    expect(knownContextWindow(defaultProviderConfig())).toBeNull();
    expect(providerModelLabel(defaultProviderConfig())).toBe('default-provider/default-model');
    expect(providerModelLabel(safeTestProviderConfig(), 'high')).toBe('safe-test/cat');
  });
});

describe('run identity', () => {
  afterEach(() => vi.useRealTimers());

  it('two sends built in the same millisecond get distinct run ids', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-04T05:06:07.008Z'));
    const first = sendIdentities();
    const second = sendIdentities();
    expect(first.runId).not.toBe(second.runId);
    expect(first.turnId).toBe(`turn-${first.runId}`);
    const ids = [first, second].flatMap((s) => [s.userMessageId, s.assistantMessageId, s.runId]);
    expect(new Set(ids).size).toBe(6);
    for (const stamp of [first.times.run, second.times.run]) expect(stamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/u);
    // A clock that moves on is followed again.
    expect(identityStamp(Date.parse('2026-03-04T05:07:00.000Z'))).toBe('2026-03-04T05:07:00.000Z');
  });

  it('the agent run record and its moves', () => {
    const run = newAgentRun({ content: 'Hi', mode: 'live' }, '2026-01-01T00:00:00.000Z');
    expect(run).toEqual({
      id: 'agent-run-2026-01-01T00:00:00.000Z',
      status: 'running',
      startedAt: '2026-01-01T00:00:00.000Z',
      lastRequest: { content: 'Hi', mode: 'live' },
    });
    const failed = applyToAgentRun(run, { type: 'error', message: 'x' }, 'later');
    expect(failed).toMatchObject({ status: 'failed', error: 'x', completedAt: 'later' });
    expect(applyToAgentRun(failed, { type: 'done' }, 'later')).toBe(failed);
    expect(applyToAgentRun(run, { type: 'run_status', status: 'completed' }, 'now').status).toBe('completed');
    expect(applyToAgentRun(run, { type: 'cancelled', message: '' }, 'now').status).toBe('cancelled');
  });
});

describe('cancel and steer', () => {
  it('cancel needs a live authority and sends its Journey and run', async () => {
    const invoke = vi.fn(async () => ({ ignored: true }));
    await expect(cancelPiInvocation(invoke as never, undefined)).rejects.toThrow(
      'Only live Pi invocations have native cancellation authority.',
    );
    expect(invoke).not.toHaveBeenCalled();
    await cancelPiInvocation(invoke as never, authority);
    expect(invoke).toHaveBeenCalledWith('cancel_pi_invocation', { journeyId: 'jny', runId: 'run-1' });
  });

  it('steer sends the request and reads its status', async () => {
    const request = { schemaVersion: '0.1.0' as const, requestId: 'steer-run-1-1', sequence: 1, text: 'shorter', runAuthority: authority };
    const invoke = vi.fn(async () => ({ requestId: 'steer-run-1-1', sequence: 1, status: 'pending' }));
    expect(await steerPiInvocation(invoke as never, request)).toBe('pending');
    expect(invoke).toHaveBeenCalledWith('steer_pi_invocation', { request });
    await expect(steerPiInvocation((async () => ({ status: 'odd' })) as never, request)).rejects.toThrow('invalid');
  });
});

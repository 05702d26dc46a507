// Runs one turn from the page's side: checks the configuration, opens the
// run's route, asks the core to start Pi and yields the run's turn stream
// events in arrival order until its "done".
import type { AgentRun, TurnStreamEvent } from '../state/liveRuns';
import { knownContextWindow, providerConfigProblems, type ProviderConfig } from '../state/providerConfig';
import { reasonOf } from '../state/log';
import { identityStamp } from '../state/time';
import type { PiProcessEventAuthority, PiProcessEventDispatcher, RoutedRunAuthority } from './dispatcher';
import { mapProcessEvent, newRunMappingState } from './mapping';
import { journeyAuthorityPrompt, structuredTaskPrompt, type TurnTaskPacket } from './prompts';
import { callWith, type Invoker } from '../shell/commands';

export type Invoke = Invoker['invoke'];

export interface TurnRunAuthority extends RoutedRunAuthority {
  runId: string;
  turnId: string;
  eventAuthority: PiProcessEventAuthority;
}

// Unbounded first-in first-out queue; a reader waits for the next item or
// the close, and pushing after the close does nothing.
export class EventQueue<T> {
  private readonly items: T[] = [];
  private closed = false;
  private wake: (() => void) | undefined;

  push(item: T): void {
    if (this.closed) return;
    this.items.push(item);
    this.notify();
  }

  close(): void {
    this.closed = true;
    this.notify();
  }

  private notify(): void {
    const wake = this.wake;
    this.wake = undefined;
    wake?.();
  }

  async *drain(): AsyncGenerator<T> {
    for (;;) {
      if (this.items.length) {
        yield this.items.shift()!;
        continue;
      }
      if (this.closed) return;
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
  }
}

export function promptFor(packet: TurnTaskPacket, config: ProviderConfig): string {
  return config.invocationMode === 'solvan' ? journeyAuthorityPrompt(packet) : structuredTaskPrompt(packet);
}

function mappingOptions(config: ProviderConfig, authority: TurnRunAuthority) {
  return {
    rpc: config.invocationMode === 'solvan' && !config.safeTestMode,
    projectReasoning: !config.safeTestMode,
    contextWindow: knownContextWindow(config),
    expectedAuthority: authority.eventAuthority,
  };
}

export class TurnRunner {
  constructor(
    private readonly dispatcher: Pick<PiProcessEventDispatcher, 'register'> & Partial<Pick<PiProcessEventDispatcher, 'rehydrate'>>,
    private readonly invoke: Invoke,
  ) {}

  async *run(packet: TurnTaskPacket, config: ProviderConfig, authority: TurnRunAuthority): AsyncGenerator<TurnStreamEvent> {
    const problems = providerConfigProblems(config);
    if (problems.length) {
      yield { type: 'error', message: problems.join(' ') };
      yield { type: 'done' };
      return;
    }
    const queue = new EventQueue<TurnStreamEvent>();
    const state = newRunMappingState();
    const options = mappingOptions(config, authority);
    let route;
    try {
      route = await this.dispatcher.register(authority, (event) => {
        const mapped = mapProcessEvent(event, options, state);
        mapped.forEach((item) => queue.push(item));
        if (event.kind === 'done' && mapped.some((item) => item.type === 'done')) queue.close();
      });
    } catch (error) {
      yield { type: 'error', message: `Could not attach to the Pi process event stream: ${reasonOf(error)}` };
      yield { type: 'done' };
      return;
    }
    callWith(this.invoke, 'start_pi_invocation', { prompt: promptFor(packet, config), config, runAuthority: authority }).catch(
      (error: unknown) => {
        route.abortBeforeInvocation();
        queue.push({ type: 'error', message: `Could not invoke local Pi: ${reasonOf(error)}` });
        queue.push({ type: 'done' });
        queue.close();
      },
    );
    yield* queue.drain();
  }

  // The events of a run already started (by a page before a reload), from
  // now on: its route is re-attached, nothing is started. `onDone` runs
  // when the run's "done" arrives. `stillLive` asks the registry once the
  // route stands: a run that ended before it stood had its "done" sent to
  // no one, so it is refused rather than followed forever.
  async *reattach(
    config: ProviderConfig,
    authority: TurnRunAuthority,
    onDone?: () => void,
    stillLive?: () => Promise<boolean>,
  ): AsyncGenerator<TurnStreamEvent> {
    const queue = new EventQueue<TurnStreamEvent>();
    const state = newRunMappingState();
    const options = mappingOptions(config, authority);
    if (!this.dispatcher.rehydrate) throw new Error(REHYDRATION_FAILED);
    let route;
    let ended = false;
    try {
      route = await this.dispatcher.rehydrate(authority, (event) => {
        const mapped = mapProcessEvent(event, options, state);
        mapped.forEach((item) => queue.push(item));
        if (event.kind === 'done') {
          ended = true;
          onDone?.();
          if (mapped.some((item) => item.type === 'done')) queue.close();
        }
      });
    } catch (error) {
      throw new Error(REHYDRATION_FAILED, { cause: error });
    }
    // A run whose route already closed sends nothing more.
    if (route.isClosed() && !ended) throw new Error(REHYDRATION_FAILED);
    if (stillLive && !ended) {
      const live = await stillLive().catch(() => true);
      if (!live && !ended) {
        route.abortBeforeInvocation();
        throw new Error(REHYDRATION_FAILED);
      }
    }
    yield* queue.drain();
  }
}

export const REHYDRATION_FAILED = 'settlement_route_rehydration_failed';

// A new running record of one send; its id is the run id.
export function newAgentRun(request: { content: string; mode: string }, now: string = identityStamp()): AgentRun {
  return { id: `agent-run-${now}`, status: 'running', startedAt: now, lastRequest: request };
}

export interface SendIdentities {
  userMessageId: string;
  assistantMessageId: string;
  runId: string;
  turnId: string;
  // The times the ids carry: the messages' createdAt and the run's start.
  times: { user: string; assistant: string; run: string };
}

// The ids of one send's messages, run and turn, each from the page-wide
// stamp, so that two sends never share one.
export function sendIdentities(): SendIdentities {
  const user = identityStamp();
  const assistant = identityStamp();
  const run = identityStamp();
  const runId = `agent-run-${run}`;
  return {
    userMessageId: `user-${user}`,
    assistantMessageId: `assistant-${assistant}`,
    runId,
    turnId: `turn-${runId}`,
    times: { user, assistant, run },
  };
}

export async function cancelPiInvocation(invoke: Invoke, authority: { journeyId: string; runId: string } | undefined): Promise<void> {
  if (!authority) throw new Error('Only live Pi invocations have native cancellation authority.');
  await callWith(invoke, 'cancel_pi_invocation', { journeyId: authority.journeyId, runId: authority.runId });
}

export interface SteeringRequest {
  schemaVersion: '0.1.0';
  requestId: string;
  sequence: number;
  text: string;
  runAuthority: unknown;
}

// The core's answer: "accepted" when Pi confirmed the correction, "pending"
// while it has not answered yet.
export async function steerPiInvocation(invoke: Invoke, request: SteeringRequest): Promise<'accepted' | 'pending'> {
  const answer = await callWith(invoke, 'steer_pi_invocation', { request });
  const status = typeof answer === 'object' && answer !== null ? (answer as { status?: unknown }).status : undefined;
  if (status !== 'accepted' && status !== 'pending') throw new Error('The steering answer is invalid.');
  return status;
}

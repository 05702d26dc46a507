import { describe, expect, it, vi } from 'vitest';
import type { EventHandler } from '../shell';
import {
  COMPARED_MEMBERS,
  PI_PROCESS_EVENT,
  PiProcessEventDispatcher,
  type PiProcessEvent,
  type PiProcessEventAuthority,
  type RoutedRunAuthority,
} from './dispatcher';

function eventAuthority(overrides: Partial<PiProcessEventAuthority> = {}): PiProcessEventAuthority {
  return {
    schemaVersion: '0.1.0',
    journeyId: 'jny',
    runId: 'run-1',
    turnId: 'turn-run-1',
    threadId: 'thread-1',
    generation: 1,
    piSessionId: 'pi-1',
    solvanConversationId: 'sc-1',
    harnessUserMessageId: 'user-1',
    harnessAssistantMessageId: 'assistant-1',
    ...overrides,
  };
}

function runAuthority(overrides: Partial<PiProcessEventAuthority> = {}): RoutedRunAuthority {
  const event = eventAuthority(overrides);
  return { journeyId: event.journeyId, threadId: event.threadId, runId: event.runId, eventAuthority: event };
}

// A listen function whose subscriptions the test controls.
function fakeSource() {
  const handlers = new Set<EventHandler>();
  const unlistened = vi.fn();
  let gate: Promise<void> = Promise.resolve();
  const listen = vi.fn(async (name: string, handler: EventHandler) => {
    expect(name).toBe(PI_PROCESS_EVENT);
    await gate;
    handlers.add(handler);
    return () => {
      unlistened();
      handlers.delete(handler);
    };
  });
  return {
    listen,
    unlistened,
    hold() {
      let open!: () => void;
      gate = new Promise((resolve) => (open = resolve));
      return () => open();
    },
    emit(payload: unknown) {
      for (const handler of [...handlers]) handler(payload);
    },
    get subscribers() {
      return handlers.size;
    },
  };
}

const event = (kind: string, authority?: unknown, content = ''): unknown =>
  authority === undefined ? { kind, content } : { kind, content, authority };

async function mounted() {
  const source = fakeSource();
  const dispatcher = new PiProcessEventDispatcher(source.listen);
  await dispatcher.mount();
  return { source, dispatcher };
}

describe('the Pi process event dispatcher', () => {
  it('delivers events of the exact run in arrival order and closes the route at "done"', async () => {
    const { source, dispatcher } = await mounted();
    const seen: PiProcessEvent[] = [];
    const handle = await dispatcher.register(runAuthority(), (e) => seen.push(e));
    for (const kind of ['started', 'stdout', 'stderr', 'done']) source.emit(event(kind, eventAuthority(), kind));
    expect(seen.map((e) => e.kind)).toEqual(['started', 'stdout', 'stderr', 'done']);
    expect(handle.isClosed()).toBe(true);
    source.emit(event('stdout', eventAuthority()));
    expect(seen).toHaveLength(4);
    expect(dispatcher.quarantine()).toEqual([{ journeyId: 'jny', threadId: 'thread-1', runId: 'run-1', reason: 'unknown_route' }]);
  });

  // Each compared member, and a foreign schema version, keeps the handler out.
  const mismatches: [string, Partial<PiProcessEventAuthority>][] = [
    ...COMPARED_MEMBERS.filter((m) => m !== 'journeyId' && m !== 'threadId').map((member): [string, Partial<PiProcessEventAuthority>] => [
      member,
      { [member]: member === 'generation' ? 2 : `other-${member}` } as Partial<PiProcessEventAuthority>,
    ]),
    ['schemaVersion', { schemaVersion: '0.2.0' }],
  ];
  it.each(mismatches)('an event differing in %s is quarantined as "authority_mismatch"', async (_member, change) => {
    const { source, dispatcher } = await mounted();
    const handler = vi.fn();
    await dispatcher.register(runAuthority(), handler);
    source.emit(event('stdout', eventAuthority(change)));
    expect(handler).not.toHaveBeenCalled();
    expect(dispatcher.quarantine().map((r) => r.reason)).toEqual(['authority_mismatch']);
  });

  it('compares journeyId and threadId through the route key and the nine members', async () => {
    // "a|b" + "c" and "a" + "b|c" share a workspace key; the members still differ.
    const { source, dispatcher } = await mounted();
    const handler = vi.fn();
    await dispatcher.register(runAuthority({ journeyId: 'a|b', threadId: 'c' }), handler);
    source.emit(event('stdout', eventAuthority({ journeyId: 'a', threadId: 'b|c' })));
    expect(handler).not.toHaveBeenCalled();
    expect(dispatcher.quarantine()[0]!.reason).toBe('authority_mismatch');
    expect(COMPARED_MEMBERS).toHaveLength(9);
  });

  it('quarantines events without authority or without a route, keeping the latest 20', async () => {
    const { source, dispatcher } = await mounted();
    source.emit(event('stdout'));
    source.emit('not an event');
    source.emit(event('stdout', eventAuthority({ threadId: 'nowhere' })));
    expect(dispatcher.quarantine()).toEqual([
      { reason: 'missing_authority' },
      { reason: 'missing_authority' },
      { journeyId: 'jny', threadId: 'nowhere', runId: 'run-1', reason: 'unknown_route' },
    ]);
    for (let i = 0; i < 25; i += 1) source.emit(event('stdout', eventAuthority({ runId: `r${i}`, threadId: 'x' })));
    const records = dispatcher.quarantine();
    expect(records).toHaveLength(20);
    expect(records[0]!.runId).toBe('r5');
    expect(records[19]!.runId).toBe('r24');
  });

  it('refuses a second route for an open workspace and a run already closed', async () => {
    const { source, dispatcher } = await mounted();
    await dispatcher.register(runAuthority(), () => undefined);
    await expect(dispatcher.register(runAuthority({ runId: 'run-2' }), () => undefined)).rejects.toThrow(
      'Pi process route already active for workspace jny/thread-1.',
    );
    source.emit(event('done', eventAuthority()));
    await expect(dispatcher.register(runAuthority(), () => undefined)).rejects.toThrow(
      'Pi process route already closed for workspace jny/thread-1.',
    );
    const next = await dispatcher.register(runAuthority({ runId: 'run-2' }), () => undefined);
    expect(next.isClosed()).toBe(false);
  });

  it('rehydrating a closed run returns a closed handle and stores nothing', async () => {
    const { source, dispatcher } = await mounted();
    await dispatcher.register(runAuthority(), () => undefined);
    source.emit(event('done', eventAuthority()));
    const handler = vi.fn();
    const handle = await dispatcher.rehydrate(runAuthority(), handler);
    expect(handle.isClosed()).toBe(true);
    source.emit(event('stdout', eventAuthority()));
    expect(handler).not.toHaveBeenCalled();
    expect(dispatcher.quarantine().at(-1)!.reason).toBe('unknown_route');
  });

  it('rehydrating replaces the handler of the same run and refuses another run', async () => {
    const { source, dispatcher } = await mounted();
    const first = vi.fn();
    const second = vi.fn();
    await dispatcher.register(runAuthority(), first);
    await expect(dispatcher.rehydrate(runAuthority({ runId: 'run-9' }), second)).rejects.toThrow(
      'Pi process route authority mismatch for workspace jny/thread-1.',
    );
    const handle = await dispatcher.rehydrate(runAuthority(), second);
    source.emit(event('stdout', eventAuthority()));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(handle.isClosed()).toBe(false);
  });

  it('an aborted route quarantines late events and can never be registered again', async () => {
    const { source, dispatcher } = await mounted();
    const handler = vi.fn();
    const handle = await dispatcher.register(runAuthority(), handler);
    handle.abortBeforeInvocation();
    expect(handle.isClosed()).toBe(true);
    source.emit(event('stdout', eventAuthority()));
    expect(handler).not.toHaveBeenCalled();
    await expect(dispatcher.register(runAuthority(), handler)).rejects.toThrow('already closed');
  });

  it('keeps 20 closed authorities, one per workspace, dropping the oldest', async () => {
    const { source, dispatcher } = await mounted();
    const close = async (threadId: string, runId: string) => {
      await dispatcher.register(runAuthority({ threadId, runId }), () => undefined);
      source.emit(event('done', eventAuthority({ threadId, runId })));
    };
    for (let i = 0; i < 21; i += 1) await close(`t${i}`, 'run-a');
    // t0 fell out: its run registers again; t1 is still closed.
    await expect(dispatcher.register(runAuthority({ threadId: 't0', runId: 'run-a' }), () => undefined)).resolves.toBeDefined();
    await expect(dispatcher.register(runAuthority({ threadId: 't1', runId: 'run-a' }), () => undefined)).rejects.toThrow('already closed');
    // A later run of t2 replaces t2's earlier closed authority.
    await close('t2', 'run-b');
    await expect(dispatcher.register(runAuthority({ threadId: 't2', runId: 'run-a' }), () => undefined)).resolves.toBeDefined();
  });

  it('"done" closes the route even when the handler throws', async () => {
    const { source, dispatcher } = await mounted();
    const handle = await dispatcher.register(runAuthority(), () => {
      throw new Error('handler failed');
    });
    expect(() => source.emit(event('done', eventAuthority()))).toThrow('handler failed');
    expect(handle.isClosed()).toBe(true);
  });

  it('mount is idempotent: concurrent calls share one subscription', async () => {
    const source = fakeSource();
    const dispatcher = new PiProcessEventDispatcher(source.listen);
    const open = source.hold();
    const both = Promise.all([dispatcher.mount(), dispatcher.mount()]);
    open();
    await both;
    await dispatcher.mount();
    expect(source.listen).toHaveBeenCalledTimes(1);
    expect(source.subscribers).toBe(1);
  });

  it('dispose during a pending mount undoes the late subscription', async () => {
    const source = fakeSource();
    const dispatcher = new PiProcessEventDispatcher(source.listen);
    const open = source.hold();
    const mounting = dispatcher.mount();
    const disposing = dispatcher.dispose();
    open();
    await Promise.all([mounting, disposing]);
    expect(source.unlistened).toHaveBeenCalledTimes(1);
    expect(source.subscribers).toBe(0);
    // A later mount subscribes again.
    await dispatcher.mount();
    expect(source.subscribers).toBe(1);
  });

  it('dispose closes every route and forgets closed runs but keeps the quarantine', async () => {
    const { source, dispatcher } = await mounted();
    const handle = await dispatcher.register(runAuthority(), () => undefined);
    await dispatcher.register(runAuthority({ threadId: 't2' }), () => undefined);
    source.emit(event('done', eventAuthority({ threadId: 't2' })));
    source.emit(event('stdout'));
    await dispatcher.dispose();
    expect(handle.isClosed()).toBe(true);
    expect(source.subscribers).toBe(0);
    expect(dispatcher.quarantine()).toHaveLength(1);
    await expect(dispatcher.register(runAuthority({ threadId: 't2' }), () => undefined)).resolves.toBeDefined();
  });

  it('fails to register when listening cannot be set up', async () => {
    const dispatcher = new PiProcessEventDispatcher(async () => {
      throw new Error('no events');
    });
    await expect(dispatcher.mount()).rejects.toThrow('no events');
    await expect(dispatcher.register(runAuthority(), () => undefined)).rejects.toThrow('Pi process event dispatcher is not mounted.');
    await expect(dispatcher.rehydrate(runAuthority(), () => undefined)).rejects.toThrow('Pi process event dispatcher is not mounted.');
  });
});

import { describe, expect, it } from 'vitest';
import {
  emptyLiveRunStore,
  liveRunReducer,
  selectRuntimeView,
  type ConversationSnapshot,
  type LiveRunAction,
  type LiveRunIdentity,
  type LiveRunStore,
  type RunAuthority,
} from './liveRuns';

function authority(overrides: Partial<RunAuthority> = {}): RunAuthority {
  return {
    schemaVersion: '0.1.0',
    journeyId: 'jny',
    runId: 'run-1',
    turnId: 'turn-run-1',
    threadId: 'quillmar-thread-jny',
    harnessConversationId: 'quillmar-thread-jny',
    generation: 1,
    piSessionId: 'pi-1',
    piSessionFile: '/s/pi-1.jsonl',
    solvanConversationId: 'sc-1',
    activationReceiptActivatedAt: '2026-01-01T00:00:00.000Z',
    harnessUserMessageId: 'user-1',
    harnessAssistantMessageId: 'assistant-1',
    ...overrides,
  };
}
const live = (overrides: Partial<RunAuthority> = {}): LiveRunIdentity => ({ kind: 'live', authority: authority(overrides) });

function snapshot(a: RunAuthority, turnOverrides: Record<string, unknown> = {}): ConversationSnapshot {
  return {
    journeyId: a.journeyId,
    liveIdentity: {
      journeyId: a.journeyId,
      harnessConversationId: a.threadId,
      generation: a.generation,
      piSessionId: a.piSessionId,
      piSessionFile: a.piSessionFile,
      solvanConversationId: a.solvanConversationId,
      activationReceiptActivatedAt: a.activationReceiptActivatedAt,
    },
    reconciliation: {
      turns: [
        {
          turnId: a.turnId,
          runId: a.runId,
          harness: { userMessageId: a.harnessUserMessageId, assistantMessageId: a.harnessAssistantMessageId },
          ...turnOverrides,
        },
      ],
    },
    messages: [{ id: 'm' }],
  };
}

const register = (identity: LiveRunIdentity, conversationSnapshot?: ConversationSnapshot): LiveRunAction => ({
  type: 'register',
  identity,
  run: { id: 'agent-run-x', status: 'running' },
  assistantMessageId: 'assistant-1',
  providerModel: 'fake/fake-model',
  conversationSnapshot,
});

const run = (...actions: LiveRunAction[]): LiveRunStore => actions.reduce(liveRunReducer, emptyLiveRunStore());
const key = 'jny|quillmar-thread-jny';

describe('the live-run store', () => {
  it('registers a run with its snapshot only when the snapshot matches', () => {
    const a = authority();
    const store = run(register(live(), snapshot(a)));
    expect(store.entries[key]).toMatchObject({ isStreaming: true, mode: 'live', providerModel: 'fake/fake-model' });
    expect(store.entries[key]!.conversationSnapshot).toBeDefined();
    const other = run(register(live(), snapshot(a, { runId: 'run-2' })));
    expect(other.entries[key]!.conversationSnapshot).toBeUndefined();
  });

  it('quarantines a registration beside an entry still finalizing, keeping the old one', () => {
    const store = run(
      register(live()),
      { type: 'stream_event', identity: live(), event: { type: 'run_status', status: 'completed' } },
      register(live({ runId: 'run-2' })),
    );
    expect(store.entries[key]).toMatchObject({ isStreaming: false, isFinalizingTurn: true });
    expect(store.entries[key]!.identity).toEqual(live());
    expect(store.quarantine).toEqual([{ journeyId: 'jny', runId: 'run-2', reason: 'same_workspace_occupied' }]);
  });

  it('quarantines actions for no entry or another identity, keeping the last 20', () => {
    const actions: LiveRunAction[] = [register(live())];
    for (let i = 0; i < 21; i += 1) {
      actions.push({ type: 'stream_event', identity: live({ threadId: `t${i}` }), event: { type: 'done' } });
    }
    actions.push({ type: 'stream_finished', identity: live({ turnId: 'other' }) });
    const store = run(...actions);
    expect(store.quarantine).toHaveLength(20);
    expect(store.quarantine[0]).toEqual({ journeyId: 'jny', runId: 'run-1', reason: 'unknown_run' });
    expect(store.quarantine.at(-1)!.reason).toBe('authority_mismatch');
    expect(store.entries[key]!.isStreaming).toBe(true);
  });

  it('refuses a snapshot whose turns lack the run turn', () => {
    const store = run(register(live()), {
      type: 'conversation_snapshot',
      identity: live(),
      conversation: snapshot(authority(), { turnId: 'turn-other' }),
    });
    expect(store.quarantine).toEqual([{ journeyId: 'jny', runId: 'run-1', reason: 'authority_mismatch' }]);
  });

  it('patches and warnings need the entry identity when they name one', () => {
    const workspace = { journeyId: 'jny', threadId: 'quillmar-thread-jny' };
    const store = run(
      { type: 'append_warning', workspace, message: 'before any run' },
      { type: 'patch', workspace, identity: live(), patch: { providerModel: 'x' } },
    );
    expect(store.entries[key]!.warnings).toEqual(['before any run']);
    expect(store.quarantine).toEqual([{ journeyId: 'jny', runId: 'run-1', reason: 'unknown_run' }]);
  });

  it('follows a run through its stream to cleanup', () => {
    const identity = live();
    const store = run(
      register(identity),
      { type: 'stream_event', identity, event: { type: 'message_delta', content: 'Hello  ' } },
      { type: 'stream_event', identity, event: { type: 'agent_comment_boundary' } },
      { type: 'stream_event', identity, event: { type: 'message_delta', content: 'again' } },
      { type: 'stream_event', identity, event: { type: 'diagnostic', message: 'stderr line' } },
      { type: 'stream_event', identity, event: { type: 'warning', message: 'careful' } },
      { type: 'stream_event', identity, event: { type: 'done' }, now: '2026-01-01T00:00:01.000Z' },
      { type: 'stream_finished', identity },
    );
    expect(store.entries[key]).toMatchObject({
      streamedAssistantContent: 'Hello\n\nagain',
      diagnostics: ['stderr line'],
      warnings: ['careful'],
      agentRun: { status: 'completed', completedAt: '2026-01-01T00:00:01.000Z' },
    });
    expect(liveRunReducer(store, { type: 'cleanup', identity }).entries).toEqual({});
  });

  it('keeps the newest 200 warnings and says how many were dropped', () => {
    const identity = live();
    const actions: LiveRunAction[] = [register(identity)];
    for (let i = 0; i < 205; i += 1) {
      actions.push({ type: 'stream_event', identity, event: { type: 'warning', message: `w${i}` } });
    }
    const view = selectRuntimeView(run(...actions), { journeyId: 'jny', threadId: 'quillmar-thread-jny' });
    expect(view.warnings).toHaveLength(201);
    expect(view.warnings[0]).toBe('… 5 earlier messages not shown');
    expect(view.warnings[1]).toBe('w5');
  });
});

describe('the selected runtime', () => {
  it('is empty with no thread selected and two active entries in the Journey', () => {
    const store = run(register(live()), register(live({ threadId: 'conv-2', harnessConversationId: 'conv-2' })));
    const view = selectRuntimeView(store, { journeyId: 'jny', threadId: null });
    expect(view.selectedRuntime.identity).toBeUndefined();
    expect(view.runtimeBusy).toBe(true);
    expect(view.sendBlocked).toBe(false);
  });

  it('is the only active entry with no thread selected, and shows its live snapshot', () => {
    const a = authority();
    const view = selectRuntimeView(run(register(live(), snapshot(a))), { journeyId: 'jny', threadId: null });
    expect(view.selectedRuntime.identity).toEqual(live());
    expect(view.messages).toEqual([{ id: 'm' }]);
    expect(view.cancelVisible).toBe(true);
    expect(view.sendBlocked).toBe(true);
  });

  it("never takes another conversation's only run for the Journey's own thread once that thread is known", () => {
    const side = live({ threadId: 'desktop-thread-jny-1', harnessConversationId: 'desktop-thread-jny-1' });
    const store = run(register(side));
    const own = selectRuntimeView(store, { journeyId: 'jny', threadId: null, ownThreadId: 'quillmar-thread-jny' });
    expect(own.selectedRuntime.identity).toBeUndefined();
    expect(own.sendBlocked).toBe(false);
    expect(selectRuntimeView(store, { journeyId: 'jny', threadId: 'desktop-thread-jny-1' }).selectedRuntime.identity).toEqual(side);
  });

  it("shows each conversation's own live snapshot while two conversations of the Journey run at once", () => {
    const a = authority();
    const b = authority({
      runId: 'run-2',
      threadId: 'desktop-thread-jny-1',
      harnessConversationId: 'desktop-thread-jny-1',
      piSessionId: 'pi-2',
    });
    const second = { ...snapshot(b), messages: [{ id: 'other' }] };
    const store = run(register(live(), snapshot(a)), register({ kind: 'live', authority: b }, second));
    expect(selectRuntimeView(store, { journeyId: 'jny', threadId: 'desktop-thread-jny-1' }).messages).toEqual([{ id: 'other' }]);
    expect(selectRuntimeView(store, { journeyId: 'jny', threadId: 'quillmar-thread-jny' }).messages).toEqual([{ id: 'm' }]);
  });
});

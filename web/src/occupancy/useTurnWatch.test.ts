import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useTurnWatch, type TurnWatchInput } from './useTurnWatch';

afterEach(() => vi.useRealTimers());

const BASE = Date.parse('2026-02-01T10:00:00.000Z');
const selection = { journeyId: 'jny', threadId: 'thread-1', generation: 1, sessionId: 'pi-jny', sessionFile: '/s/pi.jsonl' };

function journalRecord(phase: string, runId: string, extra: Record<string, unknown> = {}) {
  return {
    authority: { journeyId: 'jny', runId, threadId: 'thread-1', generation: 1 },
    phase,
    revision: 2,
    terminalOutcome: phase === 'running' ? null : 'completed',
    terminalEvidence: null,
    createdAt: new Date(BASE).toISOString(),
    updatedAt: new Date(BASE).toISOString(),
    ...extra,
  };
}

describe('watching the selected turn', () => {
  it('polls every 15 s only while the turn streams or finishes, and tells a stranded turn', async () => {
    vi.useFakeTimers({ now: BASE });
    const calls: string[] = [];
    const invoke = async <T>(command: string): Promise<T> => {
      calls.push(command);
      return { records: [journalRecord('terminal_durable', 'run-1')] } as T;
    };
    const input: TurnWatchInput = { selection, streaming: false, finishing: false, liveRunId: 'run-1' };
    const { result, rerender } = renderHook((props: TurnWatchInput) => useTurnWatch(invoke, props), { initialProps: input });
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(calls).toEqual([]);

    rerender({ ...input, finishing: true });
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(calls).toEqual(['list_turn_journal']);
    expect(result.current?.title).toBe('This turn has already finished');
    expect(result.current?.text[0]).toMatch(/^The agent finished this turn and the answer is saved, but/u);

    rerender(input);
    expect(result.current).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(calls).toEqual(['list_turn_journal']);
  });

  it('reads the leaf of a running record and waits 10 s after it', async () => {
    vi.useFakeTimers({ now: BASE });
    const leafAt = BASE + 6_000;
    const invoke = async <T>(command: string): Promise<T> =>
      (command === 'list_turn_journal'
        ? { records: [journalRecord('running', 'run-1')] }
        : { entryType: 'message', role: 'assistant', stopReason: 'stop', timestamp: new Date(leafAt).toISOString() }) as T;
    const { result } = renderHook(() => useTurnWatch(invoke, { selection, streaming: true, finishing: false, liveRunId: 'run-1' }));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(result.current).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(result.current?.text[0]).toMatch(/the turn's own record never heard it end/u);
  });
});

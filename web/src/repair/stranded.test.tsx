import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { committedTurn, generation, readyThreadState, T0, turnIds } from '../conversation/testFixtures';
import { SettlementTimingRegistry } from '../settlement/timing';
import { emptyLiveRun, type LiveRun, type LiveRuns } from '../state/liveRuns';
import type { RepairAnswer } from './ledger';
import { StrandedNotices } from './StrandedNotices';
import { useStrandedTurn, type StrandedInput } from './useStrandedTurn';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const BASE = Date.parse(T0);
const ids = turnIds(1);

// A run of the selection that has streamed its answer and is finishing.
const finishingRun: LiveRun = {
  ...emptyLiveRun({ journeyId: 'jny', threadId: null }),
  mode: 'live',
  identity: {
    kind: 'live',
    authority: {
      runId: ids.runId,
      turnId: ids.turnId,
      threadId: generation.threadId,
      generation: 1,
      piSessionId: generation.piSessionId,
      piSessionFile: generation.piSessionFile,
      harnessUserMessageId: ids.userId,
    } as never,
  },
  agentRun: { status: 'completed' },
  isStreaming: false,
  isFinalizingTurn: true,
};

const projected = {
  authority: { journeyId: 'jny', runId: ids.runId, threadId: generation.threadId, generation: 1 },
  phase: 'projected',
  revision: 3,
  terminalOutcome: 'completed',
  terminalEvidence: null,
  createdAt: T0,
  updatedAt: T0,
};

function Harness(props: Omit<StrandedInput, 'threadState' | 'conversation' | 'run' | 'occupancyKnown' | 'liveEntry'>) {
  const view = useStrandedTurn({
    ...props,
    threadState: readyThreadState,
    conversation: committedTurn(1),
    run: finishingRun,
    occupancyKnown: true,
    liveEntry: false,
  });
  return <StrandedNotices view={view} />;
}

describe('the stranded turn and the stop-waiting offer', () => {
  it('offers recovery once a poll finds the turn settled, and stopping the wait after a minute of finishing', async () => {
    vi.useFakeTimers({ now: BASE });
    const calls: string[] = [];
    const invoke = (async (command: string) => {
      calls.push(command);
      return command === 'list_turn_journal' ? { records: [projected] } : {};
    }) as StrandedInput['invoke'];
    const repair = vi.fn(async (): Promise<RepairAnswer> => ({ kind: 'refused', reason: 'native_execution_active' }));
    const setDraft = vi.fn();
    const dispatch = vi.fn();
    const onAbandoned = vi.fn();
    const timing = new SettlementTimingRegistry();
    timing.begin('jny', { runId: ids.runId });
    render(
      <Harness
        invoke={invoke}
        journeyId="jny"
        draft={() => 'Question 1 '}
        setDraft={setDraft}
        repair={repair}
        timing={timing}
        liveRuns={{ dispatch } as unknown as LiveRuns}
        onAbandoned={onAbandoned}
      />,
    );

    // One journal read per 15 s; a settled newest record needs no leaf.
    await act(() => vi.advanceTimersByTimeAsync(14_000));
    expect(screen.queryByRole('alert')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(calls).toEqual(['list_turn_journal']);
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('This turn has already finished');
    expect(notice.textContent).toContain('The agent finished this turn and the answer is saved, but this conversation never received it.');

    // Recovering empties a draft that is the turn's own text and says why the repair did not run.
    fireEvent.click(within(notice).getByRole('button', { name: 'Recover this turn' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(setDraft).toHaveBeenCalledWith('');
    expect(repair).toHaveBeenCalledOnce();
    expect(within(screen.getByRole('alert')).getByRole('status').textContent).toMatch(
      /^Recovery did not run: an agent process is still running/u,
    );

    expect(screen.queryByRole('button', { name: 'Stop waiting' })).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(47_000));
    expect(screen.getByText(/^Still finishing after 6\ds$/u)).toBeTruthy();
    expect(calls).toEqual(['list_turn_journal', 'list_turn_journal', 'list_turn_journal', 'list_turn_journal']);

    fireEvent.click(screen.getByRole('button', { name: 'Stop waiting' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Stop waiting' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(dispatch).toHaveBeenCalledWith({ type: 'finalization_finished', identity: finishingRun.identity });
    expect(calls).toContain('append_settlement_timing');
    expect(onAbandoned).toHaveBeenCalledOnce();
    expect(repair).toHaveBeenCalledTimes(2);
  });
});

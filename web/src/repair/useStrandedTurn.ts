// While the selection streams or finishes: a turn whose end the page never
// heard ("Recover this turn"), and a settlement the person may stop
// waiting for ("Stop waiting"). Both run the delivery repair.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Conversation } from '../conversation/model';
import type { Invoke } from '../conversation/persistence';
import { stopWaitingNotice, WAIT_ABANDONED, type Notice } from '../occupancy/recovery';
import { useTurnWatch, watchInputOf } from '../occupancy/useTurnWatch';
import type { SettlementTimingRegistry } from '../settlement/timing';
import type { LiveRun, LiveRuns } from '../state/liveRuns';
import type { JourneyThreadState } from '../conversation/threadState';
import { draftAfterRecovery, recoveryResultText, type RepairAnswer } from './ledger';
import { callVia } from '../shell/commands';

export interface StrandedInput {
  invoke: Invoke;
  journeyId: string | null;
  // The selected thread, whose active generation the watch reads.
  threadState: JourneyThreadState;
  // The shown conversation, whose user message of the turn is its text.
  conversation: Conversation | null;
  run: LiveRun;
  liveEntry: boolean;
  occupancyKnown: boolean;
  // The shown draft as it is now.
  draft(): string;
  setDraft(text: string): void;
  repair(): Promise<RepairAnswer>;
  timing: SettlementTimingRegistry;
  liveRuns: LiveRuns;
  onAbandoned?(record: unknown): void;
  clock?: () => number;
}

export interface StrandedView {
  notice: (Notice & { result: string | null; running: boolean }) | null;
  recover(): void;
  stopWaiting: (Notice & { offered: boolean }) | null;
  confirmStopWaiting(): void;
}

export function useStrandedTurn(input: StrandedInput): StrandedView {
  const clock = input.clock ?? Date.now;
  const { run, invoke } = input;
  const live = run.mode === 'live' && run.identity?.kind === 'live' ? run.identity.authority : null;
  const finishing = !!live && run.isFinalizingTurn;
  const stranded = useTurnWatch(invoke, watchInputOf(input.threadState, run));
  const [now, setNow] = useState(clock);
  const [result, setResult] = useState<{ runId: string; text: string } | null>(null);
  const [running, setRunning] = useState(false);
  const finishingSince = useRef<number | null>(null);
  const latest = useRef(input);
  latest.current = input;

  if (finishing && finishingSince.current === null) finishingSince.current = clock();
  if (!finishing) finishingSince.current = null;

  // The stop-waiting offer comes due by time alone.
  useEffect(() => {
    if (!finishing) return;
    const timer = setInterval(() => setNow(clock()), 1000);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the ticking depends on finishing only
  }, [finishing]);

  const runId = live?.runId ?? '';

  const recover = useCallback(() => {
    const current = latest.current;
    const authority = current.run.identity?.kind === 'live' ? current.run.identity.authority : null;
    const turnText = current.conversation?.messages.find((m) => m.id === authority?.harnessUserMessageId)?.content ?? null;
    const draft = current.draft();
    const next = draftAfterRecovery(draft, turnText);
    if (next !== draft) current.setDraft(next);
    setRunning(true);
    void current
      .repair()
      .then((answer) => setResult({ runId: authority?.runId ?? '', text: recoveryResultText(answer) }))
      .finally(() => setRunning(false));
  }, []);

  const confirmStopWaiting = useCallback(() => {
    const current = latest.current;
    const identity = current.run.identity;
    if (!current.journeyId || !identity || !current.run.isFinalizingTurn || !current.occupancyKnown || current.liveEntry) return;
    const ended = current.timing.end(current.journeyId, 'failed', new Error(WAIT_ABANDONED));
    if (ended) {
      void callVia(current, 'append_settlement_timing', { journeyId: current.journeyId, record: ended }).catch(() =>
        console.warn(`settlement timing not recorded for ${current.journeyId}`),
      );
      current.onAbandoned?.(ended);
    }
    current.liveRuns.dispatch({ type: 'finalization_finished', identity });
    void current.repair();
  }, []);

  const stopWaiting =
    finishingSince.current === null
      ? null
      : stopWaitingNotice({
          finishing,
          finishingSinceMs: finishingSince.current,
          nowMs: now,
          occupancyKnown: input.occupancyKnown,
          liveEntry: input.liveEntry,
        });

  return {
    notice: stranded ? { ...stranded, result: result?.runId === runId ? result.text : null, running } : null,
    recover,
    stopWaiting,
    confirmStopWaiting,
  };
}

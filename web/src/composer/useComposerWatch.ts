// What the Composer watches besides the live run: the settlement phase of a
// finishing turn, the Journey's turn journal, and a notice that shows for a
// while after it appears.
import { useEffect, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import { listTurnJournal, type JournalRecord } from '../conversation/journal';
import { PHASE_LABEL_AFTER_MS, phaseLabel, type SettlementTimingRegistry } from '../settlement/timing';
import { logFailure } from '../state/log';

const PHASE_CHECK_MS = 1000;

// The label of the Journey's current settlement phase once it has lasted
// PHASE_LABEL_AFTER_MS, checked every second; null otherwise.
export function useFinishingPhase(
  timing: SettlementTimingRegistry | undefined,
  journeyId: string,
  finishing: boolean,
  clock: () => number = Date.now,
): string | null {
  const [current, setCurrent] = useState<{ phase: string; since: number } | null>(null);
  const [now, setNow] = useState(() => clock());
  useEffect(() => {
    if (!timing) return;
    setCurrent(null);
    return timing.onPhase((id, phase) => {
      if (id === journeyId) setCurrent(phase === null ? null : { phase, since: clock() });
    });
  }, [timing, journeyId, clock]);
  useEffect(() => {
    if (!finishing || !current) return;
    setNow(clock());
    const timer = setInterval(() => setNow(clock()), PHASE_CHECK_MS);
    return () => clearInterval(timer);
  }, [finishing, current, clock]);
  if (!finishing || !current || now - current.since < PHASE_LABEL_AFTER_MS) return null;
  return phaseLabel(current.phase);
}

// The Journey's turn journal, read again whenever `refresh` changes (a run
// starting or ending); a failed read keeps what was read before.
export function useTurnJournal(invoke: Invoke | undefined, journeyId: string, refresh: unknown): JournalRecord[] {
  const [records, setRecords] = useState<{ journeyId: string; records: JournalRecord[] }>({ journeyId, records: [] });
  useEffect(() => {
    if (!invoke) return;
    let live = true;
    listTurnJournal(invoke, journeyId).then(
      (read) => live && setRecords({ journeyId, records: read }),
      (error: unknown) => logFailure(`The turn journal of ${journeyId} could not be read.`, error),
    );
    return () => {
      live = false;
    };
  }, [invoke, journeyId, refresh]);
  return records.journeyId === journeyId ? records.records : [];
}

// `value` from when it appears (or changes) until `forMs` later.
export function useShownFor<T>(value: T | null, forMs: number): T | null {
  const [shown, setShown] = useState<T | null>(null);
  useEffect(() => {
    setShown(value);
    if (value === null) return;
    const timer = setTimeout(() => setShown(null), forMs);
    return () => clearTimeout(timer);
  }, [value, forMs]);
  return shown;
}

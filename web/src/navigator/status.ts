// Per Journey: whether the agent works, finishes, has just finished, or
// how its latest turn ended; and the navigator's width.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import type { NativeOccupancy } from '../occupancy/occupancy';
import { journeyOutcome, workOwner } from '../occupancy/recovery';
import { listTurnJournal } from '../conversation/journal';
import { isActive, type LiveRunStore } from '../state/liveRuns';
import { readThreadDocument } from '../conversation/threadState';
import {
  acknowledge,
  agentStatus,
  clampWidth,
  expireFinished,
  finishRun,
  startRun,
  WIDTH_DEFAULT,
  widthKey,
  type FinishedAttentionMap,
  type JourneyAgentStatus,
} from './navigator';
import { callWith } from '../shell/commands';

export interface RowStatus {
  status: JourneyAgentStatus;
  nested: boolean;
  // The thread whose run makes the row work, when it is not the Journey's own.
  ownerThreadId?: string;
  // The latest turn's outcome has been read (or could not be).
  read?: boolean;
}

export function useJourneyStatuses(input: {
  invoke: Invoke;
  occupancy: NativeOccupancy;
  liveRuns: LiveRunStore;
  journeyIds: string[];
  activeJourneyId: string | undefined;
  // Journey own thread ids the page knows already (its conversation lists).
  rootThreadIds?: Record<string, string | null | undefined>;
  clock?: () => number;
}): Record<string, RowStatus> {
  const clock = input.clock ?? Date.now;
  const { occupancy, liveRuns, journeyIds, activeJourneyId, invoke } = input;
  const rootThreadIds = useRootThreadIds(invoke, occupancy, journeyIds, input.rootThreadIds);
  const [finished, setFinished] = useState<FinishedAttentionMap>(new Map());
  const [outcomes, setOutcomes] = useState<Record<string, 'interrupted' | 'failed' | null>>({});
  const previous = useRef(new Set<string>());
  // Journeys whose work just ended: they count as finished only once the
  // journal read that follows shows the turn did not end interrupted or failed.
  const ended = useRef(new Set<string>());
  const active = useRef(activeJourneyId);
  active.current = activeJourneyId;

  const livePhaseOf = (id: string): 'running' | 'finalizing' | undefined => {
    const run = Object.values(liveRuns.entries).find((r) => r.journeyId === id && isActive(r));
    if (run) return run.isFinalizingTurn ? 'finalizing' : 'running';
    return undefined;
  };
  const phaseOf = (id: string): 'running' | 'finalizing' | null =>
    livePhaseOf(id) ?? workOwner(occupancy, id, rootThreadIds[id] ?? null)?.phase ?? null;
  const phases: Record<string, 'running' | 'finalizing' | null> = {};
  for (const id of journeyIds) phases[id] = phaseOf(id);
  const busyKey = journeyIds
    .filter((id) => phases[id])
    .map((id) => `${id}:${phases[id]}`)
    .join(',');

  // Runs that start drop their record; runs that end record one.
  useEffect(() => {
    const now = new Set(busyKey === '' ? [] : busyKey.split(',').map((part) => part.slice(0, part.lastIndexOf(':'))));
    setFinished((map) => {
      let next = map;
      for (const id of now) if (!previous.current.has(id)) next = startRun(next, id);
      return next;
    });
    for (const id of now) ended.current.delete(id);
    for (const id of previous.current) if (!now.has(id)) ended.current.add(id);
    previous.current = now;
  }, [busyKey]);

  // Selecting a Journey acknowledges its record.
  useEffect(() => {
    if (activeJourneyId) setFinished((map) => acknowledge(map, activeJourneyId, clock()));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- acknowledges on a change of selection only
  }, [activeJourneyId]);

  // Acknowledged records leave 5 s later.
  useEffect(() => {
    const { map, nextAt } = expireFinished(finished, clock());
    if (map !== finished) {
      setFinished(map);
      return;
    }
    if (nextAt === null) return;
    const timer = setTimeout(() => setFinished((m) => expireFinished(m, clock()).map), Math.max(0, nextAt - clock()));
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the expiry timer depends on the records only
  }, [finished]);

  // The latest turn's outcome of every listed Journey.
  const listedKey = journeyIds.join(',');
  useEffect(() => {
    let live = true;
    const settle = (id: string, outcome: 'interrupted' | 'failed' | null) => {
      if (!ended.current.delete(id) || outcome !== null) return;
      setFinished((map) => finishRun(map, id, clock(), id === active.current));
    };
    for (const id of journeyIds) {
      listTurnJournal(invoke, id).then(
        (records) => {
          if (!live) return;
          const outcome = journeyOutcome(records);
          setOutcomes((all) => ({ ...all, [id]: outcome }));
          settle(id, outcome);
        },
        // An unreadable journal shows no outcome.
        () => {
          if (!live) return;
          setOutcomes((all) => (id in all ? all : { ...all, [id]: null }));
          settle(id, null);
        },
      );
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reads the statuses again only when the listed or busy Journeys change
  }, [listedKey, busyKey, invoke]);

  const out: Record<string, RowStatus> = {};
  for (const id of journeyIds) {
    const owner = workOwner(occupancy, id, rootThreadIds[id] ?? null, livePhaseOf(id));
    const status = agentStatus({ compacting: false, phase: phases[id]!, finished: finished.has(id), outcome: outcomes[id] ?? null });
    const nested = owner?.locus === 'inside' && (status === 'working' || status === 'finishing');
    const read = id in outcomes;
    out[id] = nested ? { status, nested, ownerThreadId: owner.threadId, read } : { status, nested: false, read };
  }
  return out;
}

// Every listed Journey's own thread id: the one its conversation list
// knows, else, for a Journey with open work, its thread document's.
function useRootThreadIds(
  invoke: Invoke,
  occupancy: NativeOccupancy,
  journeyIds: string[],
  known: Record<string, string | null | undefined> | undefined,
): Record<string, string | null> {
  const [read, setRead] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  const occupied = [...new Set(occupancy.entries.filter((e) => e.terminalState === 'open').map((e) => e.authority.journeyId))]
    .filter((id) => journeyIds.includes(id) && !known?.[id])
    .sort()
    .join(',');
  useEffect(() => {
    for (const id of occupied === '' ? [] : occupied.split(',')) {
      if (asked.current.has(id)) continue;
      asked.current.add(id);
      callWith(invoke, 'load_journey_thread', { journeyId: id }).then(
        (text) => {
          let threadId: string | null = null;
          try {
            threadId = readThreadDocument(text, id)?.threadId ?? null;
          } catch {
            // An unreadable document leaves the locus unknown.
          }
          setRead((all) => ({ ...all, [id]: threadId }));
        },
        // A later occupancy change asks again.
        () => asked.current.delete(id),
      );
    }
  }, [occupied, invoke]);
  const out: Record<string, string | null> = {};
  for (const id of journeyIds) out[id] = known?.[id] ?? read[id] ?? null;
  return out;
}

function readStoredWidth(channel: string | undefined): number {
  try {
    const raw = window.localStorage.getItem(widthKey(channel));
    const value = raw === null ? WIDTH_DEFAULT : Number(raw);
    return clampWidth(Number.isFinite(value) ? value : WIDTH_DEFAULT, window.innerWidth);
  } catch {
    return clampWidth(WIDTH_DEFAULT, window.innerWidth);
  }
}

// The width clamped to the window, kept for the channel.
function storeWidth(channel: string | undefined, width: number): number {
  const clamped = clampWidth(width, window.innerWidth);
  try {
    window.localStorage.setItem(widthKey(channel), String(clamped));
  } catch {
    // A page without storage keeps the width for this session.
  }
  return clamped;
}

// The navigator's width, per runtime channel, clamped to the window.
export function useSidebarWidth(channel: string | undefined): [number, (width: number) => void] {
  const [width, setWidthState] = useState(() => readStoredWidth(channel));
  const store = useCallback((next: number) => setWidthState(storeWidth(channel, next)), [channel]);
  useEffect(() => setWidthState(readStoredWidth(channel)), [channel]);
  useEffect(() => {
    const onResize = () => setWidthState((w) => storeWidth(channel, w));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [channel]);
  return [width, store];
}

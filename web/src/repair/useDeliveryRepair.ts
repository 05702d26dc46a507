// The page's delivery repair of the selected Journey: the automatic runs,
// the repair record and exact errors, and what the Composer shows of them.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Conversation } from '../conversation/model';
import type { Invoke } from '../conversation/persistence';
import { entryOfWorkspace, liveEntriesOf, type NativeOccupancy } from '../occupancy/occupancy';
import { blockingRecord, eligibleForSuccessor, newestOfThread } from '../occupancy/recovery';
import { attachCoordinator, type SettlementCoordinator, type SettlementPorts } from '../settlement/coordinator';
import { listTurnJournal, type JournalRecord } from '../conversation/journal';
import { reasonOf } from '../state/log';
import type { JourneyThreadState } from '../conversation/threadState';
import { DeliveryConvergence, type DebtItem } from './converge';
import {
  attention,
  causeSentence,
  durableDebt,
  exactErrorsOf,
  INITIAL_REPAIR_RECORD,
  noteRepairFailure,
  owedTurn,
  repairRefusal,
  repairRoute,
  syncState,
  withExactError,
  type ExactError,
  type RepairAnswer,
  type RepairRecord,
  type SyncState,
} from './ledger';
import { coreRepairPorts, listOutbox } from './ports';

export const PREPARATION_FAILED = 'Solvan couldn’t prepare the previous attempt automatically. Your data is preserved.';

export interface DeliveryRepairInput {
  invoke: Invoke;
  coordinator: SettlementCoordinator;
  ports: SettlementPorts;
  occupancy: NativeOccupancy;
  occupancyKnownOnce: boolean;
  journeyId: string | null;
  threadState: JourneyThreadState;
  conversation: Conversation | null;
  // A run of the page is busy in the selection.
  pageRunBusy: boolean;
  streamingOrFinalizing: boolean;
  show(conversation: Conversation): void;
  clock?: () => number;
}

export interface DeliveryRepairView {
  record: RepairRecord;
  attentionText: string | null;
  cause: string | null;
  sync: SyncState;
  blocking: boolean;
  running: boolean;
  preparation: string | null;
  // The registry entry of the selection is finalizing and is not the owed
  // turn's own lease.
  finalizingForeign: boolean;
  records: JournalRecord[];
  outbox: DebtItem[];
  repair(): Promise<RepairAnswer>;
}

export function useDeliveryRepair(input: DeliveryRepairInput): DeliveryRepairView {
  const clock = input.clock ?? Date.now;
  const { journeyId, occupancy, coordinator, invoke, ports } = input;
  const ready = input.threadState.kind === 'ready' ? input.threadState : null;
  const threadId = ready?.thread.threadId ?? null;
  const activeGeneration = ready?.thread.activeGeneration ?? 0;
  const loaded = !!input.conversation && !!ready;

  const records = useRef(new Map<string, RepairRecord>());
  const [exactErrors, setExactErrors] = useState<ReadonlyMap<string, ExactError>>(new Map());
  const exactErrorsRef = useRef(exactErrors);
  const changeExact = useCallback((turn: { journeyId: string; runId: string; turnId: string }, message: string | null) => {
    exactErrorsRef.current = withExactError(exactErrorsRef.current, turn, message);
    setExactErrors(exactErrorsRef.current);
  }, []);
  const [, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const [journal, setJournal] = useState<JournalRecord[]>([]);
  const [outbox, setOutbox] = useState<DebtItem[]>([]);
  const [preparation, setPreparation] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const repaired = useRef(new Set<string>());
  const [now, setNow] = useState(clock);

  const latest = useRef(input);
  latest.current = input;
  const selected = useRef(journeyId);
  selected.current = journeyId;

  const recordOf = (id: string) => records.current.get(id) ?? INITIAL_REPAIR_RECORD;
  const setRecord = useCallback(
    (id: string, next: RepairRecord) => {
      records.current.set(id, next);
      bump();
    },
    [bump],
  );

  const convergence = useMemo(
    () => new DeliveryConvergence(coordinator, coreRepairPorts(invoke, ports, changeExact)),
    [coordinator, invoke, ports, changeExact],
  );

  const reloadJournal = useCallback(
    async (id: string) => {
      try {
        const listed = await listTurnJournal(invoke, id);
        if (selected.current === id) setJournal(listed);
        return listed;
      } catch (error) {
        if (selected.current === id) setPreparation(PREPARATION_FAILED);
        throw error;
      }
    },
    [invoke],
  );

  const reloadOutbox = useCallback(
    async (id: string) => {
      try {
        const listed = await listOutbox(invoke, id);
        if (selected.current === id) setOutbox(listed);
        return true;
      } catch (error) {
        setRecord(id, noteRepairFailure(recordOf(id), reasonOf(error), clock(), true));
        return false;
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reads the records and the clock of the latest render on purpose
    [invoke, setRecord],
  );

  const repair = useCallback(async (): Promise<RepairAnswer> => {
    const current = latest.current;
    const id = current.journeyId;
    if (!id) return { kind: 'refused', reason: 'occupancy_unknown' };
    const live = liveEntriesOf(current.occupancy, id).length > 0;
    const refusal = repairRefusal({
      running: runningRef.current,
      occupancyKnown: current.occupancy.status === 'known',
      liveEntry: live,
      pageRunBusy: current.pageRunBusy,
    });
    if (refusal) return { kind: 'refused', reason: refusal };
    runningRef.current = true;
    setRunning(true);
    setRecord(id, { ...recordOf(id), inFlight: true });
    const stop = coordinator.subscribe((event) => {
      if (event.type === 'presentation' && event.phase === 'settled' && event.authority.journeyId === selected.current) {
        latest.current.show(event.projection);
      }
    });
    try {
      await convergence.converge(id);
      // A completed turn whose item could not be built is still owed.
      const records = await listTurnJournal(invoke, id);
      const stuck = durableDebt(id, [], records, exactErrorsRef.current);
      if (stuck?.source === 'journal_terminal_error') {
        const message = exactErrorsOf(exactErrorsRef.current, id).find((e) => e.turnId === stuck.turnId)?.message ?? 'settlement_failed';
        throw new Error(message);
      }
      setRecord(id, INITIAL_REPAIR_RECORD);
      return { kind: 'converged' };
    } catch (error) {
      const message = reasonOf(error);
      setRecord(id, noteRepairFailure(recordOf(id), message, clock()));
      return { kind: 'failed', message };
    } finally {
      stop();
      runningRef.current = false;
      setRunning(false);
      setNow(clock());
      await reloadJournal(id).catch(() => undefined);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reads the records and the clock of the latest render on purpose
  }, [coordinator, convergence, reloadJournal, setRecord, invoke]);

  // A settlement step that failed leaves its turn's exact error; a settled
  // turn clears it.
  useEffect(
    () =>
      coordinator.subscribe((event) => {
        if (event.type !== 'presentation' || (event.phase !== 'failed' && event.phase !== 'settled')) return;
        const { journeyId: id, runId, turnId } = event.authority;
        const message = event.phase === 'failed' ? (event.error ?? 'settlement_failed') : null;
        changeExact({ journeyId: id, runId, turnId }, message);
      }),
    [coordinator, changeExact],
  );

  // Another Journey: forget what was read and repaired automatically.
  useEffect(() => {
    repaired.current = new Set();
    setJournal([]);
    setOutbox([]);
    setPreparation(null);
  }, [journeyId]);

  // The coordinator's events: timing of recovered settlements, and new
  // durable evidence of the selected Journey.
  useEffect(
    () =>
      attachCoordinator(coordinator, {
        invoke,
        selectedJourneyId: () => selected.current,
        present: () => undefined,
        reloadDurableEvidence: (id) => {
          void reloadOutbox(id);
          void reloadJournal(id).catch(() => undefined);
        },
      }),
    [coordinator, invoke, reloadOutbox, reloadJournal],
  );

  const entry = journeyId && threadId ? entryOfWorkspace(occupancy, journeyId, threadId) : undefined;
  const entryKey = entry ? `${entry.authority.runId}|${entry.leasePhase}|${entry.terminalState}` : '';

  // 1. The journal, and the latest projected turn repaired once.
  useEffect(() => {
    if (!loaded || !journeyId || !input.occupancyKnownOnce || !threadId) return;
    let live = true;
    reloadJournal(journeyId).then(
      (listed) => {
        if (!live) return;
        setPreparation(null);
        const current = latest.current;
        const here = entryOfWorkspace(current.occupancy, journeyId, threadId);
        if (blockingRecord(listed, here, activeGeneration)) return;
        const projected = newestOfThread(listed, threadId, activeGeneration, ['projected']);
        if (!projected || !eligibleForSuccessor(projected)) return;
        const turnId = String(projected.authority.turnId ?? '');
        if (repaired.current.has(turnId)) return;
        repaired.current.add(turnId);
        void repair();
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- inspects again only when the authority or the list changes
  }, [loaded, journeyId, threadId, activeGeneration, input.occupancyKnownOnce, entryKey]);

  // 2. The outbox, then a repair when nothing of the page runs.
  useEffect(() => {
    if (!loaded || !journeyId) return;
    let live = true;
    void reloadOutbox(journeyId).then((listed) => {
      const current = latest.current;
      if (!live || !listed || current.pageRunBusy || current.occupancy.status !== 'known') return;
      void repair();
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reevaluates only when occupancy or the page run changes
  }, [loaded, journeyId, occupancy.status, input.pageRunBusy]);

  const record = journeyId ? recordOf(journeyId) : INITIAL_REPAIR_RECORD;
  const mine = journeyId ? exactErrorsOf(exactErrors, journeyId) : [];
  const debt = journeyId ? durableDebt(journeyId, outbox, journal, exactErrors) : null;
  const told = attention(record, debt, now, mine);

  // Attention may come due by time alone.
  useEffect(() => {
    if (told.reevaluateAt === null) return;
    const timer = setTimeout(() => setNow(clock()), Math.max(0, told.reevaluateAt - clock()));
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the timer depends on the due time only
  }, [told.reevaluateAt]);

  const owed = input.conversation ? owedTurn(input.conversation) : null;
  const route = owed && input.conversation ? repairRoute(input.conversation, owed.turn, outbox) : null;
  const sync = syncState({ debt, attentionText: told.text, route, streamingOrFinalizing: input.streamingOrFinalizing });
  const blocking = !!blockingRecord(journal, entry, activeGeneration);
  const finalizingForeign =
    !!entry &&
    entry.leasePhase === 'finalizing' &&
    !input.pageRunBusy &&
    !(
      owed &&
      entry.processCapacityState === 'released' &&
      entry.authority.turnId === owed.turn.turnId &&
      entry.authority.runId === owed.turn.runId
    );

  return {
    record,
    attentionText: told.text,
    cause: told.text ? causeSentence(told.text) : null,
    sync,
    blocking,
    running,
    preparation,
    finalizingForeign,
    records: journal,
    outbox,
    repair,
  };
}

// The page's send flow and the settlement it hands finished turns to, with
// what the flow tells the page: the "not sent" notices and the interrupted
// attempts by draft key. The hooks the page gives are read when used, so the
// flow is made once per shell.
import { useMemo, useRef, useState } from 'react';
import type { SettlementAuthority } from '../conversation/turns';
import type { OccupancyStore } from '../occupancy/occupancy';
import type { LoadedAttempt } from '../occupancy/recovery';
import { SettlementCoordinator } from '../settlement/coordinator';
import { coreSettlementPorts } from '../settlement/ports';
import type { Shell } from '../shell';
import type { LiveRuns } from '../state/liveRuns';
import type { PiProcessEventDispatcher } from '../turn/dispatcher';
import { TurnRunner } from '../turn/runner';
import { SendFlow, type SendHooks } from './sendFlow';

export interface SendFlowPage extends Omit<SendHooks, 'notice' | 'attempt'> {
  // The reconciled catalog entry of a Desktop Conversation's run.
  catalogEntry(entry: unknown, authority: SettlementAuthority): void;
}

export function useSendFlow(
  shell: Shell,
  dispatcher: PiProcessEventDispatcher,
  runs: LiveRuns,
  occupancy: OccupancyStore,
  page: SendFlowPage,
) {
  const latest = useRef(page);
  latest.current = page;
  const [sendNotices, setSendNotices] = useState<Record<string, string>>({});
  const [attempts, setAttempts] = useState<Record<string, LoadedAttempt>>({});
  const [coordinator] = useState(() => new SettlementCoordinator());
  const ports = useMemo(
    () =>
      coreSettlementPorts({
        invoke: shell.invoke,
        occupancy,
        timing: coordinator.timing,
        onCatalogEntry: (value, authority) => latest.current.catalogEntry(value, authority),
      }),
    [shell, occupancy, coordinator],
  );
  const flow = useMemo(
    () =>
      new SendFlow({
        invoke: shell.invoke,
        runner: new TurnRunner(dispatcher, shell.invoke),
        liveRuns: runs,
        occupancy,
        coordinator,
        ports,
        hooks: {
          draft: (key) => latest.current.draft(key),
          setDraft: (key, text) => latest.current.setDraft(key, text),
          flushDrafts: () => latest.current.flushDrafts(),
          show: (conversation) => latest.current.show(conversation),
          settled: (record) => latest.current.settled(record),
          files: (journeyId, files, error) => latest.current.files?.(journeyId, files, error),
          notice: (key, text) =>
            setSendNotices((all) => {
              const next = { ...all };
              if (text === null) delete next[key];
              else next[key] = text;
              return next;
            }),
          attempt: (key, attempt) =>
            setAttempts((all) => {
              const { [key]: _previous, ...others } = all;
              return attempt ? { ...others, [key]: attempt } : others;
            }),
        },
      }),
    [shell, dispatcher, runs, occupancy, coordinator, ports],
  );
  return { flow, coordinator, ports, sendNotices, attempts };
}

// The Journey's own thread as the page runs it: the live view of its run, a
// run to attach to again after a reload, its chapters, the live activity,
// delivery repair, a stranded turn, and what may start now.
import { useMemo, useState } from 'react';
import type { AgentSettings } from '../agent/settings';
import { readyGenerationOf } from '../conversation/threadState';
import {
  admission,
  admissionText,
  liveEntriesOf,
  RUNTIME_UNBOUND_START,
  sendAvailability,
  type NativeOccupancy,
} from '../occupancy/occupancy';
import { useDeliveryRepair } from '../repair/useDeliveryRepair';
import { useStrandedTurn } from '../repair/useStrandedTurn';
import { manifestChapters, useChapterManifest } from '../segments/viewManifest';
import { foldActivity, newActivity } from '../send/activity';
import type { SendFlow } from '../send/sendFlow';
import { useReattach } from '../send/useReattach';
import type { SettlementCoordinator, SettlementPorts } from '../settlement/coordinator';
import type { Shell } from '../shell';
import { selectRuntimeView, type LiveRuns, type LiveRunStore } from '../state/liveRuns';
import type { ProviderConfig } from '../state/providerConfig';
import type { JourneyThread } from '../thread/useJourneyThread';

export interface ThreadRunInput {
  shell: Shell;
  thread: JourneyThread;
  // The active Journey id, and the id of the registry's Journey it names.
  activeJourneyId: string | undefined;
  journeyId: string | null;
  runs: LiveRuns;
  liveRuns: LiveRunStore;
  flow: SendFlow;
  coordinator: SettlementCoordinator;
  ports: SettlementPorts;
  occupancy: NativeOccupancy;
  occupancyKnownOnce: boolean;
  runtimeValidated: boolean;
  settings: AgentSettings;
  providerConfig: ProviderConfig;
  // The shown draft, read and written by the stranded turn's return.
  draft(): string;
  setDraft(text: string): void;
}

export function useThreadRun(input: ThreadRunInput) {
  const { shell, thread, journeyId, flow, occupancy } = input;
  const readyGeneration = thread.state.kind === 'ready' ? readyGenerationOf(thread.state) : null;
  const ownThreadId = readyGeneration?.threadId ?? null;
  const view = selectRuntimeView(input.liveRuns, { journeyId: input.activeJourneyId ?? '', threadId: null, ownThreadId });
  const run = view.selectedRuntime;
  useReattach(flow, {
    journeyId,
    threadState: thread.state,
    conversation: thread.conversation,
    occupancy,
    pageRunBusy: flow.starting || view.sendBlocked,
    settings: input.settings,
    providerConfig: input.providerConfig,
  });

  const [contextRereads, setContextRereads] = useState(0);
  const chapterManifest = useChapterManifest(
    shell.invoke,
    readyGeneration && {
      ready: true,
      loaded: thread.conversation !== null,
      at: {
        journeyId: readyGeneration.journeyId,
        threadId: readyGeneration.threadId,
        generation: readyGeneration.generation,
        sessionId: readyGeneration.piSessionId,
      },
      sessionFile: readyGeneration.piSessionFile ?? null,
      compactionCount: thread.compactionCount,
      streaming: run.isStreaming,
      contextRereads,
    },
  );
  const chapters = useMemo(() => manifestChapters(chapterManifest, thread.conversation), [chapterManifest, thread.conversation]);
  const liveActivity = useMemo(() => {
    if (run.mode !== 'live' || !run.identity) return undefined;
    const events = run.runtimeProjection.events ?? [];
    return {
      messageId: run.runtimeProjectionMessageId,
      activity: events.reduce(foldActivity, newActivity()),
      modelLabel: run.providerModel,
    };
  }, [run]);

  const repair = useDeliveryRepair({
    invoke: shell.invoke,
    coordinator: input.coordinator,
    ports: input.ports,
    occupancy,
    occupancyKnownOnce: input.occupancyKnownOnce,
    journeyId,
    threadState: thread.state,
    conversation: thread.conversation,
    pageRunBusy: view.sendBlocked || flow.starting,
    streamingOrFinalizing: run.isStreaming || run.isFinalizingTurn,
    show: (conversation) => thread.showConversation(conversation),
  });
  const [resetRequest, setResetRequest] = useState(0);
  const stranded = useStrandedTurn({
    invoke: shell.invoke,
    journeyId,
    threadState: thread.state,
    conversation: thread.conversation,
    run,
    liveEntry: !!journeyId && liveEntriesOf(occupancy, journeyId).length > 0,
    occupancyKnown: occupancy.status === 'known',
    draft: input.draft,
    setDraft: input.setDraft,
    repair: repair.repair,
    timing: input.coordinator.timing,
    liveRuns: input.runs,
  });
  const availability = sendAvailability({
    threadReady: thread.state.kind === 'ready',
    liveTurn: view.sendBlocked,
    runtimeValidated: input.runtimeValidated,
    admission: admission(occupancy, journeyId ?? '', null),
    restartInProgress: thread.reset.running,
    compactionActive: false,
    syncPending: repair.sync.syncPending,
  });

  // Why the thread cannot be started now, if it cannot.
  let startRefusal: string | null = null;
  if (!input.runtimeValidated) startRefusal = RUNTIME_UNBOUND_START;
  else if (journeyId) {
    const decision = admission(occupancy, journeyId, null);
    if (!decision.allowed) startRefusal = admissionText(decision.reason).text;
  }

  return {
    startRefusal,
    readyGeneration,
    ownThreadId,
    view,
    run,
    chapters,
    rereadContext: () => setContextRereads((n) => n + 1),
    liveActivity,
    repair,
    stranded,
    availability,
    resetRequest,
    requestReset: () => setResetRequest((n) => n + 1),
  };
}

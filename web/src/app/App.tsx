import { useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { Shell } from '../shell';
import { activeCount, anyActive, LiveRuns } from '../state/liveRuns';
import { logFailure } from '../state/log';
import { personOf } from '../state/person';
import { recordJourneyWork } from '../state/preferences';
import { defaultProviderConfig } from '../state/providerConfig';
import { findJourney, flattenJourneys } from '../state/registry';
import { effectiveAltitude } from '../state/surface';
import { timestampNow } from '../state/time';
import { useSavedState } from '../state/useSavedState';
import { useShownDraft } from '../state/useShownDraft';
import { useOperationalSurfaces } from '../workspace/useOperationalSurfaces';
import { useUpdates } from '../updates/useUpdates';
import { UpdateChip } from '../updates/UpdateViews';
import { usePiEventStream } from '../turn/usePiEventStream';
import { QuitConfirmation } from './QuitConfirmation';
import { useAvatar } from './useAvatar';
import { useDiagnostic } from './useDiagnostic';
import { useHomeCheck, useWatchedShell } from './useHomeWatch';
import { useJourneyNavigation } from './useJourneyNavigation';
import { useLocalOpen } from './useLocalOpen';
import { useQuit } from './useQuit';
import { useAttachments } from './useAttachments';
import { useThreadRun } from './useThreadRun';
import { useFirstScreen } from './useFirstScreen';
import { conversationComposer, conversationSurface } from './conversationArea';
import { ShellContext } from '../ui/ShellContext';
import { AppSettings } from './AppSettings';
import type { SettingsTabId } from './SettingsWindow';
import { Workspace } from './Workspace';
import { pageBusy } from '../occupancy/occupancy';
import { useOccupancy } from '../occupancy/useOccupancy';
import { useJourneyThread } from '../thread/useJourneyThread';
import { useReattach } from '../send/useReattach';
import { useSendFlow } from '../send/useSendFlow';
import { SetupView } from '../setup/SetupScreens';
import { useSetup } from '../setup/useSetup';
import { useAgentSettings, type AgentSettingsView } from '../agent/useAgentSettings';
import { describeChoice, resolveChoice } from '../agent/settings';
import { playNotes, settlementTone } from '../agent/tones';
import type { ComposerShared } from '../composer/composerOf';
import { useConversationLists } from '../conversations/useConversationLists';
import { useNewConversation } from '../conversations/useNewConversation';
import { acceptReconciledEntry } from '../conversations/catalog';
import { useShownConversation } from '../conversations/useShownConversation';
import { VoiceInstallDialog } from '../voice/VoiceControls';
import { useComposerVoice } from '../voice/useComposerVoice';

// The application component: the wiring of the saved state, the live runs,
// the workspace, the Settings window and the two ends of the page's life.
export function App({ shell: given, liveRunStore }: { shell: Shell; liveRunStore?: LiveRuns }) {
  const { shell, homeLost } = useWatchedShell(given);
  const [ownLiveRuns] = useState(() => liveRunStore ?? new LiveRuns());
  const runs = liveRunStore ?? ownLiveRuns;
  const liveRuns = useSyncExternalStore(runs.subscribe, runs.getSnapshot);
  const liveRunsRef = useRef(liveRuns);
  liveRunsRef.current = liveRuns;
  const [settings, setSettings] = useState<{ open: boolean; tab: SettingsTabId }>({ open: false, tab: 'models' });
  const [providerConfig, setProviderConfig] = useState(defaultProviderConfig);

  // Start: the avatar and the runtime diagnostic, the saved state, then the
  // close and quit boundaries.
  const avatar = useAvatar(shell);
  const [diagnostic, setDiagnostic] = useDiagnostic(shell);
  const saved = useSavedState(shell);
  const { loaded, registry, preferences, preferencesRef, updatePreferences, drafts, saveDrafts, flushDrafts } = saved;
  const { quit, performQuit, cancelQuit } = useQuit(shell, saveDrafts, liveRunsRef);
  useHomeCheck(homeLost, given, diagnostic, setDiagnostic, saveDrafts);
  const activeJourneyId = preferences.activeJourneyId;
  const activeJourney = findJourney(registry, activeJourneyId);
  const dispatcher = usePiEventStream(shell, runs, loaded, activeJourneyId);
  const { store: occupancyStore, occupancy, knownOnce: occupancyKnownOnce } = useOccupancy(shell.invoke);

  // The agent settings, for the setup's first model choice to hand its document to.
  const agentRef = useRef<AgentSettingsView | null>(null);
  const journeys = useMemo(() => flattenJourneys(registry), [registry]);
  const setup = useSetup(shell, {
    diagnostic: diagnostic.value,
    diagnosticError: diagnostic.error,
    onDiagnostic: (value) => setDiagnostic({ value }),
    savedStateLoaded: loaded,
    journeyCount: journeys.length,
    onImported: saved.adoptImported,
    onDisplayName: saved.offerName,
    closeSettings: () => setSettings((s) => ({ ...s, open: false })),
    onModelSaved: (payload) => agentRef.current?.adoptStored(payload),
  });

  const runtimeValidated = diagnostic.value?.status === 'validated';
  const conversationLists = useConversationLists({
    shell,
    ready: loaded && runtimeValidated,
    preferences,
    updatePreferences,
    activeJourneyId,
    selectJourney: (id) => updatePreferences({ activeJourneyId: id }),
    journeyName: (id) => findJourney(registry, id)?.name ?? id,
    setDraft: saved.writeDraft,
    flushDrafts: saveDrafts,
  });
  const newConversation = useNewConversation(conversationLists);
  const selectedConversation = conversationLists.selectedEntry;
  const journeyList = conversationLists.lists[activeJourneyId ?? ''];
  const shown = useShownConversation(shell, activeJourneyId, selectedConversation, journeyList?.entries, liveRuns);
  const { desktop, draftKey: currentDraftKey } = shown;
  const { write: writeDraft, error: draftError } = useShownDraft(saved, activeJourneyId, desktop?.entry.conversationId);
  const voice = useComposerVoice(
    { shell, ready: loaded && runtimeValidated, draft: (key) => drafts.text(key), setDraft: saved.writeDraft, flushDrafts: saveDrafts },
    {
      key: currentDraftKey,
      journey: activeJourney,
      conversationTitle: desktop?.entry.title ?? null,
      language: preferences.voiceLanguage,
    },
    () => setSettings({ open: true, tab: 'voice' }),
  );
  const thread = useJourneyThread(
    shell,
    activeJourney ? { id: activeJourney.id, name: activeJourney.name } : undefined,
    loaded && runtimeValidated && occupancyKnownOnce,
  );
  const agent = useAgentSettings(shell, runtimeValidated);
  agentRef.current = agent;
  const attachments = useAttachments(shell, activeJourneyId, () => preferencesRef.current.activeJourneyId);
  const local = useLocalOpen(shell, activeJourney, preferencesRef);
  const { flow, coordinator, ports, sendNotices, attempts } = useSendFlow(shell, dispatcher, runs, occupancyStore, {
    draft: (key) => drafts.text(key),
    setDraft: saved.writeDraft,
    flushDrafts: saveDrafts,
    // A shown Desktop Conversation takes its own; the Journey's thread takes only its own.
    show: (conversation) => {
      if (!shown.show(conversation)) thread.showConversation(conversation);
    },
    files: (_journeyId, files, error) => attachments.fromSend(files, error),
    settled: (record) => {
      const notes = settlementTone(record, preferencesRef.current.turnCompletionSound, preferencesRef.current.turnCompletionToneId);
      if (notes) playNotes(notes);
    },
    catalogEntry: (value, authority) => {
      try {
        const entry = acceptReconciledEntry(value, authority.journeyId, authority.threadId, authority.generation);
        conversationLists.replaceEntry(authority.journeyId, entry);
      } catch (error) {
        logFailure('The reconciled Desktop Conversation entry was refused.', error);
      }
    },
  });
  const own = useThreadRun({
    shell,
    thread,
    activeJourneyId,
    journeyId: activeJourney?.id ?? null,
    runs,
    liveRuns,
    flow,
    coordinator,
    ports,
    occupancy,
    occupancyKnownOnce,
    runtimeValidated,
    settings: agent.settings,
    providerConfig,
    draft: () => drafts.text(currentDraftKey),
    setDraft: writeDraft,
  });
  const { view, run: selectedRun, ownThreadId } = own;
  const threadReady = thread.state.kind === 'ready';
  useReattach(flow, {
    occupancy,
    settings: agent.settings,
    providerConfig,
    journeyId: desktop && activeJourney ? activeJourney.id : null,
    conversationId: desktop?.entry.conversationId ?? null,
    threadState: desktop?.thread ?? { kind: 'loading' },
    conversation: desktop?.conversation ?? null,
    pageRunBusy: flow.starting || (desktop?.view.sendBlocked ?? false),
  });
  attachments.dropOpen.current = threadReady && !view.sendBlocked;
  const onSendStarted = (journeyId: string) => (work: Promise<unknown>) => {
    const worked = recordJourneyWork(preferencesRef.current, journeyId, timestampNow());
    updatePreferences({ lastWorkedAtByJourneyId: worked.lastWorkedAtByJourneyId, recentJourneyIds: worked.recentJourneyIds });
    void work.catch((error: unknown) => logFailure('The turn ended with an error.', error));
  };
  const surfaces = useOperationalSurfaces({
    shell,
    journey: activeJourney,
    extensions: preferences.extensions,
    loaded,
    runtimeValidated,
    restarting: thread.reset.running,
    thread: own.readyGeneration,
    desktop: desktop?.entry ?? null,
    onCompose: writeDraft,
    onOpenLocal: local.openReference,
  });
  const busy = pageBusy({ startingTurn: flow.starting, liveRunActive: anyActive(liveRuns), occupancy, occupancyKnownOnce });
  const updates = useUpdates({ shell, busy, flushDrafts: saveDrafts });
  const person = personOf(saved.nameField, diagnostic.value?.solvanUser);
  const navigation = useJourneyNavigation({
    ...saved,
    shell,
    lists: conversationLists,
    busy,
    occupancy,
    liveRuns,
    channel: diagnostic.value?.channel,
    onOpenSettings: () => setSettings((s) => ({ ...s, open: true })),
    conversations: {
      shownThreadId: desktop?.entry.threadId ?? null,
      open: desktop?.loaded?.conversation ? { threadId: desktop.entry.threadId, conversation: desktop.loaded.conversation } : null,
      blocked: flow.starting || (desktop?.view ?? view).sendBlocked,
      settings: agent.settings,
      providerConfig,
    },
  });
  const composerShared: ComposerShared | null = activeJourney
    ? {
        journey: { id: activeJourney.id, name: activeJourney.name },
        draft: { drafts, onDraft: writeDraft, onBlur: flushDrafts, draftError },
        agent: { view: agent, providerConfig },
        run: {
          flow,
          occupancy,
          occupancyKnown: occupancy.status === 'known',
          runtimeValidated,
          occupancyStore,
          invoke: shell.invoke,
          onSendStarted: onSendStarted(activeJourney.id),
        },
        voice: { tools: voice.tools, line: voice.line },
        titles: shown.titles,
      }
    : null;

  // The Journey's thread is read once the saved state, the runtime and
  // Pi's invocations are in; an inspection that failed reads none.
  const threadComing =
    !!activeJourney &&
    thread.state.kind === 'loading' &&
    loaded &&
    runtimeValidated &&
    (occupancyKnownOnce || occupancy.diagnostic === null);
  const main = useFirstScreen(
    setup.screen !== null ? (
      <SetupView setup={setup} theme={preferences.applicationTheme} />
    ) : (
      <Workspace
        theme={preferences.applicationTheme}
        channel={diagnostic.value?.channel}
        altitude={effectiveAltitude('operational')}
        compact={preferences.sidebarCompact}
        activeJourney={activeJourney}
        person={person}
        avatar={avatar.avatar.dataUrl}
        // The Workspace's own field shows only without a Journey (disabled).
        draft={drafts.text(currentDraftKey)}
        draftMemoryOnly={drafts.memoryOnly(currentDraftKey)}
        draftError={draftError}
        onDraft={writeDraft}
        onDraftBlur={flushDrafts}
        warnings={view.warnings}
        thread={activeJourney ? thread : undefined}
        startRefusal={own.startRefusal}
        onStarter={writeDraft}
        onLocalReference={surfaces.onLocalReference}
        surfaceTabs={surfaces.tabs}
        updateChip={
          <UpdateChip
            updates={updates}
            onDetails={(offer) => {
              if (offer) updates.setCard({ kind: 'available', offer });
              setSettings({ open: true, tab: 'updates' });
            }}
          />
        }
        surfaceView={surfaces.view}
        live={own.liveActivity}
        streaming={selectedRun.isStreaming}
        runActive={view.sendBlocked}
        chapters={own.chapters}
        resetRequest={own.resetRequest}
        sidebarWidth={navigation.sidebarWidth}
        navigator={navigation.navigator}
        surface={conversationSurface(activeJourneyId, conversationLists, shown, person)}
        composer={conversationComposer({
          selected: selectedConversation,
          shared: composerShared,
          shown,
          rootThreadId: journeyList?.rootThreadId,
          thread,
          own,
          files: { ...attachments.composerFiles, onOpenFile: local.openFile },
          fileNotice: local.fileNotice,
          sendNotices,
          attempts,
          newConversation,
        })}
      />
    ),
    setup.screen === null,
    threadComing,
  );

  return (
    <ShellContext.Provider value={shell}>
      <div className="page" data-saved-state={loaded ? 'loaded' : 'loading'}>
        {main}
        {navigation.dialog}
        {settings.open && (
          <AppSettings
            tab={settings.tab}
            onTab={(tab) => setSettings({ open: true, tab })}
            onClose={() => setSettings((s) => ({ ...s, open: false }))}
            diagnostic={diagnostic}
            person={person}
            avatar={avatar}
            nameField={saved.nameField}
            onNameField={saved.editName}
            preferences={preferences}
            updatePreferences={updatePreferences}
            busy={busy}
            providerConfig={providerConfig}
            onProviderConfig={setProviderConfig}
            setup={setup}
            voice={voice.voice}
            agent={agent}
            effectiveModel={activeJourney ? describeChoice(resolveChoice(agent.settings, activeJourney.id, ownThreadId)) : null}
            updates={updates}
          />
        )}
        {voice.voice.dialogOpen && (
          <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
            <VoiceInstallDialog voice={voice.voice} />
          </div>
        )}
        {quit.open && (
          <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
            <QuitConfirmation
              activeCount={activeCount(liveRuns)}
              quitting={quit.quitting}
              error={quit.error}
              onQuit={() => void performQuit()}
              onCancel={cancelQuit}
            />
          </div>
        )}
      </div>
    </ShellContext.Provider>
  );
}

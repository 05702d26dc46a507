import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { Shell } from '../shell';
import { checkRuntimeDiagnostic } from '../state/diagnostic';
import { ComposerDraftSaver, draftKey, withDraft } from '../state/drafts';
import { DraftStore } from '../state/draftStore';
import { activeCount, anyActive, LiveRuns, selectRuntimeView } from '../state/liveRuns';
import { logFailure, reasonOf } from '../state/log';
import { personOf } from '../state/person';
import {
  defaultPreferences,
  holdsSameDocument,
  prunePreferences,
  writePreferencesDocument,
  type JourneyPreferences,
} from '../state/preferences';
import { PreferencesSaver } from '../state/preferencesSaver';
import { defaultProviderConfig } from '../state/providerConfig';
import { findJourney, flattenJourneys, journeyIds, placeholderRegistry, type JourneyRegistry } from '../state/registry';
import {
  adoptedActiveJourney,
  layChanges,
  loadSavedState,
  reloadDrafts,
  reloadRegistryAndPreferences,
  retryUntilLoaded,
} from '../state/savedState';
import { effectiveAltitude } from '../state/surface';
import { useOperationalSurfaces } from '../workspace/useOperationalSurfaces';
import { useUpdates } from '../updates/useUpdates';
import { UpdateChip, UpdateSettingsCard } from '../updates/UpdateViews';
import { PiProcessEventDispatcher } from '../turn/dispatcher';
import { QuitConfirmation } from './QuitConfirmation';
import { useAvatar } from './useAvatar';
import { useDiagnostic } from './useDiagnostic';
import { useQuit } from './useQuit';
import { useAttachments } from './useAttachments';
import { ShellContext } from '../ui/ShellContext';
import { SettingsWindow, type SettingsTabId } from './SettingsWindow';
import { Workspace } from './Workspace';
import {
  admission,
  admissionText,
  liveEntriesOf,
  OccupancyStore,
  pageBusy,
  RUNTIME_UNBOUND_START,
  sendAvailability,
  type NativeOccupancy,
} from '../occupancy/occupancy';
import { newerAttempt, type LoadedAttempt } from '../occupancy/recovery';
import { watchHome } from './homeWatch';
import { openConversationReference } from '../view/localReferences';
import { useJourneyThread } from '../thread/useJourneyThread';
import { useReattach } from '../send/useReattach';
import { manifestChapters, useChapterManifest } from '../segments/viewManifest';
import { readyGenerationOf } from '../conversation/threadState';
import { LearningStatusSentence, ModelProvidersCard, OpenRouterKeyCard } from '../providers/ProviderScreens';
import { HomeChooserCard, SetupView } from '../setup/SetupScreens';
import { useSetup } from '../setup/useSetup';
import { useAgentSettings, type AgentSettingsView } from '../agent/useAgentSettings';
import { choiceProviderConfig, describeChoice, resolveChoice } from '../agent/settings';
import { playNotes, settlementTone } from '../agent/tones';
import { JourneyComposer } from '../composer/JourneyComposer';
import { SendFlow } from '../send/sendFlow';
import type { Conversation } from '../conversation/model';
import { DEFAULT_FILE_LIMIT } from '../composer/pendingFiles';
import { foldActivity, newActivity } from '../send/activity';
import { SettlementCoordinator } from '../settlement/coordinator';
import { coreSettlementPorts } from '../settlement/ports';
import { TurnRunner } from '../turn/runner';
import { useDeliveryRepair } from '../repair/useDeliveryRepair';
import { RepairNotices } from '../repair/RepairNotices';
import { StrandedNotices } from '../repair/StrandedNotices';
import { useStrandedTurn } from '../repair/useStrandedTurn';
import { JourneyNavigator, type AdministrationMode } from '../navigator/JourneyNavigator';
import { goToWork, rootThreadIds } from '../navigator/goToWork';
import { JourneyImageCache, type NavigatorMemory } from '../navigator/navigator';
import { AdministrationDialog } from '../navigator/AdministrationDialog';
import { moveByDrop, UPDATED as STRUCTURE_UPDATED } from '../navigator/admin';
import type { JourneyRegistry as Registry } from '../state/registry';
import { useSidebarWidth } from '../navigator/status';
import { recordJourneyWork } from '../state/preferences';
import { timestampNow } from '../state/time';
import { useConversationLists } from '../conversations/useConversationLists';
import { useNewConversation } from '../conversations/useNewConversation';
import {
  DesktopConversationSurface,
  desktopThreadState,
  JourneyConversations,
  JourneyConversationsToggle,
  useDesktopConversation,
} from '../conversations/JourneyConversations';
import { acceptReconciledEntry, entryWork } from '../conversations/catalog';
import { SolvanHistorySurface } from '../conversations/ConversationList';
import { useVoice } from '../voice/useVoice';
import { MicrophoneButton, VoiceInstallDialog, VoiceSessionLine } from '../voice/VoiceControls';
import { VoiceSettingsCard } from '../voice/VoiceSettingsCard';
import { callVia } from '../shell/commands';
import { listenVia } from '../shell/events';

export const QUIT_REQUESTED = 'solvan-desktop-quit-requested';

// The application component: the saved state, the live runs, the Settings
// window and the two ends of the page's life (quit and close).
export function App({ shell: given, liveRunStore }: { shell: Shell; liveRunStore?: LiveRuns }) {
  const onHomeLost = useRef<() => void>(() => {});
  const shell = useMemo(() => watchHome(given, () => onHomeLost.current()), [given]);
  const [ownLiveRuns] = useState(() => liveRunStore ?? new LiveRuns());
  const runs = liveRunStore ?? ownLiveRuns;
  // The page's one listener on the Pi process events, for the page's life.
  const [dispatcher] = useState(() => new PiProcessEventDispatcher((event, handler) => shell.listen(event, handler)));
  const [eventStreamError, setEventStreamError] = useState<string | null>(null);
  const eventStreamWarned = useRef(false);
  const [registry, setRegistry] = useState<JourneyRegistry>(placeholderRegistry);
  const [preferences, setPreferences] = useState<JourneyPreferences>(defaultPreferences);
  const [nameField, setNameField] = useState('');
  // Drafts are kept outside the App's state: typing renders the Composer only.
  const [drafts] = useState(() => new DraftStore());
  const [loaded, setLoaded] = useState(false);
  // After a failed load command, nothing is saved over what the core holds
  // until a retry reads it.
  const [preferencesHeld, setPreferencesHeld] = useState(false);
  const [draftsHeld, setDraftsHeld] = useState(false);
  const liveRuns = useSyncExternalStore(runs.subscribe, runs.getSnapshot);
  const [settings, setSettings] = useState<{ open: boolean; tab: SettingsTabId }>({ open: false, tab: 'models' });
  const [providerConfig, setProviderConfig] = useState(defaultProviderConfig);
  const [draftError, setDraftError] = useState<string | null>(null);
  const [occupancyStore] = useState(() => new OccupancyStore(shell.invoke));
  const [occupancy, setOccupancy] = useState<NativeOccupancy>(occupancyStore.occupancy);
  const [occupancyKnownOnce, setOccupancyKnownOnce] = useState(false);
  useEffect(() => {
    const stop = occupancyStore.subscribe((next) => {
      setOccupancy(next);
      if (occupancyStore.knownOnce) setOccupancyKnownOnce(true);
    });
    return stop;
  }, [occupancyStore]);

  const liveRunsRef = useRef(liveRuns);
  liveRunsRef.current = liveRuns;
  const writeDraftFor = useRef<(key: string, text: string) => void>(() => {});
  const preferencesRef = useRef(preferences);
  preferencesRef.current = preferences;
  const nameFieldRef = useRef(nameField);
  nameFieldRef.current = nameField;
  const heldRef = useRef({ preferences: false, drafts: false });
  heldRef.current = { preferences: preferencesHeld, drafts: draftsHeld };
  // What the user changed while a load was failing: it wins over what a
  // later successful load reads.
  const changedPreferences = useRef(new Set<keyof JourneyPreferences>());
  // The file's text as the last load read it, until the first save decides.
  const storedPreferences = useRef<string | null>(null);
  const nameEdited = useRef(false);
  const editedDrafts = useRef(new Set<string>());

  const draftSaver = useMemo(
    () =>
      new ComposerDraftSaver({
        save: (payload) => callVia(shell, 'save_composer_drafts', { payload }).then(() => undefined),
        onTimedFailure: (error) => logFailure('Could not persist Composer drafts.', error),
      }),
    [shell],
  );
  const preferencesSaver = useMemo(
    () =>
      new PreferencesSaver(
        (payload) => callVia(shell, 'save_journey_preferences', { payload }).then(() => undefined),
        (error) => logFailure('Could not save Journey preferences.', error),
      ),
    [shell],
  );

  // Start: the avatar and the runtime diagnostic (their hooks), the saved
  // state, then the close and quit boundaries.
  const { avatar, chooseAvatar, removeAvatar } = useAvatar(shell);
  const [diagnostic, setDiagnostic] = useDiagnostic(shell);
  const flushForQuit = useCallback(() => draftSaver.flush(), [draftSaver]);
  const { quit, performQuit, onQuitRequested: onQuitRequestedRef, cancelQuit } = useQuit(shell, flushForQuit, liveRunsRef);
  useEffect(() => {
    let live = true;
    loadSavedState(shell).then((state) => {
      if (!live) return;
      setRegistry(state.registry);
      setPreferences(state.preferences);
      storedPreferences.current = state.storedPreferences;
      setNameField(state.preferences.userDisplayName ?? '');
      const startDrafts = state.failed ? new Map<string, string>() : state.draftsLoad.drafts;
      drafts.set(startDrafts);
      setPreferencesHeld(state.failed);
      // The page then starts from an empty map, which must not replace the
      // stored drafts either.
      setDraftsHeld(state.failed || state.draftsLoad.failed);
      const active = adoptedActiveJourney(state.registry, state.preferences);
      if (active !== state.preferences.activeJourneyId) {
        setPreferences({ ...state.preferences, ...(active ? { activeJourneyId: active } : {}) });
      }
      setLoaded(true);
    });

    const unlisteners: Array<() => void> = [];
    const keep = (unlisten: () => void) => (live ? unlisteners.push(unlisten) : unlisten());
    shell.window
      .onCloseRequested(() => {
        draftSaver
          .flush()
          .then(() => shell.window.hide())
          .catch((error: unknown) => logFailure('Could not hide the window after flushing Composer drafts.', error));
      })
      .then(keep, (error: unknown) => logFailure('Could not install the Composer draft close boundary.', error));
    listenVia(shell, QUIT_REQUESTED, () => onQuitRequestedRef.current()).then(keep, (error: unknown) =>
      logFailure('Could not install the quit confirmation boundary.', error),
    );

    return () => {
      live = false;
      unlisteners.forEach((unlisten) => unlisten());
      draftSaver.dispose();
    };
  }, [shell, draftSaver, onQuitRequestedRef, drafts]);

  // Listening to the Pi process events; a failure is a warning of the
  // selected workspace's live run once the Journey is known.
  useEffect(() => {
    let live = true;
    dispatcher.mount().catch((error: unknown) => live && setEventStreamError(reasonOf(error)));
    return () => {
      live = false;
      void dispatcher.dispose();
    };
  }, [dispatcher]);

  // Every change of a preference value writes the whole document, the
  // first right after the load unless the file already holds it.
  useEffect(() => {
    if (!loaded || preferencesHeld) return;
    const text = writePreferencesDocument(preferences, nameField);
    const stored = storedPreferences.current;
    storedPreferences.current = null;
    if (holdsSameDocument(stored, text)) return;
    preferencesSaver.save(text);
  }, [loaded, preferencesHeld, preferences, nameField, preferencesSaver]);

  // A failed registry or preferences command: try again with back-off.
  useEffect(() => {
    if (!loaded || !preferencesHeld) return;
    return retryUntilLoaded(
      () => reloadRegistryAndPreferences(shell),
      (result) => {
        const merged = prunePreferences(
          layChanges(result.preferences, preferencesRef.current, changedPreferences.current),
          journeyIds(result.registry),
        );
        const active = adoptedActiveJourney(result.registry, merged);
        if (active) merged.activeJourneyId = active;
        setRegistry(result.registry);
        setPreferences(merged);
        storedPreferences.current = result.storedPreferences;
        if (!nameEdited.current) setNameField(result.preferences.userDisplayName ?? '');
        setPreferencesHeld(false);
      },
    );
  }, [loaded, preferencesHeld, shell]);

  // A failed drafts command: the same, keeping what was typed meanwhile.
  useEffect(() => {
    if (!loaded || !draftsHeld) return;
    return retryUntilLoaded(
      () => reloadDrafts(shell),
      (result) => {
        let merged: Map<string, string> = result.drafts;
        for (const key of editedDrafts.current) merged = withDraft(merged, key, drafts.text(key));
        drafts.set(merged);
        setDraftsHeld(false);
      },
    );
  }, [loaded, draftsHeld, shell, drafts]);

  // Drafts typed while saves were held are written once both loads are in.
  useEffect(() => {
    if (!loaded || preferencesHeld || draftsHeld || editedDrafts.current.size === 0) return;
    editedDrafts.current.clear();
    draftSaver.schedule(drafts.current);
  }, [loaded, preferencesHeld, draftsHeld, draftSaver, drafts]);

  const updatePreferences = useCallback((patch: Partial<JourneyPreferences>) => {
    if (heldRef.current.preferences) {
      for (const key of Object.keys(patch)) changedPreferences.current.add(key as keyof JourneyPreferences);
    }
    setPreferences((previous) => ({ ...previous, ...patch }));
  }, []);

  // The agent settings, for the setup's first model choice to hand its document to.
  const agentRef = useRef<AgentSettingsView | null>(null);
  const journeys = useMemo(() => flattenJourneys(registry), [registry]);
  const setup = useSetup(shell, {
    diagnostic: diagnostic.value,
    diagnosticError: diagnostic.error,
    onDiagnostic: (value) => setDiagnostic({ value }),
    savedStateLoaded: loaded,
    journeyCount: journeys.length,
    onImported: (imported) => {
      setRegistry(imported);
      setPreferences((previous) => {
        const pruned = prunePreferences(previous, journeyIds(imported));
        const active = adoptedActiveJourney(imported, pruned);
        return active ? { ...pruned, activeJourneyId: active } : pruned;
      });
    },
    onDisplayName: (name) => {
      if (nameFieldRef.current.trim() === '') setNameField(name);
    },
    closeSettings: () => setSettings((s) => ({ ...s, open: false })),
    onModelSaved: (payload) => agentRef.current?.adoptStored(payload),
  });
  const { reloadList, loadLearning } = setup.providers.actions;
  useEffect(() => {
    if (!settings.open) return;
    if (settings.tab === 'models') reloadList();
    if (settings.tab === 'solvan') loadLearning();
    if (settings.tab === 'voice') voice.loadCatalog();
    // Each time a tab opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- loads each time a tab opens, not when its loaders change
  }, [settings.open, settings.tab]);

  const activeJourneyId = preferences.activeJourneyId;
  const activeJourney = findJourney(registry, activeJourneyId);
  const writeDraftAt = useCallback(
    (key: string, text: string) => {
      const next = withDraft(drafts.current, key, text);
      drafts.set(next);
      if (heldRef.current.drafts || heldRef.current.preferences) editedDrafts.current.add(key);
      else draftSaver.schedule(next);
    },
    [draftSaver, drafts],
  );
  const conversationLists = useConversationLists({
    shell,
    ready: loaded && diagnostic.value?.status === 'validated',
    preferences,
    updatePreferences,
    activeJourneyId,
    selectJourney: (id) => updatePreferences({ activeJourneyId: id }),
    journeyName: (id) => findJourney(registry, id)?.name ?? id,
    setDraft: writeDraftAt,
    flushDrafts: () => draftSaver.flush(),
  });
  const conversationListsRef = useRef(conversationLists);
  conversationListsRef.current = conversationLists;
  const newConversation = useNewConversation(conversationLists);
  const selectedConversation = conversationLists.selectedEntry;
  const shownDesktop = selectedConversation?.kind === 'desktop_conversation' ? selectedConversation : null;
  const desktop = useDesktopConversation(shell, activeJourneyId, shownDesktop);
  const desktopLoaded = desktop.loaded;
  const desktopShowRef = useRef(desktop.show);
  desktopShowRef.current = desktop.show;
  const desktopThread = useMemo(
    () => (shownDesktop && activeJourneyId ? desktopThreadState(shownDesktop, activeJourneyId) : null),
    [shownDesktop, activeJourneyId],
  );
  const currentDraftKey = useMemo(() => {
    if (!activeJourneyId) return null;
    try {
      return draftKey(activeJourneyId, shownDesktop?.conversationId);
    } catch {
      return null;
    }
  }, [activeJourneyId, shownDesktop?.conversationId]);
  const shownKeyRef = useRef(currentDraftKey);
  shownKeyRef.current = currentDraftKey;
  const voice = useVoice({
    shell,
    ready: loaded && diagnostic.value?.status === 'validated',
    draft: (key) => drafts.text(key),
    setDraft: writeDraftAt,
    flushDrafts: () => draftSaver.flush(),
    shownKey: () => shownKeyRef.current,
  });
  const voiceTarget =
    currentDraftKey && activeJourney
      ? {
          key: currentDraftKey,
          label: shownDesktop ? `${activeJourney.name} · ${shownDesktop.title}` : activeJourney.name,
          language: preferences.voiceLanguage === 'auto' ? null : preferences.voiceLanguage,
        }
      : null;
  const voiceTools = (
    <MicrophoneButton voice={voice} target={voiceTarget} composerBusy={false} onExplain={() => setSettings({ open: true, tab: 'voice' })} />
  );
  const voiceLine = <VoiceSessionLine voice={voice} />;

  // The destination changed: the drafts are written at once.
  const lastDestination = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!loaded) return;
    const previous = lastDestination.current;
    lastDestination.current = activeJourneyId;
    if (previous === undefined || previous === activeJourneyId) return;
    setDraftError(null);
    draftSaver.flush().catch((error: unknown) => logFailure('Could not flush Composer drafts after destination change.', error));
  }, [loaded, activeJourneyId, draftSaver]);

  const writeDraft = useCallback(
    (text: string) => {
      if (!activeJourneyId) return;
      let key: string;
      try {
        key = draftKey(activeJourneyId, shownDesktop?.conversationId);
      } catch (error) {
        setDraftError(reasonOf(error));
        return;
      }
      setDraftError(null);
      const next = withDraft(drafts.current, key, text);
      drafts.set(next);
      if (heldRef.current.drafts || heldRef.current.preferences) editedDrafts.current.add(key);
      else draftSaver.schedule(next);
    },
    [activeJourneyId, draftSaver, shownDesktop?.conversationId, drafts],
  );

  writeDraftFor.current = (key: string, text: string) => {
    const next = withDraft(drafts.current, key, text);
    drafts.set(next);
    if (heldRef.current.drafts || heldRef.current.preferences) editedDrafts.current.add(key);
    else draftSaver.schedule(next);
  };

  // A command found the bound home gone: with the drafts flushed (as far as
  // they still can be), the binding is read again, and a home that is no
  // longer validated brings back the setup screen.
  const checkingHome = useRef(false);
  onHomeLost.current = () => {
    if (checkingHome.current || diagnostic.value?.status !== 'validated') return;
    checkingHome.current = true;
    void (async () => {
      try {
        await draftSaver.flush().catch((error: unknown) => logFailure('Could not flush Composer drafts.', error));
        const value = checkRuntimeDiagnostic(await callVia(given, 'inspect_runtime_channel'));
        if (value.status !== 'validated') setDiagnostic({ value });
      } catch (error) {
        logFailure('Could not inspect the runtime channel again.', error);
      } finally {
        checkingHome.current = false;
      }
    })();
  };

  const flushDrafts = useCallback(() => {
    draftSaver.flush().catch((error: unknown) => logFailure('Could not flush Composer drafts.', error));
  }, [draftSaver]);

  useEffect(() => {
    if (!loaded || eventStreamError === null || eventStreamWarned.current) return;
    eventStreamWarned.current = true;
    runs.dispatch({
      type: 'append_warning',
      workspace: { journeyId: activeJourneyId ?? '', threadId: null },
      message: `Could not attach to the Pi process event stream: ${eventStreamError}`,
    });
  }, [loaded, eventStreamError, activeJourneyId, runs]);

  // Pi's invocations are read with the saved state, not after it: the
  // thread's load waits for both.
  useEffect(() => {
    void occupancyStore.reinspect();
  }, [occupancyStore]);
  const runtimeValidated = diagnostic.value?.status === 'validated';
  const thread = useJourneyThread(
    shell,
    activeJourney ? { id: activeJourney.id, name: activeJourney.name } : undefined,
    loaded && runtimeValidated && occupancyKnownOnce,
  );
  const agent = useAgentSettings(shell, runtimeValidated);
  agentRef.current = agent;
  const [sendNotices, setSendNotices] = useState<Record<string, string>>({});
  // Interrupted attempts the send flow read after a failed run, by draft key.
  const [attempts, setAttempts] = useState<Record<string, LoadedAttempt>>({});
  const [fileNotice, setFileNotice] = useState<string | null>(null);
  const shownJourney = useCallback(() => preferencesRef.current.activeJourneyId, []);
  const {
    attachmentError,
    setAttachmentError,
    pendingFiles,
    setPendingFiles,
    fileLimit,
    setFileLimit,
    choosingFiles,
    dropActive,
    chooseFiles,
    dropOpen,
  } = useAttachments(shell, activeJourneyId, shownJourney);
  const threadRef = useRef(thread);
  threadRef.current = thread;
  const soundRef = useRef({ on: preferences.turnCompletionSound, tone: preferences.turnCompletionToneId as string });
  soundRef.current = { on: preferences.turnCompletionSound, tone: preferences.turnCompletionToneId };
  const [coordinator] = useState(() => new SettlementCoordinator());
  const settlementPorts = useMemo(
    () =>
      coreSettlementPorts({
        invoke: shell.invoke,
        occupancy: occupancyStore,
        timing: coordinator.timing,
        onCatalogEntry: (value, authority) => {
          try {
            conversationListsRef.current.replaceEntry(
              authority.journeyId,
              acceptReconciledEntry(value, authority.journeyId, authority.threadId, authority.generation),
            );
          } catch (error) {
            logFailure('The reconciled Desktop Conversation entry was refused.', error);
          }
        },
      }),
    [shell, occupancyStore, coordinator],
  );
  const flow = useMemo(() => {
    return new SendFlow({
      invoke: shell.invoke,
      runner: new TurnRunner(dispatcher, shell.invoke),
      liveRuns: runs,
      occupancy: occupancyStore,
      coordinator,
      ports: settlementPorts,
      hooks: {
        draft: (key) => drafts.text(key),
        setDraft: (key, text) => writeDraftFor.current(key, text),
        flushDrafts: () => draftSaver.flush(),
        // A shown Desktop Conversation takes its own; the Journey's thread
        // takes only its own.
        show: (conversation) => {
          if (!desktopShowRef.current(conversation)) threadRef.current.showConversation(conversation);
        },
        notice: (key, text) =>
          setSendNotices((all) => {
            const next = { ...all };
            if (text === null) delete next[key];
            else next[key] = text;
            return next;
          }),
        files: (_journeyId, files, error) => {
          if (error) setAttachmentError(error);
          else if (files === null) {
            setPendingFiles([]);
            setFileLimit(DEFAULT_FILE_LIMIT);
            setAttachmentError(null);
          } else setPendingFiles((current) => (current.length === 0 ? files : current));
        },
        settled: (record) => {
          const notes = settlementTone(record, soundRef.current.on, soundRef.current.tone);
          if (notes) playNotes(notes);
        },
        attempt: (key, attempt) =>
          setAttempts((all) => {
            const { [key]: _previous, ...others } = all;
            return attempt ? { ...others, [key]: attempt } : others;
          }),
      },
    });
  }, [
    shell,
    dispatcher,
    runs,
    occupancyStore,
    draftSaver,
    drafts,
    coordinator,
    settlementPorts,
    setAttachmentError,
    setFileLimit,
    setPendingFiles,
  ]);
  let startRefusal: string | null = null;
  if (!runtimeValidated) startRefusal = RUNTIME_UNBOUND_START;
  else if (activeJourney) {
    const decision = admission(occupancy, activeJourney.id, null);
    if (!decision.allowed) startRefusal = admissionText(decision.reason).text;
  }

  const ownThreadId = thread.state.kind === 'ready' ? thread.state.thread.threadId : null;
  const view = selectRuntimeView(liveRuns, { journeyId: activeJourneyId ?? '', threadId: null, ownThreadId });
  const desktopView = shownDesktop
    ? selectRuntimeView(liveRuns, {
        journeyId: activeJourneyId ?? '',
        threadId: shownDesktop.threadId,
        loadedConversation: (desktopLoaded?.conversation ?? undefined) as never,
      })
    : null;
  // The shown Desktop Conversation: as its run streams, else as loaded.
  const desktopConversation = (desktopView?.conversation as Conversation | undefined) ?? null;
  const desktopTitles = useMemo(
    () =>
      Object.fromEntries(
        (conversationLists.lists[activeJourneyId ?? '']?.entries ?? []).flatMap((e) =>
          e.kind === 'desktop_conversation' ? [[e.threadId, e.title]] : [],
        ),
      ) as Record<string, string>,
    [conversationLists.lists, activeJourneyId],
  );
  const selectedRun = view.selectedRuntime;
  useReattach(flow, {
    journeyId: activeJourney?.id ?? null,
    threadState: thread.state,
    conversation: thread.conversation,
    occupancy,
    pageRunBusy: flow.starting || view.sendBlocked,
    settings: agent.settings,
    providerConfig,
  });
  useReattach(flow, {
    journeyId: shownDesktop && activeJourney ? activeJourney.id : null,
    conversationId: shownDesktop?.conversationId ?? null,
    threadState: desktopThread ?? { kind: 'loading' },
    conversation: desktopConversation,
    occupancy,
    pageRunBusy: flow.starting || (desktopView?.sendBlocked ?? false),
    settings: agent.settings,
    providerConfig,
  });
  const readyGeneration = thread.state.kind === 'ready' ? readyGenerationOf(thread.state) : null;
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
      streaming: selectedRun.isStreaming,
      contextRereads,
    },
  );
  const chapters = useMemo(() => manifestChapters(chapterManifest, thread.conversation), [chapterManifest, thread.conversation]);
  const liveActivity = useMemo(() => {
    if (selectedRun.mode !== 'live' || !selectedRun.identity) return undefined;
    const events = selectedRun.runtimeProjection.events ?? [];
    return {
      messageId: selectedRun.runtimeProjectionMessageId,
      activity: events.reduce(foldActivity, newActivity()),
      modelLabel: selectedRun.providerModel,
    };
  }, [selectedRun]);
  const openLocalReference = useCallback(
    (path: string, openDocument?: (relativePath: string) => void) => {
      if (!activeJourney) return;
      const journeyId = activeJourney.id;
      const stillCurrent = () => preferencesRef.current.activeJourneyId === journeyId;
      setFileNotice(null);
      openConversationReference(
        shell.invoke,
        {
          journeyId,
          path,
          basePath: activeJourney.projectPath ?? null,
          agentField: preferencesRef.current.extensions.agentField,
          openDocument,
        },
        stillCurrent,
      ).catch((error: unknown) => {
        if (stillCurrent()) setFileNotice(reasonOf(error));
      });
    },
    [shell, activeJourney],
  );
  const threadReady = thread.state.kind === 'ready';
  dropOpen.current = threadReady && !view.sendBlocked;
  const repair = useDeliveryRepair({
    invoke: shell.invoke,
    coordinator,
    ports: settlementPorts,
    occupancy,
    occupancyKnownOnce,
    journeyId: activeJourney?.id ?? null,
    threadState: thread.state,
    conversation: thread.conversation,
    pageRunBusy: view.sendBlocked || flow.starting,
    streamingOrFinalizing: selectedRun.isStreaming || selectedRun.isFinalizingTurn,
    show: (conversation) => threadRef.current.showConversation(conversation),
  });
  const [resetRequest, setResetRequest] = useState(0);
  const liveEntryHere = !!activeJourney && liveEntriesOf(occupancy, activeJourney.id).length > 0;
  const stranded = useStrandedTurn({
    invoke: shell.invoke,
    journeyId: activeJourney?.id ?? null,
    threadState: thread.state,
    conversation: thread.conversation,
    run: selectedRun,
    liveEntry: liveEntryHere,
    occupancyKnown: occupancy.status === 'known',
    draft: () => drafts.text(currentDraftKey),
    setDraft: writeDraft,
    repair: repair.repair,
    timing: coordinator.timing,
    liveRuns: runs,
  });
  const [sidebarWidth, setSidebarWidth] = useSidebarWidth(diagnostic.value?.channel);
  const [imageCache] = useState(() => new JourneyImageCache());
  const [imageVersion, setImageVersion] = useState(0);
  const [administration, setAdministration] = useState<{ mode: AdministrationMode; journeyId: string | null } | null>(null);
  const [structureSentence, setStructureSentence] = useState<string | null>(null);
  const conversationsFor = (journey: { id: string; name: string }) => {
    const open =
      shownDesktop && desktopLoaded?.conversation ? { threadId: shownDesktop.threadId, conversation: desktopLoaded.conversation } : null;
    const choice = shownDesktop ? resolveChoice(agent.settings, journey.id, shownDesktop.threadId) : null;
    return (
      <>
        <JourneyConversationsToggle journey={journey} lists={conversationLists} preferences={preferences} />
        <JourneyConversations
          journey={journey}
          lists={conversationLists}
          preferences={preferences}
          blocked={journey.id === activeJourneyId && (flow.starting || (desktopView ?? view).sendBlocked)}
          open={open}
          suggestionConfig={choice ? choiceProviderConfig(providerConfig, choice) : null}
          work={entryWork(occupancy, journey.id)}
        />
      </>
    );
  };
  const onSendStarted = (journeyId: string, work: Promise<unknown>) => {
    const worked = recordJourneyWork(preferencesRef.current, journeyId, timestampNow());
    updatePreferences({ lastWorkedAtByJourneyId: worked.lastWorkedAtByJourneyId, recentJourneyIds: worked.recentJourneyIds });
    void work.catch((error: unknown) => logFailure('The turn ended with an error.', error));
  };
  const navigatorMemory: NavigatorMemory = {
    activeJourneyId: preferences.activeJourneyId,
    pinnedJourneyIds: preferences.pinnedJourneyIds,
    recentJourneyIds: preferences.recentJourneyIds,
    collapsed: [],
    expandedConversationJourneyIds: preferences.expandedConversationJourneyIds,
  };
  const adoptRegistry = (next: Registry, memory: NavigatorMemory) => {
    setRegistry(next);
    setPreferences((previous) =>
      prunePreferences(
        {
          ...previous,
          ...(memory.activeJourneyId ? { activeJourneyId: memory.activeJourneyId } : {}),
          pinnedJourneyIds: memory.pinnedJourneyIds,
          recentJourneyIds: memory.recentJourneyIds,
          expandedConversationJourneyIds: memory.expandedConversationJourneyIds,
        },
        journeyIds(next),
      ),
    );
  };
  const availability = sendAvailability({
    threadReady,
    liveTurn: view.sendBlocked,
    runtimeValidated,
    admission: admission(occupancy, activeJourney?.id ?? '', null),
    restartInProgress: thread.reset.running,
    compactionActive: false,
    syncPending: repair.sync.syncPending,
  });
  const surfaces = useOperationalSurfaces({
    shell,
    journey: activeJourney,
    extensions: preferences.extensions,
    loaded,
    runtimeValidated,
    restarting: thread.reset.running,
    thread: thread.state.kind === 'ready' ? readyGenerationOf(thread.state) : null,
    desktop: shownDesktop,
    onCompose: writeDraft,
    onOpenLocal: openLocalReference,
  });
  const busy = pageBusy({ startingTurn: flow.starting, liveRunActive: anyActive(liveRuns), occupancy, occupancyKnownOnce });
  const updates = useUpdates({ shell, busy, flushDrafts: () => draftSaver.flush() });
  const person = personOf(nameField, diagnostic.value?.solvanUser);
  // What the Composer of a Journey's thread and of a Desktop Conversation share.
  const composerShared = {
    flow,
    agent,
    occupancy,
    occupancyKnown: occupancy.status === 'known',
    runtimeValidated,
    providerConfig,
    drafts,
    onDraft: writeDraft,
    onBlur: flushDrafts,
    draftError,
    invoke: shell.invoke,
    occupancyStore,
    voiceTools,
    voiceLine,
  };

  return (
    <ShellContext.Provider value={shell}>
      <div className="page" data-saved-state={loaded ? 'loaded' : 'loading'}>
        {setup.screen !== null ? (
          <SetupView setup={setup} theme={preferences.applicationTheme} />
        ) : (
          <Workspace
            theme={preferences.applicationTheme}
            channel={diagnostic.value?.channel}
            altitude={effectiveAltitude('operational')}
            compact={preferences.sidebarCompact}
            activeJourney={activeJourney}
            person={person}
            avatar={avatar.dataUrl}
            // The Workspace's own field shows only without a Journey (disabled).
            draft={drafts.text(currentDraftKey)}
            draftMemoryOnly={drafts.memoryOnly(currentDraftKey)}
            draftError={draftError}
            onDraft={writeDraft}
            onDraftBlur={flushDrafts}
            warnings={view.warnings}
            thread={activeJourney ? thread : undefined}
            startRefusal={startRefusal}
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
            live={liveActivity}
            streaming={selectedRun.isStreaming}
            runActive={view.sendBlocked}
            chapters={chapters}
            resetRequest={resetRequest}
            sidebarWidth={sidebarWidth}
            navigator={(brand) => (
              <JourneyNavigator
                brand={brand}
                invoke={shell.invoke}
                registry={registry}
                prefs={preferences}
                onPreferences={updatePreferences}
                onSelect={(id) => conversationLists.select(id, null)}
                rootThreadIds={rootThreadIds(conversationLists.lists)}
                onGoToWork={(journeyId, threadId) => void goToWork(conversationLists, journeyId, threadId)}
                onRegistry={(next, memory) => {
                  setStructureSentence(null);
                  adoptRegistry(next, memory);
                }}
                onAdminister={(mode, journeyId) => !busy && setAdministration({ mode, journeyId })}
                onMove={(journeyId, parentId) =>
                  moveByDrop(shell.invoke, registry, navigatorMemory, journeyId, parentId).then(
                    ({ registry: next, memory }) => {
                      adoptRegistry(next, memory);
                      setStructureSentence(STRUCTURE_UPDATED);
                      return null;
                    },
                    (error: unknown) => reasonOf(error),
                  )
                }
                structureSentence={structureSentence}
                imageVersion={imageVersion}
                onOpenSettings={() => setSettings((s) => ({ ...s, open: true }))}
                runtimeBusy={busy}
                occupancy={occupancy}
                liveRuns={liveRuns}
                width={sidebarWidth}
                onWidth={setSidebarWidth}
                imageCache={imageCache}
                conversationsFor={conversationsFor}
              />
            )}
            surface={
              selectedConversation?.kind === 'solvan_history' ? (
                <SolvanHistorySurface
                  entry={selectedConversation}
                  sentence={conversationLists.lists[activeJourneyId ?? '']?.sentence ?? null}
                  disabled={conversationLists.acting}
                  onHandoff={() => void conversationLists.handoff(activeJourneyId!, selectedConversation)}
                  onTerminal={() => void conversationLists.terminal(activeJourneyId!, selectedConversation)}
                />
              ) : shownDesktop ? (
                <DesktopConversationSurface
                  entry={shownDesktop}
                  loaded={desktopLoaded}
                  person={person}
                  live={
                    desktopView
                      ? {
                          conversation: desktopConversation,
                          streaming: desktopView.selectedRuntime.isStreaming,
                          runActive: desktopView.sendBlocked,
                        }
                      : undefined
                  }
                />
              ) : undefined
            }
            composer={
              selectedConversation?.kind === 'solvan_history' ? (
                <></>
              ) : shownDesktop ? (
                activeJourney && desktopThread && desktopView ? (
                  <JourneyComposer
                    journey={{ id: activeJourney.id, name: activeJourney.name }}
                    conversationId={shownDesktop.conversationId}
                    threadState={desktopThread}
                    conversation={desktopConversation}
                    earlierScopeComplete={false}
                    run={desktopView.selectedRuntime}
                    {...composerShared}
                    notice={currentDraftKey ? (sendNotices[currentDraftKey] ?? null) : null}
                    fileNotice={null}
                    attachable={false}
                    onAttach={() => undefined}
                    attachmentError={null}
                    onAttachmentError={() => undefined}
                    files={[]}
                    fileLimit={DEFAULT_FILE_LIMIT}
                    choosingFiles={false}
                    dropActive={false}
                    onRemoveFile={() => undefined}
                    onClearFiles={() => undefined}
                    onOpenFile={() => undefined}
                    onSendStarted={(work) => onSendStarted(activeJourney.id, work)}
                    onConversation={(next) => desktop.show(next)}
                    attemptNotice={currentDraftKey ? (attempts[currentDraftKey] ?? null) : null}
                    ownThreadId={conversationLists.lists[activeJourney.id]?.rootThreadId ?? ownThreadId}
                    titles={desktopTitles}
                  />
                ) : (
                  <></>
                )
              ) : activeJourney && thread.state.kind === 'ready' ? (
                <JourneyComposer
                  journey={{ id: activeJourney.id, name: activeJourney.name }}
                  threadState={thread.state}
                  conversation={thread.conversation}
                  earlierScopeComplete={thread.earlier.omitted === 0 && thread.earlier.loadedComplete}
                  run={selectedRun}
                  {...composerShared}
                  notice={sendNotices[activeJourney.id] ?? null}
                  fileNotice={fileNotice}
                  onAttach={chooseFiles}
                  attachmentError={attachmentError}
                  onAttachmentError={setAttachmentError}
                  files={pendingFiles}
                  fileLimit={fileLimit}
                  choosingFiles={choosingFiles}
                  dropActive={dropActive}
                  onRemoveFile={(path) => {
                    setPendingFiles((files) => files.filter((f) => f.absolutePath !== path));
                    setAttachmentError(null);
                  }}
                  onClearFiles={() => {
                    setPendingFiles([]);
                    setFileLimit(DEFAULT_FILE_LIMIT);
                    setAttachmentError(null);
                  }}
                  onOpenFile={(path) =>
                    void callVia(shell, 'open_local_reference', { path, basePath: null }).catch((error: unknown) =>
                      setFileNotice(reasonOf(error)),
                    )
                  }
                  onSendStarted={(work) => onSendStarted(activeJourney.id, work)}
                  ownThreadId={ownThreadId}
                  titles={desktopTitles}
                  syncNotices={
                    <>
                      <StrandedNotices view={stranded} />
                      <RepairNotices
                        view={repair}
                        streaming={selectedRun.isStreaming}
                        occupancyKnown={occupancy.status === 'known'}
                        threadReady={threadReady}
                        newConversationAllowed={availability.canStartNewConversation}
                        resetAllowed={availability.canResetAgentContext}
                        onResetAgentContext={() => setResetRequest((n) => n + 1)}
                        onStartNewConversation={() => newConversation.open(activeJourney.id)}
                      />
                      {newConversation.dialog}
                    </>
                  }
                  attemptNotice={newerAttempt(attempts[activeJourney.id], thread.attemptNotice)}
                  readySentence={thread.reset.sentence?.startsWith('Generation ') ? thread.reset.sentence : null}
                  onConversation={(next) => thread.showConversation(next)}
                  onContextReread={() => setContextRereads((n) => n + 1)}
                />
              ) : undefined
            }
          />
        )}
        {administration && (
          <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
            <AdministrationDialog
              mode={administration.mode}
              journeyId={administration.journeyId}
              invoke={shell.invoke}
              registry={registry}
              memory={navigatorMemory}
              appearance={preferences.journeyAppearanceById}
              onAppearance={(journeyAppearanceById) => updatePreferences({ journeyAppearanceById })}
              imageCache={imageCache}
              onImageChanged={() => setImageVersion((n) => n + 1)}
              busy={busy}
              onRegistry={(next, memory, sentence) => {
                adoptRegistry(next, memory);
                setStructureSentence(sentence);
              }}
              onClose={() => setAdministration(null)}
            />
          </div>
        )}
        {settings.open && (
          <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
            <SettingsWindow
              tab={settings.tab}
              onTab={(tab) => setSettings({ open: true, tab })}
              onClose={() => setSettings((s) => ({ ...s, open: false }))}
              diagnostic={diagnostic}
              person={person}
              avatar={avatar}
              onChooseAvatar={chooseAvatar}
              onRemoveAvatar={removeAvatar}
              nameField={nameField}
              onNameField={(text) => {
                if (heldRef.current.preferences) nameEdited.current = true;
                setNameField(text);
              }}
              theme={preferences.applicationTheme}
              onTheme={(applicationTheme) => updatePreferences({ applicationTheme })}
              extensions={preferences.extensions}
              onExtension={(key, on) => updatePreferences({ extensions: { ...preferences.extensions, [key]: on } })}
              busy={busy}
              providerConfig={providerConfig}
              onProviderConfig={setProviderConfig}
              modelsCards={<ModelProvidersCard providers={setup.providers} diagnostic={diagnostic.value} />}
              solvanCards={
                <>
                  <HomeChooserCard setup={setup} />
                  {diagnostic.value?.status === 'validated' && diagnostic.value.piInstalled === true && (
                    <OpenRouterKeyCard variant="settings" providers={setup.providers} />
                  )}
                  <LearningStatusSentence providers={setup.providers} />
                </>
              }
              voiceCards={
                <VoiceSettingsCard
                  voice={voice}
                  language={preferences.voiceLanguage}
                  onLanguage={(voiceLanguage) => updatePreferences({ voiceLanguage })}
                />
              }
              agent={agent}
              effectiveModel={
                activeJourney
                  ? describeChoice(
                      resolveChoice(agent.settings, activeJourney.id, thread.state.kind === 'ready' ? thread.state.thread.threadId : null),
                    )
                  : null
              }
              sound={{ on: preferences.turnCompletionSound, tone: preferences.turnCompletionToneId }}
              onSound={(sound) => updatePreferences({ turnCompletionSound: sound.on, turnCompletionToneId: sound.tone })}
              updatesCard={
                <UpdateSettingsCard
                  updates={updates}
                  selfUpdate={diagnostic.value?.channel === 'user'}
                  productName={diagnostic.value?.productName ?? 'Quillmar for Solvan'}
                />
              }
            />
          </div>
        )}
        {voice.dialogOpen && (
          <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
            <VoiceInstallDialog voice={voice} />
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

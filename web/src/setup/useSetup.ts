// The setup flow's state: the home chooser, creation and adoption, the Pi
// install, the Journey import, the first model choice, and (through
// useProviders) the provider and key screens. Binding, adopting or
// creating a home and installing Pi end in a full page reload.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import { forgetCatalog, requestCatalog } from '../agent/catalogRequest';
import { checkRuntimeDiagnostic, type RuntimeChannelDiagnostic } from '../state/diagnostic';
import { reasonOf } from '../state/log';
import { isPlainObject, parseJson } from '../state/text';
import type { JourneyRegistry } from '../state/registry';
import { useProviders } from '../providers/useProviders';
import { setupScreen, type ImportState } from './gate';
import { checkHomeInspection, takeOnboardingName, writeOnboardingName, type HomeAdoptionInspection, type StorageLike } from './home';
import { IDLE_INSTALL, runInstall, type InstallView } from '../ui/install';
import { useLoadWhenIdle, type LoadState } from '../ui/loadWhenIdle';
import { readCatalog, type CatalogEntry, type ModelReference } from '../agent/settings';
import { readAgentSettings, withGlobalModel } from './models';
import { callVia } from '../shell/commands';

type SettingsState = 'checking' | 'ready' | 'saving' | 'error';

export interface SetupOptions {
  diagnostic: RuntimeChannelDiagnostic | undefined;
  diagnosticError: string | undefined;
  onDiagnostic(value: RuntimeChannelDiagnostic): void;
  // The saved preferences and registry are in.
  savedStateLoaded: boolean;
  journeyCount: number;
  onImported(registry: JourneyRegistry): void;
  onDisplayName(name: string): void;
  closeSettings(): void;
  // The agent settings document the first model choice stored.
  onModelSaved?(payload: string): void;
  reload?: () => void;
  storage?: StorageLike;
}

export const IMPORT_EMPTY = 'Solvan is connected, but no Journeys were found.';
export const IMPORT_FAILED = 'Solvan was connected, but Journeys couldn’t be loaded.';

const defaultReload = () => window.location.reload();

export function useSetup(shell: Shell, options: SetupOptions) {
  const { diagnostic, savedStateLoaded } = options;
  const reload = options.reload ?? defaultReload;
  const storage = options.storage ?? window.localStorage;
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const [chooserError, setChooserError] = useState<string | null>(null);
  const [chooserBegun, setChooserBegun] = useState(false);
  const [binding, setBinding] = useState<'idle' | 'saving'>('idle');
  const [inspection, setInspection] = useState<HomeAdoptionInspection | null>(null);
  const [piInstall, setPiInstall] = useState<InstallView>(IDLE_INSTALL);
  const [journeyImport, setJourneyImport] = useState<{ state: ImportState; sentence: string | null }>({
    state: 'idle',
    sentence: null,
  });
  const [editConnection, setEditConnection] = useState(false);

  // The agent settings and Pi's catalog, as the first model choice needs them.
  const [settingsDocument, setSettingsDocument] = useState<Record<string, unknown> | null>(null);
  const [settingsExisted, setSettingsExisted] = useState(false);
  const [settingsState, setSettingsState] = useState<SettingsState>('checking');
  const [settingsMessage, setSettingsMessage] = useState<string | null>(null);
  const [modelSaved, setModelSaved] = useState(false);
  const [catalog, setCatalog] = useState<CatalogEntry[]>([]);
  const [catalogState, setCatalogState] = useState<LoadState>('idle');
  const [catalogError, setCatalogError] = useState<string | null>(null);

  const providers = useProviders(shell, {
    diagnostic,
    onDiagnostic: options.onDiagnostic,
    reloadCatalog: () => {
      forgetCatalog(shell);
      setCatalogState('idle');
    },
  });

  useEffect(() => {
    callVia(shell, 'load_agent_settings').then(
      (text) => {
        try {
          const document = readAgentSettings(typeof text === 'string' ? text : null);
          setSettingsDocument(document);
          setSettingsExisted(document !== null);
          setSettingsState('ready');
          setSettingsMessage(document !== null ? 'Agent defaults restored from this device.' : null);
        } catch (error) {
          setSettingsExisted(false);
          setSettingsState('error');
          setSettingsMessage(reasonOf(error));
        }
      },
      (error: unknown) => {
        setSettingsExisted(false);
        setSettingsState('error');
        setSettingsMessage(reasonOf(error));
      },
    );
  }, [shell]);

  const validated = diagnostic?.status === 'validated';
  useLoadWhenIdle(
    validated,
    catalogState,
    setCatalogState,
    () => requestCatalog(shell),
    (value) => {
      setCatalog(readCatalog(value));
      setCatalogError(null);
    },
    (error) => setCatalogError(reasonOf(error)),
  );

  // After the reload that follows creation: the typed display name.
  const onboardingRead = useRef(false);
  useEffect(() => {
    if (!savedStateLoaded || !validated || onboardingRead.current) return;
    onboardingRead.current = true;
    const name = takeOnboardingName(storage, diagnostic?.solvanUser);
    if (name !== null) optionsRef.current.onDisplayName(name);
  }, [savedStateLoaded, validated, diagnostic, storage]);

  const runImport = useCallback(async () => {
    setJourneyImport({ state: 'importing', sentence: null });
    try {
      // The core answers the registry's JSON text.
      const answer = await callVia(shell, 'refresh_journey_registry');
      const value = typeof answer === 'string' ? parseJson(answer) : answer;
      if (!isPlainObject(value) || !Array.isArray(value.roots)) throw new Error('Journey registry is invalid.');
      const registry = value as unknown as JourneyRegistry;
      optionsRef.current.onImported(registry);
      if (registry.roots.length > 0) {
        setJourneyImport({ state: 'ready', sentence: null });
        setEditConnection(false);
        optionsRef.current.closeSettings();
      } else {
        setJourneyImport({ state: 'empty', sentence: IMPORT_EMPTY });
      }
    } catch {
      setJourneyImport({ state: 'error', sentence: IMPORT_FAILED });
    }
  }, [shell]);

  const hasJourneys = options.journeyCount > 0;
  useEffect(() => {
    if (!validated || !savedStateLoaded) return;
    if (journeyImport.state !== 'idle') return;
    if (hasJourneys) setJourneyImport({ state: 'ready', sentence: null });
    else void runImport();
  }, [validated, savedStateLoaded, hasJourneys, journeyImport.state, runImport]);

  // ---- The home screens ----

  const chooseParentFolder = useCallback(async (): Promise<string | null> => {
    setChooserError(null);
    setChooserBegun(true);
    try {
      return await callVia(shell, 'choose_runtime_directory', { kind: 'homeFolder' });
    } catch (error) {
      setChooserError(reasonOf(error));
      return null;
    }
  }, [shell]);

  const createHome = useCallback(
    async (userName: string, displayName: string, folder: string | null) => {
      setChooserError(null);
      setBinding('saving');
      writeOnboardingName(storage, userName, displayName);
      try {
        checkRuntimeDiagnostic(await callVia(shell, 'create_solvan_home', { userName, folder }));
        reload();
      } catch (error) {
        storage.removeItem('solvan-desktop:onboarding-name:v1');
        setChooserError(reasonOf(error));
        setBinding('idle');
      }
    },
    [shell, storage, reload],
  );

  const openExistingHome = useCallback(async () => {
    setChooserError(null);
    setChooserBegun(true);
    setInspection(null);
    let path: string | null;
    try {
      path = await callVia(shell, 'choose_runtime_directory', { kind: 'solvanHome' });
    } catch (error) {
      setChooserError(reasonOf(error));
      return;
    }
    if (path === null) return;
    setBinding('saving');
    try {
      const inspected = checkHomeInspection(await callVia(shell, 'inspect_home_for_adoption', { homePath: path }));
      if (inspected.marked) {
        checkRuntimeDiagnostic(await callVia(shell, 'bind_solvan_home', { homePath: inspected.homePath }));
        reload();
        return;
      }
      setInspection(inspected);
    } catch (error) {
      setChooserError(reasonOf(error));
    }
    setBinding('idle');
  }, [shell, reload]);

  const adoptHome = useCallback(
    async (pending: string[]) => {
      if (!inspection) return;
      setChooserError(null);
      setBinding('saving');
      try {
        checkRuntimeDiagnostic(await callVia(shell, 'adopt_solvan_home', { homePath: inspection.homePath, expectedPending: pending }));
        reload();
      } catch (error) {
        setChooserError(reasonOf(error));
        setBinding('idle');
      }
    },
    [shell, inspection, reload],
  );

  const dropInspection = useCallback(() => {
    setInspection(null);
    setChooserError(null);
  }, []);

  const installPi = useCallback(async () => {
    if (await runInstall(shell, 'install_pi', 'pi-install-progress', setPiInstall)) reload();
  }, [shell, reload]);

  // ---- The first model choice ----

  const saveModel = useCallback(
    async (ref: ModelReference): Promise<boolean> => {
      setSettingsState('saving');
      setSettingsMessage(null);
      try {
        const payload = withGlobalModel(settingsDocument, ref);
        await callVia(shell, 'save_agent_settings', { payload });
        setSettingsDocument(JSON.parse(payload) as Record<string, unknown>);
        optionsRef.current.onModelSaved?.(payload);
        setSettingsState('ready');
        setSettingsMessage('Model saved on this device.');
        setModelSaved(true);
        setSettingsExisted(true);
        return true;
      } catch (error) {
        setSettingsState('error');
        setSettingsMessage(reasonOf(error));
        return false;
      }
    },
    [shell, settingsDocument],
  );

  const p = providers.state;
  const screen = setupScreen({
    diagnostic,
    editConnection,
    connectAnother: p.connectAnother,
    setupSignInRunning: p.login?.origin === 'setup',
    providersLoadedOnce: p.loadedOnce,
    anyProviderConnected: p.list.some((provider) => provider.ready),
    keyStatus: p.key.status,
    declinedThisRun: p.key.declined,
    importState: journeyImport.state,
    settingsExistedAtLoad: settingsExisted,
    modelSavedSince: modelSaved,
    journeyCount: options.journeyCount,
  });

  return {
    screen,
    diagnostic,
    diagnosticError: options.diagnosticError,
    chooserError,
    chooserBegun,
    binding,
    inspection,
    piInstall,
    journeyImport,
    editConnection,
    settings: { state: settingsState, message: settingsMessage },
    catalog: { entries: catalog, state: catalogState, error: catalogError },
    providers,
    actions: {
      chooseParentFolder,
      createHome,
      openExistingHome,
      adoptHome,
      dropInspection,
      installPi,
      runImport,
      editConnection: () => setEditConnection(true),
      reloadCatalog: () => setCatalogState((s) => (s === 'loading' ? s : 'idle')),
      saveModel,
    },
  };
}

export type Setup = ReturnType<typeof useSetup>;

// The page's agent settings: loaded at start, saved one after another,
// with the model catalog once the Solvan home is validated and the
// user's model intents.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Shell } from '../shell';
import { reasonOf } from '../state/log';
import { requestCatalog } from './catalogRequest';
import {
  AgentSettingsSaveQueue,
  defaultAgentSettings,
  readAgentSettings,
  readCatalog,
  readModelIntents,
  withConversationOverride,
  withJourneyOverride,
  withoutJourneyOverrides,
  writeModelIntents,
  type AgentSettings,
  type CatalogEntry,
  type ModelIntent,
  type Override,
} from './settings';
import { callVia } from '../shell/commands';

export type SettingsState = 'checking' | 'ready' | 'saving' | 'error';

export interface AgentSettingsView {
  settings: AgentSettings;
  state: SettingsState;
  message: string | null;
  catalog: CatalogEntry[];
  catalogState: 'idle' | 'loading' | 'ready' | 'error';
  intents: ModelIntent[];
  intentsError: string | null;
  // Each answers whether the change was saved; a refused key leaves the
  // state as it was and reports the sentence.
  setConversationOverride(journeyId: string, threadId: string | null, override: Override | null, sentence: string): Promise<boolean>;
  setJourneyOverride(journeyId: string, override: Override | null, sentence: string): Promise<boolean>;
  useGlobalDefaults(journeyId: string, threadId: string | null, journeyName: string): Promise<boolean>;
  saveGlobalProfile(profile: AgentSettings['globalProfile']): Promise<boolean>;
  intentsBusy: boolean;
  saveIntents(intents: ModelIntent[]): Promise<boolean>;
  restoreDefaults(): Promise<boolean>;
  clearMessage(): void;
  // Takes a document stored by another writer (the setup's first model
  // choice) as the settings in force.
  adoptStored(text: string): void;
}

export function useAgentSettings(shell: Shell, homeValidated: boolean): AgentSettingsView {
  const queue = useMemo(
    () =>
      new AgentSettingsSaveQueue(defaultAgentSettings(), (payload) =>
        callVia(shell, 'save_agent_settings', { payload }).then(() => undefined),
      ),
    [shell],
  );
  const [settings, setSettings] = useState<AgentSettings>(queue.settings);
  const [state, setState] = useState<SettingsState>('checking');
  const [message, setMessage] = useState<string | null>(null);
  const [catalog, setCatalog] = useState<CatalogEntry[]>([]);
  const [catalogState, setCatalogState] = useState<'idle' | 'loading' | 'ready' | 'error'>('idle');
  const [intents, setIntents] = useState<ModelIntent[]>([]);
  const [intentsError, setIntentsError] = useState<string | null>(null);
  const [intentsBusy, setIntentsBusy] = useState(false);
  const stateRef = useRef(state);
  stateRef.current = state;

  useEffect(() => {
    let live = true;
    callVia(shell, 'load_agent_settings').then(
      (text) => {
        if (!live) return;
        try {
          if (typeof text === 'string') {
            const loaded = readAgentSettings(text);
            queue.adopt(loaded);
            setSettings(loaded);
            setMessage('Agent defaults restored from this device.');
          }
          setState('ready');
        } catch (error) {
          setState('error');
          setMessage(reasonOf(error));
        }
      },
      (error: unknown) => {
        if (!live) return;
        setState('error');
        setMessage(reasonOf(error));
      },
    );
    callVia(shell, 'load_model_intents').then(
      (text) => {
        if (!live) return;
        try {
          setIntents(readModelIntents(typeof text === 'string' ? text : null));
          setIntentsError(null);
        } catch (error) {
          setIntentsError(reasonOf(error));
        }
      },
      (error: unknown) => live && setIntentsError(reasonOf(error)),
    );
    return () => {
      live = false;
    };
  }, [shell, queue]);

  useEffect(() => {
    if (!homeValidated || catalogState !== 'idle') return;
    setCatalogState('loading');
    requestCatalog(shell).then(
      (value) => {
        try {
          setCatalog(readCatalog(value));
          setCatalogState('ready');
        } catch (error) {
          setCatalogState('error');
          setMessage(reasonOf(error));
        }
      },
      (error: unknown) => {
        setCatalogState('error');
        setMessage(reasonOf(error));
      },
    );
  }, [shell, homeValidated, catalogState]);

  const change = useCallback(
    async (update: (s: AgentSettings) => AgentSettings, sentence: string): Promise<boolean> => {
      // A change the document would refuse is refused before the save.
      try {
        update(queue.settings);
      } catch (error) {
        setMessage(reasonOf(error));
        return false;
      }
      setState('saving');
      setMessage(null);
      const result = await queue.enqueue(update);
      if (!result.written) {
        setState('error');
        setMessage(reasonOf(result.error));
        return false;
      }
      setSettings(result.settings);
      setState('ready');
      setMessage(sentence);
      return true;
    },
    [queue],
  );

  const setConversationOverride = useCallback(
    (journeyId: string, threadId: string | null, override: Override | null, sentence: string) =>
      change((s) => withConversationOverride(s, journeyId, threadId, override), sentence),
    [change],
  );
  const setJourneyOverride = useCallback(
    (journeyId: string, override: Override | null, sentence: string) =>
      change((s) => withJourneyOverride(s, journeyId, override), sentence),
    [change],
  );
  const useGlobalDefaults = useCallback(
    (journeyId: string, threadId: string | null, journeyName: string) =>
      change((s) => withoutJourneyOverrides(s, journeyId, threadId), `${journeyName} now inherits global agent defaults.`),
    [change],
  );

  const saveGlobalProfile = useCallback(
    (profile: AgentSettings['globalProfile']) =>
      change((s) => ({ ...s, globalProfile: profile }), 'Global agent defaults saved on this device.'),
    [change],
  );
  const saveIntents = useCallback(
    async (next: ModelIntent[]) => {
      setIntentsBusy(true);
      try {
        await callVia(shell, 'save_model_intents', { payload: writeModelIntents(next) });
        setIntents(next);
        setIntentsError(null);
        return true;
      } catch (error) {
        setIntentsError(reasonOf(error));
        return false;
      } finally {
        setIntentsBusy(false);
      }
    },
    [shell],
  );
  const clearMessage = useCallback(() => setMessage(null), []);
  const adoptStored = useCallback(
    (text: string) => {
      try {
        const stored = readAgentSettings(text);
        queue.adopt(stored);
        setSettings(stored);
        setState('ready');
      } catch (error) {
        setState('error');
        setMessage(reasonOf(error));
      }
    },
    [queue],
  );
  const restoreDefaults = useCallback(() => change(() => defaultAgentSettings(), 'Quillmar agent defaults restored.'), [change]);

  return {
    settings,
    state,
    message,
    catalog,
    catalogState,
    intents,
    intentsError,
    intentsBusy,
    saveIntents,
    setConversationOverride,
    setJourneyOverride,
    useGlobalDefaults,
    saveGlobalProfile,
    restoreDefaults,
    clearMessage,
    adoptStored,
  };
}

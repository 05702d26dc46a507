// The page's state for model providers, the sign-in, the Claude Code
// provider, the OpenRouter key and the learning sentence. Nothing here
// reloads the page: each step sets the affected load state back to "idle"
// and the loading effects fetch again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLoadWhenIdle, type LoadState } from '../ui/loadWhenIdle';
import type { Shell } from '../shell';
import { checkRuntimeDiagnostic, type RuntimeChannelDiagnostic } from '../state/diagnostic';
import { logFailure, reasonOf } from '../state/log';
import { IDLE_INSTALL, runInstall, type InstallView } from '../ui/install';
import {
  applyLoginEvent,
  checkKeyStatus,
  checkProviders,
  readLearningRun,
  readLoginEvent,
  type LearningRun,
  type LoginSessionView,
  type ModelProvider,
  type OpenRouterKeyStatus,
  type PiLoginEvent,
} from './providers';
import { callVia } from '../shell/commands';
import { listenVia } from '../shell/events';

export const PI_LOGIN_EVENT = 'pi-login-event';

export type KeyOrigin = 'setup' | 'settings';

export interface ProvidersState {
  list: ModelProvider[];
  listState: LoadState;
  loadedOnce: boolean;
  message: string | null;
  disconnecting: string | null;
  claudeInstall: InstallView;
  login: LoginSessionView | null;
  connectAnother: boolean;
  key: {
    status?: OpenRouterKeyStatus;
    state: LoadState;
    message: string | null;
    busy: boolean;
    declined: boolean;
  };
  learning: LearningRun | null;
}

export interface ProvidersActions {
  reloadList(): void;
  clearMessage(): void;
  startLogin(provider: ModelProvider, loginType: 'oauth' | 'api_key', origin: KeyOrigin): Promise<void>;
  answerPrompt(promptId: string, value: string): Promise<void>;
  cancelLogin(): Promise<void>;
  openAuthUrl(): void;
  disconnect(provider: ModelProvider): Promise<void>;
  connectClaudeCode(): Promise<void>;
  setConnectAnother(on: boolean): void;
  continueFromProviders(): void;
  keyCommand(
    command: 'test_openrouter_key' | 'remove_openrouter_key' | 'save_openrouter_key',
    origin: KeyOrigin,
    args?: { key: string },
  ): Promise<boolean>;
  declineKey(): void;
  reloadKey(): void;
  loadLearning(): void;
}

// The state and actions as handed to the provider views.
export interface ProvidersHandle {
  state: ProvidersState;
  actions: ProvidersActions;
}

interface Options {
  diagnostic: RuntimeChannelDiagnostic | undefined;
  onDiagnostic(value: RuntimeChannelDiagnostic): void;
  reloadCatalog(): void;
}

const SUCCESS: Record<string, string> = {
  save_openrouter_key: 'OpenRouter accepted the key; it is kept on this computer.',
  remove_openrouter_key: 'The key was removed from this computer.',
  test_openrouter_key: '',
};

export function useProviders(shell: Shell, { diagnostic, onDiagnostic, reloadCatalog }: Options) {
  const [list, setList] = useState<ModelProvider[]>([]);
  const [listState, setListState] = useState<LoadState>('idle');
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [disconnecting, setDisconnecting] = useState<string | null>(null);
  const [claudeInstall, setClaudeInstall] = useState<InstallView>(IDLE_INSTALL);
  const [login, setLoginState] = useState<LoginSessionView | null>(null);
  const [connectAnother, setConnectAnother] = useState(false);
  const [keyStatus, setKeyStatus] = useState<OpenRouterKeyStatus | undefined>(undefined);
  const [keyState, setKeyState] = useState<LoadState>('idle');
  const [keyMessage, setKeyMessage] = useState<string | null>(null);
  const [keyBusy, setKeyBusy] = useState(false);
  const [declined, setDeclined] = useState(false);
  const [learning, setLearning] = useState<LearningRun | null>(null);

  // The open sign-in, and the events that arrived while a start was pending
  // (the core may send a session's first events before its number).
  const loginRef = useRef<LoginSessionView | null>(null);
  const pendingEvents = useRef<PiLoginEvent[] | null>(null);
  const setLogin = useCallback((view: LoginSessionView | null) => {
    loginRef.current = view;
    setLoginState(view);
  }, []);
  const reloadCatalogRef = useRef(reloadCatalog);
  reloadCatalogRef.current = reloadCatalog;

  const ready = diagnostic?.status === 'validated' && diagnostic.piInstalled === true;

  useLoadWhenIdle(
    ready,
    listState,
    setListState,
    () => callVia(shell, 'inspect_pi_providers'),
    (value) => {
      setList(checkProviders(value));
      setLoadedOnce(true);
    },
    (error) => setMessage(reasonOf(error)),
  );
  const keyLoad = useLoadWhenIdle(
    ready,
    keyState,
    setKeyState,
    () => callVia(shell, 'openrouter_key_status'),
    (value) => setKeyStatus(checkKeyStatus(value)),
    (error) => setKeyMessage(reasonOf(error)),
  );

  // A sign-in ended: the message, the view closed, list and catalog again.
  const endLogin = useCallback(
    (sentence: string) => {
      setMessage(sentence);
      setLogin(null);
      setListState('idle');
      reloadCatalogRef.current();
    },
    [setLogin],
  );

  const onLoginEvent = useCallback(
    (payload: unknown) => {
      const event = readLoginEvent(payload);
      if (!event) return;
      if (pendingEvents.current !== null) {
        pendingEvents.current.push(event);
        return;
      }
      const view = loginRef.current;
      if (!view || event.session !== view.session) return;
      const next = applyLoginEvent(view, event);
      if (next.ended !== undefined) endLogin(next.ended);
      else setLogin(next.view);
    },
    [endLogin, setLogin],
  );

  // Listening for the page's life.
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | undefined;
    listenVia(shell, PI_LOGIN_EVENT, onLoginEvent).then(
      (stop) => (live ? (unlisten = stop) : stop()),
      (error: unknown) => logFailure('Could not listen for sign-in events.', error),
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, [shell, onLoginEvent]);

  const startLogin = useCallback(
    async (provider: ModelProvider, loginType: 'oauth' | 'api_key', origin: KeyOrigin) => {
      setMessage(null);
      pendingEvents.current = [];
      let session: number;
      try {
        session = await callVia(shell, 'start_pi_login', { provider: provider.id, loginType });
      } catch (error) {
        pendingEvents.current = null;
        setMessage(reasonOf(error));
        return;
      }
      const early = pendingEvents.current ?? [];
      pendingEvents.current = null;
      if (loginRef.current) return;
      let view: LoginSessionView = {
        session,
        origin,
        provider: provider.id,
        providerName: provider.name,
        prompts: [],
        notes: [],
      };
      for (const event of early) {
        if (event.session !== session) continue;
        const next = applyLoginEvent(view, event);
        if (next.ended !== undefined) {
          endLogin(next.ended);
          return;
        }
        view = next.view;
      }
      setLogin(view);
    },
    [shell, endLogin, setLogin],
  );

  const answerPrompt = useCallback(
    async (promptId: string, value: string) => {
      const view = loginRef.current;
      if (!view) return;
      setLogin({ ...view, prompts: view.prompts.filter((p) => p.id !== promptId) });
      try {
        await callVia(shell, 'answer_pi_login', { session: view.session, promptId, value });
      } catch (error) {
        setMessage(reasonOf(error));
      }
    },
    [shell, setLogin],
  );

  const cancelLogin = useCallback(async () => {
    const view = loginRef.current;
    if (!view) return;
    try {
      await callVia(shell, 'cancel_pi_login', { session: view.session });
    } catch (error) {
      setMessage(reasonOf(error));
    }
  }, [shell]);

  const openAuthUrl = useCallback(() => {
    const url = loginRef.current?.authUrl?.url;
    if (!url) return;
    callVia(shell, 'open_external_url', { url }).catch((error: unknown) => setMessage(reasonOf(error)));
  }, [shell]);

  const disconnect = useCallback(
    async (provider: ModelProvider) => {
      setMessage(null);
      setDisconnecting(provider.id);
      try {
        // The provider's readiness left after signing out, or null: anything
        // but null means it is still connected.
        const left = await callVia(shell, 'disconnect_pi_provider', { provider: provider.id });
        setMessage(
          left !== null
            ? `Pi forgot its sign-in for ${provider.name}, which is still connected through your environment.`
            : `Disconnected ${provider.name}.`,
        );
        reloadCatalogRef.current();
      } catch (error) {
        setMessage(reasonOf(error));
      }
      setDisconnecting(null);
      setListState('idle');
    },
    [shell],
  );

  const connectClaudeCode = useCallback(async () => {
    const ok = await runInstall(shell, 'install_anthropic_provider', 'anthropic-install-progress', setClaudeInstall);
    if (!ok) return;
    try {
      onDiagnostic(checkRuntimeDiagnostic(await callVia(shell, 'inspect_runtime_channel')));
      setClaudeInstall(IDLE_INSTALL);
    } catch (error) {
      setClaudeInstall({ kind: 'failed', message: reasonOf(error) });
      return;
    }
    reloadCatalogRef.current();
  }, [shell, onDiagnostic]);

  const keyCommand = useCallback(
    async (command: 'test_openrouter_key' | 'remove_openrouter_key' | 'save_openrouter_key', origin: KeyOrigin, args?: { key: string }) => {
      setKeyBusy(true);
      setKeyMessage(null);
      keyLoad.supersede();
      let ok = false;
      try {
        const status = checkKeyStatus(
          command === 'save_openrouter_key' ? await callVia(shell, command, args as { key: string }) : await callVia(shell, command),
        );
        setKeyStatus(status);
        setKeyState('ready');
        const sentence = origin === 'settings' ? SUCCESS[command] : '';
        setKeyMessage(sentence ? sentence : null);
        ok = true;
      } catch (error) {
        setKeyMessage(reasonOf(error));
      }
      setKeyBusy(false);
      return ok;
    },
    [shell, keyLoad],
  );

  // The decline counts for this run of the page even when the command fails.
  const declineKey = useCallback(() => {
    setDeclined(true);
    callVia(shell, 'decline_openrouter_key').then(
      (value) => {
        try {
          setKeyStatus(checkKeyStatus(value));
        } catch (error) {
          logFailure('Could not record that the OpenRouter key was declined.', error);
        }
      },
      (error: unknown) => logFailure('Could not record that the OpenRouter key was declined.', error),
    );
  }, [shell]);

  const loadLearning = useCallback(() => {
    callVia(shell, 'solvan_learning_status').then(
      (value) => setLearning(readLearningRun(value)),
      () => setLearning(null),
    );
  }, [shell]);

  const state: ProvidersState = {
    list,
    listState,
    loadedOnce,
    message,
    disconnecting,
    claudeInstall,
    login,
    connectAnother,
    key: { status: keyStatus, state: keyState, message: keyMessage, busy: keyBusy, declined },
    learning,
  };
  const actions: ProvidersActions = {
    reloadList: () => setListState((s) => (s === 'ready' || s === 'error' ? 'idle' : s)),
    clearMessage: () => setMessage(null),
    startLogin,
    answerPrompt,
    cancelLogin,
    openAuthUrl,
    disconnect,
    connectClaudeCode,
    setConnectAnother,
    continueFromProviders: () => {
      setConnectAnother(false);
      setMessage(null);
      reloadCatalogRef.current();
    },
    keyCommand,
    declineKey,
    reloadKey: () => {
      setKeyMessage(null);
      setKeyState('idle');
    },
    loadLearning,
  };
  return { state, actions };
}

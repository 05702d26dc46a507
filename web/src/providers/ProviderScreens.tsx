// The provider, OpenRouter key and learning views, for the setup flow and for
// Settings. A sign-in in progress is shown by ProviderLogin.
import { useId, useRef, useState } from 'react';
import type { RuntimeChannelDiagnostic } from '../state/diagnostic';
import {
  CLAUDE_CODE_ID,
  CLAUDE_CODE_LABEL,
  connectedNames,
  isLastConnected,
  keySentence,
  learningSentence,
  NO_KEY_SENTENCE,
  providerState,
  settingsChoice,
  setupChoice,
  type ModelProvider,
} from './providers';
import { Alert, ClaudeCodeConnectPanel, SignInButtons } from './ConnectControls';
import { ProviderLoginPanel } from './ProviderLogin';
import type { KeyOrigin, ProvidersHandle } from './useProviders';

export function ProviderConnectScreen({
  providers,
  diagnostic,
}: {
  providers: ProvidersHandle;
  diagnostic: RuntimeChannelDiagnostic | undefined;
}) {
  const { state, actions } = providers;
  const offerClaude = diagnostic?.anthropicInstalled === false;
  const [chosen, setChosen] = useState<string | null>(null);
  const id = useId();
  if (state.login) return <ProviderLoginPanel providers={providers} headingLevel={1} />;
  const names = connectedNames(state.list, diagnostic?.anthropicInstalled === true);
  const anyConnected = names.length > 0;
  const choice = setupChoice(chosen, offerClaude, state.list);
  const provider = state.list.find((p) => p.id === choice);
  const installing = state.claudeInstall.kind === 'installing';
  const messageTone = anyConnected && state.message?.startsWith('Connected') ? 'note' : 'error';
  return (
    <>
      <h1>Connect a model provider</h1>
      <p className="muted">
        Your Solvan talks to a model through a provider. Sign in with a subscription you have, or use an API key. Pi keeps the sign-in on
        this computer; Quillmar keeps no copy.
      </p>
      {anyConnected && <p className="provider-connected">Connected: {names.join(', ')}.</p>}
      <Alert message={state.message} tone={messageTone} />
      <label className="field" htmlFor={id}>
        <span>Provider</span>
        <select id={id} className="text-field" value={choice} disabled={installing} onChange={(event) => setChosen(event.target.value)}>
          {offerClaude && <option value={CLAUDE_CODE_ID}>{CLAUDE_CODE_LABEL}</option>}
          {state.list.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name} · {providerState(p)}
            </option>
          ))}
        </select>
      </label>
      {choice === CLAUDE_CODE_ID && offerClaude ? (
        <ClaudeCodeConnectPanel providers={providers} />
      ) : (
        provider && <SignInButtons provider={provider} providers={providers} origin="setup" />
      )}
      {anyConnected && (
        <div className="setup-footer">
          <button type="button" className="secondary-button" onClick={actions.continueFromProviders}>
            Continue
          </button>
        </div>
      )}
    </>
  );
}

export function ModelProvidersCard({
  providers,
  diagnostic,
}: {
  providers: ProvidersHandle;
  diagnostic: RuntimeChannelDiagnostic | undefined;
}) {
  const { state, actions } = providers;
  const [confirming, setConfirming] = useState<ModelProvider | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const id = useId();
  const claudeInstalled = diagnostic?.anthropicInstalled === true;
  const offerClaude = diagnostic?.anthropicInstalled === false;
  const connected = state.list.filter((p) => p.ready);
  const notConnected = state.list.filter((p) => !p.ready);
  const settingsLogin = state.login?.origin === 'settings';

  if (settingsLogin) {
    return (
      <section className="settings-card" aria-label="Model providers">
        <h3>Model providers</h3>
        <ProviderLoginPanel providers={providers} headingLevel={3} />
      </section>
    );
  }
  const choice = settingsChoice(chosen, offerClaude, notConnected);
  const provider = notConnected.find((p) => p.id === choice);

  return (
    <section className="settings-card" aria-label="Model providers">
      <h3>Model providers</h3>
      <p className="muted">
        Your Solvan talks to a model through these providers. Pi keeps the sign-ins on this computer; Quillmar keeps no copy.
      </p>
      {state.listState === 'loading' && state.list.length === 0 && <p className="muted">Asking Pi about providers…</p>}
      {state.listState === 'error' && (
        <button
          type="button"
          className="secondary-button"
          onClick={() => {
            actions.clearMessage();
            actions.reloadList();
          }}
        >
          Ask Pi again
        </button>
      )}
      {(claudeInstalled || connected.length > 0) && (
        <ul className="provider-list">
          {claudeInstalled && (
            <li>
              <span className="provider-name">{CLAUDE_CODE_LABEL}</span>
              <span className="muted">Connected · Claude sign-in on this computer</span>
            </li>
          )}
          {connected.map((p) => (
            <li key={p.id}>
              <span className="provider-name">{p.name}</span>
              <span className="muted">{p.stored ? providerState(p) : 'Connected · from your environment'}</span>
              {p.stored && (
                <button type="button" className="secondary-button" disabled={state.disconnecting !== null} onClick={() => setConfirming(p)}>
                  {state.disconnecting === p.id ? 'Disconnecting…' : 'Disconnect'}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {confirming && (
        <div className="confirm-strip" role="alertdialog" aria-label={`Disconnect ${confirming.name}?`}>
          <p>
            Disconnect {confirming.name}? Pi forgets this sign-in, in Quillmar and in Pi in a terminal.
            {isLastConnected(confirming, connected, claudeInstalled)
              ? ' It is your only connected provider, so Quillmar will ask you to connect one.'
              : ''}
          </p>
          <div className="setup-actions">
            <button
              type="button"
              className="danger-button"
              onClick={() => {
                const p = confirming;
                setConfirming(null);
                void actions.disconnect(p);
              }}
            >
              Disconnect
            </button>
            <button type="button" className="secondary-button" onClick={() => setConfirming(null)}>
              Keep
            </button>
          </div>
        </div>
      )}
      {state.listState === 'ready' && connected.length === 0 && !claudeInstalled && <p className="muted">No provider is connected.</p>}
      {(notConnected.length > 0 || offerClaude) && (
        <>
          <label className="field" htmlFor={id}>
            <span>Connect another provider</span>
            <select
              id={id}
              className="text-field"
              value={choice}
              disabled={state.claudeInstall.kind === 'installing'}
              onChange={(event) => setChosen(event.target.value)}
            >
              {offerClaude && <option value={CLAUDE_CODE_ID}>{CLAUDE_CODE_LABEL}</option>}
              {notConnected.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
          {choice === CLAUDE_CODE_ID && offerClaude ? (
            <ClaudeCodeConnectPanel providers={providers} />
          ) : (
            provider && (
              <SignInButtons provider={provider} providers={providers} origin="settings" disabled={state.disconnecting !== null} />
            )
          )}
        </>
      )}
      {state.message && (
        <p className="status-line" role="status">
          {state.message}
        </p>
      )}
    </section>
  );
}

const KEY_PLACEHOLDER = 'sk-or-v1-…';

export function OpenRouterKeyCard({ variant, providers }: { variant: KeyOrigin; providers: ProvidersHandle }) {
  const { state, actions } = providers;
  const key = state.key;
  const [replacing, setReplacing] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [filled, setFilled] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const id = useId();
  const Heading = variant === 'setup' ? 'h1' : 'h3';
  const status = key.status;
  const kept = status?.configured === true;
  const showForm = status !== undefined && (!kept || replacing);

  const submit = async () => {
    const input = inputRef.current;
    if (!input || input.value.trim() === '' || key.busy) return;
    // The key goes from the field to the command; the field is emptied at once.
    const value = input.value;
    input.value = '';
    setFilled(false);
    if (await actions.keyCommand('save_openrouter_key', variant, { key: value })) setReplacing(false);
  };

  const body = (
    <>
      <Heading>Solvan's context · OpenRouter</Heading>
      <p className="muted">
        Before the model answers, your Solvan finds what matters from your identity, Journeys and memories. It does that through OpenRouter,
        with your own key. The key is kept on this computer, in a file only you can read, and never shown again.
      </p>
      {status ? (
        <p className="key-status">{kept ? keySentence(status) : NO_KEY_SENTENCE}</p>
      ) : (
        !key.message && <p className="muted">Checking for a kept key…</p>
      )}
      {key.message && (
        <p className={status ? 'note setup-note' : 'form-error setup-alert'} role={status ? 'status' : 'alert'}>
          {key.message}
        </p>
      )}
      {key.state === 'error' && !status && (
        <div className="setup-actions">
          <button type="button" className="primary-button" onClick={actions.reloadKey}>
            Try again
          </button>
          {variant === 'setup' && (
            <button type="button" className="secondary-button" onClick={actions.declineKey}>
              Not now
            </button>
          )}
        </div>
      )}
      {showForm && (
        <form
          className="setup-form"
          onSubmit={(event) => {
            event.preventDefault();
            void submit();
          }}
        >
          <label className="field" htmlFor={id}>
            <span>{kept ? 'New OpenRouter key' : 'OpenRouter key'}</span>
            <input
              id={id}
              ref={inputRef}
              className="text-field"
              type="password"
              autoComplete="off"
              spellCheck={false}
              autoCapitalize="off"
              placeholder={KEY_PLACEHOLDER}
              disabled={key.busy}
              onInput={(event) => setFilled(event.currentTarget.value.trim() !== '')}
            />
          </label>
          <div className="setup-actions">
            <button type="submit" className="primary-button" disabled={key.busy || !filled}>
              {key.busy ? 'Checking with OpenRouter…' : 'Check and keep'}
            </button>
            {replacing && (
              <button type="button" className="secondary-button" disabled={key.busy} onClick={() => setReplacing(false)}>
                Cancel
              </button>
            )}
            {variant === 'setup' && !kept && (
              <button type="button" className="secondary-button" disabled={key.busy} onClick={actions.declineKey}>
                Not now
              </button>
            )}
          </div>
          {!kept && (
            <p className="note">
              Create a key at <span className="setup-path">openrouter.ai/keys</span>.
            </p>
          )}
        </form>
      )}
      {kept && !replacing && !confirmRemove && (
        <div className="setup-actions">
          <button
            type="button"
            className="secondary-button"
            disabled={key.busy}
            onClick={() => void actions.keyCommand('test_openrouter_key', variant)}
          >
            {key.busy ? 'Checking…' : 'Test'}
          </button>
          <button type="button" className="secondary-button" disabled={key.busy} onClick={() => setReplacing(true)}>
            Replace
          </button>
          <button type="button" className="secondary-button" disabled={key.busy} onClick={() => setConfirmRemove(true)}>
            Remove
          </button>
        </div>
      )}
      {kept && confirmRemove && (
        <div className="confirm-strip" role="alertdialog" aria-label="Remove the key?">
          <p>Remove the key? {NO_KEY_SENTENCE}</p>
          <div className="setup-actions">
            <button
              type="button"
              className="danger-button"
              onClick={() => {
                setConfirmRemove(false);
                void actions.keyCommand('remove_openrouter_key', variant);
              }}
            >
              Remove
            </button>
            <button type="button" className="secondary-button" onClick={() => setConfirmRemove(false)}>
              Keep
            </button>
          </div>
        </div>
      )}
    </>
  );
  if (variant === 'setup') return body;
  return (
    <section className="settings-card" aria-label="Solvan's context · OpenRouter">
      {body}
    </section>
  );
}

export function LearningStatusSentence({ providers }: { providers: ProvidersHandle }) {
  return (
    <section className="settings-card" aria-label="Learning">
      <h3>Learning</h3>
      <p className="muted">{learningSentence(providers.state.learning)}</p>
    </section>
  );
}

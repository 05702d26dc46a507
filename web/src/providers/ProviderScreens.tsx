// The provider, sign-in, Claude Code, OpenRouter key and learning views, for
// the setup flow and for Settings.
import { useId, useRef, useState } from 'react';
import { InstallControls } from '../ui/InstallProgress';
import { CLAUDE_CODE_LABELS } from '../ui/install';
import type { RuntimeChannelDiagnostic } from '../state/diagnostic';
import {
  CLAUDE_CODE_ID,
  CLAUDE_CODE_LABEL,
  connectedNames,
  hostOf,
  keySentence,
  learningSentence,
  NO_KEY_SENTENCE,
  providerState,
  type LoginPrompt,
  type ModelProvider,
} from './providers';
import type { KeyOrigin, ProvidersActions, ProvidersState } from './useProviders';

export interface ProvidersHandle {
  state: ProvidersState;
  actions: ProvidersActions;
}

function Alert({ message, tone }: { message: string | null | undefined; tone: 'error' | 'note' }) {
  if (!message) return null;
  return (
    <p className={tone === 'error' ? 'form-error setup-alert' : 'note setup-note'} role={tone === 'error' ? 'alert' : 'status'}>
      {message}
    </p>
  );
}

// The first choice: Claude Code when offered, else the first provider not
// connected, else the first.
function initialChoice(offerClaude: boolean, providers: ModelProvider[]): string {
  if (offerClaude) return CLAUDE_CODE_ID;
  return (providers.find((p) => !p.ready) ?? providers[0])?.id ?? '';
}

function ClaudeCodeConnectPanel({ providers }: { providers: ProvidersHandle }) {
  const view = providers.state.claudeInstall;
  return (
    <div className="provider-panel">
      <p className="muted">
        Use your Claude subscription. Quillmar installs its own copy of Claude Code into its folder (about 135 MB, each package checked) and
        uses the Claude sign-in already on this computer.
      </p>
      <p className="muted">Your own Claude Code, its plugins and its hooks are left alone, and stay out of Quillmar's turns.</p>
      <InstallControls
        view={view}
        labels={CLAUDE_CODE_LABELS}
        startLabel="Connect"
        onStart={() => void providers.actions.connectClaudeCode()}
      />
    </div>
  );
}

function SignInButtons({
  provider,
  providers,
  origin,
  disabled,
}: {
  provider: ModelProvider;
  providers: ProvidersHandle;
  origin: KeyOrigin;
  disabled?: boolean;
}) {
  return (
    <div className="setup-actions">
      {provider.oauth && (
        <button
          type="button"
          className="primary-button"
          disabled={disabled}
          onClick={() => void providers.actions.startLogin(provider, 'oauth', origin)}
        >
          {provider.oauthName ? `Sign in · ${provider.oauthName}` : 'Sign in'}
        </button>
      )}
      {provider.apiKey && (
        <button
          type="button"
          className={provider.oauth ? 'secondary-button' : 'primary-button'}
          disabled={disabled}
          onClick={() => void providers.actions.startLogin(provider, 'api_key', origin)}
        >
          Use an API key
        </button>
      )}
    </div>
  );
}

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
  const offered = chosen === CLAUDE_CODE_ID ? offerClaude : state.list.some((p) => p.id === chosen);
  const choice = chosen !== null && offered ? chosen : initialChoice(offerClaude, state.list);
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

function LoginPromptForm({ prompt, onAnswer }: { prompt: LoginPrompt; onAnswer(value: string): void }) {
  const id = useId();
  const inputRef = useRef<HTMLInputElement>(null);
  const [filled, setFilled] = useState(false);
  const options = prompt.kind === 'select' && 'options' in prompt ? prompt.options : null;
  const [selected, setSelected] = useState(options?.[0]?.id ?? '');
  const label = prompt.kind === 'manual_code' ? 'Or paste the code or the final address here' : prompt.message;
  return (
    <form
      className="setup-form login-prompt"
      onSubmit={(event) => {
        event.preventDefault();
        if (options) {
          if (selected !== '') onAnswer(selected);
          return;
        }
        // The answer goes from the field to the command; the field keeps no copy.
        const input = inputRef.current;
        const value = input?.value ?? '';
        if (input) input.value = '';
        setFilled(false);
        if (value !== '') onAnswer(value);
      }}
    >
      <label className="field" htmlFor={id}>
        <span>{label}</span>
        {options ? (
          <select id={id} className="text-field" value={selected} onChange={(event) => setSelected(event.target.value)}>
            {options.map((option) => (
              <option key={option.id} value={option.id}>
                {option.label}
              </option>
            ))}
          </select>
        ) : (
          <input
            id={id}
            ref={inputRef}
            className="text-field"
            type={prompt.kind === 'secret' ? 'password' : 'text'}
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="off"
            placeholder={'placeholder' in prompt ? prompt.placeholder : undefined}
            onInput={(event) => setFilled(event.currentTarget.value !== '')}
          />
        )}
      </label>
      <div className="setup-actions">
        <button type="submit" className="primary-button" disabled={options ? selected === '' : !filled}>
          Continue
        </button>
      </div>
    </form>
  );
}

export function ProviderLoginPanel({ providers, headingLevel }: { providers: ProvidersHandle; headingLevel: 1 | 3 }) {
  const { state, actions } = providers;
  const view = state.login;
  if (!view) return null;
  const Heading = headingLevel === 1 ? 'h1' : 'h3';
  const latestNote = view.notes[view.notes.length - 1];
  return (
    <div className="provider-login" aria-label={`Connecting ${view.providerName}`}>
      <Heading>Connecting {view.providerName}</Heading>
      {view.authUrl && (
        <>
          <p>{view.authUrl.instructions ?? 'Finish signing in in your browser.'}</p>
          <p className="note">Your browser opened {hostOf(view.authUrl.url)}.</p>
          <div className="setup-actions">
            <button type="button" className="secondary-button" onClick={actions.openAuthUrl}>
              Open the sign-in page again
            </button>
          </div>
        </>
      )}
      {view.deviceCode && (
        <p>
          Open {view.deviceCode.verificationUri} and enter the code <strong className="device-code">{view.deviceCode.userCode}</strong>.
        </p>
      )}
      {latestNote && (
        <p className="note" role="status">
          {latestNote}
        </p>
      )}
      {view.prompts.map((prompt) => (
        <LoginPromptForm key={prompt.id} prompt={prompt} onAnswer={(value) => void actions.answerPrompt(prompt.id, value)} />
      ))}
      <Alert message={state.message} tone="error" />
      <div className="setup-footer">
        <button type="button" className="secondary-button" onClick={() => void actions.cancelLogin()}>
          Cancel
        </button>
      </div>
    </div>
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
  // A choice that is no longer offered (it just connected) gives way to the first.
  const offered = [...(offerClaude ? [CLAUDE_CODE_ID] : []), ...notConnected.map((p) => p.id)];
  const choice = chosen !== null && offered.includes(chosen) ? chosen : (offered[0] ?? '');
  const provider = notConnected.find((p) => p.id === choice);
  const onlyOne = (p: ModelProvider) => !claudeInstalled && connected.every((other) => other.id === p.id);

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
            {onlyOne(confirming) ? ' It is your only connected provider, so Quillmar will ask you to connect one.' : ''}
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

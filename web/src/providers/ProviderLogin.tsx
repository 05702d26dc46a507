// One sign-in in progress: the browser page or device code Pi asks for, its
// latest note, the prompts Pi puts and Cancel. Shown by the setup screen and
// by the providers card in Settings.
import { useId, useRef, useState } from 'react';
import { hostOf, type LoginPrompt } from './providers';
import { Alert } from './ConnectControls';
import type { ProvidersHandle } from './useProviders';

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

// The parts the setup screen and the providers card in Settings share: a
// message line, the Claude Code panel and a provider's sign-in buttons.
import { InstallControls } from '../ui/InstallProgress';
import { CLAUDE_CODE_LABELS } from '../ui/install';
import type { ModelProvider } from './providers';
import type { KeyOrigin, ProvidersHandle } from './useProviders';

export function Alert({ message, tone }: { message: string | null | undefined; tone: 'error' | 'note' }) {
  if (!message) return null;
  return (
    <p className={tone === 'error' ? 'form-error setup-alert' : 'note setup-note'} role={tone === 'error' ? 'alert' : 'status'}>
      {message}
    </p>
  );
}

export function ClaudeCodeConnectPanel({ providers }: { providers: ProvidersHandle }) {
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

export function SignInButtons({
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

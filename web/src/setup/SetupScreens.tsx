// The setup screens, one card at a time in place of the workspace.
import { useId, useState } from 'react';
import { SetupShell } from '../ui/SetupShell';
import { OpenRouterKeyCard, ProviderConnectScreen } from '../providers/ProviderScreens';
import type { ThemeId } from '../state/themes';
import { screenLabel } from './gate';
import { adoptionDecision, deriveSolvanName, solvanNameProblem, type HomeAdoptionInspection } from './home';
import { InstallControls } from '../ui/InstallProgress';
import { PI_LABELS } from '../ui/install';
import { knownModels, modelKey, parseModelKey } from '../agent/settings';
import type { Setup } from './useSetup';
import './setup.css';

export function SetupView({ setup, theme }: { setup: Setup; theme: ThemeId }) {
  const screen = setup.screen;
  return (
    <SetupShell
      channel={setup.diagnostic?.channel}
      theme={theme}
      label={screenLabel(screen)}
      eyebrow={screen === 'model-choice' ? 'Solvan connected' : 'Quillmar for Solvan'}
    >
      <SetupScreenBody setup={setup} />
    </SetupShell>
  );
}

function SetupScreenBody({ setup }: { setup: Setup }) {
  switch (setup.screen) {
    case 'checking':
      return (
        <>
          <h1>Checking your Solvan connection…</h1>
          <p className="muted">{setup.chooserError ?? setup.diagnosticError ?? 'Preparing secure local setup.'}</p>
        </>
      );
    case 'home':
      return setup.inspection ? <HomeAdoptionReview setup={setup} inspection={setup.inspection} /> : <HomeCreationForm setup={setup} />;
    case 'install-pi':
      return <PiInstallScreen setup={setup} />;
    case 'providers':
      return <ProvidersStep setup={setup} />;
    case 'openrouter-key':
      return <OpenRouterKeyCard variant="setup" providers={setup.providers} />;
    case 'journeys-missing':
      return (
        <>
          <h1>{setup.journeyImport.sentence}</h1>
          <p className="muted">
            {setup.journeyImport.state === 'error'
              ? 'Your connection was saved. Try loading your Journeys again or edit the connection.'
              : 'Create a Journey in Solvan, then refresh this screen.'}
          </p>
          <div className="setup-actions">
            <button type="button" className="primary-button" onClick={() => void setup.actions.runImport()}>
              Try again
            </button>
            <button type="button" className="secondary-button" onClick={setup.actions.editConnection}>
              Edit connection
            </button>
          </div>
        </>
      );
    case 'model-choice':
      return <ModelChoiceScreen setup={setup} />;
    default:
      return (
        <>
          <h1>Loading your Journeys…</h1>
          <p className="muted">Solvan is reading your Journey registry through the validated local connection.</p>
          <div className="setup-spinner" aria-hidden="true" />
        </>
      );
  }
}

function ErrorLine({ message }: { message: string | null | undefined }) {
  if (!message) return null;
  return (
    <p className="form-error setup-alert" role="alert">
      {message}
    </p>
  );
}

function HomeCreationForm({ setup }: { setup: Setup }) {
  const [displayName, setDisplayName] = useState('');
  const [typedName, setTypedName] = useState<string | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const ids = { name: useId(), solvan: useId(), problem: useId() };
  const saving = setup.binding === 'saving';
  const solvanName = typedName ?? deriveSolvanName(displayName);
  const validating = displayName !== '' || solvanName !== '' || typedName !== null;
  const problem = validating ? solvanNameProblem(solvanName) : null;
  const canCreate = !saving && solvanName !== '' && solvanNameProblem(solvanName) === null;
  const d = setup.diagnostic;

  return (
    <form
      className="setup-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (canCreate) void setup.actions.createHome(solvanName, displayName, folder);
      }}
    >
      <h1>Create your Solvan</h1>
      <p className="muted">
        Your Solvan keeps your Journeys, Conversations and memory in one folder on this computer. Nothing outside it is written.
      </p>
      {d?.status === 'invalid' && !setup.chooserBegun && (
        <p className="note setup-note">
          The Solvan home this app opened before can no longer be opened: {d.message} Create a new one, or open another.
        </p>
      )}
      <label className="field" htmlFor={ids.name}>
        <span>What should your Solvan call you?</span>
        <input
          id={ids.name}
          className="text-field"
          type="text"
          autoFocus
          autoComplete="name"
          value={displayName}
          disabled={saving}
          onChange={(event) => setDisplayName(event.target.value)}
        />
      </label>
      <label className="field" htmlFor={ids.solvan}>
        <span>Your Solvan name</span>
        <input
          id={ids.solvan}
          className="text-field"
          type="text"
          spellCheck={false}
          autoCapitalize="off"
          autoComplete="off"
          value={solvanName}
          disabled={saving}
          aria-invalid={problem !== null}
          aria-describedby={problem ? ids.problem : undefined}
          onChange={(event) => setTypedName(event.target.value)}
        />
      </label>
      {problem && (
        <p id={ids.problem} className="form-error">
          {problem}
        </p>
      )}
      <p className="setup-hint">
        Your Solvan home will be {folder ?? '~/Solvan Homes'}/{solvanName || '…'}
      </p>
      <ErrorLine message={setup.chooserError} />
      <div className="setup-actions">
        <button type="submit" className="primary-button" disabled={!canCreate}>
          {saving ? 'Creating…' : 'Create my Solvan'}
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={saving}
          onClick={async () => {
            const chosen = await setup.actions.chooseParentFolder();
            if (chosen !== null) setFolder(chosen);
          }}
        >
          Create it in another folder…
        </button>
      </div>
      <div className="setup-footer">
        <p className="muted">Already have a Solvan home made by Quillmar?</p>
        <button type="button" className="secondary-button" disabled={saving} onClick={() => void setup.actions.openExistingHome()}>
          Open an existing Solvan home…
        </button>
      </div>
    </form>
  );
}

function HomeAdoptionReview({ setup, inspection }: { setup: Setup; inspection: HomeAdoptionInspection }) {
  const saving = setup.binding === 'saving';
  const decision = adoptionDecision(inspection.report!);
  const contents = inspection.contents;
  return (
    <>
      <h1>Open this Solvan home?</h1>
      <p className="setup-path">{inspection.homePath}</p>
      {contents && (
        <p>
          It holds {contents.journeys} Journeys, {contents.conversations} Conversations, {contents.memories} memories and{' '}
          {contents.personas} personas.
        </p>
      )}
      {decision.kind === 'migrate' && (
        <>
          <p>Quillmar updates this home before opening it. These changes are applied:</p>
          <ul className="setup-list">
            {decision.pending.map((change) => (
              <li key={change}>{change}</li>
            ))}
          </ul>
          <p className="muted">A copy of the home is taken first, checked, and kept in {inspection.homePath}/backups.</p>
          <p className="muted">
            Afterwards the 0.2 desktop app and the terminal's Python Solvan can no longer open it. Going back to them means restoring the
            copy, and what was written after the update is not in it.
          </p>
        </>
      )}
      {decision.kind === 'mark' && <p>This home is already up to date. Quillmar will mark it as its own and open it.</p>}
      {decision.kind === 'refuse' && <p className="note setup-note">{decision.sentence}</p>}
      <ErrorLine message={setup.chooserError} />
      <div className="setup-actions">
        {decision.kind !== 'refuse' && (
          <button type="button" className="primary-button" disabled={saving} onClick={() => void setup.actions.adoptHome(decision.pending)}>
            {saving ? 'Updating…' : decision.kind === 'migrate' ? 'Update and open' : 'Open this home'}
          </button>
        )}
        <button type="button" className="secondary-button" disabled={saving} onClick={setup.actions.dropInspection}>
          Choose another home
        </button>
      </div>
    </>
  );
}

function PiInstallScreen({ setup }: { setup: Setup }) {
  const view = setup.piInstall;
  return (
    <>
      <h1>Install Pi</h1>
      <p className="muted">
        Quillmar talks to models through Pi, an open-source agent. It installs the version it was made with into its own folder: about 24 MB
        to download, each package checked before it is used.
      </p>
      <p className="muted">A Pi you already have is left alone. The sign-ins Pi keeps on this computer are used as they are.</p>
      <InstallControls view={view} labels={PI_LABELS} startLabel="Install Pi" onStart={() => void setup.actions.installPi()} />
    </>
  );
}

function ProvidersStep({ setup }: { setup: Setup }) {
  const p = setup.providers;
  if (p.state.listState === 'error' && !p.state.login) {
    return (
      <>
        <h1>Connect a model provider</h1>
        <ErrorLine message={p.state.message} />
        <div className="setup-actions">
          <button
            type="button"
            className="primary-button"
            onClick={() => {
              p.actions.clearMessage();
              p.actions.reloadList();
            }}
          >
            Try again
          </button>
        </div>
      </>
    );
  }
  if (!p.state.loadedOnce && !p.state.login) {
    return (
      <>
        <h1>Checking your model providers…</h1>
        <div className="setup-spinner" aria-hidden="true" />
      </>
    );
  }
  return <ProviderConnectScreen providers={p} diagnostic={setup.diagnostic} />;
}

function ModelChoiceScreen({ setup }: { setup: Setup }) {
  const [choice, setChoice] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const id = useId();
  const { catalog, settings } = setup;
  const saving = settings.state === 'saving';
  const models = knownModels(catalog.entries, []);
  const known = new Set(models.map(modelKey));

  let body: React.ReactNode;
  if (settings.state === 'checking' || catalog.state === 'idle' || catalog.state === 'loading') {
    body = <p className="muted">Loading available models…</p>;
  } else if (catalog.state === 'error' || models.length === 0) {
    body = (
      <>
        <ErrorLine
          message={
            catalog.state === 'error'
              ? (catalog.error ?? 'The Pi model catalog couldn’t be loaded.')
              : 'Pi did not expose any available models.'
          }
        />
        <div className="setup-actions">
          <button type="button" className="primary-button" onClick={setup.actions.reloadCatalog}>
            Try again
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <form
        className="setup-form"
        onSubmit={async (event) => {
          event.preventDefault();
          setProblem(null);
          if (!known.has(choice)) {
            setProblem('Choose one of the models available through Pi.');
            return;
          }
          await setup.actions.saveModel(parseModelKey(choice));
        }}
      >
        <label className="field" htmlFor={id}>
          <span>Pi model</span>
          <select id={id} className="text-field" value={choice} disabled={saving} onChange={(event) => setChoice(event.target.value)}>
            <option value="" disabled>
              Select a provider and model…
            </option>
            {models.map((ref) => (
              <option key={modelKey(ref)} value={modelKey(ref)}>
                {ref.provider} / {ref.model}
              </option>
            ))}
          </select>
        </label>
        {problem && <p className="form-error">{problem}</p>}
        {settings.state === 'error' && <ErrorLine message={settings.message} />}
        <div className="setup-actions">
          <button type="submit" className="primary-button" disabled={choice === '' || saving}>
            {saving ? 'Saving…' : 'Save model and continue'}
          </button>
        </div>
      </form>
    );
  }

  return (
    <>
      <h1>Choose your model</h1>
      <p className="muted">Select a model from the providers Pi has connected. Pi keeps the sign-ins; Quillmar keeps none.</p>
      {body}
      <div className="setup-footer">
        <button type="button" className="secondary-button" onClick={setup.actions.editConnection}>
          Edit connection
        </button>
        <button type="button" className="secondary-button" onClick={() => setup.providers.actions.setConnectAnother(true)}>
          Connect another provider
        </button>
      </div>
    </>
  );
}

// Settings (Solvan tab): opening another home through the same chooser.
export function HomeChooserCard({ setup }: { setup: Setup }) {
  const saving = setup.binding === 'saving';
  if (setup.inspection) {
    return (
      <section className="settings-card setup-in-settings" aria-label="Open this Solvan home?">
        <HomeAdoptionReview setup={setup} inspection={setup.inspection} />
      </section>
    );
  }
  return (
    <section className="settings-card" aria-label="Another Solvan home">
      <h3>Another Solvan home</h3>
      <p className="muted">Open a Solvan home made by Quillmar, or one to update for it. Quillmar reloads with it.</p>
      <ErrorLine message={setup.chooserError} />
      <button type="button" className="secondary-button" disabled={saving} onClick={() => void setup.actions.openExistingHome()}>
        {saving ? 'Opening…' : 'Open an existing Solvan home…'}
      </button>
    </section>
  );
}

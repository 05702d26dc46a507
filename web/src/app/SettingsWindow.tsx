import type { AgentSettingsView } from '../agent/useAgentSettings';
import { catalogLine, ModelOptions, ThinkingOptions } from '../agent/ModelFields';
import {
  defaultAgentSettings,
  INTENT_LIMIT,
  intentIdFor,
  knownModels,
  modelKey,
  parseModelKey,
  supportsThinking,
  THINKING_LEVELS,
  thinkingOptions,
  unavailableNote,
  type ModelIntent,
  type ModelReference,
  type ThinkingLevel,
  writeModelIntents,
} from '../agent/settings';
import { CHOOSABLE_TONES, playNotes, toneOf, TONES, type ChoosableTone } from '../agent/tones';
import { useRef, useState, type KeyboardEvent } from 'react';
import type { RuntimeChannelDiagnostic } from '../state/diagnostic';
import { DISPLAY_NAME_LIMIT, nameFromSolvanUser, type Person } from '../state/person';
import {
  defaultProviderConfig,
  formFromProviderConfig,
  modelFlagsIn,
  providerConfigFromForm,
  providerConfigProblems,
  type ProviderConfig,
} from '../state/providerConfig';
import { DEFAULT_THEME, THEME_FAMILIES, THEMES, type ThemeId } from '../state/themes';
import { Dialog } from '../ui/Dialog';
import { PersonAvatar } from '../ui/PersonButton';

export const SETTINGS_TABS = [
  { id: 'models', label: 'Models' },
  { id: 'solvan', label: 'Solvan' },
  { id: 'you', label: 'You' },
  { id: 'voice', label: 'Sound & Voice' },
  { id: 'extensions', label: 'Extensions' },
  { id: 'updates', label: 'Updates' },
  { id: 'diagnostics', label: 'Diagnostics' },
] as const;
export type SettingsTabId = (typeof SETTINGS_TABS)[number]['id'];

export const EXTENSIONS = [
  {
    key: 'agentField',
    name: 'Agent Field',
    description: "A partial view of what effectively entered the agent's context in this Conversation.",
  },
  {
    key: 'agentCanvas',
    name: 'Agent Canvas',
    description: "The drawing the Journey's agent keeps of its work, as the Journey decided to draw it.",
  },
] as const;
export type ExtensionKey = (typeof EXTENSIONS)[number]['key'];

export interface DiagnosticState {
  value?: RuntimeChannelDiagnostic;
  error?: string;
}

export interface AvatarState {
  dataUrl: string | null;
  busy: boolean;
  message: string | null;
}

export interface SettingsWindowProps {
  tab: SettingsTabId;
  onTab(tab: SettingsTabId): void;
  onClose(): void;
  diagnostic: DiagnosticState;
  person: Person;
  avatar: AvatarState;
  onChooseAvatar(): void;
  onRemoveAvatar(): void;
  nameField: string;
  onNameField(text: string): void;
  theme: ThemeId;
  onTheme(theme: ThemeId): void;
  extensions: Record<ExtensionKey, boolean>;
  onExtension(key: ExtensionKey, on: boolean): void;
  busy: boolean;
  providerConfig: ProviderConfig;
  onProviderConfig(config: ProviderConfig): void;
  // The provider cards of the Models tab and the home, key and learning
  // cards of the Solvan tab.
  modelsCards?: React.ReactNode;
  solvanCards?: React.ReactNode;
  voiceCards?: React.ReactNode;
  sound: { on: boolean; tone: string };
  agent?: AgentSettingsView;
  // The selected conversation's resolved model, described.
  effectiveModel?: string | null;
  onSound(sound: { on: boolean; tone: ChoosableTone }): void;
  // The card of the "Updates" tab.
  updatesCard?: React.ReactNode;
}

function Card({ title, titleExtra, children }: { title: string; titleExtra?: React.ReactNode; children: React.ReactNode }) {
  return (
    <section className="settings-card" aria-label={title}>
      <h3>
        {title}
        {titleExtra}
      </h3>
      {children}
    </section>
  );
}

function Terms({ rows }: { rows: [string, string][] }) {
  return (
    <dl className="terms">
      {rows.map(([term, value]) => (
        <div key={term} className="term">
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function GlobalDefaults({ agent }: { agent: AgentSettingsView }) {
  const g = agent.settings.globalProfile;
  const [form, setForm] = useState({ key: modelKey(g.model), thinking: g.thinkingLevel as string, mode: g.invocationMode as string });
  const [error, setError] = useState<string | null>(null);
  const known = knownModels(agent.catalog, [
    g.model,
    ...Object.values(agent.settings.journeyOverrides).flatMap((o) => (o.model ? [o.model] : [])),
  ]);
  let chosen: ModelReference | null;
  try {
    chosen = parseModelKey(form.key);
  } catch {
    chosen = null;
  }
  const options = chosen ? thinkingOptions(agent.catalog, chosen, form.thinking) : THINKING_LEVELS;
  const note = chosen ? unavailableNote(agent.catalog, chosen) : null;
  return (
    <Card title="Global defaults">
      <div className="field-grid">
        <label className="field">
          <span>Pi model</span>
          <select
            className="text-field"
            value={form.key}
            onChange={(event) => {
              const key = event.target.value;
              let thinking = form.thinking;
              try {
                if (!supportsThinking(agent.catalog, parseModelKey(key)) && !['pi-default', 'off'].includes(thinking)) thinking = 'off';
              } catch {
                // A key that does not parse is shown below when saving.
              }
              setForm({ ...form, key, thinking });
            }}
          >
            <ModelOptions known={known} agent={agent} />
          </select>
        </label>
        <label className="field">
          <span>Thinking level</span>
          <select className="text-field" value={form.thinking} onChange={(event) => setForm({ ...form, thinking: event.target.value })}>
            <ThinkingOptions levels={options} />
          </select>
        </label>
        <label className="field">
          <span>Invocation mode</span>
          <select className="text-field" value={form.mode} onChange={(event) => setForm({ ...form, mode: event.target.value })}>
            <option value="solvan">Solvan runtime Pi</option>
            <option value="raw">Raw local Pi</option>
          </select>
        </label>
      </div>
      {note && <p className="muted">{note}</p>}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="button-row">
        <button
          type="button"
          className="primary-button"
          disabled={agent.state === 'saving'}
          onClick={() => {
            try {
              const model = parseModelKey(form.key);
              setError(null);
              void agent.saveGlobalProfile({
                model,
                thinkingLevel: form.thinking as ThinkingLevel,
                invocationMode: form.mode as 'solvan' | 'raw',
              });
            } catch (failure) {
              setError(failure instanceof Error ? failure.message : String(failure));
            }
          }}
        >
          Save global defaults
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={agent.state === 'saving'}
          onClick={() => {
            const d = defaultAgentSettings().globalProfile;
            setForm({ key: modelKey(d.model), thinking: d.thinkingLevel, mode: d.invocationMode });
            void agent.restoreDefaults();
          }}
        >
          Restore Quillmar defaults
        </button>
      </div>
      {agent.message && <p role="status">{agent.message}</p>}
      <p className="muted">{catalogLine(agent)}</p>
    </Card>
  );
}

function ModelIntents({ agent }: { agent: AgentSettingsView }) {
  const g = agent.settings.globalProfile;
  const blank = { label: '', key: modelKey(g.model), thinking: 'pi-default' };
  const [form, setForm] = useState(blank);
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const intents = agent.intents;
  const known = knownModels(agent.catalog, [g.model, ...intents.map((i) => i.model)]);
  const full = intents.length >= INTENT_LIMIT && editing === null;
  const save = (next: ModelIntent[]) => void agent.saveIntents(next);
  const move = (index: number, by: number) => {
    const next = [...intents];
    const [item] = next.splice(index, 1);
    next.splice(index + by, 0, item!);
    save(next);
  };
  const submit = () => {
    try {
      const model = parseModelKey(form.key);
      const label = form.label.replace(/\s+/gu, ' ').trim();
      const thinkingLevel = form.thinking as ThinkingLevel;
      const next =
        editing === null
          ? [
              ...intents,
              {
                id: intentIdFor(
                  label,
                  intents.map((i) => i.id),
                ),
                label,
                model,
                thinkingLevel,
              },
            ]
          : intents.map((i) => (i.id === editing ? { ...i, label, model, thinkingLevel } : i));
      writeModelIntents(next);
      setError(null);
      save(next);
      setForm(blank);
      setEditing(null);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };
  let chosen: ModelReference | null;
  try {
    chosen = parseModelKey(form.key);
  } catch {
    chosen = null;
  }
  return (
    <Card title="Model Intents">
      <p className="muted">
        Name the configurations you reach for, in your own words. Each intent binds a model and a thinking level, so choosing one later
        cannot change the pair behind your back.
      </p>
      {intents.length === 0 ? (
        <p className="muted">No intents yet — name your first one below.</p>
      ) : (
        <ul className="intent-list">
          {intents.map((intent, index) => (
            <li key={intent.id}>
              <span className="intent-label">{intent.label}</span>
              <span className="muted">
                {intent.model.provider}/{intent.model.model} · thinking {intent.thinkingLevel}
              </span>
              {unavailableNote(agent.catalog, intent.model) && (
                <span className="muted">{unavailableNote(agent.catalog, intent.model)}</span>
              )}
              <span className="intent-actions">
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Move ${intent.label} up`}
                  disabled={index === 0 || agent.intentsBusy}
                  onClick={() => move(index, -1)}
                >
                  ↑
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Move ${intent.label} down`}
                  disabled={index === intents.length - 1 || agent.intentsBusy}
                  onClick={() => move(index, 1)}
                >
                  ↓
                </button>
                <button
                  type="button"
                  className="secondary-button"
                  onClick={() => {
                    setEditing(intent.id);
                    setForm({ label: intent.label, key: modelKey(intent.model), thinking: intent.thinkingLevel });
                  }}
                >
                  Edit
                </button>
                <button
                  type="button"
                  className="secondary-button"
                  disabled={agent.intentsBusy}
                  onClick={() => {
                    if (editing === intent.id) {
                      setEditing(null);
                      setForm(blank);
                    }
                    save(intents.filter((i) => i.id !== intent.id));
                  }}
                >
                  Remove
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      <fieldset className="intent-form" disabled={full}>
        <div className="field-grid">
          <label className="field">
            <span>Name</span>
            <input
              className="text-field"
              type="text"
              maxLength={80}
              value={form.label}
              onChange={(event) => setForm({ ...form, label: event.target.value })}
            />
          </label>
          <label className="field">
            <span>Model</span>
            <select className="text-field" value={form.key} onChange={(event) => setForm({ ...form, key: event.target.value })}>
              <ModelOptions known={known} agent={agent} />
            </select>
          </label>
          <label className="field">
            <span>Thinking level</span>
            <select className="text-field" value={form.thinking} onChange={(event) => setForm({ ...form, thinking: event.target.value })}>
              {(chosen ? thinkingOptions(agent.catalog, chosen, form.thinking) : THINKING_LEVELS).map((level) => (
                <option key={level} value={level}>
                  {level}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="button-row">
          <button
            type="button"
            className="primary-button"
            disabled={agent.intentsBusy || full || form.label.trim() === ''}
            onClick={submit}
          >
            {editing === null ? 'Add intent' : 'Save intent'}
          </button>
          {editing !== null && (
            <button
              type="button"
              className="secondary-button"
              onClick={() => {
                setEditing(null);
                setForm(blank);
              }}
            >
              Cancel
            </button>
          )}
        </div>
      </fieldset>
      {full && <p className="muted">Model intents reached their limit of {INTENT_LIMIT}. Remove one to add another.</p>}
      {(error ?? agent.intentsError) && (
        <p className="form-error" role="alert">
          {error ?? agent.intentsError}
        </p>
      )}
    </Card>
  );
}

function ModelsPanel({ agent }: SettingsWindowProps) {
  if (!agent) {
    return (
      <Card title="Models">
        <p className="muted">Agent settings are still being inspected.</p>
      </Card>
    );
  }
  return (
    <>
      <GlobalDefaults agent={agent} />
      <ModelIntents agent={agent} />
    </>
  );
}

function SolvanPanel({ diagnostic }: { diagnostic: DiagnosticState }) {
  const value = diagnostic.value;
  return (
    <Card title="Solvan home">
      {value?.status === 'validated' ? (
        <Terms
          rows={[
            ['Solvan home', value.solvanHome ?? ''],
            ['Database', value.dbPath ?? ''],
          ]}
        />
      ) : (
        <p className="muted">{value?.message ?? diagnostic.error ?? 'Inspecting the bound Solvan home…'}</p>
      )}
    </Card>
  );
}

function YouPanel(props: SettingsWindowProps) {
  const { person, avatar, diagnostic } = props;
  const derived = nameFromSolvanUser(diagnostic.value?.solvanUser);
  return (
    <>
      <Card title="Name">
        <p className="muted">Shown at the top right and on your turns. Leave it empty to use your Solvan home's name.</p>
        <input
          type="text"
          className="text-field"
          aria-label="Your name"
          maxLength={DISPLAY_NAME_LIMIT}
          placeholder={derived || 'Your name'}
          value={props.nameField}
          onChange={(event) => props.onNameField(event.target.value)}
        />
      </Card>
      <Card title="User avatar">
        <p className="muted">Identify your messages with a channel-local photo.</p>
        <div className="avatar-row">
          <span className="avatar-preview" role="img" aria-label="Current user avatar">
            <PersonAvatar person={person} avatar={avatar.dataUrl} className="large" />
          </span>
          <div className="avatar-actions">
            <button type="button" className="secondary-button" disabled={avatar.busy} onClick={props.onChooseAvatar}>
              {avatar.busy ? 'Updating…' : avatar.dataUrl ? 'Replace photo…' : 'Choose photo…'}
            </button>
            <button type="button" className="secondary-button" disabled={avatar.busy || !avatar.dataUrl} onClick={props.onRemoveAvatar}>
              Remove photo
            </button>
          </div>
        </div>
        <p className="note">PNG, JPEG, or WebP up to 5 MiB. Stored only in this app channel.</p>
        <p className="status-line" role="status">
          {avatar.message ?? ''}
        </p>
      </Card>
      <section className="settings-card" aria-label="Application appearance">
        <h3>Appearance</h3>
        <div role="radiogroup" aria-label="Application color theme" className="theme-groups">
          {THEME_FAMILIES.map((family) => (
            <div key={family.id} role="group" aria-label={`${family.label} themes`} className="theme-family">
              <h4>{family.label}</h4>
              <div className="theme-grid">
                {THEMES.filter((theme) => theme.family === family.id).map((theme) => (
                  <label key={theme.id} className={`theme-choice${props.theme === theme.id ? ' is-checked' : ''}`}>
                    <input
                      type="radio"
                      name="application-theme"
                      value={theme.id}
                      checked={props.theme === theme.id}
                      onChange={() => props.onTheme(theme.id)}
                    />
                    <span className="swatches" aria-hidden="true">
                      {theme.swatches.map((colour) => (
                        <span key={colour} className="swatch" style={{ background: colour }} />
                      ))}
                    </span>
                    <span className="theme-label">{theme.label}</span>
                  </label>
                ))}
              </div>
            </div>
          ))}
        </div>
        <button
          type="button"
          className="secondary-button"
          aria-label="Restore default theme"
          disabled={props.theme === DEFAULT_THEME}
          onClick={() => props.onTheme(DEFAULT_THEME)}
        >
          Restore default
        </button>
      </section>
    </>
  );
}

function VoicePanel({ sound, onSound }: SettingsWindowProps) {
  const chosen = toneOf(sound.tone);
  return (
    <Card title="Turn completion sound">
      <p className="muted">
        A short tone when a turn finishes settling. A settlement that fails always sounds different from one that succeeds, and a turn you
        cancelled yourself stays silent.
      </p>
      <button
        type="button"
        className="secondary-button sound-toggle"
        aria-pressed={sound.on}
        title={sound.on ? 'Turn the completion sound off' : 'Turn the completion sound on'}
        onClick={() => onSound({ on: !sound.on, tone: chosen })}
      >
        <span aria-hidden="true">{sound.on ? '◆' : '◇'}</span> {sound.on ? 'Sound on' : 'Sound off'}
      </button>
      <div className="tone-choices" role="radiogroup" aria-label="Success tone">
        {CHOOSABLE_TONES.map((id) => (
          <label key={id} className={`tone-choice${id === chosen ? ' is-chosen' : ''}`}>
            <input
              type="radio"
              name="success-tone"
              checked={id === chosen}
              onChange={() => {
                onSound({ on: sound.on, tone: id });
                if (sound.on) playNotes(TONES[id].notes);
              }}
            />
            <span className="tone-label">{TONES[id].label}</span>
            <span className="muted">{TONES[id].description}</span>
          </label>
        ))}
      </div>
      <p className="muted">{sound.on ? 'Choosing a tone plays it.' : 'Turn the sound on to hear a tone while choosing.'}</p>
    </Card>
  );
}

function ExtensionsPanel({ extensions, onExtension }: SettingsWindowProps) {
  return (
    <>
      <Card title="Extensions">
        <p className="muted">
          Extensions are still being built. The app will keep a small core (Journeys, personas and their conversations), and everything else
          will be an extension you install and turn on or off.
        </p>
        <p className="muted">
          The options below are a bridge from what exists today to how it will work: two functions the app already has, shown only if you
          turn them on. Each one adds a tab beside Conversation.
        </p>
      </Card>
      {EXTENSIONS.map((extension) => {
        const on = extensions[extension.key];
        return (
          <section key={extension.key} className="settings-card extension-card" aria-label={extension.name}>
            <div>
              <h3>{extension.name}</h3>
              <p className="muted">{extension.description}</p>
            </div>
            <button
              type="button"
              className={`toggle${on ? ' is-on' : ''}`}
              aria-pressed={on}
              aria-label={`${extension.name}: ${on ? 'On' : 'Off'}`}
              title={`Turn ${extension.name} ${on ? 'off' : 'on'}`}
              onClick={() => onExtension(extension.key, !on)}
            >
              <span aria-hidden="true">{on ? '◆' : '◇'}</span> {on ? 'On' : 'Off'}
            </button>
          </section>
        );
      })}
    </>
  );
}

function UpdatesPanel() {
  return (
    <Card title="Updates">
      <p className="muted">Updates are not available in this build yet.</p>
    </Card>
  );
}

function SessionControls({ busy, providerConfig, onProviderConfig, effectiveModel }: SettingsWindowProps) {
  const [form, setForm] = useState(() => formFromProviderConfig(providerConfig));
  const flags = modelFlagsIn(form.args);
  const problems = providerConfigProblems(providerConfigFromForm(form));
  const locked = form.safeTestMode;
  return (
    <Card title="Current session controls">
      {effectiveModel && <p className="muted">Effective model: {effectiveModel}</p>}
      <div className="field-grid">
        <label className="field">
          <span>Command</span>
          <input
            className="text-field"
            type="text"
            value={form.command}
            disabled={locked}
            onChange={(event) => setForm({ ...form, command: event.target.value })}
          />
        </label>
        <label className="field">
          <span>Arguments</span>
          <input
            className="text-field"
            type="text"
            value={form.args}
            disabled={locked}
            onChange={(event) => setForm({ ...form, args: event.target.value })}
          />
        </label>
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={form.useStdin}
          disabled={locked}
          onChange={(event) => setForm({ ...form, useStdin: event.target.checked })}
        />
        Send prompt through stdin
      </label>
      <label className="check">
        <input type="checkbox" checked={form.safeTestMode} onChange={(event) => setForm({ ...form, safeTestMode: event.target.checked })} />
        Safe test mode (cat)
      </label>
      {flags.length > 0 && (
        <p className="note">{flags.join(', ')} typed here will be replaced at send time by the effective model above.</p>
      )}
      {problems.length > 0 && (
        <p className="form-error" role="alert">
          {problems.join(' ')}
        </p>
      )}
      <div className="dialog-actions start">
        <button
          type="button"
          className="primary-button"
          disabled={busy}
          onClick={() => {
            const config = providerConfigFromForm(form);
            onProviderConfig(config);
            setForm(formFromProviderConfig(config));
          }}
        >
          Apply for this session
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={busy}
          onClick={() => {
            const config = defaultProviderConfig();
            onProviderConfig(config);
            setForm(formFromProviderConfig(config));
          }}
        >
          Reset session controls
        </button>
      </div>
      <p className="note">
        Command, arguments, stdin and test mode are never persisted. Provider, model and thinking are owned by the agent profile in Models
        and applied at send time; use this field for other invocation arguments.
      </p>
    </Card>
  );
}

function DiagnosticsPanel(props: SettingsWindowProps) {
  const value = props.diagnostic.value;
  const badge = value?.channel === 'development' ? 'DEV LAB' : value?.channel === 'evaluation' ? 'EVAL' : null;
  return (
    <>
      <Card title="Runtime channel" titleExtra={badge && <span className="badge">{badge}</span>}>
        {value ? (
          <Terms
            rows={[
              ['Channel', value.channel],
              ['Bundle', value.bundleIdentifier],
              ['App data', value.appDataRoot],
              ['Status', value.status],
              ...(value.message ? ([['Correction', value.message]] as [string, string][]) : []),
            ]}
          />
        ) : (
          <p className="muted">{props.diagnostic.error ?? 'Inspecting the native runtime channel…'}</p>
        )}
      </Card>
      <SessionControls {...props} />
    </>
  );
}

const PANELS: Record<SettingsTabId, (props: SettingsWindowProps) => React.ReactNode> = {
  models: (props) => (
    <>
      {props.modelsCards}
      <ModelsPanel {...props} />
    </>
  ),
  solvan: (props) => (
    <>
      <SolvanPanel diagnostic={props.diagnostic} />
      {props.solvanCards}
    </>
  ),
  you: (props) => <YouPanel {...props} />,
  voice: (props) => (
    <>
      <VoicePanel {...props} />
      {props.voiceCards}
    </>
  ),
  extensions: (props) => <ExtensionsPanel {...props} />,
  updates: (props) => props.updatesCard ?? <UpdatesPanel />,
  diagnostics: (props) => <DiagnosticsPanel {...props} />,
};

// The next tab a key on the tab list selects, or null for other keys.
export function tabAfterKey(current: SettingsTabId, key: string): SettingsTabId | null {
  const index = SETTINGS_TABS.findIndex((tab) => tab.id === current);
  const count = SETTINGS_TABS.length;
  const at = (i: number) => SETTINGS_TABS[(i + count) % count]!.id;
  switch (key) {
    case 'Home':
      return at(0);
    case 'End':
      return at(count - 1);
    case 'ArrowRight':
    case 'ArrowDown':
      return at(index + 1);
    case 'ArrowLeft':
    case 'ArrowUp':
      return at(index - 1);
    default:
      return null;
  }
}

export function SettingsWindow(props: SettingsWindowProps) {
  const tabsRef = useRef<HTMLDivElement>(null);
  const focusTab = (id: SettingsTabId) =>
    requestAnimationFrame(() => tabsRef.current?.querySelector<HTMLElement>(`#settings-tab-${id}`)?.focus());

  function onKeyDown(event: KeyboardEvent) {
    const next = tabAfterKey(props.tab, event.key);
    if (next === null) return;
    event.preventDefault();
    props.onTab(next);
    focusTab(next);
  }

  return (
    <Dialog
      label="Settings"
      className="settings-window"
      onDismiss={props.onClose}
      initialFocus={() => tabsRef.current?.querySelector<HTMLElement>('[aria-selected="true"]') ?? null}
    >
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Settings</p>
          <h2>Application settings</h2>
        </div>
        <button type="button" className="secondary-button" onClick={props.onClose}>
          Close
        </button>
      </header>
      <div className="settings-tabs" role="tablist" aria-label="Settings sections" ref={tabsRef} onKeyDown={onKeyDown}>
        {SETTINGS_TABS.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            id={`settings-tab-${tab.id}`}
            aria-controls={`settings-panel-${tab.id}`}
            aria-selected={props.tab === tab.id}
            tabIndex={props.tab === tab.id ? 0 : -1}
            onClick={() => props.onTab(tab.id)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div className="settings-panel" role="tabpanel" id={`settings-panel-${props.tab}`} aria-labelledby={`settings-tab-${props.tab}`}>
        {PANELS[props.tab](props)}
      </div>
    </Dialog>
  );
}

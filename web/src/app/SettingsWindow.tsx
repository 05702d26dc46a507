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
import { Dialog } from './Dialog';
import { PersonAvatar } from './PersonButton';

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

function ModelsPanel() {
  return (
    <Card title="Models">
      <p className="muted">No model settings are available in this build yet.</p>
    </Card>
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
            <button
              type="button"
              className="secondary-button"
              disabled={avatar.busy || !avatar.dataUrl}
              onClick={props.onRemoveAvatar}
            >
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

function VoicePanel() {
  return (
    <Card title="Sound & Voice">
      <p className="muted">No sound or voice settings are available in this build yet.</p>
    </Card>
  );
}

function ExtensionsPanel({ extensions, onExtension }: SettingsWindowProps) {
  return (
    <>
      <Card title="Extensions">
        <p className="muted">
          Extensions are still being built. The app will keep a small core (Journeys, personas and their
          conversations), and everything else will be an extension you install and turn on or off.
        </p>
        <p className="muted">
          The options below are a bridge from what exists today to how it will work: two functions the app already
          has, shown only if you turn them on. Each one adds a tab beside Conversation.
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

function SessionControls({ busy, providerConfig, onProviderConfig }: SettingsWindowProps) {
  const [form, setForm] = useState(() => formFromProviderConfig(providerConfig));
  const flags = modelFlagsIn(form.args);
  const problems = providerConfigProblems(providerConfigFromForm(form));
  const locked = form.safeTestMode;
  return (
    <Card title="Current session controls">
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
        <input
          type="checkbox"
          checked={form.safeTestMode}
          onChange={(event) => setForm({ ...form, safeTestMode: event.target.checked })}
        />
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
        Command, arguments, stdin and test mode are never persisted. Provider, model and thinking are owned by the agent
        profile in Models and applied at send time; use this field for other invocation arguments.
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
  models: () => <ModelsPanel />,
  solvan: (props) => <SolvanPanel diagnostic={props.diagnostic} />,
  you: (props) => <YouPanel {...props} />,
  voice: () => <VoicePanel />,
  extensions: (props) => <ExtensionsPanel {...props} />,
  updates: () => <UpdatesPanel />,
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
      <div
        className="settings-panel"
        role="tabpanel"
        id={`settings-panel-${props.tab}`}
        aria-labelledby={`settings-tab-${props.tab}`}
      >
        {PANELS[props.tab](props)}
      </div>
    </Dialog>
  );
}

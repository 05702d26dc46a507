import { useRef, type KeyboardEvent } from 'react';
import { Dialog } from '../ui/Dialog';
import { ModelsPanel } from './settings/ModelsPanel';
import { SolvanPanel } from './settings/SolvanPanel';
import { YouPanel } from './settings/YouPanel';
import { VoicePanel } from './settings/VoicePanel';
import { ExtensionsPanel } from './settings/ExtensionsPanel';
import { UpdatesPanel } from './settings/UpdatesPanel';
import { DiagnosticsPanel } from './settings/DiagnosticsPanel';
import { SETTINGS_TABS, type SettingsTabId, type SettingsWindowProps } from './settings/types';

export { EXTENSIONS, SETTINGS_TABS } from './settings/types';
export type { AvatarState, DiagnosticState, ExtensionKey, SettingsTabId, SettingsWindowProps } from './settings/types';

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

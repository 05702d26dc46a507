import { EXTENSIONS, type SettingsWindowProps } from './types';
import { Card } from './Card';

export function ExtensionsPanel({ extensions, onExtension }: SettingsWindowProps) {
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

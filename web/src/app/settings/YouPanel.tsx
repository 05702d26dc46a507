import { DISPLAY_NAME_LIMIT, nameFromSolvanUser } from '../../state/person';
import { DEFAULT_THEME, THEME_FAMILIES, THEMES } from '../../state/themes';
import { PersonAvatar } from '../../ui/PersonButton';
import type { SettingsWindowProps } from './types';
import { Card } from './Card';

export function YouPanel(props: SettingsWindowProps) {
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

import { CHOOSABLE_TONES, playNotes, toneOf, TONES } from '../../agent/tones';
import type { SettingsWindowProps } from './types';
import { Card } from './Card';

export function VoicePanel({ sound, onSound }: SettingsWindowProps) {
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

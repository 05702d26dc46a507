// The edit dialog's appearance block: the Journey's system icon or custom
// image, kept on this device only.
import { useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import { JOURNEY_ICONS } from '../state/catalogues';
import { reasonOf } from '../state/log';
import type { JourneyAppearance } from '../state/preferences';
import { appearanceRefusal, isImageData, withAppearance, type AppearanceChoice, type JourneyImageCache } from './navigator';
import { callVia } from '../shell/commands';

export function AppearanceBlock(props: {
  journeyId: string;
  invoke: Invoke;
  appearance: Record<string, JourneyAppearance>;
  onAppearance(map: Record<string, JourneyAppearance>): void;
  cache: JourneyImageCache;
  onImageChanged(): void;
  busy: boolean;
}) {
  const [message, setMessage] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const current = props.appearance[props.journeyId];
  const choose = async (choice: AppearanceChoice) => {
    setMessage(null);
    const refusal = appearanceRefusal(props.appearance, props.journeyId, choice);
    if (refusal) {
      setMessage(refusal);
      return;
    }
    try {
      if (choice.kind === 'custom') {
        setImporting(true);
        const data = await callVia(props, 'import_journey_custom_image', { journeyId: props.journeyId });
        if (data === null) return;
        if (!isImageData(data)) throw new Error('Native Journey image import returned invalid presentation data.');
        props.cache.set(props.journeyId, data);
        props.onAppearance(withAppearance(props.appearance, props.journeyId, choice));
        props.onImageChanged();
        setMessage('Custom image imported into channel-local Quillmar storage.');
      } else {
        await callVia(props, 'remove_journey_custom_image', { journeyId: props.journeyId });
        props.cache.set(props.journeyId, 'none');
        props.onAppearance(withAppearance(props.appearance, props.journeyId, choice));
        props.onImageChanged();
        setMessage(
          choice.kind === 'default' ? 'Default Journey appearance restored on this device.' : 'System icon applied on this device.',
        );
      }
    } catch (error) {
      setMessage(reasonOf(error));
    } finally {
      setImporting(false);
    }
  };
  const off = props.busy || importing;
  const image = current?.kind === 'custom' ? props.cache.get(props.journeyId) : undefined;
  return (
    <fieldset className="appearance-block">
      <legend>Journey appearance</legend>
      <p className="note">Applied immediately on this device. Canonical Solvan metadata remains unchanged.</p>
      <div className="icon-choices" role="radiogroup" aria-label="Journey system icon">
        <label className="icon-choice">
          <input type="radio" name="journey-icon" checked={!current} disabled={off} onChange={() => void choose({ kind: 'default' })} />
          <span aria-hidden="true">•</span> Default
        </label>
        {JOURNEY_ICONS.map((icon) => (
          <label key={icon.id} className="icon-choice">
            <input
              type="radio"
              name="journey-icon"
              checked={current?.kind === 'system' && current.icon === icon.id}
              disabled={off}
              onChange={() => void choose({ kind: 'system', icon: icon.id })}
            />
            <span aria-hidden="true">{icon.glyph}</span> {icon.label}
          </label>
        ))}
      </div>
      <div className="appearance-preview">
        <span className="journey-mark is-image" aria-hidden="true">
          {image && image !== 'none' ? <img src={image} alt="" /> : null}
        </span>
        <button type="button" className="secondary-button" disabled={off} onClick={() => void choose({ kind: 'custom' })}>
          {importing ? 'Importing…' : 'Choose custom image…'}
        </button>
        <span className="note">PNG, JPEG or WebP · up to 5 MiB · saved as a private 512px PNG.</span>
      </div>
      {message && (
        <p className="status-line" role="status">
          {message}
        </p>
      )}
    </fieldset>
  );
}

// "Release this turn" under the exited-turn notice, with its confirmation.
import { useState } from 'react';
import { Dialog } from '../app/Dialog';
import { EXITED_NOTICE, RELEASE_CONFIRMATION } from './recovery';

export function ExitedTurnAction({ onRelease }: { onRelease(): Promise<void> }) {
  const [confirming, setConfirming] = useState(false);
  const [releasing, setReleasing] = useState(false);
  const c = RELEASE_CONFIRMATION;
  const confirm = async () => {
    if (releasing) return;
    setReleasing(true);
    try {
      await onRelease();
    } finally {
      setReleasing(false);
      setConfirming(false);
    }
  };
  return (
    <>
      <p className="repair-actions">
        <button type="button" className="secondary-button" disabled={releasing} onClick={() => setConfirming(true)}>
          {EXITED_NOTICE.action}
        </button>
      </p>
      {confirming && (
        <Dialog label={c.title} onDismiss={releasing ? undefined : () => setConfirming(false)}>
          <header className="dialog-header">
            <div>
              <p className="eyebrow">{c.eyebrow}</p>
              <h2>{c.title}</h2>
            </div>
          </header>
          <p>{c.text}</p>
          <ul>
            {c.points.map((point) => (
              <li key={point}>{point}</li>
            ))}
          </ul>
          <div className="dialog-actions">
            <button type="button" className="secondary-button" disabled={releasing} onClick={() => setConfirming(false)}>
              {c.cancel}
            </button>
            <button type="button" className="primary-button" disabled={releasing} onClick={() => void confirm()}>
              {c.confirm}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}

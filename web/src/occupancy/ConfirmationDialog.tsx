// A confirmation of a recovery action: eyebrow, title, text, points and its
// two buttons; both are disabled while the action runs.
import { Dialog } from '../ui/Dialog';
import type { Confirmation } from './recovery';

export function ConfirmationDialog({
  confirmation: c,
  busy = false,
  onCancel,
  onConfirm,
}: {
  confirmation: Confirmation;
  busy?: boolean;
  onCancel(): void;
  onConfirm(): void;
}) {
  return (
    <Dialog label={c.title} onDismiss={busy ? undefined : onCancel}>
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
        <button type="button" className="secondary-button" disabled={busy} onClick={onCancel}>
          {c.cancel}
        </button>
        <button type="button" className="primary-button" disabled={busy} onClick={onConfirm}>
          {c.confirm}
        </button>
      </div>
    </Dialog>
  );
}

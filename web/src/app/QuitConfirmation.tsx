import { Dialog } from '../ui/Dialog';

interface QuitConfirmationProps {
  activeCount: number;
  quitting: boolean;
  error: string | null;
  onQuit: () => void;
  onCancel: () => void;
}

export function QuitConfirmation({ activeCount, quitting, error, onQuit, onCancel }: QuitConfirmationProps) {
  const operations = activeCount === 1 ? 'agent operation' : 'agent operations';
  return (
    <Dialog label="Confirm quitting Quillmar" role="alertdialog" className="quit-confirmation" onDismiss={quitting ? undefined : onCancel}>
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Active agent work</p>
          <h2>Quit while agents are working?</h2>
        </div>
        <button type="button" className="icon-button" aria-label="Cancel quitting" disabled={quitting} onClick={onCancel}>
          ×
        </button>
      </header>
      <p className="quit-count">
        Quillmar still has {activeCount} active {operations}. Quitting now ends that work before it settles.
      </p>
      <ul className="quit-notes">
        <li>Cancel keeps the app running and leaves active work untouched.</li>
        <li>Quit anyway flushes Composer drafts first, then ends local agent work.</li>
        <li>Closing the window instead only hides it and never interrupts an agent.</li>
      </ul>
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" className="danger-button" disabled={quitting} onClick={onQuit}>
          {quitting ? 'Quitting…' : 'Quit anyway'}
        </button>
        <button type="button" className="secondary-button" disabled={quitting} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}

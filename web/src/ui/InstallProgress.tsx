import { progressBar, type InstallLabels, type InstallView } from './install';

// An installer's bar and label while it runs.
export function InstallProgress({ view, labels }: { view: InstallView; labels: InstallLabels }) {
  if (view.kind !== 'installing') return null;
  const bar = progressBar(view, labels);
  return (
    <div className="install-progress">
      <progress max={bar.max} value={bar.value} aria-label={bar.label} />
      <p className="muted" role="status">
        {bar.label}
      </p>
    </div>
  );
}

// An installer's failure, bar and start button ("Try again" after a failure).
export function InstallControls({
  view,
  labels,
  startLabel,
  onStart,
}: {
  view: InstallView;
  labels: InstallLabels;
  startLabel: string;
  onStart(): void;
}) {
  return (
    <>
      {view.kind === 'failed' && (
        <p className="form-error setup-alert" role="alert">
          {view.message}
        </p>
      )}
      <InstallProgress view={view} labels={labels} />
      {view.kind !== 'installing' && (
        <div className="setup-actions">
          <button type="button" className="primary-button" onClick={onStart}>
            {view.kind === 'failed' ? 'Try again' : startLabel}
          </button>
        </div>
      )}
    </>
  );
}

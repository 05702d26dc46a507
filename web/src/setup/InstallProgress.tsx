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

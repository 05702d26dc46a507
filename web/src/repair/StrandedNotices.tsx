// The stranded-turn notice with "Recover this turn", and the stop-waiting
// offer with its confirmation.
import { useState } from 'react';
import { Dialog } from '../app/Dialog';
import { STOP_WAITING_CONFIRMATION } from '../occupancy/recovery';
import type { StrandedView } from './useStrandedTurn';

export function StrandedNotices({ view }: { view: StrandedView }) {
  const [confirming, setConfirming] = useState(false);
  const c = STOP_WAITING_CONFIRMATION;
  return (
    <>
      {view.notice && (
        <section className="composer-notice-card is-alert" role="alert" data-notice="stranded">
          <p className="notice-title">
            <strong>{view.notice.title}</strong>
          </p>
          {view.notice.text.map((line) => (
            <p key={line} className="notice-body">
              {line}
            </p>
          ))}
          <p className="repair-actions">
            <button type="button" className="secondary-button" disabled={view.notice.running} onClick={view.recover}>
              {view.notice.action}
            </button>
          </p>
          {view.notice.result && (
            <p className="notice-body" role="status">
              {view.notice.result}
            </p>
          )}
        </section>
      )}
      {view.stopWaiting && (
        <section className="composer-notice-card is-status" role="status" data-notice="stop-waiting">
          <p className="notice-title">
            <strong>{view.stopWaiting.title}</strong>
          </p>
          {view.stopWaiting.text.map((line) => (
            <p key={line} className="notice-body">
              {line}
            </p>
          ))}
          {view.stopWaiting.offered && (
            <p className="repair-actions">
              <button type="button" className="secondary-button" onClick={() => setConfirming(true)}>
                Stop waiting
              </button>
            </p>
          )}
        </section>
      )}
      {confirming && (
        <Dialog label={c.title} onDismiss={() => setConfirming(false)}>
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
            <button type="button" className="secondary-button" onClick={() => setConfirming(false)}>
              {c.cancel}
            </button>
            <button
              type="button"
              className="primary-button"
              onClick={() => {
                setConfirming(false);
                view.confirmStopWaiting();
              }}
            >
              {c.confirm}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}

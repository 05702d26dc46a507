// The stranded-turn notice with "Recover this turn", and the stop-waiting
// offer with its confirmation.
import { useState } from 'react';
import { ConfirmationDialog } from '../occupancy/ConfirmationDialog';
import { STOP_WAITING_CONFIRMATION, type Notice } from '../occupancy/recovery';
import type { StrandedView } from './useStrandedTurn';

// A notice's title and its lines.
function NoticeText({ notice }: { notice: Notice }) {
  return (
    <>
      <p className="notice-title">
        <strong>{notice.title}</strong>
      </p>
      {notice.text.map((line) => (
        <p key={line} className="notice-body">
          {line}
        </p>
      ))}
    </>
  );
}

export function StrandedNotices({ view }: { view: StrandedView }) {
  const [confirming, setConfirming] = useState(false);
  return (
    <>
      {view.notice && (
        <section className="composer-notice-card is-alert" role="alert" data-notice="stranded">
          <NoticeText notice={view.notice} />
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
          <NoticeText notice={view.stopWaiting} />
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
        <ConfirmationDialog
          confirmation={STOP_WAITING_CONFIRMATION}
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            view.confirmStopWaiting();
          }}
        />
      )}
    </>
  );
}

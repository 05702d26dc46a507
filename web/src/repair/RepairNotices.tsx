// The Composer's synchronization notices: the repair routes, finalizing,
// attention and the preparation message.
import { useEffect, useState } from 'react';
import { DelayedNotice } from '../occupancy/recovery';
import { offeredRoutes, ROUTE_TEXT, type OfferedRoute } from './ledger';
import type { DeliveryRepairView } from './useDeliveryRepair';
import './repair.css';

export interface RepairNoticesProps {
  view: DeliveryRepairView;
  streaming: boolean;
  occupancyKnown: boolean;
  threadReady: boolean;
  newConversationAllowed: boolean;
  resetAllowed: boolean;
  onStartNewConversation?(): Promise<unknown>;
  onResetAgentContext(): void;
}

const FINALIZING_TEXT =
  'The native Pi execution is inactive. Quillmar is completing this exact run from preserved Pi evidence; new messages remain available.';
const ATTENTION_TEXT = 'The agent is inactive, but Quillmar could not complete the preserved persistence path.';

function AttentionDetails({ view, occupancyKnown }: { view: DeliveryRepairView; occupancyKnown: boolean }) {
  return (
    <>
      {view.cause && <p className="notice-body">{view.cause}</p>}
      <p className="repair-actions">
        <button type="button" className="secondary-button" disabled={view.running || !occupancyKnown} onClick={() => void view.repair()}>
          {view.running ? 'Repairing conversation synchronization…' : 'Repair synchronization'}
        </button>
      </p>
      <details className="repair-details" open>
        <summary>Details</summary>
        <p className="repair-detail-text">{view.attentionText}</p>
      </details>
      <p className="notice-body">No recovery action will run the agent again.</p>
    </>
  );
}

// Finalizing shows after 300 ms and for at least 700 ms, at once with
// attention.
function useFinalizingShown(wanted: boolean, immediate: boolean): boolean {
  const [shown, setShown] = useState(false);
  const [delayed] = useState(() => new DelayedNotice<true>((notice) => setShown(notice !== null)));
  useEffect(() => delayed.set(wanted && !immediate ? true : null), [delayed, wanted, immediate]);
  useEffect(() => () => delayed.dispose(), [delayed]);
  return immediate ? wanted : shown;
}

export function RepairNotices(props: RepairNoticesProps) {
  const { view } = props;
  const [routeRunning, setRouteRunning] = useState<OfferedRoute | null>(null);
  const routes = offeredRoutes({
    blocking: view.blocking,
    sync: view.sync,
    newConversationAllowed: props.newConversationAllowed && !!props.onStartNewConversation,
    threadReady: props.threadReady,
    resetAllowed: props.resetAllowed,
  });
  const routesShown = routes.length > 0 && !props.streaming && (view.sync.legacyGap || view.sync.syncPending);
  const finalizing = useFinalizingShown(view.finalizingForeign, view.attentionText !== null);

  const run = async (route: OfferedRoute) => {
    setRouteRunning(route);
    try {
      if (route === 'retry_solvan_sync') await view.repair();
      else if (route === 'start_new_conversation') await props.onStartNewConversation?.();
      else props.onResetAgentContext();
    } finally {
      setRouteRunning(null);
    }
  };

  return (
    <>
      {routesShown && (
        <section className="composer-notice-card is-alert repair-routes" role="alert" data-notice="repair-routes">
          <p className="notice-title">
            <strong>{view.sync.legacyGap ? 'Choose how to continue' : 'Repair Solvan synchronization'}</strong>
          </p>
          <p className="notice-body">
            {view.sync.legacyGap
              ? 'The exact legacy Solvan payload is unavailable, so synchronization cannot be reconstructed.'
              : 'The local response is complete. This operation repairs only its secondary Solvan copy.'}
          </p>
          <ul className="repair-route-list">
            {routes.map((route) => (
              <li key={route}>
                <button
                  type="button"
                  className="secondary-button"
                  disabled={routeRunning !== null || (route === 'retry_solvan_sync' && view.running)}
                  onClick={() => void run(route)}
                >
                  {ROUTE_TEXT[route].label}
                  {routeRunning === route ? '…' : ''}
                </button>
                <span className="repair-route-consequence">{ROUTE_TEXT[route].consequence}</span>
              </li>
            ))}
          </ul>
          {(view.attentionText ?? view.preparation) && (
            <details className="repair-details" open>
              <summary>Details</summary>
              <p className="repair-detail-text">{view.attentionText ?? view.preparation}</p>
            </details>
          )}
        </section>
      )}
      {finalizing && (
        <section className={`composer-notice-card ${view.attentionText ? 'is-alert' : 'is-status'}`} role="status" data-notice="finalizing">
          <p className="notice-title">
            <strong>{view.attentionText ? 'Conversation synchronization needs attention' : 'Finalizing turn…'}</strong>
          </p>
          <p className="notice-body">{FINALIZING_TEXT}</p>
          {view.attentionText && <AttentionDetails view={view} occupancyKnown={props.occupancyKnown} />}
        </section>
      )}
      {view.attentionText && !finalizing && !routesShown && !view.sync.syncPending && (
        <section className="composer-notice-card is-alert" role="alert" data-notice="sync-attention">
          <p className="notice-title">
            <strong>Conversation synchronization needs attention</strong>
          </p>
          <p className="notice-body">{ATTENTION_TEXT}</p>
          <AttentionDetails view={view} occupancyKnown={props.occupancyKnown} />
        </section>
      )}
      {view.preparation && !routesShown && !props.streaming && (
        <section className="composer-notice-card is-alert" role="alert" data-notice="preparation">
          <p className="notice-title">
            <strong>We couldn’t prepare this conversation</strong>
          </p>
          <p className="notice-body">{view.preparation}</p>
        </section>
      )}
    </>
  );
}

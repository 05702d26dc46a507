// "Release this turn" under the exited-turn notice, with its confirmation.
import { useState } from 'react';
import { ConfirmationDialog } from './ConfirmationDialog';
import { EXITED_NOTICE, RELEASE_CONFIRMATION } from './recovery';

export function ExitedTurnAction({ onRelease }: { onRelease(): Promise<void> }) {
  const [confirming, setConfirming] = useState(false);
  const [releasing, setReleasing] = useState(false);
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
        <ConfirmationDialog
          confirmation={RELEASE_CONFIRMATION}
          busy={releasing}
          onCancel={() => setConfirming(false)}
          onConfirm={() => void confirm()}
        />
      )}
    </>
  );
}

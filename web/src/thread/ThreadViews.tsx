import { useRef } from 'react';
import { Dialog } from '../ui/Dialog';
import { ROUTE_TEXT } from '../repair/ledger';
import { provisioningSentence, STARTERS, type JourneyThreadState } from '../conversation/threadState';

interface StartScreenProps {
  journeyName: string;
  state: JourneyThreadState;
  starting: { phase: string } | null;
  startError: string | null;
  startRefusal: string | null;
  onStart(): void;
  // Opens the reset of the agent context, for a thread whose session is
  // damaged; `resetRefusal` says why it cannot open now.
  onReset?(): void;
  resetRefusal?: string | null;
}

export function ThreadStartScreen({
  journeyName,
  state,
  starting,
  startError,
  startRefusal,
  onStart,
  onReset,
  resetRefusal,
}: StartScreenProps) {
  if (starting) {
    return (
      <section className="thread-start" aria-live="polite">
        <p className="eyebrow">Starting {journeyName}</p>
        <h2>{provisioningSentence(starting.phase)}</h2>
        <p>Preparing one dedicated native pair for this Journey. No model is being invoked.</p>
        <progress aria-label={`Starting ${journeyName}`} />
      </section>
    );
  }
  const frame = (title: string, ...lines: (string | null)[]) => (
    <section className="thread-start">
      <p className="eyebrow">Quillmar conversation</p>
      <h2>{title}</h2>
      {lines
        .filter((l): l is string => !!l)
        .map((line) => (
          <p key={line}>{line}</p>
        ))}
    </section>
  );
  switch (state.kind) {
    case 'loading':
      return frame('Checking Journey conversation…');
    case 'inconsistent':
      return frame(
        'This Journey conversation needs recovery',
        `Quillmar found incomplete or contradictory dedicated-thread authority for ${journeyName}. Conversation remains unavailable and no repair will run automatically.`,
        `Recovery reason: ${state.reasonCodes.join(', ')}`,
      );
    case 'unavailable':
      if (state.reason === 'other_build') {
        return frame(
          'This conversation belongs to another Quillmar build',
          state.message,
          'Open it in the build that made it. Nothing was changed.',
        );
      }
      return (
        <section className="thread-start">
          <p className="eyebrow">Quillmar conversation</p>
          <h2>This Journey conversation could not be loaded</h2>
          <p>
            Quillmar could not read the dedicated runtime state for {journeyName}. Its authority has not been classified as invalid and no
            repair will run automatically.
          </p>
          <p>Availability reason: {state.reason}</p>
          {state.message && (
            <p className="form-error" role="alert">
              {state.message}
            </p>
          )}
          {state.damaged && onReset && (
            <>
              <button
                type="button"
                className="primary-button"
                disabled={!!resetRefusal}
                title={resetRefusal ?? undefined}
                onClick={onReset}
              >
                {ROUTE_TEXT.reset_agent_context.label}…
              </button>
              <p className="muted">{resetRefusal ?? ROUTE_TEXT.reset_agent_context.consequence}</p>
            </>
          )}
        </section>
      );
    case 'absent':
      return (
        <section className="thread-start">
          <p className="eyebrow">Quillmar conversation</p>
          <h2>This Journey has not started in Quillmar</h2>
          <p>{journeyName} does not yet have a dedicated Quillmar conversation.</p>
          {startError && (
            <p className="form-error" role="alert">
              Start did not complete: {startError}
            </p>
          )}
          <button type="button" className="primary-button" disabled={startRefusal !== null} onClick={onStart}>
            {startError ? 'Retry starting this Journey' : 'Start this Journey'}
          </button>
          {startRefusal && <p className="muted">{startRefusal}</p>}
        </section>
      );
    case 'ready':
      return null;
  }
}

export function JourneyArrivalCard({
  journeyName,
  stage,
  onStarter,
}: {
  journeyName: string;
  stage?: string;
  onStarter(message: string): void;
}) {
  return (
    <section className="arrival-card" aria-label={`${journeyName} conversation starting point`}>
      <p className="eyebrow">Conversation ready · Journey context is active</p>
      <h2>{journeyName}</h2>
      <h3>Where would you like to begin?</h3>
      <p>Choose a starting point or write your own message below. Nothing is sent until you decide.</p>
      <div className="starters" role="group" aria-label="First message suggestions">
        {STARTERS.map((starter) => (
          <button key={starter.label} type="button" className="starter-button" onClick={() => onStarter(starter.message)}>
            {starter.label}
          </button>
        ))}
      </div>
      {stage && (
        <p className="arrival-stage">
          <span className="eyebrow">Current stage</span> {stage}
        </p>
      )}
    </section>
  );
}

interface ResetDialogProps {
  activeGeneration: number;
  generations: { generation: number; piSessionName?: string }[];
  running: boolean;
  sentence: string | null;
  onCancel(): void;
  onConfirm(): void;
}

export function ResetContextDialog({ activeGeneration: n, generations, running, sentence, onCancel, onConfirm }: ResetDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  const newestFirst = [...generations].sort((a, b) => b.generation - a.generation);
  return (
    <Dialog
      label="Confirm agent context reset"
      className="reset-dialog"
      onDismiss={running ? undefined : onCancel}
      initialFocus={() => cancelRef.current}
    >
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Fresh context boundary</p>
          <h2>Reset agent context?</h2>
        </div>
        <button type="button" className="secondary-button" disabled={running} onClick={onCancel}>
          Close
        </button>
      </header>
      <p>
        The agent will start with no memory of what was said in this Conversation. Quillmar keeps the Conversation and begins Generation{' '}
        {n + 1}, with a fresh Pi working context and a new Solvan conversation.
      </p>
      <p>
        Generation {n} and its transcript stay readable, but its messages are not carried into the new context, and it cannot be made active
        again from the app. The Solvan&apos;s memories are not affected.
      </p>
      <h3>When to reset</h3>
      <ul>
        <li>The agent keeps returning to a wrong idea or direction, and correcting it no longer helps.</li>
        <li>You are starting a different subject and want the agent to begin without the earlier one.</li>
        <li>Turns have become slow or expensive because the context is very large.</li>
        <li>
          If the context is only long and you want the agent to keep the thread, use <strong>Compact now</strong> instead: it summarizes the
          context rather than discarding it.
        </li>
      </ul>
      <p className="assurance">No model will be called and no synthetic greeting will be created.</p>
      <p className="assurance">The current generation remains active unless the replacement is fully verified.</p>
      <h3>Generation history</h3>
      <ul className="generation-history">
        {newestFirst.map((g) => (
          <li key={g.generation}>
            Generation {g.generation} · {g.piSessionName ?? 'Dedicated Quillmar conversation'} ·{' '}
            {g.generation === n ? 'active' : 'inactive'}
          </li>
        ))}
      </ul>
      {sentence && <p role="status">{sentence}</p>}
      <div className="dialog-actions">
        <button type="button" className="secondary-button" ref={cancelRef} disabled={running} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="danger-button" disabled={running} onClick={onConfirm}>
          {running ? 'Resetting context…' : 'Reset agent context'}
        </button>
      </div>
    </Dialog>
  );
}

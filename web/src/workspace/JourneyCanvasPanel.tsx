import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import { DocumentMarkdown } from './DocumentMarkdown';
import { canvasReasonHeading, readCanvas, redrawRequest, teachRequest, type CanvasRecord } from './canvas';
import { callWith } from '../shell/commands';

export const CANVAS_READ_FAILED = 'The Journey workspace could not be read from this machine.';
const COMPOSE_NOTICE = 'The request is written into the Conversation composer. Nothing is sent until you decide.';

type PanelState = { kind: 'loading' } | { kind: 'error'; message: string } | { kind: 'record'; record: CanvasRecord };

interface CanvasJourney {
  id: string;
  name: string;
  description?: string | null;
}

// The canvas record of the active Journey: read on entering and leaving the
// surface, on a change of Journey and on reload; only the latest read counts.
export function useJourneyCanvas(
  invoke: Shell['invoke'],
  journey: CanvasJourney | undefined,
  surfaceShown: boolean,
  runtimeValidated: boolean,
) {
  const [state, setState] = useState<PanelState>({ kind: 'loading' });
  const [reloading, setReloading] = useState(false);
  const ticket = useRef(0);
  const held = useRef(false);
  held.current = state.kind === 'record';
  const journeyId = journey?.id;

  const read = useCallback(() => {
    if (!journeyId) return;
    const mine = ++ticket.current;
    if (held.current) setReloading(true);
    else setState({ kind: 'loading' });
    callWith(invoke, 'read_journey_canvas', { journeyId })
      .then((answer) => {
        if (mine === ticket.current) setState({ kind: 'record', record: readCanvas(answer) });
      })
      .catch(() => {
        if (mine === ticket.current) setState({ kind: 'error', message: CANVAS_READ_FAILED });
      })
      .finally(() => {
        if (mine === ticket.current) setReloading(false);
      });
  }, [invoke, journeyId]);

  // A change of Journey drops the record first.
  const lastJourney = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (lastJourney.current === journeyId) return;
    lastJourney.current = journeyId;
    held.current = false;
    ticket.current += 1;
    setState({ kind: 'loading' });
    setReloading(false);
    if (runtimeValidated) read();
  }, [journeyId, runtimeValidated, read]);

  const lastShown = useRef(surfaceShown);
  useEffect(() => {
    if (lastShown.current === surfaceShown) return;
    lastShown.current = surfaceShown;
    read();
  }, [surfaceShown, read]);

  return { state, reloading, reload: read };
}

function Code({ children }: { children: string }) {
  return <code>{children}</code>;
}

export function JourneyCanvasPanel({
  canvas,
  journey,
  onCompose,
}: {
  canvas: ReturnType<typeof useJourneyCanvas>;
  journey: CanvasJourney;
  onCompose(text: string): void;
}) {
  const { state, reloading, reload } = canvas;
  const teach = (
    <button type="button" className="primary-button" onClick={() => onCompose(teachRequest(journey.name, journey.description))}>
      Teach the agent to draw on the canvas
    </button>
  );
  let body: React.ReactNode;
  if (state.kind === 'loading') body = <p role="status">Reading the canvas…</p>;
  else if (state.kind === 'error')
    body = (
      <div role="alert">
        <h2>The canvas could not be read</h2>
        <p>{state.message}</p>
      </div>
    );
  else {
    const record = state.record;
    if (record.status === 'undrawn')
      body = (
        <div className="canvas-undrawn">
          <h2>This Journey's agent has not drawn a canvas</h2>
          <p>
            The canvas is the agent's drawing area: a durable view of what is happening in this Journey, kept in a file named{' '}
            <Code>{record.relativePath}</Code> at the Journey root. This app renders whatever is there and decides nothing about its shape.
          </p>
          <p>
            The request below asks this Journey's agent what belongs on the canvas, draws a first version, and records the practice in{' '}
            <Code>{record.instructionsRelativePath}</Code> so it survives the session.
          </p>
          <div className="canvas-actions">{teach}</div>
          <p className="muted">{COMPOSE_NOTICE}</p>
        </div>
      );
    else if (record.status === 'unavailable')
      body = (
        <div className="canvas-unavailable">
          <h2>{canvasReasonHeading(record.reason)}</h2>
          <p>
            Nothing is rendered in its place, because a substitute written by this app would not be the drawing this Journey keeps. The file
            is <Code>{record.relativePath}</Code>.
          </p>
        </div>
      );
    else
      body = (
        <div className="canvas-drawn">
          <header className="canvas-header">
            <p>
              {record.modifiedAt !== undefined
                ? `Drawn ${new Date(record.modifiedAt).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}`
                : 'Drawn at an unknown time'}
            </p>
            <button
              type="button"
              className="icon-button"
              aria-label="Reload the canvas"
              title="Reload the canvas"
              disabled={reloading}
              onClick={reload}
            >
              ↻
            </button>
          </header>
          {reloading && (
            <p className="muted" role="status">
              Re-reading the canvas…
            </p>
          )}
          <DocumentMarkdown text={record.content} />
          {!record.instructionsPresent && (
            <div className="canvas-missing-instructions">
              <h3>This canvas has no standing instructions</h3>
              <p>
                Without <Code>{record.instructionsRelativePath}</Code> the agent has nothing durable to follow, so the next session will not
                know what to redraw or when.
              </p>
            </div>
          )}
          <div className="canvas-actions">
            <button type="button" className="secondary-button" onClick={() => onCompose(redrawRequest(journey.name, journey.description))}>
              Ask the agent to redraw the canvas
            </button>
            {!record.instructionsPresent && teach}
          </div>
          <p className="muted">{COMPOSE_NOTICE}</p>
        </div>
      );
  }
  return (
    <section className="journey-canvas" aria-label="Canvas">
      {body}
    </section>
  );
}

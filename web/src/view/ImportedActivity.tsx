// Imported activity events as disclosures: the kind, the title, status and
// severity; inside, the content, the payload and where the event came from.
import { LocalReferenceText, type LocalReferenceHandler } from '../text/MessageText';
import { kindLabel, terminalStyled, type ActivityEvent } from './activity';
import { MODE_LABELS, type ModeName } from './markers';
import { plural } from './navigation';

interface Refs {
  basePath?: string;
  onLocalReference?: LocalReferenceHandler;
  search?: string;
}

function eventTitle(event: ActivityEvent) {
  if (event.kind !== 'solvan_mode') return event.title;
  const mode = (event.payload as { mode?: unknown } | undefined)?.mode;
  const known = typeof mode === 'string' ? MODE_LABELS[mode as ModeName] : undefined;
  return known ? `${known.icon} ${known.label}` : event.title;
}

export function ImportedEvent({ event, refs }: { event: ActivityEvent; refs: Refs }) {
  const facts = [event.status, event.severity].filter((f): f is string => !!f);
  const provenance = [event.source?.table, event.source?.id, event.timestamp].filter((f): f is string => !!f);
  return (
    <details className={`imported-event kind-${event.kind}`} open={event.kind === 'error'}>
      <summary>
        <span className="event-kind">{kindLabel(event)}</span> <span className="event-title">{eventTitle(event)}</span>
        {facts.length > 0 && <span className="event-facts"> · {facts.join(' · ')}</span>}
      </summary>
      {event.content &&
        (terminalStyled(event.kind) ? (
          <pre className="terminal">
            <LocalReferenceText text={event.content} {...refs} />
          </pre>
        ) : (
          <p className="event-content">
            <LocalReferenceText text={event.content} {...refs} />
          </p>
        ))}
      {event.payload !== undefined && <pre className="event-payload">{JSON.stringify(event.payload, null, 2)}</pre>}
      {provenance.length > 0 && <p className="event-provenance muted">{provenance.join(' · ')}</p>}
    </details>
  );
}

export function EventList({ events, refs, label }: { events: readonly ActivityEvent[]; refs: Refs; label?: string }) {
  if (events.length === 0) return null;
  return (
    <div className="imported-events" aria-label={label}>
      {events.map((event) => (
        <ImportedEvent key={event.id} event={event} refs={refs} />
      ))}
    </div>
  );
}

// The events that name no loaded message, once at the top of the column.
export function ImportedContext({ events, refs }: { events: readonly ActivityEvent[]; refs: Refs }) {
  if (events.length === 0) return null;
  return (
    <details className="imported-context">
      <summary>Imported context · {plural(events.length, 'record', 'records')}</summary>
      <EventList events={events} refs={refs} />
    </details>
  );
}

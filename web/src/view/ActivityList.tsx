// A run's activity list: reasoning and operation groups as disclosures that
// stay open while their activity runs, close when it ends, and afterwards
// follow the user.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { MessageText } from '../text/MessageText';
import { stripTerminalControls } from '../text/markdown';
import { EventList } from './ImportedActivity';
import type { ActivityEvent } from './activity';
import {
  activityGroups,
  argumentSummary,
  reasoningSize,
  type ActivityGroup,
  type Operation,
  type OrderEntry,
  type Reasoning,
} from './activityGroups';
import { plural } from './navigation';
import { outputSurfaces } from './shown';

export interface ActivityView {
  status: string;
  operations: Operation[];
  reasoningSummaries: Reasoning[];
  activityOrder?: OrderEntry[];
  agentComments?: string[];
  terminalMessage?: string;
}

interface Refs {
  basePath?: string;
  search?: string;
}

const STATUS_WORDS: Record<string, string> = {
  preparing: 'preparing',
  running: 'running',
  completed: 'done',
  failed: 'failed',
  interrupted: 'interrupted',
};

// Open while active and not closable then; closed when activity ends; the
// user's toggles otherwise.
export function Disclosure({
  active,
  className,
  summary,
  children,
}: {
  active: boolean;
  className: string;
  summary: ReactNode;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const wasActive = useRef(active);
  useEffect(() => {
    if (wasActive.current && !active) setOpen(false);
    wasActive.current = active;
  }, [active]);
  const shown = active || open;
  return (
    <details className={className} open={shown}>
      <summary
        onClick={(event) => {
          event.preventDefault();
          if (!active) setOpen(!open);
        }}
        aria-disabled={active || undefined}
      >
        {summary}
      </summary>
      {shown && children}
    </details>
  );
}

function OperationItem({ operation, shownSurfaces, refs }: { operation: Operation; shownSurfaces: ReadonlySet<string>; refs: Refs }) {
  const raw =
    typeof operation.output === 'string'
      ? stripTerminalControls(operation.output)
      : operation.output === undefined
        ? ''
        : JSON.stringify(operation.output, null, 2);
  const { text: output, surfaces } =
    typeof operation.output === 'string' ? outputSurfaces(raw, operation.id, '') : { text: raw, surfaces: [] as ActivityEvent[] };
  const status = <span className="operation-status">{STATUS_WORDS[operation.status] ?? operation.status}</span>;
  const rest = surfaces.filter((s) => !shownSurfaces.has(surfaceKey(s)));
  if (operation.kind === 'compaction') {
    const reason = (operation.arguments as { reason?: unknown } | undefined)?.reason;
    return (
      <div className={`operation compaction is-${operation.status}`}>
        <span className="operation-name">↻ Context compaction</span> {status}
        {typeof reason === 'string' && reason !== '' && <span className="compaction-reason"> · {reason} trigger</span>}
        {output.trim() !== '' && <pre className="terminal">{output}</pre>}
      </div>
    );
  }
  const prefix = operation.kind === 'skill' ? 'Skill · ' : '';
  const summary = operation.kind === 'skill' ? '' : argumentSummary(operation.arguments);
  return (
    <details className={`operation is-${operation.status}`}>
      <summary>
        <span className="operation-name">
          {prefix}
          {operation.name}
          {summary && ` · ${summary}`}
        </span>{' '}
        {status}
      </summary>
      <p className="eyebrow">Arguments</p>
      <pre className="terminal">
        {typeof operation.arguments === 'string' ? operation.arguments : JSON.stringify(operation.arguments ?? {}, null, 2)}
      </pre>
      <p className="eyebrow">{operation.isError ? 'Error' : 'Output'}</p>
      {output.trim() !== '' ? (
        <pre className="terminal">{output}</pre>
      ) : surfaces.length === 0 ? (
        <pre className="terminal">No output</pre>
      ) : null}
      <EventList events={rest} refs={refs} />
    </details>
  );
}

export const surfaceKey = (e: ActivityEvent) => JSON.stringify([e.kind, e.title, (e.content ?? '').trim()]);

function groupSummary(group: ActivityGroup): string {
  const facts: string[] = [];
  if (group.active) facts.push('running');
  else {
    const size = group.kind === 'reasoning' ? reasoningSize(group.summary!.content.length) : null;
    if (size) facts.push(size);
    if (group.operations.length > 0) facts.push(plural(group.operations.length, 'tool', 'tools'));
  }
  const head = group.kind === 'reasoning' ? `Thinking · ${group.label}` : group.label;
  return facts.length > 0 ? `${head} · ${facts.join(' · ')}` : head;
}

function Group({ group, shownSurfaces, refs }: { group: ActivityGroup; shownSurfaces: ReadonlySet<string>; refs: Refs }) {
  const s = group.summary;
  const notes = [
    s?.truncated ? 'Reasoning truncated at the 8 KB block limit.' : null,
    s?.elided ? 'Reasoning elided at the 64 KB turn limit.' : null,
  ].filter((n): n is string => n !== null);
  const hasBody = group.text !== '' || group.operations.length > 0 || (notes.length > 0 && !s?.elided);
  const className = `activity-group ${group.kind}${group.active ? ' is-active' : ''}`;
  if (!hasBody && !group.active) {
    return <p className={className}>{group.kind === 'reasoning' ? `Thinking · ${group.label}` : group.label}</p>;
  }
  return (
    <Disclosure active={group.active} className={className} summary={groupSummary(group)}>
      {group.text !== '' && <MessageText text={group.text} search={refs.search} />}
      {notes.map((n) => (
        <p key={n} className="muted">
          {n}
        </p>
      ))}
      {group.operations.map((op) => (
        <OperationItem key={op.id} operation={op} shownSurfaces={shownSurfaces} refs={refs} />
      ))}
    </Disclosure>
  );
}

// `shownSurfaces` are the message's surfaces, not repeated under outputs.
export function ActivityList({
  activity,
  shownSurfaces,
  refs,
  labelled,
}: {
  activity: ActivityView;
  shownSurfaces: ReadonlySet<string>;
  refs: Refs;
  labelled?: boolean;
}) {
  const groups = activityGroups(activity);
  if (groups.length === 0) return null;
  return (
    <div className="activity-list" aria-label={labelled ? 'Runtime activity' : undefined}>
      {labelled && <p className="eyebrow">Runtime activity</p>}
      {groups.map((g) => (
        <Group key={g.key} group={g} shownSurfaces={shownSurfaces} refs={refs} />
      ))}
    </div>
  );
}

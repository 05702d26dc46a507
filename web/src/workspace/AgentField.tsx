import { useEffect, useMemo, useRef, useState } from 'react';
import type { ReadyGeneration } from '../conversation/model';
import type { Shell } from '../shell';
import type { JourneyNode } from '../state/registry';
import { inspectTranscript } from '../transcript/load';
import {
  buildAdmissionMap,
  ENVELOPE_LABELS,
  localTime,
  plural,
  PRESENCE,
  type ContextAdmissionMap,
  type ContextPresence,
} from './admission';
import type { DocumentNavigationRequest } from './useWorkspaceTree';
import { WorkspaceBrowser, type AdmissionSlots } from './WorkspaceBrowser';

export const NO_CONVERSATION = 'This Journey has no active Conversation to map.';
export const EVIDENCE_UNREADABLE = "The Conversation's session evidence could not be read. The workspace below is unaffected.";

type MapState = { kind: 'unavailable'; reason: string } | { kind: 'loading' } | { kind: 'ready'; map: ContextAdmissionMap };
type Territory = 'briefing' | 'conversation' | 'sources' | 'instructions';

function useAdmissionMap(invoke: Shell['invoke'], thread: ReadyGeneration | null, root: string | null | undefined): MapState {
  const [state, setState] = useState<MapState>({ kind: 'loading' });
  const ticket = useRef(0);
  const key = thread
    ? [thread.journeyId, thread.threadId, thread.generation, thread.piSessionId, thread.piSessionFile ?? '', root ?? ''].join('\u0000')
    : null;
  const threadRef = useRef(thread);
  threadRef.current = thread;
  useEffect(() => {
    const mine = ++ticket.current;
    const current = threadRef.current;
    if (!current || !current.piSessionFile) {
      setState({ kind: 'unavailable', reason: NO_CONVERSATION });
      return;
    }
    setState({ kind: 'loading' });
    inspectTranscript(invoke, current, 'complete', true).then(
      (inspection) => mine === ticket.current && setState({ kind: 'ready', map: buildAdmissionMap(inspection, root) }),
      () => mine === ticket.current && setState({ kind: 'unavailable', reason: EVIDENCE_UNREADABLE }),
    );
  }, [invoke, key, root]);
  return state;
}

function Marker({ presence }: { presence: ContextPresence }) {
  const p = PRESENCE[presence];
  return (
    <span className={`presence-marker presence-${presence}`} title={p.label} aria-label={p.label} role="img">
      {p.glyph}
    </span>
  );
}

const timeSpan = (first: string, last: string) => (first === last ? localTime(first) : `${localTime(first)} — ${localTime(last)}`);

function Facts({ rows }: { rows: [string, React.ReactNode][] }) {
  return (
    <dl className="admission-facts">
      {rows.map(([term, value]) => (
        <div key={term}>
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

interface FieldProps {
  shell: Shell;
  journey: JourneyNode;
  thread: ReadyGeneration | null;
  conversationTitle?: string;
  navigation: DocumentNavigationRequest | null;
  onNavigationSettled(requestId: number): void;
}

// The Agent Field: the workspace browser with the admission map of the
// conversation shown.
export function AgentField({ shell, journey, thread, conversationTitle, navigation, onNavigationSettled }: FieldProps) {
  const state = useAdmissionMap(shell.invoke, thread, journey.projectPath);
  const [territory, setTerritory] = useState<Territory | null>(null);
  const map = state.kind === 'ready' ? state.map : null;

  const slots = useMemo<AdmissionSlots>(() => {
    const header = (
      <header className="admission-header">
        <p className="eyebrow">Context</p>
        <p className="admission-title">
          {conversationTitle ? `Partial context of Conversation “${conversationTitle}”` : 'Partial context of the active Conversation'}
        </p>
        {state.kind === 'loading' && <p className="muted">Reading admission evidence…</p>}
        {map && (
          <>
            <p className="admission-count">{plural(map.counts.presentNow, 'item', 'items')} evidenced present now</p>
            <p>
              {map.presentNowDerivable
                ? `${map.counts.seenInConversation} more seen in this Conversation`
                : 'This Conversation has not been compacted, so everything seen is still present.'}
            </p>
            {map.reads.length > map.counts.placeableInWorkspace && (
              <p className="muted">
                {map.reads.length - map.counts.placeableInWorkspace} of {plural(map.reads.length, 'read', 'reads')} name material outside
                this workspace, so they carry no marker on the tree.
              </p>
            )}
          </>
        )}
        <p className="muted">Reads performed through shell commands are not detected.</p>
      </header>
    );

    let field: React.ReactNode;
    if (state.kind === 'unavailable')
      field = (
        <div className="admitted-context" aria-label="Admitted context" role="group">
          <h2>Admitted context</h2>
          <strong>Admission evidence unavailable</strong>
          <p className="muted">{state.reason}</p>
        </div>
      );
    else if (state.kind === 'loading')
      field = (
        <div className="admitted-context" aria-label="Admitted context" role="group">
          <h2>Admitted context</h2>
          <p className="muted">Reading admission evidence…</p>
        </div>
      );
    else {
      const m = state.map;
      const readAttachments = m.attachments.filter((a) => a.state === 'read').length;
      const chapters = m.conversation.compactionCount > 0 ? plural(m.conversation.compactionCount, 'chapter', 'chapters') : 'one chapter';
      const territories: { id: Territory; name: string; presence: ContextPresence; detail: string }[] = [
        { id: 'briefing', name: 'Journey briefing', presence: 'available', detail: 'not evidenced' },
        {
          id: 'conversation',
          name: 'Active Conversation',
          presence: m.conversation.entryCount > 0 ? 'present_now' : 'available',
          detail: chapters,
        },
        {
          id: 'sources',
          name: 'Sources',
          presence: readAttachments > 0 ? 'present_now' : 'available',
          detail: m.attachments.length > 0 ? `${readAttachments} of ${m.attachments.length} read` : 'none attached',
        },
        {
          id: 'instructions',
          name: 'Instructions',
          presence: m.instructions.length > 0 ? 'present_now' : 'available',
          detail: plural(m.instructions.length, 'class', 'classes'),
        },
      ];
      field = (
        <div className="admitted-context" aria-label="Admitted context" role="group">
          <h2>Admitted context</h2>
          <div className="territories">
            {territories.map((t) => (
              <button
                key={t.id}
                type="button"
                className="territory"
                aria-pressed={territory === t.id}
                onClick={() => setTerritory(territory === t.id ? null : t.id)}
              >
                <Marker presence={t.presence} />
                <span className="territory-name">{t.name}</span>
                <span className="territory-detail">{t.detail}</span>
              </button>
            ))}
          </div>
          <ul className="presence-legend" aria-label="Presence legend">
            {(['present_now', 'seen_in_conversation', 'available'] as ContextPresence[])
              .filter((p) => p !== 'seen_in_conversation' || m.presentNowDerivable)
              .map((p) => (
                <li key={p}>
                  <Marker presence={p} /> {PRESENCE[p].label}: {PRESENCE[p].legend}
                </li>
              ))}
          </ul>
        </div>
      );
    }

    let page: React.ReactNode | null = null;
    if (map && territory) page = <TerritoryPage territory={territory} map={map} journey={journey} conversationTitle={conversationTitle} />;

    return {
      header,
      field,
      territory: page,
      clearTerritory: () => setTerritory(null),
      presenceOf: (path) => map?.presenceByRelativePath.get(path) ?? 'available',
      marker: (presence) => <Marker presence={presence} />,
      panel: (path) => {
        if (!map) return null;
        const read = map.reads.find((r) => r.relativePath === path);
        return (
          <section className="presence-panel" aria-label="Context presence">
            <h3>Context presence</h3>
            {read ? (
              <>
                <p>
                  <Marker presence={read.presence} /> {PRESENCE[read.presence].label}
                </p>
                <Facts
                  rows={[
                    ['Entry', `Read during ${read.lastReadTurn.kind} “${read.lastReadTurn.text}”`],
                    ['When', localTime(read.lastReadAt)],
                    ['Source', read.relativePath],
                    ['Authority', 'Workspace file'],
                    ...(read.readCount > 1
                      ? ([['Reads', `${read.readCount} times, first at ${localTime(read.firstReadAt)}`]] as [string, string][])
                      : []),
                  ]}
                />
              </>
            ) : (
              <p className="muted">No admission evidence in this Conversation.</p>
            )}
          </section>
        );
      },
    };
  }, [state, map, territory, journey, conversationTitle]);

  return (
    <WorkspaceBrowser shell={shell} journey={journey} navigation={navigation} onNavigationSettled={onNavigationSettled} admission={slots} />
  );
}

function TerritoryPage({
  territory,
  map,
  journey,
  conversationTitle,
}: {
  territory: Territory;
  map: ContextAdmissionMap;
  journey: JourneyNode;
  conversationTitle?: string;
}) {
  let body: React.ReactNode;
  if (territory === 'briefing')
    body = (
      <>
        <h2>Journey briefing</h2>
        <p className="admission-subject">{journey.name || 'This Journey'}</p>
        <p>{journey.description?.trim() ? journey.description : 'This Journey records no briefing text.'}</p>
        <Facts
          rows={[
            ['Entry', 'Available to the agent through Solvan. Admission in this Conversation: not evidenced.'],
            ['Authority', 'Journey registry'],
          ]}
        />
        <p className="muted">
          The turn envelope carries the Journey's authority, not its briefing. The briefing enters only when the agent loads it through
          Solvan during the work, which leaves no durable mark here.
        </p>
      </>
    );
  else if (territory === 'conversation')
    body = (
      <>
        <h2>Active Conversation</h2>
        <p className="admission-subject">{conversationTitle || 'This Conversation'}</p>
        <Facts
          rows={[
            ['Entry', 'Carried by the Conversation as its retained tail and chapter summaries.'],
            ['Entries on this branch', String(map.conversation.entryCount)],
            ['Retained tail', map.conversation.retainedTailEntryId ?? 'The whole branch is retained.'],
          ]}
        />
        <h3>Chapters still carrying continuity</h3>
        {map.conversation.chapters.length === 0 ? (
          <p className="muted">No compaction has closed a chapter yet.</p>
        ) : (
          <ul>
            {map.conversation.chapters.map((c) => (
              <li key={c.firstKeptEntryId}>
                {c.title}
                {c.closedAt && <span className="muted"> · {localTime(c.closedAt)}</span>}
              </li>
            ))}
          </ul>
        )}
      </>
    );
  else if (territory === 'sources')
    body = (
      <>
        <h2>Sources</h2>
        {map.attachments.length === 0 ? (
          <p className="muted">No file has been attached to a turn in this Conversation.</p>
        ) : (
          <>
            <p className="muted">
              An attachment is a reference. The agent decides whether to open it, so being attached is not being read.
            </p>
            <ul className="admission-list">
              {map.attachments.map((a) => (
                <li key={a.path}>
                  <Marker presence={a.state === 'read' ? 'present_now' : 'available'} /> <strong>{a.displayName}</strong>{' '}
                  {a.state === 'read' ? 'Read' : 'Referenced'}
                  <span className="muted">
                    {' '}
                    · {a.relativePath ?? a.path} · {localTime(a.attachedAt)}
                  </span>
                </li>
              ))}
            </ul>
          </>
        )}
      </>
    );
  else
    body = (
      <>
        <h2>Instructions</h2>
        {map.instructions.length === 0 ? (
          <p className="muted">No turn has been recorded in this Conversation yet.</p>
        ) : (
          <>
            <p className="muted">Origin and scope only. The operating text itself is never shown here.</p>
            <ul className="admission-list">
              {map.instructions.map((i) => (
                <li key={i.envelope}>
                  <strong>{ENVELOPE_LABELS[i.envelope] ?? ENVELOPE_LABELS.unknown}</strong> Applied on{' '}
                  {plural(i.turnCount, 'turn', 'turns')}
                  <span className="muted"> · {timeSpan(i.firstAt, i.lastAt)}</span>
                </li>
              ))}
            </ul>
          </>
        )}
      </>
    );
  return (
    <article className="admission-detail" aria-label="Admission detail">
      {body}
    </article>
  );
}

// An agent run row: the assistant messages after a user turn, with their
// actions, surfaces, comments, corrections and interruptions; an older run
// keeps its details behind a toggle.
import { memo, useState } from 'react';
import type { Conversation } from '../conversation/model';
import { CopyActionButton, MESSAGE_COPY, MessageText } from '../text/MessageText';
import { stripTerminalControls as stripTerminal } from '../text/markdown';
import { distinctEvents, isSurfaceKind, type ActivityEvent } from './activity';
import { EventList } from './ImportedActivity';
import { ActivityList, surfaceKey, type ActivityView } from './ActivityList';
import { MessageAttachments } from './Attachments';
import { messageComments, runComments } from './comments';
import { personaAvatar, personaOf } from './markers';
import { plural } from './navigation';
import { recordOf, sameRun, type AgentRunProps } from './runRows';
import { outputSurfaces, shownText } from './shown';
import type { RowRefs } from './viewTypes';

function SurfaceList({ surfaces, refs }: { surfaces: readonly ActivityEvent[]; refs: RowRefs }) {
  return (
    <section className="system-surfaces" aria-label="System Surfaces">
      <p className="eyebrow">System Surfaces</p>
      <EventList events={surfaces} refs={refs} />
    </section>
  );
}

const CORRECTION_WORDS: Record<string, string> = {
  pending: 'Sending correction',
  accepted: 'Correction queued',
  delivered: '✓ Correction reached the agent',
  applied: '✓✓ Correction applied',
  rejected: 'Correction rejected',
  terminally_unconsumed: 'Correction not applied',
};

function Corrections({ conversation, messageIds }: { conversation: Conversation; messageIds: string[] }) {
  const anchors = (conversation.correctionAnchors ?? {}) as Record<string, string>;
  const entries = (
    (conversation.steeringEvidence ?? []) as {
      requestId: string;
      sequence: number;
      assistantMessageId: string;
      status: string;
      text: string;
    }[]
  )
    .filter((e) => messageIds.includes(anchors[e.assistantMessageId] ?? e.assistantMessageId))
    .sort((a, b) => a.sequence - b.sequence);
  if (entries.length === 0) return null;
  return (
    <ul className="corrections" aria-label="Corrections">
      {entries.map((e) => (
        <li key={e.requestId} className={`correction is-${e.status}`}>
          <span className="correction-head">
            ↳ Correction during response · <span className="correction-status">{CORRECTION_WORDS[e.status] ?? e.status}</span>
          </span>
          <span className="correction-text">{e.text}</span>
        </li>
      ))}
    </ul>
  );
}

const STATUS_LINE: Record<string, string> = {
  starting: 'Working',
  working: 'Working',
  completed: 'Completed',
  cancelled: 'Cancelled',
  failed: 'Failed',
};

function Speaker({ persona, children }: { persona: string | undefined; children?: React.ReactNode }) {
  return (
    <span className="speaker">
      <span className={`agent-avatar${persona ? ' is-persona' : ''}`} aria-hidden="true">
        {persona ? personaAvatar(persona) : 'π'}
      </span>
      {persona ?? 'Agent'}
      {children}
    </span>
  );
}

const settled = (record: ActivityView) => record.status !== 'starting' && record.status !== 'working';

export const AgentRun = memo(function AgentRun({
  conversation,
  messages,
  latest,
  refs,
  live,
  badges,
  currentMatch,
  activity,
}: AgentRunProps) {
  const [open, setOpen] = useState(false);
  const answer = messages.at(-1)!;
  const roles = (conversation.agentCommentRoles ?? {}) as Record<string, unknown>;
  const fragments = (conversation.interruptedFragments ?? {}) as Record<string, unknown>;
  const parts = messages.map((m, i) => {
    const shown = shownText(m.content, m.id);
    const record = recordOf(conversation, m.id, live);
    const linked = activity[i] ?? [];
    const fromOutputs = (record?.operations ?? []).flatMap((op) =>
      typeof op.output === 'string' ? outputSurfaces(stripTerminal(op.output), `${m.id}-${op.id}`, m.id).surfaces : [],
    );
    const surfaces = distinctEvents([...linked.filter((e) => isSurfaceKind(e.kind)), ...shown.surfaces, ...fromOutputs]);
    const role = roles[m.id];
    // Comments as the text shows them: without surfaces or the mode block.
    const said = record && { status: record.status, agentComments: (record.agentComments ?? []).map((c) => shownText(c, m.id).text) };
    const comments = messageComments(shown.text, said, typeof role === 'string' ? role : undefined);
    return { message: m, surfaces, others: distinctEvents(linked.filter((e) => !isSurfaceKind(e.kind))), record, comments };
  });
  const { notes, closing } = runComments(
    parts.map((p) => p.comments),
    badges,
  );
  const interrupted = messages.flatMap((m) => {
    const text = fragments[m.id];
    return typeof text === 'string' && text.trim() !== '' ? [{ id: m.id, text }] : [];
  });
  const persona = personaOf(conversation, answer.id, answer.content);
  const badge = badges.at(-1);
  const actions = parts.reduce(
    (n, p) => n + (p.record ? p.record.operations.length + p.record.reasoningSummaries.filter((r) => r.content.trim() !== '').length : 0),
    0,
  );
  const surfaces = distinctEvents(parts.flatMap((p) => p.surfaces));
  const shownKeys = new Set(surfaces.map(surfaceKey));
  const counts = [
    actions > 0 ? plural(actions, 'action', 'actions') : null,
    surfaces.length > 0 ? plural(surfaces.length, 'surface', 'surfaces') : null,
  ].filter((c): c is string => c !== null);
  const collapsed = !latest && counts.length > 0;
  const showDetails = !collapsed || open;
  const liveHere = live && messages.some((m) => m.id === live.messageId) ? live : undefined;
  const records = parts.flatMap((p) => (p.record ? [{ id: p.message.id, record: p.record }] : []));
  // Records that count as actions: an operation, some reasoning, or a run
  // that failed or was cancelled.
  const acting = records.filter(
    ({ record: r }) =>
      r.operations.length > 0 ||
      r.reasoningSummaries.some((x) => x.content.trim() !== '' || x.elided) ||
      r.status === 'failed' ||
      r.status === 'cancelled',
  );
  const copyText = [...notes.map((n) => n.text), ...(closing ? [closing] : [])].join('\n\n');
  return (
    <li
      className={`message assistant agent-run${currentMatch && messages.some((m) => m.id === currentMatch) ? ' is-current-match' : ''}`}
      data-message-id={answer.id}
      data-row={messages[0]!.id}
    >
      <Speaker persona={persona}>
        {badge && (
          <span className={`model-badge${badge.changed ? ' is-changed' : ''}`} title={`Answered by ${badge.label}`}>
            {badge.label}
          </span>
        )}
        {copyText.trim() !== '' && <CopyActionButton text={copyText} labels={MESSAGE_COPY} className="message-copy" />}
      </Speaker>
      {collapsed && (
        <button type="button" className="turn-details-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Hide turn details' : `Show turn details · ${counts.join(' · ')}`}
        </button>
      )}
      {showDetails && (
        <>
          {acting.length > 0 && (
            <section className="agent-actions" aria-label="Agent Actions">
              {acting.map((r) => (
                <div key={r.id} className="run-record">
                  <ActivityList activity={r.record} shownSurfaces={shownKeys} refs={refs} />
                  {settled(r.record) && r.record.status !== 'completed' && (
                    <p className="run-status-line">
                      {STATUS_LINE[r.record.status] ?? r.record.status}
                      {r.record.terminalMessage && ` · ${r.record.terminalMessage}`}
                    </p>
                  )}
                </div>
              ))}
            </section>
          )}
          {surfaces.length > 0 && <SurfaceList surfaces={surfaces} refs={refs} />}
        </>
      )}
      {(notes.length > 0 || closing) && (
        <section className="agent-comments" aria-label="Agent Comments">
          {notes.length > 0 && (
            <div className="progress-notes">
              <p className="eyebrow">Agent progress notes</p>
              <ol aria-label="Agent progress notes">
                {notes.map((note, i) => (
                  <li key={i} className="agent-comment trail">
                    {note.continuedBy && (
                      <span className="model-badge is-changed" title={`Continued by ${note.continuedBy}`}>
                        {note.continuedBy}
                      </span>
                    )}
                    <MessageText text={note.text} {...refs} copyCode />
                  </li>
                ))}
              </ol>
            </div>
          )}
          {closing && (
            <div className="agent-comment closing">
              <MessageText text={closing} {...refs} copyCode />
            </div>
          )}
        </section>
      )}
      {!closing && liveHere && !settled(liveHere.activity) && (
        <p className="run-waiting muted">
          <span className="live-dot" aria-hidden="true" /> Waiting for the agent…
        </p>
      )}
      <Corrections conversation={conversation} messageIds={messages.map((m) => m.id)} />
      {interrupted.length > 0 && (
        <section className="interrupted" aria-label="Interrupted">
          <p className="eyebrow">Interrupted</p>
          {interrupted.map((f) => (
            <div key={f.id} className="interrupted-fragment" data-message-id={f.id}>
              <MessageText text={f.text} {...refs} />
            </div>
          ))}
        </section>
      )}
      {messages.map((m) => (m.attachments?.length ? <MessageAttachments key={m.id} attachments={m.attachments} /> : null))}
      <EventList events={parts.flatMap((p) => p.others)} refs={refs} label="Message activity" />
    </li>
  );
}, sameRun);

// The conversation column: rows of user turns and agent runs, chapter
// separators, the earlier-history control, search, the turn navigator,
// the chapter index, following the latest content and "Back to latest".
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Conversation, ConversationMessage } from '../conversation/model';
import { CopyActionButton, MESSAGE_COPY, MessageText, type LocalReferenceHandler } from '../text/MessageText';
import { stripTerminalControls as stripTerminal } from '../text/markdown';
import { Dialog } from '../app/Dialog';
import { extractSurfaces, type Surface } from './surfaces';
import {
  followsAt,
  loadedChapters,
  omittedChaptersSentence,
  plural,
  searchMatches,
  searchStatus,
  turnSnippet,
  type Chapter,
} from './navigation';

type Row = { kind: 'user'; message: ConversationMessage } | { kind: 'run'; messages: ConversationMessage[] };

export function conversationRows(conversation: Conversation): Row[] {
  const dividers = (conversation.chapterDividers ?? {}) as Record<string, unknown>;
  const rows: Row[] = [];
  for (const message of conversation.messages) {
    const last = rows.at(-1);
    if (message.role !== 'assistant') rows.push({ kind: 'user', message });
    else if (last?.kind === 'run' && !(message.id in dividers)) last.messages.push(message);
    else rows.push({ kind: 'run', messages: [message] });
  }
  return rows;
}

interface Operation {
  id: string;
  name: string;
  kind?: string;
  status: string;
  arguments?: unknown;
  output?: unknown;
  isError?: boolean;
}
interface Reasoning {
  id: string;
  content: string;
  status: string;
  truncated?: boolean;
  elided?: boolean;
}
export interface ActivityView {
  status: string;
  operations: Operation[];
  reasoningSummaries: Reasoning[];
  terminalMessage?: string;
}

// The live run's activity, shown under its assistant message.
export interface LiveActivity {
  messageId: string;
  activity: ActivityView;
  modelLabel?: string;
}

function recordOf(conversation: Conversation, messageId: string, live: LiveActivity | undefined): ActivityView | undefined {
  if (live && live.messageId === messageId) return live.activity;
  const evidence = (conversation.terminalAgentActionEvidence ?? {}) as Record<string, { projection?: ActivityView }>;
  if (evidence[messageId]?.projection) return evidence[messageId].projection;
  const rebuilt = (conversation.reconstructedAgentActions ?? {}) as Record<string, ActivityView>;
  return rebuilt[messageId];
}

// An operation's first string argument, folded and shortened to 58.
export function argumentSummary(value: unknown): string {
  let first: unknown = value;
  if (Array.isArray(value)) first = value[0];
  else if (value && typeof value === 'object') first = Object.values(value)[0];
  if (first === undefined) return '';
  const text = stripTerminal(typeof first === 'string' ? first : JSON.stringify(first) ?? '').replace(/\s+/gu, ' ').trim();
  return text.length > 58 ? `${text.slice(0, 29)}…${text.slice(-28)}` : text;
}

const STATUS_WORDS: Record<string, string> = {
  preparing: 'preparing',
  running: 'running',
  completed: 'done',
  failed: 'failed',
  interrupted: 'interrupted',
};

function OperationItem({ operation }: { operation: Operation }) {
  const prefix = operation.kind === 'skill' ? 'Skill · ' : operation.kind === 'compaction' ? 'Pi · ' : '';
  const summary = operation.kind === 'skill' ? '' : argumentSummary(operation.arguments);
  const output = typeof operation.output === 'string' ? stripTerminal(operation.output) : operation.output === undefined ? '' : JSON.stringify(operation.output, null, 2);
  return (
    <details className={`operation is-${operation.status}`}>
      <summary>
        <span className="operation-name">
          {prefix}
          {operation.name}
          {summary && ` · ${summary}`}
        </span>
        <span className="operation-status">{STATUS_WORDS[operation.status] ?? operation.status}</span>
      </summary>
      <p className="eyebrow">Arguments</p>
      <pre className="terminal">{typeof operation.arguments === 'string' ? operation.arguments : JSON.stringify(operation.arguments ?? {}, null, 2)}</pre>
      <p className="eyebrow">{operation.isError ? 'Error' : 'Output'}</p>
      <pre className="terminal">{output.trim() === '' ? 'No output' : output}</pre>
    </details>
  );
}

function reasoningLabel(content: string): string {
  const plain = content.replace(/\*\*|__/gu, '').trim();
  if (!plain.includes('\n') && plain.length <= 120) return plain;
  const first = plain.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';
  if (first.length <= 80) return first;
  const sentence = /^(.*?[.!?])(\s|$)/u.exec(first)?.[1];
  if (sentence && sentence.length <= 80) return sentence;
  return `${first.slice(0, 79).trim()}…`;
}

// Reasoning groups, each taking the operations that follow it.
function ActivityList({ activity }: { activity: ActivityView }) {
  const active = activity.status === 'starting' || activity.status === 'working';
  return (
    <div className="activity-list" aria-label="Runtime activity">
      {activity.reasoningSummaries.map((summary) => (
        <details key={summary.id} className="reasoning" open={active && summary.status === 'streaming'}>
          <summary>
            Thinking · {summary.elided ? 'further reasoning elided at the turn limit' : reasoningLabel(summary.content)}
            {summary.status === 'streaming' ? ' · running' : summary.content.length >= 1024 ? ` · ${(summary.content.length / 1024).toFixed(1)} KB` : ''}
          </summary>
          <MessageText text={summary.content} />
          {summary.truncated && <p className="muted">Reasoning truncated at the 8 KB block limit.</p>}
        </details>
      ))}
      {activity.operations.map((operation) => (
        <OperationItem key={operation.id} operation={operation} />
      ))}
    </div>
  );
}

function SurfaceList({ surfaces }: { surfaces: Surface[] }) {
  return (
    <section className="system-surfaces" aria-label="System Surfaces">
      <p className="eyebrow">System Surfaces</p>
      {surfaces.map((surface) => (
        <details key={surface.id} className="imported-event">
          <summary>
            <span className="event-kind">Oskel</span> {surface.title}
          </summary>
          <pre className="terminal">{surface.content}</pre>
        </details>
      ))}
    </section>
  );
}

interface RowRefs {
  basePath?: string;
  onLocalReference?: LocalReferenceHandler;
  search?: string;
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
  const entries = ((conversation.steeringEvidence ?? []) as { requestId: string; sequence: number; assistantMessageId: string; status: string; text: string }[])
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

interface AgentRunProps {
  conversation: Conversation;
  messages: ConversationMessage[];
  latest: boolean;
  refs: RowRefs;
  live: LiveActivity | undefined;
  previousLabel: string | undefined;
  currentMatch: string | undefined;
}

// A run row renders again only when what it shows of the conversation
// changed: its messages, their models, activity and corrections, the live
// activity when it is this row's, the search mark when it is in this row.
function sameRun(a: AgentRunProps, b: AgentRunProps): boolean {
  if (a.latest !== b.latest || a.refs !== b.refs || a.previousLabel !== b.previousLabel) return false;
  if (a.messages.length !== b.messages.length || a.messages.some((m, i) => m !== b.messages[i])) return false;
  const ids = b.messages.map((m) => m.id);
  const mine = (live: LiveActivity | undefined) => (live && ids.includes(live.messageId) ? live : undefined);
  if (mine(a.live) !== mine(b.live)) return false;
  const match = (id: string | undefined) => (id && ids.includes(id) ? id : undefined);
  if (match(a.currentMatch) !== match(b.currentMatch)) return false;
  const member = (c: Conversation, key: 'responseModels' | 'terminalAgentActionEvidence' | 'reconstructedAgentActions' | 'correctionAnchors', id: string) =>
    ((c[key] ?? {}) as Record<string, unknown>)[id];
  for (const id of ids) {
    for (const key of ['responseModels', 'terminalAgentActionEvidence', 'reconstructedAgentActions', 'correctionAnchors'] as const) {
      if (member(a.conversation, key, id) !== member(b.conversation, key, id)) return false;
    }
  }
  if (a.conversation.steeringEvidence !== b.conversation.steeringEvidence) {
    const of = (c: Conversation) => ((c.steeringEvidence ?? []) as { assistantMessageId?: string }[]).filter((e) => ids.includes(e.assistantMessageId ?? ''));
    const x = of(a.conversation);
    const y = of(b.conversation);
    if (x.length !== y.length || x.some((e, i) => e !== y[i])) return false;
  }
  return true;
}

const AgentRun = memo(function AgentRun({ conversation, messages, latest, refs, live, previousLabel, currentMatch }: AgentRunProps) {
  const [open, setOpen] = useState(false);
  const answer = messages.at(-1)!;
  const models = (conversation.responseModels ?? {}) as Record<string, { provider: string; model: string }>;
  const model = models[answer.id];
  const label = live?.messageId === answer.id && live.modelLabel ? live.modelLabel : model ? `${model.provider}/${model.model}` : undefined;
  const parts = messages.map((m) => {
    const { text, surfaces } = extractSurfaces(m.content, m.id);
    const record = recordOf(conversation, m.id, live);
    const outputSurfaces = (record?.operations ?? []).flatMap((op) =>
      typeof op.output === 'string' ? extractSurfaces(op.output, `${m.id}-${op.id}`).surfaces : [],
    );
    return { message: m, text, surfaces: [...surfaces, ...outputSurfaces], record };
  });
  const actions = parts.reduce(
    (n, p) => n + (p.record ? p.record.operations.length + p.record.reasoningSummaries.filter((r) => r.content.trim() !== '').length : 0),
    0,
  );
  const surfaces = parts.flatMap((p) => p.surfaces);
  const counts = [actions > 0 ? plural(actions, 'action', 'actions') : null, surfaces.length > 0 ? plural(surfaces.length, 'surface', 'surfaces') : null].filter(
    (c): c is string => c !== null,
  );
  const collapsed = !latest && counts.length > 0;
  const showDetails = !collapsed || open;
  const liveHere = live && messages.some((m) => m.id === live.messageId) ? live : undefined;
  const trail = parts.slice(0, -1);
  const closing = parts.at(-1)!;
  return (
    <li className={`message assistant agent-run${currentMatch && messages.some((m) => m.id === currentMatch) ? ' is-current-match' : ''}`} data-message-id={answer.id}>
      <span className="speaker">
        <span className="agent-avatar" aria-hidden="true">
          π
        </span>
        Agent
        {label && (
          <span className={`model-badge${previousLabel && previousLabel !== label ? ' is-changed' : ''}`} title={`Answered by ${label}`}>
            {label}
          </span>
        )}
      </span>
      {trail.map((p) =>
        p.text.trim() === '' ? null : (
          <div key={p.message.id} className="agent-comment trail" data-message-id={p.message.id}>
            <MessageText text={p.text} {...refs} copyCode />
          </div>
        ),
      )}
      {collapsed && (
        <button type="button" className="turn-details-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Hide turn details' : `Show turn details · ${counts.join(' · ')}`}
        </button>
      )}
      {showDetails && (
        <>
          {parts.map((p) => (p.record && (p.record.operations.length > 0 || p.record.reasoningSummaries.length > 0) ? <ActivityList key={p.message.id} activity={p.record} /> : null))}
          {surfaces.length > 0 && <SurfaceList surfaces={surfaces} />}
        </>
      )}
      <Corrections conversation={conversation} messageIds={messages.map((m) => m.id)} />
      {closing.text.trim() !== '' ? (
        <div className="agent-comment closing">
          <MessageText text={closing.text} {...refs} copyCode />
        </div>
      ) : liveHere ? (
        <p className="run-waiting muted">
          <span className="live-dot" aria-hidden="true" /> Waiting for the agent…
        </p>
      ) : null}
      {liveHere && liveHere.activity.status !== 'starting' && liveHere.activity.status !== 'working' && (
        <p className="run-status-line">
          {STATUS_LINE[liveHere.activity.status] ?? liveHere.activity.status}
          {liveHere.activity.terminalMessage && ` · ${liveHere.activity.terminalMessage}`}
        </p>
      )}
      {answer.content.trim() !== '' && <CopyActionButton text={closing.text} labels={MESSAGE_COPY} className="message-copy" />}
    </li>
  );
}, sameRun);

const UserRow = memo(function UserRow({ message, name, refs, current }: { message: ConversationMessage; name: string; refs: RowRefs; current: boolean }) {
  return (
    <li className={`message user${current ? ' is-current-match' : ''}`} data-message-id={message.id}>
      <span className="speaker">{name || 'You'}</span>
      <MessageText text={message.content} {...refs} preserveLineBreaks />
      {message.content.trim() !== '' && <CopyActionButton text={message.content} labels={MESSAGE_COPY} className="message-copy" />}
    </li>
  );
});

function ChapterSeparator({ divider }: { divider: { title: string; closedAt?: string } }) {
  const date = divider.closedAt ? new Date(divider.closedAt).toLocaleDateString(undefined, { dateStyle: 'medium' }) : null;
  return (
    <li className="chapter-separator" role="separator" aria-label={`Chapter closed: ${divider.title}`}>
      <span className="eyebrow">Chapter closed</span> <span className="chapter-title">{divider.title}</span>
      {date && <span className="chapter-date"> · {date}</span>}
    </li>
  );
}

export interface EarlierHistory {
  omitted: number;
  loading: boolean;
  error: boolean;
  load(): void;
}

export interface ConversationViewProps {
  conversation: Conversation;
  person: { name: string };
  refs: { basePath?: string; onLocalReference?: LocalReferenceHandler };
  earlier: EarlierHistory;
  live?: LiveActivity;
  streaming: boolean;
  runActive: boolean;
  searchOpen: boolean;
  onCloseSearch(): void;
  turnsOpen: boolean;
  onCloseTurns(): void;
  chaptersOpen: boolean;
  onCloseChapters(): void;
  // The chapters of the session's segment manifest, when it has them.
  manifestChapters?: Chapter[] | null;
  // Changes when the Journey changes: following starts again.
  followKey: string;
}

export function ConversationView(props: ConversationViewProps) {
  const { conversation, earlier } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const anchor = useRef<{ id: string; offset: number } | null>(null);
  const [awayFromEnd, setAwayFromEnd] = useState(false);
  const [query, setQuery] = useState('');
  const [position, setPosition] = useState(0);

  const matches = useMemo(() => (props.searchOpen ? searchMatches(conversation.messages, query) : []), [props.searchOpen, conversation.messages, query]);
  const currentMatch = matches.length > 0 ? matches[Math.min(position, matches.length - 1)]!.messageId : undefined;

  const elementOf = useCallback((id: string) => {
    const root = scroller.current;
    if (!root) return null;
    return [...root.querySelectorAll<HTMLElement>('[data-message-id]')].find((el) => el.dataset.messageId === id) ?? null;
  }, []);
  const scrollToMiddle = useCallback(
    (id: string) => {
      const el = elementOf(id);
      if (!el) return;
      following.current = false;
      el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    },
    [elementOf],
  );

  const takeAnchor = useCallback(() => {
    const root = scroller.current;
    if (!root) return;
    const top = root.getBoundingClientRect().top;
    for (const el of root.querySelectorAll<HTMLElement>('.message-list > [data-message-id]')) {
      const box = el.getBoundingClientRect();
      if (box.bottom > top) {
        anchor.current = { id: el.dataset.messageId!, offset: box.top - top };
        return;
      }
    }
    anchor.current = null;
  }, []);

  // A new Journey or a started turn: follow again.
  useEffect(() => {
    following.current = true;
    setAwayFromEnd(false);
  }, [props.followKey, props.runActive]);

  // After each content change: follow the end, or keep the reading anchor.
  useLayoutEffect(() => {
    const root = scroller.current;
    if (!root) return;
    if (following.current) {
      if (typeof end.current?.scrollIntoView === 'function') end.current.scrollIntoView({ block: 'end', behavior: props.streaming ? 'auto' : 'smooth' });
      return;
    }
    if (props.streaming || !anchor.current) return;
    const el = elementOf(anchor.current.id);
    if (!el) {
      takeAnchor();
      return;
    }
    const moved = el.getBoundingClientRect().top - root.getBoundingClientRect().top - anchor.current.offset;
    if (Math.abs(moved) >= 1) root.scrollTop += moved;
  }, [conversation, props.live, props.streaming, elementOf, takeAnchor]);

  const onScroll = () => {
    const root = scroller.current;
    if (!root) return;
    following.current = followsAt(root);
    setAwayFromEnd(!following.current);
    takeAnchor();
  };

  const backToLatest = () => {
    following.current = true;
    setAwayFromEnd(false);
    end.current?.scrollIntoView?.({ block: 'end', behavior: 'smooth' });
  };

  const rows = useMemo(() => conversationRows(conversation), [conversation]);
  const dividers = (conversation.chapterDividers ?? {}) as Record<string, { title: string; closedAt?: string }>;
  const lastRun = rows.map((r, i) => (r.kind === 'run' ? i : -1)).filter((i) => i >= 0).at(-1);
  const refs = useMemo(() => ({ ...props.refs, search: props.searchOpen ? query : undefined }), [props.refs, props.searchOpen, query]);
  const loaded = useMemo(() => loadedChapters(conversation, earlier.omitted + 1), [conversation, earlier.omitted]);
  const chapters = props.manifestChapters ?? loaded;

  const models = (conversation.responseModels ?? {}) as Record<string, { provider: string; model: string }>;
  let previousLabel: string | undefined;
  const items = rows.flatMap((row, index) => {
    const first = row.kind === 'user' ? row.message : row.messages[0]!;
    const out = [];
    if (dividers[first.id]) out.push(<ChapterSeparator key={`${first.id}-divider`} divider={dividers[first.id]!} />);
    if (row.kind === 'user') {
      out.push(<UserRow key={first.id} message={first} name={props.person.name} refs={refs} current={currentMatch === first.id} />);
    } else {
      const answer = row.messages.at(-1)!;
      out.push(
        <AgentRun
          key={first.id}
          conversation={conversation}
          messages={row.messages}
          latest={index === lastRun}
          refs={refs}
          live={props.live}
          previousLabel={previousLabel}
          currentMatch={currentMatch}
        />,
      );
      const m = models[answer.id];
      if (m) previousLabel = `${m.provider}/${m.model}`;
    }
    return out;
  });

  const move = (step: number) => {
    if (matches.length === 0) return;
    const next = (position + step + matches.length) % matches.length;
    setPosition(next);
    scrollToMiddle(matches[next]!.messageId);
  };

  const userTurns = conversation.messages.filter((m) => m.role === 'user');

  return (
    <div className="conversation-view">
      {props.searchOpen && (
        <section className="search-panel" role="search" aria-label="Search loaded Conversation content">
          <label htmlFor="conversation-search" className="eyebrow">
            Search loaded Conversation content
          </label>
          <div className="search-row">
            <input
              id="conversation-search"
              className="text-field"
              type="search"
              placeholder="Find text in this Conversation"
              aria-label="Find text in this Conversation"
              autoFocus
              value={query}
              onChange={(event) => {
                setQuery(event.target.value);
                setPosition(0);
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter') move(event.shiftKey ? -1 : 1);
                if (event.key === 'Escape') props.onCloseSearch();
              }}
            />
            <button type="button" className="secondary-button" disabled={matches.length === 0} onClick={() => move(-1)}>
              Previous
            </button>
            <button type="button" className="secondary-button" disabled={matches.length === 0} onClick={() => move(1)}>
              Next
            </button>
            <button type="button" className="secondary-button" aria-label="Close search" onClick={props.onCloseSearch}>
              ✕
            </button>
          </div>
          <p className="search-status" role="status">
            {searchStatus(query, matches.length, Math.min(position, Math.max(matches.length - 1, 0)))}
          </p>
          {earlier.omitted > 0 && (
            <p className="muted">
              {omittedChaptersSentence(earlier.omitted)}{' '}
              <button type="button" className="link-button" disabled={earlier.loading} onClick={earlier.load}>
                {earlier.loading ? 'Loading earlier history…' : 'Load earlier history'}
              </button>
            </p>
          )}
        </section>
      )}
      {props.turnsOpen && (
        <nav className="turn-navigator" aria-label="User turns">
          <p className="eyebrow">User turns, from newest to oldest.</p>
          <ol>
            {[...userTurns].reverse().map((m) => {
              const n = userTurns.indexOf(m) + 1;
              const snippet = turnSnippet(m.content);
              return (
                <li key={m.id}>
                  <button
                    type="button"
                    aria-label={`Go to user turn ${n}: ${snippet}`}
                    onClick={() => {
                      props.onCloseTurns();
                      scrollToMiddle(m.id);
                    }}
                  >
                    <span className="turn-number">{n}</span> {snippet}
                  </button>
                </li>
              );
            })}
          </ol>
        </nav>
      )}
      <div className="conversation-scroll" ref={scroller} onScroll={onScroll} data-following={awayFromEnd ? 'false' : 'true'}>
        {(earlier.omitted > 0 || earlier.error) && conversation.messages.length > 0 && (
          <section className="earlier-history" aria-label="Earlier history">
            <p className="eyebrow">Earlier history</p>
            <p>
              {earlier.error
                ? 'Earlier history could not be verified. The current chapter remains available.'
                : `${earlier.omitted} earlier ${earlier.omitted === 1 ? 'chapter' : 'chapters'} available.`}
            </p>
            {earlier.omitted > 0 && (
              <button type="button" className="secondary-button" disabled={earlier.loading || props.runActive} onClick={earlier.load}>
                {earlier.loading ? 'Loading earlier chapters…' : `Load ${earlier.omitted} earlier ${earlier.omitted === 1 ? 'chapter' : 'chapters'}`}
              </button>
            )}
          </section>
        )}
        <ol className="message-list">{items}</ol>
        <div ref={end} className="conversation-end" />
      </div>
      {awayFromEnd && conversation.messages.length > 0 && (
        <button type="button" className="back-to-latest" title="Back to latest" aria-label="Return to the latest turn" onClick={backToLatest}>
          ↓ Back to latest
        </button>
      )}
      {props.chaptersOpen && (
        <ChapterIndex
          chapters={chapters}
          earlier={earlier}
          onClose={props.onCloseChapters}
          onGo={(chapter) => {
            props.onCloseChapters();
            if (chapter.openingMessageId) scrollToMiddle(chapter.openingMessageId);
          }}
        />
      )}
    </div>
  );
}

function chapterDates(chapter: Chapter): string {
  const medium = (at: string) => new Date(at).toLocaleDateString(undefined, { dateStyle: 'medium' });
  if (chapter.openedAt && chapter.closedAt) return `${medium(chapter.openedAt)} – ${medium(chapter.closedAt)}`;
  if (chapter.closedAt) return medium(chapter.closedAt);
  if (chapter.openedAt) return `Since ${medium(chapter.openedAt)}`;
  return '';
}

function ChapterEntry({ chapter, earlier, onGo }: { chapter: Chapter; earlier: EarlierHistory; onGo(c: Chapter): void }) {
  const body = (
    <>
      <span className="chapter-number">{chapter.number}</span>
      <span className="chapter-text">
        <span className="chapter-title">{chapter.title}</span>
        {chapter.status === 'current' && <span className="chapter-current"> · current</span>}
        <span className="chapter-meta">
          {chapterDates(chapter)} · {plural(chapter.turnCount, 'turn', 'turns')}
        </span>
      </span>
    </>
  );
  if (chapter.openingMessageId) {
    return (
      <button type="button" className="chapter-entry" aria-label={`Go to chapter ${chapter.number}: ${chapter.title}`} onClick={() => onGo(chapter)}>
        {body}
      </button>
    );
  }
  if (earlier.omitted > 0) {
    return (
      <button
        type="button"
        className="chapter-entry"
        aria-label={`Load earlier history to reach chapter ${chapter.number}: ${chapter.title}`}
        title={earlier.loading ? 'Loading earlier history…' : 'Not loaded yet. Select to load earlier history.'}
        disabled={earlier.loading}
        onClick={earlier.load}
      >
        {body}
      </button>
    );
  }
  return (
    <div className="chapter-entry" title="Not in the loaded transcript">
      {body}
    </div>
  );
}

function ChapterIndex({ chapters, earlier, onClose, onGo }: { chapters: Chapter[]; earlier: EarlierHistory; onClose(): void; onGo(c: Chapter): void }) {
  const list = (items: Chapter[]) => (
    <ol className="chapter-list">
      {items.map((c) => (
        <li key={c.number}>
          <ChapterEntry chapter={c} earlier={earlier} onGo={onGo} />
        </li>
      ))}
    </ol>
  );
  return (
    <Dialog label="Chapters" className="chapter-index" onDismiss={onClose}>
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Chapters</p>
          <h2>Chapter index</h2>
        </div>
        <button type="button" className="secondary-button" onClick={onClose}>
          Close
        </button>
      </header>
      <p>
        A long Conversation is compacted as it grows: the agent summarizes what came before and continues from that summary. Each compaction closes a
        chapter, named by the goal it was working on. Select one to move the reading there.
      </p>
      {chapters.length === 0 ? (
        <p className="muted">This Conversation is still one chapter.</p>
      ) : chapters.length >= 7 ? (
        <>
          <h3>Most recent</h3>
          {list(chapters.slice(-3).reverse())}
          <h3>All chapters</h3>
          {list(chapters)}
        </>
      ) : (
        list(chapters)
      )}
      {earlier.omitted > 0 && (
        <button type="button" className="secondary-button" disabled={earlier.loading} onClick={earlier.load}>
          {earlier.loading ? 'Loading earlier chapters…' : `Load ${earlier.omitted} earlier ${earlier.omitted === 1 ? 'chapter' : 'chapters'}`}
        </button>
      )}
    </Dialog>
  );
}

// The conversation column: rows of user turns and agent runs, chapter
// separators, the earlier-history control, search, the turn navigator,
// the chapter index, following the latest content and "Back to latest".
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Conversation, ConversationMessage } from '../conversation/model';
import { CopyActionButton, MESSAGE_COPY, MessageText, type LocalReferenceHandler } from '../text/MessageText';
import { stripTerminalControls as stripTerminal } from '../text/markdown';
import { Dialog } from '../ui/Dialog';
import { PersonAvatar } from '../ui/PersonButton';
import './view.css';
import { distinctEvents, isSurfaceKind, linkedActivity, unlinkedActivity, type ActivityEvent } from './activity';
import { EventList, ImportedContext } from './ImportedActivity';
import { ActivityList, surfaceKey, type ActivityView } from './ActivityList';
import { MessageAttachments } from './Attachments';
import { messageComments, modelBadges, runComments, type Badge } from './comments';
import { personaAvatar, personaOf } from './markers';
import { outputSurfaces, shownText } from './shown';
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
import {
  aroundRange,
  ESTIMATED_ROW_PX,
  rangeAt,
  rowIndex,
  rowOffsets,
  tailRange,
  WINDOW_FROM,
  type RowIndex,
  type RowRange,
} from './windowing';

// An attribute selector's string for any id.
const quoted = (text: string) => `"${text.replace(/["\\]/gu, '\\$&').replace(/\n/gu, '\\a ')}"`;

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

function SurfaceList({ surfaces, refs }: { surfaces: readonly ActivityEvent[]; refs: RowRefs }) {
  return (
    <section className="system-surfaces" aria-label="System Surfaces">
      <p className="eyebrow">System Surfaces</p>
      <EventList events={surfaces} refs={refs} />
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

interface AgentRunProps {
  conversation: Conversation;
  messages: ConversationMessage[];
  latest: boolean;
  refs: RowRefs;
  live: LiveActivity | undefined;
  // Each message's model badge.
  badges: readonly (Badge | undefined)[];
  currentMatch: string | undefined;
  // The imported events naming each of the run's messages, in order.
  activity: readonly (readonly ActivityEvent[])[];
}

const RUN_MEMBERS = [
  'responseModels',
  'responsePersonas',
  'terminalAgentActionEvidence',
  'reconstructedAgentActions',
  'correctionAnchors',
  'agentCommentRoles',
  'interruptedFragments',
] as const;

const sameBadge = (x: Badge | undefined, y: Badge | undefined) => x?.label === y?.label && x?.changed === y?.changed;

// A run row renders again only when what it shows of the conversation
// changed: its messages, their models, activity and corrections, the live
// activity when it is this row's, the search mark when it is in this row.
function sameRun(a: AgentRunProps, b: AgentRunProps): boolean {
  if (a.latest !== b.latest || a.refs !== b.refs) return false;
  if (a.badges.length !== b.badges.length || a.badges.some((x, i) => !sameBadge(x, b.badges[i]))) return false;
  if (a.activity.length !== b.activity.length || a.activity.some((events, i) => events !== b.activity[i])) return false;
  if (a.messages.length !== b.messages.length || a.messages.some((m, i) => m !== b.messages[i])) return false;
  const ids = b.messages.map((m) => m.id);
  const mine = (live: LiveActivity | undefined) => (live && ids.includes(live.messageId) ? live : undefined);
  if (mine(a.live) !== mine(b.live)) return false;
  const match = (id: string | undefined) => (id && ids.includes(id) ? id : undefined);
  if (match(a.currentMatch) !== match(b.currentMatch)) return false;
  const member = (c: Conversation, key: (typeof RUN_MEMBERS)[number], id: string) => ((c[key] ?? {}) as Record<string, unknown>)[id];
  for (const id of ids) {
    for (const key of RUN_MEMBERS) {
      if (member(a.conversation, key, id) !== member(b.conversation, key, id)) return false;
    }
  }
  if (a.conversation.steeringEvidence !== b.conversation.steeringEvidence) {
    const of = (c: Conversation) =>
      ((c.steeringEvidence ?? []) as { assistantMessageId?: string }[]).filter((e) => ids.includes(e.assistantMessageId ?? ''));
    const x = of(a.conversation);
    const y = of(b.conversation);
    if (x.length !== y.length || x.some((e, i) => e !== y[i])) return false;
  }
  return true;
}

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

const AgentRun = memo(function AgentRun({ conversation, messages, latest, refs, live, badges, currentMatch, activity }: AgentRunProps) {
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

// The user's avatar image, else the initial of the name.
function UserAvatar({ person, avatar }: { person: ViewPerson; avatar: string | null | undefined }) {
  const initial = person.initial || (person.name ? String.fromCodePoint(person.name.codePointAt(0)!).toLocaleUpperCase() : 'Y');
  return <PersonAvatar person={{ name: person.name, initial }} avatar={avatar ?? null} className="user-avatar" />;
}

const UserRow = memo(function UserRow({
  message,
  name,
  initial,
  avatar,
  refs,
  current,
  activity,
}: {
  message: ConversationMessage;
  // Strings, so the row keeps its memo while the person object is rebuilt.
  name: string;
  initial: string | undefined;
  avatar: string | null | undefined;
  refs: RowRefs;
  current: boolean;
  activity: readonly ActivityEvent[];
}) {
  const shown = useMemo(() => shownText(message.content, message.id), [message.content, message.id]);
  const events = distinctEvents([...shown.surfaces, ...activity]);
  return (
    <li className={`message user${current ? ' is-current-match' : ''}`} data-message-id={message.id} data-row={message.id}>
      {shown.text.trim() !== '' && (
        <>
          <span className="speaker">
            <UserAvatar person={{ name, initial }} avatar={avatar} />
            {name || 'You'}
          </span>
          <MessageText text={shown.text} {...refs} preserveLineBreaks />
          <CopyActionButton text={shown.text} labels={MESSAGE_COPY} className="message-copy" />
        </>
      )}
      <MessageAttachments attachments={message.attachments} />
      <EventList events={events} refs={refs} label="Message activity" />
    </li>
  );
});

function ChapterSeparator({ row, divider }: { row: string; divider: { title: string; closedAt?: string } }) {
  const date = divider.closedAt ? new Date(divider.closedAt).toLocaleDateString(undefined, { dateStyle: 'medium' }) : null;
  return (
    <li className="chapter-separator" role="separator" aria-label={`Chapter closed: ${divider.title}`} data-row={row}>
      <span className="eyebrow">Chapter closed</span> <span className="chapter-title">{divider.title}</span>
      {date && <span className="chapter-date"> · {date}</span>}
    </li>
  );
}

export interface ViewPerson {
  name: string;
  initial?: string;
}

export interface EarlierHistory {
  omitted: number;
  loading: boolean;
  error: boolean;
  load(): void;
}

export interface ConversationViewProps {
  conversation: Conversation;
  person: ViewPerson;
  // The user's avatar image as a data URL; without one the initial shows.
  avatar?: string | null;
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
  // The row read at the top: its offset from the column's top at the
  // column's scroll position then.
  const anchor = useRef<{ id: string; offset: number; scrollTop: number } | null>(null);
  const [awayFromEnd, setAwayFromEnd] = useState(false);
  const [query, setQuery] = useState('');
  const [position, setPosition] = useState(0);
  // Rows rendered of a long conversation; null while at the end.
  const [range, setRange] = useState<RowRange | null>(null);
  // Measured row heights by row key, and by row of the current rows with
  // the offsets of the rows made of them.
  const heights = useRef(new Map<string, number>());
  const sizes = useRef<{ index: RowIndex; heights: Float64Array; offsets: Float64Array; stale: boolean } | null>(null);
  const lastIndex = useRef<RowIndex | null>(null);
  // The list's gap between rows: a row takes its height and one gap.
  const rowGap = useRef(0);
  const list = useRef<HTMLOListElement>(null);
  const reveal = useRef<string | null>(null);
  // Whether the end was scrolled to since the conversation opened, whether
  // a smooth scroll to the end is on its way, and the column's scroll
  // position at the last scroll event or scroll to the end.
  const opened = useRef(false);
  const heading = useRef(false);
  const lastTop = useRef(0);
  const toEnd = useCallback((behavior: ScrollBehavior) => {
    if (typeof end.current?.scrollIntoView !== 'function') return;
    end.current.scrollIntoView({ block: 'end', behavior });
    heading.current = behavior === 'smooth';
    lastTop.current = scroller.current?.scrollTop ?? 0;
  }, []);

  // The turn list belongs to the conversation it lists: showing another
  // one closes it, and so does Escape outside a dialog.
  const closeTurns = useRef(props.onCloseTurns);
  closeTurns.current = props.onCloseTurns;
  useEffect(() => () => closeTurns.current(), [props.followKey]);
  useEffect(() => {
    if (!props.turnsOpen) return;
    const escape = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (event.target instanceof Element && event.target.closest('[role="dialog"], [role="alertdialog"], [role="menu"]')) return;
      closeTurns.current();
    };
    document.addEventListener('keydown', escape);
    return () => document.removeEventListener('keydown', escape);
  }, [props.turnsOpen]);

  // The same rows while only the messages' content changes.
  const rows = useMemo(
    () => rowIndex(conversation.messages, conversation.chapterDividers, lastIndex.current),
    [conversation.messages, conversation.chapterDividers],
  );
  lastIndex.current = rows;
  const { rowOf } = rows;
  const windowed = rows.count > WINDOW_FROM;
  const shownRange = !windowed
    ? { start: 0, end: rows.count }
    : range === null
      ? tailRange(rows.count)
      : { start: Math.min(range.start, rows.count - 1), end: Math.min(Math.max(range.end, range.start + 1), rows.count) };
  const rowMessages = (row: number) => conversation.messages.slice(rows.starts[row]!, rows.ends[row]!);
  // The offsets of the rows by their measured, else estimated, heights.
  const offsets = () => {
    let known = sizes.current;
    if (!known || known.index !== rows) {
      const measured = new Float64Array(rows.count);
      for (let i = 0; i < rows.count; i += 1) measured[i] = heights.current.get(rows.keys[i]!) ?? ESTIMATED_ROW_PX;
      known = { index: rows, heights: measured, offsets: rowOffsets(measured), stale: false };
      sizes.current = known;
    } else if (known.stale) {
      known.offsets = rowOffsets(known.heights);
      known.stale = false;
    }
    return known.offsets;
  };

  const matches = useMemo(
    () => (props.searchOpen ? searchMatches(conversation.messages, query) : []),
    [props.searchOpen, conversation.messages, query],
  );
  const currentMatch = matches.length > 0 ? matches[Math.min(position, matches.length - 1)]!.messageId : undefined;

  const elementOf = useCallback(
    (id: string) => scroller.current?.querySelector<HTMLElement>(`[data-message-id=${quoted(id)}]`) ?? null,
    [],
  );
  // The message's own element, else the row that holds it.
  const targetOf = (id: string) => {
    const own = elementOf(id);
    if (own) return own;
    const index = rowOf.get(id);
    const key = index === undefined ? undefined : rows.keys[index]!;
    return key === undefined
      ? null
      : (list.current?.querySelector<HTMLElement>(`:scope > [data-row=${quoted(key)}][data-message-id]`) ?? null);
  };
  // A message outside the rendered rows is rendered first, then scrolled to
  // at once.
  const scrollToMiddle = (id: string) => {
    const el = targetOf(id);
    following.current = false;
    if (el) {
      el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
      return;
    }
    const index = rowOf.get(id);
    if (index === undefined) return;
    reveal.current = id;
    setRange(aroundRange(index, rows.count));
  };

  const takeAnchor = useCallback(() => {
    const root = scroller.current;
    if (!root) return;
    const top = root.getBoundingClientRect().top;
    for (const el of root.querySelectorAll<HTMLElement>('.message-list > [data-message-id]')) {
      const box = el.getBoundingClientRect();
      if (box.bottom > top) {
        anchor.current = { id: el.dataset.messageId!, offset: box.top - top, scrollTop: root.scrollTop };
        return;
      }
    }
    anchor.current = null;
  }, []);

  // A new Journey or a started turn: follow again; a new Journey opens at
  // its end at once, in the render that shows it.
  useEffect(() => {
    following.current = true;
    setAwayFromEnd(false);
    setRange(null);
  }, [props.followKey, props.runActive]);
  useLayoutEffect(() => {
    opened.current = false;
    following.current = true;
  }, [props.followKey]);

  // While following, the end stays in view as the rows' layout settles
  // (rows measured, text laid out after its fonts) between content changes.
  useEffect(() => {
    const root = scroller.current;
    if (!root || typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(() => {
      if (following.current && reveal.current === null) toEnd('auto');
    });
    if (list.current) observer.observe(list.current);
    observer.observe(root);
    return () => observer.disconnect();
  }, [toEnd]);

  // Rendered rows keep their measured heights for the spacers.
  useLayoutEffect(() => {
    if (!windowed || !list.current) return;
    const measured = new Map<string, number>();
    const gap = parseFloat(getComputedStyle(list.current).rowGap) || 0;
    rowGap.current = gap;
    for (const el of list.current.querySelectorAll<HTMLElement>(':scope > [data-row]')) {
      const height = el.getBoundingClientRect().height;
      if (height > 0) measured.set(el.dataset.row!, (measured.get(el.dataset.row!) ?? 0) + height + gap);
    }
    offsets();
    const known = sizes.current!;
    for (const [key, height] of measured) {
      heights.current.set(key, height);
      const row = rowOf.get(key);
      if (row !== undefined && rows.keys[row] === key && Math.abs(known.heights[row]! - height) >= 0.5) {
        known.heights[row] = height;
        known.stale = true;
      }
    }
  });

  // A message asked for by navigation, now rendered.
  useLayoutEffect(() => {
    if (reveal.current === null) return;
    const el = targetOf(reveal.current);
    reveal.current = null;
    el?.scrollIntoView?.({ block: 'center', behavior: 'auto' });
  });

  // After each content change: follow the end, or keep the reading anchor.
  useLayoutEffect(() => {
    const root = scroller.current;
    if (!root) return;
    if (following.current) {
      toEnd(props.streaming || !opened.current ? 'auto' : 'smooth');
      opened.current = true;
      return;
    }
    if (props.streaming || !anchor.current || reveal.current !== null) return;
    const el = elementOf(anchor.current.id);
    if (!el) {
      takeAnchor();
      return;
    }
    // Where the row would be had only the person's scrolling since moved it.
    const expected = anchor.current.offset - (root.scrollTop - anchor.current.scrollTop);
    const moved = el.getBoundingClientRect().top - root.getBoundingClientRect().top - expected;
    if (Math.abs(moved) >= 1) root.scrollTop += moved;
    anchor.current = { ...anchor.current, offset: expected, scrollTop: root.scrollTop };
  }, [conversation, props.live, props.streaming, elementOf, takeAnchor, shownRange.start, toEnd]);

  const onScroll = () => {
    const root = scroller.current;
    if (!root) return;
    // While a smooth scroll to the end is on its way, a scroll towards the
    // end is its own: only scrolling up leaves the end.
    const own = heading.current && following.current && root.scrollTop >= lastTop.current;
    lastTop.current = root.scrollTop;
    if (!own) following.current = followsAt(root);
    if (!own || followsAt(root)) heading.current = false;
    setAwayFromEnd(!following.current);
    takeAnchor();
    if (!windowed || reveal.current !== null) return;
    if (following.current) {
      setRange(null);
      return;
    }
    const listTop = list.current ? list.current.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop : 0;
    const next = rangeAt(offsets(), root.scrollTop - listTop, root.scrollTop - listTop + root.clientHeight);
    setRange((current) => (current && current.start === next.start && current.end === next.end ? current : next));
  };

  const backToLatest = () => {
    following.current = true;
    setAwayFromEnd(false);
    setRange(null);
    toEnd('smooth');
  };

  // What the rows' shape decides is worked out again only when it changes,
  // not for each streamed delta.
  const grouped = useMemo(
    () => ({ unlinked: unlinkedActivity(conversation) }),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- worked out again when the rows change, not for each streamed delta
    [conversation.importedActivity, rows],
  );
  const dividers = (conversation.chapterDividers ?? {}) as Record<string, { title: string; closedAt?: string }>;
  const lastRun = rows.lastRun;
  const { basePath, onLocalReference } = props.refs;
  const refs = useMemo(
    () => ({ basePath, onLocalReference, search: props.searchOpen ? query : undefined }),
    [basePath, onLocalReference, props.searchOpen, query],
  );
  const loaded = useMemo(
    () => loadedChapters(conversation, earlier.omitted + 1),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the rows change exactly when the loaded chapters can
    [rows, earlier.omitted],
  );
  const chapters = props.manifestChapters ?? loaded;

  const liveId = props.live?.messageId;
  const liveLabel = props.live?.modelLabel;
  const badges = useMemo(
    () => modelBadges(conversation.messages, conversation, liveId === undefined ? undefined : { messageId: liveId, modelLabel: liveLabel }),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- worked out again when the rows change, not for each streamed delta
    [rows, conversation.responseModels, liveId, liveLabel],
  );
  const items: React.ReactNode[] = [];
  for (let index = shownRange.start; index < shownRange.end; index += 1) {
    const messages = rowMessages(index);
    const first = messages[0]!;
    if (dividers[first.id]) items.push(<ChapterSeparator key={`${first.id}-divider`} row={first.id} divider={dividers[first.id]!} />);
    if (rows.user[index]) {
      items.push(
        <UserRow
          key={first.id}
          message={first}
          name={props.person.name}
          initial={props.person.initial}
          avatar={props.avatar}
          refs={refs}
          current={currentMatch === first.id}
          activity={linkedActivity(conversation, first.id)}
        />,
      );
    } else {
      items.push(
        <AgentRun
          key={first.id}
          conversation={conversation}
          messages={messages}
          latest={index === lastRun}
          refs={refs}
          live={props.live}
          badges={messages.map((m) => badges.get(m.id))}
          currentMatch={currentMatch}
          activity={messages.map((m) => linkedActivity(conversation, m.id))}
        />,
      );
    }
  }
  const spans = windowed ? offsets() : null;
  // A spacer stands in for rows and all but one of their gaps: it has its own.
  const above = spans ? Math.max(0, spans[shownRange.start]! - rowGap.current) : 0;
  const below = spans ? Math.max(0, spans[rows.count]! - spans[shownRange.end]! - rowGap.current) : 0;

  const move = (step: number) => {
    if (matches.length === 0) return;
    const next = (position + step + matches.length) % matches.length;
    setPosition(next);
    scrollToMiddle(matches[next]!.messageId);
  };

  const userTurns = useMemo(
    () => (props.turnsOpen ? conversation.messages.filter((m) => m.role === 'user') : []),
    [props.turnsOpen, conversation.messages],
  );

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
            {userTurns.map((_, i) => {
              const n = userTurns.length - i;
              const m = userTurns[n - 1]!;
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
                    <UserAvatar person={props.person} avatar={props.avatar} />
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
                {earlier.loading
                  ? 'Loading earlier chapters…'
                  : `Load ${earlier.omitted} earlier ${earlier.omitted === 1 ? 'chapter' : 'chapters'}`}
              </button>
            )}
          </section>
        )}
        <ImportedContext events={grouped.unlinked} refs={refs} />
        <ol className="message-list" ref={list}>
          {above > 0 && <li className="rows-spacer" aria-hidden="true" style={{ height: above }} />}
          {items}
          {below > 0 && <li className="rows-spacer" aria-hidden="true" style={{ height: below }} />}
        </ol>
        <div ref={end} className="conversation-end" />
      </div>
      {awayFromEnd && conversation.messages.length > 0 && (
        <button
          type="button"
          className="back-to-latest"
          title="Back to latest"
          aria-label="Return to the latest turn"
          onClick={backToLatest}
        >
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
      <button
        type="button"
        className="chapter-entry"
        aria-label={`Go to chapter ${chapter.number}: ${chapter.title}`}
        onClick={() => onGo(chapter)}
      >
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

function ChapterIndex({
  chapters,
  earlier,
  onClose,
  onGo,
}: {
  chapters: Chapter[];
  earlier: EarlierHistory;
  onClose(): void;
  onGo(c: Chapter): void;
}) {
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
        A long Conversation is compacted as it grows: the agent summarizes what came before and continues from that summary. Each compaction
        closes a chapter, named by the goal it was working on. Select one to move the reading there.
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
          {earlier.loading
            ? 'Loading earlier chapters…'
            : `Load ${earlier.omitted} earlier ${earlier.omitted === 1 ? 'chapter' : 'chapters'}`}
        </button>
      )}
    </Dialog>
  );
}

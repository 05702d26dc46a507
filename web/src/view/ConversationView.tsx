// The conversation column: rows of user turns and agent runs, chapter
// separators, the earlier-history control, search, the turn navigator,
// the chapter index, following the latest content and "Back to latest".
import { useMemo, useState } from 'react';
import type { Conversation } from '../conversation/model';
import type { LocalReferenceHandler } from '../text/MessageText';
import './view.css';
import { linkedActivity, unlinkedActivity } from './activity';
import { AgentRun } from './AgentRun';
import { ChapterIndex } from './ChapterIndex';
import { modelBadges } from './comments';
import { ImportedContext } from './ImportedActivity';
import { loadedChapters, searchMatches, type Chapter } from './navigation';
import { SearchPanel } from './SearchPanel';
import { TurnNavigator, useTurnsClosing } from './TurnNavigator';
import { useRowWindow } from './useRowWindow';
import { ChapterSeparator, UserRow } from './UserRow';
import type { EarlierHistory, LiveActivity, ViewPerson } from './viewTypes';

export type { EarlierHistory, LiveActivity, ViewPerson } from './viewTypes';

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
  const [query, setQuery] = useState('');
  const [position, setPosition] = useState(0);
  useTurnsClosing(props.turnsOpen, props.onCloseTurns, props.followKey);
  const { scroller, end, list, rows, shownRange, above, below, awayFromEnd, onScroll, backToLatest, scrollToMiddle } = useRowWindow({
    conversation,
    followKey: props.followKey,
    runActive: props.runActive,
    streaming: props.streaming,
    live: props.live,
  });
  const rowMessages = (row: number) => conversation.messages.slice(rows.starts[row]!, rows.ends[row]!);

  const matches = useMemo(
    () => (props.searchOpen ? searchMatches(conversation.messages, query) : []),
    [props.searchOpen, conversation.messages, query],
  );
  const currentMatch = matches.length > 0 ? matches[Math.min(position, matches.length - 1)]!.messageId : undefined;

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

  const move = (step: number) => {
    if (matches.length === 0) return;
    const next = (position + step + matches.length) % matches.length;
    setPosition(next);
    scrollToMiddle(matches[next]!.messageId);
  };

  return (
    <div className="conversation-view">
      {props.searchOpen && (
        <SearchPanel
          query={query}
          onQuery={(next) => {
            setQuery(next);
            setPosition(0);
          }}
          count={matches.length}
          position={position}
          onMove={move}
          onClose={props.onCloseSearch}
          earlier={earlier}
        />
      )}
      {props.turnsOpen && (
        <TurnNavigator
          messages={conversation.messages}
          person={props.person}
          avatar={props.avatar}
          onGo={(id) => {
            props.onCloseTurns();
            scrollToMiddle(id);
          }}
        />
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

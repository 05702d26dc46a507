// A user turn's row, the user's avatar, and the separator where a chapter
// closed.
import { memo, useMemo } from 'react';
import type { ConversationMessage } from '../conversation/model';
import { CopyActionButton, MESSAGE_COPY, MessageText } from '../text/MessageText';
import { PersonAvatar } from '../ui/PersonButton';
import { distinctEvents, type ActivityEvent } from './activity';
import { EventList } from './ImportedActivity';
import { MessageAttachments } from './Attachments';
import { shownText } from './shown';
import type { RowRefs, ViewPerson } from './viewTypes';

// The user's avatar image, else the initial of the name.
export function UserAvatar({ person, avatar }: { person: ViewPerson; avatar: string | null | undefined }) {
  const initial = person.initial || (person.name ? String.fromCodePoint(person.name.codePointAt(0)!).toLocaleUpperCase() : 'Y');
  return <PersonAvatar person={{ name: person.name, initial }} avatar={avatar ?? null} className="user-avatar" />;
}

export const UserRow = memo(function UserRow({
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

export function ChapterSeparator({ row, divider }: { row: string; divider: { title: string; closedAt?: string } }) {
  const date = divider.closedAt ? new Date(divider.closedAt).toLocaleDateString(undefined, { dateStyle: 'medium' }) : null;
  return (
    <li className="chapter-separator" role="separator" aria-label={`Chapter closed: ${divider.title}`} data-row={row}>
      <span className="eyebrow">Chapter closed</span> <span className="chapter-title">{divider.title}</span>
      {date && <span className="chapter-date"> · {date}</span>}
    </li>
  );
}

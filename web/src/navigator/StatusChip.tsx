// A row's status chip, and the one polite announcement of the rows whose
// status changed.
import { useEffect, useRef, useState } from 'react';
import { STATUS_TEXT, type NavigatorRow } from './navigator';
import type { RowStatus } from './status';

const spokenStatus = (name: string, status: RowStatus) =>
  `${name} ${STATUS_TEXT[status.status].spoken}${status.nested ? ' in a conversation' : ''}`;

// A row's first status after its outcome was read is not announced.
export function useStatusAnnouncement(rows: NavigatorRow[], statuses: Record<string, RowStatus>): string {
  const seen = useRef(new Map<string, string>());
  const [announcement, setAnnouncement] = useState('');
  const spoken = rows
    .filter((row) => statuses[row.node.id]?.read)
    .map((row) => [row.node.id, spokenStatus(row.node.name, statuses[row.node.id]!)] as const);
  const key = spoken.map(([id, text]) => `${id}\u0000${text}`).join('\u0001');
  useEffect(() => {
    const changed = spoken.filter(([id, text]) => seen.current.has(id) && seen.current.get(id) !== text).map(([, text]) => text);
    for (const [id, text] of spoken) seen.current.set(id, text);
    if (changed.length > 0) setAnnouncement(`${changed.join('. ')}.`);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- announces on a change of the spoken statuses only
  }, [key]);
  return announcement;
}

// Work in one of the Journey's conversations is a button that goes to it.
export function StatusChip({ name, status, onGo }: { name: string; status: RowStatus; onGo?: () => void }) {
  const text = STATUS_TEXT[status.status];
  const label = spokenStatus(name, status);
  if (status.nested && onGo) {
    return (
      <button
        type="button"
        className={`status-chip is-${status.status} is-nested is-go`}
        aria-label={`Go to the conversation working in ${name}`}
        title={`${text.title} in a conversation — go to it`}
        onClick={(event) => {
          event.stopPropagation();
          onGo();
        }}
        // The row's own keys select the Journey; this button's go to the conversation.
        onKeyDown={(event) => event.stopPropagation()}
      >
        <span aria-hidden="true">{text.glyph}</span>
      </button>
    );
  }
  return (
    <span
      className={`status-chip is-${status.status}${status.nested ? ' is-nested' : ''}`}
      role="img"
      aria-label={label}
      title={text.title}
    >
      <span aria-hidden="true">{text.glyph}</span>
    </span>
  );
}

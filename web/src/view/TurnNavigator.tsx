// The list of the user's turns, newest first, each a button that moves the
// reading there; and what closes it.
import { useEffect, useMemo, useRef } from 'react';
import type { ConversationMessage } from '../conversation/model';
import { turnSnippet } from './navigation';
import { UserAvatar } from './UserRow';
import type { ViewPerson } from './viewTypes';

// The turn list belongs to the conversation it lists: showing another one
// closes it, and so does Escape outside a dialog.
export function useTurnsClosing(turnsOpen: boolean, onCloseTurns: () => void, followKey: string) {
  const closeTurns = useRef(onCloseTurns);
  closeTurns.current = onCloseTurns;
  useEffect(() => () => closeTurns.current(), [followKey]);
  useEffect(() => {
    if (!turnsOpen) return;
    const escape = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (event.target instanceof Element && event.target.closest('[role="dialog"], [role="alertdialog"], [role="menu"]')) return;
      closeTurns.current();
    };
    document.addEventListener('keydown', escape);
    return () => document.removeEventListener('keydown', escape);
  }, [turnsOpen]);
}

export function TurnNavigator({
  messages,
  person,
  avatar,
  onGo,
}: {
  messages: readonly ConversationMessage[];
  person: ViewPerson;
  avatar: string | null | undefined;
  onGo(messageId: string): void;
}) {
  const userTurns = useMemo(() => messages.filter((m) => m.role === 'user'), [messages]);
  return (
    <nav className="turn-navigator" aria-label="User turns">
      <p className="eyebrow">User turns, from newest to oldest.</p>
      <ol>
        {userTurns.map((_, i) => {
          const n = userTurns.length - i;
          const m = userTurns[n - 1]!;
          const snippet = turnSnippet(m.content);
          return (
            <li key={m.id}>
              <button type="button" aria-label={`Go to user turn ${n}: ${snippet}`} onClick={() => onGo(m.id)}>
                <UserAvatar person={person} avatar={avatar} />
                <span className="turn-number">{n}</span> {snippet}
              </button>
            </li>
          );
        })}
      </ol>
    </nav>
  );
}

// The menu of one entry in a Journey's conversation list: the source actions
// of a Solvan history entry, rename, hide or reveal, hide the others and
// delete. Arrow keys move between its items; Escape closes it and gives the
// focus back to the entry's row.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { sourceActions, type ConversationListEntry } from './catalog';
import { menuStep } from './entryList';

export interface MenuAt {
  entry: ConversationListEntry;
  x: number;
  y: number;
  row: HTMLElement;
}

interface EntryMenuProps {
  menu: MenuAt;
  others: number;
  hidden: boolean;
  disabled: boolean;
  onClose(focusRow: boolean): void;
  onHandoff(): void;
  onTerminal(): void;
  onRename(): void;
  onVisibility(hidden: boolean): void;
  onHideOthers(): void;
  onDelete(): void;
}

export function EntryMenu({ menu, others, hidden, disabled, onClose, ...act }: EntryMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const { entry } = menu;
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLElement>('[role="menuitem"]:not([disabled])')?.focus();
  }, []);
  useEffect(() => {
    const outside = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) onClose(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);
  const choose = (action: () => void) => () => {
    onClose(false);
    action();
  };
  const solvan = entry.kind === 'solvan_history';
  const sources = sourceActions(entry);
  const item = (label: string, action: () => void, options: { title?: string; danger?: boolean; off?: boolean } = {}) => (
    <button
      type="button"
      role="menuitem"
      className={options.danger ? 'danger' : undefined}
      title={options.title}
      disabled={options.off ?? disabled}
      onClick={choose(action)}
    >
      {label}
    </button>
  );
  return (
    <div
      ref={ref}
      className="menu entry-menu"
      role="menu"
      aria-label={`${entry.title} options`}
      style={{ position: 'fixed', left: menu.x, top: menu.y }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          onClose(true);
          return;
        }
        const items = [...event.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')];
        const next = menuStep(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
        if (next >= 0) {
          event.preventDefault();
          items[next]?.focus();
        }
      }}
    >
      {solvan && (
        <>
          {item('Continue in new Desktop Conversation', act.onHandoff, { off: disabled || !sources.includes('create_agent_handoff') })}
          {item('Continue with recalled context in Terminal', act.onTerminal, {
            off: disabled || !sources.includes('open_terminal_recall'),
          })}
          {item('Rename in Solvan…', act.onRename, { off: disabled || !sources.includes('rename_in_solvan') })}
        </>
      )}
      {!solvan && item('Rename Conversation…', act.onRename)}
      {hidden
        ? item('Reveal in List', () => act.onVisibility(true), { title: "Puts it back in this Journey's conversation list.", off: false })
        : item('Hide from List (can be revealed)', () => act.onVisibility(false), {
            title: 'Only hides it from this list. Nothing is deleted, and you can reveal it again.',
            off: false,
          })}
      {others > 0 &&
        item(`Hide Other ${others} (can be revealed)`, act.onHideOthers, {
          title: 'Only hides them from this list. Nothing is deleted, and each one can be revealed.',
          off: false,
        })}
      {!solvan && (
        <>
          <hr role="separator" />
          {item('Delete Conversation…', act.onDelete, { danger: true })}
        </>
      )}
    </div>
  );
}

// A Journey row's menu: pin, and the administrations of the row. The arrow
// keys move between its items; Escape closes it and gives the focus back to
// the row.
import { useEffect, useRef } from 'react';
import type { AdministrationMode, NavigatorRow } from './navigator';

export interface MenuState {
  journeyId: string;
  x: number;
  y: number;
  row: HTMLElement;
}

// The menu at the pointer, or near the row's top left corner, kept inside
// the window.
export function menuAt(journeyId: string, row: HTMLElement, at?: { x: number; y: number }): MenuState {
  const box = row.getBoundingClientRect();
  const x = Math.min(at?.x ?? box.left + 24, window.innerWidth - 290);
  const y = Math.min(at?.y ?? box.top + 24, window.innerHeight - 150);
  return { journeyId, x, y, row };
}

export function RowMenu({
  menu,
  row,
  busy,
  onClose,
  onPin,
  onAdminister,
}: {
  menu: MenuState;
  row: NavigatorRow;
  busy: boolean;
  onClose(focus: boolean): void;
  onPin(): void;
  onAdminister?(mode: AdministrationMode, journeyId: string | null): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('[role^="menuitem"]:not([disabled])')?.focus();
    const outside = (event: PointerEvent) => {
      if (!ref.current?.contains(event.target as Node)) onClose(false);
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [onClose]);
  const admin = (mode: AdministrationMode) => () => {
    onClose(false);
    onAdminister?.(mode, row.node.id);
  };
  const off = busy || !onAdminister;
  return (
    <div
      ref={ref}
      className="menu journey-row-menu"
      role="menu"
      aria-label="Journey options"
      style={{ left: menu.x, top: menu.y }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          onClose(true);
          return;
        }
        const items = [...event.currentTarget.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])')];
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next =
          event.key === 'ArrowDown' ? (at + 1) % items.length : event.key === 'ArrowUp' ? (at - 1 + items.length) % items.length : -1;
        if (next >= 0) {
          event.preventDefault();
          items[next]!.focus();
        }
      }}
    >
      <button
        type="button"
        role="menuitemcheckbox"
        aria-checked={row.pinned}
        onClick={() => {
          onPin();
          onClose(true);
        }}
      >
        {row.pinned ? 'Unpin Journey' : 'Pin Journey'}
      </button>
      <button type="button" role="menuitem" disabled={off} onClick={admin('edit')}>
        Edit Journey…
      </button>
      <button type="button" role="menuitem" disabled={off} onClick={admin('create')}>
        Create Journey…
      </button>
      <button type="button" role="menuitem" disabled={off} onClick={admin('move')}>
        Move Journey…
      </button>
      <button
        type="button"
        role="menuitem"
        className="is-danger"
        disabled={off || row.hasChildren}
        title={row.hasChildren ? 'Move or delete child Journeys first.' : 'Permanently delete this empty Journey.'}
        onClick={admin('delete')}
      >
        Delete Journey…
      </button>
    </div>
  );
}

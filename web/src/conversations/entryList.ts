// What a Journey's conversation list shows, worked out from its entries and
// their state: each entry's second line, the part shown before "Show more",
// the status sentence and where an entry's menu opens.
import { workingSummaryOf, type ConversationListEntry, type EntryWork, type ListView } from './catalog';
import type { ConversationListState } from './useConversationLists';

// Entries shown before "Show more".
export const SHOWN_AT_ONCE = 6;

export const messageCount = (n: number) => n.toLocaleString();
const mediumDate = (at: string) => new Date(at).toLocaleDateString(undefined, { dateStyle: 'medium' });

// `text`, followed by `summary` when there is one.
export const withSummary = (text: string, summary: string, separator = ' · ') => (summary ? `${text}${separator}${summary}` : text);

export function entryLine(entry: ConversationListEntry, flags: { hidden?: boolean; filtered?: boolean } = {}): string {
  let line =
    entry.kind === 'desktop_conversation'
      ? `Desktop · ${entry.messageCount === 0 ? 'Not started' : `${messageCount(entry.messageCount)} messages`}`
      : `Solvan · ${messageCount(entry.messageCount)} messages · ${mediumDate(entry.updatedAt)}`;
  if (flags.hidden) line += ' · Hidden';
  if (flags.filtered) line += ' · Filtered out';
  return line;
}

export interface ShownPart {
  visible: ListView['visible'];
  // Visible entries left for "Show more".
  notShown: number;
  // Whether the "Show more" / "Show less" button is offered.
  canExpand: boolean;
  notShownSummary: string;
  hiddenSummary: string;
}

export function shownPart(view: ListView, showAll: boolean, work: Readonly<Record<string, EntryWork>>): ShownPart {
  const visible = showAll ? view.visible : view.visible.slice(0, SHOWN_AT_ONCE);
  const notShown = view.visible.length - visible.length;
  return {
    visible,
    notShown,
    canExpand: (notShown > 0 || showAll) && view.visible.length > SHOWN_AT_ONCE,
    notShownSummary: workingSummaryOf(
      view.visible.slice(visible.length).map((v) => v.entry),
      work,
    ),
    hiddenSummary: workingSummaryOf(view.hidden, work),
  };
}

const isLoading = (state: ConversationListState | undefined) => !state || state.status === 'idle' || state.status === 'loading';

// The list's status sentence, or null when the entries speak for themselves.
export function listStatus(state: ConversationListState | undefined): string | null {
  if (!state || isLoading(state)) return 'Loading conversations…';
  if (state.status === 'error') return state.error ?? 'Conversations are unavailable.';
  if (state.entries.length === 0) return 'No additional conversations yet.';
  return null;
}

const MENU_WIDTH = 290;
const MENU_HEIGHT = 150;

// Where an entry's menu opens: at the pointer, kept inside the window, or
// under the row when opened from the keyboard.
export function menuPlacement(
  row: { left: number; bottom: number },
  pointer: { x: number; y: number } | undefined,
  viewport: { width: number; height: number },
): { x: number; y: number } {
  const x = pointer ? Math.min(pointer.x, viewport.width - MENU_WIDTH) : row.left + 20;
  const y = pointer ? Math.min(pointer.y, viewport.height - MENU_HEIGHT) : row.bottom + 4;
  return { x: Math.max(0, x), y: Math.max(0, y) };
}

// The item an arrow key moves the focus to, wrapping at either end (from no
// item, `at` -1: the first or the last); -1 for any other key.
export function menuStep(key: string, at: number, items: number): number {
  if (key === 'ArrowDown') return (at + 1) % items;
  if (key === 'ArrowUp') return at < 0 ? items - 1 : (at - 1 + items) % items;
  return -1;
}

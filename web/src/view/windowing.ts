// Which rows of a long conversation are rendered: those near the visible
// part of the column, the rest stood in for by spacers of their height.

// Conversations of fewer rows render whole.
export const WINDOW_FROM = 120;
// Rows rendered at the end while following the latest content.
export const TAIL_ROWS = 40;
// Rows rendered around a message scrolled to.
export const AROUND_ROWS = 20;
// Rows rendered beyond the visible part, in pixels, on each side.
export const OVERSCAN_PX = 1500;
// The height of a row not measured yet.
export const ESTIMATED_ROW_PX = 160;

export interface RowRange {
  start: number;
  end: number;
}

export const tailRange = (count: number): RowRange => ({ start: Math.max(0, count - TAIL_ROWS), end: count });

export function aroundRange(index: number, count: number): RowRange {
  const start = Math.max(0, index - AROUND_ROWS);
  return { start, end: Math.min(count, Math.max(index + AROUND_ROWS, start + 2 * AROUND_ROWS)) };
}

// Where each row begins in the list: offsets[i] is the height of the rows
// before row i, offsets[count] the height of them all.
export function rowOffsets(heights: ArrayLike<number>): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i += 1) offsets[i + 1] = offsets[i]! + heights[i]!;
  return offsets;
}

// The first row whose bound (`offsets[row + shift]`) passes `at` (> when
// `strictly`, else >=); the row count when none does.
function firstPast(offsets: Float64Array, shift: number, at: number, strictly: boolean): number {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    const bound = offsets[middle + shift]!;
    if (strictly ? bound > at : bound >= at) high = middle;
    else low = middle + 1;
  }
  return low;
}

// The rows that cover [top, bottom] of the list (in list pixels) widened by
// the overscan, found in the offsets of rowOffsets.
export function rangeAt(offsets: Float64Array, top: number, bottom: number): RowRange {
  const end = firstPast(offsets, 0, bottom + OVERSCAN_PX, false);
  let start = firstPast(offsets, 1, top - OVERSCAN_PX, true);
  if (start >= end) start = Math.max(0, end - 1);
  return { start, end };
}

// The same for rows of the given heights.
export const rangeFor = (heights: readonly number[], top: number, bottom: number): RowRange => rangeAt(rowOffsets(heights), top, bottom);

// The rows of a conversation: each user message its own row, the assistant
// messages after it one run row, a chapter divider opening a new one. Rows
// are index ranges of the messages, so the rows of a conversation whose
// messages changed only in content (a streamed answer) are the same rows.
export interface RowIndex {
  count: number;
  user: boolean[];
  // Each row's first message and the message after its last.
  starts: Int32Array;
  ends: Int32Array;
  // Each row's key: the id of its first message.
  keys: string[];
  // The row of each message id.
  rowOf: Map<string, number>;
  lastRun: number | undefined;
  // What the rows were made of.
  shape: { ids: string[]; roles: string[]; times: string[]; dividers: unknown };
}

interface Shaped {
  id: string;
  role: string;
  createdAt: string;
}

function sameShape(index: RowIndex, messages: readonly Shaped[], dividers: unknown): boolean {
  const { ids, roles, times } = index.shape;
  if (index.shape.dividers !== dividers || ids.length !== messages.length) return false;
  for (let i = 0; i < messages.length; i += 1) {
    const m = messages[i]!;
    if (m.id !== ids[i] || m.role !== roles[i] || m.createdAt !== times[i]) return false;
  }
  return true;
}

// The rows of `messages`; `previous` itself when they are the same rows.
export function rowIndex(messages: readonly Shaped[], dividers: unknown, previous?: RowIndex | null): RowIndex {
  if (previous && sameShape(previous, messages, dividers)) return previous;
  const divided = (dividers ?? {}) as Record<string, unknown>;
  const starts: number[] = [];
  const user: boolean[] = [];
  const keys: string[] = [];
  const rowOf = new Map<string, number>();
  const shape = {
    ids: new Array<string>(messages.length),
    roles: new Array<string>(messages.length),
    times: new Array<string>(messages.length),
    dividers,
  };
  let lastRun: number | undefined;
  for (let i = 0; i < messages.length; i += 1) {
    const m = messages[i]!;
    shape.ids[i] = m.id;
    shape.roles[i] = m.role;
    shape.times[i] = m.createdAt;
    const inRun = m.role === 'assistant' && user.length > 0 && !user[user.length - 1] && !(m.id in divided);
    if (!inRun) {
      starts.push(i);
      user.push(m.role !== 'assistant');
      keys.push(m.id);
      if (m.role === 'assistant') lastRun = user.length - 1;
    }
    rowOf.set(m.id, user.length - 1);
  }
  const count = starts.length;
  const ends = new Int32Array(count);
  for (let r = 0; r < count; r += 1) ends[r] = r + 1 < count ? starts[r + 1]! : messages.length;
  return { count, user, starts: Int32Array.from(starts), ends, keys, rowOf, lastRun, shape };
}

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

// The rows that cover [top, bottom] of the list (in list pixels) widened by
// the overscan; `heights` holds each row's height.
export function rangeFor(heights: readonly number[], top: number, bottom: number): RowRange {
  let y = 0;
  let start = heights.length;
  let end = heights.length;
  for (let i = 0; i < heights.length; i += 1) {
    const next = y + heights[i]!;
    if (start === heights.length && next > top - OVERSCAN_PX) start = i;
    if (y >= bottom + OVERSCAN_PX) {
      end = i;
      break;
    }
    y = next;
  }
  if (start >= end) start = Math.max(0, end - 1);
  return { start, end };
}

export const sumHeights = (heights: readonly number[], from: number, to: number) => {
  let total = 0;
  for (let i = from; i < to; i += 1) total += heights[i]!;
  return total;
};

// The rows a long conversation renders and where its column is scrolled:
// the rows near the visible part, spacers of the measured (else estimated)
// heights of the rest, following the end, the row being read held in place
// as content changes, and a message brought into view on request.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Conversation } from '../conversation/model';
import { followsAt } from './navigation';
import { quoted } from './selectors';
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

export interface RowWindowInput {
  conversation: Conversation;
  // Changes when the Journey changes: following starts again.
  followKey: string;
  // A started turn follows again too.
  runActive: boolean;
  streaming: boolean;
  // The live run's activity; a change is a content change.
  live: unknown;
}

export function useRowWindow({ conversation, followKey, runActive, streaming, live }: RowWindowInput) {
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // The row read at the top: its offset from the column's top at the
  // column's scroll position then.
  const anchor = useRef<{ id: string; offset: number; scrollTop: number } | null>(null);
  const [awayFromEnd, setAwayFromEnd] = useState(false);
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
  }, [followKey, runActive]);
  useLayoutEffect(() => {
    opened.current = false;
    following.current = true;
  }, [followKey]);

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
      toEnd(streaming || !opened.current ? 'auto' : 'smooth');
      opened.current = true;
      return;
    }
    if (streaming || !anchor.current || reveal.current !== null) return;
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
  }, [conversation, live, streaming, elementOf, takeAnchor, shownRange.start, toEnd]);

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

  const spans = windowed ? offsets() : null;
  // A spacer stands in for rows and all but one of their gaps: it has its own.
  const above = spans ? Math.max(0, spans[shownRange.start]! - rowGap.current) : 0;
  const below = spans ? Math.max(0, spans[rows.count]! - spans[shownRange.end]! - rowGap.current) : 0;

  return {
    scroller,
    end,
    list,
    rows,
    shownRange,
    above,
    below,
    awayFromEnd,
    onScroll,
    backToLatest,
    scrollToMiddle,
  };
}

import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Conversation, type ConversationMessage } from '../conversation/model';
import { T0 } from '../conversation/testFixtures';
import type { ConversationViewProps } from './ConversationView';
import { conversationOf, renderView } from './testView';
import { OVERSCAN_PX, rangeFor, rowIndex } from './windowing';

const scrolled: string[] = [];
beforeEach(() => {
  scrolled.length = 0;
  Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
    scrolled.push((this as HTMLElement).dataset.messageId ?? this.className);
  });
});
const boxOf = Element.prototype.getBoundingClientRect;
afterEach(() => {
  cleanup();
  delete (Element.prototype as Partial<Element>).scrollIntoView;
  Element.prototype.getBoundingClientRect = boxOf;
});

const VIEWPORT = 600;
const box = (top: number, height: number) =>
  ({ top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => null }) as DOMRect;

// A layout for jsdom: the column is VIEWPORT px high at the top of the
// window, its list stacks the spacers (their style height) and the rows
// (`rowHeight` of their key) from its top `gap` px apart, moved up by the
// scroll.
function layOut(scroller: HTMLElement, rowHeight: (key: string) => number, gap = 0) {
  const list = scroller.querySelector<HTMLElement>('.message-list')!;
  list.style.rowGap = `${gap}px`;
  const heightOf = (el: HTMLElement) =>
    (el.classList.contains('rows-spacer') ? parseFloat(el.style.height) : rowHeight(el.dataset.row!)) + gap;
  const total = () => [...list.children].reduce((sum, el) => sum + heightOf(el as HTMLElement), 0) - gap;
  Object.defineProperty(scroller, 'clientHeight', { value: VIEWPORT, configurable: true });
  Object.defineProperty(scroller, 'scrollHeight', { get: total, configurable: true });
  Element.prototype.getBoundingClientRect = function (this: Element) {
    if (this === scroller) return box(0, VIEWPORT);
    if (this === list) return box(-scroller.scrollTop, total());
    if (this.parentElement !== list) return box(0, 0);
    let top = -scroller.scrollTop;
    for (const el of list.children) {
      if (el === this) return box(top, heightOf(el as HTMLElement) - gap);
      top += heightOf(el as HTMLElement);
    }
    return box(0, 0);
  };
}

const scrollTo = (scroller: HTMLElement, top: number) => {
  scroller.scrollTop = top;
  fireEvent.scroll(scroller);
};

// 1,000 turns; the second and the next to last answers hold "needle", a
// divider opens a chapter at the third user message.
function longConversation(): Conversation {
  const messages: ConversationMessage[] = [];
  for (let i = 0; i < 1000; i += 1) {
    messages.push({ id: `u${i}`, role: 'user', content: `Question ${i}`, createdAt: T0 });
    messages.push({
      id: `a${i}`,
      role: 'assistant',
      content: i === 1 || i === 998 ? `Answer ${i} with a needle` : `Answer ${i}`,
      createdAt: T0,
    });
  }
  return conversationOf(messages, { chapterDividers: { u2: { title: 'Set up', closedAt: T0 } } });
}

const view = (props: Partial<ConversationViewProps> = {}) => renderView(longConversation(), props);

const rendered = () => [...document.querySelectorAll<HTMLElement>('.message-list > [data-message-id]')].map((el) => el.dataset.messageId!);

describe('windowing a long conversation', () => {
  it.each([
    ['the visible rows widened by the overscan', 5000, 6000, { start: 3, end: 8 }],
    ['the top', 0, 400, { start: 0, end: 2 }],
    ['past the end', 50_000, 50_400, { start: 19, end: 20 }],
  ])('%s', (_name, top, bottom, range) => {
    expect(rangeFor(Array(20).fill(1000), top, bottom)).toEqual(range);
  });

  it('renders the end while following, with a spacer for the rows above', () => {
    view();
    const shown = rendered();
    expect(shown.length).toBeLessThan(100);
    expect(shown.at(-1)).toBe('a999');
    expect(shown).not.toContain('u0');
    expect(document.querySelector<HTMLElement>('.rows-spacer')!.style.height).not.toBe('');
  });

  it('renders a turn chosen in the navigator and scrolls to it; "Back to latest" renders the end again', () => {
    const { container } = view({ turnsOpen: true });
    // A thousand turns: looked up by their label, the role query is slow.
    fireEvent.click(document.querySelector('nav[aria-label="User turns"] button[aria-label="Go to user turn 1: Question 0"]')!);
    expect(rendered()).toContain('u0');
    expect(rendered()).not.toContain('a999');
    expect(scrolled.at(-1)).toBe('u0');

    const scroller = container.querySelector<HTMLElement>('.conversation-scroll')!;
    Object.defineProperty(scroller, 'scrollHeight', { value: 200_000, configurable: true });
    Object.defineProperty(scroller, 'clientHeight', { value: 600, configurable: true });
    scroller.scrollTop = 0;
    fireEvent.scroll(scroller);
    expect(rendered()[0]).toBe('u0');
    fireEvent.click(document.querySelector('button[aria-label="Return to the latest turn"]')!);
    expect(rendered().at(-1)).toBe('a999');
    expect(rendered()).not.toContain('u0');
  });

  it('renders and marks a search match far from the end, wrapping there from the last', () => {
    view({ searchOpen: true });
    fireEvent.change(screen.getByRole('searchbox', { name: 'Find text in this Conversation' }), { target: { value: 'needle' } });
    expect(screen.getByRole('status').textContent).toBe('Match 1 of 2 in loaded Conversation content.');
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(scrolled.at(-1)).toBe('a998');
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(screen.getByRole('status').textContent).toBe('Match 1 of 2 in loaded Conversation content.');
    expect(scrolled.at(-1)).toBe('a1');
    expect(document.querySelector<HTMLElement>('[data-message-id="a1"]')!.className).toContain('is-current-match');
  });

  it('goes to a chapter that opens far from the end', () => {
    view({ chaptersOpen: true });
    fireEvent.click(screen.getByRole('button', { name: 'Go to chapter 2: Current chapter' }));
    expect(rendered()).toContain('u2');
    expect(scrolled.at(-1)).toBe('u2');
    expect(screen.getByRole('separator', { name: 'Chapter closed: Set up' })).toBeTruthy();
  });

  it.each([
    ['near the top', 2_000],
    ['in the middle', 100_000],
    ['a screen above the end', -2 * VIEWPORT],
  ])('renders the rows that cover the view and its overscan %s, spacers for the rest', (_name, at) => {
    const { container } = view();
    const scroller = container.querySelector<HTMLElement>('.conversation-scroll')!;
    layOut(scroller, (key) => (key.startsWith('u') ? 80 : 120));
    const top = at >= 0 ? at : scroller.scrollHeight - VIEWPORT + at;
    // Rows are measured once rendered; the next scroll event places them.
    scrollTo(scroller, top);
    scrollTo(scroller, top);
    const rows = [...container.querySelectorAll<HTMLElement>('.message-list > [data-row]')].map((el) => el.getBoundingClientRect());
    // No gap in the view: rendered rows cover it from above to below.
    expect(rows[0]!.top).toBeLessThanOrEqual(0);
    expect(rows.at(-1)!.bottom).toBeGreaterThanOrEqual(VIEWPORT);
    // And little beyond the overscan on either side.
    expect(rows[0]!.top).toBeGreaterThan(-OVERSCAN_PX - 240);
    expect(rows.at(-1)!.bottom).toBeLessThan(VIEWPORT + OVERSCAN_PX + 240);
    expect(rendered()).not.toContain('u0');
    expect(rendered()).not.toContain('a999');
    expect(container.querySelectorAll('.rows-spacer')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Return to the latest turn' })).toBeTruthy();
  });

  it('keeps the row being read in place as rows above it change height and new content arrives', () => {
    const conversation = longConversation();
    const { container, rerenderWith } = renderView(conversation);
    const scroller = container.querySelector<HTMLElement>('.conversation-scroll')!;
    const tall = new Map<string, number>();
    layOut(scroller, (key) => tall.get(key) ?? 100);
    scrollTo(scroller, 100_000);
    scrollTo(scroller, 100_000);
    const read = rendered().find(
      (id) => scroller.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!.getBoundingClientRect().bottom > 0,
    )!;
    const at = () => scroller.querySelector<HTMLElement>(`[data-message-id="${read}"]`)!.getBoundingClientRect().top;
    const before = at();
    const toEnd = scrolled.length;
    // A rendered row above grows by 250 px; an answer arrives at the end.
    const above = rendered()[rendered().indexOf(read) - 2]!;
    tall.set(above, 350);
    rerenderWith({
      conversation: {
        ...conversation,
        messages: [
          ...conversation.messages,
          { id: 'u1000', role: 'user', content: 'Question 1000', createdAt: T0 },
          { id: 'a1000', role: 'assistant', content: 'Answer 1000', createdAt: T0 },
        ],
      },
    });
    expect(at()).toBe(before);
    expect(scrolled.slice(toEnd)).not.toContain('conversation-end');
    expect(rendered()).toContain(read);
    expect(rendered()).not.toContain('a1000');
  });

  it('follows new content at the end', () => {
    const conversation = longConversation();
    const { rerenderWith } = renderView(conversation);
    scrolled.length = 0;
    rerenderWith({
      conversation: {
        ...conversation,
        messages: [
          ...conversation.messages,
          { id: 'u1000', role: 'user', content: 'Question 1000', createdAt: T0 },
          { id: 'a1000', role: 'assistant', content: 'Answer 1000', createdAt: T0 },
        ],
      },
    });
    expect(rendered().at(-1)).toBe('a1000');
    expect(scrolled).toContain('conversation-end');
  });

  it('keeps the rows of a conversation whose messages changed only in content, and makes them again otherwise', () => {
    const messages = longConversation().messages;
    const first = rowIndex(messages, undefined);
    expect(first.count).toBe(2000);
    expect([first.keys[1], first.starts[1], first.ends[1], first.lastRun]).toEqual(['a0', 1, 2, 1999]);
    const streamed = messages.map((m, i) => (i === messages.length - 1 ? { ...m, content: `${m.content} and more` } : m));
    expect(rowIndex(streamed, undefined, first)).toBe(first);
    const divided = rowIndex(messages, { a5: { title: 'Split' } }, first);
    expect(divided).not.toBe(first);
    expect(divided.count).toBe(2000);
    // Two answers in a row are one run row, unless a divider opens the second.
    const run = [messages[0]!, messages[1]!, { ...messages[3]!, id: 'a0b' }];
    expect(rowIndex(run, undefined).count).toBe(2);
    expect(rowIndex(run, { a0b: { title: 'Split' } }).count).toBe(3);
    expect(rowIndex(run, undefined).rowOf.get('a0b')).toBe(1);
  });

  it('scrolls up by what the person scrolled, the rows apart by the gap of the list', () => {
    const { container, rerenderWith } = view();
    const scroller = container.querySelector<HTMLElement>('.conversation-scroll')!;
    layOut(scroller, (key) => (key.startsWith('u') ? 80 : 120), 16);
    // The rows at the end, measured as a render lays them out.
    rerenderWith({});
    scrollTo(scroller, scroller.scrollHeight - VIEWPORT);
    const steps: number[] = [];
    for (let i = 0; i < 30; i += 1) {
      const from = scroller.scrollTop;
      scrollTo(scroller, from - 400);
      steps.push(from - scroller.scrollTop);
    }
    // The person scrolls on before the rows of the last scroll are in.
    for (let i = 0; i < 10; i += 1) {
      const from = scroller.scrollTop;
      act(() => {
        scroller.scrollTop = from - 400;
        fireEvent.scroll(scroller);
        scroller.scrollTop = from - 800;
      });
      steps.push((from - scroller.scrollTop) / 2);
    }
    // Rows measured as they come in move the view by what they differ from
    // the estimate, never back down.
    expect(Math.min(...steps)).toBeGreaterThanOrEqual(400);
    expect(rendered()).not.toContain('a999');
  });
});

describe('the end of a long conversation', () => {
  // Scrolls to the end marker as a browser does: at once, or smoothly over
  // frames the test plays, one scroll event each; the column's own scroll
  // position written meanwhile stops a smooth scroll.
  let frames: (() => void)[] = [];
  let resized: (() => void)[] = [];
  beforeEach(() => {
    frames = [];
    resized = [];
    Element.prototype.scrollIntoView = function (this: Element, options?: boolean | ScrollIntoViewOptions) {
      const scroller = this.closest<HTMLElement>('.conversation-scroll');
      if (!scroller || !this.classList.contains('conversation-end')) return;
      const target = () => Math.max(0, scroller.scrollHeight - scroller.clientHeight);
      if (typeof options !== 'object' || options.behavior !== 'smooth') {
        scroller.scrollTop = target();
        frames.push(() => fireEvent.scroll(scroller));
        return;
      }
      const from = scroller.scrollTop;
      const to = target();
      let at = from;
      for (let step = 1; step <= 8; step += 1) {
        frames.push(() => {
          if (scroller.scrollTop !== at) return;
          at = Math.round(from + ((to - from) * step) / 8);
          scroller.scrollTop = at;
          fireEvent.scroll(scroller);
        });
      }
    };
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: () => void) {}
        observe() {
          resized.push(this.callback);
        }
        disconnect() {
          resized = resized.filter((c) => c !== this.callback);
        }
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  // Plays the frames, noting whether "Back to latest" showed after any.
  const play = () => {
    let shown = false;
    while (frames.length > 0) {
      act(() => frames.shift()!());
      shown ||= document.querySelector('button[aria-label="Return to the latest turn"]') !== null;
    }
    return shown;
  };
  const lastInView = (scroller: HTMLElement) => {
    const last = [...scroller.querySelectorAll<HTMLElement>('.message-list > [data-message-id]')].at(-1)!;
    const box = last.getBoundingClientRect();
    return { id: last.dataset.messageId, inView: box.top < VIEWPORT && box.bottom > 0 && box.bottom <= VIEWPORT + 48 };
  };

  it.each([
    [
      'opens another conversation at its end',
      (_scroller: HTMLElement, rerenderWith: (p: Partial<ConversationViewProps>) => void) =>
        rerenderWith({ conversation: longConversation(), followKey: 'other' }),
    ],
    [
      'returns to the end from the top with "Back to latest"',
      (scroller: HTMLElement, rerenderWith: (p: Partial<ConversationViewProps>) => void) => {
        rerenderWith({ conversation: longConversation(), followKey: 'other' });
        play();
        scrollTo(scroller, scroller.scrollHeight - VIEWPORT - 1000);
        scrollTo(scroller, 0);
        scrollTo(scroller, 0);
        fireEvent.click(document.querySelector('button[aria-label="Return to the latest turn"]')!);
      },
    ],
    [
      'opens another conversation at its end after the person scrolled up in this one',
      (scroller: HTMLElement, rerenderWith: (p: Partial<ConversationViewProps>) => void) => {
        rerenderWith({ conversation: longConversation(), followKey: 'other' });
        play();
        scrollTo(scroller, scroller.scrollHeight - VIEWPORT - 5000);
        scrollTo(scroller, scroller.scrollTop);
        rerenderWith({ conversation: longConversation(), followKey: 'third' });
      },
    ],
  ])('%s without passing through the rows above, and stays there as the rows are laid out', (_name, go) => {
    const { container, rerenderWith } = renderView(conversationOf([{ id: 'x0', role: 'user', content: 'Hello', createdAt: T0 }]));
    const scroller = container.querySelector<HTMLElement>('.conversation-scroll')!;
    const tall = new Map<string, number>();
    layOut(scroller, (key) => tall.get(key) ?? (key.startsWith('u') ? 80 : 120), 16);
    play();
    go(scroller, rerenderWith);
    expect(play()).toBe(false);
    expect(lastInView(scroller)).toEqual({ id: 'a999', inView: true });
    expect(scroller.dataset.following).toBe('true');

    // The last rows grow once laid out, with no new content.
    for (const key of ['a997', 'a998', 'a999']) tall.set(key, 700);
    for (const callback of resized) act(() => callback());
    play();
    expect(lastInView(scroller)).toEqual({ id: 'a999', inView: true });

    // Scrolled up, the person stays where they read as rows grow.
    scrollTo(scroller, scroller.scrollTop - 900);
    const top = scroller.scrollTop;
    tall.set('a999', 900);
    for (const callback of resized) act(() => callback());
    play();
    expect(scroller.scrollTop).toBe(top);
    expect(scroller.dataset.following).toBe('false');
  });
});

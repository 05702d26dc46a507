import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Conversation, type ConversationMessage } from '../conversation/model';
import { T0 } from '../conversation/testFixtures';
import type { ConversationViewProps } from './ConversationView';
import { conversationOf, renderView } from './testView';
import { rangeFor } from './windowing';

const scrolled: string[] = [];
beforeEach(() => {
  scrolled.length = 0;
  Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
    scrolled.push((this as HTMLElement).dataset.messageId ?? this.className);
  });
});
afterEach(() => {
  cleanup();
  delete (Element.prototype as Partial<Element>).scrollIntoView;
});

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
});

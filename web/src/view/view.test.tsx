import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../app/testShell';
import type { ConversationMessage } from '../conversation/model';
import { extractSurfaces } from './surfaces';
import { conversationOf, msg, renderView } from './testView';
import { loadedChapters, searchMatches, turnSnippet } from './navigation';

afterEach(cleanup);

const view = renderView;

describe('search', () => {
  it.each([
    ['ab', ['abab'], 2],
    ['aa', ['aaaa'], 2],
    ['  AB ', ['xab', 'AbAb'], 3],
    ['', ['abab'], 0],
  ])('"%s" in %j gives %i non-overlapping matches', (query, texts, count) => {
    expect(
      searchMatches(
        texts.map((t, i) => msg(`m${i}`, 'user', t)),
        query,
      ),
    ).toHaveLength(count);
  });

  it('is a labelled search panel whose status counts, moves and wraps', async () => {
    const user = userEvent.setup();
    view(conversationOf([msg('u1', 'user', 'abab'), msg('a1', 'assistant', 'no match')]), { searchOpen: true });
    const panel = screen.getByRole('search', { name: 'Search loaded Conversation content' });
    const field = within(panel).getByRole('searchbox', { name: 'Find text in this Conversation' });
    expect(document.activeElement).toBe(field);
    expect(within(panel).getByRole('status').textContent).toBe('Search is scoped to loaded content in this Conversation.');
    fireEvent.change(field, { target: { value: 'zz' } });
    expect(within(panel).getByRole('status').textContent).toBe('No matches in loaded Conversation content.');
    fireEvent.change(field, { target: { value: 'ab' } });
    const status = () => within(panel).getByRole('status').textContent;
    expect(status()).toBe('Match 1 of 2 in loaded Conversation content.');
    await user.click(within(panel).getByRole('button', { name: 'Next' }));
    expect(status()).toBe('Match 2 of 2 in loaded Conversation content.');
    await user.click(within(panel).getByRole('button', { name: 'Next' }));
    expect(status()).toBe('Match 1 of 2 in loaded Conversation content.');
    await user.click(within(panel).getByRole('button', { name: 'Previous' }));
    expect(status()).toBe('Match 2 of 2 in loaded Conversation content.');
    expect(document.querySelectorAll('mark.conversation-search-highlight')).toHaveLength(2);
  });

  it('says which earlier chapters it does not cover and loads them', async () => {
    const load = vi.fn();
    view(conversationOf([msg('u1', 'user', 'x')]), { searchOpen: true, earlier: { omitted: 2, loading: false, error: false, load } });
    expect(screen.getByText(/2 earlier chapters are not loaded, so they are outside this search\./u)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Load earlier history' }));
    expect(load).toHaveBeenCalledOnce();
  });
});

describe('following the latest content', () => {
  it('holds at 48 px from the bottom, stops at 49 with "Back to latest", which returns', () => {
    const { container } = view(conversationOf([msg('u1', 'user', 'one'), msg('a1', 'assistant', 'two')]));
    const scroller = container.querySelector<HTMLElement>('.conversation-scroll')!;
    Object.defineProperty(scroller, 'scrollHeight', { value: 1000, configurable: true });
    Object.defineProperty(scroller, 'clientHeight', { value: 400, configurable: true });
    const scrollTo = (top: number) => {
      scroller.scrollTop = top;
      fireEvent.scroll(scroller);
    };
    scrollTo(552);
    expect(screen.queryByRole('button', { name: 'Return to the latest turn' })).toBeNull();
    scrollTo(551);
    const back = screen.getByRole('button', { name: 'Return to the latest turn' });
    expect(back.getAttribute('title')).toBe('Back to latest');
    fireEvent.click(back);
    expect(screen.queryByRole('button', { name: 'Return to the latest turn' })).toBeNull();
    expect(scroller.dataset.following).toBe('true');
  });
});

describe('chapters', () => {
  const dividers = {
    u2: { title: 'Plan the migration', closedAt: '2026-02-02T10:00:00.000Z' },
    u3: { title: 'Write the tests', closedAt: '2026-02-03T10:00:00.000Z' },
  };
  const messages = [
    msg('u1', 'user', 'a'),
    msg('a1', 'assistant', 'b'),
    msg('u2', 'user', 'c'),
    msg('a2', 'assistant', 'd'),
    msg('u3', 'user', 'e'),
  ];

  it('closes a chapter at each divider and numbers the loaded ones after the omitted', () => {
    const chapters = loadedChapters(conversationOf(messages, { chapterDividers: dividers }), 3);
    expect(chapters.map((c) => [c.number, c.status, c.title, c.openingMessageId, c.turnCount])).toEqual([
      [3, 'closed', 'Plan the migration', 'u1', 1],
      [4, 'closed', 'Write the tests', 'u2', 1],
      [5, 'current', 'Current chapter', 'u3', 1],
    ]);
    expect(loadedChapters(conversationOf(messages))).toEqual([]);
  });

  it('shows labelled separators and an index whose entries are buttons', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    view(conversationOf(messages, { chapterDividers: dividers }), { chaptersOpen: true, onCloseChapters: onClose });
    expect(screen.getByRole('separator', { name: 'Chapter closed: Plan the migration' })).toBeTruthy();
    const index = screen.getByRole('dialog', { name: 'Chapters' });
    const go = within(index).getByRole('button', { name: 'Go to chapter 2: Write the tests' });
    go.focus();
    await user.keyboard('{Enter}');
    expect(onClose).toHaveBeenCalled();
  });

  it('lists the three most recent of seven chapters apart, not of six', () => {
    const many = (n: number) => {
      const list: ConversationMessage[] = [];
      const d: Record<string, { title: string }> = {};
      for (let i = 0; i < n; i += 1) {
        list.push(msg(`u${i}`, 'user', `q${i}`));
        if (i > 0) d[`u${i}`] = { title: `Chapter ${i}` };
      }
      return conversationOf(list, { chapterDividers: d });
    };
    view(many(7), { chaptersOpen: true });
    expect(screen.getByRole('heading', { name: 'Most recent' })).toBeTruthy();
    cleanup();
    view(many(6), { chaptersOpen: true });
    expect(screen.queryByRole('heading', { name: 'Most recent' })).toBeNull();
  });

  it('offers the earlier chapters above the messages', () => {
    const load = vi.fn();
    view(conversationOf(messages), { earlier: { omitted: 2, loading: false, error: false, load } });
    fireEvent.click(screen.getByRole('button', { name: 'Load 2 earlier chapters' }));
    expect(load).toHaveBeenCalledOnce();
    cleanup();
    view(conversationOf(messages), { earlier: { omitted: 0, loading: false, error: true, load } });
    expect(screen.getByText('Earlier history could not be verified. The current chapter remains available.')).toBeTruthy();
  });
});

describe('agent runs', () => {
  const evidence = {
    a1: {
      projection: {
        status: 'completed',
        operations: [
          { id: 'op1', name: 'read', status: 'completed', arguments: { path: 'docs/plan.md' }, output: 'ok' },
          {
            id: 'op2',
            name: 'bash',
            status: 'completed',
            arguments: { command: 'ls' },
            output: '[[SOLVAN_REQUIRED_SURFACE_BEGIN:status]]\nall good\n[[SOLVAN_REQUIRED_SURFACE_END:status]]',
          },
        ],
        reasoningSummaries: [],
        activityOrder: [],
      },
    },
  };

  it('collapses an older run into its counts and builds the details only when opened', async () => {
    const user = userEvent.setup();
    const conversation = conversationOf(
      [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'First answer'), msg('u2', 'user', 'q2'), msg('a2', 'assistant', 'Second answer')],
      {
        terminalAgentActionEvidence: evidence,
        responseModels: { a1: { provider: 'fake', model: 'm1' }, a2: { provider: 'fake', model: 'm2' } },
      },
    );
    view(conversation);
    const toggle = screen.getByRole('button', { name: 'Show turn details · 2 actions · 1 surface' });
    expect(screen.queryByText('all good')).toBeNull();
    expect(screen.queryByText(/read · docs\/plan\.md/u)).toBeNull();
    await user.click(toggle);
    expect(screen.getByText(/read · docs\/plan\.md/u)).toBeTruthy();
    expect(screen.getByText('Oskel surface: STATUS')).toBeTruthy();
    expect(screen.getByTitle('Answered by fake/m2').className).toContain('is-changed');
  });

  it('extracts marked surfaces, leaving reserved types and overlaps in the text', () => {
    const oskel = 'Before\n<<<OSKEL:plan>>>\nsteps\n<<<END:plan>>>\n\n\n\nAfter';
    expect(extractSurfaces(oskel, 'm')).toEqual({
      text: 'Before\n\nAfter',
      surfaces: [
        { id: 'm-inline-surface-1', type: 'plan', title: 'Oskel surface: plan', content: '<<<OSKEL:plan>>>\nsteps\n<<<END:plan>>>' },
      ],
    });
    const reserved = '[[SOLVAN_REQUIRED_SURFACE_BEGIN:type]]x[[SOLVAN_REQUIRED_SURFACE_END:type]]';
    expect(extractSurfaces(reserved, 'm').surfaces).toEqual([]);
  });

  it('opens a confirmed local reference through the handler with its path', async () => {
    const onLocalReference = vi.fn();
    const fake = fakeShell({ inspect_local_references: () => ['docs/plan.md'] });
    view(
      conversationOf([msg('u1', 'user', 'q'), msg('a1', 'assistant', 'see docs/plan.md.')]),
      { refs: { basePath: '/p', onLocalReference } },
      fake,
    );
    const link = await screen.findByRole('link', { name: 'docs/plan.md' });
    await act(async () => fireEvent.click(link));
    expect(onLocalReference).toHaveBeenCalledWith('docs/plan.md');
  });
});

describe('the turn navigator', () => {
  it.each([
    ['# Heading with `code` and [a link](https://x.org)', 'Heading with code and a link'],
    ['> quoted **bold** &amp; &lt;tag&gt;', 'quoted bold & <tag>'],
    ['```\n```', 'Empty message'],
    ['x'.repeat(200), `${'x'.repeat(159)}…`],
  ])('snippet of %j', (text, snippet) => {
    expect(turnSnippet(text)).toBe(snippet);
  });

  it('lists user turns newest first, numbered from the oldest', () => {
    view(conversationOf([msg('u1', 'user', 'first'), msg('a1', 'assistant', 'x'), msg('u2', 'user', 'second')]), { turnsOpen: true });
    const buttons = within(screen.getByRole('navigation', { name: 'User turns' })).getAllByRole('button');
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual(['Go to user turn 2: second', 'Go to user turn 1: first']);
  });
});

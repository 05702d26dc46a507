// What the conversation view computes from the loaded messages: search
// matches, chapters from the loaded dividers, turn snippets, and the
// follow rule.
import type { Conversation, ConversationMessage } from '../conversation/model';

export interface SearchMatch {
  messageId: string;
  at: number;
}

// Every non-overlapping, case-insensitive occurrence of the trimmed query,
// in message order.
export function searchMatches(messages: readonly ConversationMessage[], query: string): SearchMatch[] {
  const needle = query.trim().toLowerCase();
  if (needle === '') return [];
  const out: SearchMatch[] = [];
  for (const message of messages) {
    const haystack = message.content.toLowerCase();
    let at = haystack.indexOf(needle);
    while (at >= 0) {
      out.push({ messageId: message.id, at });
      at = haystack.indexOf(needle, at + needle.length);
    }
  }
  return out;
}

export function searchStatus(query: string, count: number, position: number): string {
  if (query.trim() === '') return 'Search is scoped to loaded content in this Conversation.';
  if (count === 0) return 'No matches in loaded Conversation content.';
  return `Match ${position + 1} of ${count} in loaded Conversation content.`;
}

export function omittedChaptersSentence(count: number): string {
  return count === 1
    ? '1 earlier chapter is not loaded, so it is outside this search.'
    : `${count} earlier chapters are not loaded, so they are outside this search.`;
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// The follow flag after a scroll: at most 48 px from the bottom.
export const FOLLOW_DISTANCE = 48;
export function followsAt(element: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_DISTANCE;
}

export interface Chapter {
  number: number;
  status: 'closed' | 'current';
  title: string;
  closedAt?: string;
  openedAt?: string;
  turnCount: number;
  openingMessageId?: string;
}

// The loaded chapters: a divider on a message closes the chapter before it.
// `firstNumber` counts the chapters not loaded yet.
export function loadedChapters(conversation: Conversation, firstNumber = 1): Chapter[] {
  const dividers = (conversation.chapterDividers ?? {}) as Record<string, { title: string; closedAt?: string }>;
  const chapters: Chapter[] = [];
  let current: Chapter | null = null;
  const open = (message: ConversationMessage | undefined, openedAt?: string): Chapter => ({
    number: firstNumber + chapters.length,
    status: 'current',
    title: 'Current chapter',
    turnCount: 0,
    openingMessageId: message?.id,
    openedAt: openedAt ?? message?.createdAt,
  });
  for (const message of conversation.messages) {
    const divider = dividers[message.id];
    if (!current) current = open(message);
    else if (divider) {
      chapters.push({ ...current, status: 'closed', title: divider.title, closedAt: divider.closedAt });
      current = open(message, divider.closedAt);
    }
    if (message.role === 'user') current.turnCount += 1;
  }
  if (current && chapters.length > 0) chapters.push(current);
  return chapters;
}

const SNIPPET_LIMIT = 160;

// A user turn's text without its Markdown marks, folded and cut.
export function turnSnippet(text: string): string {
  let s = text.replace(/```[^\n]*\n?/gu, ' ').replace(/`([^`]*)`/gu, '$1');
  s = s.replace(/!\[([^\]]*)\]\([^)]*\)/gu, '$1').replace(/\[([^\]]*)\]\([^)]*\)/gu, '$1');
  s = s.replace(/<[^>]+>/gu, ' ');
  s = s.replace(/^\s*(#{1,6}\s+|>\s*|[-*+]\s+|\d+[.)]\s+)/gmu, '');
  s = s.replace(/[*_~]+/gu, '');
  const entities: Record<string, string> = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };
  s = s.replace(/&nbsp;|&amp;|&lt;|&gt;|&quot;|&#39;/gu, (e) => entities[e]!);
  s = s.replace(/\s+/gu, ' ').trim();
  if (s === '') return 'Empty message';
  return s.length > SNIPPET_LIMIT ? `${s.slice(0, SNIPPET_LIMIT - 1)}…` : s;
}

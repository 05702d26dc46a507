// The navigator's way into the conversation a Journey works in.
import type { ConversationLists } from '../conversations/useConversationLists';

type Lists = Pick<ConversationLists, 'lists' | 'load' | 'select'>;

// The own thread id of every Journey whose conversation list is loaded.
export function rootThreadIds(lists: ConversationLists['lists']): Record<string, string | null> {
  const out: Record<string, string | null> = {};
  for (const [id, list] of Object.entries(lists)) out[id] = list.rootThreadId;
  return out;
}

// Selects the Journey and the Desktop Conversation whose thread runs, its
// list loaded first when needed; the Journey's own workspace when the
// thread is its own or no conversation has it.
export async function goToWork(lists: Lists, journeyId: string, threadId: string): Promise<void> {
  const current = lists.lists[journeyId];
  let entries = current?.status === 'ready' ? current.entries : undefined;
  if (!entries && current?.rootThreadId !== threadId) entries = (await lists.load(journeyId, false))?.entries;
  const entry = entries?.find((e) => e.kind === 'desktop_conversation' && e.threadId === threadId);
  lists.select(journeyId, entry ?? null);
}

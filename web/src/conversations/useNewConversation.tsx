// "Create Desktop Conversation" opened from outside the conversation list (a
// recovery route): the Journey's list is read first so the suggested title
// and the duplicate check see its entries.
import { useCallback, useState, type ReactNode } from 'react';
import { CreateConversationDialog } from './ConversationDialogs';
import type { ConversationLists } from './useConversationLists';

export function useNewConversation(lists: Pick<ConversationLists, 'lists' | 'load' | 'create'>): {
  open(journeyId: string): Promise<void>;
  dialog: ReactNode;
} {
  const [journeyId, setJourneyId] = useState<string | null>(null);
  const { load } = lists;
  const open = useCallback(
    async (id: string) => {
      if (lists.lists[id]?.status !== 'ready') await load(id);
      setJourneyId(id);
    },
    [lists.lists, load],
  );
  const dialog =
    journeyId === null ? null : (
      <CreateConversationDialog
        key={journeyId}
        entries={lists.lists[journeyId]?.entries ?? []}
        onCancel={() => setJourneyId(null)}
        onCreate={async (title) => {
          const failure = await lists.create(journeyId, title);
          if (failure === null) setJourneyId(null);
          return failure;
        }}
      />
    );
  return { open, dialog };
}

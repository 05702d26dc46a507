// Rendering the conversation view in component tests and figures: the
// props of a quiet view with nothing open, and small conversations.
import { render } from '@testing-library/react';
import { ShellContext } from '../ui/ShellContext';
import { fakeShell } from '../app/testShell';
import { freshConversation, type Conversation, type ConversationMessage } from '../conversation/model';
import { generation, T0 } from '../conversation/testFixtures';
import { ConversationView, type ConversationViewProps } from './ConversationView';

export const QUIET_VIEW: Omit<ConversationViewProps, 'conversation'> = {
  person: { name: 'Ada' },
  refs: {},
  earlier: { omitted: 0, loading: false, error: false, load: () => {} },
  streaming: false,
  runActive: false,
  searchOpen: false,
  onCloseSearch: () => {},
  turnsOpen: false,
  onCloseTurns: () => {},
  chaptersOpen: false,
  onCloseChapters: () => {},
  followKey: 'j',
};

export const msg = (id: string, role: 'user' | 'assistant', content: string, createdAt = T0): ConversationMessage => ({
  id,
  role,
  content,
  createdAt,
});

export function conversationOf(messages: ConversationMessage[], extra: Partial<Conversation> = {}): Conversation {
  return { ...freshConversation(generation, T0), messages, ...extra };
}

export function renderView(
  conversation: Conversation,
  props: Partial<ConversationViewProps> = {},
  fake = fakeShell({ inspect_local_references: () => [] }),
) {
  const element = (next: Partial<ConversationViewProps>) => (
    <ShellContext.Provider value={fake.shell}>
      <ConversationView {...QUIET_VIEW} conversation={conversation} {...props} {...next} />
    </ShellContext.Provider>
  );
  const result = render(element({}));
  return { ...result, fake, rerenderWith: (next: Partial<ConversationViewProps>) => result.rerender(element(next)) };
}

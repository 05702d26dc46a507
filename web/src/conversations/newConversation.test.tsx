import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RepairNotices } from '../repair/RepairNotices';
import { desktopEntry } from './testEntries';
import { useNewConversation } from './useNewConversation';
import type { ConversationListState } from './useConversationLists';

afterEach(cleanup);

// A legacy gap offers "Start new Conversation"; the route opens the
// Journey's create dialog.
const legacyGap = {
  sync: { repairPending: true, legacyGap: true, syncPending: false },
  blocking: false,
  running: false,
  attentionText: 'legacy_payload_unavailable',
  cause: null,
  preparation: null,
  finalizingForeign: false,
  repair: vi.fn(),
} as never;

function Harness({ lists }: { lists: Parameters<typeof useNewConversation>[0] }) {
  const created = useNewConversation(lists);
  return (
    <>
      <RepairNotices
        view={legacyGap}
        streaming={false}
        occupancyKnown
        threadReady
        newConversationAllowed
        resetAllowed={false}
        onResetAgentContext={vi.fn()}
        onStartNewConversation={() => created.open('jny')}
      />
      {created.dialog}
    </>
  );
}

function fakeLists(
  state: Partial<ConversationListState> | undefined,
  create: (journeyId: string, title: string) => Promise<string | null>,
) {
  const lists: Record<string, ConversationListState> = state
    ? {
        jny: {
          entries: [],
          status: 'ready',
          error: null,
          rootThreadId: null,
          requestId: 1,
          sentence: null,
          ...state,
        } as ConversationListState,
      }
    : {};
  return { lists, load: vi.fn(async () => null), create: vi.fn(create) };
}

describe('starting a new Conversation from the repair routes', () => {
  it('reads an unread list first, creates under the Journey and closes', async () => {
    const lists = fakeLists(undefined, async () => null);
    render(<Harness lists={lists} />);
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Start new Conversation' }));
    expect(lists.load).toHaveBeenCalledWith('jny');
    await screen.findByRole('dialog', { name: 'Create Desktop Conversation' });
    await user.click(screen.getByRole('button', { name: 'Create Conversation' }));
    expect(lists.create).toHaveBeenCalledWith('jny', 'New Conversation #1');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('suggests past the titles already listed and keeps the dialog open with a refusal', async () => {
    const lists = fakeLists(
      { entries: [desktopEntry(1, { title: 'New Conversation #1' }, 'jny')] },
      async () => 'A Conversation with this title already exists.',
    );
    render(<Harness lists={lists} />);
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Start new Conversation' }));
    expect(lists.load).not.toHaveBeenCalled();
    const dialog = await screen.findByRole('dialog', { name: 'Create Desktop Conversation' });
    expect(screen.getByRole<HTMLInputElement>('textbox', { name: 'Conversation title' }).value).toBe('New Conversation #2');
    await user.click(screen.getByRole('button', { name: 'Create Conversation' }));
    expect(dialog.textContent).toContain('A Conversation with this title already exists.');
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

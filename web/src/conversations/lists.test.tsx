import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { pageTests, renderApp } from '../app/testApp';
import type { fakeShell, Handler } from '../app/testShell';
import { catalogOf, desktopEntry, solvanEntry } from './testEntries';

const J = 'first-journey';
const desk = (n: number, patch = {}) => desktopEntry(n, patch, J);

function start(handlers: Record<string, Handler> = {}) {
  return renderApp({
    load_composer_drafts: () => null,
    save_composer_drafts: () => null,
    load_desktop_conversation_catalog: () => catalogOf([desk(1, { messageCount: 3 }), desk(2)], J),
    load_solvan_conversation_catalog: () =>
      catalogOf(
        [solvanEntry(1), solvanEntry(2, { conversationId: `solvan-${J}-1` }), solvanEntry(3, { conversationId: 'solvan-desk-2' })],
        J,
      ),
    ...handlers,
  });
}

const list = () => screen.getByRole('region', { name: 'First Journey conversations' });
async function openList() {
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Expand conversations for First Journey' })).not.toBeNull());
  fireEvent.click(screen.getByRole('button', { name: 'Expand conversations for First Journey' }));
  await waitFor(() => expect(within(list()).queryByText('Desk 1')).not.toBeNull());
}
const row = (title: string) => within(list()).getByText(title).closest('button')!;
const menuOf = (title: string) => {
  fireEvent.keyDown(row(title), { key: 'ContextMenu' });
  return screen.getByRole('menu', { name: `${title} options` });
};
const savedPreferences = (fake: ReturnType<typeof fakeShell>) => fake.saved('save_journey_preferences').at(-1).preferences;

pageTests();

describe('a Journey conversation list', { timeout: 30_000 }, () => {
  it('merges Desktop entries and unmanaged Solvan history, newest first, and remembers the list as open', async () => {
    const fake = start();
    await openList();
    const titles = [...list().querySelectorAll('.conversation-entry .conversation-title')].map((t) => t.textContent);
    expect(titles).toEqual(['Desk 2', 'Desk 1', 'History 1']);
    expect(row('Desk 1').textContent).toContain('Desktop · 3 messages');
    expect(row('Desk 2').textContent).toContain('Desktop · Not started');
    expect(row('History 1').textContent).toMatch(/Solvan · 4 messages · /);
    expect(fake.calls.find((c) => c.name === 'load_solvan_conversation_catalog')!.args).toEqual({ journeyId: J, limit: 50 });
    await waitFor(() => expect(savedPreferences(fake).expandedConversationJourneyIds).toEqual([J]));
  });

  it.each<[string, Record<string, Handler>, string]>([
    ['a Journey without a thread', { load_journey_thread: () => null }, 'Start this Journey before creating additional conversations.'],
    [
      'a Desktop catalog with one bad entry',
      { load_desktop_conversation_catalog: () => catalogOf([desk(1), desk(2, { threadId: 'journey-root-thread-authority' })], J) },
      'Desktop Conversation Journey authority is invalid.',
    ],
    [
      'a Solvan catalog of another Journey',
      { load_solvan_conversation_catalog: () => catalogOf([], 'second-journey') },
      'Solvan returned an invalid conversation catalog.',
    ],
  ])('shows %s as the list status, with no entries', async (_name, handlers, sentence) => {
    start(handlers);
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Expand conversations for First Journey' })).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Expand conversations for First Journey' }));
    await waitFor(() => expect(within(list()).queryByText(sentence)).not.toBeNull());
    expect(within(list()).queryByText('Desk 1')).toBeNull();
  });

  it('creates a Desktop Conversation from the suggested title, refusing a used one, and selects it first', async () => {
    const created = desk(7, { title: 'New Conversation #1' });
    const fake = start({ create_desktop_conversation: () => created });
    await openList();
    fireEvent.click(within(list()).getByRole('button', { name: 'Create new conversation in First Journey' }));
    const dialog = screen.getByRole('dialog', { name: 'Create Desktop Conversation' });
    const field = within(dialog).getByLabelText('Conversation title') as HTMLInputElement;
    expect(field.value).toBe('New Conversation #1');
    fireEvent.change(field, { target: { value: ' desk   1 ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create Conversation' }));
    await waitFor(() => expect(within(dialog).queryByText('Another Conversation already uses this title.')).not.toBeNull());
    expect(fake.names()).not.toContain('create_desktop_conversation');
    fireEvent.change(field, { target: { value: 'New   Conversation #1' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create Conversation' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Create Desktop Conversation' })).toBeNull());
    expect(fake.calls.find((c) => c.name === 'create_desktop_conversation')!.args).toEqual({
      journeyId: J,
      journeyName: 'First Journey',
      title: 'New Conversation #1',
      sourceConversationId: null,
      sourceMessageLimit: null,
    });
    const first = within(list()).getAllByRole('listitem')[0]!;
    expect(first.textContent).toContain('New Conversation #1');
    expect(within(first).getByRole('button').getAttribute('aria-current')).toBe('true');
    expect(screen.getByRole('heading', { name: 'New Conversation #1' })).toBeTruthy();
    await waitFor(() =>
      expect(savedPreferences(fake).lastConversationSelectionByJourneyId).toEqual({
        [J]: { kind: 'desktop_conversation', conversationId: created.conversationId },
      }),
    );
  });

  it('hides and reveals entries from the menu, and filters Solvan history with "Desktop only"', async () => {
    const fake = start();
    await openList();
    const menu = menuOf('Desk 1');
    expect(
      within(menu)
        .getAllByRole('menuitem')
        .map((i) => i.textContent),
    ).toEqual(['Rename Conversation…', 'Hide from List (can be revealed)', 'Hide Other 2 (can be revealed)', 'Delete Conversation…']);
    expect(document.activeElement).toBe(within(menu).getAllByRole('menuitem')[0]);
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(row('Desk 1'));

    // The menu selects Desk 2, which stays listed while hidden, until another is selected.
    fireEvent.click(within(menuOf('Desk 2')).getByRole('menuitem', { name: 'Hide from List (can be revealed)' }));
    await waitFor(() => expect(row('Desk 2').textContent).toContain(' · Hidden'));
    expect(savedPreferences(fake).hiddenConversationIdsByJourneyId).toEqual({ [J]: [`desktop_conversation:${desk(2).conversationId}`] });
    fireEvent.click(row('Desk 1'));
    await waitFor(() => expect(within(list()).queryByRole('button', { name: '1 hidden conversations in First Journey' })).not.toBeNull());
    expect(within(list()).queryByText('Desk 2', { selector: '.conversation-entry .conversation-title' })).toBeNull();

    fireEvent.click(within(list()).getByRole('button', { name: '1 hidden conversations in First Journey' }));
    fireEvent.click(within(list()).getByRole('button', { name: 'Reveal Desk 2 in First Journey' }));
    await waitFor(() => expect(savedPreferences(fake).hiddenConversationIdsByJourneyId).toEqual({}));

    fireEvent.click(within(list()).getByRole('button', { name: 'Show only Desktop conversations, hiding Solvan history' }));
    const filter = within(list()).getByRole('button', { name: 'Show Solvan history in the conversation list again' });
    expect(filter.textContent).toContain('Desktop only · 1 Solvan hidden');
    expect(within(list()).queryByText('History 1')).toBeNull();
    await waitFor(() => expect(savedPreferences(fake).hideSolvanHistory).toBe(true));

    fireEvent.click(within(menuOf('Desk 1')).getByRole('menuitem', { name: 'Hide Other 1 (can be revealed)' }));
    await waitFor(() => expect(within(list()).queryByText('Hid 1 conversations. Nothing was deleted.')).not.toBeNull());
  });

  it('badges the Desktop Conversations the registry holds: "Working" while live, "Finishing" after, and counts hidden ones working', async () => {
    const lease = (n: number, leasePhase: 'running' | 'finalizing') => ({
      authority: {
        schemaVersion: '0.1.0',
        journeyId: J,
        runId: `run-${n}`,
        turnId: `turn-${n}`,
        threadId: desk(n).threadId,
        generation: 1,
        piSessionId: `pi-session-${n}`,
        solvanConversationId: `solvan-desk-${n}`,
        harnessUserMessageId: `user-${n}`,
        harnessAssistantMessageId: `assistant-${n}`,
      },
      leasePhase,
      processCapacityState: leasePhase === 'running' ? 'running' : 'released',
      cancellationState: 'none',
      terminalState: leasePhase === 'running' ? 'open' : 'completed',
    });
    start({
      inspect_pi_invocations: () => ({
        schemaVersion: '0.1.0',
        limit: 4,
        journeyWorkspaceShare: 3,
        processCapacityInUse: 1,
        entries: [lease(1, 'running'), lease(2, 'finalizing')],
      }),
    });
    await openList();
    await waitFor(() => expect(row('Desk 1').querySelector('.conversation-badge')?.textContent).toBe('Working'));
    expect(row('Desk 2').querySelector('.conversation-badge')?.textContent).toBe('Finishing');
    expect(row('History 1').querySelector('.conversation-badge')).toBeNull();

    fireEvent.click(within(menuOf('Desk 1')).getByRole('menuitem', { name: 'Hide from List (can be revealed)' }));
    fireEvent.click(row('Desk 2'));
    const hidden = await within(list()).findByRole('button', { name: '1 hidden conversations in First Journey, 1 working' });
    expect(hidden.textContent).toContain('1 hidden · 1 working');
    expect(hidden.title).toBe('Hidden only from this list. Nothing was deleted. Some hidden conversations are working.');
  });

  it('shows the refused deletion in the dialog and keeps the entry', async () => {
    const fake = start({
      delete_desktop_conversation: () => {
        throw new Error('Deleting Conversations is not available in Quillmar yet.');
      },
    });
    await openList();
    fireEvent.click(within(menuOf('Desk 1')).getByRole('menuitem', { name: 'Delete Conversation…' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Delete Desktop Conversation' });
    expect(dialog.textContent).toContain('Permanently delete “Desk 1”?');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete Conversation' }));
    await waitFor(() => expect(within(dialog).queryByText('Deleting Conversations is not available in Quillmar yet.')).not.toBeNull());
    expect(within(list()).getByRole('status').textContent).toContain('Deleting Conversations is not available in Quillmar yet.');
    expect(fake.calls.find((c) => c.name === 'delete_desktop_conversation')!.args).toEqual({
      journeyId: J,
      conversationId: desk(1).conversationId,
    });
    expect(row('Desk 1')).toBeTruthy();
  });

  it('hands a Solvan conversation over: a new Desktop Conversation whose draft is the handoff prompt, nothing sent', async () => {
    const created = desk(8, { title: 'New Conversation #1' });
    const fake = start({ create_desktop_conversation: () => created });
    await openList();
    fireEvent.click(row('History 1'));
    expect(screen.getByText('Solvan history · Source actions only')).toBeTruthy();
    expect(document.querySelector('#composer-input')).toBeNull();
    fireEvent.click(within(menuOf('History 1')).getByRole('menuitem', { name: 'Continue in new Desktop Conversation' }));
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'New Conversation #1' })).not.toBeNull());
    expect(fake.calls.find((c) => c.name === 'create_desktop_conversation')!.args).toMatchObject({
      sourceConversationId: 'solvan-hist-1',
      sourceMessageLimit: 30,
      title: 'New Conversation #1',
    });
    const input = screen.getByLabelText('Natural-language intention') as HTMLTextAreaElement;
    expect(input.value).toMatch(
      /^Prepare this new conversation from Solvan conversation solvan-hist-1, which belongs to Journey first-journey\./,
    );
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 900));
    });
    const key = `${J}__conversation_${[...created.conversationId].map((c) => c.codePointAt(0)!.toString(16)).join('')}`;
    expect(fake.saved('save_composer_drafts').at(-1).drafts[key]).toBe(input.value);
    expect(fake.names().filter((n) => /start_pi|admit|enqueue/.test(n))).toEqual([]);
  });

  it('renames a Desktop Conversation', async () => {
    const fake = start({ rename_desktop_conversation: (args) => desk(1, { title: String(args.title) }) });
    await openList();
    fireEvent.click(within(menuOf('Desk 1')).getByRole('menuitem', { name: 'Rename Conversation…' }));
    const dialog = screen.getByRole('dialog', { name: 'Rename Desktop Conversation' });
    const submit = within(dialog).getByRole('button', { name: 'Rename Conversation' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect((within(dialog).getByRole('button', { name: 'Suggest from recent turns' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Conversation title'), { target: { value: 'Planning  notes' } });
    fireEvent.click(submit);
    await waitFor(() => expect(within(list()).queryByText('Planning notes')).not.toBeNull());
    expect(within(list()).getByRole('status').textContent).toBe('Desktop Conversation title updated.');
    expect(fake.calls.find((c) => c.name === 'rename_desktop_conversation')!.args.title).toBe('Planning notes');
  });
});

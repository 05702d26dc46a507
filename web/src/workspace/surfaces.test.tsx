import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { App } from '../app/App';
import { fakeShell } from '../app/testShell';
import { catalogOf, desktopEntry } from '../conversations/testEntries';

beforeEach(() => void vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const preferences = (extensions: { agentField: boolean; agentCanvas: boolean }) =>
  JSON.stringify({
    schemaVersion: '0.1.0',
    savedAt: '2026-01-01T00:00:00.000Z',
    preferences: { pinnedJourneyIds: [], recentJourneyIds: [], journeyListOrder: 'recent', activeJourneyId: 'first-journey', extensions },
  });

it('shows the chosen surface while its extension is on, and the conversation again once it is turned off', async () => {
  const fake = fakeShell({
    load_journey_preferences: () => preferences({ agentField: true, agentCanvas: false }),
    list_journey_documentation: () => ({ status: 'empty', rootLabel: 'First Journey', items: [] }),
  });
  render(<App shell={fake.shell} />);
  const field = await screen.findByRole('tab', { name: /Agent Field/u }, { timeout: 5000 });
  expect(screen.getAllByRole('tab').map((tab) => tab.textContent?.trim())).toEqual(['◌ Conversation', '▱ Agent Field']);
  await waitFor(() => expect((field as HTMLButtonElement).disabled).toBe(false), { timeout: 5000 });
  fireEvent.click(field);
  expect(await screen.findByText('This Journey workspace is empty', {}, { timeout: 5000 })).toBeTruthy();
  expect(screen.queryByLabelText('Natural-language intention')).toBeNull();

  fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
  fireEvent.click(screen.getByRole('tab', { name: 'Extensions' }));
  fireEvent.click(screen.getByRole('button', { name: 'Agent Field: On' }));
  await waitFor(() => expect(screen.queryByRole('region', { name: 'Journey workspace browser' })).toBeNull(), { timeout: 5000 });
  expect(screen.queryByRole('tablist', { name: 'Operational workspace' })).toBeNull();
  expect(screen.getByRole('region', { name: 'Conversation' })).toBeTruthy();
});

it('maps the selected Desktop Conversation by its title and session, and the Journey’s own thread once the Journey is selected', async () => {
  const J = 'first-journey';
  const fake = fakeShell({
    load_journey_preferences: () =>
      JSON.stringify({
        schemaVersion: '0.1.0',
        savedAt: '2026-01-01T00:00:00.000Z',
        preferences: {
          pinnedJourneyIds: [],
          recentJourneyIds: [],
          journeyListOrder: 'recent',
          activeJourneyId: J,
          extensions: { agentField: true, agentCanvas: false },
          lastConversationSelectionByJourneyId: { [J]: { kind: 'desktop_conversation', conversationId: 'desktop-conv-0002' } },
        },
      }),
    load_composer_drafts: () => null,
    list_journey_documentation: () => ({ status: 'empty', rootLabel: 'First Journey', items: [] }),
    load_desktop_conversation_catalog: () => catalogOf([desktopEntry(1, {}, J), desktopEntry(2, {}, J)], J),
    load_solvan_conversation_catalog: () => catalogOf([], J),
  });
  render(<App shell={fake.shell} />);
  await waitFor(() => expect(document.querySelector('.desktop-conversation-header h2')?.textContent).toBe('Desk 2'), { timeout: 5000 });
  const field = await screen.findByRole('tab', { name: /Agent Field/u }, { timeout: 5000 });
  await waitFor(() => expect((field as HTMLButtonElement).disabled).toBe(false), { timeout: 5000 });
  fireEvent.click(field);
  expect(await screen.findByText('Partial context of Conversation “Desk 2”', {}, { timeout: 5000 })).toBeTruthy();
  const sessions = () =>
    fake.calls.filter((c) => c.name === 'inspect_dedicated_pi_transcript' && c.args.scope === 'complete').map((c) => c.args.sessionId);
  await waitFor(() => expect(sessions().at(-1)).toBe('pi-session-000002'));

  fireEvent.click(screen.getByRole('button', { name: /^First Journey/u }));
  expect(await screen.findByText('Partial context of the active Conversation', {}, { timeout: 5000 })).toBeTruthy();
  await waitFor(() => expect(sessions().at(-1)).toBe(`pi-${J}-1`));
});

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { App } from '../app/App';
import { fakeShell } from '../app/testShell';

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

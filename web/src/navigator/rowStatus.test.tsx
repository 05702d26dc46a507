import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { pageTests, renderApp } from '../app/testApp';
import { REGISTRY, threadDocument } from '../app/testShell';
import { catalogOf, desktopEntry } from '../conversations/testEntries';
import type { ConversationListState } from '../conversations/useConversationLists';
import { INITIAL_OCCUPANCY, type NativeOccupancy } from '../occupancy/occupancy';
import { emptyLiveRunStore } from '../state/liveRuns';
import { defaultPreferences } from '../state/preferences';
import { readStoredRegistry } from '../state/registry';
import { goToWork } from './goToWork';
import { JourneyNavigator, type JourneyNavigatorProps } from './JourneyNavigator';
import { JourneyImageCache } from './navigator';

// Journeys whose latest turn reads as interrupted.
const journal = vi.hoisted(() => ({ interrupted: new Set<string>() }));
vi.mock('../conversation/journal', async (importOriginal) => {
  const real = await importOriginal<typeof import('../conversation/journal')>();
  return {
    ...real,
    listTurnJournal: (invoke: Parameters<typeof real.listTurnJournal>[0], journeyId: string) =>
      journal.interrupted.has(journeyId)
        ? Promise.resolve([{ phase: 'interrupted', createdAt: '2026-01-01T00:00:00.000Z' }])
        : real.listTurnJournal(invoke, journeyId),
  };
});

const J = 'first-journey';
const ROOT = `quillmar-thread-${J}`;

function entry(threadId: string, leasePhase: 'running' | 'finalizing' = 'running', journeyId = J) {
  return {
    authority: {
      schemaVersion: '0.1.0',
      journeyId,
      runId: `run-${threadId}`,
      turnId: `turn-${threadId}`,
      threadId,
      generation: 1,
      piSessionId: `pi-${threadId}`,
      solvanConversationId: `sv-${threadId}`,
      harnessUserMessageId: 'u-1',
      harnessAssistantMessageId: 'a-1',
    },
    leasePhase,
    processCapacityState: leasePhase === 'running' ? 'running' : 'released',
    cancellationState: 'none',
    terminalState: 'open',
  };
}

const occupancyOf = (...entries: ReturnType<typeof entry>[]): NativeOccupancy =>
  ({ ...INITIAL_OCCUPANCY, status: 'known', limit: 4, journeyWorkspaceShare: 2, processCapacityInUse: entries.length, entries }) as never;

function navigator(patch: Partial<JourneyNavigatorProps> = {}) {
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    if (command === 'load_journey_thread') return threadDocument(String(args?.journeyId));
    throw new Error(`${command} is not available`);
  });
  const props: JourneyNavigatorProps = {
    brand: null,
    invoke: invoke as never,
    registry: readStoredRegistry(REGISTRY),
    prefs: { ...defaultPreferences(), activeJourneyId: 'second-journey', journeyListOrder: 'tree' },
    onPreferences: () => {},
    onSelect: () => {},
    onRegistry: () => {},
    onOpenSettings: () => {},
    runtimeBusy: false,
    occupancy: occupancyOf(),
    liveRuns: emptyLiveRunStore(),
    width: 292,
    onWidth: () => {},
    imageCache: new JourneyImageCache(),
    ...patch,
  };
  const view = render(<JourneyNavigator {...props} />);
  return { invoke, rerender: (next: Partial<JourneyNavigatorProps>) => view.rerender(<JourneyNavigator {...props} {...next} />) };
}

const announced = () => document.querySelector('.journey-status-announcement')!;

pageTests();

describe('a row whose Journey works', () => {
  it.each([
    [
      'in a conversation',
      entry('desktop-thread-0002'),
      'button',
      'Go to the conversation working in First Journey',
      'Agent working in a conversation — go to it',
    ],
    [
      'finishing in a conversation',
      entry('desktop-thread-0002', 'finalizing'),
      'button',
      'Go to the conversation working in First Journey',
      'Agent finishing in a conversation — go to it',
    ],
    ['on its own thread', entry(ROOT), 'img', 'First Journey agent is working', 'Agent working'],
  ])('%s', async (_name, lease, role, label, title) => {
    const onGoToWork = vi.fn();
    const { invoke } = navigator({ occupancy: occupancyOf(lease), onGoToWork });
    const chip = await screen.findByRole(role, { name: label });
    expect(chip.getAttribute('title')).toBe(title);
    // The Journey's own thread came from its thread document.
    expect(invoke).toHaveBeenCalledWith('load_journey_thread', { journeyId: J });
    if (role === 'button') {
      fireEvent.click(chip);
      expect(onGoToWork).toHaveBeenCalledWith(J, 'desktop-thread-0002');
    }
  });

  it('uses the own thread id the conversation list knows without reading the thread document', async () => {
    const { invoke } = navigator({
      occupancy: occupancyOf(entry('desktop-thread-0002')),
      rootThreadIds: { [J]: ROOT },
      onGoToWork: () => {},
    });
    await screen.findByRole('button', { name: 'Go to the conversation working in First Journey' });
    expect(invoke).not.toHaveBeenCalledWith('load_journey_thread', expect.anything());
  });

  it.each([
    ['settled', false, 'First Journey agent finished'],
    ['interrupted', true, 'First Journey agent was interrupted'],
  ])('a run that ends %s reads so once its work is over', async (_name, interrupted, label) => {
    try {
      const { rerender } = navigator({ occupancy: occupancyOf(entry(ROOT)) });
      await screen.findByRole('img', { name: 'First Journey agent is working' });
      if (interrupted) journal.interrupted.add(J);
      rerender({ occupancy: occupancyOf() });
      await screen.findByRole('img', { name: label });
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(screen.getByRole('img', { name: label })).toBeTruthy();
    } finally {
      journal.interrupted.clear();
    }
  });

  it('announces a status change once, politely, and not the statuses it found', async () => {
    journal.interrupted.add('second-journey');
    const { rerender } = navigator();
    await screen.findByRole('img', { name: 'Second Journey agent was interrupted' });
    await screen.findByRole('img', { name: 'First Journey agent is idle' });
    expect(announced().getAttribute('aria-live')).toBe('polite');
    expect(announced().textContent).toBe('');
    rerender({ occupancy: occupancyOf(entry(ROOT)) });
    await waitFor(() => expect(announced().textContent).toBe('First Journey agent is working.'));
    rerender({ occupancy: occupancyOf(entry(ROOT), entry(`quillmar-thread-second-journey`, 'finalizing', 'second-journey')) });
    await waitFor(() => expect(announced().textContent).toBe('Second Journey agent is finishing.'));
    // One region for the whole list.
    expect(document.querySelectorAll('[aria-live]')).toHaveLength(1);
    journal.interrupted.clear();
  });
});

describe('going to the conversation that works', () => {
  const desk = (n: number) => desktopEntry(n, {}, J);
  const ready = (entries = [desk(1), desk(2)]): Record<string, ConversationListState> => ({
    [J]: { entries, status: 'ready', error: null, rootThreadId: ROOT, requestId: 1, sentence: null },
  });

  it.each([
    ['a loaded list', ready(), undefined, 'desktop-thread-0002', desk(2)],
    ['a list not loaded yet', {}, ready()[J], 'desktop-thread-0002', desk(2)],
    ['a thread no conversation has', ready(), undefined, 'desktop-thread-0009', null],
    ['a list that cannot be loaded', {}, null, 'desktop-thread-0002', null],
  ])('%s', async (_name, lists, loaded, threadId, selected) => {
    const load = vi.fn(async () => loaded ?? null);
    const select = vi.fn();
    await goToWork({ lists, load, select } as never, J, threadId);
    expect(load).toHaveBeenCalledTimes(loaded === undefined ? 0 : 1);
    expect(select).toHaveBeenCalledWith(J, selected);
  });
});

describe('the page', () => {
  it('selects the Journey and its working Desktop Conversation from the chip, and forgets it when the row is selected', async () => {
    const fake = renderApp({
      load_composer_drafts: () => null,
      save_composer_drafts: () => null,
      load_journey_preferences: () =>
        JSON.stringify({ ...defaultPreferences(), schemaVersion: '0.1.0', activeJourneyId: 'second-journey' }),
      inspect_pi_invocations: () => ({
        schemaVersion: '0.1.0',
        limit: 2,
        journeyWorkspaceShare: 1,
        processCapacityInUse: 1,
        entries: [entry('desktop-thread-0002')],
      }),
      load_desktop_conversation_catalog: () => catalogOf([desktopEntry(1, {}, J), desktopEntry(2, {}, J)], J),
      load_solvan_conversation_catalog: () => catalogOf([], J),
    });
    const go = await screen.findByRole('button', { name: 'Go to the conversation working in First Journey' }, { timeout: 10_000 });
    fireEvent.click(go);
    await waitFor(() => expect(document.querySelector('.desktop-conversation-header h2')?.textContent).toBe('Desk 2'));
    await waitFor(() => {
      const saved = fake.saved('save_journey_preferences').at(-1)?.preferences;
      expect(saved?.activeJourneyId).toBe(J);
      expect(saved?.lastConversationSelectionByJourneyId).toEqual({
        [J]: { kind: 'desktop_conversation', conversationId: 'desktop-conv-0002' },
      });
    });
    // Selecting the row, from another Journey, is the Journey's own workspace.
    const nav = screen.getByRole('navigation', { name: 'Journey navigator' });
    fireEvent.click(within(nav).getByRole('button', { name: 'Show Journey tree' }));
    await act(async () => fireEvent.click(within(nav).getByRole('button', { name: /^Second Journey/u })));
    await waitFor(() => expect(document.querySelector('.desktop-conversation-header')).toBeNull());
    await act(async () => fireEvent.click(within(nav).getByRole('button', { name: /^First Journey/u })));
    await waitFor(() => expect(fake.saved('save_journey_preferences').at(-1)?.preferences.activeJourneyId).toBe(J));
    expect(document.querySelector('.desktop-conversation-header')).toBeNull();
    await waitFor(() =>
      expect(fake.saved('save_journey_preferences').at(-1)?.preferences.lastConversationSelectionByJourneyId).toEqual({}),
    );
  });
});

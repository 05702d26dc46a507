import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { committedTurn, generation, readyThreadState, T0, turnIds } from '../conversation/testFixtures';
import type { NativeOccupancy } from '../occupancy/occupancy';
import { SettlementCoordinator } from '../settlement/coordinator';
import { coreSettlementPorts } from '../settlement/ports';
import { OccupancyStore } from '../occupancy/occupancy';
import { RepairNotices } from './RepairNotices';
import { useDeliveryRepair } from './useDeliveryRepair';

const occupancy: NativeOccupancy = {
  status: 'known',
  requestId: null,
  limit: 2,
  journeyWorkspaceShare: 1,
  processCapacityInUse: 0,
  entries: [],
  diagnostic: null,
};
const item = {
  schemaVersion: '1.0.0',
  itemId: turnIds(1).turnId,
  journeyId: 'jny',
  threadId: generation.threadId,
  generation: 1,
  conversationId: 'solvan-jny',
  createdAt: T0,
};

// The Composer's repair notices of one Journey whose outbox owes an item
// and whose repair fails with `failure` until `fixed` is set.
function Harness({ invoke, coordinator }: { invoke: (command: string) => Promise<unknown>; coordinator: SettlementCoordinator }) {
  const ports = coreSettlementPorts({
    invoke: invoke as never,
    occupancy: new OccupancyStore(invoke as never),
    timing: coordinator.timing,
  });
  const view = useDeliveryRepair({
    invoke: invoke as never,
    coordinator,
    ports,
    occupancy,
    occupancyKnownOnce: true,
    journeyId: 'jny',
    threadState: readyThreadState,
    conversation: committedTurn(1),
    pageRunBusy: false,
    streamingOrFinalizing: false,
    show: () => undefined,
  });
  return (
    <RepairNotices
      view={view}
      streaming={false}
      occupancyKnown
      threadReady
      newConversationAllowed
      resetAllowed
      onResetAgentContext={() => undefined}
    />
  );
}

function start(failure: string | null, records: unknown[] = [], coordinator = new SettlementCoordinator()) {
  const state = { failure, reconciles: 0 };
  const invoke = async (command: string) => {
    if (command === 'list_solvan_append_outbox') return state.failure ? [item] : [];
    if (command === 'list_turn_journal') return { records };
    if (command === 'reconcile_pi_backed_solvan_delivery_debt') {
      state.reconciles += 1;
      if (state.failure) throw new Error(state.failure);
      return [];
    }
    throw new Error(`unexpected ${command}`);
  };
  render(<Harness invoke={invoke} coordinator={coordinator} />);
  return state;
}

const routes = () => screen.queryByText('Repair Solvan synchronization');

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('when the person is told about a failed repair', () => {
  it('waits 10 s after one failure with debt, then offers the retry, which clears it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const state = start('solvan_append_timed_out');
    await act(() => vi.advanceTimersByTimeAsync(9_000));
    expect(state.reconciles).toBeGreaterThan(0);
    expect(routes()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_100));
    expect(routes()).not.toBeNull();
    expect(screen.getByText('solvan_append_timed_out')).toBeTruthy();

    state.failure = null;
    fireEvent.click(screen.getByRole('button', { name: 'Retry Solvan synchronization' }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(routes()).toBeNull();
  });

  it('tells at once for a terminal contract code', async () => {
    start('x:solvan_append_conversation_not_found');
    expect(await screen.findByText('Repair Solvan synchronization')).toBeTruthy();
    expect(screen.getByText('The local response is complete. This operation repairs only its secondary Solvan copy.')).toBeTruthy();
    expect(screen.getAllByText(/solvan_append_conversation_not_found/).length).toBeGreaterThan(0);
    expect(screen.getByRole('button', { name: 'Reset agent context' })).toBeTruthy();
  });

  it('treats an active lease as a deferral and says nothing', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    start('solvan_append_pi_recovery_active_lease');
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(routes()).toBeNull();
    expect(screen.queryByText('Conversation synchronization needs attention')).toBeNull();
  });

  it('tells at once about a completed turn whose item was too large, which no retry changes', async () => {
    const ids = turnIds(1);
    const authority = { journeyId: 'jny', runId: ids.runId, turnId: ids.turnId, threadId: generation.threadId, generation: 1 };
    const stuck = {
      authority,
      phase: 'terminal_durable',
      revision: 2,
      terminalOutcome: 'completed',
      terminalEvidence: null,
      createdAt: T0,
      updatedAt: T0,
    };
    const coordinator = new SettlementCoordinator();
    start(null, [stuck], coordinator);
    // The send's settlement failed while building the item.
    (coordinator as unknown as { emit(event: unknown): void }).emit({
      type: 'presentation',
      authority,
      projection: committedTurn(1),
      phase: 'failed',
      error: 'solvan_append_item_oversized',
    });
    expect(await screen.findByText('Repair Solvan synchronization')).toBeTruthy();
    expect(screen.getByText('solvan_append_item_oversized')).toBeTruthy();
  });
});

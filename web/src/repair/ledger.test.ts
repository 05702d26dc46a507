import { describe, expect, it } from 'vitest';
import { freshConversation } from '../conversation/model';
import { committedTurn, generation, T0, turnIds, withTurn } from '../conversation/testFixtures';
import type { JournalRecord } from '../conversation/journal';
import {
  attention,
  causeSentence,
  containsCode,
  draftAfterRecovery,
  durableDebt,
  exactErrorKey,
  INITIAL_REPAIR_RECORD,
  noteRepairFailure,
  offeredRoutes,
  owedTurn,
  repairRefusal,
  repairRoute,
  syncState,
  withExactError,
  type ExactError,
} from './ledger';

function record(turn: number, phase: JournalRecord['phase'], outcome: string | null = 'completed', createdAt = T0): JournalRecord {
  const ids = turnIds(turn);
  return {
    authority: { journeyId: 'jny', runId: ids.runId, turnId: ids.turnId },
    phase,
    revision: 1,
    terminalOutcome: outcome,
    terminalEvidence: null,
    createdAt,
    updatedAt: createdAt,
  };
}

describe('terminal codes in a text', () => {
  it.each([
    ['solvan_append_conversation_not_found', true],
    ['x:solvan_append_conversation_not_found: gone', true],
    ['solvan_append_conversation_not_found_yet', false],
    ['solvan_append_conversation_not_foundX', false],
    ['solvan_append_conversation_not_found2 solvan_append_conversation_not_found', true],
  ])('%s contains the code: %s', (text, expected) => {
    expect(containsCode(text, 'solvan_append_conversation_not_found')).toBe(expected);
  });

  it('picks the first listed cause, and the abandoned step without a code', () => {
    expect(causeSentence('solvan_append_idempotency_conflict solvan_append_conversation_not_found')).toMatch(/^Solvan no longer holds/);
    expect(causeSentence('persistence_operation_abandoned:save')).toMatch(/^A step in saving this turn stopped responding/);
    expect(causeSentence('something else')).toBeNull();
  });
});

describe('the repair record and attention', () => {
  const debt = { turnId: 't', source: 'outbox' as const };
  const failedOnce = noteRepairFailure(INITIAL_REPAIR_RECORD, 'solvan_append_timed_out', 1000);

  it('waits 10 s after a first failure with debt, and tells at once after a second', () => {
    expect(attention(failedOnce, debt, 1000 + 9_999)).toEqual({ text: null, reevaluateAt: 11_000 });
    expect(attention(failedOnce, debt, 11_000).text).toBe('solvan_append_timed_out');
    const twice = noteRepairFailure(failedOnce, 'solvan_append_timed_out', 2000);
    expect(twice.firstFailureAt).toBe(1000);
    expect(attention(twice, debt, 2000).text).toBe('solvan_append_timed_out');
  });

  it.each([
    ['solvan_append_conversation_not_found', 'a terminal contract code'],
    ['x:solvan_append_item_oversized', 'an item too large for any retry'],
  ])('tells at once for %s (%s)', (reason) => {
    expect(attention(noteRepairFailure(INITIAL_REPAIR_RECORD, reason, 0), debt, 0).text).toBe(reason);
  });

  it('says nothing without debt unless the outbox could not be listed, nor while in flight', () => {
    expect(attention(failedOnce, null, 60_000).text).toBeNull();
    const unlisted = noteRepairFailure(INITIAL_REPAIR_RECORD, 'listing failed', 0, true);
    expect(attention(unlisted, null, 10_000).text).toBe('listing failed');
    expect(attention({ ...failedOnce, inFlight: true }, debt, 60_000).text).toBeNull();
    expect(attention(INITIAL_REPAIR_RECORD, debt, 60_000).text).toBeNull();
  });

  it('treats an active lease as a deferral', () => {
    const deferred = noteRepairFailure({ ...failedOnce, inFlight: true }, 'x:solvan_append_pi_recovery_active_lease', 5000);
    expect(deferred).toEqual({ ...failedOnce, inFlight: false });
  });

  it('counts the exact errors that carry other messages', () => {
    const reason = 'solvan_append_conversation_not_found';
    const errors: ExactError[] = [
      { journeyId: 'jny', runId: 'r1', turnId: 't1', message: reason },
      { journeyId: 'jny', runId: 'r2', turnId: 't2', message: 'other' },
      { journeyId: 'jny', runId: 'r3', turnId: 't3', message: 'third' },
    ];
    const failed = noteRepairFailure(INITIAL_REPAIR_RECORD, reason, 0);
    expect(attention(failed, debt, 0, errors.slice(0, 2)).text).toBe(`${reason} 1 exact Solvan settlement operation also needs attention.`);
    expect(attention(failed, debt, 0, errors).text).toBe(`${reason} 2 exact Solvan settlement operations also need attention.`);
  });

  it('keys exact errors by Journey, run and turn, and removes one set to null', () => {
    const turn = { journeyId: 'jny', runId: 'r', turnId: 't' };
    expect(exactErrorKey(turn)).toBe('jny\u0000r\u0000t');
    const set = withExactError(new Map(), turn, 'failed');
    expect(withExactError(set, turn, 'failed')).toBe(set);
    expect(withExactError(set, turn, null).size).toBe(0);
  });
});

describe('durable debt', () => {
  it('is the last outbox item, else the last completed record past projection', () => {
    const outbox = [
      { itemId: 'a', journeyId: 'jny' },
      { itemId: 'b', journeyId: 'jny' },
      { itemId: 'c', journeyId: 'other' },
    ];
    expect(durableDebt('jny', outbox, [])).toEqual({ turnId: 'b', source: 'outbox' });
    const records = [record(1, 'projected'), record(2, 'outbox_enqueued', 'completed', '2026-02-01T11:00:00.000Z'), record(3, 'settled')];
    expect(durableDebt('jny', [], records)).toEqual({ turnId: turnIds(2).turnId, source: 'journal_post_projection' });
    expect(durableDebt('jny', [], [record(1, 'settled'), record(2, 'projected', 'cancelled')])).toBeNull();
  });

  it('counts a completed turn stuck before its item with an exact error', () => {
    const stuck = record(1, 'terminal_durable');
    expect(durableDebt('jny', [], [stuck])).toBeNull();
    const errors = withExactError(
      new Map(),
      { journeyId: 'jny', runId: stuck.authority.runId, turnId: turnIds(1).turnId },
      'x:solvan_append_item_oversized',
    );
    expect(durableDebt('jny', [], [stuck], errors)).toEqual({ turnId: turnIds(1).turnId, source: 'journal_terminal_error' });
  });
});

describe('the owed turn and what is offered', () => {
  it('finds the last committed turn not yet in Solvan, and its route', () => {
    const conversation = committedTurn(1);
    const owed = owedTurn(conversation)!;
    expect(owed.turn.turnId).toBe(turnIds(1).turnId);
    expect(owed.usable).toBe(true);
    expect(owedTurn(withTurn(freshConversation(generation, T0), 1))).toBeNull();
    expect(repairRoute(conversation, owed.turn, [{ itemId: owed.turn.turnId, journeyId: 'jny' }])).toBe('outbox_retry');
    expect(repairRoute(conversation, owed.turn, [])).toBe('enqueue_required');
    expect(repairRoute({ ...conversation, messages: [] }, owed.turn, [])).toBe('legacy_gap');
  });

  it('offers routes only for a pending repair without a blocking record', () => {
    const pending = syncState({
      debt: { turnId: 't', source: 'outbox' },
      attentionText: 'x',
      route: 'outbox_retry',
      streamingOrFinalizing: false,
    });
    expect(pending).toEqual({ repairPending: true, legacyGap: false, syncPending: true });
    const gap = syncState({
      debt: { turnId: 't', source: 'outbox' },
      attentionText: 'x',
      route: 'legacy_gap',
      streamingOrFinalizing: false,
    });
    const all = { newConversationAllowed: true, threadReady: true, resetAllowed: true };
    expect(offeredRoutes({ blocking: false, sync: pending, ...all })).toEqual([
      'retry_solvan_sync',
      'start_new_conversation',
      'reset_agent_context',
    ]);
    expect(offeredRoutes({ blocking: false, sync: gap, ...all })).toEqual(['start_new_conversation', 'reset_agent_context']);
    expect(offeredRoutes({ blocking: true, sync: pending, ...all })).toEqual([]);
    const none = syncState({ debt: null, attentionText: 'x', route: null, streamingOrFinalizing: false });
    expect(offeredRoutes({ blocking: false, sync: none, ...all })).toEqual([]);
  });

  it('refuses a repair in the order of its conditions', () => {
    const clear = { running: false, occupancyKnown: true, liveEntry: false, pageRunBusy: false };
    expect(repairRefusal(clear)).toBeNull();
    expect(repairRefusal({ ...clear, running: true, occupancyKnown: false })).toBe('recovery_in_flight');
    expect(repairRefusal({ ...clear, occupancyKnown: false, liveEntry: true })).toBe('occupancy_unknown');
    expect(repairRefusal({ ...clear, liveEntry: true, pageRunBusy: true })).toBe('native_execution_active');
    expect(repairRefusal({ ...clear, pageRunBusy: true })).toBe('renderer_streaming');
  });

  it('keeps a draft typed after the stranded turn', () => {
    expect(draftAfterRecovery('  Question 1 ', 'Question 1')).toBe('');
    expect(draftAfterRecovery('A newer message', 'Question 1')).toBe('A newer message');
    expect(draftAfterRecovery('Question 1', null)).toBe('Question 1');
  });
});

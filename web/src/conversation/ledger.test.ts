import { describe, expect, it } from 'vitest';
import {
  commitInPage,
  commitInPi,
  commitInSolvan,
  emptyLedger,
  failPlane,
  interruptTurn,
  noteSolvanUserMessage,
  startTurn,
  type ReconciliationLedger,
} from './ledger';
import { freshConversation } from './model';
import { generation, T0, T1, T2 } from './testFixtures';

const authority = { journeyId: 'jny', harnessConversationId: 'th', piSessionId: 'pi', generation: 1, solvanConversationId: 'sc' };
const start = (turnId: string, runId = `run-${turnId}`) => ({
  turnId,
  runId,
  startedAt: T0,
  userMessageId: `u-${turnId}`,
  assistantMessageId: `a-${turnId}`,
});
const page = (turnId: string, messageCount: number) => ({ userMessageId: `u-${turnId}`, assistantMessageId: `a-${turnId}`, messageCount });
const pi = (turnId: string, entryCount: number) => ({
  userEntryId: `pu-${turnId}`,
  assistantEntryId: `pa-${turnId}`,
  leafEntryId: `pa-${turnId}`,
  entryCount,
  committedAt: T1,
});
const solvan = (turnId: string, messageCount: number) => ({
  userMessageId: `u-${turnId}`,
  assistantMessageId: `a-${turnId}`,
  messageCount,
});

type Step = (ledger: ReconciliationLedger) => ReconciliationLedger;
const base = (): ReconciliationLedger => emptyLedger(authority, T0);
const started = (...ids: string[]) => ids.reduce((l, id) => startTurn(l, start(id), T1), base());
const allCommitted =
  (id: string, n: number): Step =>
  (l) =>
    commitInSolvan(commitInPage(commitInPi(l, id, pi(id, n), T1), id, page(id, n), T1), id, solvan(id, n), T1);

describe('the reconciliation ledger', () => {
  const cases: [string, () => ReconciliationLedger, Step, string[], string][] = [
    ['nothing yet', base, (l) => l, [], 'uninitialized'],
    ['a started turn is pending', base, (l) => startTurn(l, start('t1'), T1), [], 'commit_pending'],
    ['a turn started twice with its run stays one turn', () => started('t1'), (l) => startTurn(l, start('t1'), T2), [], 'commit_pending'],
    [
      'a turn started with another run conflicts',
      () => started('t1'),
      (l) => startTurn(l, start('t1', 'run-x'), T2),
      ['turn_identity_mismatch'],
      'conflicted',
    ],
    ['all planes committed is in sync', () => started('t1'), allCommitted('t1', 2), [], 'in_sync'],
    [
      'a commit of a missing turn conflicts',
      base,
      (l) => commitInPage(l, 'nope', page('nope', 2), T1),
      ['turn_identity_mismatch'],
      'conflicted',
    ],
    [
      'a different page commit',
      () => commitInPage(started('t1'), 't1', page('t1', 2), T1),
      (l) => commitInPage(l, 't1', { ...page('t1', 2), assistantMessageId: 'other' }, T2),
      ['native_id_mismatch'],
      'commit_pending',
    ],
    [
      'an equal page commit changes nothing',
      () => commitInPage(started('t1'), 't1', page('t1', 2), T1),
      (l) => commitInPage(l, 't1', page('t1', 2), T2),
      [],
      'commit_pending',
    ],
    [
      'an earlier page commit after a later one regresses',
      () => commitInPage(started('t1', 't2'), 't2', page('t2', 4), T1),
      (l) => commitInPage(l, 't1', page('t1', 2), T2),
      ['checkpoint_regression'],
      'commit_pending',
    ],
    [
      'a lower Pi entry count regresses',
      () => commitInPi(started('t1', 't2'), 't2', pi('t2', 5), T1),
      (l) => commitInPi(l, 't1', pi('t1', 3), T2),
      ['checkpoint_regression'],
      'commit_pending',
    ],
    [
      'a different Pi commit',
      () => commitInPi(started('t1'), 't1', pi('t1', 3), T1),
      (l) => commitInPi(l, 't1', { ...pi('t1', 3), leafEntryId: 'x' }, T2),
      ['native_id_mismatch'],
      'commit_pending',
    ],
    [
      'a Solvan commit without a Solvan conversation',
      () => startTurn(emptyLedger({ ...authority, solvanConversationId: undefined }, T0), start('t1'), T1),
      (l) => commitInSolvan(l, 't1', solvan('t1', 2), T2),
      ['solvan_conversation_mismatch'],
      'conflicted',
    ],
    [
      'a lower Solvan message count regresses',
      () => commitInSolvan(started('t1', 't2'), 't2', solvan('t2', 4), T1),
      (l) => commitInSolvan(l, 't1', solvan('t1', 2), T2),
      ['checkpoint_regression'],
      'commit_pending',
    ],
    [
      'noting another Solvan user message',
      () => noteSolvanUserMessage(started('t1'), 't1', 'u-a', T1),
      (l) => noteSolvanUserMessage(l, 't1', 'u-b', T2),
      ['native_id_mismatch'],
      'commit_pending',
    ],
    [
      'noting an empty Solvan user message',
      () => started('t1'),
      (l) => noteSolvanUserMessage(l, 't1', '', T2),
      ['turn_identity_mismatch'],
      'conflicted',
    ],
    ['a failed plane', () => started('t1'), (l) => failPlane(l, 't1', 'pi', 'turn_journal_failed', T2), [], 'commit_failed'],
    ['an interrupted turn', () => started('t1'), (l) => interruptTurn(l, 't1', 'turn_journal_cancelled', T2), [], 'commit_failed'],
    ['failing a missing turn', base, (l) => failPlane(l, 'nope', 'solvan', 'x', T2), ['turn_identity_mismatch'], 'conflicted'],
  ];
  it.each(cases)('%s', (_name, before, step, codes, classification) => {
    const after = step(before());
    expect(after.reasonCodes).toEqual(codes);
    expect(after.classification).toBe(classification);
  });

  it('a change sets classifiedAt; an operation that changes nothing keeps the ledger', () => {
    const one = started('t1');
    expect(one.classifiedAt).toBe(T1);
    expect(startTurn(one, start('t1'), T2)).toBe(one);
    const conflicted = startTurn(one, start('t1', 'run-x'), T2);
    expect(conflicted.turns).toBe(one.turns);
    expect(conflicted.classifiedAt).toBe(T2);
    // Codes are a set in order of first occurrence.
    expect(startTurn(commitInPage(conflicted, 'x', page('x', 1), T2), start('t1', 'run-y'), T2).reasonCodes).toEqual([
      'turn_identity_mismatch',
    ]);
  });

  it('commits move the checkpoints; a regression keeps them but commits the plane', () => {
    let l = started('t1', 't2');
    l = allCommitted('t2', 4)(l);
    expect(l.checkpoints).toEqual({
      pi: { leafEntryId: 'pa-t2', entryCount: 4 },
      harness: { lastMessageId: 'a-t2', lastTurnId: 't2', messageCount: 4, committedTurnCount: 1 },
      solvan: { conversationId: 'sc', lastMessageId: 'a-t2', messageCount: 4 },
    });
    const regressed = commitInPage(l, 't1', page('t1', 2), T2);
    expect(regressed.checkpoints).toEqual(l.checkpoints);
    expect(regressed.turns[0]!.harness.state).toBe('committed');
    expect(regressed.turns[0]!.pi.state).toBe('pending');
  });

  it('noting the Solvan user message of a committed plane does not undo the commit', () => {
    const l = allCommitted('t1', 2)(started('t1'));
    expect(noteSolvanUserMessage(l, 't1', 'u-t1', T2)).toBe(l);
  });

  it('an interruption fails the Solvan plane, then the Pi plane, with the code', () => {
    const l = interruptTurn(started('t1'), 't1', 'turn_journal_failed', T2);
    expect(l.turns[0]!.solvan).toEqual({ state: 'failed', failureCode: 'turn_journal_failed' });
    expect(l.turns[0]!.pi).toEqual({ state: 'failed', failureCode: 'turn_journal_failed' });
    expect(l.turns[0]!.harness.state).toBe('pending');
  });

  it('a fresh conversation starts uninitialized with the generation as authority', () => {
    const conversation = freshConversation(generation, T0);
    expect(conversation.reconciliation).toEqual({
      schemaVersion: '0.1.0',
      authority: {
        journeyId: 'jny',
        harnessConversationId: 'quillmar-thread-jny',
        piSessionId: 'pi-jny',
        generation: 1,
        solvanConversationId: 'solvan-jny',
      },
      checkpoints: {},
      turns: [],
      classification: 'uninitialized',
      classifiedAt: T0,
      reasonCodes: [],
    });
  });
});

import { describe, expect, it, vi } from 'vitest';
import { attachTerminalEvidence, buildTerminalEvidence, isEmptyEvidence } from './evidence';
import { chooseConversation, freshConversation, pageOnlyConversation } from './model';
import { lifecycleSaveAllowed, loadConversation, loadConversationMetadata, saveConversation } from './persistence';
import {
  appliedByPiEntries,
  closeRunCorrections,
  deliveredByQueue,
  moveCorrection,
  stageCorrection,
  STEERING_STATUSES,
  STEERING_TRANSITIONS,
  type SteeringStatus,
} from './steering';
import { committedTurn, generation, settlementAuthority, T0, T1, T2, turnIds, withTurn } from './testFixtures';
import {
  acceptReceipt,
  buildAppendItem,
  mergeReceipt,
  mergeSolvanCommits,
  messageAvailability,
  syncStatus,
  syncStatusBlocksSend,
  type DeliveryReceipt,
} from './turns';

const receipt = (overrides: Partial<DeliveryReceipt> = {}): DeliveryReceipt => ({
  schemaVersion: '1.0.0',
  status: 'accepted',
  conversationId: 'solvan-jny',
  journeyId: 'jny',
  insertedCount: 2,
  existingCount: 0,
  messages: [
    { id: 'user-1', state: 'inserted' },
    { id: 'assistant-1', state: 'inserted' },
  ],
  ...overrides,
});

describe('the append item', () => {
  it('is built from a turn committed in Pi and in the page', () => {
    expect(buildAppendItem(committedTurn(1), settlementAuthority(1))).toEqual({
      schemaVersion: '1.0.0',
      itemId: turnIds(1).turnId,
      journeyId: 'jny',
      threadId: 'quillmar-thread-jny',
      generation: 1,
      conversationId: 'solvan-jny',
      sourceInterface: 'quillmar-harness',
      createdAt: T1,
      messages: [
        { id: 'user-1', role: 'user', content: 'Question 1', createdAt: T0, metadata: { sourceTurnId: turnIds(1).turnId, generation: 1 } },
        {
          id: 'assistant-1',
          role: 'assistant',
          content: 'Answer 1',
          createdAt: T0,
          metadata: { sourceTurnId: turnIds(1).turnId, generation: 1 },
        },
      ],
    });
  });

  const refusals: [string, () => [ReturnType<typeof committedTurn>, ReturnType<typeof settlementAuthority>]][] = [
    ['a turn not committed in Pi', () => [withTurn(freshConversation(generation, T0), 1, 'Answer 1'), settlementAuthority(1)]],
    ['another run', () => [committedTurn(1), settlementAuthority(1, { runId: 'agent-run-x' })]],
    ['another Pi session file', () => [committedTurn(1), settlementAuthority(1, { piSessionFile: '/elsewhere.jsonl' })]],
    [
      'a correlation of another version',
      () => [
        committedTurn(1),
        {
          ...settlementAuthority(1),
          runAuthority: { correlation: { schemaVersion: '0.1.0', journeyId: 'jny', runId: turnIds(1).runId, turnId: turnIds(1).turnId } },
        },
      ],
    ],
    [
      'an emptied answer',
      () => {
        const c = committedTurn(1);
        return [{ ...c, messages: c.messages.map((m) => (m.role === 'assistant' ? { ...m, content: '' } : m)) }, settlementAuthority(1)];
      },
    ],
  ];
  it.each(refusals)('is refused for %s', (_name, make) => {
    const [conversation, authority] = make();
    expect(() => buildAppendItem(conversation, authority)).toThrow('solvan_append_item_authority_invalid');
  });

  it('message availability', () => {
    const c = committedTurn(1);
    expect(messageAvailability(c, settlementAuthority(1))).toBe('available');
    expect(messageAvailability(c, settlementAuthority(2))).toBe('legacy_absent');
    expect(messageAvailability(c, settlementAuthority(1, { harnessAssistantMessageId: 'user-1' }))).toBe('invalid');
    expect(messageAvailability(c, settlementAuthority(1, { harnessAssistantMessageId: 'gone' }))).toBe('invalid');
  });
});

describe('the delivery receipt', () => {
  const shapes: [string, unknown, boolean][] = [
    ['accepted', receipt(), true],
    [
      'one existing',
      receipt({
        insertedCount: 1,
        existingCount: 1,
        messages: [
          { id: 'user-1', state: 'existing' },
          { id: 'assistant-1', state: 'inserted' },
        ],
      }),
      true,
    ],
    ['counts not adding up to 2', receipt({ insertedCount: 1 }), false],
    ['counts not matching the states', receipt({ insertedCount: 0, existingCount: 2 }), false],
    ['three messages', { ...receipt(), messages: [...receipt().messages, { id: 'x', state: 'inserted' }] }, false],
    ['another status', { ...receipt(), status: 'queued' }, false],
    ['a member the host adds', { ...receipt(), messageCount: 4 }, true],
    [
      'a message with an unknown key',
      receipt({ messages: [{ id: 'user-1', state: 'inserted' }, { id: 'assistant-1', state: 'inserted', extra: 1 } as never] }),
      false,
    ],
    [
      'a message of unknown state',
      receipt({
        messages: [
          { id: 'user-1', state: 'inserted' },
          { id: 'assistant-1', state: 'new' as never },
        ],
      }),
      false,
    ],
    ['not an object', 'accepted', false],
  ];
  it.each(shapes)('%s', (_name, value, accepted) => {
    expect(acceptReceipt(value) !== null).toBe(accepted);
  });

  it('keeps only the receipt members', () => {
    expect(acceptReceipt({ ...receipt(), messageCount: 4 })).toEqual(receipt());
  });

  it('merged twice changes nothing the second time', () => {
    const once = mergeReceipt(committedTurn(1), settlementAuthority(1), receipt(), T2);
    const turn = once.reconciliation.turns[0]!;
    expect(turn.solvan).toEqual({ state: 'committed', userMessageId: 'user-1', assistantMessageId: 'assistant-1', committedAt: T2 });
    expect(once.reconciliation.checkpoints.solvan).toEqual({ conversationId: 'solvan-jny', lastMessageId: 'assistant-1', messageCount: 2 });
    expect(once.reconciliation.classification).toBe('in_sync');
    expect(mergeReceipt(once, settlementAuthority(1), receipt(), '2030-01-01T00:00:00.000Z')).toBe(once);
  });

  it('a receipt naming another conversation, Journey or order is refused', () => {
    for (const bad of [
      receipt({ conversationId: 'other' }),
      receipt({ journeyId: 'other' }),
      receipt({
        messages: [
          { id: 'assistant-1', state: 'inserted' },
          { id: 'user-1', state: 'inserted' },
        ],
      }),
    ]) {
      expect(() => mergeReceipt(committedTurn(1), settlementAuthority(1), bad, T2)).toThrow('solvan_append_receipt_authority_mismatch');
    }
  });
});

describe('the commit merge', () => {
  it('takes committed Solvan planes of the same turns and a higher checkpoint, never the messages', () => {
    const mine = committedTurn(1);
    const newer = mergeReceipt(committedTurn(1), settlementAuthority(1), receipt(), T2);
    const edited = { ...newer, messages: [] };
    const merged = mergeSolvanCommits(mine, edited);
    expect(merged.reconciliation.turns[0]!.solvan.state).toBe('committed');
    expect(merged.reconciliation.checkpoints.solvan?.messageCount).toBe(2);
    expect(merged.messages).toBe(mine.messages);
    expect(merged.reconciliation.classification).toBe('in_sync');
  });

  it('ignores another generation and turns of another run', () => {
    const newer = mergeReceipt(committedTurn(1), settlementAuthority(1), receipt(), T2);
    const mine = committedTurn(1);
    const otherGeneration = { ...newer, liveIdentity: { ...newer.liveIdentity, generation: 2 } };
    expect(mergeSolvanCommits(mine, otherGeneration)).toBe(mine);
    const otherRun = {
      ...newer,
      reconciliation: { ...newer.reconciliation, turns: newer.reconciliation.turns.map((t) => ({ ...t, runId: 'agent-run-x' })) },
    };
    expect(mergeSolvanCommits(mine, otherRun)).toBe(mine);
  });
});

describe('the sync status', () => {
  it.each([
    ['no turn', freshConversation(generation, T0), false, 'ready'],
    ['a live run', freshConversation(generation, T0), true, 'provider_running'],
    ['a started turn', withTurn(freshConversation(generation, T0), 1), false, 'failed'],
    ['committed in Pi and the page', committedTurn(1), false, 'solvan_pending'],
    ['delivered', mergeReceipt(committedTurn(1), settlementAuthority(1), receipt(), T2), false, 'ready'],
  ] as const)('%s', (_name, conversation, live, status) => {
    expect(syncStatus(conversation, live)).toBe(status);
  });

  it('projection pending and a running provider block a send', () => {
    const c = committedTurn(1);
    const pending = {
      ...c,
      reconciliation: {
        ...c.reconciliation,
        turns: c.reconciliation.turns.map((t) => ({ ...t, harness: { ...t.harness, state: 'pending' as const } })),
      },
    };
    expect(syncStatus(pending, false)).toBe('projection_pending');
    expect(
      ['provider_running', 'projection_pending', 'solvan_pending', 'ready', 'failed'].filter((s) => syncStatusBlocksSend(s as never)),
    ).toEqual(['provider_running', 'projection_pending']);
  });
});

describe('the conversation choosers', () => {
  it('uses a stored conversation of the ready generation, else a fresh one; without one the page-only one', () => {
    const stored = committedTurn(1);
    expect(chooseConversation('jny', generation, stored, T2)).toBe(stored);
    const otherSession = chooseConversation('jny', { ...generation, piSessionFile: '/other.jsonl' }, stored, T2);
    expect(otherSession.messages).toEqual([]);
    expect(otherSession.createdAt).toBe(T2);
    expect(otherSession.reconciliation.classification).toBe('uninitialized');
    const pageOnly = chooseConversation('jny', undefined, stored, T2);
    expect(pageOnly).toEqual(pageOnlyConversation('jny', T2));
    expect(pageOnly.id).toBe(`journey-conversation-jny-${T2}`);
    expect(pageOnly.messages).toEqual([
      { id: 'assistant-opening', role: 'assistant', content: 'How can I help you?', createdAt: '2026-08-21T00:00:00.000Z' },
    ]);
    expect(pageOnly.liveIdentity).toEqual({
      schemaVersion: '0.1.0',
      journeyId: 'jny',
      harnessConversationId: pageOnly.id,
      piSessionId: 'quillmar-jny',
      generation: 0,
      origin: 'new',
    });
  });
});

describe('steering evidence', () => {
  const authority = settlementAuthority(1);
  const running = () => withTurn(freshConversation(generation, T0), 1);
  const staged = (...texts: string[]) => texts.reduce((c, text) => stageCorrection(c, authority, text, T1).conversation, running());
  const statusOf = (c: ReturnType<typeof running>) => (c.steeringEvidence as { status: string }[]).map((e) => e.status);

  it('stages corrections with their sequence, within the text and queue limits', () => {
    const { entry } = stageCorrection(running(), authority, '  Shorter, please  ', T1);
    expect(entry).toEqual({
      schemaVersion: '0.1.0',
      requestId: `steer-${authority.runId}-1`,
      sequence: 1,
      journeyId: 'jny',
      generation: 1,
      runId: authority.runId,
      turnId: authority.turnId,
      assistantMessageId: 'assistant-1',
      text: 'Shorter, please',
      status: 'pending',
      createdAt: T1,
      updatedAt: T1,
    });
    expect(() => stageCorrection(running(), authority, '   ', T1)).toThrow('steering_text_invalid');
    expect(() => stageCorrection(running(), authority, 'x'.repeat(16385), T1)).toThrow('steering_text_invalid');
    const eight = staged('1', '2', '3', '4', '5', '6', '7', '8');
    expect(() => stageCorrection(eight, authority, '9', T1)).toThrow('steering_queue_full');
    expect(() => stageCorrection(running(), { ...authority, runId: 'other' }, 'x', T1)).toThrow('steering_authority_mismatch');
  });

  // Every pair of statuses: allowed as the table says, refused otherwise.
  const pairs = STEERING_STATUSES.flatMap((from) => STEERING_STATUSES.map((to) => [from, to] as [SteeringStatus, SteeringStatus]));
  it.each(pairs)('%s → %s', (from, to) => {
    let c = staged('Shorter');
    const requestId = `steer-${authority.runId}-1`;
    const entry = (c.steeringEvidence as Record<string, unknown>[])[0]!;
    c = { ...c, steeringEvidence: [{ ...entry, status: from }] };
    const move = () => moveCorrection(c, authority, { requestId, next: to, piUserEntryId: 'pu-7', rejectionReason: 'r'.repeat(2100) }, T2);
    if (!STEERING_TRANSITIONS[from].includes(to)) {
      expect(move).toThrow('steering_transition_invalid');
      return;
    }
    const moved = (move().steeringEvidence as Record<string, unknown>[])[0]!;
    expect(moved.status).toBe(to);
    expect(moved.updatedAt).toBe(T2);
    if (to === 'rejected') expect((moved.rejectionReason as string).length).toBe(2000);
  });

  it('moves need the request, and applying needs Pi evidence and clears the terminal reason', () => {
    const c = closeRunCorrections(staged('Shorter'), authority.runId, 'process_died', T1);
    const requestId = `steer-${authority.runId}-1`;
    expect(() => moveCorrection(c, authority, { requestId: 'nope', next: 'applied' }, T2)).toThrow('steering_request_missing');
    expect(() => moveCorrection(c, authority, { requestId, next: 'applied' }, T2)).toThrow('steering_application_evidence_required');
    const applied = (
      moveCorrection(c, authority, { requestId, next: 'applied', piUserEntryId: 'pu-9' }, T2).steeringEvidence as Record<string, unknown>[]
    )[0]!;
    expect(applied).toMatchObject({ status: 'applied', piUserEntryId: 'pu-9' });
    expect(applied).not.toHaveProperty('terminalReason');
  });

  it('the queue keeps the newest entries still queued and delivers the rest', () => {
    const c = staged('again', 'other', 'again');
    expect(statusOf(deliveredByQueue(c, authority.runId, ['again'], T2))).toEqual(['delivered', 'delivered', 'pending']);
    expect(deliveredByQueue(c, authority.runId, ['again', 'again', 'other'], T2)).toBe(c);
  });

  it('Pi user entries apply the lowest open entry of their text once each', () => {
    const c = staged('again', 'again', 'late');
    const applied = appliedByPiEntries(c, authority.runId, [
      { userEntryId: 'pu-1', userText: 'again', recordedAt: T2 },
      { userEntryId: 'pu-0', userText: 'late', recordedAt: T0 },
    ]);
    const entries = applied.steeringEvidence as Record<string, unknown>[];
    expect(entries.map((e) => [e.status, e.piUserEntryId])).toEqual([
      ['applied', 'pu-1'],
      ['pending', undefined],
      ['pending', undefined],
    ]);
    expect(entries[0]!.updatedAt).toBe(T2);
  });

  it('closing a run leaves its open entries terminally unconsumed', () => {
    const c = closeRunCorrections(staged('a', 'b'), authority.runId, 'cancelled', T2);
    expect(statusOf(c)).toEqual(['terminally_unconsumed', 'terminally_unconsumed']);
    expect((c.steeringEvidence as Record<string, unknown>[])[0]!.terminalReason).toBe('cancelled');
  });
});

describe('terminal agent action evidence', () => {
  const ids = turnIds(1);
  const identity = { journeyId: 'jny', generation: 1, runId: ids.runId, turnId: ids.turnId, assistantMessageId: ids.assistantId };

  it('settles open operations and streaming summaries', () => {
    const evidence = buildTerminalEvidence(
      identity,
      {
        status: 'failed',
        operations: [
          { id: 'o1', name: 'bash', status: 'running', output: '\u001b[31mred\u001b[0m' },
          { id: 'o2', name: 'read', status: 'completed' },
        ],
        reasoningSummaries: [{ id: 'r1', content: 'hm', status: 'streaming' }],
        activityOrder: [{ type: 'operation', id: 'o1' }],
      },
      '\u001b[1m  \u001b[0m',
    );
    expect(evidence.projection.operations).toEqual([
      { id: 'o1', name: 'bash', status: 'failed', output: 'red' },
      { id: 'o2', name: 'read', status: 'completed' },
    ]);
    expect(evidence.projection.reasoningSummaries[0]!.status).toBe('interrupted');
    expect(evidence).not.toHaveProperty('interruptedFragment');
    const cancelled = buildTerminalEvidence(identity, {
      status: 'cancelled',
      operations: [{ id: 'o', name: 'n', status: 'preparing' }],
      reasoningSummaries: [],
      activityOrder: [],
    });
    expect(cancelled.projection.operations[0]!.status).toBe('interrupted');
    expect(
      isEmptyEvidence(buildTerminalEvidence(identity, { status: 'completed', operations: [], reasoningSummaries: [], activityOrder: [] })),
    ).toBe(true);
    expect(() => buildTerminalEvidence(identity, { status: 'working', operations: [], reasoningSummaries: [], activityOrder: [] })).toThrow(
      'terminal_agent_action_evidence_requires_settled_projection',
    );
  });

  it('attaches only to its ledger turn and generation; a later record replaces the earlier', () => {
    const base = committedTurn(1);
    const first = buildTerminalEvidence(identity, {
      status: 'completed',
      operations: [{ id: 'a', name: 'x', status: 'completed' }],
      reasoningSummaries: [],
      activityOrder: [],
    });
    const second = { ...first, projection: { ...first.projection, operations: [] } };
    const attached = attachTerminalEvidence(attachTerminalEvidence(base, first), second);
    expect(attached.terminalAgentActionEvidence).toEqual({ [ids.assistantId]: second });
    for (const bad of [
      { ...first, runId: 'x' },
      { ...first, generation: 2 },
      { ...first, journeyId: 'x' },
      { ...first, assistantMessageId: 'x' },
    ]) {
      expect(() => attachTerminalEvidence(base, bad)).toThrow('terminal_agent_action_evidence_authority_mismatch');
    }
  });
});

describe('saving and loading', () => {
  const conversation = committedTurn(1);
  const runAuthority = { schemaVersion: '0.1.0', runId: turnIds(1).runId };
  it.each([
    ['lifecycle', { mode: 'lifecycle' as const }, ['journeyId', 'generation', 'payload', 'mode']],
    [
      'admitted_pre_frontier',
      { mode: 'admitted_pre_frontier' as const, runAuthority },
      ['journeyId', 'generation', 'payload', 'mode', 'runAuthority'],
    ],
    [
      'active_pre_frontier',
      { mode: 'active_pre_frontier' as const, runAuthority },
      ['journeyId', 'generation', 'payload', 'mode', 'runAuthority'],
    ],
    [
      'generation_scoped_post_frontier',
      {
        mode: 'generation_scoped_post_frontier' as const,
        runAuthority,
        outbox: { itemId: turnIds(1).turnId, conversationId: 'solvan-jny' },
      },
      ['journeyId', 'generation', 'payload', 'mode', 'runAuthority', 'outboxItemId', 'outboxConversationId'],
    ],
  ])('mode %s sends exactly its arguments', async (mode, request, keys) => {
    const invoke = vi.fn(async () => null);
    await saveConversation(invoke as never, { ...conversation, responseModels: { x: 1 } }, request, T2);
    const [command, args] = invoke.mock.calls[0] as unknown as [string, Record<string, unknown>];
    expect(command).toBe('save_dedicated_journey_conversation');
    expect(Object.keys(args)).toEqual(keys);
    expect(args).toMatchObject({ journeyId: 'jny', generation: 1, mode });
    const payload = args.payload as string;
    expect(payload).toBe(JSON.stringify({ schemaVersion: '0.9.0', conversation, savedAt: T2 }, null, 2));
    if (request.mode !== 'lifecycle') expect(args.runAuthority).toBe(runAuthority);
    if (request.mode === 'generation_scoped_post_frontier') {
      expect(args).toMatchObject({ outboxItemId: turnIds(1).turnId, outboxConversationId: 'solvan-jny' });
    }
  });

  it('loads the stored text; null, text that does not parse and refused documents are no conversation', async () => {
    const stored = JSON.stringify({ schemaVersion: '0.9.0', conversation, savedAt: T1 });
    for (const [answer, found] of [
      [stored, true],
      [null, false],
      ['{not json', false],
      ['{"schemaVersion":"0.9.0"}', false],
    ] as const) {
      const invoke = vi.fn(async () => answer);
      const read = await loadConversation(invoke as never, { journeyId: 'jny', generation: 1 });
      expect(read !== null).toBe(found);
      expect(invoke).toHaveBeenCalledWith('load_dedicated_journey_conversation', { journeyId: 'jny', generation: 1 });
    }
    const invoke = vi.fn(async () => stored);
    expect((await loadConversationMetadata(invoke as never, { journeyId: 'jny', generation: 1, threadId: 'th' }))?.conversation).toEqual(
      conversation,
    );
    expect(invoke).toHaveBeenCalledWith('load_dedicated_journey_conversation_metadata', {
      journeyId: 'jny',
      generation: 1,
      threadId: 'th',
    });
  });

  it('a lifecycle save waits for a quiet, loaded and ready thread with known occupancy', () => {
    const quiet = {
      loaded: true,
      threadReady: true,
      startingRun: false,
      pageRunActive: false,
      occupancyKnown: true,
      liveRegistryEntry: false,
    };
    expect(lifecycleSaveAllowed(quiet)).toBe(true);
    for (const [member, value] of [
      ['loaded', false],
      ['threadReady', false],
      ['startingRun', true],
      ['pageRunActive', true],
      ['occupancyKnown', false],
      ['liveRegistryEntry', true],
    ] as const) {
      expect(lifecycleSaveAllowed({ ...quiet, [member]: value }), member).toBe(false);
    }
  });
});

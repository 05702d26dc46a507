import { describe, expect, it } from 'vitest';
import { freshConversation, storedDocumentText, type Conversation } from '../conversation/model';
import { readStoredConversation } from '../conversation/reader';
import { committedTurn, generation, settlementAuthority, T0, T1, withTurn } from '../conversation/testFixtures';
import { OccupancyStore } from '../occupancy/occupancy';
import { SettlementCoordinator, type CoordinatorEvent } from '../settlement/coordinator';
import { coreSettlementPorts } from '../settlement/ports';
import { fakeCore, journalAuthority, type FakeCore } from '../settlement/testCore';
import { SettlementTimingRegistry } from '../settlement/timing';
import type { ThreadRecord } from '../conversation/threadState';
import { DeliveryConvergence, PARTIAL } from './converge';
import { coreRepairPorts } from './ports';

const authority = settlementAuthority(1);

const thread: ThreadRecord = {
  schemaVersion: '1.0.0',
  threadId: generation.threadId,
  journeyId: 'jny',
  createdAt: T0,
  activeGeneration: 1,
  generations: [
    {
      generation: 1,
      status: 'ready',
      piSessionId: generation.piSessionId,
      piSessionFile: generation.piSessionFile,
      solvanConversationId: generation.solvanConversationId!,
      createdAt: T0,
      activationReceipt: { activatedAt: generation.activatedAt },
    },
  ],
};

const inspection = {
  schemaVersion: '0.1.0',
  entries: [
    { entryId: 'pu1', role: 'user', visibleText: 'Question 1', timestamp: T0 },
    { entryId: 'pa1', role: 'assistant', visibleText: 'The answer', timestamp: T1 },
  ],
  chapterClosures: [],
};

function summary(schemaVersion: string) {
  return {
    schemaVersion,
    itemId: authority.turnId,
    journeyId: 'jny',
    threadId: generation.threadId,
    generation: 1,
    conversationId: generation.solvanConversationId,
    createdAt: T0,
  };
}

const receipt = {
  schemaVersion: '1.0.0',
  status: 'accepted',
  conversationId: generation.solvanConversationId,
  journeyId: 'jny',
  insertedCount: 2,
  existingCount: 0,
  messages: [
    { id: authority.harnessUserMessageId, state: 'inserted' },
    { id: authority.harnessAssistantMessageId, state: 'inserted' },
  ],
};

// A core holding turn 1 at `phase`, the stored conversation and the owed
// item (page-built "1.0.0" or Pi-backed "1.1.0").
function setUp(phase: string, stored: Conversation | null, owed: string | null) {
  const core = fakeCore();
  core.journal.set(authority.runId, { phase, revision: 4, outcome: 'completed', authority: journalAuthority(authority) });
  core.stored = stored ? storedDocumentText(stored, T0) : null;
  if (owed)
    core.outbox.set(authority.turnId, {
      ...summary(owed),
      messages: [{ id: authority.harnessUserMessageId }, { id: authority.harnessAssistantMessageId }],
    });
  core.override.set('reconcile_pi_backed_solvan_delivery_debt', async () =>
    [...core.outbox.values()].map((item) => {
      const { messages: _m, ...rest } = item as Record<string, unknown>;
      return rest;
    }),
  );
  core.override.set('load_dedicated_journey_conversation', async () => core.stored);
  core.override.set('load_journey_thread', async () => JSON.stringify({ schemaVersion: '1.0.0', thread, savedAt: T0 }));
  core.override.set('inspect_dedicated_pi_transcript', async () => inspection);
  core.override.set('deliver_pi_backed_solvan_outbox_item', async () => receipt);
  const timing = new SettlementTimingRegistry();
  const coordinator = new SettlementCoordinator({ timing });
  const ports = coreSettlementPorts({ invoke: core.invoke, occupancy: new OccupancyStore(core.invoke), timing });
  const errors = new Map<string, string | null>();
  const convergence = new DeliveryConvergence(
    coordinator,
    coreRepairPorts(core.invoke, ports, (turn, message) => errors.set(turn.turnId, message)),
  );
  const events: CoordinatorEvent[] = [];
  coordinator.subscribe((event) => events.push(event));
  return { core, convergence, errors, events };
}

function storedOf(core: FakeCore): Conversation {
  return readStoredConversation(JSON.parse(core.stored!))!.conversation;
}

const recoveredRoutes = (events: CoordinatorEvent[]) =>
  events.flatMap((e) => (e.type === 'settlement_recovered' ? [(e.record as { recovery?: { route: string } }).recovery?.route] : []));

describe('converging a Journey', () => {
  it('rebuilds a Pi-backed turn missing from the stored conversation, delivers, settles and acknowledges it', async () => {
    const { core, convergence, errors, events } = setUp('outbox_enqueued', null, '1.1.0');
    await convergence.converge('jny');
    expect(core.journal.get(authority.runId)!.phase).toBe('settled');
    expect(core.outbox.size).toBe(0);
    const turn = storedOf(core).reconciliation.turns[0];
    expect([turn!.harness.state, turn!.pi.state, turn!.solvan.state]).toEqual(['committed', 'committed', 'committed']);
    expect(storedOf(core).messages.map((m) => m.content)).toEqual(['Question 1', 'The answer']);
    expect(core.names()).not.toContain('append_solvan_outbox_item');
    expect(recoveredRoutes(events)).toEqual(['pi_backed_outbox']);
    expect(errors.get(authority.turnId)).toBeNull();
  });

  it('acknowledges an item still owed by a turn the journal already holds as settled', async () => {
    const { core, convergence } = setUp('settled', committedTurn(1), '1.1.0');
    await convergence.converge('jny');
    const acknowledged = core.calls.filter((c) => c.command === 'acknowledge_solvan_append_item');
    expect(acknowledged).toHaveLength(1);
    expect((acknowledged[0]!.args.runAuthority as { turnId: string }).turnId).toBe(authority.turnId);
    expect(core.outbox.size).toBe(0);
    expect(core.names()).not.toContain('deliver_pi_backed_solvan_outbox_item');
  });

  it('delivers a page-built item from the stored conversation', async () => {
    const { core, convergence, events } = setUp('outbox_enqueued', committedTurn(1), '1.0.0');
    await convergence.converge('jny');
    expect(core.names()).toContain('append_solvan_outbox_item');
    expect(core.journal.get(authority.runId)!.phase).toBe('settled');
    expect(storedOf(core).reconciliation.turns[0]!.solvan.state).toBe('committed');
    expect(recoveredRoutes(events)).toEqual(['legacy_outbox']);
  });

  it('resumes a projected turn without an item: enqueue, deliver, acknowledge', async () => {
    const { core, convergence, events } = setUp('projected', committedTurn(1), null);
    await convergence.converge('jny');
    expect(core.names()).toEqual(
      expect.arrayContaining(['enqueue_solvan_append_item', 'append_solvan_outbox_item', 'acknowledge_solvan_append_item']),
    );
    expect(core.journal.get(authority.runId)!.phase).toBe('settled');
    expect(recoveredRoutes(events)).toEqual(['projected_resume']);
  });

  it('fails as a whole with each item’s failure and records it as the turn’s exact error', async () => {
    const { core, convergence, errors } = setUp('outbox_enqueued', null, '1.1.0');
    core.override.set('deliver_pi_backed_solvan_outbox_item', async () => {
      throw new Error('solvan_append_conversation_not_found');
    });
    await expect(convergence.converge('jny')).rejects.toThrow(`${PARTIAL}${authority.turnId}:solvan_append_conversation_not_found`);
    expect(errors.get(authority.turnId)).toBe('solvan_append_conversation_not_found');
    expect(core.journal.get(authority.runId)!.phase).toBe('outbox_enqueued');
    expect(core.outbox.size).toBe(1);
  });

  it('names an item whose journal record is missing', async () => {
    const { core, convergence } = setUp('outbox_enqueued', null, '1.1.0');
    core.journal.clear();
    await expect(convergence.converge('jny')).rejects.toThrow(`${authority.turnId}:solvan_append_pi_backed_journal_authority_missing`);
  });

  it('leaves a turn settled meanwhile alone when its item is gone', async () => {
    const { core, convergence, errors } = setUp('outbox_enqueued', committedTurn(1), '1.0.0');
    core.override.set('append_solvan_outbox_item', async () => {
      core.journal.get(authority.runId)!.phase = 'settled';
      throw new Error('solvan_append_item_missing');
    });
    await convergence.converge('jny');
    expect(errors.get(authority.turnId)).toBeNull();
  });

  it('changes nothing for a turn admitted only', async () => {
    const { core, convergence } = setUp('running', withTurn(freshConversation(generation, T0), 1), null);
    await convergence.converge('jny');
    expect(core.names()).toEqual(['reconcile_pi_backed_solvan_delivery_debt', 'list_turn_journal']);
  });
});

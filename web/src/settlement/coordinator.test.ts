import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshConversation, type Conversation } from '../conversation/model';
import { readStoredConversation } from '../conversation/reader';
import { generation, settlementAuthority, T0, withTurn } from '../conversation/testFixtures';
import { OccupancyStore } from '../occupancy/occupancy';
import { attachCoordinator, SettlementCoordinator, type CoordinatorEvent } from './coordinator';
import { coreSettlementPorts } from './ports';
import { completedTurnCore, desktopCatalog, SETTLEMENT_COMMANDS, SETTLEMENT_PHASES, type FakeCore } from './testCore';
import { SettlementTimingRegistry } from './timing';
import { noteChange } from '../shell/changes';
import { saveConversation } from '../conversation/persistence';
import type { SettlementPorts } from './coordinator';

const authority = settlementAuthority(1);
const admitted = withTurn(freshConversation(generation, T0), 1);

function setUp(core: FakeCore = completedTurnCore(authority, admitted), options: { boundMs?: number } = {}) {
  const timing = new SettlementTimingRegistry();
  const coordinator = new SettlementCoordinator({ timing, boundMs: options.boundMs });
  const ports = coreSettlementPorts({ invoke: core.invoke, occupancy: new OccupancyStore(core.invoke), timing });
  const events: CoordinatorEvent[] = [];
  coordinator.subscribe((event) => events.push(event));
  return { core, coordinator, ports, timing, events };
}

function storedConversation(core: FakeCore): Conversation {
  return readStoredConversation(JSON.parse(core.stored!))!.conversation;
}

afterEach(() => vi.useRealTimers());

describe('finishing a completed turn', () => {
  it('runs the steps in order and leaves the turn settled in all three planes', async () => {
    const { core, coordinator, ports, timing, events } = setUp();
    core.manifest = {
      schemaVersion: '1.0.0',
      journeyId: 'jny',
      threadId: generation.threadId,
      generation: 1,
      piSessionId: generation.piSessionId,
      sourceEntryCount: 3,
      segments: [{ segment: 1, segmentId: 'segment-1', status: 'current', firstTurnId: authority.turnId }],
    };
    timing.begin('jny', { journeyId: 'jny', runId: authority.runId });
    const settled = await coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports });

    const saves = core.calls.filter((c) => c.command === 'save_dedicated_journey_conversation').map((c) => c.args.mode);
    expect(saves).toEqual(['active_pre_frontier', 'generation_scoped_post_frontier']);
    const transitions = core.calls
      .filter((c) => c.command === 'transition_turn_journal')
      .map((c) => (c.args.request as { nextPhase: string; receiptId: string }).receiptId);
    expect(transitions).toEqual([`outbox_enqueued-${authority.runId}`, `settled-${authority.runId}`]);
    expect(core.names()).toEqual(SETTLEMENT_COMMANDS);
    expect(core.journal.get(authority.runId)!.phase).toBe('settled');
    expect(core.outbox.size).toBe(0);

    const turn = storedConversation(core).reconciliation.turns[0];
    expect([turn!.pi.state, turn!.harness.state, turn!.solvan.state]).toEqual(['committed', 'committed', 'committed']);
    expect(settled.messages[1]!.content).toBe('The answer');
    expect(settled.reconciliation.turns[0]!.solvan.state).toBe('committed');
    expect(events.filter((e) => e.type === 'presentation').map((e) => (e as { phase: string }).phase)).toEqual(['frontier', 'settled']);

    const record = timing.end('jny', 'settled')!;
    expect(record.phases.map((p) => `${p.depth}:${p.phase}`)).toEqual(SETTLEMENT_PHASES);
    expect(record.phases.every((p) => p.outcome === 'completed')).toBe(true);
    const published = core.calls.find((c) => c.command === 'publish_conversation_segment_projections')!;
    expect((published.args.projections as { segmentId: string }[]).map((p) => p.segmentId)).toEqual(['segment-1']);
  });

  it('notes an unreadable manifest in the timing record and publishes nothing', async () => {
    const { core, coordinator, ports, timing } = setUp();
    core.manifest = { schemaVersion: '9' };
    timing.begin('jny', { journeyId: 'jny', runId: authority.runId });
    await coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports });
    expect(core.names()).not.toContain('publish_conversation_segment_projections');
    expect(timing.end('jny', 'settled')!.diagnostics).toEqual([
      { phase: 'load_segments', reason: 'conversation_segment_manifest_unreadable: schema_version' },
    ]);
  });

  it('fails before anything is saved when the journal has no Pi execution evidence', async () => {
    const { core, coordinator, ports, events } = setUp();
    core.journal.get(authority.runId)!.outcome = 'completed';
    core.override.set('list_turn_journal', async () => ({
      records: [
        {
          authority: core.journal.get(authority.runId)!.authority,
          phase: 'terminal_durable',
          revision: 3,
          terminalOutcome: 'completed',
          terminalEvidence: { capturedAt: T0, piExecution: null },
          createdAt: T0,
          updatedAt: T0,
        },
      ],
    }));
    await expect(coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports })).rejects.toThrow(
      'turn_journal_completed_evidence_missing',
    );
    expect(core.names()).not.toContain('save_dedicated_journey_conversation');
    expect(events.at(-2)).toMatchObject({ type: 'presentation', phase: 'failed', error: 'turn_journal_completed_evidence_missing' });
    expect(events.at(-1)).toEqual({ type: 'durable_evidence_changed', journeyId: 'jny' });
  });

  it('refuses a turn whose stored conversation already has a later turn, enqueueing nothing', async () => {
    const later = withTurn(admitted, 2);
    const { core, coordinator, ports } = setUp(completedTurnCore(authority, later));
    await expect(coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports })).rejects.toThrow(
      'settlement_pre_frontier_authority_stale',
    );
    expect(core.names()).not.toContain('enqueue_solvan_append_item');
  });

  it('stops at delivery when the host refuses the conversation, the item still owed', async () => {
    const { core, coordinator, ports, events } = setUp();
    core.override.set('append_solvan_outbox_item', async () => {
      throw new Error('solvan_append_conversation_not_found');
    });
    await expect(coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports })).rejects.toThrow(
      'solvan_append_conversation_not_found',
    );
    expect(core.journal.get(authority.runId)!.phase).toBe('outbox_enqueued');
    expect(core.outbox.has(authority.turnId)).toBe(true);
    expect(events.filter((e) => e.type === 'presentation').at(-1)).toMatchObject({ phase: 'failed' });
  });

  it.each([
    ['an invalid receipt', { status: 'accepted' }, 'solvan_append_invalid_receipt'],
    [
      'a receipt of another conversation',
      {
        schemaVersion: '1.0.0',
        status: 'accepted',
        conversationId: 'elsewhere',
        journeyId: 'jny',
        insertedCount: 2,
        existingCount: 0,
        messages: [
          { id: authority.harnessUserMessageId, state: 'inserted' },
          { id: authority.harnessAssistantMessageId, state: 'inserted' },
        ],
      },
      'solvan_append_invalid_receipt',
    ],
  ])('refuses %s', async (_name, receipt, code) => {
    const { core, coordinator, ports } = setUp();
    core.override.set('append_solvan_outbox_item', async () => receipt);
    await expect(coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports })).rejects.toThrow(code);
  });

  it('refuses an acknowledgement answer it does not know', async () => {
    const { core, coordinator, ports } = setUp();
    core.override.set('acknowledge_solvan_append_item', async () => ({ status: 'queued' }));
    await expect(coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports })).rejects.toThrow(
      'solvan_append_acknowledgement_invalid',
    );
    expect(core.journal.get(authority.runId)!.phase).toBe('settled');
  });

  it('fails when a lease release is answered for another run, the occupancy then unknown', async () => {
    const { core, coordinator, ports } = setUp();
    core.override.set('release_pi_invocation_lease', async () => ({ journeyId: 'jny', runId: 'other', status: 'released' }));
    await expect(coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports })).rejects.toThrow(
      'Native Pi invocation cleanup returned mismatched authority.',
    );
    expect(core.names()).not.toContain('enqueue_solvan_append_item');
  });

  it('settles an already durable projection without saving it first or releasing a lease', async () => {
    const { core, coordinator, ports } = setUp();
    await coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports });
    core.calls.length = 0;
    core.journal.get(authority.runId)!.phase = 'projected';
    const durable = storedConversation(core);
    const { reconciliation } = durable;
    const pending = {
      ...durable,
      reconciliation: { ...reconciliation, turns: reconciliation.turns.map((t) => ({ ...t, solvan: { state: 'pending' as const } })) },
    };
    await coordinator.settleDurable(authority, pending, ports);
    expect(core.names()).not.toContain('release_pi_invocation_lease');
    expect(core.names()[0]).toBe('enqueue_solvan_append_item');
    expect(core.journal.get(authority.runId)!.phase).toBe('settled');
  });
});

describe('the thread authority of a Desktop Conversation', () => {
  const thread = 'desktop-thread-plan-0001';
  const desktopAuthority = settlementAuthority(1, { threadId: thread });
  const desktopAdmitted = withTurn(freshConversation({ ...generation, threadId: thread }, T0), 1);

  it.each([
    ['ready in the catalog', desktopCatalog(thread), null],
    ['absent from the catalog', desktopCatalog('desktop-thread-other-0001'), 'settlement_pre_frontier_authority_stale'],
    ['its active generation not ready', desktopCatalog(thread, 'inactive'), 'settlement_pre_frontier_authority_stale'],
  ])('comes from the catalog: %s', async (_name, catalog, failure) => {
    const core = completedTurnCore(desktopAuthority, desktopAdmitted);
    const reconciled: unknown[] = [];
    core.override.set('load_desktop_conversation_catalog', async () => catalog);
    core.override.set('reconcile_desktop_conversation_catalog_entry', async (args) => ({
      threadId: args.threadId,
      messageCount: args.messageCount,
    }));
    const timing = new SettlementTimingRegistry();
    const ports = coreSettlementPorts({
      invoke: core.invoke,
      occupancy: new OccupancyStore(core.invoke),
      timing,
      onCatalogEntry: (e) => reconciled.push(e),
    });
    const settling = new SettlementCoordinator({ timing }).finalizeCompletedTurn({
      authority: desktopAuthority,
      projection: desktopAdmitted,
      ports,
    });
    if (failure) {
      await expect(settling).rejects.toThrow(failure);
      expect(core.names()).not.toContain('save_dedicated_journey_conversation');
      return;
    }
    await settling;
    expect(core.names().slice(0, 4)).toEqual([
      'list_turn_journal',
      'load_journey_thread',
      'load_dedicated_journey_conversation_metadata',
      'load_desktop_conversation_catalog',
    ]);
    expect(reconciled).toEqual([{ threadId: thread, messageCount: 2 }]);
    expect(core.journal.get(desktopAuthority.runId)!.phase).toBe('settled');
  });

  it("takes the Journey's own thread without reading the catalog", async () => {
    const { core, coordinator, ports } = setUp();
    await coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports });
    expect(core.names()).not.toContain('load_desktop_conversation_catalog');
  });
});

describe('the stored projection after the frontier', () => {
  const later = withTurn(admitted, 2);
  const save = (core: FakeCore) => saveConversation(core.invoke, later, { mode: 'lifecycle' });
  it.each<[string, (core: FakeCore, ports: SettlementPorts) => Promise<unknown>, number, number]>([
    ['nothing came between', async () => undefined, 1, 1],
    ['a save came between', save, 2, 2],
    ['a save was in flight when the check read it', async () => undefined, 2, 2],
    ['it was taken once already', async (_, ports) => ports.loadPersistedProjection(authority), 2, 1],
    [
      'the check was of another generation',
      async (_, ports) => ports.loadActiveEvidence(settlementAuthority(1, { generation: 2 })).catch(() => undefined),
      3,
      1,
    ],
  ])("is the last check's read when %s, else read again", async (when, between, reads, turns) => {
    const { core, ports } = setUp();
    const check = ports.loadActiveEvidence(authority);
    if (when.startsWith('a save was in flight')) await save(core);
    await check;
    await between(core, ports);
    const stored = await ports.loadPersistedProjection(authority);
    expect(core.names().filter((n) => n === 'load_dedicated_journey_conversation_metadata')).toHaveLength(reads);
    expect(stored?.reconciliation.turns).toHaveLength(turns);
  });
});

describe('advancing the journal', () => {
  it('makes no call for a record already in the next phase, and names a divergence', async () => {
    const { core, ports } = setUp();
    core.journal.get(authority.runId)!.phase = 'settled';
    await ports.advanceJournal(authority, ['outbox_enqueued'], 'settled', true);
    expect(core.names()).toEqual(['list_turn_journal']);
    // The core moves the record, and its event tells of it.
    core.journal.get(authority.runId)!.phase = 'running';
    noteChange();
    await expect(ports.advanceJournal(authority, ['outbox_enqueued'], 'settled', true)).rejects.toThrow(
      'turn_journal_shadow_divergence:running:outbox_enqueued',
    );
  });

  it('refuses a record that names another turn', async () => {
    const { core, ports } = setUp();
    core.journal.get(authority.runId)!.authority.harnessAssistantMessageId = 'someone-else';
    await expect(ports.advanceJournal(authority, ['terminal_durable'], 'outbox_enqueued', true)).rejects.toThrow(
      'turn_journal_authority_mismatch',
    );
  });
});

describe('finishing an interrupted turn', () => {
  it('saves, moves the record to interrupted, releases the lease and presents it', async () => {
    const { core, coordinator, ports, events } = setUp();
    core.journal.get(authority.runId)!.phase = 'running';
    await coordinator.finalizeInterruptedTurn({ authority, projection: admitted, ports });
    expect(core.journal.get(authority.runId)!.phase).toBe('interrupted');
    const transition = core.calls.find((c) => c.command === 'transition_turn_journal')!;
    expect(transition.args.request).toMatchObject({ receiptId: `interrupted-${authority.runId}`, recoveryDisposition: 'interrupted' });
    expect(core.names()).toContain('release_pi_invocation_lease');
    expect(events.find((e) => e.type === 'presentation')).toMatchObject({ phase: 'interrupted' });
  });
});

describe('the Journey order', () => {
  it('runs two settlements of one Journey one after the other and two Journeys at once', async () => {
    const coordinator = new SettlementCoordinator();
    const log: string[] = [];
    const gate = (name: string) => {
      let open!: () => void;
      const opened = new Promise<void>((resolve) => (open = resolve));
      return {
        open,
        run: async () => {
          log.push(`${name} start`);
          await opened;
          log.push(`${name} end`);
        },
      };
    };
    const a1 = gate('a1');
    const a2 = gate('a2');
    const b1 = gate('b1');
    const done = [
      coordinator.enqueue('a', 'finalize_completed', a1.run),
      coordinator.enqueue('a', 'finalize_completed', a2.run),
      coordinator.enqueue('b', 'finalize_completed', b1.run),
    ];
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(['a1 start', 'b1 start']);
    a1.open();
    b1.open();
    await done[0];
    await vi.waitFor(() => expect(log).toContain('a2 start'));
    a2.open();
    await Promise.all(done);
    expect(log.indexOf('a2 start')).toBeGreaterThan(log.indexOf('a1 end'));
  });

  it('abandons an operation that never answers at 120 s and starts the next one', async () => {
    vi.useFakeTimers();
    const { core, coordinator, ports } = setUp();
    core.override.set('save_dedicated_journey_conversation', () => new Promise(() => {}));
    const first = coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports });
    const failed = expect(first).rejects.toThrow('persistence_operation_abandoned:finalize_completed:120000');
    const next = vi.fn(async () => 'next');
    const second = coordinator.enqueue('jny', 'converge_delivery', next);
    await vi.advanceTimersByTimeAsync(119_999);
    expect(next).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await failed;
    await vi.advanceTimersByTimeAsync(0);
    await expect(second).resolves.toBe('next');
  });
});

describe("the page and the coordinator's events", () => {
  it("reloads the selected Journey's evidence only, and stores a recovered timing record", async () => {
    const coordinator = new SettlementCoordinator();
    const reloaded: string[] = [];
    const stored: unknown[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    attachCoordinator(coordinator, {
      invoke: async (command, args) => {
        stored.push([command, args]);
        throw new Error('disk full');
      },
      selectedJourneyId: () => 'jny',
      present: () => undefined,
      reloadDurableEvidence: (journeyId) => reloaded.push(journeyId),
    });
    coordinator.notifyDurableEvidenceChanged('other');
    coordinator.notifyDurableEvidenceChanged('jny');
    expect(reloaded).toEqual(['jny']);
    const record = { journeyId: 'jny', recovery: { route: 'outbox' } };
    coordinator.announceRecovered(record);
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('recovered settlement timing not recorded for jny (outbox): disk full'));
    expect(stored).toEqual([['append_settlement_timing', { journeyId: 'jny', record }]]);
    warn.mockRestore();
  });
});

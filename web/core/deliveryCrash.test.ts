// A completed turn's delivery survives the harness killed (SIGKILL) after
// each durable step of its road: the real Pi answers through the fake model
// provider, the page's settlement runs until the kill, and after a restart
// on the same folders the delivery debt is reconciled and repaired in the
// repair order (deliver, post-frontier save, "settled", acknowledge). Each
// road ends settled with an empty outbox, and the home's database holds
// every message once.
import { type ChildProcess } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, startFakeProvider } from '../e2e/fixture.mjs';
import { defaultProviderConfig, sendProviderConfig } from '../src/state/providerConfig';
import { PiProcessEventDispatcher } from '../src/turn/dispatcher';
import { freshConversation } from '../src/conversation/model';
import { loadConversation, saveConversation, type Invoke } from '../src/conversation/persistence';
import { acceptReceipt, mergeReceipt } from '../src/conversation/turns';
import { OccupancyStore } from '../src/occupancy/occupancy';
import { SettlementCoordinator } from '../src/settlement/coordinator';
import { advanceJournal, byCreated, listTurnJournal, recordOfRun, turnOutcome } from '../src/conversation/journal';
import { coreSettlementPorts } from '../src/settlement/ports';
import { SettlementTimingRegistry } from '../src/settlement/timing';
import { TurnRunner, type TurnRunAuthority } from '../src/turn/runner';
import { settlementAuthorityOf } from '../src/send/sendFlow';
import { harnessShell, type HarnessShell } from './harnessShell';
import { admittedConversation, authorityFor, collect, committedFromEvidence, homeMessageIds, packetFor, type Thread } from './turnDriver';

const ANSWER = 'A durable answer.';

type Call = { command: string; args: Record<string, any> };

// The durable steps of the road, each with the call after which the
// harness is killed; "running" and "terminal_durable" come before the
// settlement ("running": the journal as it was while Pi answered).
const KILL_POINTS: { name: string; after?: (call: Call) => boolean }[] = [
  { name: 'Pi answered, record still running' },
  { name: 'terminal_durable' },
  { name: 'enqueued', after: (c) => c.command === 'enqueue_solvan_append_item' },
  { name: 'outbox_enqueued', after: (c) => c.command === 'transition_turn_journal' && c.args.request?.nextPhase === 'outbox_enqueued' },
  { name: 'host stored', after: (c) => c.command === 'append_solvan_outbox_item' },
  {
    name: 'receipt saved',
    after: (c) => c.command === 'save_dedicated_journey_conversation' && c.args.mode === 'generation_scoped_post_frontier',
  },
  { name: 'settled', after: (c) => c.command === 'transition_turn_journal' && c.args.request?.nextPhase === 'settled' },
];

const available = !!process.env.QUILLMAR_BUILD_DIR;

describe.skipIf(!available)('delivery after a crash at each step', () => {
  let harness: any;
  let provider: { child: ChildProcess; port: number };
  let connection: HarnessShell;
  let dispatcher: PiProcessEventDispatcher;
  let runner: TurnRunner;
  let thread: Thread;
  const delivered: string[] = [];
  const runs = new Map<string, TurnRunAuthority>();  // every road's run by its turn id

  async function connect() {
    connection = harnessShell(harness.url, harness.token);
    await connection.ready;
    dispatcher = new PiProcessEventDispatcher(connection.shell.listen);
    await dispatcher.mount();
    runner = new TurnRunner(dispatcher, connection.shell.invoke);
  }

  async function disconnect() {
    await dispatcher?.dispose();
    connection?.close();
  }

  async function killAndRestart(before?: () => Promise<void>) {
    await disconnect();
    harness.child.kill('SIGKILL');
    expect((await harness.exited).signal).toBe('SIGKILL');
    if (before) await before();
    await harness.launch();
    await connect();
  }

  beforeAll(async () => {
    harness = await Harness.start({ pi: true });
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ text: ANSWER }], harness.home);
    thread = await harness.startThread('home', 'Home');
    await connect();
  }, 120_000);

  afterAll(async () => {
    await disconnect();
    provider?.child.kill();
    await harness?.stop();
  });

  // The repair of the Journey's owed items as the page's delivery repair
  // makes it, for runs whose authority the page knows.
  async function repair(invoke: Invoke) {
    const owed = (await invoke('reconcile_pi_backed_solvan_delivery_debt', { journeyId: thread.journeyId })) as any[];
    owed.sort(byCreated);
    for (const item of owed) {
      expect(item.schemaVersion).toBe('1.1.0');
      const run = runs.get(item.itemId)!;
      const authority = settlementAuthorityOf(run);
      const record = recordOfRun(await listTurnJournal(invoke, thread.journeyId), authority, true);
      const outbox = { itemId: item.itemId, conversationId: item.conversationId };
      if (record.phase !== 'settled') {
        const outcome = turnOutcome(record);
        if (outcome.kind !== 'completed') throw new Error(`the owed turn is ${outcome.kind}`);
        const receipt = acceptReceipt(
          await invoke('deliver_pi_backed_solvan_outbox_item', { itemId: item.itemId, journeyId: thread.journeyId }),
        );
        if (!receipt) throw new Error('no receipt');
        const g = thread.generations.find((candidate) => candidate.generation === authority.generation)!;
        const stored = (await loadConversation(invoke, { journeyId: thread.journeyId, generation: g.generation, threadId: thread.threadId }))!
          .conversation;
        // Saved unless the stored conversation holds this receipt already.
        const solvan = stored.reconciliation.turns.find((t) => t.turnId === authority.turnId)?.solvan;
        const held =
          solvan?.state === 'committed' &&
          solvan.userMessageId === receipt.messages[0].id &&
          solvan.assistantMessageId === receipt.messages[1].id;
        if (!held) {
          const now = new Date().toISOString();
          const merged = mergeReceipt(committedFromEvidence(stored, authority, outcome.evidence, now), authority, receipt, now);
          await saveConversation(invoke, merged, { mode: 'generation_scoped_post_frontier', runAuthority: run, outbox });
        }
        await advanceJournal(invoke, authority, ['outbox_enqueued'], 'settled');
      }
      const acknowledged = (await invoke('acknowledge_solvan_append_item', { ...outbox, runAuthority: run })) as any;
      expect(['acknowledged', 'already_acknowledged']).toContain(acknowledged.status);
    }
    return owed.map((item) => item.itemId);
  }

  it.each(KILL_POINTS.map((point) => [point.name, point] as const))('killed after "%s", the next run finishes the delivery', async (_name, point) => {
    const run = authorityFor(thread);
    const authority = settlementAuthorityOf(run);
    runs.set(run.turnId, run);

    // While Pi answers, keep the journal as it stands with the record running.
    const journal = await harness.perHomeFile(path.join('turn-journal', `${thread.journeyId}.json`));
    let whileRunning: string | undefined;
    const watch = setInterval(() => {
      readFile(journal, 'utf8')
        .then((text) => {
          const record = JSON.parse(text).records?.find((r: any) => r.authority?.runId === run.runId);
          if (record?.phase === 'running') whileRunning = text;
        })
        .catch(() => {});
    }, 5);
    const config = sendProviderConfig(defaultProviderConfig(), {
      provider: 'fake', model: 'fake-model', thinkingLevel: 'pi-default', invocationMode: 'solvan',
    });
    let events;
    try {
      events = await collect(runner.run(packetFor(run, 'Say hello'), config, run));
    } finally {
      clearInterval(watch);
    }
    expect(events.filter((event) => event.type === 'error'), harness.diagnostics()).toEqual([]);
    expect(events.at(-1)?.type).toBe('done');
    // The conversation the send flow stored with the admitted run, after
    // the earlier roads' turns.
    const invokeNow: Invoke = (command, args) => connection.shell.invoke(command, args);
    const target = { journeyId: thread.journeyId, generation: authority.generation, threadId: thread.threadId };
    const before = (await loadConversation(invokeNow, target))?.conversation;
    const { ready, now, conversation: admitted } = admittedConversation(thread, run, before);
    if (!before) await saveConversation(invokeNow, freshConversation(ready, now), { mode: 'lifecycle' });
    await saveConversation(invokeNow, admitted, { mode: 'admitted_pre_frontier', runAuthority: run });

    if (!point.after) {
      const restore = point.name === 'terminal_durable' ? undefined : async () => {
        expect(whileRunning, 'the journal was seen with the record running').toBeDefined();
        await writeFile(journal, whileRunning!);
      };
      await killAndRestart(restore);
    } else {
      let killed = false;
      const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
        if (killed) throw new Error('the harness is gone');
        const answer = await connection.shell.invoke<T>(command, args);
        if (point.after!({ command, args: (args ?? {}) as Record<string, any> })) {
          killed = true;
          await killAndRestart();
        }
        return answer;
      };
      const timing = new SettlementTimingRegistry();
      const ports = coreSettlementPorts({ invoke, occupancy: new OccupancyStore(invoke), timing });
      timing.begin(thread.journeyId, { journeyId: authority.journeyId, runId: authority.runId, turnId: authority.turnId, generation: authority.generation });
      const settled = new SettlementCoordinator({ timing }).finalizeCompletedTurn({ authority, projection: admitted, ports });
      // The kill ends the settlement; it never fails before it.
      const failure = await settled.then(() => 'settled', (error: Error) => error.message);
      expect(killed, `the settlement ended (${failure}) before the kill`).toBe(true);
      expect(failure).toBe('the harness is gone');
    }

    const invoke: Invoke = (command, args) => connection.shell.invoke(command, args);
    const repaired = await repair(invoke);
    expect(repaired).toEqual([run.turnId]);
    // Converged: a second repair finds nothing owed.
    expect(await repair(invoke)).toEqual([]);

    const record = recordOfRun(await listTurnJournal(invoke, thread.journeyId), authority, true);
    expect(record.phase).toBe('settled');
    expect(record.terminalOutcome).toBe('completed');
    expect(await invoke('list_solvan_append_outbox', { journeyId: thread.journeyId })).toEqual([]);
    delivered.push(authority.harnessUserMessageId, authority.harnessAssistantMessageId);
    expect(await homeMessageIds(harness.diagnostic.dbPath, authority.solvanConversationId)).toEqual([...delivered].sort());
    const stored = await loadConversation(invoke, { journeyId: thread.journeyId, generation: authority.generation, threadId: thread.threadId });
    const turn = stored!.conversation.reconciliation.turns.find((t) => t.turnId === authority.turnId)!;
    expect(turn.solvan.state).toBe('committed');
  }, 180_000);
});

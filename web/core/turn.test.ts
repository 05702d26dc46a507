// The page's turn road against the real core through the harness: the
// dispatcher and the turn runner on the page's own shell module, with the
// real Pi against the fake model provider and with the scripted fake Pi.
import { type ChildProcess } from 'node:child_process';
import { readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { Harness, startFakeProvider } from '../e2e/fixture.mjs';
import { accumulateAssistantText } from '../src/state/liveRuns';
import { defaultProviderConfig, sendProviderConfig, type ProviderConfig } from '../src/state/providerConfig';
import { PiProcessEventDispatcher } from '../src/turn/dispatcher';
import { freshConversation } from '../src/conversation/model';
import { loadConversation, saveConversation } from '../src/conversation/persistence';
import { addTurnMessages } from '../src/conversation/turns';
import { TurnRunner, type TurnRunAuthority } from '../src/turn/runner';
import { acceptInspection, OccupancyStore } from '../src/occupancy/occupancy';
import { SettlementCoordinator } from '../src/settlement/coordinator';
import { listTurnJournal, recordOfRun, turnOutcome } from '../src/conversation/journal';
import { coreSettlementPorts } from '../src/settlement/ports';
import { SettlementTimingRegistry } from '../src/settlement/timing';
import { buildAppendItem, commitTurnInPage, commitTurnInPi } from '../src/conversation/turns';
import { inspectTranscript, loadThreadConversation, transcriptArguments } from '../src/transcript/load';
import { mergeTranscript } from '../src/transcript/merge';
import { harnessShell, type HarnessShell } from './harnessShell';
import { SETTLEMENT_COMMANDS, SETTLEMENT_PHASES } from '../src/settlement/testCore';
import { SendFlow, settlementAuthorityOf } from '../src/send/sendFlow';
import { LiveRuns } from '../src/state/liveRuns';
import type { FileAttachment } from '../src/conversation/attachments';
import { admittedConversation, authorityFor, collect, homeMessageIds, packetFor, readyOf, renameHomeConversation, type Thread } from './turnDriver';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const FAKE_PI = path.join(REPO, 'stand-ins', 'fake-pi', 'fake-pi.mjs');
const ANSWER = 'Hello from the fake model, in three deltas.';

const available = !!process.env.QUILLMAR_BUILD_DIR;

describe.skipIf(!available)('a turn against the real core', () => {
  let harness: any;
  let provider: { child: ChildProcess; port: number };
  let connection: HarnessShell;
  let dispatcher: PiProcessEventDispatcher;
  let runner: TurnRunner;
  let thread: Thread;
  let realRun: TurnRunAuthority | undefined;

  beforeAll(async () => {
    harness = await Harness.start({ pi: true });
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ text: ANSWER, usage: { prompt_tokens: 120, completion_tokens: 12 } }], harness.home);
    thread = await harness.startThread('home', 'Home');
    connection = harnessShell(harness.url, harness.token);
    await connection.ready;
    dispatcher = new PiProcessEventDispatcher(connection.shell.listen);
    await dispatcher.mount();
    runner = new TurnRunner(dispatcher, connection.shell.invoke);
  }, 120_000);

  afterAll(async () => {
    await dispatcher?.dispose();
    connection?.close();
    provider?.child.kill();
    await harness?.stop();
  });

  const fakeModel = (config: ProviderConfig = defaultProviderConfig()) =>
    sendProviderConfig(config, { provider: 'fake', model: 'fake-model', thinkingLevel: 'pi-default', invocationMode: 'solvan' });

  it('the real Pi streams its run in arrival order to "done"', async () => {
    const authority = authorityFor(thread);
    const events = await collect(runner.run(packetFor(authority, 'Say hello'), fakeModel(), authority));
    realRun = authority;
    const types = events.map((event) => event.type);
    const errors = events.filter((event) => event.type === 'error');
    expect(errors, harness.diagnostics()).toEqual([]);
    expect(types.at(-1)).toBe('done');
    expect(types.filter((type) => type === 'done')).toHaveLength(1);
    const statuses = events.filter((event) => event.type === 'run_status').map((event) => event.status);
    expect(statuses).toEqual(['starting', 'working', 'completed']);
    expect(types.indexOf('message_delta')).toBeGreaterThan(types.indexOf('run_status'));
    expect(types.lastIndexOf('message_delta')).toBeLessThan(types.lastIndexOf('run_status'));
    expect(events.reduce(accumulateAssistantText, '').trim()).toBe(ANSWER);
    const usages = events.filter((event) => event.type === 'context_usage').map((event) => (event.usage as { tokens: number }).tokens);
    expect(usages.length).toBeGreaterThan(0);
    expect(new Set(usages).size).toBe(usages.length);
    expect(events.some((event) => event.type === 'raw_output'), JSON.stringify(events)).toBe(false);
    // The route closed with "done": a second registration of the run is refused.
    await expect(dispatcher.register(authority, () => undefined)).rejects.toThrow('already closed');
  }, 180_000);

  it('the core accepts a lifecycle save, then an admitted save of the real run', async () => {
    expect(realRun, 'the real run ran first').toBeDefined();
    const run = realRun!;
    const { g, ready } = readyOf(thread);
    const now = new Date().toISOString();
    const empty = freshConversation(ready, now);
    const invoke = connection.shell.invoke;
    await saveConversation(invoke, empty, { mode: 'lifecycle' });
    const started = addTurnMessages(
      empty,
      {
        turnId: run.turnId,
        runId: run.runId,
        user: { id: run.eventAuthority.harnessUserMessageId, role: 'user', content: 'Say hello', createdAt: now },
        assistant: { id: run.eventAuthority.harnessAssistantMessageId, role: 'assistant', content: '', createdAt: now },
      },
      now,
    );
    await saveConversation(invoke, started, { mode: 'admitted_pre_frontier', runAuthority: run });
    const loaded = await loadConversation(invoke, { journeyId: thread.journeyId, generation: g.generation, threadId: thread.threadId });
    expect(loaded?.conversation).toEqual(started);
  }, 60_000);

  it('the journal of the real run reads as a completed turn with its Pi execution evidence', async () => {
    expect(realRun, 'the real run ran first').toBeDefined();
    const authority = settlementAuthorityOf(realRun!);
    const records = await listTurnJournal(connection.shell.invoke, thread.journeyId);
    const outcome = turnOutcome(recordOfRun(records, authority, true));
    expect(outcome.kind).toBe('completed');
    if (outcome.kind === 'completed') expect(outcome.evidence.assistantText.trim()).toBe(ANSWER);
  }, 30_000);

  it('the real session merges into the conversation: the stored ids stay, the text comes from Pi', async () => {
    expect(realRun, 'the real run ran first').toBeDefined();
    const run = realRun!;
    const authority = settlementAuthorityOf(run);
    const outcome = turnOutcome(recordOfRun(await listTurnJournal(connection.shell.invoke, thread.journeyId), authority, true));
    if (outcome.kind !== 'completed') throw new Error('the real run did not complete');
    const admitted = admittedConversation(thread, run);
    const { ready, now } = admitted;
    let conversation = admitted.conversation;
    const { evidence } = outcome;
    conversation = commitTurnInPi(conversation, run.turnId, {
      userEntryId: evidence.userEntryId, assistantEntryId: evidence.assistantEntryId,
      leafEntryId: evidence.leafEntryId ?? evidence.assistantEntryId, entryCount: evidence.entryCount, committedAt: evidence.committedAt,
    }, now);
    for (const scope of ['current_segment', 'complete'] as const) {
      const merged = mergeTranscript(conversation, await inspectTranscript(connection.shell.invoke, ready, scope));
      const shown = merged.messages.filter((m) => m.id === authority.harnessUserMessageId || m.id === authority.harnessAssistantMessageId);
      expect(shown.map((m) => m.role), JSON.stringify(merged.messages)).toEqual(['user', 'assistant']);
      expect(shown[1]!.content.trim()).toBe(ANSWER);
    }
  }, 30_000);

  it("the page's item of the real turn is stored in its Pi-backed form, and the same payload again changes nothing", async () => {
    expect(realRun, 'the real run ran first').toBeDefined();
    const run = realRun!;
    const authority = settlementAuthorityOf(run);
    const invoke = connection.shell.invoke;
    const outcome = turnOutcome(recordOfRun(await listTurnJournal(invoke, thread.journeyId), authority, true));
    if (outcome.kind !== 'completed') throw new Error('the real run did not complete');
    const { evidence } = outcome;
    const { now, conversation: admitted } = admittedConversation(thread, run);
    // The projection as the settlement makes it before the frontier.
    let projection = {
      ...admitted,
      messages: admitted.messages.map((m) => (m.id === authority.harnessAssistantMessageId ? { ...m, content: evidence.assistantText } : m)),
    };
    projection = commitTurnInPi(projection, run.turnId, {
      userEntryId: evidence.userEntryId, assistantEntryId: evidence.assistantEntryId,
      leafEntryId: evidence.leafEntryId ?? evidence.assistantEntryId, entryCount: evidence.entryCount,
      committedAt: evidence.committedAt, sessionFile: authority.piSessionFile,
    }, now);
    projection = commitTurnInPage(projection, run.turnId, now);
    await saveConversation(invoke, projection, { mode: 'active_pre_frontier', runAuthority: run });
    const item = buildAppendItem(projection, authority);
    const payload = JSON.stringify(item);

    expect(await invoke('enqueue_solvan_append_item', { payload, runAuthority: run })).toBeNull();
    const file = await harness.perHomeFile('solvan-append-outbox.json');
    const text = await readFile(file, 'utf8');
    const stored = JSON.parse(text).items.find((i: { itemId: string }) => i.itemId === run.turnId);
    expect(stored.schemaVersion).toBe('1.1.0');
    expect(stored.runId).toBe(run.runId);
    expect(stored.piSessionId).toBe(authority.piSessionId);
    expect(stored.piSessionFile).toBe(authority.piSessionFile);
    expect(stored.piUserEntryId).toBe(evidence.userEntryId);
    expect(stored.piAssistantEntryId).toBe(evidence.assistantEntryId);
    expect(stored.createdAt).toBe(item.createdAt);
    // The messages keep the page's ids and take Pi's texts and times.
    expect(stored.messages.map((m: { id: string }) => m.id)).toEqual(item.messages.map((m) => m.id));
    expect(stored.messages[1].content).toBe(evidence.assistantText);
    expect(stored.messages[1].createdAt).toBe(evidence.committedAt);
    expect(stored.messages[0].createdAt).not.toBe(item.messages[0].createdAt);

    const before = await stat(file);
    expect(await invoke('enqueue_solvan_append_item', { payload, runAuthority: run })).toBeNull();
    expect(await readFile(file, 'utf8')).toBe(text);
    expect((await stat(file)).mtimeMs).toBe(before.mtimeMs);
  }, 60_000);

  it("the real turn's item delivered twice is inserted, then existing: the outbox keeps it and the home holds each message once", async () => {
    expect(realRun, 'the real run ran first').toBeDefined();
    const run = realRun!;
    const authority = settlementAuthorityOf(run);
    const invoke = connection.shell.invoke;
    const file = await harness.perHomeFile('solvan-append-outbox.json');
    const failures = await harness.perHomeFile('solvan-append-failures.jsonl');
    const held = await readFile(file, 'utf8');
    const states = (receipt: any) => receipt.messages.map((m: { state: string }) => m.state);

    const first = await invoke<any>('deliver_pi_backed_solvan_outbox_item', { itemId: run.turnId, journeyId: thread.journeyId });
    expect(states(first)).toEqual(['inserted', 'inserted']);
    expect(first.insertedCount).toBe(2);
    expect(first.conversationId).toBe(authority.solvanConversationId);
    const again = await invoke<any>('deliver_pi_backed_solvan_outbox_item', { itemId: run.turnId, journeyId: thread.journeyId });
    expect(states(again)).toEqual(['existing', 'existing']);
    const appended = await invoke<any>('append_solvan_outbox_item', { itemId: run.turnId, runAuthority: run });
    expect(states(appended)).toEqual(['existing', 'existing']);
    expect(await readFile(file, 'utf8')).toBe(held);
    const ids = [authority.harnessUserMessageId, authority.harnessAssistantMessageId].sort();
    expect(await homeMessageIds(harness.diagnostic.dbPath, authority.solvanConversationId)).toEqual(ids);

    // Refused before the host: nothing sent, nothing recorded.
    const stored = JSON.parse(held);
    const legacy = structuredClone(stored.items.find((i: { itemId: string }) => i.itemId === run.turnId));
    legacy.itemId = 'turn-page-built';
    legacy.schemaVersion = '1.0.0';
    for (const key of ['runId', 'piSessionId', 'piSessionFile', 'piUserEntryId', 'piAssistantEntryId']) delete legacy[key];
    legacy.messages = legacy.messages.map((m: { id: string }, n: number) => ({ ...m, id: `${n ? 'assistant' : 'user'}-page-built` }));
    legacy.messages.forEach((m: { metadata: { sourceTurnId: string } }) => (m.metadata.sourceTurnId = 'turn-page-built'));
    await writeFile(file, JSON.stringify({ ...stored, items: [...stored.items, legacy] }, null, 2));
    const refusals: [string, Record<string, unknown>, string][] = [
      ['deliver_pi_backed_solvan_outbox_item', { itemId: 'turn/1', journeyId: thread.journeyId }, 'solvan_append_item_invalid'],
      ['append_solvan_outbox_item', { itemId: `turn-${'a'.repeat(124)}`, runAuthority: run }, 'solvan_append_item_invalid'],
      ['append_solvan_outbox_item', { itemId: 'turn-missing', runAuthority: run }, 'solvan_append_item_missing'],
      ['deliver_pi_backed_solvan_outbox_item', { itemId: run.turnId, journeyId: 'another-journey' }, 'solvan_append_item_missing'],
      ['deliver_pi_backed_solvan_outbox_item', { itemId: 'turn-page-built', journeyId: thread.journeyId }, 'solvan_append_pi_backed_item_required'],
    ];
    try {
      for (const [command, args, code] of refusals) {
        await expect(invoke(command, args), `${command} ${JSON.stringify(args.itemId)}`).rejects.toThrow(new RegExp(`^${code}$`, 'u'));
      }
    } finally {
      await writeFile(file, held);
    }
    await expect(stat(failures)).rejects.toThrow(/ENOENT/u);
    expect(await homeMessageIds(harness.diagnostic.dbPath, authority.solvanConversationId)).toEqual(ids);
  }, 60_000);

  it('the registry inspection of the real core is accepted', async () => {
    const answer = await connection.shell.invoke<unknown>('inspect_pi_invocations');
    expect(acceptInspection(answer), JSON.stringify(answer)).not.toBeNull();
  }, 30_000);

  it('a completed real turn settles through the core in the settlement order', async () => {
    expect(realRun, 'the real run ran first').toBeDefined();
    const run = realRun!;
    const authority = settlementAuthorityOf(run);
    const { g, conversation: admitted } = admittedConversation(thread, run);
    const calls: { command: string; args: Record<string, any> }[] = [];
    const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ command, args: args ?? {} });
      return connection.shell.invoke<T>(command, args);
    };
    const timing = new SettlementTimingRegistry();
    const ports = coreSettlementPorts({ invoke, occupancy: new OccupancyStore(invoke), timing });
    await saveConversation(invoke, admitted, { mode: 'admitted_pre_frontier', runAuthority: run });
    // A manifest of the session, so that the settlement publishes the current chapter.
    const at = { journeyId: thread.journeyId, threadId: thread.threadId, generation: g.generation, sessionId: g.piSessionId };
    await invoke('refresh_conversation_segments', { ...at, sessionFile: g.piSessionFile });
    timing.begin(thread.journeyId, { journeyId: authority.journeyId, runId: authority.runId, turnId: authority.turnId, generation: authority.generation });
    calls.length = 0;
    const coordinator = new SettlementCoordinator({ timing });
    const presented: string[] = [];
    coordinator.subscribe((event) => event.type === 'presentation' && presented.push(event.phase));
    await coordinator.finalizeCompletedTurn({ authority, projection: admitted, ports });
    const record = timing.end(thread.journeyId, 'settled')!;

    expect(calls.map((c) => c.command)).toEqual(SETTLEMENT_COMMANDS);
    const of = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
    expect(of('save_dedicated_journey_conversation').map((a) => a.mode)).toEqual(['active_pre_frontier', 'generation_scoped_post_frontier']);
    expect(of('transition_turn_journal').map((a) => [a.request.nextPhase, a.request.receiptId])).toEqual([
      ['outbox_enqueued', `outbox_enqueued-${run.runId}`],
      ['settled', `settled-${run.runId}`],
    ]);
    expect(of('publish_conversation_segment_projections')[0]!.projections.map((p: { status: string }) => p.status)).toEqual(['current']);
    expect(presented).toEqual(['frontier', 'settled']);

    const records = await listTurnJournal(invoke, thread.journeyId);
    expect(recordOfRun(records, authority, true).phase).toBe('settled');
    expect(await invoke<unknown[]>('list_solvan_append_outbox', { journeyId: thread.journeyId })).toEqual([]);
    const ids = [authority.harnessUserMessageId, authority.harnessAssistantMessageId].sort();
    expect(await homeMessageIds(harness.diagnostic.dbPath, authority.solvanConversationId)).toEqual(ids);
    const stored = await loadConversation(invoke, { journeyId: thread.journeyId, generation: g.generation, threadId: thread.threadId });
    const turn = stored!.conversation.reconciliation.turns.find((t) => t.turnId === authority.turnId)!;
    expect([turn.pi.state, turn.harness.state, turn.solvan.state]).toEqual(['committed', 'committed', 'committed']);

    expect(record.outcome).toBe('settled');
    expect(record.phases.map((p) => `${p.depth}:${p.phase}`)).toEqual(SETTLEMENT_PHASES);
    expect(record.phases.every((p) => p.outcome === 'completed')).toBe(true);
  }, 120_000);

  it('our host refusing the conversation stops the settlement at delivery, the item still owed', async () => {
    const invoke = connection.shell.invoke;
    const authority = authorityFor(thread);
    const events = await collect(runner.run(packetFor(authority, 'Say hello again'), fakeModel(), authority));
    expect(events.filter((event) => event.type === 'error'), harness.diagnostics()).toEqual([]);
    const settlement = settlementAuthorityOf(authority);
    const { g } = readyOf(thread);
    const target = { journeyId: thread.journeyId, generation: g.generation, threadId: thread.threadId };
    const { conversation: admitted } = admittedConversation(thread, authority, (await loadConversation(invoke, target))!.conversation, 'Say hello again');
    await saveConversation(invoke, admitted, { mode: 'admitted_pre_frontier', runAuthority: authority });
    const away = `${settlement.solvanConversationId}-away`;
    await renameHomeConversation(harness.diagnostic.dbPath, settlement.solvanConversationId, away);

    const timing = new SettlementTimingRegistry();
    const coordinator = new SettlementCoordinator({ timing });
    const presented: { phase: string; error?: string }[] = [];
    coordinator.subscribe((event) => event.type === 'presentation' && presented.push({ phase: event.phase, error: event.error }));
    timing.begin(thread.journeyId, { journeyId: settlement.journeyId, runId: settlement.runId });
    const ports = coreSettlementPorts({ invoke, occupancy: new OccupancyStore(invoke), timing });
    await expect(coordinator.finalizeCompletedTurn({ authority: settlement, projection: admitted, ports })).rejects.toThrow(
      /^solvan_append_conversation_not_found$/u,
    );
    const record = timing.end(thread.journeyId, 'failed', new Error('solvan_append_conversation_not_found'))!;
    expect(record.failure).toEqual({ reason: 'solvan_append_conversation_not_found', phase: 'deliver_outbox_item' });
    expect(presented.at(-1)).toEqual({ phase: 'failed', error: 'solvan_append_conversation_not_found' });
    expect(recordOfRun(await listTurnJournal(invoke, thread.journeyId), settlement, true).phase).toBe('outbox_enqueued');
    const owed = await invoke<{ itemId: string }[]>('list_solvan_append_outbox', { journeyId: thread.journeyId });
    expect(owed.map((item) => item.itemId)).toEqual([settlement.turnId]);
    const stored = (await loadConversation(invoke, target))!.conversation.reconciliation.turns.find((t) => t.turnId === settlement.turnId)!;
    expect([stored.pi.state, stored.harness.state, stored.solvan.state]).toEqual(['committed', 'committed', 'pending']);

    // With the conversation back, the durable projection settles as the repair would.
    await renameHomeConversation(harness.diagnostic.dbPath, away, settlement.solvanConversationId);
    const durable = (await loadConversation(invoke, target))!.conversation;
    await coordinator.settleDurable(settlement, durable, ports);
    expect(recordOfRun(await listTurnJournal(invoke, thread.journeyId), settlement, true).phase).toBe('settled');
    expect(await invoke<unknown[]>('list_solvan_append_outbox', { journeyId: thread.journeyId })).toEqual([]);
    const ids = [settlement.harnessUserMessageId, settlement.harnessAssistantMessageId];
    expect((await homeMessageIds(harness.diagnostic.dbPath, settlement.solvanConversationId)).filter((id) => ids.includes(id)).sort()).toEqual(ids.sort());
  }, 180_000);

  it('a real session with a correction and an interrupted attempt merges back with the stored ids, attachments and receipts', async () => {
    const invoke = connection.shell.invoke;
    const release = path.join(harness.root, 'release-first-pass');
    await writeFile(
      path.join(harness.root, 'provider', 'replies.json'),
      JSON.stringify({
        replies: [
          { when: 'Use the short form', text: 'Short form answer.' },
          // Held until the correction is in, however slow the machine.
          { when: 'Steer me', text: 'First pass.', holdUntil: release },
          { when: 'Cancel me', text: 'too late', delayMs: 60_000 },
          { text: ANSWER },
        ],
      }),
    );
    const { ready } = readyOf(thread);
    const notes = path.join(harness.root, 'notes.txt');
    await writeFile(notes, 'Notes for the agent.\n');
    const attachments = (await invoke<{ attachments: FileAttachment[] }>('inspect_file_attachments', { journeyId: thread.journeyId, paths: [notes] })).attachments;
    const occupancy = new OccupancyStore(invoke);
    await occupancy.reinspect();
    const coordinator = new SettlementCoordinator();
    let shown = (await loadThreadConversation(invoke, ready)).conversation;
    const flow = new SendFlow({
      invoke,
      runner,
      liveRuns: new LiveRuns(),
      occupancy,
      coordinator,
      ports: coreSettlementPorts({ invoke, occupancy, timing: coordinator.timing }),
      hooks: {
        draft: () => '',
        setDraft: () => undefined,
        flushDrafts: async () => undefined,
        show: (conversation) => void (shown = conversation),
        notice: () => undefined,
        settled: () => undefined,
      },
    });
    const send = (text: string, files: FileAttachment[] = []) =>
      flow.send({
        journeyId: thread.journeyId, thread: { ...ready, status: 'ready' }, shown, text, config: fakeModel(), modelLabel: 'fake/fake-model',
        model: { provider: 'fake', model: 'fake-model' }, unavailableNote: null, scope: 'complete', files,
      });
    const working = () => vi.waitFor(() => expect(flow.runOf(thread.journeyId)?.working).toBe(true), { timeout: 60_000, interval: 100 });

    const steered = send('Steer me', attachments);
    await working();
    const steeredRun = flow.runOf(thread.journeyId)!.authority;
    expect(await flow.steer(thread.journeyId, 'Use the short form')).toBe(true);
    await writeFile(release, '');
    expect(await steered).toBe(true);
    const cancelled = send('Cancel me');
    await working();
    const cancelledRun = flow.runOf(thread.journeyId)!.authority;
    await flow.cancel(thread.journeyId);
    await cancelled;

    const loaded = (await loadThreadConversation(invoke, ready)).conversation;
    const turnOf = (runId: string) => loaded.reconciliation.turns.find((t) => t.runId === runId)!;
    const message = (id: string) => loaded.messages.find((m) => m.id === id);
    const first = turnOf(steeredRun.runId);
    expect([first.pi.state, first.harness.state, first.solvan.state]).toEqual(['committed', 'committed', 'committed']);
    expect([first.solvan.userMessageId, first.solvan.assistantMessageId]).toEqual([steeredRun.eventAuthority.harnessUserMessageId, steeredRun.eventAuthority.harnessAssistantMessageId]);
    expect(message(steeredRun.eventAuthority.harnessUserMessageId)).toMatchObject({ role: 'user', content: 'Steer me' });
    expect(message(steeredRun.eventAuthority.harnessUserMessageId)!.attachments?.map((a) => (a as FileAttachment).absolutePath)).toEqual([notes]);
    expect(message(steeredRun.eventAuthority.harnessAssistantMessageId)).toMatchObject({ role: 'assistant', content: 'Short form answer.' });
    // The correction is no message of its own; the first pass before it is a trail.
    expect(loaded.messages.some((m) => m.content === 'Use the short form')).toBe(false);
    const trail = loaded.messages.find((m) => m.content === 'First pass.')!;
    expect(trail.id).toMatch(/^pi-/u);
    expect((loaded.agentCommentRoles as Record<string, string>)[trail.id]).toBe('trail');
    const steering = (loaded.steeringEvidence ?? []) as { runId: string; status: string; piUserEntryId?: string }[];
    expect(steering.filter((e) => e.runId === steeredRun.runId).map((e) => [e.status, !!e.piUserEntryId])).toEqual([['applied', true]]);

    // The cancelled attempt keeps its stored user message, matched by time.
    const second = turnOf(cancelledRun.runId);
    expect(second.pi.state).toBe('failed');
    expect(message(cancelledRun.eventAuthority.harnessUserMessageId)).toMatchObject({ role: 'user', content: 'Cancel me' });
    expect(loaded.messages.filter((m) => m.content === 'Cancel me')).toHaveLength(1);

    // A repeated entry id in the real inspection is refused.
    const inspection = (await invoke<{ entries: unknown[] }>('inspect_dedicated_pi_transcript', transcriptArguments(ready, 'complete')));
    expect(() => mergeTranscript(loaded, { ...inspection, entries: [...inspection.entries, inspection.entries[0]] })).toThrow('pi_surface_inspection_invalid');
  }, 240_000);

  // Runs of the same Journey after the real run: their admission rebuilds the
  // real run's outbox item, so they come after its settlement.
  it('a start the core refuses closes the route: late events are quarantined and the run cannot register again', async () => {
    const authority = authorityFor(thread);
    const broken = { ...authority, piSessionFile: `${authority.piSessionFile}.elsewhere` };
    const events = await collect(runner.run(packetFor(broken, 'Refused'), fakeModel(), broken));
    expect(events).toHaveLength(2);
    expect(events[0]!.type).toBe('error');
    expect(String(events[0]!.message)).toMatch(/^Could not invoke local Pi: \S/u);
    expect(events[1]).toEqual({ type: 'done' });
    await expect(dispatcher.register(broken, () => undefined)).rejects.toThrow('already closed');
  }, 60_000);

  it('a fake Pi standard-error line is a warning and a diagnostic', async () => {
    const authority = authorityFor(thread);
    await writeFile(
      `${authority.piSessionFile}.script.json`,
      JSON.stringify([
        { prompt: true },
        { stderr: 'fake Pi: slow disk' },
        { stdout: JSON.stringify({ type: 'message_update', assistantMessageEvent: { type: 'text_delta', delta: 'Fake answer.' } }) },
        { answer: 'Fake answer.' },
        { settle: true },
        { waitInputEnd: true },
      ]),
    );
    const config: ProviderConfig = { ...fakeModel(), command: FAKE_PI };
    const events = await collect(runner.run(packetFor(authority, 'Hello fake'), config, authority), 60_000);
    expect(events.filter((event) => event.type === 'error'), harness.diagnostics()).toEqual([]);
    const warning = events.findIndex((event) => event.type === 'warning' && event.message === 'fake Pi: slow disk');
    expect(warning).toBeGreaterThanOrEqual(0);
    expect(events[warning + 1]).toEqual({ type: 'diagnostic', message: 'fake Pi: slow disk' });
    expect(events.at(-1)).toEqual({ type: 'done' });
    expect(events.reduce(accumulateAssistantText, '').trim()).toBe('Fake answer.');
  }, 90_000);
});

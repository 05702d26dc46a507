// Repairing unfinished deliveries against the real core, our host program
// and the real Pi against the fake model provider: a settlement our host
// program refused, and one a reload cut short. Screenshots go to
// QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { buildDir, closeBrowser, Harness, screenshot, startFakeProvider, until, WAIT_MS } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;
const REPLIES = [
  { when: 'First', text: 'The first answer.' },
  { when: 'Second', text: 'The second answer.' },
];

// Runs SQL on the home's database with our host program's Node; answers
// the rows of the last statement.
async function sql(dbPath, statements) {
  const node = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
  const script = `
import { DatabaseSync } from 'node:sqlite';
const [file, text] = process.argv.slice(1);
// The host program writes the same database: wait for its locks.
const db = new DatabaseSync(file, { timeout: 10000 });
let rows = [];
for (const [statement, ...args] of JSON.parse(text)) rows = db.prepare(statement).all(...args);
db.close();
process.stdout.write(JSON.stringify(rows));
`;
  const child = spawn(node, ['--no-warnings', '--input-type=module', '-e', script, dbPath, JSON.stringify(statements)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(code, 0, `sql failed: ${err}`);
  return JSON.parse(out);
}

async function withRepairHarness(body) {
  const harness = await Harness.start({ pi: true });
  let provider;
  const pages = [];
  try {
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), REPLIES, harness.home);
    await harness.startThread('home', 'Home');
    const thread = JSON.parse(await harness.result('load_journey_thread', { journeyId: 'home' })).thread;
    const conversationId = thread.generations[0].solvanConversationId;
    await body(harness, conversationId, async ({ routes } = {}) => {
      const page = await harness.openPage({ viewport: { width: 1200, height: 860 } });
      pages.push(page);
      if (routes) await routes(page);
      await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
      await page.getByLabel('Natural-language intention', { exact: true }).waitFor({ timeout: TURN_MS });
      return page;
    });
  } catch (error) {
    const notices = await Promise.all(pages.map((p) => p.locator('.composer-notices').textContent({ timeout: 1000 }).catch(() => '')));
    error.message += `\ncommands:\n${pages.map((p) => p.commands.join(', ')).join('\n---\n')}\nnotices: ${notices.join(' | ')}`;
    error.message += `\npage console:\n${pages.map((p) => p.consoleLines.filter((l) => !l.includes('Failed to load resource')).join('\n')).join('\n---\n')}${harness.diagnostics()}`;
    throw error;
  } finally {
    provider?.child.kill();
    await harness.stop();
  }
}

const input = (page) => page.getByLabel('Natural-language intention', { exact: true });
const count = (page, command) => page.commands.filter((c) => c === command).length;

async function send(page, text) {
  await input(page).fill(text);
  const button = page.getByRole('button', { name: 'Send message' });
  await until('Send to be available', async () => !(await button.isDisabled()), TURN_MS);
  await input(page).press('Enter');
}

// A page whose calls of `command` never reach the core; `held()` counts them.
async function openHolding(open, command) {
  let held = 0;
  const page = await open({
    routes: (p) =>
      p.route(`**/invoke/${command}`, () => {
        held += 1;
      }),
  });
  return { page, held: () => held };
}

async function settledState(harness, conversationId) {
  const journal = await harness.result('list_turn_journal', { journeyId: 'home' });
  const outbox = await harness.result('list_solvan_append_outbox', { journeyId: 'home' });
  const messages = await sql(harness.diagnostic.dbPath, [['SELECT id, role FROM messages WHERE conversation_id = ? ORDER BY seq', conversationId]]);
  return { phases: journal.records.map((r) => r.phase), outbox, messages };
}

test('a conversation our host program refused: the repair routes at once, and a retry without the agent once it is back', async () => {
  await withRepairHarness(async (harness, conversationId, open) => {
    const db = harness.diagnostic.dbPath;
    const page = await open();
    await sql(db, [['UPDATE conversations SET id = ? WHERE id = ?', `${conversationId}-away`, conversationId]]);
    await send(page, 'First');
    await page.getByText('The first answer.').waitFor({ timeout: TURN_MS });

    const routes = page.locator('[data-notice="repair-routes"]');
    await routes.waitFor({ timeout: TURN_MS });
    for (const text of [
      'Repair Solvan synchronization',
      'The local response is complete. This operation repairs only its secondary Solvan copy.',
      'Reset agent context',
      'solvan_append_conversation_not_found',
    ]) {
      await routes.getByText(text, { exact: false }).first().waitFor();
    }
    const retry = routes.getByRole('button', { name: 'Retry Solvan synchronization' });
    await retry.waitFor();
    await screenshot(page, 'repair-routes');

    await sql(db, [['UPDATE conversations SET id = ? WHERE id = ?', conversationId, `${conversationId}-away`]]);
    const runs = count(page, 'start_pi_invocation');
    await retry.click();
    await routes.waitFor({ state: 'detached', timeout: TURN_MS });
    const state = await settledState(harness, conversationId);
    assert.deepEqual(state.phases, ['settled']);
    assert.deepEqual(state.outbox, []);
    assert.deepEqual(state.messages.map((m) => m.role), ['user', 'assistant'], 'the exchange once');
    assert.equal(count(page, 'start_pi_invocation'), runs, 'no Pi run');
    assert.equal(await page.locator('[data-notice="sync-attention"]').count(), 0);
  });
});

test('a reload while the append is held: the new page finishes the delivery from the durable trace', async () => {
  await withRepairHarness(async (harness, conversationId, open) => {
    const { page: first, held } = await openHolding(open, 'append_solvan_outbox_item');
    await send(first, 'First');
    await until('the append to be held', async () => held() > 0, TURN_MS);
    await first.context().close();

    const page = await open({
      routes: (p) =>
        p.on('request', (request) => {
          const name = new URL(request.url()).pathname;
          if (name === '/invoke/append_settlement_timing') p.timings = [...(p.timings ?? []), JSON.parse(request.postData()).record];
          if (name === '/invoke/save_dedicated_journey_conversation') p.saves = [...(p.saves ?? []), JSON.parse(request.postData()).mode];
        }),
    });
    await until(
      'the delivery to converge',
      async () => {
        const state = await settledState(harness, conversationId);
        return state.phases.every((p) => p === 'settled') && state.outbox.length === 0;
      },
      TURN_MS,
    );
    const order = Harness.firstCalls(page);
    for (const name of ['list_solvan_append_outbox', 'reconcile_pi_backed_solvan_delivery_debt', 'deliver_pi_backed_solvan_outbox_item', 'transition_turn_journal', 'acknowledge_solvan_append_item', 'append_settlement_timing']) {
      assert.ok(order.includes(name), `${name} called: ${order.join(', ')}`);
    }
    assert.equal(count(page, 'start_pi_invocation'), 0, 'no Pi run');
    await until('the recovered timing', async () => (page.timings ?? []).some((t) => t.recovery));
    const recovered = page.timings.find((t) => t.recovery);
    assert.equal(recovered.recovery.route, 'pi_backed_outbox');
    assert.deepEqual(page.saves, ['generation_scoped_post_frontier'], 'the post-frontier save');
    assert.equal(recovered.outcome, 'settled');
    const state = await settledState(harness, conversationId);
    assert.deepEqual(state.messages.map((m) => m.role), ['user', 'assistant'], 'the exchange once');
    await page.getByText('The first answer.').waitFor({ timeout: WAIT_MS });
  });
});

test('the harness killed after Pi answered and started again on the same folders: the page converges', async () => {
  await withRepairHarness(async (harness, conversationId, open) => {
    // The settlement's first step after the answer never reaches the core.
    const { page: first, held } = await openHolding(open, 'enqueue_solvan_append_item');
    await send(first, 'First');
    await first.getByText('The first answer.').waitFor({ timeout: TURN_MS });
    await until('the settlement to reach the held step', async () => held() > 0, TURN_MS);
    await first.context().close();
    harness.child.kill('SIGKILL');
    assert.equal((await harness.exited).signal, 'SIGKILL');
    await harness.launch();
    // What the restarted core holds: Pi's answer, nothing delivered yet.
    const before = await settledState(harness, conversationId);
    assert.notDeepEqual(before.phases, ['settled'], `the kill came before the settlement: ${before.phases.join(', ')}`);
    assert.deepEqual(before.messages, []);

    const page = await open();
    await until(
      'the delivery to converge',
      async () => {
        const state = await settledState(harness, conversationId);
        return state.phases.length > 0 && state.phases.every((p) => p === 'settled') && state.outbox.length === 0;
      },
      TURN_MS,
    );
    const state = await settledState(harness, conversationId);
    assert.deepEqual(state.phases, ['settled']);
    assert.deepEqual(state.messages.map((m) => m.role), ['user', 'assistant'], 'the exchange once');
    assert.equal(count(page, 'start_pi_invocation'), 0, 'no Pi run');
    const order = Harness.firstCalls(page);
    for (const name of ['reconcile_pi_backed_solvan_delivery_debt', 'deliver_pi_backed_solvan_outbox_item', 'acknowledge_solvan_append_item']) {
      assert.ok(order.includes(name), `${name} called: ${order.join(', ')}`);
    }
    await page.getByText('The first answer.').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.getByText('The first answer.').count(), 1, 'the answer shown once');
    assert.equal(await page.locator('[data-notice="sync-attention"]').count(), 0);
    await screenshot(page, 'repair-after-kill');
  });
});

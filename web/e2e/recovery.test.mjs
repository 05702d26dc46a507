// A page opened while another page's turn runs: it re-attaches to the
// running turn through the real core, shows it working, and settles it
// when it ends, without starting a second run.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, WAIT_MS } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;
const ANSWER = 'The slow answer arrived after the reload.';

const input = (page) => page.getByLabel('Natural-language intention', { exact: true });
const working = (page) => page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u });

async function openWorkspace(harness) {
  const page = await harness.openPage({ viewport: { width: 1200, height: 820 } });
  page.saves = [];
  page.on('requestfinished', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/invoke/save_dedicated_journey_conversation') page.saves.push(JSON.parse(request.postData() ?? '{}').mode);
  });
  await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
  await input(page).waitFor({ timeout: TURN_MS });
  return page;
}

test('a second page during a running turn re-attaches to it, starts nothing and settles it', async () => {
  const harness = await Harness.start({ pi: true });
  let provider;
  const pages = [];
  try {
    await harness.createHome();
    // The answer waits for the release file, so the second page is
    // attached before it comes however long its load takes.
    const release = path.join(harness.root, 'release-answer');
    provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ when: 'Take your time', text: ANSWER, holdUntil: release }], harness.home);
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');

    const first = await openWorkspace(harness);
    pages.push(first);
    await input(first).fill('Take your time');
    await until('Send to be available', async () => !(await first.getByRole('button', { name: 'Send message' }).isDisabled()));
    await input(first).press('Enter');
    await working(first).first().waitFor({ timeout: WAIT_MS });
    await until('the admitted save', async () => first.saves.includes('admitted_pre_frontier'), TURN_MS);
    // The first page goes away as in a reload; its run goes on in the core.
    await first.context().close();

    const second = await openWorkspace(harness);
    pages.push(second);
    await working(second).first().waitFor({ timeout: WAIT_MS });
    await second.getByText('Take your time').first().waitFor();
    await screenshot(second, 'recovery-reattached');
    await writeFile(release, '');
    await second.getByText(ANSWER).waitFor({ timeout: TURN_MS });
    await until('the re-attached turn to settle', async () => (await working(second).count()) === 0, 2 * TURN_MS);
    await screenshot(second, 'recovery-settled');

    const order = second.commands;
    assert.ok(!order.includes('start_pi_invocation'), `the second page starts no run: ${order.join(', ')}`);
    const inspections = order.map((c, i) => (c === 'inspect_pi_invocations' ? i : -1)).filter((i) => i >= 0);
    const acknowledged = order.indexOf('acknowledge_solvan_append_item');
    assert.ok(acknowledged > 0, `the second page settles the turn: ${order.join(', ')}`);
    assert.ok(inspections.length >= 2, 'the page inspects at start and again after "done"');
    assert.ok(second.saves.includes('generation_scoped_post_frontier'), `the receipt is saved: ${second.saves.join(', ')}`);

    const journal = await harness.result('list_turn_journal', { journeyId: 'home' });
    assert.deepEqual(journal.records.map((r) => r.phase), ['settled']);
    assert.deepEqual(await harness.result('list_solvan_append_outbox', { journeyId: 'home' }), []);
    assert.equal(await input(second).isDisabled(), false, 'the Composer is free again');
  } catch (error) {
    error.message += `\ncommands:\n${pages.map((p) => p.commands.join(', ')).join('\n---\n')}`;
    error.message += `\npage console:\n${pages.map((p) => p.consoleLines.join('\n')).join('\n---\n')}${harness.diagnostics()}`;
    throw error;
  } finally {
    provider?.child.kill();
    await harness.stop();
  }
});

// Desktop Conversations beside a Journey's own thread, against the real core
// and the real Pi on the fake model provider: a message sent in one settles
// into its list row, "Compact now" closes a chapter of the Journey's thread,
// and three stalled runs hold the Journey's share so that a fourth
// conversation names them. Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { closeBrowser, screenshot, startFakeProvider, until, withHarness, writeText } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;

// The first match wins; a turn's prompt carries the conversation so far.
const REPLIES = [
  { when: 'checkpoint', text: '## Goal\nGreet the fake model\n\n## Progress\nTwo greetings so far.' },
  { when: 'Stall', text: 'This answer never comes in time.', delayMs: 300_000 },
  { when: 'Hello', text: 'Hello from the fake model.' },
];

const input = (page) => page.getByLabel('Natural-language intention', { exact: true });
const bodiesOf = (page, command) => page.bodies.filter((b) => b.command === command).map((b) => JSON.parse(b.body ?? '{}'));
const idle = (page) => until('the turn to end', async () => (await page.locator('.composer-notices').getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u }).count()) === 0, TURN_MS);

async function send(page, text) {
  const button = page.getByRole('button', { name: 'Send message' });
  await input(page).fill(text);
  await until(`Send for “${text}”`, async () => !(await button.isDisabled()), TURN_MS);
  await button.click();
}

test('Desktop Conversations: a sent message settles into its row, "Compact now" closes a chapter, and a full Journey names its running work', { timeout: 600_000 }, async () => {
  await withHarness({ pi: true }, async (harness, open, onStop) => {
    await harness.createHome();
    const provider = await startFakeProvider(path.join(harness.root, 'provider'), REPLIES, harness.home);
    onStop(() => provider.child.kill());
    // Pi compacts even a short session.
    await writeText(path.join(harness.home, '.pi', 'agent', 'settings.json'), JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    const page = await open({ viewport: { width: 1200, height: 820 } });
    page.bodies = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/invoke/')) page.bodies.push({ command: decodeURIComponent(url.pathname.slice(8)), body: request.postData() });
    });
    await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
    await input(page).waitFor({ timeout: TURN_MS });

    const list = page.getByRole('region', { name: 'Home conversations' });
    await page.getByRole('button', { name: 'Expand conversations for Home' }).click();
    await list.getByText('No additional conversations yet.').waitFor({ timeout: TURN_MS });
    const create = async (title) => {
      await list.getByRole('button', { name: 'Create new conversation in Home' }).click();
      const dialog = page.getByRole('dialog', { name: 'Create Desktop Conversation' });
      await dialog.getByLabel('Conversation title').fill(title);
      await dialog.getByRole('button', { name: 'Create Conversation' }).click();
      await dialog.waitFor({ state: 'detached', timeout: TURN_MS });
      await page.getByRole('heading', { name: title }).waitFor();
    };
    const row = (title) => list.locator('.conversation-entry', { hasText: title });
    const selectRow = async (title) => {
      await row(title).click();
      await page.getByRole('heading', { name: title }).waitFor();
    };

    // A message sent in a Desktop Conversation runs on its own thread and settles into its row.
    await create('Research');
    await send(page, 'Hello there');
    await page.getByText('Hello from the fake model.').waitFor({ timeout: TURN_MS });
    await until('the row to count the exchange', async () => /Desktop · 2 messages/u.test(await row('Research').textContent()), TURN_MS);
    const catalog = await harness.result('load_desktop_conversation_catalog', { journeyId: 'home' });
    const research = catalog.entries.find((e) => e.title === 'Research');
    const [start] = bodiesOf(page, 'start_pi_invocation');
    assert.equal(start.runAuthority.threadId, research.threadId, 'the run is the Desktop Conversation’s');
    const [reconciled] = bodiesOf(page, 'reconcile_desktop_conversation_catalog_entry');
    assert.deepEqual([reconciled.threadId, reconciled.generation, reconciled.messageCount], [research.threadId, 1, 2]);
    assert.equal(research.messageCount, 2, 'the catalog keeps the count');
    assert.equal(await input(page).inputValue(), '', 'the sent text left the Composer');
    await screenshot(page, 'side-conversation-settled');

    // "Compact now" on the Journey's own thread closes a chapter.
    await page.getByRole('button', { name: /^Home/ }).first().click();
    await page.getByText('Where would you like to begin?').waitFor({ timeout: TURN_MS });
    await send(page, 'Hello');
    await page.getByText('Hello from the fake model.').waitFor({ timeout: TURN_MS });
    await idle(page);
    const gauge = page.getByRole('button', { name: 'Context window actions' });
    const item = page.getByRole('menu', { name: 'Context window actions' }).getByRole('menuitem', { name: /Compact now/u });
    await until('Compact now to be offered', async () => {
      if (!(await item.isVisible())) await gauge.click();
      return (await item.getAttribute('aria-disabled')) === 'false';
    }, TURN_MS);
    await item.click();
    const notice = page.locator('.compaction-notice');
    await notice.getByText('Chapter closed: Greet the fake model').waitFor({ timeout: TURN_MS });
    await page.getByRole('separator', { name: 'Chapter closed: Greet the fake model' }).waitFor({ timeout: TURN_MS });
    const [compact] = bodiesOf(page, 'compact_pi_session');
    assert.equal(compact.customInstructions, null);
    assert.equal(compact.journeyId, 'home');
    await until('the chapters published', () => bodiesOf(page, 'publish_conversation_segment_projections').length > 0, TURN_MS);
    const published = bodiesOf(page, 'publish_conversation_segment_projections').at(-1);
    assert.equal(published.projections.length, 2, 'the last two segments');
    assert.ok(page.commands.indexOf('refresh_conversation_segments') < page.commands.lastIndexOf('publish_conversation_segment_projections'));
    await screenshot(page, 'compaction-notice');
    await gauge.click();
    await until('the item to say there is nothing new', async () => (await item.getAttribute('aria-disabled')) === 'true', TURN_MS);
    assert.equal(await item.getAttribute('title'), 'Already compacted. There is nothing new to close into a chapter.');
    await item.getByText('Already compacted. There is nothing new to close into a chapter.').waitFor();
    await page.keyboard.press('Escape');

    // Three stalled runs hold the Journey's share: a fourth conversation names them.
    const admitted = () => bodiesOf(page, 'save_dedicated_journey_conversation').filter((b) => b.mode === 'admitted_pre_frontier').length;
    const admittedBefore = admitted();
    await create('Drafting');
    await create('Review');
    await create('Spare');
    for (const title of ['Research', 'Drafting', 'Review']) {
      await selectRow(title);
      await send(page, 'Stall here');
      await page.locator('.composer-notices').getByRole('status').filter({ hasText: /^\s*Working/u }).waitFor({ timeout: TURN_MS });
    }
    for (const title of ['Research', 'Drafting', 'Review']) await row(title).locator('.conversation-badge', { hasText: 'Working' }).waitFor({ timeout: TURN_MS });
    await selectRow('Spare');
    const refusal = page.locator('.composer-notices').getByText('This Journey is running all it can at once');
    await refusal.waitFor({ timeout: TURN_MS });
    // In the registry's order: the thread ids, made in creation order.
    const text = await page.locator('.composer-notices').textContent();
    assert.ok(
      text.includes('This Journey is already running as much work as it can at once — “Research”, “Drafting” and “Review”. Send becomes available when one of them finishes.'),
      text,
    );
    await input(page).fill('Waiting my turn');
    assert.equal(await page.getByRole('button', { name: 'Send message' }).isDisabled(), true, 'drafting stays open, sending does not');
    await screenshot(page, 'side-conversation-journey-full');

    // After a reload the page follows a Desktop Conversation's running turn again.
    await until('the stalled turns saved as admitted', () => admitted() >= admittedBefore + 3, TURN_MS);
    await page.reload();
    await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
    await page.getByRole('heading', { name: 'Spare' }).waitFor({ timeout: TURN_MS });
    await selectRow('Drafting');
    await page.locator('.composer-notices').getByRole('status').filter({ hasText: /^\s*Working/u }).waitFor({ timeout: TURN_MS });
    await page.getByText('Stall here').waitFor();
    await page.getByRole('button', { name: 'Cancel run' }).waitFor();
  });
});

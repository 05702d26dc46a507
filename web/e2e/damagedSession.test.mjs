// A Pi session file damaged behind the page's back, against the real core,
// the real Pi and the fake model provider: a line in the middle that is not
// JSON, which the page names and offers a reset of the agent context for,
// and a torn end (Pi killed or the disk full while it wrote), which is not
// part of the session. Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFile, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, WAIT_MS } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;
const REPLIES = [
  { when: 'First', text: 'The first answer.' },
  { when: 'Second', text: 'The second answer.' },
];

const input = (page) => page.getByLabel('Natural-language intention', { exact: true });
const working = (page) => page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u });

async function withSessionHarness(body) {
  const harness = await Harness.start({ pi: true });
  let provider;
  const pages = [];
  try {
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), REPLIES, harness.home);
    await harness.startThread('home', 'Home');
    await body(harness, async ({ composer = true } = {}) => {
      const page = await harness.openPage({ viewport: { width: 1200, height: 860 } });
      pages.push(page);
      await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
      if (composer) await input(page).waitFor({ timeout: TURN_MS });
      return page;
    });
  } catch (error) {
    const shown = await Promise.all(pages.map((p) => p.locator('.conversation-surface').innerText({ timeout: 1000 }).catch(() => '')));
    error.message += `\nshown: ${shown.join(' | ')}`;
    error.message += `\ncommands:\n${pages.map((p) => p.commands.join(', ')).join('\n---\n')}`;
    error.message += `\npage console:\n${pages.map((p) => p.consoleLines.filter((l) => !l.includes('Failed to load resource')).join('\n')).join('\n---\n')}${harness.diagnostics()}`;
    throw error;
  } finally {
    provider?.child.kill();
    await harness.stop();
  }
}

async function thread(harness) {
  return JSON.parse(await harness.result('load_journey_thread', { journeyId: 'home' })).thread;
}

// Sends `text` and waits until its answer is shown and the turn has ended.
async function turn(page, text, answer) {
  await input(page).fill(text);
  const button = page.getByRole('button', { name: 'Send message' });
  await until('Send to be available', async () => !(await button.isDisabled()), TURN_MS);
  await input(page).press('Enter');
  await page.getByText(answer).waitFor({ timeout: TURN_MS });
  await until('the turn to end', async () => (await working(page).count()) === 0, TURN_MS);
}

// Every line of a session file ends with its line feed and is one JSON value.
function assertWholeSession(text) {
  assert.ok(text.endsWith('\n'), 'the session ends with a line feed');
  for (const [index, line] of text.slice(0, -1).split('\n').entries()) {
    assert.doesNotThrow(() => JSON.parse(line), `line ${index + 1} is JSON: ${line.slice(0, 80)}`);
  }
}

test('a line in the middle that is not JSON: the page names it and its file, and a reset of the agent context goes on', async () => {
  await withSessionHarness(async (harness, open) => {
    const first = await open();
    await turn(first, 'First', 'The first answer.');
    await first.close();
    const file = (await thread(harness)).generations[0].piSessionFile;
    const lines = (await readFile(file, 'utf8')).split('\n');
    assert.ok(lines.length > 4, `a session of several lines: ${lines.length}`);
    lines[1] = lines[1].slice(0, Math.floor(lines[1].length / 2));
    const damaged = lines.join('\n');
    await writeFile(file, damaged);

    const page = await open({ composer: false });
    await page.getByRole('heading', { name: 'This Journey conversation could not be loaded' }).waitFor({ timeout: TURN_MS });
    await page.getByText(`Dedicated Pi session JSONL is invalid. Line 2 of ${file} is not JSON.`, { exact: true }).waitFor();
    const reset = page.getByRole('button', { name: 'Reset agent context…' });
    await reset.waitFor();
    assert.equal(await input(page).count(), 0, 'no Composer for a conversation that could not be loaded');
    await screenshot(page, 'session-bad-line');

    await reset.click();
    const dialog = page.getByRole('dialog', { name: 'Confirm agent context reset' });
    await dialog.getByText('Generation 1 and its transcript stay readable', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Reset agent context', exact: true }).click();
    await page.locator('.conversation-status').getByText('Generation 2 is ready. Previous conversation preserved.').waitFor({ timeout: TURN_MS });
    await input(page).waitFor();
    await turn(page, 'Second', 'The second answer.');
    await screenshot(page, 'session-bad-line-reset');

    const after = await thread(harness);
    assert.equal(after.activeGeneration, 2);
    assert.equal(await readFile(file, 'utf8'), damaged, 'the damaged session is left for the person to mend');
    assertWholeSession(await readFile(after.generations.find((g) => g.generation === 2).piSessionFile, 'utf8'));
    // The damaged generation stays behind: the next page opens the new one.
    const reopened = await open();
    await reopened.getByText('The second answer.').waitFor({ timeout: TURN_MS });
  });
});

const TORN_ENDS = [
  { name: 'a last line without its line feed', tail: '{"type":"message","id":"torn-entry","parentId":"', screenshot: 'session-torn-line' },
  { name: 'a blank last line', tail: '\n' },
];

for (const torn of TORN_ENDS) {
  test(`${torn.name}: the conversation loads, the next turn runs and the torn end is gone`, async () => {
    await withSessionHarness(async (harness, open) => {
      const first = await open();
      await turn(first, 'First', 'The first answer.');
      await first.close();
      const file = (await thread(harness)).generations[0].piSessionFile;
      const before = await readFile(file, 'utf8');
      assertWholeSession(before);
      await appendFile(file, torn.tail);

      const page = await open();
      await page.getByText('The first answer.').waitFor({ timeout: TURN_MS });
      assert.equal(await page.getByText('This Journey conversation could not be loaded').count(), 0);
      if (torn.screenshot) await screenshot(page, torn.screenshot);
      await turn(page, 'Second', 'The second answer.');
      await page.getByText('The first answer.').waitFor();

      const afterwards = await readFile(file, 'utf8');
      assert.ok(afterwards.startsWith(before), 'nothing of the session before the torn end is lost');
      assert.ok(afterwards.length > before.length, 'the turn was appended');
      assertWholeSession(afterwards);
      assert.ok(!afterwards.includes('torn-entry'), 'the torn line is gone');
      const reopened = await open();
      await reopened.getByText('The second answer.').waitFor({ timeout: TURN_MS });
      await reopened.getByText('The first answer.').waitFor({ timeout: WAIT_MS });
    });
  });
}

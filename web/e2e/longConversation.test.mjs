// A long conversation against the real core: opened, its latest answer is
// in view without pressing anything and stays there once the rows are laid
// out; scrolled far up, "Back to latest" brings it back. The screenshots go
// to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFile, readFile } from 'node:fs/promises';
import { closeBrowser, Harness, screenshot, withHarness } from './fixture.mjs';

after(closeBrowser);

const ENTRIES = 2000;
const SLOW_MS = 180_000;

async function sessionFileOf(harness, journeyId) {
  const answer = await harness.result('load_journey_thread', { journeyId });
  const { thread } = typeof answer === 'string' ? JSON.parse(answer) : answer;
  return thread.generations.find((g) => g.generation === thread.activeGeneration).piSessionFile;
}

// Turns as Pi writes them; answers of a few lines, some longer than others.
async function fillSession(file) {
  const entries = (await readFile(file, 'utf8')).split('\n').filter((line) => line.trim() !== '').map((line) => JSON.parse(line));
  let parent = entries.filter((e) => e.type !== 'session').at(-1)?.id ?? null;
  const start = Date.parse('2026-01-02T03:05:00.000Z');
  const lines = [];
  for (let i = 0; i < ENTRIES; i += 1) {
    const user = i % 2 === 0;
    const id = `${user ? 'u' : 'a'}${i}`;
    const timestamp = new Date(start + i * 1000).toISOString();
    const text = user
      ? `Question ${i} about the importer`
      : `Answer ${i}: the importer reads **docs/plan.md**.${' A sentence of the plan follows here.'.repeat(1 + (i % 7) * 3)}`;
    const message = user
      ? { role: 'user', content: [{ type: 'text', text }], timestamp: start + i * 1000 }
      : {
          role: 'assistant',
          content: [{ type: 'text', text }],
          provider: 'fake',
          model: 'fake-model',
          usage: { input: 10, output: 10, cacheRead: 0, cacheWrite: 0, totalTokens: 20 },
          stopReason: 'stop',
          timestamp: start + i * 1000,
        };
    lines.push(`${JSON.stringify({ type: 'message', id, parentId: parent, timestamp, message })}\n`);
    parent = id;
  }
  await appendFile(file, lines.join(''));
}

// The column's scroll position once it has not moved for half a second.
async function settled(page) {
  let last = null;
  for (let i = 0; i < 60; i += 1) {
    const now = await page.evaluate(() => {
      const column = document.querySelector('.conversation-scroll');
      return `${column.scrollTop}/${column.scrollHeight}`;
    });
    if (now === last) return now;
    last = now;
    await page.waitForTimeout(500);
  }
  return last;
}

// The latest answer in view at the column's end, "Back to latest" hidden.
async function expectLatest(page, shot, when) {
  const at = await settled(page);
  await screenshot(page, shot);
  const seen = await page.evaluate(() => {
    const column = document.querySelector('.conversation-scroll');
    const view = column.getBoundingClientRect();
    const last = [...column.querySelectorAll('.message-list > [data-message-id]')].at(-1);
    const box = last.getBoundingClientRect();
    return {
      text: last.textContent.slice(0, 60),
      inView: box.bottom > view.top && box.top < view.bottom && box.bottom <= view.bottom + 1,
      fromEnd: column.scrollHeight - column.scrollTop - column.clientHeight,
    };
  });
  assert.match(seen.text, new RegExp(`Answer ${ENTRIES - 1}:`), `${when}, the last rendered row is ${JSON.stringify(seen.text)} (${at})`);
  assert.ok(seen.inView, `${when}, the last answer is out of view: ${JSON.stringify(seen)} (${at})`);
  assert.ok(seen.fromEnd <= 48, `${when}, the column is ${seen.fromEnd} px from its end (${at})`);
  assert.equal(await page.getByRole('button', { name: 'Return to the latest turn' }).count(), 0, `"Back to latest" shows ${when}`);
}

test(`a conversation of ${ENTRIES.toLocaleString('en')} entries opens at its latest answer and returns there`, { timeout: 600_000 }, async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    await fillSession(await sessionFileOf(harness, 'home'));
    const page = await open({ viewport: { width: 1100, height: 760 } });
    await Harness.savedStateLoaded(page);
    await page.getByText(`Answer ${ENTRIES - 1}:`).waitFor({ timeout: SLOW_MS });
    await expectLatest(page, 'long-conversation-opened', 'on opening');

    // Far up the column, "Back to latest" brings the latest answer back.
    await page.evaluate(async () => {
      const column = document.querySelector('.conversation-scroll');
      for (let i = 0; i < 120 && column.scrollTop > 0; i += 1) {
        column.scrollTop -= 400;
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
    });
    await settled(page);
    await page.getByRole('button', { name: 'Return to the latest turn' }).click();
    await expectLatest(page, 'long-conversation-back-to-latest', 'after "Back to latest"');
  });
});

// A long conversation against the real core: opened, its latest answer is
// in view without pressing anything and stays there once the rows are laid
// out; scrolled far up, "Back to latest" brings it back. The screenshots go
// to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, Harness, screenshot, withHarness } from './fixture.mjs';
import { fillSession, scrollUp, sessionFileOf } from './longSession.mjs';

after(closeBrowser);

const ENTRIES = 2000;
const SLOW_MS = 180_000;

// Answers of a few lines, some longer than others.
const answer = (i) => `Answer ${i}: the importer reads **docs/plan.md**.${' A sentence of the plan follows here.'.repeat(1 + (i % 7) * 3)}`;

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
    await fillSession(await sessionFileOf(harness, 'home'), ENTRIES, { answer });
    const page = await open({ viewport: { width: 1100, height: 760 } });
    await Harness.savedStateLoaded(page);
    await page.getByText(`Answer ${ENTRIES - 1}:`).waitFor({ timeout: SLOW_MS });
    await expectLatest(page, 'long-conversation-opened', 'on opening');

    // Far up the column, "Back to latest" brings the latest answer back.
    await page.evaluate(scrollUp, { frames: 120 });
    await settled(page);
    await page.getByRole('button', { name: 'Return to the latest turn' }).click();
    await expectLatest(page, 'long-conversation-back-to-latest', 'after "Back to latest"');
  });
});

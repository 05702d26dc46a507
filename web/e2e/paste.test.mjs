// A paste longer than a draft may be: the Composer keeps the first 51,200
// characters and says so at once; a paste that fits says nothing.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, Harness, screenshot, until, withHarness } from './fixture.mjs';

after(closeBrowser);

const LIMIT = 51_200;
const NOTE = 'Only the first 51,200 characters were kept.';

test('a paste past the draft limit is cut and the Composer says so', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    const page = await open({ viewport: { width: 1200, height: 820 } });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.url });
    await Harness.savedStateLoaded(page);
    const input = page.getByLabel('Natural-language intention');
    await until('the Composer', async () => !(await input.isDisabled()));
    const note = page.getByText(NOTE);
    const paste = async (text) => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await input.focus();
      await page.keyboard.press('Control+V');
    };

    // Within the limit: all of it, and no note.
    await paste('x'.repeat(1_000));
    await until('the short paste', async () => (await input.inputValue()).length === 1_000);
    assert.equal(await note.count(), 0);

    // 200 KB over a draft of 1,000 characters: the draft is full and the note shows.
    await paste('é'.repeat(100_000) + 'y'.repeat(100_000));
    await until('the long paste', async () => (await input.inputValue()).length === LIMIT);
    await note.waitFor();
    assert.equal(await note.getAttribute('role'), 'status');
    await screenshot(page, 'composer-paste-cut');

    // Once the draft is shorter again the note goes.
    await input.fill('A short draft');
    await note.waitFor({ state: 'detached' });
  });
});

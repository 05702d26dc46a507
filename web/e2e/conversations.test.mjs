// A Journey's conversation list against the real core and our host
// program: create with the suggested title, a used title refused, hide and
// reveal, "Desktop only", the refused deletion, the menus by keyboard, and
// the context gauge's menu. Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, Harness, screenshot, until, withHarness } from './fixture.mjs';

after(closeBrowser);

const SLOW_MS = 90_000;

test('conversation lists: create, a used title, hide and reveal, Desktop only, the refused deletion and the gauge menu', { timeout: 300_000 }, async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    const page = await open({ viewport: { width: 1200, height: 820 } });
    await Harness.savedStateLoaded(page);
    const list = page.getByRole('region', { name: 'Home conversations' });

    await page.getByRole('button', { name: 'Expand conversations for Home' }).click();
    await list.getByText('No additional conversations yet.').waitFor({ timeout: SLOW_MS });

    // Create with the suggested title.
    await list.getByRole('button', { name: 'Create new conversation in Home' }).click();
    const create = page.getByRole('dialog', { name: 'Create Desktop Conversation' });
    assert.equal(await create.getByLabel('Conversation title').inputValue(), 'New Conversation #1');
    await create.getByRole('button', { name: 'Create Conversation' }).click();
    await create.waitFor({ state: 'detached', timeout: SLOW_MS });
    const first = list.locator('.conversation-entry').first();
    await until('the new entry selected', async () => (await first.getAttribute('aria-current')) === 'true');
    assert.match(await first.textContent(), /New Conversation #1\s*Desktop · Not started/);
    assert.ok(page.commands.includes('create_desktop_conversation'));
    await page.getByRole('heading', { name: 'New Conversation #1' }).waitFor();

    // A used title is refused before the core is asked.
    const creates = page.commands.filter((c) => c === 'create_desktop_conversation').length;
    await list.getByRole('button', { name: 'Create new conversation in Home' }).click();
    assert.equal(await create.getByLabel('Conversation title').inputValue(), 'New Conversation #2');
    await create.getByLabel('Conversation title').fill('new conversation #1');
    await create.getByRole('button', { name: 'Create Conversation' }).click();
    await create.getByText('Another Conversation already uses this title.').waitFor();
    assert.equal(page.commands.filter((c) => c === 'create_desktop_conversation').length, creates);
    await create.getByLabel('Conversation title').fill('Second side');
    await create.getByRole('button', { name: 'Create Conversation' }).click();
    await create.waitFor({ state: 'detached', timeout: SLOW_MS });

    // The entry menu by keyboard: Shift+F10 opens it on the first item, Escape returns to the row.
    const row = list.locator('.conversation-entry', { hasText: 'New Conversation #1' });
    await row.focus();
    await page.keyboard.press('Shift+F10');
    const menu = page.getByRole('menu', { name: 'New Conversation #1 options' });
    await menu.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Rename Conversation…');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('conversation-entry')), true);

    // Hide it, then show the Journey's own workspace: it moves to the hidden section.
    await page.keyboard.press('ContextMenu');
    await menu.getByRole('menuitem', { name: 'Hide from List (can be revealed)' }).click();
    await page.getByRole('button', { name: /^Home/ }).first().click();
    const hidden = list.getByRole('button', { name: '1 hidden conversations in Home' });
    await hidden.waitFor();
    await hidden.click();
    await list.getByRole('button', { name: 'Reveal New Conversation #1 in Home' }).waitFor();
    await screenshot(page, 'conversations-hidden');
    await list.getByRole('button', { name: 'Reveal New Conversation #1 in Home' }).click();
    await hidden.waitFor({ state: 'detached' });

    // "Desktop only" is one flag for every list, stored in the preferences.
    await list.getByRole('button', { name: 'Show only Desktop conversations, hiding Solvan history' }).click();
    await list.getByRole('button', { name: 'Show Solvan history in the conversation list again' }).waitFor();

    // The core refuses deletion; nothing changes.
    await row.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Delete Conversation…' }).click();
    const del = page.getByRole('alertdialog', { name: 'Delete Desktop Conversation' });
    await del.getByRole('button', { name: 'Delete Conversation' }).click();
    await del.getByText('Deleting Conversations is not available in Quillmar yet.').waitFor({ timeout: SLOW_MS });
    await del.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await list.locator('.conversation-entry').count(), 2);

    // The selection and the filter survive a reload.
    await page.reload();
    await Harness.savedStateLoaded(page);
    await page.getByRole('heading', { name: 'New Conversation #1' }).waitFor({ timeout: SLOW_MS });
    await list.getByRole('button', { name: 'Show Solvan history in the conversation list again' }).waitFor({ timeout: SLOW_MS });

    // The gauge's menu on the Journey's own thread, by keyboard.
    await page.getByRole('button', { name: /^Home/ }).first().click();
    const gauge = page.getByRole('button', { name: 'Context window actions' });
    await gauge.waitFor({ timeout: SLOW_MS });
    await gauge.focus();
    await page.keyboard.press('Enter');
    const gaugeMenu = page.getByRole('menu', { name: 'Context window actions' });
    await gaugeMenu.getByRole('menuitem', { name: /Compact now/ }).waitFor();
    await page.keyboard.press('Escape');
    await gaugeMenu.waitFor({ state: 'detached' });
  });
});

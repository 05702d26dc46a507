// The page against the real core: the harness serves the built page and
// answers its commands with our host program behind it; headless Chromium
// loads it. Screenshots of the main screens go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readdir, readFile, rm, rmdir, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, until, withHarness, withTimeout, WAIT_MS } from './fixture.mjs';
import { solidPng } from './png.mjs';

after(closeBrowser);

const SAVED_STATE = ['load_journey_registry', 'load_journey_preferences', 'load_composer_drafts', 'retire_legacy_parity_state'];

function preferencesDocument(preferences) {
  return JSON.stringify({
    schemaVersion: '0.1.0',
    savedAt: '2026-01-01T00:00:00.000Z',
    preferences: { pinnedJourneyIds: [], recentJourneyIds: [], journeyListOrder: 'recent', ...preferences },
  });
}

async function storedDrafts(harness) {
  const text = await harness.result('load_composer_drafts');
  return text === null ? {} : JSON.parse(text).drafts;
}

function saves(page) {
  return page.commands.filter((name) => name === 'save_journey_preferences').length;
}

async function openSettings(page) {
  await page.getByRole('button', { name: 'Open settings' }).click();
  return page.getByRole('dialog', { name: 'Settings' });
}

// Every button, field and link the user can reach has a name.
async function unnamedControls(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('button, input, textarea, select, a[href]')]
      .filter((element) => {
        const labelled = element.getAttribute('aria-label') || element.getAttribute('title');
        const byId = element.getAttribute('aria-labelledby');
        const label = element.id && document.querySelector(`label[for="${element.id}"]`);
        const wrapped = element.closest('label');
        const text = element.tagName === 'BUTTON' && element.textContent.trim();
        return !(labelled || byId || label || wrapped || text);
      })
      .map((element) => element.outerHTML.slice(0, 120)),
  );
}

test('the workspace loads its saved state together and stores the registry first Journey', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    await harness.addJourneys([
      { slug: 'second-journey', name: 'Second Journey', description: 'A second Journey made for the page tests.' },
    ]);
    const registry = JSON.parse(await harness.result('load_journey_registry'));
    const first = registry.roots[0];
    await writeFile(
      await harness.perHomeFile('journey-preferences.json'),
      preferencesDocument({ activeJourneyId: 'a-journey-long-gone', applicationTheme: 'tide' }),
    );
    // The older conversation store: one record of its own Journey, one claiming another.
    const older = path.join(harness.appData, 'journey-conversations');
    await mkdir(older);
    await writeFile(path.join(older, 'alpha.json'), JSON.stringify({ conversation: { journeyId: 'alpha' } }));
    await writeFile(path.join(older, 'beta.json'), JSON.stringify({ conversation: { journeyId: 'alpha' } }));

    const page = await open();
    await Harness.savedStateLoaded(page);
    const calls = Harness.firstCalls(page);
    assert.deepEqual(calls.slice(0, 2), ['load_user_avatar', 'inspect_runtime_channel']);
    assert.deepEqual(calls.slice(2, 6), SAVED_STATE, `the saved state goes out together: ${calls.join(', ')}`);
    assert.equal(new URL(page.url()).searchParams.has('token'), false, 'the token leaves the visible URL');
    const receipt = async (name) =>
      JSON.parse(await readFile(path.join(harness.appData, 'retired-parity-state', 'receipts', name), 'utf8'));
    await until('the retirement at start', async () => (await readdir(older)).join() === 'beta.json');
    assert.deepEqual(
      [await receipt('alpha_json.receipt.json'), await receipt('beta_json.receipt.json')].map((r) => [r.status, r.reasonCode]),
      [['retired', 'superseded_by_dedicated_thread'], ['retained', 'journey_authority_mismatch']],
    );

    await until('the save after the load', async () => (await harness.storedPreferences()).preferences.activeJourneyId === first.id);
    assert.equal((await harness.storedPreferences()).preferences.applicationTheme, 'tide');
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), first.name);
    assert.equal(await page.locator('.app-shell').getAttribute('data-runtime-channel'), 'user');
    await page.getByRole('button', { name: 'Show Journey tree' }).click();
    await page.getByRole('button', { name: /^Second Journey/ }).waitFor();
    assert.deepEqual(await unnamedControls(page), []);
    await screenshot(page, 'page-workspace');

    assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], 'no CSP violation');
    assert.deepEqual(page.pageErrors, [], 'no uncaught page errors');
    // Chromium asks for a favicon the page does not have; nothing else may be missing.
    assert.deepEqual(page.missing.filter((name) => name !== '/favicon.ico'), []);
    const errors = page.consoleLines.filter((line) => line.startsWith('error'));
    assert.deepEqual(errors.filter((line) => !line.includes('404 (Not Found)')), []);
  });
});

test('a quit request with no live run quits after flushing, without a dialog', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    const page = await open();
    await Harness.savedStateLoaded(page);
    assert.deepEqual(await harness.control('exit-request', { code: null }), { exiting: false });
    const exit = await withTimeout(harness.exited, 'the harness to exit');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(page.commands.includes('confirm_desktop_quit'));
    assert.equal(await page.getByRole('alertdialog').count(), 0);
  });
});

test('a quit whose drafts cannot be saved stays open with the reason, and the next quit request asks again', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    const page = await open();
    await Harness.savedStateLoaded(page);
    const input = page.getByLabel('Natural-language intention', { exact: true });
    // A folder where the drafts file goes: every save of the drafts fails.
    await mkdir(await harness.perHomeFile('composer-drafts.json'), { recursive: true });
    await input.fill('A draft that cannot be saved');
    assert.deepEqual(await harness.control('exit-request', { code: null }), { exiting: false });
    const dialog = page.getByRole('alertdialog', { name: 'Confirm quitting Quillmar' });
    await dialog.getByRole('alert').filter({ hasText: /^Could not quit Quillmar: .+/u }).waitFor();
    await screenshot(page, 'quit-failed');
    await until('the request withdrawn', async () => page.commands.includes('cancel_desktop_quit'));
    assert.equal(page.commands.includes('confirm_desktop_quit'), false);

    // The second request asks the page again instead of exiting with the draft unsaved.
    assert.deepEqual(await harness.control('exit-request', { code: null }), { exiting: false });
    await until('the page asked again', async () => page.commands.filter((name) => name === 'cancel_desktop_quit').length === 2);
    assert.equal(harness.child.exitCode, null, 'the application is still running');
    await dialog.getByRole('alert').filter({ hasText: /^Could not quit Quillmar: / }).waitFor();

    // Once the drafts can be saved, Quit anyway quits.
    await rm(await harness.perHomeFile('composer-drafts.json'), { recursive: true });
    await dialog.getByRole('button', { name: 'Quit anyway' }).click();
    assert.deepEqual(await withTimeout(harness.exited, 'the harness to exit'), { code: 0, signal: null });
  });
});

test('a close request flushes the drafts and hides the window; the page keeps running', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    const page = await open();
    await Harness.savedStateLoaded(page);
    await harness.control('window', { event: 'resize', width: 1100, height: 760 });
    assert.equal((await harness.window()).visible, true);
    await page.getByLabel('Natural-language intention', { exact: true }).fill('A draft before closing');
    await harness.control('close-request');
    await until('the window to hide', async () => (await harness.window()).visible === false);
    // The flush came before the hide: the draft is already stored. The browser reports the
    // request to the test on its own schedule, so only that report is waited for.
    assert.deepEqual(Object.values(await storedDrafts(harness)), ['A draft before closing']);
    await until('the drafts request to be reported', async () => page.commands.includes('save_composer_drafts'));
    // Besides the update chip's version read and check at start, the close request's one operation is the hide.
    const atStart = ['app.getVersion', 'updater.check'];
    assert.deepEqual(
      (await harness.shellCalls()).map((call) => call.operation).filter((operation) => !atStart.includes(operation)),
      ['window.hide'],
    );
    const dialog = await openSettings(page);
    await dialog.waitFor();
    assert.equal(await page.getByLabel('Natural-language intention', { exact: true }).inputValue(), 'A draft before closing');
  });
});

test('preferences that cannot be read give the defaults, hold every save and are read once they are back', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    const file = await harness.perHomeFile('journey-preferences.json');
    await mkdir(file);
    const page = await open();
    await Harness.savedStateLoaded(page);
    assert.equal(await page.locator('.app-shell').getAttribute('data-application-theme'), 'channel');
    const dialog = await openSettings(page);
    await dialog.getByRole('tab', { name: 'You' }).click();
    await dialog.getByRole('radio', { name: /Ember/ }).check();
    await page.waitForTimeout(1500);
    assert.equal(saves(page), 0, 'no preferences save while the load fails');

    await rmdir(file);
    await writeFile(file, preferencesDocument({ applicationTheme: 'forest', turnCompletionToneId: 'bell', sidebarCompact: true }));
    await until('a later try to read the file', async () => saves(page) > 0, 40_000);
    await until('the choice made meanwhile stored over the file', async () => (await harness.storedPreferences()).preferences.applicationTheme === 'ember');
    const stored = (await harness.storedPreferences()).preferences;
    assert.equal(stored.turnCompletionToneId, 'bell', 'the rest comes from the file');
    assert.equal(stored.sidebarCompact, true);
    assert.ok(page.consoleLines.some((line) => line.includes('Could not load Journey registry/preferences from user disk.')));
  });
});

test('stored preferences: a theme outside the nine voids them all, a bad tone only itself', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    const file = await harness.perHomeFile('journey-preferences.json');
    await writeFile(file, preferencesDocument({ applicationTheme: 'neon', sidebarCompact: true, journeyListOrder: 'tree' }));
    let page = await open();
    await Harness.savedStateLoaded(page);
    await until('the save after the load', async () => (await harness.storedPreferences()).preferences.applicationTheme === 'channel');
    assert.deepEqual(
      [(await harness.storedPreferences()).preferences.sidebarCompact, (await harness.storedPreferences()).preferences.journeyListOrder],
      [false, 'recent'],
    );

    // A second launch: the first page goes, so its catalog runs do not hold
    // the command lock while the second loads.
    await page.context().close();
    await writeFile(file, preferencesDocument({ applicationTheme: 'tide', turnCompletionToneId: 'gong' }));
    page = await open();
    await Harness.savedStateLoaded(page);
    await until('the save after the load', async () => (await harness.storedPreferences()).preferences.turnCompletionToneId === 'chime');
    assert.equal((await harness.storedPreferences()).preferences.applicationTheme, 'tide');
  });
});

test('typing a name saves one document after another and stores the last, cut to 80', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    const page = await open();
    await Harness.savedStateLoaded(page);
    const dialog = await openSettings(page);
    await dialog.getByRole('tab', { name: 'You' }).click();
    const field = dialog.getByLabel('Your name');
    assert.equal(await field.getAttribute('placeholder'), harness.diagnostic.solvanUser ? 'Ada' : 'Your name');
    const before = saves(page);
    // The first letter is stored before the rest is typed, however loaded
    // the machine: the saver sends only the latest document waiting behind
    // one in flight, so waiting for a request alone can still leave one save.
    await field.press('G');
    await until('the first letter stored', async () => (await harness.storedPreferences()).preferences.userDisplayName === 'G');
    await field.pressSequentially('race Brewster Hopper', { delay: 0 });
    await until('the last name stored', async () => (await harness.storedPreferences()).preferences.userDisplayName === 'Grace Brewster Hopper');
    assert.ok(saves(page) - before > 1, 'a save per keystroke, one after another');
    assert.equal(await page.locator('.person-button').getAttribute('aria-label'), 'Grace Brewster Hopper');

    const long = 'n'.repeat(60) + ' ' + 'm'.repeat(39);
    await field.fill(long);
    await until('the cut name stored', async () => (await harness.storedPreferences()).preferences.userDisplayName === long.slice(0, 80));
    await field.fill('   ');
    await until('no name stored', async () => !('userDisplayName' in (await harness.storedPreferences()).preferences));
  });
});

test('Settings: the tabs, their keys and the avatar through the picker', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    const page = await open();
    await Harness.savedStateLoaded(page);
    let dialog = await openSettings(page);
    const tabs = dialog.getByRole('tablist', { name: 'Settings sections' });
    const selected = () => tabs.getByRole('tab', { selected: true }).textContent();
    assert.equal(await selected(), 'Models');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'settings-tab-models');
    await page.keyboard.press('End');
    assert.equal(await selected(), 'Diagnostics');
    await until('the focus to follow', async () => (await page.evaluate(() => document.activeElement?.id)) === 'settings-tab-diagnostics');
    assert.deepEqual(await tabs.getByRole('tab').evaluateAll((all) => all.map((tab) => tab.tabIndex)), [-1, -1, -1, -1, -1, -1, 0]);
    await page.keyboard.press('ArrowRight');
    assert.equal(await selected(), 'Models');
    await until('the focus to follow', async () => (await page.evaluate(() => document.activeElement?.id)) === 'settings-tab-models');
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'tab', 'only one tab in the tab order');

    for (const tab of ['Models', 'Solvan', 'You', 'Sound & Voice', 'Extensions', 'Updates', 'Diagnostics']) {
      await tabs.getByRole('tab', { name: tab }).click();
      assert.deepEqual(await unnamedControls(page), [], `every control of ${tab} is named`);
      await screenshot(page, `page-settings-${tab.toLowerCase().replace(/[^a-z]+/g, '-')}`);
    }
    await dialog.getByRole('button', { name: 'Close' }).click();
    dialog = await openSettings(page);
    assert.equal(await selected(), 'Diagnostics', 'the tab is remembered');

    await dialog.getByRole('tab', { name: 'You' }).click();
    const image = path.join(harness.root, 'portrait.png');
    await writeFile(image, solidPng(64, 48, [180, 90, 200]));
    await harness.control('dialog-answers', { answers: [image] });
    await dialog.getByRole('button', { name: 'Choose photo…' }).click();
    await dialog.getByText('User avatar saved in this app channel.').waitFor();
    assert.match(await dialog.getByRole('img', { name: 'Current user avatar' }).locator('img').getAttribute('src'), /^data:image\/png;base64,/);
    await screenshot(page, 'page-settings-avatar');
    await dialog.getByRole('button', { name: 'Remove photo' }).click();
    await dialog.getByText('Default user avatar restored.').waitFor();

    const link = path.join(harness.root, 'portrait-link.png');
    await symlink(image, link);
    await harness.control('dialog-answers', { answers: [link] });
    await dialog.getByRole('button', { name: 'Choose photo…' }).click();
    await dialog.getByText('Choose an avatar source that is not a symbolic link.').waitFor();
    await rm(link);
  });
});

test('themes: each sets its attribute and accent; the light family re-colours; reduced motion stops the columns', async () => {
  const accents = {
    tide: '#69d7df', violet: '#c18af0', ember: '#f0a06b', forest: '#8fd694', slate: '#a9bac2',
    daylight: '#2563eb', mist: '#285d91', parchment: '#6e4d25', channel: '#85dfd2',
  };
  const labels = { channel: 'Default', tide: 'Tide', violet: 'Violet', ember: 'Ember', forest: 'Forest', slate: 'Slate', daylight: 'Daylight', mist: 'Mist', parchment: 'Parchment' };
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    const page = await open({ reducedMotion: 'reduce' });
    await Harness.savedStateLoaded(page);
    const shell = page.locator('.app-shell');
    assert.equal(await shell.evaluate((element) => getComputedStyle(element).transitionDuration), '0s');
    const dialog = await openSettings(page);
    await dialog.getByRole('tab', { name: 'You' }).click();
    const restore = dialog.getByRole('button', { name: 'Restore default theme' });
    assert.equal(await restore.isDisabled(), true);
    const token = (name) => shell.evaluate((element, n) => getComputedStyle(element).getPropertyValue(n).trim(), name);
    for (const [id, accent] of Object.entries(accents)) {
      await dialog.getByRole('radio', { name: new RegExp(`^${labels[id]}$`) }).check();
      await until(`the ${id} theme`, async () => (await shell.getAttribute('data-application-theme')) === id);
      assert.equal(await token('--ui-accent'), accent, `${id} accent`);
      if (id === 'daylight') {
        assert.equal(await token('--ui-success'), '#0b7a3e');
        await screenshot(page, 'page-settings-daylight');
      }
    }
    assert.equal(await restore.isDisabled(), true, 'channel is the theme again');
    await dialog.getByRole('radio', { name: /^Mist$/ }).check();
    await restore.click();
    assert.equal(await shell.getAttribute('data-application-theme'), 'channel');
    await until('the last choice stored', async () => (await harness.storedPreferences()).preferences.applicationTheme === 'channel');
  });
});

test('the shell operations answer through the harness and refuse what is not granted', async () => {
  await withHarness({}, async (harness) => {
    const post = (operation, body = {}) =>
      fetch(`${harness.url}/shell/${operation}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': harness.token },
        body: JSON.stringify(body),
        signal: AbortSignal.timeout(WAIT_MS),
      }).then((response) => response.json());
    assert.deepEqual(await post('app.getVersion'), { ok: true, result: '0.4.0-alpha.2' });
    assert.deepEqual(await post('clipboard.writeText', { text: 'copied' }), { ok: true, result: null });
    await harness.control('clipboard', { refuse: true });
    assert.deepEqual(await post('clipboard.writeText', { text: 'again' }), { ok: false, error: 'The clipboard refused the text.' });
    assert.deepEqual(await post('window.destroy'), { ok: false, error: 'The shell does not offer the operation window.destroy.' });
    assert.deepEqual(await post('updater.check'), { ok: false, error: 'The updater is not available in this build.' });
    assert.deepEqual(await post('window.show'), { ok: true, result: null });
    assert.deepEqual(
      (await harness.shellCalls()).map((call) => [call.operation, call.args]),
      [
        ['app.getVersion', {}],
        ['clipboard.writeText', { text: 'copied' }],
        ['clipboard.writeText', { text: 'again' }],
        ['updater.check', {}],
        ['window.show', {}],
      ],
    );
    const unauthorised = await fetch(`${harness.url}/shell/app.getVersion`, { method: 'POST', body: '{}' });
    assert.equal(unauthorised.status, 403);
  });
});

test('the harness raises the close request and the drag events as the window would', async () => {
  await withHarness({}, async (harness) => {
    const events = [];
    const controller = new AbortController();
    const stream = await fetch(`${harness.url}/events?token=${harness.token}`, { signal: controller.signal });
    const reader = stream.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    const reading = (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        for (let end = buffer.indexOf('\n\n'); end !== -1; end = buffer.indexOf('\n\n')) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          if (block.startsWith('data: ')) events.push(JSON.parse(block.slice(6)));
        }
      }
    })().catch(() => {});
    await harness.control('drag', { kind: 'enter', paths: ['/tmp/notes.md'] });
    await harness.control('drag', { kind: 'leave' });
    await harness.control('drag', { kind: 'drop', paths: ['/tmp/notes.md', '/tmp/plan.txt'] });
    await harness.control('close-request');
    await until('four events', async () => events.length >= 4);
    controller.abort();
    await reading;
    assert.deepEqual(events, [
      { event: 'window-file-drag-enter', payload: { paths: ['/tmp/notes.md'] } },
      { event: 'window-file-drag-leave', payload: null },
      { event: 'window-file-drop', payload: { paths: ['/tmp/notes.md', '/tmp/plan.txt'] } },
      { event: 'window-close-requested', payload: null },
    ]);
    const refused = await fetch(`${harness.url}/control/drag`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': harness.token },
      body: JSON.stringify({ kind: 'drop', paths: ['relative/path'] }),
    });
    assert.equal(refused.status, 400);
  });
});

test('a Journey starts in the page, a starter fills the draft, and its agent context resets', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    const page = await open();
    await Harness.savedStateLoaded(page);
    await page.getByText('This Journey has not started in Quillmar').waitFor();
    assert.equal(await page.getByLabel('Natural-language intention', { exact: true }).count(), 0, 'no Composer before the thread is ready');
    const start = page.getByRole('button', { name: 'Start this Journey' });
    await until('starting to be available', async () => !(await start.isDisabled()));
    await screenshot(page, 'page-thread-start');
    await start.click();
    await page.getByText('Where would you like to begin?').waitFor({ timeout: WAIT_MS });
    assert.ok(page.commands.includes('provision_journey_thread'));
    await screenshot(page, 'page-thread-arrival');
    await page.getByRole('button', { name: 'Understand where we are' }).click();
    const starter = 'Summarize the current state of this Journey and identify the most important next step.';
    assert.equal(await page.getByLabel('Natural-language intention', { exact: true }).inputValue(), starter);
    await until('the draft save', async () => page.commands.includes('save_composer_drafts'));
    await until('the starter stored as the draft', async () => {
      const stored = JSON.parse((await harness.result('load_composer_drafts')) ?? 'null');
      return Object.values(stored?.drafts ?? {}).includes(starter);
    });
    assert.equal(page.commands.includes('start_pi_invocation'), false, 'a starter sends nothing');

    await page.getByRole('button', { name: 'Journey conversation menu' }).click();
    await page.getByRole('menuitem', { name: 'Reset agent context…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Confirm agent context reset' });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    assert.match(await dialog.textContent(), /Generation 1 and its transcript stay readable/);
    await screenshot(page, 'page-thread-reset');
    await dialog.getByRole('button', { name: 'Reset agent context' }).click();
    // The sentence stands at the top of the conversation, and the Composer says the conversation is ready with it.
    await page
      .getByRole('region', { name: 'Conversation', exact: true })
      .getByText('Generation 2 is ready. Previous conversation preserved.')
      .waitFor({ timeout: WAIT_MS });
    await page.getByText('Conversation ready', { exact: true }).waitFor();
    await page.getByText('Where would you like to begin?').waitFor();
    assert.deepEqual(page.pageErrors, [], 'no uncaught page errors');
  });
});

// The Composer against the real core: files dragged over the window and
// dropped (the harness raises the window's drag events, the core inspects
// the files), merged by path and sent with the prompt; and the full model
// selector saving a Journey profile that the next turn runs with.
// Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, WAIT_MS, withHarness } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;

test('dropped files merge by path, the limit holds, the prompt names them; the full selector sets the Journey model', { timeout: TURN_MS * 3 }, async () => {
  await withHarness({ pi: true }, async (harness, open, onStop) => {
    await harness.createHome();
    const provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ when: 'Read these', text: 'Read them.' }], harness.home);
    onStop(() => provider.child.kill());
    await harness.startThread('home', 'Home');
    const folder = path.join(harness.root, 'files');
    await mkdir(folder, { recursive: true });
    const file = async (name) => {
      const at = path.join(folder, name);
      await writeFile(at, `notes of ${name}\n`);
      return at;
    };
    const [a, b, c] = [await file('a.txt'), await file('b.txt'), await file('c.txt')];

    const page = await open({ viewport: { width: 1200, height: 820 } });
    page.bodies = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/invoke/')) page.bodies.push({ command: decodeURIComponent(url.pathname.slice(8)), body: JSON.parse(request.postData() || '{}') });
    });
    const bodiesOf = (command) => page.bodies.filter((x) => x.command === command).map((x) => x.body);
    await Harness.savedStateLoaded(page);
    const input = page.getByLabel('Natural-language intention', { exact: true });
    await input.waitFor({ timeout: WAIT_MS * 2 });

    // A drag over the window shows the overlay; leaving hides it.
    await harness.control('drag', { kind: 'enter', paths: [a, b] });
    const overlay = page.getByText('Drop files to attach');
    await overlay.waitFor();
    await screenshot(page, 'composer-drop-overlay');
    await harness.control('drag', { kind: 'leave' });
    await overlay.waitFor({ state: 'hidden' });

    // The drop is inspected by the core and merged by path.
    await harness.control('drag', { kind: 'enter', paths: [a, b] });
    await harness.control('drag', { kind: 'drop', paths: [a, b] });
    const pending = page.getByRole('region', { name: 'Files selected for the next message' });
    await pending.getByText('2 files selected').waitFor();
    assert.deepEqual(bodiesOf('inspect_file_attachments').at(-1), { journeyId: 'home', paths: [a, b] });
    await harness.control('drag', { kind: 'drop', paths: [b, c] });
    await pending.getByText('3 files selected').waitFor();
    assert.equal(await overlay.count(), 0);

    // Past the limit the earlier list stays and the sentence says why.
    const many = [];
    for (let i = 0; i < 30; i += 1) many.push(await file(`more-${String(i).padStart(2, '0')}.txt`));
    await harness.control('drag', { kind: 'drop', paths: many });
    await page.getByRole('alert').filter({ hasText: 'Attach no more than 32 files to one message.' }).waitFor();
    assert.ok(await pending.getByText('3 files selected').isVisible());
    await screenshot(page, 'composer-dropped-files');

    // The full selector: a Journey profile saved on this device.
    await page.getByRole('button', { name: /^Choose model/u }).click();
    await page.getByRole('menuitem', { name: 'Open full selector…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose agent profile' });
    await dialog.getByRole('heading', { name: 'Choose model and thinking' }).waitFor();
    assert.equal(await dialog.getByLabel('Provider and model').inputValue(), 'inherit');
    await dialog.getByText(/locally available Pi models\.$/u).waitFor({ timeout: WAIT_MS });
    await dialog.getByLabel('Provider and model').selectOption({ label: 'fake / fake-model' });
    await dialog.getByLabel('Thinking level').selectOption('off');
    await screenshot(page, 'composer-model-selector');
    await dialog.getByRole('button', { name: 'Use model for this Journey' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await page.getByText('Agent profile saved for Home.').waitFor();
    const stored = JSON.parse(await harness.result('load_agent_settings'));
    assert.deepEqual(stored.journeyOverrides, { home: { model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'off' } });

    // Clearing the error with a removal, then sending: the prompt names the files.
    await pending.getByRole('button', { name: 'Remove file c.txt' }).click();
    await pending.getByText('2 files selected').waitFor();
    await input.fill('Read these');
    const send = page.getByRole('button', { name: 'Send message' });
    await until('Send to be available', async () => !(await send.isDisabled()));
    await input.press('Enter');
    await page.getByText('Read them.').waitFor({ timeout: TURN_MS });
    const [start] = bodiesOf('start_pi_invocation');
    assert.ok(start.prompt.includes('Files explicitly selected by the user'), start.prompt);
    assert.ok(start.prompt.includes(a) && start.prompt.includes(b) && !start.prompt.includes(c));
    assert.ok(start.config.args.includes('fake/fake-model') || start.config.args.includes('fake-model'), start.config.args.join(' '));
    assert.equal(await pending.count(), 0, 'a started send clears the files');
    assert.deepEqual(page.pageErrors, []);
  });
});

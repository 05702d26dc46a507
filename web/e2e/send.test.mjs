// Sending from the Composer against the real core: the real Pi against the
// fake model provider streams the answer, a run is cancelled, steered and
// held over a quit. Screenshots of each state go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, realpath, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, WAIT_MS } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;

// Files of the Journey's project folder that the tricky answer lists in a
// code block: more than one reference inspection takes.
const LISTED = Array.from({ length: 200 }, (_, i) => `files/f${String(i).padStart(3, '0')}.txt`);

const REPLIES = [
  { when: 'Hello', text: 'Hello from the fake model, streamed in a few deltas.', delayMs: 1500 },
  { when: 'Cancel me', text: 'too late', delayMs: 60_000 },
  {
    when: 'Show the tricky text',
    text:
      'Look: <img src=x onerror="window.__x=1"> <script>window.__x=2</script> [a](javascript:alert(1)) and see docs/plan.md. More at https://example.org/x).' +
      `\n\n\`\`\`\n${LISTED.join('\n')}\n\`\`\``,
  },
  { when: 'Steer me', text: 'Answer after the correction.', delayMs: 30_000 },
  { when: 'Stall mid-answer', text: 'The first words of an answer that never ends.', stallAfter: 1 },
];

// A home with a started root Journey, the fake model as the global agent
// default and Pi pointed at the fake provider. The body's third argument
// stops the provider (`stop()`, resolving once it exited) and starts it
// again on a new port (`start()`).
async function withSendHarness(body) {
  const harness = await Harness.start({ pi: true });
  let provider;
  const pages = [];
  const server = {
    async start() {
      provider = await startFakeProvider(path.join(harness.root, 'provider'), REPLIES, harness.home);
    },
    async stop() {
      const child = provider?.child;
      if (!child || child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    },
  };
  try {
    await harness.createHome();
    await server.start();
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    await body(harness, async (init) => {
      const page = await harness.openPage({ viewport: { width: 1200, height: 820 }, init });
      pages.push(page);
      page.bodies = [];
      page.on('request', (request) => {
        const url = new URL(request.url());
        if (url.pathname.startsWith('/invoke/')) page.bodies.push({ command: decodeURIComponent(url.pathname.slice(8)), body: request.postData() });
      });
      await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
      await page.getByLabel('Natural-language intention', { exact: true }).waitFor({ timeout: TURN_MS });
      return page;
    }, server);
  } catch (error) {
    const notices = await Promise.all(pages.map((p) => p.locator('.composer-notices').textContent({ timeout: 1000 }).catch(() => '')));
    const rows = await Promise.all(pages.map((p) => p.locator('.message-list, .run-warnings').allTextContents().catch(() => [])));
    error.message += `\nconversation: ${rows.join(' | ')}`;
    error.message += `\ncommands:\n${pages.map((p) => p.commands.join(', ')).join('\n---\n')}\nnotices: ${notices.join(' | ')}`;
    error.message += `\npage console:\n${pages.map((p) => p.consoleLines.filter((l) => !l.includes('Failed to load resource')).join('\n')).join('\n---\n')}${harness.diagnostics()}`;
    throw error;
  } finally {
    provider?.child.kill();
    await harness.stop();
  }
}

// Records every note the page plays: its frequency and length.
function watchAudio() {
    window.__notes = [];
    window.AudioContext = class {
      constructor() {
        this.currentTime = 0;
        this.destination = {};
      }
      createOscillator() {
        const node = { frequency: { value: 0 }, connect() {}, start(at) { node.at = at; }, stop(end) { window.__notes.push({ hz: node.frequency.value, ms: Math.round((end - node.at) * 1000), at: Math.round(node.at * 1000) }); } };
        return node;
      }
      createGain() {
        return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {} }, connect() {} };
      }
      close() {
        return Promise.resolve();
      }
    };
}


const input = (page) => page.getByLabel('Natural-language intention', { exact: true });
const bodiesOf = (page, command) => page.bodies.filter((b) => b.command === command).map((b) => JSON.parse(b.body ?? '{}'));

test('a message sent with Enter runs as a turn through the real Pi, streams into its row and settles', async () => {
  await withSendHarness(async (harness, open) => {
    const page = await open(watchAudio);
    await page.getByText('Where would you like to begin?').waitFor();
    const send = page.getByRole('button', { name: 'Send message' });
    assert.equal(await send.isDisabled(), true, 'Send waits for text');
    await input(page).fill('Hello');
    await until('Send to be available', async () => !(await send.isDisabled()));
    await input(page).press('Enter');
    await page.getByRole('status').filter({ hasText: 'Working' }).waitFor({ timeout: WAIT_MS });
    assert.equal(await input(page).inputValue(), '', 'the sent text leaves the Composer');
    await screenshot(page, 'send-streaming');
    await page.getByText('Hello from the fake model, streamed in a few deltas.').waitFor({ timeout: TURN_MS });
    await until('the turn to end', async () => (await page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u }).count()) === 0, TURN_MS);
    await screenshot(page, 'send-settled');

    const order = Harness.firstCalls(page);
    const at = (name) => order.indexOf(name);
    for (const name of ['load_dedicated_journey_conversation', 'inspect_dedicated_pi_transcript', 'start_pi_invocation', 'list_turn_journal']) {
      assert.ok(at(name) >= 0, `${name} called: ${order.join(', ')}`);
    }
    assert.ok(at('start_pi_invocation') > at('inspect_dedicated_pi_transcript'));
    const [start] = bodiesOf(page, 'start_pi_invocation');
    assert.match(start.prompt, /^\[Quillmar Journey authority\]/u);
    assert.ok(start.prompt.includes('User request:\nHello'), 'the prompt carries the request');
    assert.ok(start.config.args.includes('fake-model'), 'the agent settings choose the model');
    const scopes = bodiesOf(page, 'inspect_dedicated_pi_transcript').map((b) => b.scope);
    assert.ok(scopes.includes('current_segment'));
    const modes = bodiesOf(page, 'save_dedicated_journey_conversation').map((b) => b.mode);
    assert.ok(modes.includes('admitted_pre_frontier'), `the admitted save: ${modes.join(', ')}`);

    // The settlement ends with its timing record and one tone of its outcome.
    await until('the settlement timing', async () => bodiesOf(page, 'append_settlement_timing').length > 0, TURN_MS);
    const [timing] = bodiesOf(page, 'append_settlement_timing');
    await until('the tone', async () => (await page.evaluate(() => window.__notes.length)) > 0);
    const notes = await page.evaluate(() => window.__notes);
    assert.equal(timing.record.outcome, 'settled');
    assert.deepEqual(notes.map((n) => [n.hz, n.ms]), [[880, 160]]);

    // The conversation's search and chapter index over the real turn.
    await page.getByRole('button', { name: 'Search conversation' }).click();
    const search = page.getByRole('search', { name: 'Search loaded Conversation content' });
    await search.getByRole('searchbox', { name: 'Find text in this Conversation' }).fill('fake model');
    assert.equal(await search.getByRole('status').textContent(), 'Match 1 of 1 in loaded Conversation content.');
    await screenshot(page, 'conversation-search');
    await page.getByRole('button', { name: 'Journey conversation menu' }).click();
    await page.getByRole('menuitem', { name: /^Chapters…/u }).press('ArrowDown');
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ''), /Reset agent context…/u, 'the menu moves by keyboard');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    const index = page.getByRole('dialog', { name: 'Chapters' });
    await index.getByText('This Conversation is still one chapter.').waitFor();
    await screenshot(page, 'conversation-chapters');
    assert.deepEqual(page.pageErrors, []);
  });
});

test('a run cancelled before any answer returns its text; a thread restarted behind the page stops the next send', async () => {
  await withSendHarness(async (harness, open) => {
    const page = await open(watchAudio);
    await input(page).fill('Cancel me');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await page.getByRole('button', { name: 'Send message' }).click();
    const cancel = page.getByRole('button', { name: 'Cancel run' });
    await cancel.waitFor({ timeout: TURN_MS });
    await until('Pi to start working', async () => page.commands.includes('save_dedicated_journey_conversation'), TURN_MS);
    await cancel.click();
    await page.getByText('Message returned to the composer: the turn was cancelled before any answer.').waitFor({ timeout: TURN_MS });
    assert.equal(await input(page).inputValue(), 'Cancel me');
    await screenshot(page, 'send-returned');
    assert.ok(page.commands.includes('cancel_pi_invocation'));
    assert.ok(bodiesOf(page, 'save_dedicated_journey_conversation').some((b) => b.mode === 'admitted_pre_frontier'));
    await until('the interruption in the journal', async () => {
      const records = await harness.result('list_turn_journal', { journeyId: 'home' });
      return records.records.some((r) => r.phase === 'interrupted');
    }, TURN_MS);
    assert.equal(page.commands.includes('enqueue_solvan_append_item'), false, 'nothing is enqueued');
    assert.deepEqual(await page.evaluate(() => window.__notes), [], 'a cancelled turn is silent');
    // The journal's interruption is the Composer's notice of the last turn.
    await page.getByRole('status').filter({ hasText: 'Previous turn was interrupted' }).waitFor({ timeout: WAIT_MS });
    assert.ok(await page.getByText('The durable journal retained the interruption without inventing a response. Your next message can start a new turn.').isVisible());
    // The navigator's row tells the same: interrupted, never finished.
    const chip = page.locator('.journey-list .status-chip').first();
    const seen = new Set();
    const watchUntil = Date.now() + 2000;
    while (Date.now() < watchUntil) {
      seen.add(await chip.getAttribute('aria-label'));
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual([...seen], ['Home agent was interrupted'], 'the row while the Composer says interrupted');
    await screenshot(page, 'send-cancelled-row');

    // The thread moves to generation 2 behind the page.
    await harness.result('restart_journey_thread', { journeyId: 'home', journeyName: 'Home' });
    const starts = bodiesOf(page, 'start_pi_invocation').length;
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()), TURN_MS);
    await input(page).press('Enter');
    await page.getByText(/^Live invocation stopped because /u).first().waitFor({ timeout: WAIT_MS });
    assert.equal(bodiesOf(page, 'start_pi_invocation').length, starts, 'nothing starts');
    assert.equal(await input(page).inputValue(), 'Cancel me', 'the text stays');
  });
});

test('a correction steers the running turn; a quit while it runs asks first', async () => {
  await withSendHarness(async (harness, open) => {
    const page = await open();
    await input(page).fill('Steer me');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await input(page).press('Enter');
    await page.getByRole('button', { name: 'Steer active turn' }).waitFor({ timeout: TURN_MS });
    await until('Pi to start working', async () => page.commands.includes('save_dedicated_journey_conversation'), TURN_MS);
    assert.equal(await input(page).getAttribute('placeholder'), 'Send a correction to the active turn');
    await input(page).fill('Focus on the tests');
    await input(page).press('Enter');
    await until('the steer', async () => bodiesOf(page, 'steer_pi_invocation').length === 1, WAIT_MS);
    const [steer] = bodiesOf(page, 'steer_pi_invocation');
    const [start] = bodiesOf(page, 'start_pi_invocation');
    assert.equal(steer.request.requestId, `steer-${start.runAuthority.runId}-1`);
    await page.getByText('Correction during response').waitFor();
    // "pending" until Pi confirms it, then queued, delivered or applied.
    await page.getByText(/Sending correction|Correction queued|Correction reached the agent|Correction applied/u).waitFor({ timeout: WAIT_MS });
    await screenshot(page, 'send-steering');

    // A quit while the turn still runs asks first.
    await input(page).fill('A draft kept over the quit');
    await harness.control('exit-request', { code: null });
    const dialog = page.getByRole('alertdialog').or(page.getByRole('dialog', { name: /Quit/u }));
    await page.getByText('Quit while agents are working?').waitFor();
    assert.match(await dialog.first().textContent(), /Quillmar still has 1 active agent operation\. Quitting now ends that work before it settles\./u);
    await screenshot(page, 'send-quit-dialog');
    await page.getByRole('button', { name: 'Quit anyway' }).click();
    await until('the quit', async () => page.commands.includes('confirm_desktop_quit'));
    assert.ok(page.commands.lastIndexOf('save_composer_drafts') < page.commands.indexOf('confirm_desktop_quit'), 'the drafts flush first');
  });
});

test('an answer of untrusted text renders as text, its local and web links open outside the page, and Copy uses the shell clipboard', async () => {
  await withSendHarness(async (harness, open) => {
    // The Journey's project folder holds the files the answer names.
    await mkdir(path.join(harness.root, 'project', 'files'), { recursive: true });
    const project = await realpath(path.join(harness.root, 'project'));
    await mkdir(path.join(project, 'docs'));
    await writeFile(path.join(project, 'docs', 'plan.md'), '# Plan\n');
    await Promise.all(LISTED.map((name) => writeFile(path.join(project, name), 'x')));
    await harness.addJourneys([{ journeyId: 'home', projectPath: project }], { method: 'setJourneyProjectPath' });
    await harness.result('save_model_intents', {
      payload: JSON.stringify({
        schemaVersion: '1.0.0',
        intents: [{ id: 'fake-quick', label: 'Fake quick', model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'off' }],
      }),
    });
    const page = await open();
    // The model menu sets this conversation's own model and thinking.
    await page.getByRole('button', { name: /^Choose model and thinking for fake\/fake-model$/u }).click();
    await page.getByRole('menuitemradio', { name: /Fake quick/u }).click();
    await page.getByText('This conversation now uses “Fake quick”.').waitFor();
    await page.getByRole('button', { name: 'Choose model — currently Fake quick (fake/fake-model · off)' }).waitFor();
    await input(page).fill('Show the tricky text');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await input(page).press('Enter');
    const row = page.locator('.agent-run').last();
    await row.getByText(/More at/u).waitFor({ timeout: TURN_MS });
    const args = bodiesOf(page, 'start_pi_invocation')[0].config.args;
    assert.deepEqual(args.slice(args.indexOf('--model'), args.indexOf('--model') + 4), ['--model', 'fake-model', '--thinking', 'off']);
    const list = page.locator('.message-list');
    assert.equal(await list.locator('img, script').count(), 0, 'no image or script element from the text');
    assert.equal(await list.locator('a[href^="javascript"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    // Local paths link once the core confirms them, the full stop outside;
    // the listing takes several inspections and links every path.
    const local = row.getByRole('link', { name: 'docs/plan.md', exact: true });
    await local.waitFor();
    await until('every listed path linked', async () => (await row.locator('pre a.inline-local-path').count()) === LISTED.length);
    assert.ok(bodiesOf(page, 'inspect_local_references').every((b) => b.paths.length <= 64));
    await local.click();
    await until('the local open', async () => bodiesOf(page, 'open_local_reference').length === 1);
    assert.deepEqual(bodiesOf(page, 'classify_chat_local_reference')[0], { journeyId: 'home', path: 'docs/plan.md' });
    assert.deepEqual(bodiesOf(page, 'open_local_reference')[0], { path: 'docs/plan.md', basePath: project });
    await until('the opener asked', async () =>
      (await harness.request('GET', '/control/opened')).some((o) => o.kind === 'open' && o.target === path.join(project, 'docs', 'plan.md')),
    );
    const web = row.getByRole('link', { name: 'https://example.org/x' });
    assert.equal(await web.getAttribute('href'), 'https://example.org/x');
    const before = page.url();
    await web.click();
    await until('the external open', async () => bodiesOf(page, 'open_external_url').length === 1);
    assert.deepEqual(bodiesOf(page, 'open_external_url')[0], { url: 'https://example.org/x' });
    assert.equal(page.url(), before, 'the page stays');

    await row.getByRole('button', { name: 'Copy message text' }).click();
    await row.getByRole('button', { name: 'Message text copied' }).waitFor();
    const copies = (await harness.shellCalls()).filter((call) => call.operation === 'clipboard.writeText');
    assert.equal(copies.length, 1);
    assert.match(copies[0].args.text, /^Look: <img src=x onerror="window\.__x=1"> <script>/u, 'the raw message text');
    await harness.control('clipboard', { refuse: true });
    await row.getByRole('button', { name: 'Message text copied' }).waitFor({ state: 'detached' });
    await row.getByRole('button', { name: 'Copy message text' }).click();
    await row.getByRole('button', { name: 'Copy message text failed; retry' }).waitFor();
    await screenshot(page, 'conversation-untrusted-text');
    await row.getByRole('button', { name: 'Copy message text' }).waitFor();
  });
});

test('a model server down before the send, then one killed mid-answer: the provider’s reason shows in the same session', async () => {
  await withSendHarness(async (harness, open, server) => {
    const page = await open();
    const notices = page.locator('.composer-notices');
    const attempt = notices.getByRole('status').filter({ hasText: 'Previous attempt was interrupted' });
    const send = async (text) => {
      await input(page).fill(text);
      await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()), TURN_MS);
      await input(page).press('Enter');
      await page.getByRole('button', { name: 'Cancel run' }).waitFor({ timeout: TURN_MS });
      await until('the turn to end', async () => (await page.getByRole('button', { name: 'Cancel run' }).count()) === 0, TURN_MS);
    };

    await server.stop();
    await send('Hello');
    await attempt.waitFor({ timeout: TURN_MS });
    const refused = await attempt.textContent();
    assert.match(refused, /It ended before producing a response\. No retry was started\. You can continue by sending a new message\./u);
    assert.match(refused, /The provider reported: .*ECONNREFUSED/u);
    await screenshot(page, 'send-provider-down');

    // Killed while its answer streams: the words so far stay, the reason shows.
    await server.start();
    await input(page).fill('Stall mid-answer');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()), TURN_MS);
    await input(page).press('Enter');
    await page.getByText('The first words').waitFor({ timeout: TURN_MS });
    assert.equal(await attempt.count(), 0, 'the earlier notice went when the new turn began');
    await server.stop();
    await until('the turn to end', async () => (await page.getByRole('button', { name: 'Cancel run' }).count()) === 0, TURN_MS);
    await attempt.waitFor({ timeout: TURN_MS });
    assert.match(await attempt.textContent(), /The provider reported: \S/u);
    assert.notEqual(await attempt.textContent(), refused, 'the notice is the new turn’s');
    await screenshot(page, 'send-provider-killed');
    assert.deepEqual(page.pageErrors, []);
  });
});

test('a correction sent before the run has begun is held until the run can take it', async () => {
  await withSendHarness(async (harness, open) => {
    const page = await open();
    await input(page).fill('Steer me');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await input(page).press('Enter');
    await page.getByRole('button', { name: 'Steer active turn' }).waitFor({ timeout: TURN_MS });
    await input(page).fill('Focus on the tests');
    const admitted = () => bodiesOf(page, 'save_dedicated_journey_conversation').some((b) => b.mode === 'admitted_pre_frontier');
    assert.equal(admitted(), false, 'the correction comes before the turn was admitted');
    await input(page).press('Enter');
    await until('the steer', async () => bodiesOf(page, 'steer_pi_invocation').length === 1, TURN_MS);
    await page.getByText(/Correction queued|Correction reached the agent|Correction applied/u).waitFor({ timeout: WAIT_MS });
    assert.equal(await page.getByText('Correction not sent').count(), 0);
    assert.equal(await page.getByText(/Steering was rejected/u).count(), 0);
    assert.equal(await input(page).inputValue(), '', 'the correction left the Composer');
    await screenshot(page, 'send-steering-early');
  });
});

test('Escape closes the model menu and the turn list; showing another Journey closes the turn list', async () => {
  await withSendHarness(async (harness, open) => {
    await harness.addJourneys([{ slug: 'second', name: 'Second', description: 'A second Journey to switch to.' }]);
    const page = await open();
    await input(page).fill('Hello');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await input(page).press('Enter');
    await page.getByText('Hello from the fake model, streamed in a few deltas.').waitFor({ timeout: TURN_MS });
    await until('the turn to end', async () => (await page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u }).count()) === 0, TURN_MS);

    const trigger = page.getByRole('button', { name: /^Choose model/u });
    const menu = page.getByRole('menu', { name: 'Model intents' });
    await trigger.click();
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', timeout: 2000 });
    assert.equal(await trigger.evaluate((el) => el === document.activeElement), true, 'the focus stays on the button');

    const toggle = page.getByRole('button', { name: 'Navigate turns' });
    const turns = page.getByRole('navigation', { name: 'User turns' });
    await toggle.click();
    await turns.waitFor();
    await page.keyboard.press('Escape');
    await turns.waitFor({ state: 'detached', timeout: 2000 });

    await toggle.click();
    await turns.waitFor();
    await page.getByRole('button', { name: 'Show Journey tree' }).click();
    await page.getByRole('button', { name: /^Second/u }).first().click();
    await page.getByRole('heading', { level: 1, name: 'Second' }).waitFor();
    await page.getByRole('button', { name: /^Home/u }).first().click();
    await page.getByRole('heading', { level: 1, name: 'Home' }).waitFor();
    await page.getByText('Hello from the fake model, streamed in a few deltas.').waitFor({ timeout: TURN_MS });
    assert.equal(await turns.count(), 0, 'the turn list closed with the switch');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
  });
});

test('a send after the bound home folder was removed leads to the setup screen, which says why', async () => {
  await withSendHarness(async (harness, open) => {
    const page = await open();
    // The home goes once the page is ready to send: removed during the page's
    // load, the thread would never become ready and Send would stay disabled.
    await input(page).fill('Hello');
    await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await rm(harness.diagnostic.solvanHome, { recursive: true, force: true });
    await input(page).press('Enter');
    const card = page.getByRole('region', { name: 'Connect your Solvan' });
    await card.getByText(/^The Solvan home this app opened before can no longer be opened: .+ Create a new one, or open another\.$/u).waitFor({ timeout: WAIT_MS * 2 });
    assert.equal(await page.locator('.app-shell').count(), 0, 'the workspace gave way to the setup screen');
    const flushed = page.commands.lastIndexOf('save_composer_drafts');
    assert.ok(flushed >= 0 && flushed < page.commands.lastIndexOf('inspect_runtime_channel'), 'the drafts flush before the binding is read again');
    assert.equal(bodiesOf(page, 'start_pi_invocation').length, 0, 'nothing started');
    await screenshot(page, 'send-home-removed');
  });
});

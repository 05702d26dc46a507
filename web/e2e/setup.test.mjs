// The setup screens against the real core: a first run from an empty HOME,
// the adoption of an existing home through the picker, the Pi install, the
// sign-in through our helper, the OpenRouter key against a loopback check
// and the Claude Code provider. Each screen's screenshot goes to
// QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFile, mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, closeBrowser, Harness, screenshot, startFakeProvider, startTlsServer, until, withHarness, WAIT_MS } from './fixture.mjs';
import { startLocalRegistry } from './registry.mjs';

after(closeBrowser);

const INSTALL_MS = 240_000;
const SOURCE = path.resolve(import.meta.dirname, '..', '..');

// The request bodies of `command`, in order.
function argsOf(page, command) {
  page.commandArgs ??= new Map();
  if (!page.recordingArgs) {
    page.recordingArgs = true;
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (!url.pathname.startsWith('/invoke/')) return;
      const name = decodeURIComponent(url.pathname.slice(8));
      const list = page.commandArgs.get(name) ?? [];
      list.push(JSON.parse(request.postData() || '{}'));
      page.commandArgs.set(name, list);
    });
  }
  return () => page.commandArgs.get(command) ?? [];
}

// The setup card, named by its screen.
const card = (page, label) => page.getByRole('region', { name: label });

// Every state the install bars showed, as [max, value, label], across the
// reloads (kept in the session storage under "test:bars").
async function recordBars(page) {
  await page.addInitScript(() => {
    const seen = () => {
      const bars = JSON.parse(sessionStorage.getItem('test:bars') ?? '[]');
      for (const bar of document.querySelectorAll('.install-progress progress')) {
        const entry = [bar.max, bar.value, bar.getAttribute('aria-label')];
        const last = bars[bars.length - 1];
        if (!last || last.join('|') !== entry.join('|')) bars.push(entry);
      }
      sessionStorage.setItem('test:bars', JSON.stringify(bars));
    };
    new MutationObserver(seen).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

// The Claude Code provider's verified downloads, as the build installed it.
async function seedClaudeCodeCache(harness) {
  const from = path.join(buildDir(), 'test-anthropic', 'anthropic', 'cache');
  const to = path.join(harness.appData, 'anthropic', 'cache');
  await mkdir(to, { recursive: true, mode: 0o700 });
  for (const name of await readdir(from)) if (name.endsWith('.tgz')) await copyFile(path.join(from, name), path.join(to, name));
}

function runtimeNode() {
  return path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
}

// A Solvan database written by our host program's schema: migrations up to
// `upTo` (all when absent), `rows` of each table, and `future` migration
// names it does not know.
async function makeDatabase(folder, { upTo, rows = {}, future = [] } = {}) {
  await mkdir(folder, { recursive: true });
  const schema = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'lib', 'schema.mjs');
  const script = `
import { createDatabase } from ${JSON.stringify(schema)};
const [dbPath, upTo, rowsText, futureText] = process.argv.slice(1);
const db = createDatabase(dbPath, upTo === '' ? {} : { upTo: Number(upTo), coreVersion: '0.2.0' });
const rows = JSON.parse(rowsText);
const at = '2026-01-01T00:00:00Z';
for (let i = 0; i < (rows.journeys ?? 0); i += 1)
  db.prepare("INSERT INTO journeys (id, position, name, description, status, created_at, updated_at) VALUES (?, ?, ?, '', 'active', ?, ?)").run('j' + i, i, 'Journey ' + i, at, at);
for (let i = 0; i < (rows.conversations ?? 0); i += 1)
  db.prepare("INSERT INTO conversations (id, journey_id, interface, started_at, updated_at) VALUES (?, 'j0', 'terminal', ?, ?)").run('c' + i, at, at);
for (let i = 0; i < (rows.memories ?? 0); i += 1)
  db.prepare("INSERT INTO memories (id, content, created_at) VALUES (?, 'remembered', ?)").run('m' + i, at);
for (let i = 0; i < (rows.personas ?? 0); i += 1)
  db.prepare("INSERT INTO personas (id, name, created_at) VALUES (?, 'Guide', ?)").run('p' + i, at);
for (const name of JSON.parse(futureText)) db.prepare('INSERT INTO solvan_migrations (name, applied_at) VALUES (?, ?)').run(name, at);
db.close();
`;
  const child = spawn(
    runtimeNode(),
    ['--no-warnings', '--input-type=module', '-e', script, path.join(folder, 'memory.db'), upTo === undefined ? '' : String(upTo), JSON.stringify(rows), JSON.stringify(future)],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(code, 0, `the database in ${folder} was not made: ${stderr}`);
  return folder;
}

// The scripted HTTPS server with a fresh authority: `answer(status)` sets
// what the key check gets.
async function keyCheckServer(root) {
  const server = await startTlsServer(path.join(root, 'tls'));
  const answer = (status) => server.routes({ '/api/v1/key': { status, body: '{}' } });
  await answer(200);
  return { url: `${server.base}/api/v1/key`, caFile: server.caFile, answer, stop: async () => server.stop() };
}

// The ids and texts of the messages in the home's database, read with the
// host runtime's Node.js, waiting for the host program's locks.
async function homeMessages(dbPath) {
  const script =
    "const { DatabaseSync } = require('node:sqlite'); const db = new DatabaseSync(process.argv[1], { timeout: 10000 });" +
    "process.stdout.write(JSON.stringify(db.prepare('SELECT conversation_id, id, role, content FROM messages ORDER BY seq').all()));";
  const child = spawn(runtimeNode(), ['-e', script, dbPath], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(code, 0, `the messages of ${dbPath} were not read`);
  return JSON.parse(out);
}

const FIRST_ANSWER = 'Hello from the fake model, after a first run.';

test('a first run from an empty HOME passes every setup screen and settles a first turn', { timeout: INSTALL_MS * 2 }, async () => {
  await withHarness({}, async (harness, open, onStop) => {
    // Pi comes from our registry on 127.0.0.1, into an empty download cache.
    const registry = await startLocalRegistry(path.join(SOURCE, 'stand-ins', 'solvan-host', 'pi', 'package-lock.json'));
    onStop(registry.stop);
    await harness.control('endpoints', { packageRegistry: registry.url });
    assert.equal(existsSync(path.join(harness.appData, 'pi')), false);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const page = await open({
      beforeGoto: async (p) => {
        await recordBars(p);
        // The first diagnostic waits until the checking card is captured.
        let first = true;
        await p.route('**/invoke/inspect_runtime_channel', async (route) => {
          if (first) {
            first = false;
            await held;
          }
          await route.continue();
        });
      },
    });
    const creates = argsOf(page, 'create_solvan_home');
    const answers = argsOf(page, 'answer_pi_login');

    await page.getByRole('heading', { name: 'Checking your Solvan connection…' }).waitFor();
    assert.ok(await page.getByText('Preparing secure local setup.').isVisible());
    assert.equal(await page.locator('main.runtime-onboarding-shell').getAttribute('data-runtime-channel'), 'checking');
    await screenshot(page, 'setup-checking');
    release();

    const home = card(page, 'Connect your Solvan');
    await home.getByRole('heading', { name: 'Create your Solvan' }).waitFor();
    await home.getByLabel('What should your Solvan call you?').fill('José da Silva');
    assert.equal(await home.getByLabel('Your Solvan name').inputValue(), 'jose-da-silva');
    assert.ok(await home.getByText('Your Solvan home will be ~/Solvan Homes/jose-da-silva').isVisible());
    await screenshot(page, 'setup-create');
    await home.getByRole('button', { name: 'Create my Solvan' }).click();

    const install = card(page, 'Install Pi');
    await install.getByRole('heading', { name: 'Install Pi' }).waitFor({ timeout: WAIT_MS * 2 });
    assert.deepEqual(creates(), [{ userName: 'jose-da-silva', folder: null }]);
    assert.ok(existsSync(path.join(harness.home, 'Solvan Homes', 'jose-da-silva', 'memory.db')));
    await screenshot(page, 'setup-install-pi');
    await install.getByRole('button', { name: 'Install Pi' }).click();
    await install.getByText(/^Downloading Pi · \d+ of \d+ packages$/).waitFor();
    await screenshot(page, 'setup-installing-pi');

    // No provider is connected yet: the API-key sign-in of OpenRouter.
    const providers = card(page, 'Connect a model provider');
    await providers.getByRole('heading', { name: 'Connect a model provider' }).waitFor({ timeout: INSTALL_MS });
    const bars = await page.evaluate(() => JSON.parse(sessionStorage.getItem('test:bars') ?? '[]'));
    assert.ok(bars.some(([max, value, label]) => label === 'Starting…' && max === 1 && value === 0), JSON.stringify(bars));
    assert.ok(bars.some(([max, value, label]) => label === 'Checking that Pi starts…' && value === max), JSON.stringify(bars));
    await screenshot(page, 'setup-providers');
    await providers.getByLabel('Provider').selectOption('openrouter');
    await providers.getByRole('button', { name: 'Use an API key' }).click();
    const secretField = providers.locator('input[type="password"]');
    await secretField.waitFor({ timeout: WAIT_MS * 2 });
    await screenshot(page, 'setup-sign-in');
    // The model the first choice offers, and the first turn's answer, come
    // from the fake provider.
    const provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ when: 'Hello', text: FIRST_ANSWER, delayMs: 800 }], harness.home);
    onStop(async () => provider.child.kill());
    const secret = 'sk-or-v1-first-run-secret-4d2c';
    await secretField.fill(secret);
    await providers.getByRole('button', { name: 'Continue' }).click();

    const key = card(page, "Solvan's context");
    await key.getByRole('heading', { name: "Solvan's context · OpenRouter" }).waitFor({ timeout: WAIT_MS * 2 });
    assert.equal(answers().length, 1);
    assert.equal(answers()[0].value, secret);
    await key.getByLabel('OpenRouter key').waitFor();
    await screenshot(page, 'setup-openrouter-key');
    await key.getByRole('button', { name: 'Not now' }).click();

    const model = card(page, 'Choose your model');
    await model.getByRole('heading', { name: 'Choose your model' }).waitFor();
    assert.ok(await model.getByText('Solvan connected').isVisible());
    await model.getByLabel('Pi model').waitFor({ timeout: WAIT_MS * 2 });
    await screenshot(page, 'setup-model-choice');
    await model.getByLabel('Pi model').selectOption({ label: 'fake / fake-model' });
    await model.getByRole('button', { name: 'Save model and continue' }).click();

    await page.locator('.app-shell').waitFor({ timeout: WAIT_MS * 2 });
    await screenshot(page, 'setup-workspace');
    // The Journey starts and the first message is typed.
    const start = page.getByRole('button', { name: 'Start this Journey' });
    await until('starting to be available', async () => !(await start.isDisabled()));
    await start.click();
    await page.getByText('Where would you like to begin?').waitFor({ timeout: WAIT_MS * 2 });
    const composer = page.getByLabel('Natural-language intention', { exact: true });
    await composer.fill('Hello');
    assert.ok(await page.getByRole('button', { name: 'José da Silva' }).isVisible());
    await screenshot(page, 'setup-ready-composer');

    // Every package came from our registry, the pinned Pi among them.
    assert.ok(registry.requests.includes('/@earendil-works/pi-coding-agent/-/pi-coding-agent-1.6.0.tgz'), registry.requests.join(', '));
    assert.deepEqual(registry.misses, []);

    // The first turn streams and settles: journal, outbox and the home's database.
    const starts = argsOf(page, 'start_pi_invocation');
    await until('Send to be available', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()));
    await composer.press('Enter');
    await page.getByText(FIRST_ANSWER).waitFor({ timeout: INSTALL_MS / 4 }).catch(async (error) => {
      await screenshot(page, 'setup-first-turn-failed');
      const notices = await page.locator('.composer-notices, .run-warnings').allTextContents();
      error.message += `\nnotices: ${notices.join(' | ')}\ncommands: ${page.commands.join(', ')}`;
      throw error;
    });
    await until('the turn to end', async () => (await page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u }).count()) === 0, INSTALL_MS / 4);
    await screenshot(page, 'setup-first-turn');
    assert.equal(starts().length, 1);
    assert.ok(starts()[0].config.args.includes('fake-model'), `the first model choice runs: ${starts()[0].config.args.join(' ')}`);
    // The root Journey our host program gives a new home, as the page names it.
    const { journeyId } = argsOf(page, 'load_dedicated_journey_conversation')()[0];
    await until('the journal to settle', async () => {
      const { records } = await harness.result('list_turn_journal', { journeyId });
      return records.length === 1 && records[0].phase === 'settled';
    }, INSTALL_MS / 4);
    assert.deepEqual(await harness.result('list_solvan_append_outbox', { journeyId }), []);
    const dbPath = path.join(harness.home, 'Solvan Homes', 'jose-da-silva', 'memory.db');
    const messages = await homeMessages(dbPath);
    assert.deepEqual(messages.filter((m) => m.content.includes(FIRST_ANSWER)).map((m) => m.role), ['assistant'], JSON.stringify(messages));
    assert.equal(messages.filter((m) => m.role === 'user').length, 1, JSON.stringify(messages));

    const stored = JSON.parse(await readFile(await harness.perHomeFile('journey-preferences.json'), 'utf8'));
    await until('the display name stored', async () => {
      const now = JSON.parse(await readFile(await harness.perHomeFile('journey-preferences.json'), 'utf8'));
      return now.preferences.userDisplayName === 'José da Silva';
    });
    assert.ok(stored);
    const settings = JSON.parse(await harness.result('load_agent_settings'));
    assert.deepEqual(settings.globalProfile, { model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'pi-default', invocationMode: 'solvan' });
    // The secret went to Pi alone: not in the page nor its storage.
    assert.equal((await page.content()).includes(secret), false);
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(storage.includes(secret), false);
    assert.equal(storage.includes('onboarding-name'), false, 'the onboarding name was taken');
    assert.deepEqual(page.pageErrors, []);
  });
});

test('adoption through the picker: a pending home is updated with its list, an ahead one refused, a marked one bound', { timeout: INSTALL_MS }, async () => {
  await withHarness({}, async (harness, open) => {
    const pending = await makeDatabase(path.join(harness.root, 'older'), { upTo: 4, rows: { journeys: 3, conversations: 12, memories: 40, personas: 1 } });
    const ahead = await makeDatabase(path.join(harness.root, 'newer'), { future: ['0099_future'] });
    await harness.control('dialog-answers', { answers: [ahead, pending] });
    const page = await open();
    const adopts = argsOf(page, 'adopt_solvan_home');
    const home = card(page, 'Connect your Solvan');
    await home.getByRole('heading', { name: 'Create your Solvan' }).waitFor();

    await home.getByRole('button', { name: 'Open an existing Solvan home…' }).click();
    await home.getByRole('heading', { name: 'Open this Solvan home?' }).waitFor();
    assert.ok(
      await home
        .getByText('This home was updated by a newer Solvan than this app carries. Update Quillmar first, then open it again.')
        .isVisible(),
    );
    assert.equal(await home.getByRole('button', { name: /Update and open|Open this home/ }).count(), 0);
    await screenshot(page, 'setup-adopt-ahead');
    await home.getByRole('button', { name: 'Choose another home' }).click();

    await home.getByRole('button', { name: 'Open an existing Solvan home…' }).click();
    await home.getByText('It holds 3 Journeys, 12 Conversations, 40 memories and 1 personas.').waitFor();
    const report = await harness.result('inspect_home_for_adoption', { homePath: pending });
    assert.ok(await home.getByText(`${pending}/backups`, { exact: false }).isVisible());
    await screenshot(page, 'setup-adopt-pending');
    await home.getByRole('button', { name: 'Update and open' }).click();
    await page.getByRole('region', { name: 'Install Pi' }).waitFor({ timeout: WAIT_MS * 2 });
    assert.deepEqual(adopts(), [{ homePath: pending, expectedPending: report.report.pending }]);
    assert.equal((await harness.result('inspect_runtime_channel')).solvanHome, pending);
  });

  // A home already marked for Quillmar is bound as soon as it is chosen.
  await withHarness({}, async (harness, open) => {
    const folder = path.join(harness.root, 'marked');
    await makeDatabase(folder);
    await mkdir(path.join(folder, '.solvan-desktop'), { recursive: true });
    await writeFile(
      path.join(folder, '.solvan-desktop', 'home.json'),
      JSON.stringify({ line: '0.3', homeId: 'marked-home-01', createdAt: '2026-01-01T00:00:00Z' }, null, 2),
    );
    await harness.control('dialog-answers', { answers: [folder] });
    const page = await open();
    await card(page, 'Connect your Solvan').getByRole('button', { name: 'Open an existing Solvan home…' }).click();
    await page.getByRole('region', { name: 'Install Pi' }).waitFor({ timeout: WAIT_MS * 2 });
    assert.ok(page.commands.includes('bind_solvan_home'));
    assert.equal(page.commands.includes('adopt_solvan_home'), false);
  });
});

test('a failed Pi install shows the core sentence with "Try again"; the setup card stays dark in a light theme', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome('ada', { setUp: false });
    await writeFile(
      await harness.perHomeFile('journey-preferences.json'),
      JSON.stringify({
        schemaVersion: '0.1.0',
        savedAt: '2026-01-01T00:00:00.000Z',
        preferences: { pinnedJourneyIds: [], recentJourneyIds: [], journeyListOrder: 'recent', applicationTheme: 'parchment' },
      }),
    );
    // The install root cannot be made: a file stands where its folder goes.
    await writeFile(path.join(harness.appData, 'pi'), 'not a folder');
    const page = await open();
    const install = card(page, 'Install Pi');
    await install.getByRole('button', { name: 'Install Pi' }).click();
    const alert = install.getByRole('alert');
    await alert.waitFor({ timeout: WAIT_MS * 2 });
    const sentence = (await alert.textContent()).trim();
    const direct = await harness.invoke('install_pi');
    assert.equal(direct.ok, false);
    assert.equal(sentence, direct.error);
    assert.ok(await install.getByRole('button', { name: 'Try again' }).isVisible());

    assert.equal(await page.locator('main.runtime-onboarding-shell').getAttribute('data-application-theme'), 'parchment');
    const background = await page.locator('.onboarding-card').evaluate((element) => getComputedStyle(element).backgroundColor);
    const [r, g, b] = background.match(/\d+(\.\d+)?/g).map(Number);
    assert.ok(r + g + b < 150, `the card stays dark: ${background}`);
    const text = await page.locator('.onboarding-card h1').evaluate((element) => getComputedStyle(element).color);
    assert.ok(text.match(/\d+/g).slice(0, 3).map(Number).reduce((a, c) => a + c) > 500, `its text stays light: ${text}`);
    await screenshot(page, 'setup-install-failed');
  });
});

test('Settings: a sign-in ends connected in the providers card; the key card checks, keeps and removes a key', { timeout: INSTALL_MS }, async () => {
  await withHarness({ pi: true }, async (harness, open, onStop) => {
    await harness.createHome();
    const server = await keyCheckServer(harness.root);
    onStop(server.stop);
    await harness.control('endpoints', { openrouterKey: server.url, caFile: server.caFile });
    const page = await open();
    await Harness.savedStateLoaded(page);
    await page.getByRole('button', { name: 'Open settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });

    const providers = dialog.getByRole('region', { name: 'Model providers' });
    await providers.getByLabel('Connect another provider').waitFor({ timeout: WAIT_MS * 2 });
    await providers.getByLabel('Connect another provider').selectOption('openrouter');
    await providers.getByRole('button', { name: 'Use an API key' }).click();
    const secret = 'sk-or-v1-settings-secret-88aa';
    // The field comes with Pi's login, a process of its own to start.
    await providers.locator('input[type="password"]').waitFor({ timeout: WAIT_MS * 2 });
    await providers.locator('input[type="password"]').fill(secret);
    await screenshot(page, 'settings-sign-in');
    await providers.getByRole('button', { name: 'Continue' }).click();
    await providers.getByText('Connected to OpenRouter.').waitFor({ timeout: WAIT_MS * 2 });
    await providers.locator('li', { hasText: 'OpenRouter' }).getByRole('button', { name: 'Disconnect' }).waitFor();
    await screenshot(page, 'settings-providers');
    assert.equal((await page.content()).includes(secret), false);

    await dialog.getByRole('tab', { name: 'Solvan' }).click();
    const keyCard = dialog.getByRole('region', { name: "Solvan's context · OpenRouter" });
    await server.answer(401);
    await keyCard.getByLabel('OpenRouter key').fill('sk-or-v1-refused-key');
    await keyCard.getByRole('button', { name: 'Check and keep' }).click();
    await keyCard.getByText('OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.').waitFor();
    assert.equal(await keyCard.getByLabel('OpenRouter key').inputValue(), '');

    await server.answer(200);
    const kept = 'sk-or-v1-accepted-key-5151';
    await keyCard.getByLabel('OpenRouter key').fill(kept);
    await keyCard.getByRole('button', { name: 'Check and keep' }).click();
    await keyCard.getByText('OpenRouter accepted the key; it is kept on this computer.').waitFor();
    await keyCard.getByText(/^A key is kept on this computer\. It worked on .+\.$/).waitFor();
    assert.equal((await page.content()).includes(kept), false);
    assert.ok(await dialog.getByText(/It has not checked yet since Quillmar opened\./).isVisible());
    await screenshot(page, 'settings-openrouter-key');

    await keyCard.getByRole('button', { name: 'Remove' }).click();
    const confirm = keyCard.getByRole('alertdialog', { name: 'Remove the key?' });
    await confirm.getByText(/^Remove the key\? Without a key, your turns still work/).waitFor();
    await confirm.getByRole('button', { name: 'Remove' }).click();
    await keyCard.getByText('The key was removed from this computer.').waitFor();
    assert.equal((await harness.result('openrouter_key_status')).configured, false);
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    for (const value of [secret, kept]) assert.equal(storage.includes(value), false);
  });
});

test('Settings: disconnecting a sign-in that the models file still connects says so and the list agrees', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    // A stored sign-in of the provider whose models file also carries a key.
    await writeFile(path.join(harness.home, '.pi', 'agent', 'auth.json'), JSON.stringify({ fake: { type: 'api_key', key: 'stored-key' } }), { mode: 0o600 });
    const page = await open();
    await Harness.savedStateLoaded(page);
    await page.getByRole('button', { name: 'Open settings' }).click();
    const providers = page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name: 'Model providers' });
    const row = providers.locator('li', { hasText: 'fake' });
    await row.getByRole('button', { name: 'Disconnect' }).click({ timeout: WAIT_MS * 2 });
    await providers.getByRole('alertdialog', { name: 'Disconnect fake?' }).getByRole('button', { name: 'Disconnect' }).click();
    await providers.getByText('Pi forgot its sign-in for fake, which is still connected through your environment.').waitFor({ timeout: WAIT_MS * 2 });
    assert.equal(await providers.getByText('Disconnected fake.').count(), 0);
    await row.getByText('Connected · from your environment').waitFor({ timeout: WAIT_MS * 2 });
    assert.deepEqual(JSON.parse(await readFile(path.join(harness.home, '.pi', 'agent', 'auth.json'), 'utf8')), {}, 'Pi forgot the stored key');
    await screenshot(page, 'settings-provider-still-connected');
  });
});

test('Claude Code connects through the core and shows as connected without a page reload', { timeout: INSTALL_MS * 2 }, async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    // Past the provider and key screens, before the first model choice.
    await harness.createHome('ada', { setUp: false });
    await harness.writeModels();
    await harness.result('decline_openrouter_key');
    await seedClaudeCodeCache(harness);
    const page = await open();
    const model = card(page, 'Choose your model');
    await model.getByRole('button', { name: 'Connect another provider' }).click({ timeout: WAIT_MS * 2 });
    await page.evaluate(() => (window.__sameDocument = true));

    const providers = card(page, 'Connect a model provider');
    await providers.getByText('Connected: fake.').waitFor();
    assert.equal(await providers.getByLabel('Provider').inputValue(), 'solvan-desktop:claude-code');
    await providers.getByRole('button', { name: 'Connect' }).click();
    await providers.getByText(/^(Downloading|Unpacking) Claude Code · \d+ of \d+ packages$|^Checking that Claude Code starts…$/).first().waitFor();
    await screenshot(page, 'setup-claude-code-installing');
    await providers.getByText('Connected: Claude · through Claude Code, fake.').waitFor({ timeout: INSTALL_MS });
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page did not reload');
    assert.equal((await harness.result('inspect_runtime_channel')).anthropicInstalled, true);
    assert.equal(page.commands.filter((name) => name === 'inspect_runtime_channel').length, 2, 'the diagnostic was asked again');
    assert.equal(await providers.getByLabel('Provider').locator('option', { hasText: 'Claude' }).count(), 0, 'no longer offered');
    await screenshot(page, 'setup-claude-code-connected');

    await providers.getByRole('button', { name: 'Continue' }).click();
    await model.getByLabel('Pi model').waitFor({ timeout: WAIT_MS * 2 });
  });
});

// What every browser test of the page starts from: the harness (the real
// core) with a fresh HOME and data folder, optionally a marked Solvan home,
// more Journeys written through our host program, the application's own Pi
// laid out from the test build's pinned copy, and a started thread; and
// pages in headless Chromium whose command calls are recorded in order.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { mkdir, mkdtemp, readdir, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const WAIT_MS = 60_000;
export const BUNDLE_IDENTIFIER = 'com.solvanloom.quillmar';
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function buildDir() {
  const dir = process.env.QUILLMAR_BUILD_DIR;
  if (!dir) throw new Error('QUILLMAR_BUILD_DIR is not set: point it at the build directory holding bin/quillmar-harness.');
  const executable = path.join(dir, 'bin', 'quillmar-harness');
  try {
    accessSync(executable, constants.X_OK);
  } catch {
    throw new Error(`The harness executable ${executable} is missing or not executable.`);
  }
  return dir;
}

export function artifactsDir() {
  return process.env.QUILLMAR_ARTIFACTS_DIR || os.tmpdir();
}

export function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Timed out after ${ms} ms waiting for ${what}.`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export async function until(what, check, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`Timed out after ${ms} ms waiting for ${what}.`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

let browserPromise;
// One Chromium for the whole test file; each page gets its own context.
// `extraArgs` count only for the launch, the first call of a test file.
export function browser(extraArgs = []) {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs], timeout: WAIT_MS });
  return browserPromise;
}

export async function closeBrowser() {
  if (!browserPromise) return;
  const b = await browserPromise;
  browserPromise = undefined;
  await withTimeout(b.close(), 'Chromium to close');
}

export class Harness {
  // Options: `pi` lays out the application's Pi before the harness starts.
  static async start({ pi = false } = {}) {
    const harness = new Harness();
    harness.root = await mkdtemp(path.join(os.tmpdir(), 'quillmar-page-'));
    harness.home = path.join(harness.root, 'home');
    harness.dataHome = path.join(harness.home, '.local', 'share');
    harness.appData = path.join(harness.dataHome, BUNDLE_IDENTIFIER);
    await mkdir(harness.appData, { recursive: true });
    if (pi) await harness.layOutPi();
    harness.env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: harness.home,
      XDG_DATA_HOME: harness.dataHome,
      PI_OFFLINE: '1',
      PI_SKIP_VERSION_CHECK: '1',
    };
    await harness.launch();
    return harness;
  }

  async launch() {
    const executable = path.join(buildDir(), 'bin', 'quillmar-harness');
    this.child = spawn(executable, ['--port', '0'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-16_384);
    });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    const lines = readline.createInterface({ input: this.child.stdout });
    const announced = new Promise((resolve, reject) => {
      lines.once('line', (line) => {
        const match = /^QUILLMAR_HARNESS (http:\/\/127\.0\.0\.1:\d+) (\S+)$/.exec(line);
        if (match) resolve({ url: match[1], token: match[2] });
        else reject(new Error(`The harness's first line is not its address: ${JSON.stringify(line)}${this.diagnostics()}`));
      });
      this.child.once('error', (error) => reject(new Error(`The harness did not start: ${error.message}`)));
      this.child.once('exit', (code, signal) =>
        reject(new Error(`The harness exited (code ${code}, signal ${signal}) before announcing itself.${this.diagnostics()}`)),
      );
    });
    Object.assign(this, await withTimeout(announced, 'the harness to announce its address'));
  }

  diagnostics() {
    return this.stderr ? `\nharness stderr:\n${this.stderr}` : '';
  }

  async request(method, route, body) {
    const response = await fetch(`${this.url}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': this.token },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(WAIT_MS * 3),
    });
    assert.equal(response.status, 200, `${method} ${route} answered ${response.status}: ${await response.clone().text()}`);
    return response.json();
  }

  // The command's envelope, as the page would receive it.
  invoke(command, args = {}) {
    return this.request('POST', `/invoke/${command}`, args);
  }

  async result(command, args = {}) {
    const envelope = await this.invoke(command, args);
    assert.equal(envelope.ok, true, `${command} failed: ${envelope.error}`);
    return envelope.result;
  }

  control(name, body = {}) {
    return this.request('POST', `/control/${name}`, body);
  }

  shellCalls() {
    return this.request('GET', '/control/shell-calls');
  }

  window() {
    return this.request('GET', '/control/window');
  }

  // A marked Solvan home made by the page's own command, with the root
  // Journey our host program gives every new home; the registry published.
  // With `setUp` (the default) the page then passes its setup screens: the
  // application's Pi, a model provider Pi reports connected, the OpenRouter
  // key declined and a first model saved.
  async createHome(userName = 'ada', { setUp = true } = {}) {
    this.homesFolder = path.join(this.root, 'homes');
    await mkdir(this.homesFolder, { recursive: true });
    this.diagnostic = await this.result('create_solvan_home', { userName, folder: this.homesFolder });
    await this.result('refresh_journey_registry');
    if (setUp) await this.completeSetup();
    return this.diagnostic;
  }

  // A model provider in Pi's models.json, at `baseUrl` (nothing listens
  // there unless a test starts the fake provider); with `apiKey` Pi counts
  // it connected.
  async writeModels({ baseUrl = 'http://127.0.0.1:9/v1', apiKey = 'fake-key' } = {}) {
    const models = {
      providers: {
        fake: {
          baseUrl,
          api: 'openai-completions',
          ...(apiKey ? { apiKey } : {}),
          models: [
            {
              id: 'fake-model', name: 'Fake Model', contextWindow: 32000, maxTokens: 1024,
              cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
            },
          ],
        },
      },
    };
    await mkdir(path.join(this.home, '.pi', 'agent'), { recursive: true });
    await writeFile(path.join(this.home, '.pi', 'agent', 'models.json'), JSON.stringify(models, null, 2));
  }

  async completeSetup() {
    await this.layOutPi().catch((error) => {
      if (error.code !== 'EEXIST') throw error;
    });
    await this.writeModels();
    await this.result('decline_openrouter_key');
    await this.useFakeModel();
  }

  // The fake provider's model as the global agent default.
  async useFakeModel() {
    const settings = {
      schemaVersion: '1.1.0',
      globalProfile: { model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'pi-default', invocationMode: 'solvan' },
      journeyOverrides: {},
      conversationOverrides: {},
    };
    await this.result('save_agent_settings', { payload: JSON.stringify(settings, null, 2) });
  }

  // Calls of our host program on the home's database, behind the core's
  // back: one call of `method` for each of `requests`.
  async hostCalls(method, requests) {
    assert.ok(this.diagnostic?.dbPath, 'create the home first');
    const node = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
    const script = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'host.mjs');
    const host = spawn(node, [script], { cwd: this.root, env: {}, stdio: ['pipe', 'pipe', 'pipe'] });
    const lines = readline.createInterface({ input: host.stdout });
    const next = () => withTimeout(new Promise((resolve) => lines.once('line', resolve)), 'the Solvan host');
    try {
      assert.equal(JSON.parse(await next()).type, 'ready');
      let id = 1;
      for (const request of requests) {
        host.stdin.write(
          `${JSON.stringify({ id, method, params: { dbPath: this.diagnostic.dbPath, request } })}\n`,
        );
        const answer = JSON.parse(await next());
        assert.equal(answer.ok, true, `${method} ${request.slug ?? request.journeyId}: ${JSON.stringify(answer.error)}`);
        id += 1;
      }
    } finally {
      host.stdin.end();
      host.kill();
    }
  }

  // More Journeys, written by our host program into the home's database,
  // then published as the core's registry. Each: {slug, name, description, parentId?}.
  // `method` names another host call on Journeys (each entry its request),
  // e.g. "setJourneyProjectPath" with {journeyId, projectPath}.
  async addJourneys(journeys, { method = 'addJourney' } = {}) {
    await this.hostCalls(method, journeys);
    return this.result('refresh_journey_registry');
  }

  // The application's Pi: the copy the test build installed from its lockfile.
  async layOutPi() {
    await symlink(path.resolve(buildDir(), 'test-pi', 'pi'), path.join(this.appData, 'pi'));
  }

  // A started thread of `journeyId` (generation 1), as the page would make it.
  startThread(journeyId, journeyName) {
    return this.result('provision_journey_thread', { journeyId, journeyName });
  }

  // A file in the bound home's state folder (the one folder below "homes").
  async perHomeFile(name) {
    const homes = path.join(this.appData, 'homes');
    const entries = await readdir(homes);
    assert.equal(entries.length, 1, `one per-home state folder: ${entries.join(', ')}`);
    return path.join(homes, entries[0], name);
  }

  // The stored Journey preferences document; before the page's first save
  // there is no file: no preferences yet.
  async storedPreferences() {
    const text = await readFile(await this.perHomeFile('journey-preferences.json'), 'utf8').catch((error) => {
      if (error.code === 'ENOENT') return '{"preferences":{}}';
      throw error;
    });
    return JSON.parse(text);
  }

  // A page in a fresh browser context. `page.commands` lists the commands
  // the page called, in order; `page.consoleLines` its console output.
  // `beforeGoto(page)` runs before the page loads (to route its requests);
  // `init` runs in the page before its own scripts.
  // `browserArgs` are Chromium flags for a test file's first page.
  async openPage({ reducedMotion, viewport = { width: 1100, height: 760 }, beforeGoto, init, browserArgs } = {}) {
    const context = await (await browser(browserArgs)).newContext({ reducedMotion, viewport });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.commands = [];
    page.shellOperations = [];
    page.consoleLines = [];
    page.pageErrors = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/invoke/')) page.commands.push(decodeURIComponent(url.pathname.slice(8)));
      if (url.pathname.startsWith('/shell/')) page.shellOperations.push(decodeURIComponent(url.pathname.slice(7)));
    });
    page.missing = [];
    page.on('response', (response) => {
      if (response.status() === 404) page.missing.push(new URL(response.url()).pathname);
    });
    page.on('console', (message) => page.consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => page.pageErrors.push(error.message));
    await page.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__cspViolations.push(`${event.violatedDirective} blocked ${event.blockedURI || '(inline)'}`);
      });
    });
    if (beforeGoto) await beforeGoto(page);
    if (init) await page.addInitScript(init);
    const response = await page.goto(`${this.url}/?token=${encodeURIComponent(this.token)}`, { timeout: WAIT_MS });
    assert.equal(response?.status(), 200, 'the page is served');
    this.contexts ??= [];
    this.contexts.push(context);
    return page;
  }

  // Until the page has its registry, preferences and drafts, and (with
  // `workspace`, the default) the setup screens have given way to the
  // workspace.
  static async savedStateLoaded(page, { workspace = true } = {}) {
    await page.waitForSelector('[data-saved-state="loaded"]', { timeout: WAIT_MS });
    if (workspace) await page.waitForSelector('.app-shell', { timeout: WAIT_MS * 2 });
  }

  // The commands a page called, each once, in the order first called.
  static firstCalls(page) {
    return [...new Set(page.commands)];
  }

  async stop() {
    for (const context of this.contexts ?? []) await withTimeout(context.close(), 'a context to close').catch(() => {});
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await withTimeout(this.exited, 'the harness to exit').catch(() => this.child.kill('SIGKILL'));
    }
    // A child of the harness may still be writing its last file there.
    if (this.root) await rm(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

export async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true });
  const file = path.join(artifactsDir(), `${name}.png`);
  await page.screenshot({ path: file, timeout: WAIT_MS });
  return file;
}

export async function writeText(file, text) {
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, text);
}

// Runs `body(harness, open, onStop)` with a harness and fails with the
// pages' commands and console and the harness's standard error attached;
// `open` opens a page, `onStop(stop)` adds a clean-up that runs before the
// harness stops.
export async function withHarness(options, body) {
  const harness = await Harness.start(options);
  const pages = [];
  const stops = [];
  try {
    await body(
      harness,
      async (pageOptions) => {
        const page = await harness.openPage(pageOptions);
        pages.push(page);
        return page;
      },
      (stop) => stops.push(stop),
    );
  } catch (error) {
    const commands = pages.map((page) => page.commands.join(', ')).join('\n---\n');
    const consoles = pages.map((page) => page.consoleLines.join('\n')).join('\n---\n');
    error.message += `\ncommands:\n${commands}\npage console:\n${consoles}${harness.diagnostics()}`;
    throw error;
  } finally {
    for (const stop of stops) await stop();
    await harness.stop();
  }
}

const FAKE_PROVIDER = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'stand-ins', 'fake-model-provider', 'server.mjs');

// The fake model provider on 127.0.0.1 answering `replies`, and the test
// HOME's Pi pointed at it as provider "fake" with the model "fake-model".
export async function startFakeProvider(folder, replies, home) {
  await mkdir(folder, { recursive: true });
  const script = path.join(folder, 'replies.json');
  await writeFile(script, JSON.stringify({ replies }));
  const node = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
  const child = spawn(node, [FAKE_PROVIDER, '--script', script, '--requests', path.join(folder, 'requests.jsonl')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the fake provider exited with ${code}`)));
  });
  const port = JSON.parse(line).port;
  const models = {
    providers: {
      fake: {
        baseUrl: `http://127.0.0.1:${port}/v1`,
        api: 'openai-completions',
        apiKey: 'fake-key',
        models: [{ id: 'fake-model', name: 'Fake Model', contextWindow: 32000, maxTokens: 1024, cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 } }],
      },
    },
  };
  await mkdir(path.join(home, '.pi', 'agent'), { recursive: true });
  await writeFile(path.join(home, '.pi', 'agent', 'models.json'), JSON.stringify(models, null, 2));
  return { child, port };
}

const STAND_INS = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'stand-ins');

// The scripted HTTPS server (stand-ins/tls-server) on 127.0.0.1 with a fresh
// certificate authority; `routes(map)` replaces what it answers.
export async function startTlsServer(folder) {
  await mkdir(folder, { recursive: true });
  const openssl = (args) =>
    new Promise((resolve, reject) => {
      const child = spawn('/usr/bin/openssl', args, { cwd: folder, stdio: 'ignore' });
      child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`openssl ${args[0]} failed`))));
    });
  await writeFile(path.join(folder, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  await openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quillmar test authority', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  await openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext']);
  const routesFile = path.join(folder, 'routes.json');
  const routes = (map) => writeFile(routesFile, JSON.stringify({ routes: map }));
  await routes({});
  const node = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
  const child = spawn(
    node,
    [path.join(STAND_INS, 'tls-server', 'server.mjs'), '--cert', 'server.pem', '--key', 'server.key', '--routes', routesFile, '--requests', path.join(folder, 'requests.jsonl')],
    { cwd: folder, stdio: ['pipe', 'pipe', 'ignore'] },
  );
  const line = await withTimeout(new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve)), 'the TLS server');
  const { port } = JSON.parse(line);
  return {
    base: `https://127.0.0.1:${port}`,
    caFile: path.join(folder, 'ca.pem'),
    routes,
    stop: () => {
      child.stdin.end();
      child.kill();
    },
  };
}

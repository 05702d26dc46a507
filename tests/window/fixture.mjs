// What the window tests and the window benchmarks start from: the real
// quillmar binary under WebKitWebDriver with its own HOME, a bound home past
// the setup screens made through the harness, and xdotool.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const buildDir = process.env.QUILLMAR_BUILD_DIR;
export const binary = buildDir && join(buildDir, 'bin', 'quillmar');
export const probe = buildDir && join(buildDir, 'bin', 'quillmar-frame-probe');
export const artifacts = process.env.QUILLMAR_ARTIFACTS_DIR || tmpdir();
export const identifier = 'com.solvanloom.quillmar';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it holds; a minute's bound for a busy machine.
export async function until(what, fn, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether the process shows a window (xdotool finds none: it fails).
export function hasVisibleWindow(pid) {
  try {
    execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

export function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();
}

// Runs `use(post)` against a harness started with the same HOME; `post`
// sends one command and answers its envelope.
async function withHarness(home, use) {
  const harness = spawn(join(buildDir, 'bin', 'quillmar-harness'), ['--port', '0'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') },
  });
  try {
    const line = await new Promise((resolve, reject) => {
      let out = '';
      harness.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
      harness.on('exit', () => reject(new Error('the harness ended')));
    });
    const [, url, token] = line.split(' ');
    const post = async (command, args) => {
      const res = await fetch(`${url}/invoke/${command}`, {
        method: 'POST',
        headers: { 'X-Quillmar-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args ?? {}),
      });
      return res.json();
    };
    return await use(post);
  } finally {
    harness.kill('SIGTERM');
  }
}

// What the core answers a command, asked through the harness with the same HOME.
export function harnessAnswer(home, command) {
  return withHarness(home, (post) => post(command));
}

// Commands answered by the core through the harness with the same HOME, in
// order; each must succeed.
export function harnessCalls(home, calls) {
  return withHarness(home, async (post) => {
    for (const [command, args] of calls) {
      const envelope = await post(command, args);
      assert.ok(envelope.ok, `${command}: ${envelope.error}`);
    }
  });
}

// A bound home past the setup screens: the test build's Pi, a model
// provider Pi counts connected, the key declined, a model saved and the
// root Journey started.
export async function preparedHome(home) {
  const appData = join(home, '.local', 'share', identifier);
  mkdirSync(appData, { recursive: true });
  symlinkSync(join(buildDir, 'test-pi', 'pi'), join(appData, 'pi'));
  mkdirSync(join(home, '.pi', 'agent'), { recursive: true });
  writeFileSync(join(home, '.pi', 'agent', 'models.json'), JSON.stringify({
    providers: { fake: { baseUrl: 'http://127.0.0.1:9/v1', api: 'openai-completions', apiKey: 'fake-key',
      models: [{ id: 'fake-model', name: 'Fake Model', contextWindow: 32000, maxTokens: 1024, cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 } }] } },
  }));
  mkdirSync(join(home, 'homes'));
  const settings = {
    schemaVersion: '1.1.0',
    globalProfile: { model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'pi-default', invocationMode: 'solvan' },
    journeyOverrides: {},
    conversationOverrides: {},
  };
  await harnessCalls(home, [
    ['create_solvan_home', { userName: 'ada', folder: join(home, 'homes') }],
    ['refresh_journey_registry'],
    ['decline_openrouter_key'],
    ['save_agent_settings', { payload: JSON.stringify(settings) }],
    ['provision_journey_thread', { journeyId: 'home', journeyName: 'Home' }],
  ]);
}

// One application under WebKitWebDriver, with its own HOME.
export class Session {
  // `geometry`: a saved window geometry to start from; `frames`: a file the
  // frame probe, started in the application's place, records its window's
  // frames into; `prepare(home)` runs before the application starts;
  // `home`: a HOME to start in, left in place by `stop`; `env`: more of the
  // application's environment.
  async start({ geometry, frames, prepare, home, env } = {}) {
    this.ownHome = !home;
    this.home = home ?? mkdtempSync(join(tmpdir(), 'quillmar-window-'));
    this.appData = join(this.home, '.local', 'share', identifier);
    if (prepare) await prepare(this.home);
    if (geometry) {
      mkdirSync(this.appData, { recursive: true });
      writeFileSync(join(this.appData, 'window-geometry.json'), JSON.stringify({ schemaVersion: '1.0.0', window: geometry }));
    }
    const port = await freePort();
    this.driverUrl = `http://127.0.0.1:${port}`;
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, '.local', 'share'),
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      ...env,
    };
    this.driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'], env: this.env });
    this.stderr = '';
    this.driver.stderr.on('data', (d) => (this.stderr += d));
    await until('the driver', async () => {
      try {
        return (await fetch(`${this.driverUrl}/status`)).ok;
      } catch {
        return false;
      }
    });
    const browserOptions = frames
      ? { binary: probe, args: ['--out', frames, '--', binary, '--automation'] }
      : { binary, args: ['--automation'] };
    const created = await this.wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': browserOptions } },
    });
    this.id = created.sessionId;
    this.pid = Number(execFileSync('pgrep', ['-n', '-f', `^${binary}`], { encoding: 'utf8' }).trim());
    return this;
  }

  async wd(method, path, body) {
    const res = await fetch(`${this.driverUrl}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(20000),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`${path}: ${json.value.error} ${json.value.message}`);
    return json.value;
  }

  script(source, args = []) {
    return this.wd('POST', `/session/${this.id}/execute/sync`, { script: source, args });
  }

  async text(selector) {
    const el = await this.wd('POST', `/session/${this.id}/element`, { using: 'css selector', value: selector });
    const id = Object.values(el)[0];
    return this.wd('GET', `/session/${this.id}/element/${id}/text`);
  }

  // Counts the core's events by name in the page.
  async watchEvents() {
    // The page installs its own receiver as it starts; wrap that one.
    await until('the page receiver', async () => this.script(`return typeof window.__quillmarEvent === 'function'`));
    await this.script(`
      window.__seen = {};
      const inner = window.__quillmarEvent;
      window.__quillmarEvent = (name, payload) => {
        window.__seen[name] = (window.__seen[name] || 0) + 1;
        if (inner) inner(name, payload);
      };`);
  }
  // The page has started: its saved state is loaded, and with it the
  // listeners it installs as it starts (the exit request's among them).
  async pageStarted() {
    await until('the saved state', async () =>
      this.script(`return document.querySelector('[data-saved-state]')?.dataset.savedState === 'loaded'`),
    );
  }
  seen(name) {
    return this.script(`return (window.__seen || {})[arguments[0]] || 0;`, [name]);
  }

  windowId() {
    return xdotool('search', '--sync', '--onlyvisible', '--pid', String(this.pid));
  }

  running() {
    try {
      process.kill(this.pid, 0);
      return !existsSync(`/proc/${this.pid}`) ? false : !readFileSync(`/proc/${this.pid}/stat`, 'utf8').includes(') Z');
    } catch {
      return false;
    }
  }

  async stop() {
    try {
      if (this.running()) process.kill(this.pid, 'SIGKILL');
    } catch {}
    this.driver.kill();
    if (this.ownHome) rmSync(this.home, { recursive: true, force: true });
  }
}

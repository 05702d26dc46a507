// Start-up and idle memory of the real window under Xvfb and openbox,
// against a bare WebKitGTK window loading the same page assets
// (bench/bare_window.c, compiled here), alternately in one run. Every
// program is started the same way, by WebKitWebDriver opening a session on
// it, and is ready when a script run through that session says so (asked
// every 10 ms), so the driver's and the session's costs fall on both:
//   returning  a bound home with a started thread, the test build's Pi laid
//              out: the Composer's text field present and enabled;
//   newcomer   a fresh HOME: the first setup screen shown;
//   bare       the bare window's page loaded and its first render in (its
//              script runs, but no core answers it).
// An X screen watcher (xdotool, every 20 ms) notes when each process first
// shows a window. Idle memory: the proportional set size of the process and
// its descendants (WebKit's web and network processes) 10 s after ready.
//   QUILLMAR_BUILD_DIR=build/dev dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
//     node bench/startup_bench.mjs [rounds]
// QUILLMAR_BEFORE=path adds another build's executable, run alternately as
// "before"; IDLE_MS changes the wait before the memory is read. The
// page's navigation start (its time origin) splits each start into the
// part before the page and the page's own.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Harness } from '../web/e2e/fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.QUILLMAR_BUILD_DIR;
if (!build || !process.env.DISPLAY) throw new Error('Set QUILLMAR_BUILD_DIR and run under xvfb-run.');
const binary = process.env.QUILLMAR_APP ?? path.join(build, 'bin', 'quillmar');
const ROUNDS = Number(process.argv[2] ?? 3);
const IDLE_MS = Number(process.env.IDLE_MS ?? 10_000);
const identifier = 'com.solvanloom.quillmar';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function until(what, check, ms = 60_000, every = 20) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await sleep(every);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The first time `pid` shows a window, polled from `began`.
function watchScreen(pid, began) {
  let shown;
  let stop = false;
  const loop = (async () => {
    while (!stop && shown === undefined) {
      try {
        execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { stdio: 'ignore', timeout: 2000 });
        shown = performance.now() - began;
      } catch {
        await sleep(20);
      }
    }
  })();
  return { shown: async () => ((stop = true), await loop, shown) };
}

// Proportional set size of `pid` and every descendant, in MiB.
function treePss(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  let kib = 0;
  const parts = {};
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const own = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      parts[name] = (parts[name] ?? 0) + own / 1024;
      kib += own;
    } catch {}
    todo.push(...(children.get(p) ?? []));
  }
  lastParts = parts;
  return kib / 1024;
}
let lastParts = {};
const partsText = () => Object.entries(lastParts).map(([name, mib]) => `${name} ${mib.toFixed(0)}`).join(', ');

// `program` started by WebKitWebDriver with `home`, until `readyScript` is true.
async function drivenRun(program, args, home, readyScript) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local', 'share'), GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore', env });
  const wd = async (method, route, body) => {
    const res = await fetch(`${url}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60_000),
    });
    const json = await res.json();
    if (json.value?.error) throw new Error(`${route}: ${json.value.error} ${json.value.message}`);
    return json.value;
  };
  let pid;
  try {
    await until('the driver', async () => fetch(`${url}/status`).then((r) => r.ok, () => false));
    const began = performance.now();
    const beganEpoch = Date.now();
    const session = wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } } },
    });
    pid = await until('the application', async () => {
      try {
        return Number(execFileSync('pgrep', ['-n', '-f', `^${program}`], { encoding: 'utf8' }).trim()) || undefined;
      } catch {
        return undefined;
      }
    }, 30_000, 5);
    const screen = watchScreen(pid, began);
    const { sessionId } = await session;
    await until('ready', () => wd('POST', `/session/${sessionId}/execute/sync`, { script: readyScript, args: [] }), 60_000, 10);
    const ready = performance.now() - began;
    const shown = await screen.shown();
    // When the page's navigation began, by the page's own clock.
    const origin = await wd('POST', `/session/${sessionId}/execute/sync`, { script: 'return performance.timeOrigin;', args: [] });
    const navigation = origin - beganEpoch;
    await sleep(IDLE_MS);
    return { ready, shown, navigation, pss: treePss(pid) };
  } finally {
    if (pid) try { process.kill(pid, 'SIGKILL'); } catch {}
    driver.kill();
    await sleep(300);
  }
}

// A returning user's HOME, made through the harness and kept after it stops.
async function returningHome() {
  const harness = await Harness.start({ pi: true });
  await harness.createHome();
  await harness.startThread('home', 'Home');
  // The page's own first load saves its preferences; make them as it would.
  harness.child.kill('SIGTERM');
  await harness.exited;
  return harness.root;
}

const openbox = spawn('openbox', [], { stdio: 'ignore' });
const scratch = mkdtempSync(path.join(os.tmpdir(), 'quillmar-startup-'));
const roots = [];
try {
  const bare = path.join(scratch, 'bare_window');
  execFileSync('sh', ['-c', `cc '${path.join(here, 'bare_window.c')}' $(pkg-config --cflags --libs webkit2gtk-4.1) -o '${bare}'`]);
  const page = path.join(build, 'page');
  if (!existsSync(path.join(build, 'page', 'index.html'))) throw new Error('no page/index.html in the build');
  const returningRoot = await returningHome();
  roots.push(returningRoot);
  const composer = `const t = document.querySelector('#composer-input'); return !!t && !t.disabled;`;
  const chooser = `return !!document.querySelector('.runtime-onboarding-shell');`;
  const loaded = `return document.readyState === 'complete' && document.getElementById('root').childElementCount > 0;`;
  const bareHome = mkdtempSync(path.join(scratch, 'bare-'));
  const bareRun = () => drivenRun(bare, ['--automation', page], bareHome, loaded);
  const appRun = (home, readyScript) => drivenRun(binary, ['--automation'], home, readyScript);
  const before = process.env.QUILLMAR_BEFORE;
  const builds = before ? [['', binary], [' before', before]] : [['', binary]];
  const runs = { returning: [], newcomer: [], bare: [] };
  for (const [name] of builds.slice(1)) Object.assign(runs, { [`returning${name}`]: [], [`newcomer${name}`]: [] });
  await bareRun();  // the first start of WebKit's processes
  for (const [, program] of builds) await drivenRun(program, ['--automation'], path.join(returningRoot, 'home'), composer);
  for (let round = 0; round < ROUNDS; round += 1) {
    runs.bare.push(await bareRun());
    for (const [name, program] of round % 2 ? [...builds].reverse() : builds) {
      runs[`returning${name}`].push(await drivenRun(program, ['--automation'], path.join(returningRoot, 'home'), composer));
      runs[`returning${name}`].at(-1).parts = partsText();
      const fresh = mkdtempSync(path.join(scratch, 'newcomer-'));
      runs[`newcomer${name}`].push(await drivenRun(program, ['--automation'], fresh, chooser));
    }
    runs.bare.push(await bareRun());
    runs.bare.at(-1).parts = partsText();
  }
  const m = Object.fromEntries(
    Object.entries(runs).map(([k, list]) => [
      k,
      {
        ready: median(list.map((r) => r.ready)),
        shown: median(list.map((r) => r.shown ?? NaN)),
        navigation: median(list.map((r) => r.navigation)),
        page: median(list.map((r) => r.ready - r.navigation)),
        pss: median(list.map((r) => r.pss)),
      },
    ]),
  );
  for (const [k, v] of Object.entries(m)) {
    console.log(`${k.padEnd(16)} ready ${v.ready.toFixed(0)} ms (navigation at ${v.navigation.toFixed(0)}, then the page ${v.page.toFixed(0)}), window shown ${v.shown.toFixed(0)} ms, idle PSS ${v.pss.toFixed(0)} MiB (medians of ${runs[k].length})`);
  }
  console.log(`idle MiB by process, last round: returning ${runs.returning.at(-1).parts}; bare ${runs.bare.at(-1).parts}`);
  console.log(`floor (bare window, same page assets, driven alike): ready ${m.bare.ready.toFixed(0)} ms, idle ${m.bare.pss.toFixed(0)} MiB`);
  console.log(`returning user ready: ${(m.returning.ready / m.bare.ready).toFixed(2)}x the floor (aim 1.3x); newcomer: ${(m.newcomer.ready / m.bare.ready).toFixed(2)}x (aim 1.05x)`);
  console.log(`idle memory: returning ${(m.returning.pss / m.bare.pss).toFixed(2)}x, newcomer ${(m.newcomer.pss / m.bare.pss).toFixed(2)}x the floor (aim 1.15x); load average ${os.loadavg()[0].toFixed(1)}`);
  if (before) {
    const r = (k) => (m[k].ready / m.bare.ready).toFixed(2);
    const p = (k) => (m[k].pss / m.bare.pss).toFixed(2);
    console.log(`before: returning ${r('returning before')}x, newcomer ${r('newcomer before')}x; idle ${p('returning before')}x, newcomer ${p('newcomer before')}x`);
  }
} finally {
  openbox.kill();
  for (const root of roots) rmSync(root, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}

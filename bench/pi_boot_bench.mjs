// Pi's boot, spawn to its first line on standard output (its answer to a
// "get_state" written at the spawn), for the test build's pinned Pi on one
// session, alternately run:
//   bare      Pi as a terminal starts it: no extension arguments, the
//             environment as given (Node's compile cache in the temporary
//             folder, where Pi's own start asks for it);
//   before    a turn's command line (Pi's own extensions off, the Claude
//             Code provider named), the environment as given;
//   now       the same with NODE_COMPILE_CACHE in an application-data
//             folder, as the turns now run it;
//   cold      the same with an empty compile cache each time (the first turn
//             after the temporary folder was cleared).
// The floor is `bare`. The aim is now ≤ 0.6× before.
//   QUILLMAR_BUILD_DIR=build/dev node bench/pi_boot_bench.mjs [rounds]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const build = process.env.QUILLMAR_BUILD_DIR;
if (!build) throw new Error('QUILLMAR_BUILD_DIR is not set.');
const ROUNDS = Number(process.argv[2] ?? 15);
const node = path.join(build, 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
const piRoot = path.join(build, 'test-pi', 'pi');
const install = readdirSync(piRoot).find((name) => name.startsWith('pi-'));
const cli = path.join(piRoot, install, 'node_modules', '@earendil-works', 'pi-coding-agent', 'dist', 'bundle', 'cli.js');
const anthropicRoot = path.join(build, 'test-anthropic', 'anthropic');
const providerInstall = existsSync(anthropicRoot) ? readdirSync(anthropicRoot).find((name) => name.startsWith('anthropic-')) : undefined;
const provider = providerInstall && path.join(anthropicRoot, providerInstall, 'provider', 'src', 'index.ts');

const root = mkdtempSync(path.join(os.tmpdir(), 'quillmar-pi-boot-'));
const home = path.join(root, 'home');
const appData = path.join(root, 'data');
mkdirSync(home, { recursive: true });
mkdirSync(appData, { recursive: true });
const session = path.join(root, 'session.jsonl');
const baseEnv = {
  HOME: home,
  PATH: `${path.dirname(node)}:/usr/bin:/bin`,
  PI_OFFLINE: '1',
  PI_SKIP_VERSION_CHECK: '1',
};
const turnArgs = ['--mode', 'rpc', '--session', session, '--no-extensions', ...(provider ? ['--extension', provider] : [])];

const configs = {
  bare: () => ({ args: ['--mode', 'rpc', '--session', session], env: baseEnv }),
  before: () => ({ args: turnArgs, env: baseEnv }),
  now: () => ({ args: turnArgs, env: { ...baseEnv, NODE_COMPILE_CACHE: path.join(appData, 'node-compile-cache') } }),
  cold: () => {
    const fresh = mkdtempSync(path.join(root, 'cache-'));
    return { args: turnArgs, env: { ...baseEnv, NODE_COMPILE_CACHE: fresh } };
  },
};

// Ends as a turn ends: standard input closed after the answer, Pi killed
// only when it has not exited 5 s later (Node writes its compile cache as
// the process exits, so a killed Pi leaves none).
let killed = 0;
function firstLine({ args, env }) {
  return new Promise((resolve, reject) => {
    const began = performance.now();
    const child = spawn(cli, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
    let time;
    const timer = setTimeout(() => {
      killed += 1;
      child.kill('SIGKILL');
    }, 5000);
    child.stdout.once('data', () => {
      time = performance.now() - began;
      child.stdin.end();
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (time === undefined) reject(new Error(`Pi exited (${code}) before its first line`));
      else resolve(time);
    });
    child.stdin.on('error', () => {});
    child.stdin.write(`${JSON.stringify({ type: 'get_state', id: 'boot' })}\n`);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  const times = Object.fromEntries(Object.keys(configs).map((name) => [name, []]));
  for (const make of Object.values(configs)) await firstLine(make());  // warm the caches and the page cache
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const [name, make] of Object.entries(configs)) times[name].push(await firstLine(make()));
  }
  const m = Object.fromEntries(Object.entries(times).map(([name, list]) => [name, median(list)]));
  for (const [name, list] of Object.entries(times)) {
    console.log(`${name.padEnd(6)} median ${m[name].toFixed(0)} ms (min ${Math.min(...list).toFixed(0)}, max ${Math.max(...list).toFixed(0)})`);
  }
  console.log(`provider extension: ${provider ? 'named' : 'not installed in this build'}; ${ROUNDS} alternating rounds; Pi killed after 5 s: ${killed}; load average ${os.loadavg()[0].toFixed(1)}`);
  console.log(`floor (bare): ${m.bare.toFixed(0)} ms; before ${(m.before / m.bare).toFixed(2)}x the floor, now ${(m.now / m.bare).toFixed(2)}x`);
  console.log(`now against before: ${(m.now / m.before).toFixed(2)}x (aim 0.6x); cold against now: ${(m.cold / m.now).toFixed(2)}x`);
} finally {
  rmSync(root, { recursive: true, force: true });
}

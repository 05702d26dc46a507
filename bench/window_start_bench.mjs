// The application's window from exec to its first content (the first
// frame that is not one flat colour), against a bare WebKitGTK window
// measured alternately in the same run, both read from the X server by the
// frame probe. Also what each shows before its content: the colour of its
// first frame and how long it shows a light one.
//   QUILLMAR_BUILD_DIR=build/dev xvfb-run -a -s "-screen 0 1600x1000x24" node bench/window_start_bench.mjs
// RUNS=N pairs (default 7); QUILLMAR_APP=path measures another build's executable.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const build = process.env.QUILLMAR_BUILD_DIR;
if (!build || !process.env.DISPLAY) throw new Error('Set QUILLMAR_BUILD_DIR and run under an X server (xvfb-run).');
const RUNS = Number(process.env.RUNS ?? 7);
const probe = path.join(build, 'bin', 'quillmar-frame-probe');
const programs = {
  application: process.env.QUILLMAR_APP ?? path.join(build, 'bin', 'quillmar'),
  bare: path.join(build, 'bin', 'quillmar-bare-window'),
};

const light = (hex) => {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 128;
};

async function once(program) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'quillmar-start-bench-'));
  const out = path.join(home, 'frames.jsonl');
  try {
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local', 'share'), GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' };
    const child = spawn(probe, ['--out', out, '--stop-at-content', '--seconds', '60', '--', program], { env, stdio: 'ignore' });
    await new Promise((resolve) => child.once('exit', resolve));
    const lines = (await readFile(out, 'utf8')).split('\n').filter(Boolean).map((line) => JSON.parse(line));
    const frames = lines.filter((line) => line.colour);
    const end = lines.find((line) => line.end);
    if (end?.end !== 'content') throw new Error(`${program}: no content (${end?.end})`);
    const before = frames.slice(0, -1);
    let lightMs = 0;
    for (let i = 0; i < before.length; i += 1) if (light(before[i].colour)) lightMs += frames[i + 1].ms - before[i].ms;
    return { content: end.ms, firstFrame: frames[0].ms, firstColour: frames[0].colour, lightMs };
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = { application: [], bare: [] };
for (let i = 0; i < RUNS; i += 1) {
  for (const which of i % 2 === 0 ? ['application', 'bare'] : ['bare', 'application']) {
    const r = await once(programs[which]);
    results[which].push(r);
    console.log(`${which}: content ${r.content.toFixed(0)} ms, first frame ${r.firstFrame.toFixed(0)} ms ${r.firstColour}, light ${r.lightMs.toFixed(0)} ms`);
  }
}
const summary = (which) => {
  const list = results[which];
  return {
    content: median(list.map((r) => r.content)),
    min: Math.min(...list.map((r) => r.content)),
    max: Math.max(...list.map((r) => r.content)),
    light: median(list.map((r) => r.lightMs)),
    colours: [...new Set(list.map((r) => r.firstColour))].join(' '),
  };
};
const app = summary('application');
const bare = summary('bare');
console.log(
  `exec to first content, median of ${RUNS}: application ${app.content.toFixed(0)} ms (${app.min.toFixed(0)}-${app.max.toFixed(0)}), ` +
    `bare WebKitGTK window ${bare.content.toFixed(0)} ms (${bare.min.toFixed(0)}-${bare.max.toFixed(0)}): ${(app.content / bare.content).toFixed(2)}x`,
);
console.log(`first frames: application ${app.colours}, light for ${app.light.toFixed(0)} ms; bare ${bare.colours}, light for ${bare.light.toFixed(0)} ms`);

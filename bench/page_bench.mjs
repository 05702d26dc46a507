// The page's figures: the built bundle, raw and Brotli-compressed (as the
// executable stores it), and the time from starting the harness to the
// page's three loaded flags in headless Chromium.
//   QUILLMAR_BUILD_DIR=build/dev node bench/page_bench.mjs
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { brotliCompressSync, constants } from 'node:zlib';
import { closeBrowser, Harness } from '../web/e2e/fixture.mjs';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const RUNS = 5;

async function bundleSizes() {
  const out = await mkdtemp(path.join(os.tmpdir(), 'quillmar-bench-page-'));
  try {
    await promisify(execFile)('npm', ['run', 'build', '--', '--outDir', out], { cwd: path.join(root, 'web') });
    const sizes = {};
    for (const name of await readdir(path.join(out, 'assets'))) {
      const bytes = await readFile(path.join(out, 'assets', name));
      const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
      sizes[path.extname(name)] = { raw: bytes.length, brotli: brotli.length };
    }
    return sizes;
  } finally {
    await rm(out, { recursive: true, force: true });
  }
}

async function startToLoaded() {
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const began = performance.now();
    const harness = await Harness.start();
    try {
      const page = await harness.openPage();
      await Harness.savedStateLoaded(page);
      times.push(performance.now() - began);
    } finally {
      await harness.stop();
    }
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], min: times[0], max: times[times.length - 1] };
}

const sizes = await bundleSizes();
for (const [kind, { raw, brotli }] of Object.entries(sizes)) {
  console.log(`bundle ${kind}: ${(raw / 1024).toFixed(1)} KiB raw, ${(brotli / 1024).toFixed(1)} KiB Brotli`);
}
const timing = await startToLoaded();
await closeBrowser();
console.log(
  `harness start to loaded flags (${RUNS} runs): median ${timing.median.toFixed(0)} ms, ` +
    `min ${timing.min.toFixed(0)} ms, max ${timing.max.toFixed(0)} ms`,
);

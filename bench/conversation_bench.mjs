// The conversation view in headless Chromium against the real core: the
// home Journey's Pi session holds 200, 2,000 or 5,000 messages (half
// answers); the time from opening the page to its last answer shown, the
// page's script heap and element count then, and frame times while the
// column is scrolled from the end to the top 400 px a frame.
//   QUILLMAR_BUILD_DIR=build/dev node bench/conversation_bench.mjs
// COUNTS=2000 measures one length; SLOW_CALLS=1 prints the command calls
// that took over a second.
//   WORDS=1 QUILLMAR_BUILD_DIR=build/dev node bench/conversation_bench.mjs
// instead opens a 20-message session whose last answer holds one word of
// 120,000 characters or of 1 MiB (letters, hex, "a." repeated, path-like)
// and reports the longest main-thread task from the page's open to that
// answer shown, and again after a reload, against the same for a session
// of short answers.
import { closeBrowser, Harness } from '../web/e2e/fixture.mjs';
import { answerText, fillSession, scrollUp, sessionFileOf } from '../web/e2e/longSession.mjs';

const COUNTS = (process.env.COUNTS ?? '200,2000,5000').split(',').map(Number);
const FRAMES = 240;

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) * p)];

async function measure(count) {
  const harness = await Harness.start({ pi: true });
  try {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    await fillSession(await sessionFileOf(harness), count);
    const began = performance.now();
    const page = await harness.openPage({
      viewport: { width: 1200, height: 820 },
      beforeGoto: (p) => {
        if (!process.env.SLOW_CALLS) return;
        p.on('requestfinished', (request) => {
          const t = request.timing();
          const ms = t.responseEnd;
          if (ms > 1000) console.log(`  ${new URL(request.url()).pathname}: ${ms.toFixed(0)} ms`);
        });
      },
    });
    await page.getByText(`Answer ${count - 1}:`).waitFor({ timeout: 300_000 });
    const shownMs = performance.now() - began;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    const elements = await page.evaluate(() => document.querySelectorAll('*').length);
    const { times: frames } = await page.evaluate(scrollUp, { frames: FRAMES });
    return { shownMs, heapMb: usedSize / 1024 / 1024, elements, frames };
  } finally {
    await harness.stop();
  }
}

const MIB = 1 << 20;
const SHAPES = {
  letters: (n) => 'Q'.repeat(n),
  hex: (n) => Array.from({ length: n }, (_, i) => '0123456789abcdef'[(i * 7) % 16]).join(''),
  dotted: (n) => 'a.'.repeat(n / 2),
  'path-like': (n) => `src/${'ab/'.repeat(Math.floor((n - 8) / 3))}x.ts`,
};

// The longest main-thread task (0 when none took over 50 ms) until the
// last answer shows, on the first open and after a reload.
async function longestTasks(count, word) {
  const harness = await Harness.start({ pi: true });
  try {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    await fillSession(await sessionFileOf(harness), count, { answer: (i) => (word !== null && i === count - 1 ? `Answer ${i}: ${word}` : answerText(i)) });
    const page = await harness.openPage({
      viewport: { width: 1200, height: 820 },
      init: () => {
        window.__longest = 0;
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
        }).observe({ type: 'longtask', buffered: true });
      },
    });
    const shown = () =>
      page.waitForFunction(
        (last) => [...document.querySelectorAll('.message-content p')].some((p) => p.textContent.startsWith(last)),
        `Answer ${count - 1}:`,
        { timeout: 600_000, polling: 250 },
      );
    await shown();
    const first = await page.evaluate(() => window.__longest);
    await page.reload();
    await shown();
    const reopened = await page.evaluate(() => window.__longest);
    return { first, reopened };
  } finally {
    await harness.stop();
  }
}

if (process.env.WORDS) {
  const floor = await longestTasks(20, null);
  console.log(`short answers (floor): longest task ${floor.first.toFixed(0)} ms, after a reload ${floor.reopened.toFixed(0)} ms`);
  for (const size of [120_000, MIB]) {
    for (const [shape, make] of Object.entries(SHAPES)) {
      const { first, reopened } = await longestTasks(20, make(size));
      const ratio = (ms, base) => (base > 0 ? `${(ms / base).toFixed(2)}×` : 'floor 0');
      console.log(
        `${shape}, ${size === MIB ? '1 MiB' : '120,000 characters'}: longest task ${first.toFixed(0)} ms (${ratio(first, floor.first)}), ` +
          `after a reload ${reopened.toFixed(0)} ms (${ratio(reopened, floor.reopened)})`,
      );
    }
  }
  await closeBrowser();
  process.exit(0);
}

for (const count of COUNTS) {
  const { shownMs, heapMb, elements, frames } = await measure(count);
  console.log(
    `${count} messages: page open to last answer shown ${(shownMs / 1000).toFixed(1)} s; heap ${heapMb.toFixed(1)} MiB, ${elements} elements; ` +
      `${frames.length} scroll frames: p50 ${percentile(frames, 0.5).toFixed(1)} ms, p95 ${percentile(frames, 0.95).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms`,
  );
}
await closeBrowser();

// The conversation view in headless Chromium against the real core: the
// home Journey's Pi session holds 200, 2,000 or 5,000 messages (half
// answers); the time from opening the page to its last answer shown, the
// page's script heap and element count then, and frame times while the
// column is scrolled from the end to the top 400 px a frame.
//   QUILLMAR_BUILD_DIR=build/dev node bench/conversation_bench.mjs
import { appendFile, readFile } from 'node:fs/promises';
import { closeBrowser, Harness } from '../web/e2e/fixture.mjs';

const COUNTS = [200, 2000, 5000];
const FRAMES = 240;

async function sessionFileOf(harness) {
  const answer = await harness.result('load_journey_thread', { journeyId: 'home' });
  const thread = typeof answer === 'string' ? JSON.parse(answer) : answer;
  return thread.generations.find((g) => g.generation === thread.activeGeneration).piSessionFile;
}

// Turns as Pi writes them, after what the session already holds.
async function fillSession(file, count) {
  const entries = (await readFile(file, 'utf8')).split('\n').filter((line) => line.trim() !== '').map((line) => JSON.parse(line));
  let parent = entries.filter((e) => e.type !== 'session').at(-1)?.id ?? null;
  const start = Date.parse('2026-01-02T03:05:00.000Z');
  let lines = '';
  for (let i = 0; i < count; i += 1) {
    const user = i % 2 === 0;
    const id = `${user ? 'u' : 'a'}${i}`;
    const timestamp = new Date(start + i * 1000).toISOString();
    const text = user ? `Question ${i} about the importer` : `Answer ${i}: the importer reads **docs/plan.md** and a paragraph of text follows here.`;
    const message = user
      ? { role: 'user', content: [{ type: 'text', text }], timestamp: start + i * 1000 }
      : {
          role: 'assistant',
          content: [{ type: 'text', text }],
          provider: 'fake',
          model: 'fake-model',
          usage: { input: 10, output: 10, cacheRead: 0, cacheWrite: 0, totalTokens: 20 },
          stopReason: 'stop',
          timestamp: start + i * 1000,
        };
    lines += `${JSON.stringify({ type: 'message', id, parentId: parent, timestamp, message })}\n`;
    parent = id;
  }
  await appendFile(file, lines);
}

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) * p)];

async function measure(count) {
  const harness = await Harness.start({ pi: true });
  try {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    await fillSession(await sessionFileOf(harness), count);
    const began = performance.now();
    const page = await harness.openPage({ viewport: { width: 1200, height: 820 } });
    await page.getByText(`Answer ${count - 1}:`).waitFor({ timeout: 300_000 });
    const shownMs = performance.now() - began;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    const elements = await page.evaluate(() => document.querySelectorAll('*').length);
    const frames = await page.evaluate(async (n) => {
      const column = document.querySelector('.conversation-scroll');
      const times = [];
      await new Promise((resolve) => requestAnimationFrame(resolve));
      let last = performance.now();
      for (let i = 0; i < n && column.scrollTop > 0; i += 1) {
        column.scrollTop -= 400;
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const now = performance.now();
        times.push(now - last);
        last = now;
      }
      return times;
    }, FRAMES);
    return { shownMs, heapMb: usedSize / 1024 / 1024, elements, frames };
  } finally {
    await harness.stop();
  }
}

for (const count of COUNTS) {
  const { shownMs, heapMb, elements, frames } = await measure(count);
  console.log(
    `${count} messages: page open to last answer shown ${(shownMs / 1000).toFixed(1)} s; heap ${heapMb.toFixed(1)} MiB, ${elements} elements; ` +
      `${frames.length} scroll frames: p50 ${percentile(frames, 0.5).toFixed(1)} ms, p95 ${percentile(frames, 0.95).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms`,
  );
}
await closeBrowser();

// One send from the Composer to its settlement, the real page in headless
// Chromium against the real core and the real Pi (the fake model provider
// answering at once), on a fresh conversation and on conversations whose Pi
// session and stored projection hold 20 and 20,000 entries (10 and 10,000
// turns); side by side in one run.
//   QUILLMAR_BUILD_DIR=build/release node bench/send_overhead_bench.mjs
// The build needs -DQUILLMAR_TESTS=ON (the harness and the test Pi).
// COUNTS=0,20,20000 chooses the lengths, SENDS=3 the measured sends of each
// (after one unmeasured send that stores the whole conversation); CALLS=1
// also prints the last send's calls and long tasks in order with their times;
// PROFILE=<prefix> writes the page's CPU profile of the last send of each
// length to <prefix>-<entries>.cpuprofile (Chromium's DevTools open it).
//
// What is measured, from the Enter to the settlement's last call answered:
// - overhead: the time covered by the page's command calls or its long tasks
//   (main-thread stalls over 50 ms), Pi's own time not counted unless the
//   page was waiting on a call or busy meanwhile;
// - outside Pi: the whole time less Pi's span (its "started" event to its
//   last output line reaching the page);
// - settlement: from Pi's "done" reaching the page to the last call
//   answered, with the bytes its calls sent and read back;
// every call's count and bytes; and the core's proportional set size a
// moment after each send (SENDS=20 for the memory after 20 turns).
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, startFakeProvider, until } from '../web/e2e/fixture.mjs';
import { fillSession, neverCompact, sessionFileOf, storeTurns } from '../web/e2e/longSession.mjs';

const COUNTS = (process.env.COUNTS ?? '0,20,20000').split(',').map(Number);
const SENDS = Number(process.env.SENDS ?? 3);
const TURN_MS = 300_000;

// In the page before its scripts: the Enter on the Composer, every command
// call's start and end, the long tasks and Pi's process events, each with
// the page's clock.
function probe() {
  window.__probe = { enters: [], calls: [], longTasks: [], events: [] };
  document.addEventListener(
    'keydown',
    (event) => {
      if (event.key === 'Enter' && !event.shiftKey) window.__probe.enters.push(performance.now());
    },
    true,
  );
  const fetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const began = performance.now();
    const response = await fetch(input, init);
    const command = url.startsWith('/invoke/') ? decodeURIComponent(url.slice(8)) : null;
    if (command === null) return response;
    const json = response.json.bind(response);
    response.json = async () => {
      const value = await json();
      window.__probe.calls.push({ command, began, ended: performance.now() });
      return value;
    };
    return response;
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__probe.longTasks.push({ began: entry.startTime, ended: entry.startTime + entry.duration });
  }).observe({ type: 'longtask', buffered: true });
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (message) => {
        const at = performance.now();
        const kind = /"kind":"(started|stdout|done|error|cancelled)"/u.exec(message.data.slice(0, 400))?.[1];
        if (kind) window.__probe.events.push({ kind, at });
      });
    }
  };
}

// The length of the union of the intervals, clipped to [from, to].
function covered(intervals, from, to) {
  const sorted = intervals
    .map((i) => [Math.max(i.began, from), Math.min(i.ended, to)])
    .filter(([a, b]) => b > a)
    .sort((a, b) => a[0] - b[0]);
  let total = 0;
  let end = -Infinity;
  for (const [a, b] of sorted) {
    if (b <= end) continue;
    total += b - Math.max(a, end);
    end = b;
  }
  return total;
}

// The proportional set size of a process, in bytes.
async function pssOf(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/mu.exec(text)[1]) * 1024;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

// Until the session's last answer is shown, or a minute has passed. A long
// conversation may open away from its end ("Back to latest" shown): the
// button is pressed and the time it took is said.
async function lastAnswerShown(page, count) {
  const began = Date.now();
  const answer = page.getByText(`Answer ${count - 1}:`);
  const back = page.getByRole('button', { name: 'Return to the latest turn' });
  const deadline = began + 60_000;
  while (Date.now() < deadline) {
    if ((await answer.count()) > 0) return;
    if ((await back.count()) > 0) {
      console.log(`  (the conversation opened away from its end, ${Date.now() - began} ms after the page was ready: "Back to latest" pressed)`);
      await back.click().catch(() => {});
      await answer.waitFor({ timeout: Math.max(1, deadline - Date.now()) }).catch(() => {});
      if ((await answer.count()) > 0) return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  console.log(`  (the answer ${count - 1} was not shown within a minute)`);
}

async function sendOnce(page, text, count) {
  await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
  const composer = page.getByLabel('Natural-language intention', { exact: true });
  await composer.waitFor({ timeout: TURN_MS });
  if (count > 0) await lastAnswerShown(page, count);
  await composer.fill(text);
  await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()), TURN_MS);
  await composer.press('Enter');
  await until('the settlement', () => page.evaluate(() => window.__probe.calls.some((c) => c.command === 'append_settlement_timing')), TURN_MS);
  await new Promise((resolve) => setTimeout(resolve, 500));
}

async function measure(count) {
  const harness = await Harness.start({ pi: true });
  let provider;
  try {
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ when: '', text: 'Short answer.' }], harness.home);
    // Every turn alike: none compacts the session.
    await neverCompact(harness);
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    if (count > 0) await fillSession(await sessionFileOf(harness), count);
    let page = await harness.openPage({ viewport: { width: 1200, height: 820 }, init: probe });
    if (count > 0) {
      // One send stores the conversation; its turns are then written in and
      // the page opened again.
      await sendOnce(page, 'The first question', count);
      await page.context().close();
      harness.contexts = [];
      await storeTurns(harness, count);
      page = await harness.openPage({ viewport: { width: 1200, height: 820 }, init: probe });
    }
    const bytes = [];
    page.on('requestfinished', async (request) => {
      const url = new URL(request.url());
      if (!url.pathname.startsWith('/invoke/')) return;
      const response = await request.response();
      const body = await response?.body().catch(() => null);
      bytes.push({ command: decodeURIComponent(url.pathname.slice(8)), sent: request.postDataBuffer()?.length ?? 0, read: body?.length ?? 0, seen: Date.now() });
    });
    await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
    const composer = page.getByLabel('Natural-language intention', { exact: true });
    await composer.waitFor({ timeout: TURN_MS });
    if (count > 0) await lastAnswerShown(page, count);
    const results = [];
    const pss = [];
    for (let send = 0; send <= SENDS; send += 1) {
      const settledBefore = await page.evaluate(() => window.__probe.calls.filter((c) => c.command === 'append_settlement_timing').length);
      const callsBefore = await page.evaluate(() => window.__probe.calls.length);
      const eventsBefore = await page.evaluate(() => window.__probe.events.length);
      bytes.length = 0;
      const profiler = process.env.PROFILE && send === SENDS ? await page.context().newCDPSession(page) : null;
      if (profiler) {
        await profiler.send('Profiler.enable');
        await profiler.send('Profiler.setSamplingInterval', { interval: 200 });
        await profiler.send('Profiler.start');
      }
      await composer.fill(`Question ${send} of this run`);
      await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()), TURN_MS);
      await composer.press('Enter');
      await until(
        'the settlement',
        () => page.evaluate((n) => window.__probe.calls.filter((c) => c.command === 'append_settlement_timing').length > n, settledBefore),
        TURN_MS,
      );
      if (profiler) {
        const { profile } = await profiler.send('Profiler.stop');
        await writeFile(`${process.env.PROFILE}-${count}.cpuprofile`, JSON.stringify(profile));
        await profiler.detach();
      }
      // The calls answered just before settling still report their bytes,
      // and the core is left quiet a moment before its memory is read.
      await new Promise((resolve) => setTimeout(resolve, 2500));
      pss.push(await pssOf(harness.child.pid));
      const probe = await page.evaluate(() => window.__probe);
      if (send === 0) continue;
      const enter = probe.enters.at(-1);
      const calls = probe.calls.slice(callsBefore).filter((c) => c.began >= enter);
      const settled = calls.filter((c) => c.command === 'append_settlement_timing').at(-1).ended;
      const turnCalls = calls.filter((c) => c.ended <= settled);
      const events = probe.events.slice(eventsBefore);
      const started = events.find((e) => e.kind === 'started')?.at ?? enter;
      const lastLine = events.filter((e) => e.kind === 'stdout').at(-1)?.at ?? started;
      const done = events.find((e) => e.kind === 'done')?.at ?? lastLine;
      const settlementCalls = turnCalls.filter((c) => c.began >= done);
      const names = new Set(settlementCalls.map((c) => c.command));
      const turnBytes = bytes.slice(0, turnCalls.length + 4);
      const settlementBytes = { sent: 0, read: 0 };
      // Bytes are matched to the settlement's calls by command and order.
      const left = [...turnBytes];
      for (const call of settlementCalls) {
        const at = left.findLastIndex((b) => b.command === call.command);
        if (at < 0 || !names.has(call.command)) continue;
        settlementBytes.sent += left[at].sent;
        settlementBytes.read += left[at].read;
        left.splice(at, 1);
      }
      const perCommand = {};
      for (const call of turnCalls) {
        const c = (perCommand[call.command] ??= { n: 0, ms: 0 });
        c.n += 1;
        c.ms += call.ended - call.began;
      }
      results.push({
        whole: settled - enter,
        overhead: covered([...turnCalls, ...probe.longTasks], enter, settled),
        outsidePi: settled - enter - (lastLine - started),
        longTasks: covered(probe.longTasks, enter, settled),
        settlement: settled - done,
        settlementBytes,
        calls: turnCalls.length,
        sent: turnBytes.reduce((n, b) => n + b.sent, 0),
        read: turnBytes.reduce((n, b) => n + b.read, 0),
        perCommand,
        order: turnCalls.map((c) => `${(c.began - enter).toFixed(0)}-${(c.ended - enter).toFixed(0)} ${c.command}`),
        events: events.map((e) => `${(e.at - enter).toFixed(0)} ${e.kind}`),
        longTaskOrder: probe.longTasks
          .filter((t) => t.ended > enter && t.began <= settled)
          .map((t) => `${(t.began - enter).toFixed(0)}-${(t.ended - enter).toFixed(0)}`),
      });
    }
    results.pss = pss;
    return results;
  } finally {
    provider?.child.kill();
    await harness.stop();
  }
}

const mib = (n) => `${(n / 1024 / 1024).toFixed(2)} MiB`;
const summary = {};
for (const count of COUNTS) {
  const results = await measure(count);
  const m = (key) => median(results.map((r) => r[key]));
  const s = {
    whole: m('whole'),
    overhead: m('overhead'),
    outsidePi: m('outsidePi'),
    longTasks: m('longTasks'),
    settlement: m('settlement'),
    settlementSent: median(results.map((r) => r.settlementBytes.sent)),
    settlementRead: median(results.map((r) => r.settlementBytes.read)),
    calls: m('calls'),
    sent: m('sent'),
    read: m('read'),
  };
  summary[count] = s;
  const last = results.at(-1).perCommand;
  console.log(
    `${count} entries (${SENDS} sends, medians): Enter to settled ${s.whole.toFixed(0)} ms; overhead (calls and long tasks) ${s.overhead.toFixed(0)} ms; ` +
      `outside Pi's span ${s.outsidePi.toFixed(0)} ms; long tasks ${s.longTasks.toFixed(0)} ms; ${s.calls} calls sending ${mib(s.sent)}, reading back ${mib(s.read)}; ` +
      `settlement ${s.settlement.toFixed(0)} ms sending ${mib(s.settlementSent)}, reading back ${mib(s.settlementRead)}`,
  );
  console.log(
    `  the core's PSS after the first send ${mib(results.pss[0])}, after the last ${mib(results.pss.at(-1))}: ` +
      `${(results.pss.at(-1) / results.pss[0]).toFixed(2)}× (each: ${results.pss.map((p) => (p / 1024 / 1024).toFixed(0)).join(', ')} MiB)`,
  );
  console.log(`  calls of the last send: ${Object.entries(last).map(([k, v]) => `${k} ×${v.n} ${v.ms.toFixed(0)} ms`).join(', ')}`);
  if (process.env.CALLS) {
    console.log(`  the last send's calls in order (ms from the Enter): ${results.at(-1).order.join('; ')}`);
    console.log(`  its Pi events: ${results.at(-1).events.filter((e) => !e.endsWith('stdout')).join('; ')}`);
    console.log(`  its long tasks: ${results.at(-1).longTaskOrder.join('; ')}`);
  }
}
const [fresh] = COUNTS;
for (const count of COUNTS.slice(1)) {
  const a = summary[count];
  const b = summary[fresh];
  console.log(
    `${count} entries against ${fresh}: overhead ${(a.overhead / b.overhead).toFixed(2)}×, outside Pi ${(a.outsidePi / b.outsidePi).toFixed(2)}×, ` +
      `settlement ${(a.settlement / b.settlement).toFixed(2)}× (bytes sent ${(a.settlementSent / b.settlementSent).toFixed(2)}×, read back ${(a.settlementRead / b.settlementRead).toFixed(2)}×)`,
  );
}
await closeBrowser();

// How long the page's commands wait during a returning user's page load:
// a bound home with a started thread, the application's Pi laid out, the
// page loaded in headless Chromium through the harness, every command's
// time from request to answer taken from the browser. The first load of
// the process asks Pi for its catalog and the sign-in helper for the
// providers; the reloads after it find what those read unchanged. The
// floor is a bare round trip to the same harness (a command the table does
// not hold, answered by the dispatcher at once), in the same run.
//   QUILLMAR_BUILD_DIR=build/dev node bench/page_load_wait_bench.mjs
import { closeBrowser, Harness } from '../web/e2e/fixture.mjs';

const RELOADS = 4;
// The commands whose answer needs a child process.
const CHILD_RUNS = new Set(['list_pi_models', 'inspect_pi_providers', 'refresh_journey_registry']);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] ?? NaN;
};

async function bareRoundTrip(harness, rounds = 60) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const began = performance.now();
    await harness.invoke('bench_no_such_command');
    times.push(performance.now() - began);
  }
  return percentile(times, 50);
}

// Loads the page once and gives each command's duration, in call order.
async function load(harness) {
  const page = await harness.openPage();
  const timings = [];
  page.on('requestfinished', (request) => {
    const url = new URL(request.url());
    if (!url.pathname.startsWith('/invoke/')) return;
    const t = request.timing();
    timings.push({ name: decodeURIComponent(url.pathname.slice(8)), ms: t.responseEnd });
  });
  await Harness.savedStateLoaded(page);
  await page.waitForSelector('textarea', { timeout: 30_000 });
  // The loads that start later (catalog, providers, thread) are in once the
  // page has been quiet for a while.
  let seen = -1;
  while (seen !== timings.length) {
    seen = timings.length;
    await new Promise((resolve) => setTimeout(resolve, 1500));
  }
  await page.context().close();
  harness.contexts = harness.contexts.filter((c) => c !== page.context());
  return timings;
}

function report(label, timings, floor) {
  const cheap = timings.filter((t) => !CHILD_RUNS.has(t.name)).map((t) => t.ms);
  const p95 = percentile(cheap, 95);
  const slowest = timings.filter((t) => !CHILD_RUNS.has(t.name)).sort((a, b) => b.ms - a.ms).slice(0, 3);
  const children = timings.filter((t) => CHILD_RUNS.has(t.name)).map((t) => `${t.name} ${t.ms.toFixed(0)} ms`);
  console.log(
    `${label}: ${cheap.length} calls that run no child, p95 ${p95.toFixed(1)} ms (${(p95 / floor).toFixed(1)}x the floor), ` +
      `over 50 ms: ${cheap.filter((ms) => ms > 50).length}; slowest ${slowest.map((t) => `${t.name} ${t.ms.toFixed(0)}`).join(', ')}; ` +
      `children: ${children.join(', ') || 'none'}`,
  );
  return p95;
}

const harness = await Harness.start({ pi: true });
try {
  await harness.createHome();
  await harness.startThread('home', 'Home');
  // Files written within the last second are never taken as unchanged.
  await new Promise((resolve) => setTimeout(resolve, 1200));
  const floor = await bareRoundTrip(harness);
  console.log(`floor: bare round trip ${floor.toFixed(2)} ms at the median`);
  report('first load', await load(harness), floor);
  const p95s = [];
  for (let i = 0; i < RELOADS; i += 1) p95s.push(report(`reload ${i + 1}`, await load(harness), floor));
  console.log(`reloads: p95 of calls that run no child ${percentile(p95s, 50).toFixed(1)} ms at the median (aim 50 ms)`);
} finally {
  await harness.stop();
  await closeBrowser();
}

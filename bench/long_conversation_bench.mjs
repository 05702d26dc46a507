// A person's view of a long conversation in headless Chromium against the
// real core and the real Pi (the fake model provider answering): the home
// Journey's session holds MESSAGES messages (20,000 unless set; half
// answers), measured beside an empty Journey in the same run.
//   QUILLMAR_BUILD_DIR=build/dev node bench/long_conversation_bench.mjs
// Figures:
// - keypress to paint in the Composer: from the key's event to the first
//   task after the next frame, median of KEYS keys, against the empty Journey;
// - a scroll frame while the column scrolls up 400 px a frame, against a
//   static page of the same rows (the rows the scroll showed, as plain HTML
//   with the page's style sheet, no script);
// - opening: page open to the last answer shown, against the empty Journey's
//   page open to its arrival card plus the conversation's own read (the
//   command calls whose answers carry it, over 64 KiB);
// - the first token of an answer: from the page receiving the event that
//   carries it to the first task after the frame that shows it.
import path from 'node:path';
import { closeBrowser, Harness, startFakeProvider } from '../web/e2e/fixture.mjs';
import { fillSession, neverCompact, scrollUp, sessionFileOf } from '../web/e2e/longSession.mjs';

const MESSAGES = Number(process.env.MESSAGES ?? 20_000);
const KEYS = 60;
const TURN_MS = 180_000;
const FRAMES = 120;
const WORD = 'Zephyrine';
const REPLY = `${WORD} answers first, then a few more words follow in the later deltas of this streamed reply.`;

// Installed before the page's script: the time the event carrying the word
// reaches the page and the first task after the frame that shows it.
function probe() {
  const token = { word: null };
  window.__token = token;
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        if (token.eventAt === undefined && typeof event.data === 'string' && token.word && event.data.includes(token.word)) token.eventAt = performance.now();
      });
    }
  };
  const look = () => {
    if (token.eventAt === undefined || token.shownAt !== undefined) return;
    if (![...document.querySelectorAll('.message-list > [data-message-id]')].some((el) => el.textContent.includes(token.word))) return;
    token.shownAt = performance.now();
    requestAnimationFrame(() => setTimeout(() => (token.paintedAt = performance.now())));
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) * p)];

// The union of [start, end] intervals, in ms.
function covered(intervals) {
  let total = 0;
  let end = -Infinity;
  for (const [a, b] of [...intervals].sort((x, y) => x[0] - y[0])) {
    if (b <= end) continue;
    total += b - Math.max(a, end);
    end = b;
  }
  return total;
}

async function keypresses(page) {
  const input = page.getByLabel('Natural-language intention', { exact: true });
  await input.click();
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener(
      'keydown',
      () => {
        const at = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - at)));
      },
      true,
    );
  });
  for (let i = 0; i < KEYS; i += 1) {
    await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
    await page.waitForTimeout(40);
  }
  await page.waitForFunction((n) => window.__keys.length >= n, KEYS);
  const times = await page.evaluate(() => window.__keys);
  await input.fill('');
  return times;
}

// Frame times while the column scrolls up from the end; the rows it showed.
function scrollFrames(page) {
  return page.evaluate(scrollUp, { frames: FRAMES, keepRows: true });
}

// The same rows as a static page: the page's markup with the list holding
// every row the scroll showed, its style sheets, no script.
async function staticFrames(context, page, rows) {
  const html = await page.evaluate((shown) => {
    const copy = document.documentElement.cloneNode(true);
    for (const script of copy.querySelectorAll('script')) script.remove();
    const list = copy.querySelector('.conversation-scroll .message-list');
    list.innerHTML = '';
    const parsed = document.createElement('template');
    parsed.innerHTML = shown.join('');
    list.append(parsed.content);
    // The style sheets' rules inline: the static page loads nothing.
    for (const link of copy.querySelectorAll('link')) link.remove();
    const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].map((rule) => rule.cssText)).join('\n');
    const style = document.createElement('style');
    style.textContent = rules;
    copy.querySelector('head').append(style);
    return `<!doctype html>${copy.outerHTML}`;
  }, rows);
  const still = await context.newPage();
  await still.setContent(html, { waitUntil: 'load' });
  const times = await still.evaluate(scrollUp, { frames: FRAMES, fromEnd: true });
  await still.close();
  console.log(`static page: ${times.geometry.join(' / ')} px scroll / client height`);
  return times.times;
}

async function firstToken(page) {
  const input = page.getByLabel('Natural-language intention', { exact: true });
  await input.fill('Stream the reply please');
  const sent = performance.now();
  await input.press('Enter');
  await page.waitForFunction(() => window.__token.paintedAt !== undefined, undefined, { timeout: TURN_MS }).catch(async (error) => {
    const seen = await page.evaluate(() => ({ token: window.__token, rows: document.querySelector('.conversation-surface')?.textContent?.slice(-400), notices: document.querySelector('.composer')?.textContent }));
    error.message += `\n${JSON.stringify(seen)}`;
    throw error;
  });
  const toFirst = performance.now() - sent;
  const token = await page.evaluate(() => window.__token);
  return { delay: token.paintedAt - token.eventAt, toFirst };
}

async function measure(count) {
  const harness = await Harness.start({ pi: true });
  try {
    await harness.createHome();
    const provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ text: REPLY, usage: { prompt_tokens: 100, completion_tokens: 20 } }], harness.home);
    await neverCompact(harness);
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    if (count > 0) await fillSession(await sessionFileOf(harness), count);
    const reads = [];
    const began = performance.now();
    const page = await harness.openPage({
      viewport: { width: 1200, height: 820 },
      init: probe,
      beforeGoto: (p) =>
        p.on('requestfinished', async (request) => {
          if (!new URL(request.url()).pathname.startsWith('/invoke/')) return;
          const sizes = await request.sizes().catch(() => null);
          const t = request.timing();
          if (sizes && sizes.responseBodySize > 64 * 1024) reads.push([t.startTime + t.requestStart, t.startTime + t.responseEnd]);
        }),
    });
    await page.evaluate((word) => (window.__token.word = word), WORD);
    if (count > 0) await page.getByText(`Answer ${count - 1}:`).waitFor({ timeout: 600_000 });
    else await page.getByLabel('Natural-language intention', { exact: true }).waitFor({ timeout: 600_000 });
    const openMs = performance.now() - began;
    await page.waitForTimeout(1000);
    const keys = await keypresses(page);
    const scroll = count > 0 ? await scrollFrames(page) : null;
    const still = scroll ? await staticFrames(page.context(), page, scroll.rows) : null;
    if (scroll) console.log(`scrolled from ${scroll.from.join(' / ')} px to ${scroll.to} over ${scroll.times.length} frames, ${scroll.rows.length} rows`);
    if (scroll) await page.getByRole('button', { name: 'Return to the latest turn' }).click();
    const token = await firstToken(page);
    provider.child.kill();
    return { openMs, readMs: covered(reads), keys, scroll: scroll?.times, still, token };
  } finally {
    await harness.stop();
  }
}

const ms = (value) => (value === undefined ? "n/a" : `${value.toFixed(1)} ms`);
const empty = await measure(0);
const long = await measure(MESSAGES);
console.log(`${MESSAGES.toLocaleString('en')} messages beside an empty Journey, headless Chromium`);
console.log(
  `keypress to paint: median ${ms(median(long.keys))} vs ${ms(median(empty.keys))} empty: ${(median(long.keys) / median(empty.keys)).toFixed(2)}× (p95 ${ms(percentile(long.keys, 0.95))} vs ${ms(percentile(empty.keys, 0.95))})`,
);
console.log(
  `scroll frame: median ${ms(median(long.scroll))} vs ${ms(median(long.still))} static (${long.scroll.length} / ${long.still.length} frames): ${(median(long.scroll) / median(long.still)).toFixed(2)}×; ` +
    `p95 ${ms(percentile(long.scroll, 0.95))} vs ${ms(percentile(long.still, 0.95))}; mean ${ms(long.scroll.reduce((a, b) => a + b, 0) / long.scroll.length)} vs ${ms(long.still.reduce((a, b) => a + b, 0) / long.still.length)}`,
);
console.log(
  `opening: ${ms(long.openMs)} vs ${ms(empty.openMs)} empty + ${ms(long.readMs)} read: ${(long.openMs / (empty.openMs + long.readMs)).toFixed(2)}×`,
);
console.log(
  `first token: painted ${ms(long.token.delay)} after its event (${ms(empty.token.delay)} empty); Enter to first token ${ms(long.token.toFirst)} (${ms(empty.token.toFirst)} empty)`,
);
await closeBrowser();

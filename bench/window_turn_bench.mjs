// One turn as a person sees it in the real window: the quillmar binary under
// Xvfb and openbox, driven through WebKitWebDriver, with the real core, the
// real Pi and the fake model provider (its three deltas GAP_MS apart, no
// other delay), on a fresh conversation and on conversations whose Pi
// session and stored projection hold 2,000 and 20,000 entries; side by side
// in one run.
//   QUILLMAR_BUILD_DIR=$PWD/build/release xvfb-run -a -s "-screen 0 1600x1000x24" node bench/window_turn_bench.mjs
// The build needs -DQUILLMAR_TESTS=ON (the harness and the test Pi); Pi's own
// interface is run in tmux.
// COUNTS=0,2000,20000 chooses the lengths, SENDS=3 the measured sends of
// each (after one unmeasured send in the same window); TUI=0 leaves out Pi's
// own interface; TRACE=1 prints the last send's timeline.
//
// A probe put into the page once it has started records the Enter, every
// command call through the window's message handler, the core's events as
// they reach the page, every animation frame, and when the answer's first
// and last words and the turn's end are in the page; a paint is the first
// task after the next frame. Per length (medians):
// - Enter → first token on screen, and the part of it that is the app's own
//   (less Pi's span from its start to the event with the first word);
// - last chunk (the event with the last word) → turn shown finished (the
//   run's status gone, painted), and → settled (the settlement's last call
//   answered);
// - the first token's paint after its event, in ms and in frames begun
//   between the two, and whether the words came in apart (streaming kept);
// then the ratios of each length to the fresh conversation.
import { execFileSync, spawn } from 'node:child_process';
import { copyFile, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { buildDir as buildDirOf, Harness, startFakeProvider } from '../web/e2e/fixture.mjs';
import { binary, Session, sleep, until } from '../tests/window/fixture.mjs';
import { fillSession, neverCompact, sessionFileOf, storeTurns } from '../web/e2e/longSession.mjs';

const COUNTS = (process.env.COUNTS ?? '0,2000,20000').split(',').map(Number);
const SENDS = Number(process.env.SENDS ?? 3);
const GAP_MS = Number(process.env.GAP_MS ?? 250);
const TUI = process.env.TUI !== '0';
const TRACE = process.env.TRACE === '1';
const TURN_MS = 300_000;
const INPUT = 'textarea[aria-label="Natural-language intention"]';

// The reply of send `n`: words found nowhere else in the conversation.
const firstWord = (n) => `Zephyrine${n}x`;
const lastWord = (n) => `Quorvath${n}y`;
const replyOf = (n) => `${firstWord(n)} answers first, then a few more words follow in the later deltas of this streamed reply ${lastWord(n)}`;

// Run in the page once it has started (WebDriver has no script before the
// page's own): the page's transport holds the window's message handler and
// calls the core's event receiver by its name, so both are wrapped in place.
const PROBE = `
  const p = (window.__probe = { enters: [], calls: [], events: [], frames: [], sends: [] });
  const now = () => performance.now();
  document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.shiftKey) p.enters.push(now()); }, true);
  const handler = window.webkit.messageHandlers.quillmar;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const began = now();
    const reply = post(message);
    if (message && message.command) {
      const done = () => p.calls.push({ command: message.command, began, ended: now() });
      reply.then(done, done);
    }
    return reply;
  };
  const inner = window.__quillmarEvent;
  window.__quillmarEvent = (name, payload) => {
    const at = now();
    const send = p.sends.at(-1);
    if (send && name !== 'pi-login-event') {
      const text = typeof payload === 'string' ? payload : JSON.stringify(payload) ?? '';
      const kind = /"kind":"(started|stdout|done|error|cancelled)"/u.exec(text.slice(0, 400))?.[1];
      if (kind) p.events.push({ kind, at });
      if (send.firstEvent === undefined && text.includes(send.first)) send.firstEvent = at;
      if (send.lastEvent === undefined && text.includes(send.last)) send.lastEvent = at;
    }
    return inner ? inner(name, payload) : undefined;
  };
  const tick = () => { p.frames.push(now()); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const painted = (send, key) => requestAnimationFrame(() => setTimeout(() => (send[key] = now())));
  const look = () => {
    const send = p.sends.at(-1);
    if (!send) return;
    const list = document.querySelector('.message-list');
    if (send.firstShown === undefined && list && list.textContent.includes(send.first)) {
      send.firstShown = now();
      painted(send, 'firstPainted');
    }
    if (send.lastShown === undefined && list && list.textContent.includes(send.last)) {
      send.lastShown = now();
      painted(send, 'lastPainted');
    }
    if (send.lastShown !== undefined && send.finishedShown === undefined && !document.querySelector('[data-notice="run-status"]')) {
      send.finishedShown = now();
      painted(send, 'finishedPainted');
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-notice'] });
`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

async function element(s, selector) {
  const el = await s.wd('POST', `/session/${s.id}/element`, { using: 'css selector', value: selector });
  return Object.values(el)[0];
}

// The composer shown and, in a long conversation, its last answer.
async function opened(s, count) {
  await s.pageStarted();
  await until('the Composer', async () => s.script(`return !!document.querySelector(arguments[0])`, [INPUT]), TURN_MS);
  if (count === 0) return;
  const began = Date.now();
  await until(
    'the last answer',
    async () => {
      const state = await s.script(
        `const list = document.querySelector('.message-list');
         if (list && list.textContent.includes(arguments[0])) return 'shown';
         const back = document.querySelector('button[aria-label="Return to the latest turn"]');
         if (back) { back.click(); return 'back'; }
         return null;`,
        [`Answer ${count - 1}:`],
      );
      if (state === 'back') console.log(`  (opened away from its end, ${Date.now() - began} ms after the page started: "Back to latest" pressed)`);
      return state === 'shown';
    },
    TURN_MS,
  );
}

async function windowSession(harness) {
  return new Session().start({ home: harness.home, env: { PI_OFFLINE: '1', PI_SKIP_VERSION_CHECK: '1' } });
}

// One send through the Composer: the text typed, Enter, until settled and the
// turn shown finished; what the probe saw of it.
async function sendOnce(s, provider, n) {
  await writeFile(provider.script, JSON.stringify({ replies: [{ text: replyOf(n), gapMs: GAP_MS, usage: { prompt_tokens: 100, completion_tokens: 20 } }] }));
  const input = await element(s, INPUT);
  await s.wd('POST', `/session/${s.id}/element/${input}/value`, { text: `Question ${n} of this run` });
  await until('Send', async () => s.script(`return document.querySelector('button[aria-label="Send message"]')?.disabled === false`), TURN_MS);
  const before = await s.script(
    `const p = window.__probe; p.sends.push({ first: arguments[0], last: arguments[1] });
     return { calls: p.calls.length, events: p.events.length, settled: p.calls.filter((c) => c.command === 'append_settlement_timing').length };`,
    [firstWord(n), lastWord(n)],
  );
  await s.wd('POST', `/session/${s.id}/element/${input}/value`, { text: '\uE007' });
  await until(
    'the settlement and the turn shown finished',
    async () =>
      s.script(
        `const p = window.__probe; const send = p.sends.at(-1);
         return p.calls.filter((c) => c.command === 'append_settlement_timing').length > arguments[0] && send.finishedPainted !== undefined;`,
        [before.settled],
      ),
    TURN_MS,
  );
  await sleep(500);
  const probe = await s.script(
    `const p = window.__probe; return { send: p.sends.at(-1), enter: p.enters.at(-1), calls: p.calls.slice(arguments[0]), events: p.events.slice(arguments[1]), frames: p.frames.filter((f) => f >= p.enters.at(-1) - 50) };`,
    [before.calls, before.events],
  );
  const { send, enter, calls, events, frames } = probe;
  const settled = calls.filter((c) => c.command === 'append_settlement_timing').at(-1).ended;
  const started = events.find((e) => e.kind === 'started')?.at;
  const framesBetween = (a, b) => frames.filter((f) => f > a && f <= b).length;
  return {
    toFirst: send.firstPainted - enter,
    piToFirst: started === undefined ? 0 : send.firstEvent - started,
    enterToStarted: started === undefined ? NaN : started - enter,
    lastToFinished: send.finishedPainted - send.lastEvent,
    lastToSettled: settled - send.lastEvent,
    firstPaint: send.firstPainted - send.firstEvent,
    firstFrames: framesBetween(send.firstEvent, send.firstPainted),
    wordsApart: send.lastEvent - send.firstEvent,
    paintsApart: send.lastPainted - send.firstPainted,
    calls: calls.filter((c) => c.began >= enter && c.ended <= settled).length,
    afterLast: calls.filter((c) => c.ended > send.lastEvent && c.ended <= settled),
    longestFrame: Math.max(...frames.filter((f) => f > enter && f <= send.lastPainted).map((f, i, all) => (i === 0 ? 0 : f - all[i - 1]))),
    timeline: TRACE ? timeline(enter, send, calls, events, frames, settled) : undefined,
  };
}

// The same turn in Pi's own terminal interface (its interactive mode) in a
// tmux pane over a copy of the session, the pane's text read as fast as tmux
// answers: Enter → the first word in the pane, the last word in the pane →
// its "Working" line gone.
async function measureTui(harness, session, count, provider) {
  const node = path.join(buildDirOf(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
  const cli = path.join(harness.appData, 'pi');
  const [version] = await readdir(cli);
  const entry = path.join(cli, version, 'node_modules', '@earendil-works', 'pi-coding-agent', 'dist', 'bundle', 'cli.js');
  const socket = `quillmar-bench-${process.pid}`;
  const tmux = (...args) => execFileSync('tmux', ['-L', socket, ...args], { encoding: 'utf8', timeout: 10_000 });
  const pane = () => tmux('capture-pane', '-p', '-t', 'pi');
  const env = `HOME=${harness.home} PI_OFFLINE=1 PI_SKIP_VERSION_CHECK=1`;
  // The pane outlives Pi, so an early end shows what Pi said.
  const command = `env ${env} ${node} ${entry} --model fake/fake-model --session ${session}; echo "Pi ended: $?"; sleep 600`;
  tmux('new-session', '-d', '-s', 'pi', '-x', '160', '-y', '45', command);
  const ended = (text) => {
    if (/Pi ended: \d+/u.test(text)) throw new Error(`Pi's interface ended:\n${text.trim()}`);
    return text;
  };
  try {
    await until('Pi ready', async () => ended(pane()).includes(count > 0 ? `Answer ${count - 1}:` : 'fake-model'), TURN_MS);
    await sleep(1000);
    const results = [];
    for (let send = 0; send <= SENDS; send += 1) {
      const n = 1000 + send;
      await writeFile(provider.script, JSON.stringify({ replies: [{ text: replyOf(n), gapMs: GAP_MS, usage: { prompt_tokens: 100, completion_tokens: 20 } }] }));
      tmux('send-keys', '-t', 'pi', '-l', `Question ${n} of this run`);
      await sleep(300);
      const enter = performance.now();
      tmux('send-keys', '-t', 'pi', 'Enter');
      let first;
      let last;
      let finished;
      const deadline = enter + TURN_MS;
      let polls = 0;
      while (finished === undefined && performance.now() < deadline) {
        polls += 1;
        const text = ended(pane());
        const at = performance.now();
        if (first === undefined && text.includes(firstWord(n))) first = at;
        if (last === undefined && text.includes(lastWord(n))) last = at;
        if (last !== undefined && !/Working/u.test(text)) finished = at;
      }
      if (finished === undefined) throw new Error("Pi's interface did not finish the turn");
      if (send > 0) results.push({ toFirst: first - enter, lastToFinished: finished - last, poll: (finished - enter) / polls });
      await sleep(500);
    }
    return results;
  } finally {
    try {
      tmux('kill-server');
    } catch {}
  }
}

// From the Enter to the settlement, in ms after the Enter: the probe's marks,
// Pi's events, the calls over 20 ms and the frames over 50 ms apart.
function timeline(enter, send, calls, events, frames, settled) {
  const at = (t) => (t - enter).toFixed(0);
  const lines = [];
  for (const key of ['firstEvent', 'firstShown', 'firstPainted', 'lastEvent', 'lastShown', 'lastPainted', 'finishedShown', 'finishedPainted']) {
    lines.push([send[key], `${key}`]);
  }
  for (const e of events) lines.push([e.at, `event ${e.kind}`]);
  for (const c of calls) if (c.ended - c.began > 20 && c.began <= settled) lines.push([c.began, `call ${c.command} until ${at(c.ended)}`]);
  frames.forEach((f, i) => {
    if (i > 0 && f - frames[i - 1] > 50 && f > enter && f <= settled) lines.push([frames[i - 1], `frame gap until ${at(f)}`]);
  });
  return lines
    .filter(([t]) => t !== undefined)
    .sort((a, b) => a[0] - b[0])
    .map(([t, what]) => `    ${at(t)} ${what}`)
    .join('\n');
}

function pssOf(pid) {
  return readFile(`/proc/${pid}/smaps_rollup`, 'utf8').then((text) => Number(/^Pss:\s+(\d+) kB/mu.exec(text)[1]) * 1024);
}

async function measure(count) {
  const harness = await Harness.start({ pi: true });
  let provider;
  let s;
  try {
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ text: replyOf(0) }], harness.home);
    provider.script = path.join(harness.root, 'provider', 'replies.json');
    await neverCompact(harness);
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    const sessionFile = await sessionFileOf(harness);
    if (count > 0) await fillSession(sessionFile, count);
    const tuiSession = path.join(harness.root, 'tui-session.jsonl');
    await copyFile(sessionFile, tuiSession);
    // The window is the core from here on.
    harness.child.kill('SIGTERM');
    await harness.exited;
    s = await windowSession(harness);
    if (count > 0) {
      // One send stores the conversation; its turns are then written in and
      // the window started again.
      await opened(s, count);
      await s.script(PROBE);
      await sendOnce(s, provider, 100);
      await s.stop();
      await storeTurns(harness, count);
      s = await windowSession(harness);
    }
    await opened(s, count);
    await s.script(PROBE);
    const results = [];
    for (let send = 0; send <= SENDS; send += 1) {
      const result = await sendOnce(s, provider, send);
      if (send > 0) results.push(result);
    }
    // The core hands freed memory back once no command has run for a while.
    await sleep(2500);
    results.pss = await pssOf(s.pid);
    await s.stop();
    s = undefined;
    if (TUI) results.tui = await measureTui(harness, tuiSession, count, provider);
    return results;
  } finally {
    provider?.child.kill();
    await s?.stop();
    await harness.stop();
  }
}

const openbox = spawn('openbox', [], { stdio: 'ignore' });
try {
  if (!binary) throw new Error('QUILLMAR_BUILD_DIR must name a build with bin/quillmar');
  execFileSync('xdpyinfo', { stdio: 'ignore' });
  const ms = (v) => `${v.toFixed(0)} ms`;
  const summary = {};
  for (const count of COUNTS) {
    const results = await measure(count);
    const m = (key) => median(results.map((r) => r[key]));
    const row = Object.fromEntries(Object.keys(results[0]).filter((key) => !['afterLast', 'timeline'].includes(key)).map((key) => [key, m(key)]));
    summary[count] = row;
    // The provider's deltas are GAP_MS apart: first and last word 2 × GAP_MS.
    const streamed = results.every((r) => r.paintsApart >= GAP_MS);
    console.log(
      `${count.toLocaleString('en')} entries (${SENDS} sends, medians): Enter → first token on screen ${ms(row.toFirst)} ` +
        `(the app's own ${ms(row.toFirst - row.piToFirst)}: Enter → Pi started ${ms(row.enterToStarted)}, Pi's start → first token ${ms(row.piToFirst)}); ` +
        `last chunk → turn shown finished ${ms(row.lastToFinished)}, → settled ${ms(row.lastToSettled)}; ` +
        `first token painted ${row.firstPaint.toFixed(1)} ms after its event (${row.firstFrames} frame${row.firstFrames === 1 ? '' : 's'} begun between); ` +
        `words ${ms(row.wordsApart)} apart in the events, ${ms(row.paintsApart)} on screen (${streamed ? 'streamed' : 'STREAMING LOST in at least one send'}); ` +
        `the longest frame until the last word painted ${ms(row.longestFrame)}; ${row.calls} command calls; the quillmar process's PSS ${(results.pss / 1024 / 1024).toFixed(0)} MiB`,
    );
    if (results.tui) {
      const t = (key) => median(results.tui.map((r) => r[key]));
      row.tuiToFirst = t('toFirst');
      row.tuiLastToFinished = t('lastToFinished');
      console.log(
        `  Pi's own interface in tmux: Enter → first word in the pane ${ms(row.tuiToFirst)}, last word → "Working" gone ${ms(row.tuiLastToFinished)} ` +
          `(the pane read every ${t('poll').toFixed(1)} ms) ` +
          `(each: ${results.tui.map((r) => `${ms(r.toFirst)} / ${ms(r.lastToFinished)}`).join(', ')})`,
      );
    }
    const tail = {};
    for (const call of results.at(-1).afterLast) {
      const c = (tail[call.command] ??= { n: 0, ms: 0 });
      c.n += 1;
      c.ms += call.ended - call.began;
    }
    console.log(`  the last send's calls answered after its last chunk: ${Object.entries(tail).map(([k, v]) => `${k} ×${v.n} ${v.ms.toFixed(0)} ms`).join(', ')}`);
    if (TRACE) console.log(`  the last send, ms after its Enter:\n${results.at(-1).timeline}`);
    console.log(
      `  each send (first token / shown finished / settled / frames to the first token's paint / words apart in events, on screen): ` +
        results.map((r) => `${ms(r.toFirst)} / ${ms(r.lastToFinished)} / ${ms(r.lastToSettled)} / ${r.firstFrames}f / ${ms(r.wordsApart)}, ${ms(r.paintsApart)}`).join('; '),
    );
  }
  const [fresh] = COUNTS;
  for (const count of COUNTS.slice(1)) {
    const a = summary[count];
    const b = summary[fresh];
    const r = (x, y) => (y > 0 ? `${(x / y).toFixed(2)}×` : `${ms(x)} against ${ms(y)}`);
    console.log(
      `${count.toLocaleString('en')} entries against ${fresh}: Enter → first token ${r(a.toFirst, b.toFirst)} (the app's own ${r(a.toFirst - a.piToFirst, b.toFirst - b.piToFirst)}), ` +
        `last chunk → shown finished ${r(a.lastToFinished, b.lastToFinished)}, → settled ${r(a.lastToSettled, b.lastToSettled)}` +
        (a.tuiToFirst === undefined ? '' : `; Pi's own interface ${r(a.tuiToFirst, b.tuiToFirst)} / ${r(a.tuiLastToFinished, b.tuiLastToFinished)}`),
    );
  }
} finally {
  openbox.kill();
}

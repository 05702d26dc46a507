// A long conversation for the browser tests and benches: a Journey's Pi
// session filled with turns as Pi writes them (usage with its cost, which
// Pi's own interface sums), the stored projection holding a turn for each,
// and the conversation column scrolled up a frame at a time.
import { appendFile, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

const START = Date.parse('2026-01-02T03:05:00.000Z');

// The Pi session file of the Journey's active generation.
export async function sessionFileOf(harness, journeyId = 'home') {
  const answer = await harness.result('load_journey_thread', { journeyId });
  const { thread } = typeof answer === 'string' ? JSON.parse(answer) : answer;
  return thread.generations.find((g) => g.generation === thread.activeGeneration).piSessionFile;
}

// After the fake provider is set up: its model's window made larger than
// any session here fills, so Pi never compacts.
export async function neverCompact(harness) {
  const models = path.join(harness.home, '.pi', 'agent', 'models.json');
  await writeFile(models, (await readFile(models, 'utf8')).replace('"contextWindow": 32000', '"contextWindow": 100000000'));
}

export const questionText = (i) => `Question ${i} about the importer`;
export const answerText = (i) => `Answer ${i}: the importer reads **docs/plan.md** and a paragraph of text follows here.`;

// Appends `count` entries after what the session holds, a user message and
// an answer in turn (entry i is "u<i>" or "a<i>", one second apart from
// 2026-01-02T03:05:00Z). `question(i)` and `answer(i)` give the texts; an
// answer given as an array is the message's content as it stands.
export async function fillSession(file, count, { question = questionText, answer = answerText } = {}) {
  const entries = (await readFile(file, 'utf8'))
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line));
  let parent = entries.filter((e) => e.type !== 'session').at(-1)?.id ?? null;
  const lines = [];
  for (let i = 0; i < count; i += 1) {
    const user = i % 2 === 0;
    const id = `${user ? 'u' : 'a'}${i}`;
    const at = START + i * 1000;
    const text = user ? question(i) : answer(i);
    const content = Array.isArray(text) ? text : [{ type: 'text', text }];
    const message = user
      ? { role: 'user', content, timestamp: at }
      : {
          role: 'assistant',
          content,
          provider: 'fake',
          model: 'fake-model',
          usage: { input: 10, output: 10, cacheRead: 0, cacheWrite: 0, totalTokens: 20, cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, total: 0 } },
          stopReason: 'stop',
          timestamp: at,
        };
    lines.push(`${JSON.stringify({ type: 'message', id, parentId: parent, timestamp: new Date(at).toISOString(), message })}\n`);
    parent = id;
  }
  await appendFile(file, lines.join(''));
}

// The stored projection made to hold a turn of the application for each
// user and answer pair the session was filled with, as a conversation of
// that many sent turns would: the turns before the one already stored, the
// harness checkpoint counting them.
export async function storeTurns(harness, count) {
  const file = await harness.perHomeFile('dedicated-journey-conversations/home/generation-1.json');
  const document = JSON.parse(await readFile(file, 'utf8'));
  const { reconciliation, liveIdentity } = document.conversation;
  const [last] = reconciliation.turns.slice(-1);
  const start = Date.parse('2026-01-02T03:05:00.000Z');
  const turns = [];
  for (let i = 0; i + 1 < count; i += 2) {
    const at = new Date(start + i * 1000).toISOString();
    const done = new Date(start + (i + 1) * 1000 + 500).toISOString();
    const user = `pi-u${i}`;
    const assistant = `pi-a${i + 1}`;
    turns.push({
      harness: { assistantMessageId: assistant, committedAt: done, state: 'committed', userMessageId: user },
      origin: 'quillmar',
      pi: { assistantEntryId: `a${i + 1}`, committedAt: done, leafEntryId: `a${i + 1}`, sessionFile: liveIdentity.piSessionFile, state: 'committed', userEntryId: `u${i}` },
      runId: `agent-run-${at}`,
      solvan: { assistantMessageId: assistant, committedAt: done, state: 'committed', userMessageId: user },
      startedAt: at,
      turnId: `turn-agent-run-${at}`,
    });
  }
  reconciliation.turns = [...turns, last];
  reconciliation.checkpoints.harness.committedTurnCount += turns.length;
  await writeFile(file, JSON.stringify(document));
}

// Run in the page (`page.evaluate(scrollUp, options)`): scrolls the
// conversation column up 400 px a frame, from its end when `fromEnd`, for
// at most `frames` frames or until the top. Answers each frame's time, the
// column's scroll position and height before and its position after, its
// scroll and client heights after, and with `keepRows` the markup of every
// row it showed, in the order first seen.
export async function scrollUp({ frames, fromEnd = false, keepRows = false }) {
  const column = document.querySelector('.conversation-scroll');
  if (fromEnd) column.scrollTop = column.scrollHeight;
  const rows = new Map();
  const keep = () => {
    if (!keepRows) return;
    for (const el of column.querySelectorAll('.message-list > [data-row]')) {
      const key = `${el.dataset.row}|${el.className}`;
      if (!rows.has(key)) rows.set(key, el.outerHTML);
    }
  };
  keep();
  const from = [column.scrollTop, column.scrollHeight];
  const times = [];
  await new Promise((resolve) => requestAnimationFrame(resolve));
  let last = performance.now();
  for (let i = 0; i < frames && column.scrollTop > 0; i += 1) {
    column.scrollTop -= 400;
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = performance.now();
    times.push(now - last);
    last = now;
    keep();
  }
  return { times, from, to: column.scrollTop, geometry: [column.scrollHeight, column.clientHeight], rows: [...rows.values()] };
}

// The transfer of a transcript inspection from the real core to the page's
// shell through the harness, for sessions of 10,000 and 100,000 entries
// shaped as Pi writes them: the command's round trip (the core's read and
// inspection, the JSON over loopback HTTP, the parse) and its bytes, then
// the page's merge of the answer. Needs QUILLMAR_BUILD_DIR; run with
// `npm run figures`.
import { readFile, writeFile } from 'node:fs/promises';
import { afterAll, beforeAll, it } from 'vitest';
import { Harness } from '../e2e/fixture.mjs';
import { harnessShell, type HarnessShell } from '../core/harnessShell';
import { freshConversation, type ReadyGeneration } from '../src/conversation/model';
import { transcriptArguments } from '../src/transcript/load';
import { mergeTranscript, readInspection } from '../src/transcript/merge';

const available = !!process.env.QUILLMAR_BUILD_DIR;

function entry(id: string, parent: string, at: string, message: Record<string, unknown>): string {
  return `${JSON.stringify({ type: 'message', id, parentId: parent, timestamp: at, message })}\n`;
}

// The session's own first lines, then `entries` entries in turns of four:
// user, assistant with a tool call, tool result, answer.
function sessionText(head: string[], lastId: string, entries: number): string {
  const lines = [...head.map((line) => `${line}\n`)];
  let parent = lastId;
  for (let turn = 0; turn * 4 < entries; turn += 1) {
    const at = new Date(Date.parse('2026-02-01T10:00:00.000Z') + turn * 1000).toISOString();
    const n = String(turn);
    lines.push(entry(`u${n}`, parent, at, { role: 'user', content: [{ type: 'text', text: `Question ${n} about the importer and its tests` }] }));
    lines.push(
      entry(`c${n}`, `u${n}`, at, {
        role: 'assistant',
        content: [
          { type: 'thinking', thinking: 'Looking at the files first.' },
          { type: 'toolCall', id: `call${n}`, name: 'bash', arguments: { command: 'ls -la src' } },
        ],
        provider: 'fake', model: 'fake-model', stopReason: 'toolUse',
        usage: { input: 600, output: 8, cacheRead: 0, cacheWrite: 0, totalTokens: 608 },
      }),
    );
    lines.push(
      entry(`t${n}`, `c${n}`, at, {
        role: 'toolResult', toolCallId: `call${n}`, toolName: 'bash', content: [{ type: 'text', text: 'total 12\nmain.ts\nimport.ts\n' }], isError: false,
      }),
    );
    lines.push(
      entry(`a${n}`, `t${n}`, at, {
        role: 'assistant', content: [{ type: 'text', text: `The answer to question ${n}, with a paragraph of text to read.` }],
        provider: 'fake', model: 'fake-model', stopReason: 'stop', usage: { totalTokens: 4000 },
      }),
    );
    parent = `a${n}`;
  }
  return lines.join('');
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

let harness: any;
let connection: HarnessShell;
let ready: ReadyGeneration;

beforeAll(async () => {
  if (!available) return;
  harness = await Harness.start({ pi: true });
  await harness.createHome();
  const thread = await harness.startThread('home', 'Home');
  const g = thread.generations.find((candidate: { generation: number }) => candidate.generation === thread.activeGeneration);
  ready = {
    journeyId: thread.journeyId, threadId: thread.threadId, generation: g.generation, piSessionId: g.piSessionId,
    piSessionFile: g.piSessionFile, solvanConversationId: g.solvanConversationId, activatedAt: g.activationReceipt.activatedAt,
  };
  connection = harnessShell(harness.url, harness.token);
  await connection.ready;
}, 180_000);

afterAll(async () => {
  connection?.close();
  await harness?.stop();
});

it.skipIf(!available)('prints the inspection transfer figures', async () => {
  const file = ready.piSessionFile!;
  const original = (await readFile(file, 'utf8')).split('\n').filter((line) => line.trim() !== '');
  const last = JSON.parse(original.at(-1)!) as { id: string };
  const rows: string[] = [];
  for (const entries of [10_000, 100_000]) {
    const text = sessionText(original, last.id, entries);
    await writeFile(file, text);
    const trips: number[] = [];
    const merges: number[] = [];
    let bytes = 0;
    for (let run = 0; run < 3; run += 1) {
      const began = performance.now();
      const answer = await connection.shell.invoke<unknown>('inspect_dedicated_pi_transcript', transcriptArguments(ready, 'complete'));
      trips.push(performance.now() - began);
      bytes = JSON.stringify(answer).length;
      const inspection = readInspection(answer);
      const merging = performance.now();
      mergeTranscript(freshConversation(ready, '2026-02-01T09:00:00.000Z'), inspection);
      merges.push(performance.now() - merging);
    }
    rows.push(
      `${entries} entries (session ${(text.length / 1024 / 1024).toFixed(1)} MiB): inspection ${(bytes / 1024 / 1024).toFixed(1)} MiB, ` +
        `round trip median ${median(trips).toFixed(0)} ms, merge median ${median(merges).toFixed(0)} ms`,
    );
  }
  console.log(rows.join('\n'));
}, 900_000);

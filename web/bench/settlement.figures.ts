// The page's figures for the turn road: parsing and merging a transcript
// inspection of 10,000 and 100,000 entries (every send runs one), and the
// bytes a settlement sends to and reads back from the core per turn against
// the conversation's size. Run with `npm run figures`.
import { it } from 'vitest';
import { freshConversation, type Conversation } from '../src/conversation/model';
import { committedTurn, generation, settlementAuthority, T0, withTurn } from '../src/conversation/testFixtures';
import { OccupancyStore } from '../src/occupancy/occupancy';
import { SettlementCoordinator } from '../src/settlement/coordinator';
import { coreSettlementPorts } from '../src/settlement/ports';
import { completedTurnCore } from '../src/settlement/testCore';
import { SettlementTimingRegistry } from '../src/settlement/timing';
import { mergeTranscript } from '../src/transcript/merge';

function inspectionText(entries: number): string {
  const list = [];
  for (let i = 0; i < entries; i += 4) {
    const at = new Date(Date.parse(T0) + i * 1000).toISOString();
    list.push({ entryId: `u${i}`, role: 'user', visibleText: `Question ${i} about the importer and its tests`, timestamp: at });
    list.push({
      entryId: `t${i}`, role: 'assistant', visibleText: '', timestamp: at,
      nativeContent: [{ type: 'thinking', thinking: 'Looking at the files first.' }, { type: 'toolCall', id: `c${i}`, name: 'bash', arguments: { command: 'ls -la src' } }],
    });
    list.push({ entryId: `r${i}`, role: 'toolResult', visibleText: 'total 12\nmain.ts\nimport.ts\n', timestamp: at, toolCallId: `c${i}` });
    list.push({ entryId: `a${i}`, role: 'assistant', visibleText: `The answer to question ${i}, with a paragraph of text to read.`, timestamp: at, provider: 'fake', model: 'm' });
  }
  return JSON.stringify({ schemaVersion: '0.1.0', entries: list, chapterClosures: [], compactionCount: 0, window: { omittedChapterCount: 0 } });
}

function time<T>(work: () => T): [T, number] {
  const began = performance.now();
  const value = work();
  return [value, performance.now() - began];
}

function median(values: number[]): number {
  return [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
}

function mergeFigures() {
  const rows: string[] = [];
  for (const entries of [10_000, 100_000]) {
    const text = inspectionText(entries);
    const parses: number[] = [];
    const merges: number[] = [];
    for (let run = 0; run < 5; run += 1) {
      const [parsed, parseMs] = time(() => JSON.parse(text));
      const [, mergeMs] = time(() => mergeTranscript(freshConversation(generation, T0), parsed));
      parses.push(parseMs);
      merges.push(mergeMs);
    }
    rows.push(`${entries} entries: ${(text.length / 1024 / 1024).toFixed(1)} MiB inspection, parse median ${median(parses).toFixed(0)} ms, merge median ${median(merges).toFixed(0)} ms`);
  }
  return rows;
}

async function settlementBytes(turns: number): Promise<{ sent: number; read: number }> {
  let earlier: Conversation = freshConversation(generation, T0);
  for (let n = 2; n <= turns; n += 1) earlier = committedTurn(n, earlier);
  const authority = settlementAuthority(1);
  const admitted = withTurn(earlier, 1);
  const core = completedTurnCore(authority, admitted);
  let sent = 0;
  let read = 0;
  const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
    sent += JSON.stringify(args ?? {}).length;
    const answer = await core.invoke<T>(command, args);
    read += answer === undefined ? 0 : JSON.stringify(answer).length;
    return answer;
  };
  const timing = new SettlementTimingRegistry();
  const ports = coreSettlementPorts({ invoke, occupancy: new OccupancyStore(invoke), timing });
  await new SettlementCoordinator({ timing }).finalizeCompletedTurn({ authority, projection: admitted, ports });
  return { sent, read };
}

it('prints the figures', async () => {
  const rows = mergeFigures();
  for (const turns of [10, 100, 1000]) {
    const { sent, read } = await settlementBytes(turns);
    rows.push(`settlement of one turn in a ${turns}-turn conversation: ${(sent / 1024).toFixed(0)} KiB sent, ${(read / 1024).toFixed(0)} KiB read back`);
  }
  console.log(rows.join('\n'));
}, 600_000);

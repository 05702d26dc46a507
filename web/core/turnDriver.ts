// What the tests of the page's turn road against the real core share: the
// run authority and packet of a new send as the send flow builds them, the
// admitted conversation, the collection of a run's events, and the home's
// database (its message ids, a conversation renamed).
import { execFile } from 'node:child_process';
import path from 'node:path';
import { buildDir } from '../e2e/fixture.mjs';
import type { TurnStreamEvent } from '../src/state/liveRuns';
import { buildTaskPacket } from '../src/turn/prompts';
import { freshConversation, type Conversation, type ReadyGeneration } from '../src/conversation/model';
import { addTurnMessages, commitTurnInPage, commitTurnInPi, type SettlementAuthority } from '../src/conversation/turns';
import type { PiExecutionEvidence } from '../src/conversation/journal';
import { sendIdentities, type TurnRunAuthority } from '../src/turn/runner';
import { buildRunAuthority } from '../src/send/sendFlow';

export interface Generation {
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  solvanConversationId: string;
  activationReceipt: { activatedAt: string };
}
export interface Thread {
  threadId: string;
  journeyId: string;
  activeGeneration: number;
  generations: Generation[];
}

// The active generation of `thread` and its ready generation.
export function readyOf(thread: Thread): { g: Generation; ready: ReadyGeneration } {
  const g = thread.generations.find((candidate) => candidate.generation === thread.activeGeneration)!;
  const ready: ReadyGeneration = {
    journeyId: thread.journeyId, threadId: thread.threadId, generation: g.generation, piSessionId: g.piSessionId,
    piSessionFile: g.piSessionFile, solvanConversationId: g.solvanConversationId, activatedAt: g.activationReceipt.activatedAt,
  };
  return { g, ready };
}

// The ready generation of `thread` and the conversation the send flow
// admitted the real run with: `base` (a fresh one when not given) and the
// run's turn.
export function admittedConversation(thread: Thread, run: TurnRunAuthority, base?: Conversation, text = 'Say hello') {
  const { g, ready } = readyOf(thread);
  const now = new Date().toISOString();
  const conversation = addTurnMessages(
    base ?? freshConversation(ready, now),
    {
      turnId: run.turnId,
      runId: run.runId,
      user: { id: run.eventAuthority.harnessUserMessageId, role: 'user', content: text, createdAt: now },
      assistant: { id: run.eventAuthority.harnessAssistantMessageId, role: 'assistant', content: '', createdAt: now },
    },
    now,
  );
  return { ready, g, now, conversation };
}

// The run authority of a new send in `thread`, as the send flow builds it.
export function authorityFor(thread: Thread): TurnRunAuthority {
  const { g, ready } = readyOf(thread);
  const activatedAt: string = g.activationReceipt.activatedAt;
  const ids = sendIdentities();
  const correlation = {
    schemaVersion: '0.2.0',
    journeyId: thread.journeyId,
    threadId: thread.threadId,
    harnessConversationId: thread.threadId,
    piSessionId: g.piSessionId,
    solvanConversationId: g.solvanConversationId,
    generation: g.generation,
    activationReceiptActivatedAt: activatedAt,
    turnId: ids.turnId,
    runId: ids.runId,
    harnessUserMessageId: ids.userMessageId,
    harnessAssistantMessageId: ids.assistantMessageId,
  };
  return buildRunAuthority(correlation as Parameters<typeof buildRunAuthority>[0], freshConversation(ready, new Date().toISOString()), { ...ready, status: 'ready' });
}

export function packetFor(authority: TurnRunAuthority, text: string) {
  return buildTaskPacket({
    conversation: [{ id: authority.eventAuthority.harnessUserMessageId, role: 'user', content: text, createdAt: new Date().toISOString() }],
    journeyId: authority.journeyId,
    liveConversation: null,
  });
}

// Events as loose records, to read each member by name.
export type Seen = TurnStreamEvent & Record<string, any>;

export async function collect(stream: AsyncGenerator<TurnStreamEvent>, ms = 150_000): Promise<Seen[]> {
  const out: Seen[] = [];
  const deadline = setTimeout(() => out.push({ type: 'error', message: 'the test gave up waiting for "done"' }), ms);
  try {
    for await (const event of stream) {
      out.push(event);
      if (out.at(-1)!.message === 'the test gave up waiting for "done"') break;
    }
  } finally {
    clearTimeout(deadline);
  }
  return out;
}

// Runs `script` with the host runtime's Node.js on the home's database at
// `dbPath` (process.argv[1]), then `args`; answers what it printed.
function onHomeDatabase(script: string, dbPath: string, ...args: string[]): Promise<string> {
  const node = path.join(buildDir(), 'share', 'quillmar', 'solvan-host', 'node', 'bin', 'node');
  const open = "const { DatabaseSync } = require('node:sqlite'); const db = new DatabaseSync(process.argv[1]);";
  return new Promise((resolve, reject) => {
    execFile(node, ['-e', open + script, dbPath, ...args], (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

// The ids of the messages the home's database holds for `conversationId`.
export async function homeMessageIds(dbPath: string, conversationId: string): Promise<string[]> {
  const script =
    "process.stdout.write(JSON.stringify(db.prepare('SELECT id FROM messages WHERE conversation_id = ? ORDER BY id').all(process.argv[2]).map((r) => r.id)));";
  return JSON.parse(await onHomeDatabase(script, dbPath, conversationId));
}

// Renames a conversation in the home's database (on a connection of its
// own, without foreign-key checks): the host then knows no conversation of
// the old id.
export async function renameHomeConversation(dbPath: string, from: string, to: string): Promise<void> {
  const script =
    "db.exec('PRAGMA foreign_keys = OFF');" +
    "const changed = db.prepare('UPDATE conversations SET id = ? WHERE id = ?').run(process.argv[3], process.argv[2]).changes;" +
    "if (changed !== 1) throw new Error('no conversation ' + process.argv[2]);";
  await onHomeDatabase(script, dbPath, from, to);
}

// `conversation` with the turn's answer taken from the journal's evidence
// and the turn committed in Pi and in the page, as the settlement does.
export function committedFromEvidence(
  conversation: Conversation,
  authority: SettlementAuthority,
  evidence: PiExecutionEvidence,
  now: string,
): Conversation {
  const answered = {
    ...conversation,
    messages: conversation.messages.map((m) => (m.id === authority.harnessAssistantMessageId ? { ...m, content: evidence.assistantText } : m)),
  };
  const pi = commitTurnInPi(answered, authority.turnId, {
    userEntryId: evidence.userEntryId, assistantEntryId: evidence.assistantEntryId,
    leafEntryId: evidence.leafEntryId ?? evidence.assistantEntryId, entryCount: evidence.entryCount,
    committedAt: evidence.committedAt, sessionFile: authority.piSessionFile,
  }, now);
  return commitTurnInPage(pi, authority.turnId, now);
}

// Shared fixtures of the conversation tests: a ready generation and its
// ready thread, its conversation with one started turn, and the settlement
// authority of it.
import type { JourneyThreadState } from './threadState';
import { freshConversation, type Conversation, type ReadyGeneration } from './model';
import { addTurnMessages, commitTurnInPage, commitTurnInPi, type SettlementAuthority } from './turns';

export const T0 = '2026-02-01T10:00:00.000Z';
export const T1 = '2026-02-01T10:00:01.000Z';
export const T2 = '2026-02-01T10:00:02.000Z';

export const generation: ReadyGeneration = {
  journeyId: 'jny',
  threadId: 'quillmar-thread-jny',
  generation: 1,
  piSessionId: 'pi-jny',
  piSessionFile: '/state/pi-sessions/pi-jny.jsonl',
  solvanConversationId: 'solvan-jny',
  activatedAt: '2026-01-31T09:00:00.000Z',
};

const readyRecord = {
  generation: 1,
  status: 'ready' as const,
  piSessionId: generation.piSessionId,
  piSessionFile: generation.piSessionFile,
  solvanConversationId: generation.solvanConversationId!,
  createdAt: T0,
};

// The Journey's thread, ready, with `generation` as its one generation.
export const readyThreadState: JourneyThreadState = {
  kind: 'ready',
  thread: {
    schemaVersion: '1.0.0',
    threadId: generation.threadId,
    journeyId: 'jny',
    createdAt: T0,
    activeGeneration: 1,
    generations: [readyRecord],
  },
  activeGeneration: readyRecord,
};

export function turnIds(n: number) {
  const runId = `agent-run-2026-02-01T10:00:0${n}.000Z`;
  return { runId, turnId: `turn-${runId}`, userId: `user-${n}`, assistantId: `assistant-${n}` };
}

export function withTurn(conversation: Conversation, n: number, answer = ''): Conversation {
  const ids = turnIds(n);
  return addTurnMessages(
    conversation,
    {
      turnId: ids.turnId,
      runId: ids.runId,
      user: { id: ids.userId, role: 'user', content: `Question ${n}`, createdAt: T0 },
      assistant: { id: ids.assistantId, role: 'assistant', content: answer, createdAt: T0 },
    },
    T0,
  );
}

export function settlementAuthority(n: number, overrides: Partial<SettlementAuthority> = {}): SettlementAuthority {
  const ids = turnIds(n);
  return {
    schemaVersion: '0.1.0',
    runAuthority: { correlation: { schemaVersion: '0.2.0', journeyId: 'jny', runId: ids.runId, turnId: ids.turnId } },
    journeyId: 'jny',
    runId: ids.runId,
    turnId: ids.turnId,
    threadId: generation.threadId,
    generation: 1,
    piSessionId: generation.piSessionId,
    piSessionFile: generation.piSessionFile!,
    solvanConversationId: generation.solvanConversationId!,
    harnessUserMessageId: ids.userId,
    harnessAssistantMessageId: ids.assistantId,
    ...overrides,
  };
}

// A conversation whose turn n is committed in Pi and in the page.
export function committedTurn(n = 1, base: Conversation = freshConversation(generation, T0)): Conversation {
  const ids = turnIds(n);
  let conversation = withTurn(base, n, `Answer ${n}`);
  conversation = commitTurnInPi(
    conversation,
    ids.turnId,
    {
      userEntryId: `pu${n}`,
      assistantEntryId: `pa${n}`,
      leafEntryId: `pa${n}`,
      entryCount: 2 * n + 1,
      sessionFile: generation.piSessionFile,
      committedAt: T1,
    },
    T1,
  );
  return commitTurnInPage(conversation, ids.turnId, T1);
}

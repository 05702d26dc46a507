// What the settlement does to a conversation: a turn's messages and its
// ledger turn, the page and Pi commits, the append item for the outbox, the
// host's receipt and the Solvan commits of a newer copy; and the sync status.
import { isPlainObject } from '../state/text';
import {
  classify,
  commitInPage,
  commitInPi,
  commitInSolvan,
  noteSolvanUserMessage,
  startTurn,
  type LedgerTurn,
  type PiCommit,
} from './ledger';
import type { Conversation, ConversationMessage } from './model';

// The settlement authority's members these steps compare.
export interface SettlementAuthority {
  schemaVersion: '0.1.0';
  runAuthority: {
    correlation?: { schemaVersion?: unknown; journeyId?: unknown; runId?: unknown; turnId?: unknown };
    [member: string]: unknown;
  };
  journeyId: string;
  runId: string;
  turnId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  solvanConversationId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

function ledgerTurn(conversation: Conversation, turnId: string): LedgerTurn | undefined {
  return conversation.reconciliation.turns.find((turn) => turn.turnId === turnId);
}

export function addTurnMessages(
  conversation: Conversation,
  turn: { turnId: string; runId: string; user: ConversationMessage; assistant: ConversationMessage },
  now: string,
): Conversation {
  return {
    ...conversation,
    messages: [...conversation.messages, turn.user, turn.assistant],
    reconciliation: startTurn(
      conversation.reconciliation,
      {
        turnId: turn.turnId,
        runId: turn.runId,
        startedAt: turn.user.createdAt,
        userMessageId: turn.user.id,
        assistantMessageId: turn.assistant.id,
      },
      now,
    ),
  };
}

// Only an answer that is not blank is committed in the page.
export function commitTurnInPage(conversation: Conversation, turnId: string, now: string): Conversation {
  const turn = ledgerTurn(conversation, turnId);
  const assistant = conversation.messages.find((m) => m.id === turn?.harness.assistantMessageId);
  if (!turn || !assistant || assistant.content.trim() === '') return conversation;
  return {
    ...conversation,
    reconciliation: commitInPage(
      conversation.reconciliation,
      turnId,
      {
        userMessageId: turn.harness.userMessageId ?? '',
        assistantMessageId: assistant.id,
        messageCount: conversation.messages.length,
      },
      now,
    ),
  };
}

export function commitTurnInPi(conversation: Conversation, turnId: string, commit: PiCommit, now: string): Conversation {
  return { ...conversation, reconciliation: commitInPi(conversation.reconciliation, turnId, commit, now) };
}

export function turnIdentityMatches(conversation: Conversation, authority: SettlementAuthority): boolean {
  const correlation = authority.runAuthority.correlation;
  const live = conversation.liveIdentity;
  const turn = ledgerTurn(conversation, authority.turnId);
  return (
    !!correlation &&
    correlation.schemaVersion === '0.2.0' &&
    correlation.journeyId === authority.journeyId &&
    correlation.runId === authority.runId &&
    correlation.turnId === authority.turnId &&
    conversation.journeyId === authority.journeyId &&
    conversation.id === authority.threadId &&
    live.generation === authority.generation &&
    live.piSessionId === authority.piSessionId &&
    live.piSessionFile === authority.piSessionFile &&
    live.solvanConversationId === authority.solvanConversationId &&
    !!turn &&
    turn.runId === authority.runId &&
    turn.harness.userMessageId === authority.harnessUserMessageId &&
    turn.harness.assistantMessageId === authority.harnessAssistantMessageId
  );
}

export type MessageAvailability = 'legacy_absent' | 'invalid' | 'available';

export function messageAvailability(conversation: Conversation, authority: SettlementAuthority): MessageAvailability {
  const user = conversation.messages.find((m) => m.id === authority.harnessUserMessageId);
  const assistant = conversation.messages.find((m) => m.id === authority.harnessAssistantMessageId);
  if (!user && !assistant) return 'legacy_absent';
  if (!user || !assistant || user.role !== 'user' || assistant.role !== 'assistant') return 'invalid';
  if (user.content === '' || assistant.content === '') return 'invalid';
  return 'available';
}

export interface AppendItemMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  createdAt: string;
  metadata: { sourceTurnId: string; generation: number };
}

export interface AppendItem {
  schemaVersion: '1.0.0';
  itemId: string;
  journeyId: string;
  threadId: string;
  generation: number;
  conversationId: string;
  sourceInterface: 'quillmar-harness';
  createdAt: string;
  messages: [AppendItemMessage, AppendItemMessage];
}

export function buildAppendItem(conversation: Conversation, authority: SettlementAuthority): AppendItem {
  const fail = (): never => {
    throw new Error('solvan_append_item_authority_invalid');
  };
  if (!turnIdentityMatches(conversation, authority)) fail();
  const turn = ledgerTurn(conversation, authority.turnId)!;
  const conversationId = conversation.liveIdentity.solvanConversationId;
  if (turn.pi.state !== 'committed' || !turn.pi.committedAt || turn.harness.state !== 'committed' || !conversationId) fail();
  if (messageAvailability(conversation, authority) !== 'available') fail();
  const generation = conversation.liveIdentity.generation;
  const message = (id: string): AppendItemMessage => {
    const found = conversation.messages.find((m) => m.id === id)!;
    return {
      id: found.id,
      role: found.role,
      content: found.content,
      createdAt: found.createdAt,
      metadata: { sourceTurnId: authority.turnId, generation },
    };
  };
  return {
    schemaVersion: '1.0.0',
    itemId: authority.turnId,
    journeyId: conversation.journeyId,
    threadId: conversation.id,
    generation,
    conversationId: conversationId!,
    sourceInterface: 'quillmar-harness',
    createdAt: turn.pi.committedAt!,
    messages: [message(authority.harnessUserMessageId), message(authority.harnessAssistantMessageId)],
  };
}

export interface DeliveryReceipt {
  schemaVersion: '1.0.0';
  status: 'accepted';
  conversationId: string;
  journeyId: string;
  insertedCount: number;
  existingCount: number;
  messages: [{ id: string; state: 'inserted' | 'existing' }, { id: string; state: 'inserted' | 'existing' }];
}

// The receipt as accepted, or null for anything else. The core passes the
// host's receipt on whole, so members the host adds (its `messageCount`)
// are allowed and not kept.
export function acceptReceipt(value: unknown): DeliveryReceipt | null {
  if (!isPlainObject(value)) return null;
  const { insertedCount, existingCount, messages } = value;
  const whole = (n: unknown): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 0;
  if (value.schemaVersion !== '1.0.0' || value.status !== 'accepted') return null;
  if (typeof value.conversationId !== 'string' || typeof value.journeyId !== 'string') return null;
  if (!whole(insertedCount) || !whole(existingCount) || insertedCount + existingCount !== 2) return null;
  if (!Array.isArray(messages) || messages.length !== 2) return null;
  const ok = messages.every(
    (m) =>
      isPlainObject(m) &&
      Object.keys(m).every((key) => key === 'id' || key === 'state') &&
      typeof m.id === 'string' &&
      (m.state === 'inserted' || m.state === 'existing'),
  );
  if (!ok) return null;
  const inserted = messages.filter((m) => (m as { state: string }).state === 'inserted').length;
  if (inserted !== insertedCount || messages.length - inserted !== existingCount) return null;
  const { schemaVersion, status, conversationId, journeyId } = value;
  return structuredClone({ schemaVersion, status, conversationId, journeyId, insertedCount, existingCount, messages }) as DeliveryReceipt;
}

export function mergeReceipt(
  conversation: Conversation,
  authority: SettlementAuthority,
  receipt: DeliveryReceipt,
  now: string,
): Conversation {
  const ok =
    turnIdentityMatches(conversation, authority) &&
    receipt.conversationId === authority.solvanConversationId &&
    receipt.journeyId === authority.journeyId &&
    receipt.messages[0].id === authority.harnessUserMessageId &&
    receipt.messages[1].id === authority.harnessAssistantMessageId;
  if (!ok) throw new Error('solvan_append_receipt_authority_mismatch');
  const turn = ledgerTurn(conversation, authority.turnId)!;
  if (
    turn.solvan.state === 'committed' &&
    turn.solvan.userMessageId === authority.harnessUserMessageId &&
    turn.solvan.assistantMessageId === authority.harnessAssistantMessageId
  ) {
    return conversation;
  }
  const messageCount = (conversation.reconciliation.checkpoints.solvan?.messageCount ?? 0) + 2;
  let ledger = noteSolvanUserMessage(conversation.reconciliation, authority.turnId, authority.harnessUserMessageId, now);
  ledger = commitInSolvan(
    ledger,
    authority.turnId,
    { userMessageId: authority.harnessUserMessageId, assistantMessageId: authority.harnessAssistantMessageId, messageCount },
    now,
  );
  return { ...conversation, reconciliation: ledger };
}

// Takes the Solvan commits of a newer copy of the same conversation and
// generation; the messages are never changed.
export function mergeSolvanCommits(target: Conversation, newer: Conversation): Conversation {
  if (target.journeyId !== newer.journeyId || target.id !== newer.id || target.liveIdentity.generation !== newer.liveIdentity.generation) {
    return target;
  }
  let taken = false;
  const turns = target.reconciliation.turns.map((turn) => {
    if (turn.solvan.state === 'committed') return turn;
    const other = newer.reconciliation.turns.find(
      (candidate) =>
        candidate.turnId === turn.turnId &&
        candidate.runId === turn.runId &&
        candidate.harness.userMessageId === turn.harness.userMessageId &&
        candidate.harness.assistantMessageId === turn.harness.assistantMessageId,
    );
    if (other?.solvan.state !== 'committed') return turn;
    taken = true;
    return { ...turn, solvan: { ...other.solvan } };
  });
  if (!taken) return target;
  const own = target.reconciliation.checkpoints.solvan;
  const theirs = newer.reconciliation.checkpoints.solvan;
  const checkpoints =
    theirs && (!own || theirs.messageCount > own.messageCount)
      ? { ...target.reconciliation.checkpoints, solvan: { ...theirs } }
      : target.reconciliation.checkpoints;
  const reconciliation = { ...target.reconciliation, turns, checkpoints };
  return { ...target, reconciliation: { ...reconciliation, classification: classify(reconciliation) } };
}

export type SyncStatus = 'provider_running' | 'projection_pending' | 'solvan_pending' | 'ready' | 'failed';

export function syncStatus(conversation: Conversation, liveRunActive: boolean): SyncStatus {
  if (liveRunActive) return 'provider_running';
  const last = [...conversation.reconciliation.turns].reverse().find((turn) => turn.origin === 'quillmar');
  if (!last) return 'ready';
  const { pi, harness, solvan } = last;
  if (pi.state === 'failed' || harness.state === 'failed') return 'failed';
  if (pi.state === 'committed' && harness.state !== 'committed') return 'projection_pending';
  if (pi.state === 'committed' && harness.state === 'committed') return solvan.state === 'committed' ? 'ready' : 'solvan_pending';
  return 'failed';
}

export function syncStatusBlocksSend(status: SyncStatus): boolean {
  return status === 'provider_running' || status === 'projection_pending';
}

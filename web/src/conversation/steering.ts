// Steering evidence: the corrections the user sent to a running turn, and
// what became of each (queued, delivered, applied by Pi, or never consumed).
import { isPlainObject } from '../state/text';
import type { Conversation } from './model';

export type SteeringStatus = 'pending' | 'accepted' | 'delivered' | 'applied' | 'rejected' | 'terminally_unconsumed';
export type SteeringTerminalReason =
  'cancelled' | 'provider_failed' | 'process_died' | 'settled_without_application' | 'restart_without_process';

export const STEERING_STATUSES: readonly SteeringStatus[] = [
  'pending',
  'accepted',
  'delivered',
  'applied',
  'rejected',
  'terminally_unconsumed',
];
export const TERMINAL_REASONS: readonly SteeringTerminalReason[] = [
  'cancelled',
  'provider_failed',
  'process_died',
  'settled_without_application',
  'restart_without_process',
];

export const STEERING_TRANSITIONS: Readonly<Record<SteeringStatus, readonly SteeringStatus[]>> = {
  pending: ['accepted', 'delivered', 'applied', 'rejected', 'terminally_unconsumed'],
  accepted: ['delivered', 'applied', 'rejected', 'terminally_unconsumed'],
  delivered: ['applied', 'terminally_unconsumed'],
  applied: [],
  rejected: [],
  terminally_unconsumed: ['applied'],
};

const OPEN: readonly SteeringStatus[] = ['pending', 'accepted', 'delivered', 'terminally_unconsumed'];
export const STEERING_TEXT_LIMIT = 16384;
export const STEERING_PER_TURN = 8;
export const STEERING_EVIDENCE_LIMIT = 256;
const REJECTION_LIMIT = 2000;

export interface SteeringEntry {
  schemaVersion: '0.1.0';
  requestId: string;
  sequence: number;
  journeyId: string;
  generation: number;
  runId: string;
  turnId: string;
  assistantMessageId: string;
  text: string;
  status: SteeringStatus;
  createdAt: string;
  updatedAt: string;
  piUserEntryId?: string;
  terminalReason?: SteeringTerminalReason;
  rejectionReason?: string;
}

// The members of the run authority the checks read.
export interface SteeringAuthority {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  solvanConversationId: string;
  runId: string;
  turnId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

const length = (text: string) => [...text].length;

function checkAuthority(conversation: Conversation, authority: SteeringAuthority): void {
  const live = conversation.liveIdentity;
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.turnId === authority.turnId);
  const ok =
    conversation.journeyId === authority.journeyId &&
    conversation.id === authority.threadId &&
    live.generation === authority.generation &&
    live.piSessionId === authority.piSessionId &&
    live.solvanConversationId === authority.solvanConversationId &&
    !!turn &&
    turn.runId === authority.runId &&
    turn.harness.userMessageId === authority.harnessUserMessageId &&
    turn.harness.assistantMessageId === authority.harnessAssistantMessageId;
  if (!ok) throw new Error('steering_authority_mismatch');
}

function entriesOf(conversation: Conversation): SteeringEntry[] {
  return (conversation.steeringEvidence ?? []) as SteeringEntry[];
}

function withEntries(conversation: Conversation, entries: SteeringEntry[]): Conversation {
  return { ...conversation, steeringEvidence: entries };
}

export function stageCorrection(
  conversation: Conversation,
  authority: SteeringAuthority,
  rawText: string,
  now: string,
): { conversation: Conversation; entry: SteeringEntry } {
  checkAuthority(conversation, authority);
  const text = rawText.trim();
  if (length(text) < 1 || length(text) > STEERING_TEXT_LIMIT) throw new Error('steering_text_invalid');
  const ofTurn = entriesOf(conversation).filter((e) => e.runId === authority.runId && e.turnId === authority.turnId);
  if (ofTurn.length >= STEERING_PER_TURN) throw new Error('steering_queue_full');
  const sequence = Math.max(0, ...ofTurn.map((e) => e.sequence)) + 1;
  const entry: SteeringEntry = {
    schemaVersion: '0.1.0',
    requestId: `steer-${authority.runId}-${sequence}`,
    sequence,
    journeyId: authority.journeyId,
    generation: authority.generation,
    runId: authority.runId,
    turnId: authority.turnId,
    assistantMessageId: authority.harnessAssistantMessageId,
    text,
    status: 'pending',
    createdAt: now,
    updatedAt: now,
  };
  return { conversation: withEntries(conversation, [...entriesOf(conversation), entry]), entry };
}

export interface CorrectionMove {
  requestId: string;
  next: SteeringStatus;
  piUserEntryId?: string;
  terminalReason?: SteeringTerminalReason;
  rejectionReason?: string;
}

export function moveCorrection(conversation: Conversation, authority: SteeringAuthority, move: CorrectionMove, now: string): Conversation {
  checkAuthority(conversation, authority);
  const entries = entriesOf(conversation);
  const index = entries.findIndex((e) => e.requestId === move.requestId);
  if (index < 0) throw new Error('steering_request_missing');
  const entry = entries[index]!;
  if (entry.runId !== authority.runId || entry.turnId !== authority.turnId) throw new Error('steering_authority_mismatch');
  if (!STEERING_TRANSITIONS[entry.status].includes(move.next)) throw new Error('steering_transition_invalid');
  let next: SteeringEntry = { ...entry, status: move.next, updatedAt: now };
  if (move.next === 'applied') {
    if (!move.piUserEntryId) throw new Error('steering_application_evidence_required');
    const { terminalReason: _cleared, ...rest } = next;
    next = { ...rest, piUserEntryId: move.piUserEntryId };
  }
  if (move.terminalReason !== undefined && move.next !== 'applied') next.terminalReason = move.terminalReason;
  if (move.next === 'rejected' && move.rejectionReason !== undefined) {
    next.rejectionReason = [...move.rejectionReason].slice(0, REJECTION_LIMIT).join('');
  }
  const changed = [...entries];
  changed[index] = next;
  return withEntries(conversation, changed);
}

// Pi's queue still holds these texts: the newest entries holding a queued
// copy stay; the other pending or accepted entries of the run were delivered.
export function deliveredByQueue(conversation: Conversation, runId: string, queued: string[], now: string): Conversation {
  const left = [...queued];
  const entries = [...entriesOf(conversation)];
  const order = entries
    .map((entry, index) => ({ entry, index }))
    .filter(({ entry }) => entry.runId === runId && (entry.status === 'pending' || entry.status === 'accepted'))
    .sort((a, b) => b.entry.sequence - a.entry.sequence);
  let moved = false;
  for (const { entry, index } of order) {
    const copy = left.indexOf(entry.text);
    if (copy >= 0) {
      left.splice(copy, 1);
      continue;
    }
    entries[index] = { ...entry, status: 'delivered', updatedAt: now };
    moved = true;
  }
  return moved ? withEntries(conversation, entries) : conversation;
}

export interface PiUserEntry {
  userEntryId: string;
  userText: string;
  recordedAt: string;
}

// A Pi user entry carrying a correction's text, recorded after it was
// staged and claimed by no other, applies the lowest open one of that text.
export function appliedByPiEntries(conversation: Conversation, runId: string, userEntries: PiUserEntry[]): Conversation {
  const entries = [...entriesOf(conversation)];
  const claimed = new Set(entries.map((e) => e.piUserEntryId).filter((id): id is string => !!id));
  const open = () =>
    entries
      .map((entry, index) => ({ entry, index }))
      .filter(({ entry }) => entry.runId === runId && OPEN.includes(entry.status))
      .sort((a, b) => a.entry.sequence - b.entry.sequence);
  let moved = false;
  for (const { index } of open()) {
    const entry = entries[index]!;
    if (!OPEN.includes(entry.status)) continue;
    const match = userEntries.find(
      (user) =>
        user.userText === entry.text && !claimed.has(user.userEntryId) && Date.parse(user.recordedAt) >= Date.parse(entry.createdAt),
    );
    if (!match) continue;
    const target = open().find((candidate) => candidate.entry.text === entry.text);
    if (!target) continue;
    claimed.add(match.userEntryId);
    const { terminalReason: _cleared, ...rest } = target.entry;
    entries[target.index] = { ...rest, status: 'applied', piUserEntryId: match.userEntryId, updatedAt: match.recordedAt };
    moved = true;
  }
  return moved ? withEntries(conversation, entries) : conversation;
}

export function closeRunCorrections(conversation: Conversation, runId: string, reason: SteeringTerminalReason, now: string): Conversation {
  let moved = false;
  const entries = entriesOf(conversation).map((entry) => {
    if (entry.runId !== runId || !['pending', 'accepted', 'delivered'].includes(entry.status)) return entry;
    moved = true;
    return { ...entry, status: 'terminally_unconsumed' as const, terminalReason: reason, updatedAt: now };
  });
  return moved ? withEntries(conversation, entries) : conversation;
}

const isText = (value: unknown): value is string => typeof value === 'string';
const isWhole = (value: unknown, min: number, max = Number.MAX_SAFE_INTEGER): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;

function validEntry(value: unknown, conversation: Conversation): value is SteeringEntry {
  if (!isPlainObject(value)) return false;
  const e = value;
  const shapes =
    e.schemaVersion === '0.1.0' &&
    isText(e.requestId) &&
    length(e.requestId) >= 1 &&
    length(e.requestId) <= 256 &&
    isWhole(e.sequence, 1, STEERING_PER_TURN) &&
    e.journeyId === conversation.journeyId &&
    e.generation === conversation.liveIdentity.generation &&
    isText(e.runId) &&
    isText(e.turnId) &&
    isText(e.assistantMessageId) &&
    isText(e.text) &&
    e.text === e.text.trim() &&
    length(e.text) >= 1 &&
    length(e.text) <= STEERING_TEXT_LIMIT &&
    STEERING_STATUSES.includes(e.status as SteeringStatus) &&
    isText(e.createdAt) &&
    isText(e.updatedAt) &&
    (e.piUserEntryId === undefined || isText(e.piUserEntryId)) &&
    (e.terminalReason === undefined || TERMINAL_REASONS.includes(e.terminalReason as SteeringTerminalReason)) &&
    (e.rejectionReason === undefined || (isText(e.rejectionReason) && length(e.rejectionReason) <= REJECTION_LIMIT));
  if (!shapes) return false;
  const turn = conversation.reconciliation.turns.find((t) => t.turnId === e.turnId && t.runId === e.runId);
  return (
    !!turn &&
    turn.harness.assistantMessageId === e.assistantMessageId &&
    conversation.messages.some((m) => m.id === e.assistantMessageId && m.role === 'assistant')
  );
}

// Invalid entries are dropped, not the document; nothing left is no evidence.
export function readSteeringEvidence(value: unknown, conversation: Conversation): SteeringEntry[] | undefined {
  if (!Array.isArray(value) || value.length > STEERING_EVIDENCE_LIMIT) return undefined;
  const seenRequests = new Set<string>();
  const seenSequences = new Set<string>();
  const kept: SteeringEntry[] = [];
  for (const entry of value) {
    if (!validEntry(entry, conversation)) continue;
    const sequenceKey = `${entry.runId}\u0000${entry.sequence}`;
    if (seenRequests.has(entry.requestId) || seenSequences.has(sequenceKey)) continue;
    seenRequests.add(entry.requestId);
    seenSequences.add(sequenceKey);
    kept.push(entry);
  }
  kept.sort((a, b) => a.sequence - b.sequence);
  return kept.length ? kept : undefined;
}

// Rebuilds a conversation's visible messages from the core's inspection of
// its Pi session and merges them with the stored conversation: stored ids,
// attachments, evidence and receipts survive; text, tool activity,
// chapters, models and personas come from the session.
import type { Conversation, ConversationMessage } from '../conversation/model';
import type { LedgerTurn } from '../conversation/ledger';
import type { SteeringEntry } from '../conversation/steering';
import { isPlainObject } from '../state/text';
import { normaliseAssistantResponse } from '../turn/normalise';
import { chapterTitle } from './chapters';

export interface TranscriptEntry {
  entryId: string;
  role: string;
  visibleText: string;
  timestamp: string;
  nativeContent?: unknown;
  provider?: string;
  model?: string;
  solvanPersona?: string;
  toolCallId?: string;
  isError?: boolean;
  stopReason?: string;
  errorMessage?: string;
}

export interface ChapterClosure {
  firstKeptEntryId: string;
  summaryHead?: string;
  closedAt?: string;
}

export interface TranscriptInspection {
  schemaVersion: '0.1.0';
  entries: TranscriptEntry[];
  chapterClosures: ChapterClosure[];
  leafEntryId?: string | null;
  incompleteUserEntryId?: string | null;
  leafIsCompaction?: boolean;
  compactionCount?: number;
  window?: { omittedChapterCount?: number };
}

export const INSPECTION_INVALID = 'pi_surface_inspection_invalid';
export const METADATA_CONFLICT = 'pi_surface_metadata_conflict';

// The inspection's members the merge relies on; anything else fails.
export function readInspection(value: unknown): TranscriptInspection {
  const fail = (): never => {
    throw new Error(INSPECTION_INVALID);
  };
  if (!isPlainObject(value) || value.schemaVersion !== '0.1.0' || !Array.isArray(value.entries)) fail();
  const inspection = value as Record<string, unknown>;
  const seen = new Set<string>();
  for (const entry of inspection.entries as unknown[]) {
    if (!isPlainObject(entry) || typeof entry.entryId !== 'string' || entry.entryId === '') fail();
    const e = entry as Record<string, unknown>;
    if (typeof e.role !== 'string' || typeof e.visibleText !== 'string' || typeof e.timestamp !== 'string') fail();
    if (seen.has(e.entryId as string)) fail();
    seen.add(e.entryId as string);
  }
  const closures = Array.isArray(inspection.chapterClosures)
    ? (inspection.chapterClosures as unknown[]).filter(
        (c): c is ChapterClosure => isPlainObject(c) && typeof c.firstKeptEntryId === 'string',
      )
    : [];
  return { ...(inspection as unknown as TranscriptInspection), chapterClosures: closures };
}

type Block = { kind: 'thinking'; text: string } | { kind: 'toolCall'; id: string; name: string; arguments?: unknown };

const blockCache = new WeakMap<TranscriptEntry, Block[]>();

function nativeBlocks(entry: TranscriptEntry): Block[] {
  const cached = blockCache.get(entry);
  if (cached) return cached;
  const blocks = readBlocks(entry);
  blockCache.set(entry, blocks);
  return blocks;
}

function readBlocks(entry: TranscriptEntry): Block[] {
  if (!Array.isArray(entry.nativeContent)) return [];
  const blocks: Block[] = [];
  for (const part of entry.nativeContent) {
    if (!isPlainObject(part)) continue;
    if (part.type === 'thinking' && typeof part.thinking === 'string' && part.thinking.trim() !== '') {
      blocks.push({ kind: 'thinking', text: part.thinking });
    } else if (
      part.type === 'toolCall' &&
      typeof part.id === 'string' &&
      part.id !== '' &&
      typeof part.name === 'string' &&
      part.name !== ''
    ) {
      blocks.push(
        part.arguments !== undefined
          ? { kind: 'toolCall', id: part.id, name: part.name, arguments: part.arguments }
          : { kind: 'toolCall', id: part.id, name: part.name },
      );
    }
  }
  return blocks;
}

const SUMMARY_LIMIT = 8192;
const RUN_REASONING_LIMIT = 65_536;

export interface ReconstructedAction {
  status: 'completed' | 'cancelled' | 'failed';
  operations: { id: string; name: string; arguments?: unknown; status: 'completed' | 'failed' | 'interrupted' }[];
  reasoningSummaries: { id: string; content: string; status: 'completed'; truncated?: true; elided?: true }[];
  activityOrder: { type: 'operation' | 'reasoning_summary'; id: string }[];
}

function reconstruct(
  messageId: string,
  blocks: Block[],
  status: ReconstructedAction['status'],
  toolResults: Map<string, boolean>,
): ReconstructedAction {
  const action: ReconstructedAction = { status, operations: [], reasoningSummaries: [], activityOrder: [] };
  let budget = RUN_REASONING_LIMIT;
  for (const block of blocks) {
    if (block.kind === 'toolCall') {
      const result = toolResults.get(block.id);
      const operation: ReconstructedAction['operations'][number] = {
        id: block.id,
        name: block.name,
        status: result === undefined ? 'interrupted' : result ? 'failed' : 'completed',
      };
      if (block.arguments !== undefined) operation.arguments = block.arguments;
      action.operations.push(operation);
      action.activityOrder.push({ type: 'operation', id: block.id });
    } else {
      const id = `${messageId}:thinking:${action.reasoningSummaries.length + 1}`;
      const allowed = Math.min(SUMMARY_LIMIT, budget);
      const summary: ReconstructedAction['reasoningSummaries'][number] = {
        id,
        content: block.text.slice(0, allowed),
        status: 'completed',
      };
      if (allowed === 0) summary.elided = true;
      else if (block.text.length > allowed) summary.truncated = true;
      budget -= summary.content.length;
      action.reasoningSummaries.push(summary);
      action.activityOrder.push({ type: 'reasoning_summary', id });
    }
  }
  return action;
}

function timeOf(text: string | undefined): number {
  const parsed = text === undefined ? Number.NaN : Date.parse(text);
  return Number.isNaN(parsed) ? Number.NaN : parsed;
}

// Steering entries: Pi user entries that carried corrections, unless the
// entry is another turn's own user entry or two corrections claim it.
function steeringEntries(conversation: Conversation): Set<string> {
  const claims = new Map<string, SteeringEntry[]>();
  for (const entry of (conversation.steeringEvidence ?? []) as SteeringEntry[]) {
    if (!entry.piUserEntryId) continue;
    claims.set(entry.piUserEntryId, [...(claims.get(entry.piUserEntryId) ?? []), entry]);
  }
  const result = new Set<string>();
  for (const [entryId, corrections] of claims) {
    if (corrections.length > 1) continue;
    const owner = conversation.reconciliation.turns.find((turn) => turn.pi.userEntryId === entryId);
    if (owner && owner.turnId !== corrections[0]!.turnId) continue;
    result.add(entryId);
  }
  return result;
}

interface Anchor {
  messageId: string;
  role: 'user' | 'assistant';
}

class Anchors {
  readonly byEntry = new Map<string, Anchor>();
  readonly usedMessages = new Set<string>();

  set(entryId: string, messageId: string | undefined, role: Anchor['role']): void {
    if (!messageId) return;
    const existing = this.byEntry.get(entryId);
    if (existing) {
      if (existing.messageId !== messageId || existing.role !== role) throw new Error(METADATA_CONFLICT);
      return;
    }
    this.byEntry.set(entryId, { messageId, role });
    this.usedMessages.add(messageId);
  }
}

function hasToolCall(entry: TranscriptEntry): boolean {
  return nativeBlocks(entry).some((block) => block.kind === 'toolCall');
}

function visibleAnswer(entry: TranscriptEntry): boolean {
  return entry.role === 'assistant' && entry.visibleText.trim() !== '' && !hasToolCall(entry);
}

// Matches attempts (a user entry and what followed it) to ledger turns by
// time: a turn started not after the user entry and after the last entry
// before it.
function matchByTime(
  entries: TranscriptEntry[],
  steering: Set<string>,
  candidates: LedgerTurn[],
  answerOf: 'unanswered' | 'answered',
  onMatch: (turn: LedgerTurn, user: TranscriptEntry, answer: TranscriptEntry | undefined) => void,
): void {
  if (candidates.length === 0) return;
  const matched = new Set<string>();
  let lastTime: number | undefined;
  let open: { user: TranscriptEntry; before: number | undefined; answer: TranscriptEntry | undefined; answered: boolean } | undefined;
  const close = () => {
    if (!open) return;
    const wanted = answerOf === 'answered' ? open.answer !== undefined : !open.answered;
    if (!wanted) return;
    const at = timeOf(open.user.timestamp);
    const before = open.before;
    const turn = candidates.find((candidate) => {
      if (matched.has(candidate.turnId)) return false;
      const started = timeOf(candidate.startedAt);
      return !Number.isNaN(started) && started <= at && (before === undefined || started > before);
    });
    if (!turn) return;
    matched.add(turn.turnId);
    onMatch(turn, open.user, open.answer);
  };
  for (const entry of entries) {
    if (entry.role === 'user' && !steering.has(entry.entryId)) {
      close();
      open = { user: entry, before: lastTime, answer: undefined, answered: false };
    } else if (open && entry.role === 'assistant' && visibleAnswer(entry)) {
      open.answered = true;
      open.answer = entry;
    } else if (open && entry.role === 'toolResult') {
      open.answered = false;
      open.answer = undefined;
    }
    if (entry.role !== 'system') {
      const t = timeOf(entry.timestamp);
      if (!Number.isNaN(t)) lastTime = t;
    }
  }
  close();
}

export function mergeTranscript(conversation: Conversation, raw: unknown): Conversation {
  const inspection = readInspection(raw);
  const { entries } = inspection;
  const turns = conversation.reconciliation.turns;
  const steering = steeringEntries(conversation);
  const anchors = new Anchors();
  const position = new Map(entries.map((entry, index) => [entry.entryId, index]));

  // 1. Anchors from the ledger.
  for (const turn of turns) {
    const { userEntryId, assistantEntryId } = turn.pi;
    if (userEntryId && !steering.has(userEntryId)) anchors.set(userEntryId, turn.harness.userMessageId, 'user');
    if (assistantEntryId) anchors.set(assistantEntryId, turn.harness.assistantMessageId, 'assistant');
    if (userEntryId && steering.has(userEntryId) && assistantEntryId && position.has(assistantEntryId)) {
      for (let index = position.get(assistantEntryId)! - 1; index >= 0; index -= 1) {
        const entry = entries[index];
        if (entry!.role === 'user' && !steering.has(entry!.entryId)) {
          anchors.set(entry!.entryId, turn.harness.userMessageId, 'user');
          break;
        }
      }
    }
  }

  // 2. Interrupted attempts.
  const interrupted = new Map<string, LedgerTurn>();
  const failedTurns = turns.filter((turn) => turn.pi.state === 'failed');
  matchByTime(entries, steering, failedTurns, 'unanswered', (turn, user) => {
    interrupted.set(user.entryId, turn);
    anchors.set(user.entryId, turn.harness.userMessageId, 'user');
  });

  // 3. Unsettled exchanges.
  const pendingTurns = turns.filter((turn) => turn.pi.state === 'pending' && turn.harness.userMessageId && turn.harness.assistantMessageId);
  matchByTime(entries, steering, pendingTurns, 'answered', (turn, user, answer) => {
    const { userMessageId, assistantMessageId } = turn.harness;
    if (!answer || anchors.byEntry.has(user.entryId) || anchors.byEntry.has(answer.entryId)) return;
    if (anchors.usedMessages.has(userMessageId!) || anchors.usedMessages.has(assistantMessageId!)) return;
    anchors.set(user.entryId, userMessageId, 'user');
    anchors.set(answer.entryId, assistantMessageId, 'assistant');
  });

  // 4 to 6. The rebuild.
  const toolResults = new Map<string, boolean>();
  for (const entry of entries) {
    if (entry.role === 'toolResult' && entry.toolCallId) toolResults.set(entry.toolCallId, entry.isError === true);
  }
  const closures = new Map(inspection.chapterClosures.map((closure) => [closure.firstKeptEntryId, closure]));
  const storedMessages = new Map(conversation.messages.map((message) => [message.id, message]));
  const evidence = (conversation.terminalAgentActionEvidence ?? {}) as Record<string, { interruptedFragment?: unknown }>;
  const corrections = (conversation.steeringEvidence ?? []) as SteeringEntry[];

  const messages: ConversationMessage[] = [];
  const produced = new Set<string>();
  const chapterDividers: Record<string, { title: string; closedAt?: string }> = {};
  const responseModels: Record<string, { provider: string; model: string }> = {};
  const responsePersonas: Record<string, string> = {};
  const reconstructed: Record<string, ReconstructedAction> = {};
  const interruptedFragments: Record<string, string> = {};
  const correctionAnchors: Record<string, string> = {};
  const trail = new Set<string>();

  let pendingDivider: { title: string; closedAt?: string } | undefined;
  let pendingBlocks: Block[] = [];
  let firstBlock: TranscriptEntry | undefined;
  let remembered: { id: string; blocks: Block[] }[] = [];
  let currentUser: TranscriptEntry | undefined;
  let persona: string | undefined;

  const attachDivider = (id: string) => {
    if (pendingDivider) chapterDividers[id] = pendingDivider;
    pendingDivider = undefined;
  };

  const closeTurn = () => {
    const turn = currentUser ? interrupted.get(currentUser.entryId) : undefined;
    if (turn) {
      const status = turn.pi.failureCode?.includes('cancelled') ? 'cancelled' : 'failed';
      for (const { id, blocks } of remembered) {
        trail.add(id);
        const action = reconstruct(id, blocks, status, toolResults);
        if (action.operations.length > 0 || action.reasoningSummaries.length > 0) reconstructed[id] = action;
      }
      const assistantId = turn.harness.assistantMessageId;
      const fragment = assistantId ? evidence[assistantId]?.interruptedFragment : undefined;
      const corrected = !!assistantId && corrections.some((entry) => entry.assistantMessageId === assistantId);
      if (pendingBlocks.length > 0 || typeof fragment === 'string' || corrected) {
        const id = firstBlock ? `pi-${firstBlock.entryId}` : `pi-interrupted-${currentUser?.entryId ?? turn.turnId}`;
        if (produced.has(id)) throw new Error(METADATA_CONFLICT);
        produced.add(id);
        messages.push({
          id,
          role: 'assistant',
          content: '',
          createdAt: firstBlock?.timestamp ?? currentUser?.timestamp ?? conversation.createdAt,
        });
        if (pendingBlocks.length > 0) reconstructed[id] = reconstruct(id, pendingBlocks, status, toolResults);
        if (typeof fragment === 'string') interruptedFragments[id] = fragment;
        if (corrected && assistantId) correctionAnchors[assistantId] = id;
        attachDivider(id);
      }
    } else {
      for (const { id, blocks } of remembered) {
        if (blocks.some((block) => block.kind === 'thinking')) reconstructed[id] = reconstruct(id, blocks, 'completed', toolResults);
      }
    }
    remembered = [];
    pendingBlocks = [];
    firstBlock = undefined;
  };

  for (const entry of entries) {
    const closure = closures.get(entry.entryId);
    if (closure) {
      pendingDivider = { title: chapterTitle(closure.summaryHead) };
      if (closure.closedAt) pendingDivider.closedAt = closure.closedAt;
    }
    if (entry.role === 'assistant') {
      const blocks = nativeBlocks(entry);
      if (blocks.length > 0 && !firstBlock) firstBlock = entry;
      pendingBlocks.push(...blocks);
    }
    const isUser = entry.role === 'user';
    if (isUser && !steering.has(entry.entryId)) {
      closeTurn();
      currentUser = entry;
      persona = entry.solvanPersona;
    }
    if ((isUser && steering.has(entry.entryId)) || (!isUser && entry.role !== 'assistant') || entry.visibleText.trim() === '') continue;

    const role = entry.role as 'user' | 'assistant';
    const anchor = anchors.byEntry.get(entry.entryId);
    let id = anchor && anchor.role === role ? anchor.messageId : `pi-${entry.entryId}`;
    if (produced.has(id)) id = `pi-${entry.entryId}`;
    if (produced.has(id)) throw new Error(METADATA_CONFLICT);
    produced.add(id);
    const stored = storedMessages.get(id);
    const message: ConversationMessage = {
      id,
      role,
      content: role === 'assistant' ? normaliseAssistantResponse(entry.visibleText).text : entry.visibleText,
      createdAt: entry.timestamp || stored?.createdAt || conversation.createdAt,
    };
    if (role === 'user' && stored?.attachments) message.attachments = stored.attachments;
    if (role === 'assistant') {
      if (!evidence[id]) remembered.push({ id, blocks: pendingBlocks });
      pendingBlocks = [];
      if (entry.provider && entry.model) responseModels[id] = { provider: entry.provider, model: entry.model };
      if (persona) responsePersonas[id] = persona;
    }
    attachDivider(id);
    messages.push(message);
  }
  closeTurn();

  // 7. Comment roles.
  const agentCommentRoles: Record<string, 'trail'> = {};
  messages.forEach((message, index) => {
    const next = messages[index + 1];
    if (message.role === 'assistant' && next?.role === 'assistant') agentCommentRoles[message.id] = 'trail';
    if (trail.has(message.id) && message.content.trim() !== '') agentCommentRoles[message.id] = 'trail';
  });

  // 8. The result.
  const merged: Conversation = { ...conversation, messages };
  if (conversation.terminalAgentActionEvidence) {
    merged.terminalAgentActionEvidence = Object.fromEntries(
      Object.entries(conversation.terminalAgentActionEvidence).filter(([key]) => produced.has(key)),
    );
  }
  const some = (record: Record<string, unknown>) => Object.keys(record).length > 0;
  if (some(agentCommentRoles)) merged.agentCommentRoles = agentCommentRoles;
  if (some(reconstructed)) merged.reconstructedAgentActions = reconstructed;
  if (some(responseModels)) merged.responseModels = responseModels;
  if (some(chapterDividers)) merged.chapterDividers = chapterDividers;
  const optional: [keyof Conversation, Record<string, unknown>][] = [
    ['interruptedFragments', interruptedFragments],
    ['correctionAnchors', correctionAnchors],
    ['responsePersonas', responsePersonas],
  ];
  for (const [member, record] of optional) {
    if (some(record)) (merged as unknown as Record<string, unknown>)[member] = record;
    else delete (merged as unknown as Record<string, unknown>)[member];
  }
  return merged;
}

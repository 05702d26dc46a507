// The page's record of one thread generation's conversation, its live
// identity and the stored document the core keeps for it.
import { emptyLedger, type LedgerAuthority, type ReconciliationLedger } from './ledger';

export interface ConversationMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  createdAt: string;
  attachments?: unknown[];
}

export interface LiveIdentity {
  schemaVersion: '0.1.0';
  journeyId: string;
  harnessConversationId: string;
  piSessionId: string;
  piSessionFile?: string;
  solvanConversationId?: string;
  activationReceiptActivatedAt?: string;
  generation: number;
  origin: 'new';
}

export interface ContextUsage {
  tokens: number | null;
  contextWindow: number | null;
  percent: number | null;
  estimated?: boolean;
}

export interface AuthoritativeContextStats {
  piSessionId: string;
  generation: number;
  providerModel: string;
  capturedAt: string;
  usage: ContextUsage;
}

export interface CertifiedSolvanMode {
  mode: null | 'solvan' | 'builder' | 'explorer' | 'soul';
  certifiedAt: string;
  sourceId: string;
}

export interface Conversation {
  id: string;
  journeyId: string;
  createdAt: string;
  messages: ConversationMessage[];
  liveIdentity: LiveIdentity;
  reconciliation: ReconciliationLedger;
  authoritativeContextStats?: AuthoritativeContextStats;
  certifiedSolvanMode?: CertifiedSolvanMode;
  terminalAgentActionEvidence?: Record<string, unknown>;
  steeringEvidence?: unknown[];
  importedActivity?: unknown;
  // Recomputed on every load, never stored.
  reconstructedAgentActions?: unknown;
  responseModels?: unknown;
  responsePersonas?: unknown;
  chapterDividers?: unknown;
  agentCommentRoles?: unknown;
  interruptedFragments?: unknown;
  correctionAnchors?: unknown;
}

export const PAGE_ONLY_MEMBERS = [
  'reconstructedAgentActions',
  'responseModels',
  'responsePersonas',
  'chapterDividers',
  'agentCommentRoles',
  'interruptedFragments',
  'correctionAnchors',
] as const;

export const STORED_SCHEMA_VERSION = '0.9.0';

export interface StoredConversation {
  schemaVersion: typeof STORED_SCHEMA_VERSION;
  conversation: Conversation;
  savedAt: string;
}

// A thread's ready active generation, as the page reads it.
export interface ReadyGeneration {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile?: string;
  solvanConversationId?: string;
  activatedAt?: string;
}

export const OPENING_MESSAGE: ConversationMessage = {
  id: 'assistant-opening',
  role: 'assistant',
  content: 'How can I help you?',
  createdAt: '2026-08-21T00:00:00.000Z',
};

function optional<K extends string, V>(key: K, value: V | undefined): Partial<Record<K, V>> {
  return value === undefined ? {} : ({ [key]: value } as Record<K, V>);
}

export function liveIdentityOf(generation: ReadyGeneration): LiveIdentity {
  return {
    schemaVersion: '0.1.0',
    journeyId: generation.journeyId,
    harnessConversationId: generation.threadId,
    piSessionId: generation.piSessionId,
    ...optional('piSessionFile', generation.piSessionFile),
    ...optional('solvanConversationId', generation.solvanConversationId),
    ...optional('activationReceiptActivatedAt', generation.activatedAt),
    generation: generation.generation,
    origin: 'new',
  };
}

export function ledgerAuthorityOf(identity: LiveIdentity): LedgerAuthority {
  return {
    journeyId: identity.journeyId,
    harnessConversationId: identity.harnessConversationId,
    piSessionId: identity.piSessionId,
    generation: identity.generation,
    ...optional('solvanConversationId', identity.solvanConversationId),
  };
}

// Before any thread is known.
export function pageOnlyConversation(journeyId: string, now: string): Conversation {
  const id = `journey-conversation-${journeyId}-${now}`;
  const liveIdentity: LiveIdentity = {
    schemaVersion: '0.1.0',
    journeyId,
    harnessConversationId: id,
    piSessionId: `quillmar-${journeyId}`,
    generation: 0,
    origin: 'new',
  };
  return {
    id,
    journeyId,
    createdAt: now,
    messages: [{ ...OPENING_MESSAGE }],
    liveIdentity,
    reconciliation: emptyLedger(ledgerAuthorityOf(liveIdentity), now),
  };
}

export function freshConversation(generation: ReadyGeneration, now: string): Conversation {
  const liveIdentity = liveIdentityOf(generation);
  return {
    id: generation.threadId,
    journeyId: generation.journeyId,
    createdAt: now,
    messages: [],
    liveIdentity,
    reconciliation: emptyLedger(ledgerAuthorityOf(liveIdentity), now),
  };
}

export function matchesGeneration(conversation: Conversation, generation: ReadyGeneration): boolean {
  const live = conversation.liveIdentity;
  return (
    conversation.journeyId === generation.journeyId &&
    live.harnessConversationId === generation.threadId &&
    live.generation === generation.generation &&
    live.piSessionId === generation.piSessionId &&
    live.piSessionFile === generation.piSessionFile &&
    live.solvanConversationId === generation.solvanConversationId &&
    live.activationReceiptActivatedAt === generation.activatedAt
  );
}

// The conversation a thread shows: the stored one when it is of the ready
// generation, else a fresh one; without a ready generation the page's own.
export function chooseConversation(
  journeyId: string,
  generation: ReadyGeneration | undefined,
  stored: Conversation | undefined,
  now: string,
): Conversation {
  if (!generation) return pageOnlyConversation(journeyId, now);
  return stored && matchesGeneration(stored, generation) ? stored : freshConversation(generation, now);
}

export function storedDocument(conversation: Conversation, savedAt: string): StoredConversation {
  const stored: Record<string, unknown> = { ...conversation };
  for (const member of PAGE_ONLY_MEMBERS) delete stored[member];
  return { schemaVersion: STORED_SCHEMA_VERSION, conversation: stored as unknown as Conversation, savedAt };
}

export function storedDocumentText(conversation: Conversation, savedAt: string): string {
  return JSON.stringify(storedDocument(conversation, savedAt), null, 2);
}

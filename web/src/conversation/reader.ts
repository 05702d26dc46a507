// The reader of a stored conversation document of versions "0.5.0" to
// "0.9.0": a document that breaks any rule counts as absent; what it keeps
// comes back as a "0.9.0" document.
import { isPlainObject } from '../state/text';
import { checkProvenance, isFileAttachmentOf } from './attachments';
import { readTerminalEvidence } from './evidence';
import {
  classify,
  CLASSIFICATIONS,
  PLANE_STATES,
  REASON_CODES,
  type Checkpoints,
  type LedgerTurn,
  type ReasonCode,
  type ReconciliationLedger,
} from './ledger';
import { STORED_SCHEMA_VERSION, type Conversation, type ConversationMessage, type LiveIdentity, type StoredConversation } from './model';
import { readSteeringEvidence } from './steering';

export const READABLE_VERSIONS = ['0.5.0', '0.6.0', '0.7.0', '0.8.0', '0.9.0'] as const;
export const FALLBACK_SAVED_AT = '1970-01-01T00:00:00.000Z';

type Json = Record<string, unknown>;

const isText = (value: unknown): value is string => typeof value === 'string';
const nonBlank = (value: unknown): value is string => isText(value) && value.trim() !== '';
const isWhole = (value: unknown, min = 0): value is number => typeof value === 'number' && Number.isInteger(value) && value >= min;
const absentOr = (value: unknown, check: (v: unknown) => boolean) => value === undefined || check(value);

function versionAtLeast(version: string, minimum: string): boolean {
  return READABLE_VERSIONS.indexOf(version as never) >= READABLE_VERSIONS.indexOf(minimum as never);
}

class Refused extends Error {}

function readMessage(value: unknown, version: string, journeyId: string): ConversationMessage {
  if (!isPlainObject(value)) throw new Refused('message');
  const { id, role, content, createdAt, attachments } = value;
  if (!isText(id) || (role !== 'user' && role !== 'assistant') || !isText(content) || !isText(createdAt)) {
    throw new Refused('message');
  }
  if (attachments !== undefined && !Array.isArray(attachments)) throw new Refused('attachments');
  const message: ConversationMessage = { id, role, content, createdAt };
  if (Array.isArray(attachments) && attachments.length > 0) {
    if (version === '0.5.0') throw new Refused('Legacy conversations cannot carry attachments.');
    for (const attachment of attachments) {
      if (isPlainObject(attachment) && attachment.schemaVersion === '0.2.0') {
        if (!versionAtLeast(version, '0.7.0')) throw new Refused('File references require conversation schema 0.7.0 or newer.');
        if (!isFileAttachmentOf(attachment, journeyId)) throw new Refused('file attachment');
      } else {
        checkProvenance(attachment, journeyId);
      }
    }
    message.attachments = attachments;
  }
  return message;
}

function readLiveIdentity(value: unknown, conversation: { id: string; journeyId: string }): LiveIdentity {
  if (!isPlainObject(value)) throw new Refused('live identity');
  const v = value;
  const ok =
    v.schemaVersion === '0.1.0' &&
    v.journeyId === conversation.journeyId &&
    v.harnessConversationId === conversation.id &&
    isText(v.piSessionId) &&
    isWhole(v.generation, 1) &&
    v.origin === 'new' &&
    isText(v.solvanConversationId) &&
    isText(v.activationReceiptActivatedAt) &&
    absentOr(v.piSessionFile, isText);
  if (!ok) throw new Refused('live identity');
  return {
    schemaVersion: '0.1.0',
    journeyId: conversation.journeyId,
    harnessConversationId: conversation.id,
    piSessionId: v.piSessionId as string,
    ...(isText(v.piSessionFile) ? { piSessionFile: v.piSessionFile } : {}),
    solvanConversationId: v.solvanConversationId as string,
    activationReceiptActivatedAt: v.activationReceiptActivatedAt as string,
    generation: v.generation as number,
    origin: 'new',
  };
}

function checkCheckpoints(value: unknown, live: LiveIdentity): void {
  if (!isPlainObject(value)) throw new Refused('checkpoints');
  const { harness, pi, solvan } = value;
  if (harness !== undefined) {
    if (!isPlainObject(harness) || !nonBlank(harness.lastMessageId) || !nonBlank(harness.lastTurnId) || !isWhole(harness.messageCount)) {
      throw new Refused('harness checkpoint');
    }
  }
  if (pi !== undefined) {
    if (!isPlainObject(pi) || !nonBlank(pi.leafEntryId) || !isWhole(pi.entryCount) || !absentOr(pi.sessionFile, nonBlank)) {
      throw new Refused('pi checkpoint');
    }
  }
  if (solvan !== undefined) {
    const ok =
      isPlainObject(solvan) &&
      nonBlank(solvan.conversationId) &&
      nonBlank(solvan.lastMessageId) &&
      isWhole(solvan.messageCount) &&
      absentOr(solvan.updatedAt, isText) &&
      solvan.conversationId === live.solvanConversationId;
    if (!ok) throw new Refused('solvan checkpoint');
  }
}

function checkPlane(plane: unknown, name: 'harness' | 'pi' | 'solvan'): void {
  if (!isPlainObject(plane) || !PLANE_STATES.includes(plane.state as never)) throw new Refused('plane');
  if (plane.state === 'failed' && !nonBlank(plane.failureCode)) throw new Refused('failed plane');
  if (plane.state !== 'committed') return;
  const ids = name === 'pi' ? ['userEntryId', 'assistantEntryId', 'leafEntryId'] : ['userMessageId', 'assistantMessageId'];
  if (!ids.every((member) => nonBlank(plane[member]))) throw new Refused('committed plane');
}

function checkLedger(value: unknown, live: LiveIdentity): ReconciliationLedger {
  if (!isPlainObject(value) || value.schemaVersion !== '0.1.0') throw new Refused('ledger');
  const authority = value.authority;
  const authorityOk =
    isPlainObject(authority) &&
    nonBlank(authority.journeyId) &&
    nonBlank(authority.harnessConversationId) &&
    nonBlank(authority.piSessionId) &&
    isWhole(authority.generation) &&
    absentOr(authority.solvanConversationId, nonBlank) &&
    authority.journeyId === live.journeyId &&
    authority.harnessConversationId === live.harnessConversationId &&
    authority.piSessionId === live.piSessionId &&
    authority.generation === live.generation &&
    authority.solvanConversationId === live.solvanConversationId;
  if (!authorityOk) throw new Refused('ledger authority');
  checkCheckpoints(value.checkpoints, live);
  if (!Array.isArray(value.turns)) throw new Refused('turns');
  const seen = new Set<string>();
  for (const turn of value.turns) {
    const ok =
      isPlainObject(turn) &&
      nonBlank(turn.turnId) &&
      isText(turn.startedAt) &&
      absentOr(turn.runId, nonBlank) &&
      turn.origin === 'quillmar';
    if (!ok || seen.has(turn.turnId as string)) throw new Refused('turn');
    seen.add(turn.turnId as string);
    checkPlane(turn.harness, 'harness');
    checkPlane(turn.pi, 'pi');
    checkPlane(turn.solvan, 'solvan');
  }
  if (!CLASSIFICATIONS.includes(value.classification as never) || !isText(value.classifiedAt)) throw new Refused('classification');
  if (!Array.isArray(value.reasonCodes) || !value.reasonCodes.every((code) => REASON_CODES.includes(code as never))) {
    throw new Refused('reason codes');
  }
  // The document is the caller's own parse: its values are kept, not copied.
  return { ...(value as unknown as ReconciliationLedger), reasonCodes: [...new Set(value.reasonCodes as ReasonCode[])] };
}

// A turn committed in Pi whose page commit was not recorded, though both
// message ids are known, is committed in the page.
function heal(ledger: ReconciliationLedger): ReconciliationLedger {
  const turns = ledger.turns.map((turn): LedgerTurn => {
    const h = turn.harness;
    if (h.state !== 'pending' || turn.pi.state !== 'committed' || !h.userMessageId || !h.assistantMessageId) return turn;
    const committedAt = h.committedAt ?? turn.pi.committedAt;
    return { ...turn, harness: { ...h, state: 'committed', ...(committedAt !== undefined ? { committedAt } : {}) } };
  });
  const committed = turns.filter((turn) => turn.harness.state === 'committed').length;
  const checkpoints: Checkpoints = { ...ledger.checkpoints };
  if (checkpoints.harness) {
    const previous = isWhole(checkpoints.harness.committedTurnCount) ? checkpoints.harness.committedTurnCount : 0;
    checkpoints.harness = { ...checkpoints.harness, committedTurnCount: Math.max(previous, committed) };
  }
  const healed = { ...ledger, turns, checkpoints };
  return { ...healed, classification: classify(healed) };
}

function readContextStats(value: unknown): Conversation['authoritativeContextStats'] {
  if (!isPlainObject(value) || !isPlainObject(value.usage)) return undefined;
  const usage = value.usage;
  const numberOrNull = (v: unknown) => v === null || (typeof v === 'number' && Number.isFinite(v));
  const ok =
    isText(value.piSessionId) &&
    isWhole(value.generation) &&
    isText(value.providerModel) &&
    isText(value.capturedAt) &&
    numberOrNull(usage.tokens) &&
    numberOrNull(usage.contextWindow) &&
    numberOrNull(usage.percent) &&
    absentOr(usage.estimated, (v) => typeof v === 'boolean');
  return ok ? (structuredClone(value) as unknown as Conversation['authoritativeContextStats']) : undefined;
}

const MODES = [null, 'solvan', 'builder', 'explorer', 'soul'];

function readCertifiedMode(value: unknown): Conversation['certifiedSolvanMode'] {
  if (!isPlainObject(value)) return undefined;
  const ok = MODES.includes(value.mode as never) && isText(value.certifiedAt) && isText(value.sourceId);
  return ok ? { mode: value.mode as never, certifiedAt: value.certifiedAt as string, sourceId: value.sourceId as string } : undefined;
}

function readConversation(raw: Json, version: string): Conversation {
  const { id, journeyId, createdAt, messages } = raw;
  if (!isText(id) || !isText(journeyId) || !isText(createdAt) || !Array.isArray(messages)) throw new Refused('conversation');
  const liveIdentity = readLiveIdentity(raw.liveIdentity, { id, journeyId });
  const conversation: Conversation = {
    id,
    journeyId,
    createdAt,
    messages: messages.map((message) => readMessage(message, version, journeyId)),
    liveIdentity,
    reconciliation: heal(checkLedger(raw.reconciliation, liveIdentity)),
  };
  const stats = readContextStats(raw.authoritativeContextStats);
  if (stats) conversation.authoritativeContextStats = stats;
  const mode = readCertifiedMode(raw.certifiedSolvanMode);
  if (mode) conversation.certifiedSolvanMode = mode;
  if (version === '0.8.0' || version === '0.9.0') {
    const evidence = readTerminalEvidence(raw.terminalAgentActionEvidence, conversation);
    if (evidence) conversation.terminalAgentActionEvidence = evidence;
  }
  if (version === '0.9.0') {
    const steering = readSteeringEvidence(raw.steeringEvidence, conversation);
    if (steering) conversation.steeringEvidence = steering;
  }
  if (raw.importedActivity !== undefined) conversation.importedActivity = structuredClone(raw.importedActivity);
  return conversation;
}

// The document as "0.9.0", or null when any rule fails. The answer shares
// the document's values: it is the caller's own parse, held by nobody else.
export function readStoredConversation(value: unknown): StoredConversation | null {
  if (!isPlainObject(value) || !READABLE_VERSIONS.includes(value.schemaVersion as never)) return null;
  if (!isPlainObject(value.conversation)) return null;
  try {
    return {
      schemaVersion: STORED_SCHEMA_VERSION,
      conversation: readConversation(value.conversation, value.schemaVersion as string),
      savedAt: isText(value.savedAt) ? value.savedAt : FALLBACK_SAVED_AT,
    };
  } catch {
    return null;
  }
}

// The reason a document is refused, for tests and diagnostics; null when it reads.
export function refusalOf(value: unknown): string | null {
  if (!isPlainObject(value) || !READABLE_VERSIONS.includes(value.schemaVersion as never)) return 'schema version';
  if (!isPlainObject(value.conversation)) return 'conversation';
  try {
    readConversation(value.conversation, value.schemaVersion as string);
    return null;
  } catch (error) {
    return (error as Error).message;
  }
}

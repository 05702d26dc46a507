// Conversation Segments: the core's manifest of a generation's chapters,
// checked against the conversation, and the conversation cut into one
// stored rendering per segment.
import type { Invoke } from '../conversation/persistence';
import { storedDocumentText, type Conversation } from '../conversation/model';
import { isPlainObject } from '../state/text';
import { parsesAsDate } from '../state/time';
import { callWith } from '../shell/commands';

export interface Segment {
  segment: number;
  segmentId: string;
  status: 'current' | 'closed';
  sourceFromEntryId?: string;
  sourceThroughEntryId?: string;
  retainedTailFromEntryId?: string;
  compactionEntryId?: string;
  firstTurnId?: string;
  lastTurnId?: string;
  turnCount?: number;
  summaryHead?: string;
  openedAt?: string;
  closedAt?: string;
}

export interface SegmentManifest {
  schemaVersion: '1.0.0';
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  sourceEntryCount: number;
  segments: Segment[];
}

export interface SegmentCoordinates {
  journeyId: string;
  threadId: string;
  generation: number;
  sessionId: string;
}

export interface SegmentProjection {
  segmentId: string;
  status: 'current' | 'closed';
  payload: string;
}

export type ManifestCheck = { ok: true; manifest: SegmentManifest } | { ok: false; rejection: string };

const COORDINATES = [
  'sourceFromEntryId',
  'sourceThroughEntryId',
  'retainedTailFromEntryId',
  'compactionEntryId',
  'firstTurnId',
  'lastTurnId',
] as const;
const COORDINATE = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$/;
const MAX_SEGMENTS = 256;

const whole = (value: unknown): value is number => typeof value === 'number' && Number.isInteger(value) && value >= 0;

function rejection(reason: string, segment?: number, detail?: string): ManifestCheck {
  const parts = [segment !== undefined ? `segment ${segment}` : null, detail ?? null].filter((p): p is string => p !== null);
  return { ok: false, rejection: parts.length > 0 ? `${reason} (${parts.join(', ')})` : reason };
}

function isTime(value: unknown): boolean {
  return typeof value === 'string' && parsesAsDate(value);
}

export function checkManifest(value: unknown, expected: SegmentCoordinates): ManifestCheck {
  if (!isPlainObject(value)) return rejection('not_an_object');
  if (value.schemaVersion !== '1.0.0') return rejection('schema_version');
  const authority: [string, unknown][] = [
    ['journeyId', expected.journeyId],
    ['threadId', expected.threadId],
    ['generation', expected.generation],
    ['piSessionId', expected.sessionId],
  ];
  for (const [member, wanted] of authority) {
    if (value[member] !== wanted) return rejection('authority_mismatch', undefined, member);
  }
  if (!whole(value.sourceEntryCount)) return rejection('source_entry_count');
  const segments = value.segments;
  if (!Array.isArray(segments) || segments.length < 1 || segments.length > MAX_SEGMENTS) return rejection('segment_count');
  for (const [index, segment] of segments.entries()) {
    const number = index + 1;
    if (!isPlainObject(segment)) return rejection('segment_not_an_object', number);
    const status = number === segments.length ? 'current' : 'closed';
    if (segment.segment !== number || segment.segmentId !== `segment-${number}` || segment.status !== status) {
      return rejection('segment_sequence', number);
    }
    for (const member of COORDINATES) {
      const coordinate = segment[member];
      if (coordinate !== undefined && (typeof coordinate !== 'string' || !COORDINATE.test(coordinate))) {
        return rejection('coordinate_invalid', number, member);
      }
    }
    if (status === 'closed' && (segment.compactionEntryId === undefined || segment.retainedTailFromEntryId === undefined)) {
      return rejection('closed_checkpoint_missing', number);
    }
    if (segment.turnCount !== undefined && !whole(segment.turnCount)) return rejection('chapter_turn_count_invalid', number);
    if (segment.summaryHead !== undefined && (typeof segment.summaryHead !== 'string' || segment.summaryHead.length > 400)) {
      return rejection('chapter_summary_invalid', number);
    }
    for (const member of ['openedAt', 'closedAt'] as const) {
      if (segment[member] !== undefined && !isTime(segment[member])) return rejection('chapter_timestamp_invalid', number, member);
    }
  }
  return { ok: true, manifest: structuredClone(value) as unknown as SegmentManifest };
}

export const PROJECTION_AUTHORITY_MISMATCH = 'Conversation Segment projection authority mismatch.';
export const TURN_RANGE_INVALID = 'Conversation Segment turn range is invalid.';

// The segments from the first one to publish onwards, each with its part
// of the conversation.
export function cutIntoSegments(conversation: Conversation, manifest: SegmentManifest): SegmentProjection[] {
  const live = conversation.liveIdentity;
  if (
    conversation.journeyId !== manifest.journeyId ||
    live.harnessConversationId !== manifest.threadId ||
    live.generation !== manifest.generation ||
    live.piSessionId !== manifest.piSessionId
  ) {
    throw new Error(PROJECTION_AUTHORITY_MISMATCH);
  }
  const turns = conversation.reconciliation.turns;
  const segments = manifest.segments;
  // undefined: no first turn; -1: its first turn is not in the ledger.
  const positions = segments.map((segment) =>
    segment.firstTurnId === undefined ? undefined : turns.findIndex((turn) => turn.turnId === segment.firstTurnId),
  );
  const lastMissing = positions.reduce<number>((last, position, index) => (position === -1 ? index : last), -1);
  const first = Math.min(Math.max(lastMissing + 1, 0), segments.length - 1);

  const starts: number[] = new Array<number>(segments.length);
  for (let index = segments.length - 1; index >= first; index -= 1) {
    const position = positions[index];
    starts[index] = position !== undefined && position >= 0 ? position : index === segments.length - 1 ? turns.length : starts[index + 1]!;
  }
  for (let index = first; index < segments.length - 1; index += 1) {
    if (starts[index]! > starts[index + 1]!) throw new Error(TURN_RANGE_INVALID);
  }

  const projections: SegmentProjection[] = [];
  for (let index = first; index < segments.length; index += 1) {
    const end = index === segments.length - 1 ? turns.length : starts[index + 1];
    const part = turns.slice(starts[index], end);
    projections.push({
      segmentId: segments[index]!.segmentId,
      status: segments[index]!.status,
      payload: storedDocumentText(segmentConversation(conversation, part), conversation.createdAt),
    });
  }
  return projections;
}

function segmentConversation(conversation: Conversation, turns: Conversation['reconciliation']['turns']): Conversation {
  const messageIds = new Set<string>();
  for (const turn of turns) {
    if (turn.harness.userMessageId) messageIds.add(turn.harness.userMessageId);
    if (turn.harness.assistantMessageId) messageIds.add(turn.harness.assistantMessageId);
  }
  const runs = new Set(turns.map((turn) => turn.runId).filter((run): run is string => typeof run === 'string'));
  const part: Conversation = {
    ...conversation,
    messages: conversation.messages.filter((message) => messageIds.has(message.id)),
    reconciliation: { ...conversation.reconciliation, turns },
  };
  if (conversation.terminalAgentActionEvidence) {
    part.terminalAgentActionEvidence = Object.fromEntries(
      Object.entries(conversation.terminalAgentActionEvidence).filter(
        ([key, entry]) => messageIds.has(key) && isPlainObject(entry) && runs.has(entry.runId as string),
      ),
    );
  }
  if (conversation.steeringEvidence) {
    part.steeringEvidence = conversation.steeringEvidence.filter((entry) => isPlainObject(entry) && runs.has(entry.runId as string));
  }
  return part;
}

export type LoadedManifest =
  { state: 'absent' } | { state: 'unreadable'; rejection: string } | { state: 'ready'; manifest: SegmentManifest };

export async function loadSegments(invoke: Invoke, at: SegmentCoordinates): Promise<LoadedManifest> {
  const answer = await callWith(invoke, 'load_conversation_segments', { ...at });
  if (answer === null || answer === undefined) return { state: 'absent' };
  const check = checkManifest(answer, at);
  return check.ok ? { state: 'ready', manifest: check.manifest } : { state: 'unreadable', rejection: check.rejection };
}

export async function refreshSegments(invoke: Invoke, at: SegmentCoordinates, sessionFile: string): Promise<SegmentManifest> {
  const answer = await callWith(invoke, 'refresh_conversation_segments', { ...at, sessionFile });
  const check = checkManifest(answer, at);
  if (!check.ok) throw new Error(`Conversation Segment authority is invalid: ${check.rejection}`);
  return check.manifest;
}

export async function publishSegments(
  invoke: Invoke,
  at: SegmentCoordinates,
  sessionFile: string,
  projections: SegmentProjection[],
): Promise<number> {
  const answer = await callWith(invoke, 'publish_conversation_segment_projections', { ...at, sessionFile, projections });
  if (!whole(answer)) throw new Error('Conversation Segment publication result is invalid.');
  return answer;
}

// Whether the run performed a completed compaction.
export function runCompacted(conversation: Conversation, runId: string): boolean {
  return Object.values(conversation.terminalAgentActionEvidence ?? {}).some((entry) => {
    if (!isPlainObject(entry) || entry.runId !== runId || !isPlainObject(entry.projection)) return false;
    const operations = entry.projection.operations;
    return Array.isArray(operations) && operations.some((op) => isPlainObject(op) && op.kind === 'compaction' && op.status === 'completed');
  });
}

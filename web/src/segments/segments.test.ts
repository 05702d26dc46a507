import { describe, expect, it } from 'vitest';
import { freshConversation, type Conversation } from '../conversation/model';
import { committedTurn, generation, T0, turnIds } from '../conversation/testFixtures';
import { checkManifest, cutIntoSegments, PROJECTION_AUTHORITY_MISMATCH, TURN_RANGE_INVALID, type SegmentManifest } from './segments';

const at = { journeyId: 'jny', threadId: generation.threadId, generation: 1, sessionId: generation.piSessionId };

function segment(n: number, of: number, extra: Record<string, unknown> = {}) {
  const closed = n < of;
  return {
    segment: n,
    segmentId: `segment-${n}`,
    status: closed ? 'closed' : 'current',
    ...(closed ? { compactionEntryId: `c${n}`, retainedTailFromEntryId: `r${n}`, summaryHead: `Chapter ${n}` } : {}),
    ...extra,
  };
}

function manifest(segments: unknown[], extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    schemaVersion: '1.0.0',
    journeyId: 'jny',
    threadId: generation.threadId,
    generation: 1,
    piSessionId: generation.piSessionId,
    sourceEntryCount: 10,
    segments,
    ...extra,
  };
}

const three = (extra: Record<number, Record<string, unknown>> = {}) => [1, 2, 3].map((n) => segment(n, 3, extra[n] ?? {}));

describe('checking a segment manifest', () => {
  it.each([
    ['a list', [], 'not_an_object'],
    ['another version', manifest(three(), { schemaVersion: '2.0.0' }), 'schema_version'],
    ['another generation', manifest(three(), { generation: 2 }), 'authority_mismatch (generation)'],
    ['another session', manifest(three(), { piSessionId: 'pi-x' }), 'authority_mismatch (piSessionId)'],
    ['a negative entry count', manifest(three(), { sourceEntryCount: -1 }), 'source_entry_count'],
    ['no segments', manifest([]), 'segment_count'],
    ['257 segments', manifest(Array.from({ length: 257 }, (_, i) => segment(i + 1, 257))), 'segment_count'],
    ['a segment that is no object', manifest([segment(1, 2), 'x']), 'segment_not_an_object (segment 2)'],
    ['segment 2 named as the third', manifest(three({ 2: { segmentId: 'segment-3' } })), 'segment_sequence (segment 2)'],
    ['a closed last segment', manifest([segment(1, 1, { status: 'closed' })]), 'segment_sequence (segment 1)'],
    ['a bad coordinate', manifest(three({ 1: { firstTurnId: '-turn' } })), 'coordinate_invalid (segment 1, firstTurnId)'],
    [
      'a closed segment without its checkpoint',
      manifest([{ segment: 1, segmentId: 'segment-1', status: 'closed' }, segment(2, 2)]),
      'closed_checkpoint_missing (segment 1)',
    ],
    ['a fractional turn count', manifest(three({ 3: { turnCount: 1.5 } })), 'chapter_turn_count_invalid (segment 3)'],
    ['a long summary', manifest(three({ 1: { summaryHead: 'x'.repeat(401) } })), 'chapter_summary_invalid (segment 1)'],
    ['a bad close time', manifest(three({ 2: { closedAt: 'yesterday' } })), 'chapter_timestamp_invalid (segment 2, closedAt)'],
  ])('rejects %s', (_name, value, text) => {
    expect(checkManifest(value, at)).toEqual({ ok: false, rejection: text });
  });

  it('accepts a well-formed manifest', () => {
    expect(checkManifest(manifest(three({ 2: { openedAt: T0, turnCount: 0 } })), at).ok).toBe(true);
  });
});

function conversationOf(turns: number): Conversation {
  let conversation = freshConversation(generation, T0);
  for (let n = 1; n <= turns; n += 1) conversation = committedTurn(n, conversation);
  return conversation;
}

function accepted(value: Record<string, unknown>): SegmentManifest {
  const check = checkManifest(value, at);
  if (!check.ok) throw new Error(check.rejection);
  return check.manifest;
}

const payloadOf = (text: string) => JSON.parse(text) as { savedAt: string; conversation: Conversation };

describe('cutting a conversation into segments', () => {
  it('publishes from the segment after the last one whose first turn is missing', () => {
    const conversation = conversationOf(3);
    const cut = cutIntoSegments(
      conversation,
      accepted(
        manifest(
          three({
            1: { firstTurnId: turnIds(1).turnId },
            2: { firstTurnId: 'turn-not-here' },
            3: { firstTurnId: turnIds(3).turnId },
          }),
        ),
      ),
    );
    expect(cut.map((s) => s.segmentId)).toEqual(['segment-3']);
    const part = payloadOf(cut[0]!.payload).conversation;
    expect(part.messages.map((m) => m.id)).toEqual(['user-3', 'assistant-3']);
    expect(part.reconciliation.turns.map((t) => t.turnId)).toEqual([turnIds(3).turnId]);
  });

  it('gives each segment its own turns, a segment without a first turn starting with the next', () => {
    const cut = cutIntoSegments(
      conversationOf(3),
      accepted(
        manifest(
          three({
            1: { firstTurnId: turnIds(1).turnId },
            3: { firstTurnId: turnIds(2).turnId },
          }),
        ),
      ),
    );
    const ids = cut.map((s) => payloadOf(s.payload).conversation.messages.map((m) => m.id));
    expect(ids).toEqual([['user-1', 'assistant-1'], [], ['user-2', 'assistant-2', 'user-3', 'assistant-3']]);
  });

  it('sends identical bytes for the same current segment, dated by the conversation', () => {
    const conversation = conversationOf(2);
    const value = accepted(manifest([segment(1, 1, { firstTurnId: turnIds(1).turnId })]));
    const [first] = cutIntoSegments(conversation, value);
    const [second] = cutIntoSegments(structuredClone(conversation), value);
    expect(second!.payload).toBe(first!.payload);
    expect(payloadOf(first!.payload).savedAt).toBe(conversation.createdAt);
  });

  it('refuses another conversation and decreasing turn ranges', () => {
    const other = { ...conversationOf(1), journeyId: 'other' };
    expect(() => cutIntoSegments(other, accepted(manifest(three())))).toThrow(PROJECTION_AUTHORITY_MISMATCH);
    const backwards = accepted(manifest(three({ 2: { firstTurnId: turnIds(2).turnId }, 3: { firstTurnId: turnIds(1).turnId } })));
    expect(() => cutIntoSegments(conversationOf(2), backwards)).toThrow(TURN_RANGE_INVALID);
  });
});

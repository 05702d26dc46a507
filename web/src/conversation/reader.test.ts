import { describe, expect, it } from 'vitest';
import { buildTerminalEvidence } from './evidence';
import { freshConversation, storedDocument } from './model';
import { FALLBACK_SAVED_AT, readStoredConversation, refusalOf } from './reader';
import { stageCorrection } from './steering';
import { committedTurn, generation, settlementAuthority, T0, T1, turnIds, withTurn } from './testFixtures';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- the tests edit stored documents of every version freely
type Json = Record<string, any>;

// A stored document of `version` as JSON, the conversation changed by `edit`.
function documentOf(version: string, edit: (conversation: Json) => void = () => undefined, savedAt: unknown = T1): Json {
  const stored = JSON.parse(JSON.stringify(storedDocument(committedTurn(1), T1))) as Json;
  stored.schemaVersion = version;
  stored.savedAt = savedAt;
  edit(stored.conversation);
  return stored;
}

const file = {
  schemaVersion: '0.2.0',
  attachmentId: 'file-abc',
  journeyId: 'jny',
  absolutePath: '/w/a.md',
  displayName: 'a.md',
  sizeBytes: 12,
  selectedAt: T0,
  kind: 'file',
};
const provenance = {
  schemaVersion: '0.1.0',
  attachmentId: 'att-1',
  journeyId: 'jny',
  relativePath: 'notes/a.md',
  displayName: 'a.md',
  mediaType: 'text/markdown',
  sizeBytes: 3,
  sha256: 'a'.repeat(64),
  capturedAt: T0,
};
const attach = (attachments: unknown[]) => (c: Json) => {
  c.messages[0].attachments = attachments;
};

describe('reading a stored conversation', () => {
  const cases: [string, string, (c: Json) => void, boolean][] = [
    ['0.5.0', '0.5.0', () => undefined, true],
    ['0.6.0', '0.6.0', () => undefined, true],
    ['0.7.0', '0.7.0', () => undefined, true],
    ['0.8.0', '0.8.0', () => undefined, true],
    ['0.9.0', '0.9.0', () => undefined, true],
    ['an unknown version', '0.4.0', () => undefined, false],
    ['a newer version', '1.0.0', () => undefined, false],
    ['0.5.0 with attachments', '0.5.0', attach([provenance]), false],
    ['0.5.0 with an empty attachment list', '0.5.0', attach([]), true],
    ['0.6.0 with provenance', '0.6.0', attach([provenance]), true],
    ['0.6.0 with a file reference', '0.6.0', attach([file]), false],
    ['0.7.0 with a file reference', '0.7.0', attach([file]), true],
    ['a file reference of another Journey', '0.9.0', attach([{ ...file, journeyId: 'other' }]), false],
    ['a file reference with an unknown key', '0.9.0', attach([{ ...file, extra: 1 }]), false],
    [
      'a file thumbnail on a plain file',
      '0.9.0',
      attach([
        {
          ...file,
          thumbnail: { schemaVersion: '0.1.0', mediaType: 'image/png', dataUrl: 'data:image/png;base64,AA', width: 1, height: 1 },
        },
      ]),
      false,
    ],
    [
      'an image with its thumbnail',
      '0.9.0',
      attach([
        {
          ...file,
          kind: 'image',
          thumbnail: { schemaVersion: '0.1.0', mediaType: 'image/png', dataUrl: 'data:image/png;base64,AA', width: 1, height: 1 },
        },
      ]),
      true,
    ],
    ['provenance of another Journey', '0.9.0', attach([{ ...provenance, journeyId: 'other' }]), false],
    ['provenance with a short hash', '0.9.0', attach([{ ...provenance, sha256: 'abc' }]), false],
    ['provenance that is not an object', '0.9.0', attach(['x']), false],
    ['attachments that are not a list', '0.9.0', attach('x' as never), false],
    ['a message of another role', '0.9.0', (c) => (c.messages[0].role = 'system'), false],
    ['a message without content', '0.9.0', (c) => delete c.messages[0].content, false],
    ['live identity of generation 0', '0.9.0', (c) => (c.liveIdentity.generation = 0), false],
    ['live identity of a fractional generation', '0.9.0', (c) => (c.liveIdentity.generation = 1.5), false],
    ['live identity of another origin', '0.9.0', (c) => (c.liveIdentity.origin = 'imported'), false],
    ['live identity of another thread', '0.9.0', (c) => (c.liveIdentity.harnessConversationId = 'x'), false],
    ['live identity of another Journey', '0.9.0', (c) => (c.liveIdentity.journeyId = 'x'), false],
    ['live identity without a Solvan conversation', '0.9.0', (c) => delete c.liveIdentity.solvanConversationId, false],
    ['live identity without an activation time', '0.9.0', (c) => delete c.liveIdentity.activationReceiptActivatedAt, false],
    ['a ledger of another generation', '0.9.0', (c) => (c.reconciliation.authority.generation = 2), false],
    ['a ledger with a blank Pi session', '0.9.0', (c) => (c.reconciliation.authority.piSessionId = ' '), false],
    ['a ledger of another version', '0.9.0', (c) => (c.reconciliation.schemaVersion = '0.2.0'), false],
    ['two turns of one id', '0.9.0', (c) => c.reconciliation.turns.push(c.reconciliation.turns[0]), false],
    ['a turn of another origin', '0.9.0', (c) => (c.reconciliation.turns[0].origin = 'pi'), false],
    ['a failed plane without a code', '0.9.0', (c) => (c.reconciliation.turns[0].solvan = { state: 'failed' }), false],
    ['a committed Pi plane without its leaf', '0.9.0', (c) => delete c.reconciliation.turns[0].pi.leafEntryId, false],
    ['a plane of an unknown state', '0.9.0', (c) => (c.reconciliation.turns[0].pi.state = 'done'), false],
    ['an unknown reason code', '0.9.0', (c) => (c.reconciliation.reasonCodes = ['other']), false],
    ['an unknown classification', '0.9.0', (c) => (c.reconciliation.classification = 'fine'), false],
    [
      'a Solvan checkpoint of another conversation',
      '0.9.0',
      (c) => (c.reconciliation.checkpoints.solvan = { conversationId: 'x', lastMessageId: 'm', messageCount: 2 }),
      false,
    ],
    ['a harness checkpoint without its turn', '0.9.0', (c) => delete c.reconciliation.checkpoints.harness.lastTurnId, false],
  ];
  it.each(cases)('%s', (_name, version, edit, reads) => {
    const document = documentOf(version, edit);
    const read = readStoredConversation(document);
    expect(read !== null, `refused for: ${refusalOf(document)}`).toBe(reads);
    if (read) expect(read.schemaVersion).toBe('0.9.0');
  });

  it('names the legacy attachment rules', () => {
    expect(refusalOf(documentOf('0.5.0', attach([provenance])))).toBe('Legacy conversations cannot carry attachments.');
    expect(refusalOf(documentOf('0.6.0', attach([file])))).toBe('File references require conversation schema 0.7.0 or newer.');
    expect(refusalOf(documentOf('0.9.0', attach([{ ...provenance, journeyId: 'x' }])))).toBe(
      'Legacy attachment provenance is invalid or belongs to another Journey.',
    );
    expect(refusalOf(documentOf('0.9.0', attach([7])))).toBe('Legacy attachment provenance is invalid.');
  });

  it('a savedAt that is not a text reads as the epoch', () => {
    expect(readStoredConversation(documentOf('0.9.0', undefined, 12345))!.savedAt).toBe(FALLBACK_SAVED_AT);
    expect(readStoredConversation(documentOf('0.9.0', undefined, T0))!.savedAt).toBe(T0);
  });

  it('heals a harness plane left pending behind a Pi commit, and its checkpoint count', () => {
    const document = documentOf('0.9.0', (c) => {
      c.reconciliation.turns[0].harness = { state: 'pending', userMessageId: 'user-1', assistantMessageId: 'assistant-1' };
      c.reconciliation.checkpoints.harness.committedTurnCount = 0;
      c.reconciliation.classification = 'commit_failed';
    });
    const turn = readStoredConversation(document)!.conversation.reconciliation;
    expect(turn.turns[0]!.harness).toEqual({
      state: 'committed',
      userMessageId: 'user-1',
      assistantMessageId: 'assistant-1',
      committedAt: T1,
    });
    expect(turn.checkpoints.harness!.committedTurnCount).toBe(1);
    // Recomputed: the Solvan plane is still pending.
    expect(turn.classification).toBe('commit_pending');
    // Without both message ids nothing is healed.
    const partial = documentOf('0.9.0', (c) => (c.reconciliation.turns[0].harness = { state: 'pending', userMessageId: 'user-1' }));
    expect(readStoredConversation(partial)!.conversation.reconciliation.turns[0]!.harness.state).toBe('pending');
  });

  it('keeps the stats and the certified mode only in their shapes', () => {
    const stats = {
      piSessionId: 'pi-jny',
      generation: 1,
      providerModel: 'fake/fake-model',
      capturedAt: T1,
      usage: { tokens: 10, contextWindow: null, percent: null, estimated: false },
    };
    const good = documentOf('0.9.0', (c) => {
      c.authoritativeContextStats = stats;
      c.certifiedSolvanMode = { mode: 'builder', certifiedAt: T1, sourceId: 'assistant-1' };
      c.importedActivity = { anything: [1] };
    });
    const read = readStoredConversation(good)!.conversation;
    expect(read.authoritativeContextStats).toEqual(stats);
    expect(read.certifiedSolvanMode).toEqual({ mode: 'builder', certifiedAt: T1, sourceId: 'assistant-1' });
    expect(read.importedActivity).toEqual({ anything: [1] });
    const bad = documentOf('0.9.0', (c) => {
      c.authoritativeContextStats = { ...stats, usage: { tokens: '10' } };
      c.certifiedSolvanMode = { mode: 'wizard', certifiedAt: T1, sourceId: 'x' };
    });
    const refusedParts = readStoredConversation(bad)!.conversation;
    expect(refusedParts.authoritativeContextStats).toBeUndefined();
    expect(refusedParts.certifiedSolvanMode).toBeUndefined();
  });

  it('reads terminal evidence from 0.8.0 on and steering evidence from 0.9.0, dropping invalid entries', () => {
    const ids = turnIds(1);
    const evidence = buildTerminalEvidence(
      { journeyId: 'jny', generation: 1, runId: ids.runId, turnId: ids.turnId, assistantMessageId: ids.assistantId },
      {
        status: 'completed',
        operations: [{ id: 'c1', name: 'read', status: 'completed' }],
        reasoningSummaries: [],
        activityOrder: [{ type: 'operation', id: 'c1' }],
      },
    );
    const steering = stageCorrection(committedTurn(1), { ...settlementAuthority(1) }, 'Shorter, please', T1).entry;
    const edit = (c: Json) => {
      c.terminalAgentActionEvidence = {
        [ids.assistantId]: evidence,
        'assistant-9': { ...evidence, assistantMessageId: 'assistant-9' },
        wrongKey: evidence,
      };
      c.steeringEvidence = [steering, { ...steering }, { ...steering, requestId: 'other', sequence: 2, text: ' untrimmed ' }];
    };
    const v9 = readStoredConversation(documentOf('0.9.0', edit))!.conversation;
    expect(Object.keys(v9.terminalAgentActionEvidence!)).toEqual([ids.assistantId]);
    expect(v9.steeringEvidence).toEqual([steering]);
    const v8 = readStoredConversation(documentOf('0.8.0', edit))!.conversation;
    expect(Object.keys(v8.terminalAgentActionEvidence!)).toEqual([ids.assistantId]);
    expect(v8.steeringEvidence).toBeUndefined();
    const v7 = readStoredConversation(documentOf('0.7.0', edit))!.conversation;
    expect(v7.terminalAgentActionEvidence).toBeUndefined();
    // A list over 256 entries is dropped whole.
    const long = readStoredConversation(documentOf('0.9.0', (c) => (c.steeringEvidence = Array(257).fill(steering))))!;
    expect(long.conversation.steeringEvidence).toBeUndefined();
  });

  it('a freshly written document reads back as it was', () => {
    const conversation = withTurn(freshConversation(generation, T0), 1, 'Answer 1');
    const read = readStoredConversation(JSON.parse(JSON.stringify(storedDocument(conversation, T1))));
    expect(read).toEqual({ schemaVersion: '0.9.0', conversation, savedAt: T1 });
  });
});

import { describe, expect, it } from 'vitest';
import { interruptTurn } from '../conversation/ledger';
import { freshConversation, type Conversation } from '../conversation/model';
import { addTurnMessages } from '../conversation/turns';
import { committedTurn, generation, T0, turnIds } from '../conversation/testFixtures';
import { chapterTitle } from './chapters';
import { INSPECTION_INVALID, mergeTranscript, METADATA_CONFLICT, type TranscriptEntry } from './merge';

const at = (s: number) => `2026-02-01T10:00:${String(s).padStart(2, '0')}.000Z`;

function entry(entryId: string, role: string, visibleText: string, s: number, extra: Partial<TranscriptEntry> = {}): TranscriptEntry {
  return { entryId, role, visibleText, timestamp: at(s), ...extra };
}

function inspection(entries: TranscriptEntry[], extra: Record<string, unknown> = {}) {
  return { schemaVersion: '0.1.0', entries, chapterClosures: [], ...extra };
}

// Turn 1 settled (Pi entries pu1, pa1), with an attachment on its message;
// turn 2 interrupted, started at 0:20.
function session(): Conversation {
  let conversation = committedTurn(1, freshConversation(generation, T0));
  conversation = {
    ...conversation,
    messages: conversation.messages.map((m) => (m.id === 'user-1' ? { ...m, attachments: [{ kept: true }] } : m)),
  };
  const ids = turnIds(2);
  conversation = addTurnMessages(
    conversation,
    {
      turnId: ids.turnId,
      runId: ids.runId,
      user: { id: ids.userId, role: 'user', content: 'Question 2', createdAt: at(20) },
      assistant: { id: ids.assistantId, role: 'assistant', content: '', createdAt: at(20) },
    },
    at(20),
  );
  return { ...conversation, reconciliation: interruptTurn(conversation.reconciliation, ids.turnId, 'turn_journal_cancelled', at(30)) };
}

const thinking = (text: string) => ({ type: 'thinking', thinking: text });
const toolCall = (id: string) => ({ type: 'toolCall', id, name: 'bash', arguments: { command: 'ls' } });

describe('merging a Pi transcript', () => {
  it('keeps stored ids, attachments and receipts, and rebuilds an interrupted attempt matched by time', () => {
    const conversation = session();
    const merged = mergeTranscript(
      conversation,
      inspection([
        entry('pu1', 'user', 'Question 1', 1),
        entry('pa1', 'assistant', 'Answer from Pi', 2, { provider: 'fake', model: 'm1', nativeContent: [thinking('Considering')] }),
        entry('steer', 'user', 'Also check tests', 3),
        entry('pu2', 'user', 'Question 2', 21),
        entry('pa2', 'assistant', '', 22, { nativeContent: [toolCall('call-1')] }),
      ]),
    );
    expect(merged.messages.map((m) => [m.id, m.role, m.content])).toEqual([
      ['user-1', 'user', 'Question 1'],
      ['assistant-1', 'assistant', 'Answer from Pi'],
      ['pi-steer', 'user', 'Also check tests'],
      ['user-2', 'user', 'Question 2'],
      ['pi-pa2', 'assistant', ''],
    ]);
    expect(merged.messages[0]!.attachments).toEqual([{ kept: true }]);
    expect(merged.reconciliation).toEqual(conversation.reconciliation);
    expect(merged.responseModels).toEqual({ 'assistant-1': { provider: 'fake', model: 'm1' } });
    expect(merged.reconstructedAgentActions).toEqual({
      'assistant-1': {
        status: 'completed',
        operations: [],
        reasoningSummaries: [{ id: 'assistant-1:thinking:1', content: 'Considering', status: 'completed' }],
        activityOrder: [{ type: 'reasoning_summary', id: 'assistant-1:thinking:1' }],
      },
      'pi-pa2': {
        status: 'cancelled',
        operations: [{ id: 'call-1', name: 'bash', arguments: { command: 'ls' }, status: 'interrupted' }],
        reasoningSummaries: [],
        activityOrder: [{ type: 'operation', id: 'call-1' }],
      },
    });
  });

  it("produces no message for a correction's Pi entry and anchors its turn to the user entry before it", () => {
    const ids = turnIds(1);
    let conversation = committedTurn(1, freshConversation(generation, T0));
    const turns = conversation.reconciliation.turns.map((t) => ({ ...t, pi: { ...t.pi, userEntryId: 'steer' } }));
    conversation = {
      ...conversation,
      reconciliation: { ...conversation.reconciliation, turns },
      steeringEvidence: [
        {
          schemaVersion: '0.1.0',
          requestId: 'r1',
          sequence: 1,
          journeyId: 'jny',
          generation: 1,
          runId: ids.runId,
          turnId: ids.turnId,
          assistantMessageId: ids.assistantId,
          text: 'Also check tests',
          status: 'applied',
          createdAt: T0,
          updatedAt: T0,
          piUserEntryId: 'steer',
        },
      ],
    };
    const merged = mergeTranscript(
      conversation,
      inspection([
        entry('pu1', 'user', 'Question 1', 1),
        entry('steer', 'user', 'Also check tests', 2),
        entry('pa1', 'assistant', 'Done', 3),
      ]),
    );
    expect(merged.messages.map((m) => m.id)).toEqual(['user-1', 'assistant-1']);
  });

  it('gives the first of two assistant messages in a row the role "trail" and attaches chapter dividers', () => {
    const merged = mergeTranscript(
      committedTurn(1),
      inspection(
        [entry('pu1', 'user', 'Question 1', 1), entry('c1', 'assistant', 'Looking around', 2), entry('pa1', 'assistant', 'Answer', 3)],
        { chapterClosures: [{ firstKeptEntryId: 'c1', summaryHead: '## Goal\n- Ship the importer\n## Next', closedAt: at(5) }] },
      ),
    );
    expect(merged.agentCommentRoles).toEqual({ 'pi-c1': 'trail' });
    expect(merged.chapterDividers).toEqual({ 'pi-c1': { title: 'Ship the importer', closedAt: at(5) } });
  });

  it.each([
    ['a repeated entry id', inspection([entry('a', 'user', 'x', 1), entry('a', 'assistant', 'y', 2)])],
    ['an entry without a timestamp', inspection([{ entryId: 'a', role: 'user', visibleText: 'x' } as TranscriptEntry])],
    ['an empty entry id', inspection([entry('', 'user', 'x', 1)])],
    ['another version', { ...inspection([]), schemaVersion: '0.2.0' }],
  ])('fails on %s', (_name, value) => {
    expect(() => mergeTranscript(committedTurn(1), value)).toThrow(INSPECTION_INVALID);
  });

  it('fails when one entry would stand for two messages', () => {
    const conversation = committedTurn(1, committedTurn(2));
    const turns = conversation.reconciliation.turns.map((t) => ({ ...t, pi: { ...t.pi, userEntryId: 'same' } }));
    expect(() => mergeTranscript({ ...conversation, reconciliation: { ...conversation.reconciliation, turns } }, inspection([]))).toThrow(
      METADATA_CONFLICT,
    );
  });
});

describe('chapter titles', () => {
  it.each([
    ['## Goal\n\n* Build the  page  \n## Progress\nmore', 'Build the page'],
    ['# Summary\nFirst real line', 'First real line'],
    ['', 'Untitled chapter'],
    ['## Goal\n## Progress', 'Untitled chapter'],
    ['x'.repeat(130), `${'x'.repeat(119)}…`],
  ])('%j gives %j', (summary, title) => {
    expect(chapterTitle(summary)).toBe(title);
  });
});

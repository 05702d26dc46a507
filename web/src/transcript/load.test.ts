import { describe, expect, it } from 'vitest';
import { storedDocumentText, freshConversation, type Conversation } from '../conversation/model';
import { committedTurn, generation, T0, turnIds } from '../conversation/testFixtures';
import { loadThreadConversation } from './load';

const transcript = {
  schemaVersion: '0.1.0',
  entries: [
    { entryId: 'pu1', role: 'user', visibleText: 'Question 1', timestamp: T0 },
    { entryId: 'steer', role: 'user', visibleText: 'Also tests', timestamp: '2026-02-01T10:00:03.000Z' },
    { entryId: 'pa1', role: 'assistant', visibleText: 'Answer from Pi', timestamp: '2026-02-01T10:00:04.000Z' },
  ],
  chapterClosures: [],
  leafEntryId: 'pa1',
  incompleteUserEntryId: null,
  leafIsCompaction: false,
  compactionCount: 2,
  window: { omittedChapterCount: 1 },
};

describe('loading a thread conversation', () => {
  it('merges the stored conversation with its session and applies delivered corrections, saving them', async () => {
    const ids = turnIds(1);
    const stored = {
      ...committedTurn(1, freshConversation(generation, T0)),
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
          text: 'Also tests',
          status: 'delivered',
          createdAt: T0,
          updatedAt: T0,
        },
      ],
    };
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      if (command === 'load_dedicated_journey_conversation') return storedDocumentText(stored, T0) as T;
      if (command === 'inspect_dedicated_pi_transcript') return transcript as T;
      if (command === 'load_dedicated_pi_user_entries') {
        return [{ userEntryId: 'steer', userText: 'Also tests', recordedAt: '2026-02-01T10:00:03.000Z' }] as T;
      }
      return null as T;
    };
    const loaded = await loadThreadConversation(invoke, generation);
    expect(calls.map(([c]) => c)).toEqual([
      'load_dedicated_journey_conversation',
      'inspect_dedicated_pi_transcript',
      'load_dedicated_pi_user_entries',
      'save_dedicated_journey_conversation',
    ]);
    expect(calls[1]![1]).toMatchObject({ scope: 'current_segment', allowInactiveGeneration: false, sessionFile: generation.piSessionFile });
    expect(calls[3]![1]).toMatchObject({ mode: 'lifecycle' });
    expect(loaded.session).toEqual({ leafIsCompaction: false, compactionCount: 2, omittedChapterCount: 1 });
    expect(loaded.conversation.messages.map((m) => [m.id, m.content])).toEqual([
      ['user-1', 'Question 1'],
      ['assistant-1', 'Answer from Pi'],
    ]);
    expect((loaded.conversation.steeringEvidence as { status: string }[])[0]!.status).toBe('applied');
  });

  it('fails on an invalid inspection', async () => {
    const invoke = async <T>(command: string): Promise<T> =>
      (command === 'inspect_dedicated_pi_transcript' ? { schemaVersion: '0.1.0', entries: 'x' } : null) as T;
    await expect(loadThreadConversation(invoke, generation)).rejects.toThrow('pi_surface_inspection_invalid');
  });

  it('asks for the transcript without waiting for the stored record; a failed record read is the failure', async () => {
    const asked: string[] = [];
    let answerRecord: (text: string | null) => void = () => {};
    const invoke = async <T>(command: string): Promise<T> => {
      asked.push(command);
      if (command === 'load_dedicated_journey_conversation') return new Promise<T>((resolve) => (answerRecord = resolve as never));
      if (command === 'inspect_dedicated_pi_transcript') return transcript as T;
      return null as T;
    };
    const loading = loadThreadConversation(invoke, generation);
    await Promise.resolve();
    expect(asked).toEqual(['load_dedicated_journey_conversation', 'inspect_dedicated_pi_transcript']);
    answerRecord(null);
    expect((await loading).conversation.messages.map((m) => m.content)).toEqual(['Question 1', 'Also tests', 'Answer from Pi']);

    const bothFail = async <T>(command: string): Promise<T> => {
      if (command === 'inspect_dedicated_pi_transcript') throw new Error('transcript unreadable');
      await new Promise((resolve) => setTimeout(resolve, 5));
      throw new Error('record unreadable');
    };
    await expect(loadThreadConversation(bothFail, generation)).rejects.toThrow('record unreadable');
  });

  it('records the latest mode transition of a conversation without a certified mode, and saves it', async () => {
    const modeEvent = (id: string, transition: string, timestamp: string) => ({
      id,
      kind: 'solvan_mode',
      title: 'Mode',
      timestamp,
      payload: { mode: 'builder', transition },
    });
    const withEvents = (extra: Partial<Conversation>) => ({ ...committedTurn(1, freshConversation(generation, T0)), ...extra });
    const run = async (stored: Conversation) => {
      const saved: unknown[] = [];
      const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
        if (command === 'load_dedicated_journey_conversation') return storedDocumentText(stored, T0) as T;
        if (command === 'inspect_dedicated_pi_transcript') return transcript as T;
        if (command === 'save_dedicated_journey_conversation')
          saved.push(JSON.parse(args!.payload as string).conversation.certifiedSolvanMode);
        return null as T;
      };
      return { loaded: await loadThreadConversation(invoke, generation), saved };
    };
    // A later deactivation wins over an earlier activation: no mode.
    const late = await run(
      withEvents({
        importedActivity: { events: [modeEvent('e1', 'activate', T0), modeEvent('e2', 'deactivate', '2026-03-01T00:00:00.000Z')] },
      }),
    );
    expect(late.loaded.conversation.certifiedSolvanMode).toMatchObject({ mode: null, sourceId: 'persisted-certified-surface' });
    expect(late.saved).toEqual([late.loaded.conversation.certifiedSolvanMode]);
    const kept = await run(
      withEvents({
        certifiedSolvanMode: { mode: 'soul', certifiedAt: T0, sourceId: 'assistant-1' },
        importedActivity: { events: [modeEvent('e1', 'activate', T0)] },
      }),
    );
    expect(kept.loaded.conversation.certifiedSolvanMode).toEqual({ mode: 'soul', certifiedAt: T0, sourceId: 'assistant-1' });
    expect(kept.saved).toEqual([]);
  });
});

import { describe, expect, it } from 'vitest';
import { freshConversation } from '../conversation/model';
import { generation, T0 } from '../conversation/testFixtures';
import { loadViewManifest, manifestChapters, type ViewManifestInput } from './viewManifest';
import type { SegmentManifest } from './segments';

const at = { journeyId: 'jny', threadId: generation.threadId, generation: 1, sessionId: generation.piSessionId };

function manifest(closed: number, extra: Record<string, unknown> = {}): SegmentManifest {
  const segments = Array.from({ length: closed + 1 }, (_, i) =>
    i < closed
      ? {
          segment: i + 1,
          segmentId: `segment-${i + 1}`,
          status: 'closed',
          compactionEntryId: `c${i}`,
          retainedTailFromEntryId: `r${i}`,
          summaryHead: `## Goal\nChapter ${i + 1}`,
          turnCount: 2,
          ...extra,
        }
      : { segment: i + 1, segmentId: `segment-${i + 1}`, status: 'current', openedAt: T0 },
  );
  return { schemaVersion: '1.0.0', ...at, piSessionId: at.sessionId, sourceEntryCount: 9, segments } as SegmentManifest;
}

function core(loaded: unknown, refreshed: unknown | Error) {
  const calls: string[] = [];
  const invoke = async <T>(command: string): Promise<T> => {
    calls.push(command);
    if (command === 'load_conversation_segments') return loaded as T;
    if (refreshed instanceof Error) throw refreshed;
    return refreshed as T;
  };
  return { calls, invoke };
}

const input: ViewManifestInput = { at, sessionFile: generation.piSessionFile!, compactionCount: 1, streaming: false };
const LOAD = ['load_conversation_segments'];
const REFRESH = ['load_conversation_segments', 'refresh_conversation_segments'];

describe('the manifest of the conversation view', () => {
  it.each([
    ['a complete manifest is used as loaded', manifest(1), manifest(2), input, LOAD, 1],
    ['no manifest is refreshed', null, manifest(1), input, REFRESH, 1],
    ['fewer closed segments than compactions are refreshed', manifest(0), manifest(1), input, REFRESH, 1],
    ['a closed segment without its summary is refreshed', manifest(1, { summaryHead: undefined }), manifest(1), input, REFRESH, 1],
    ['a rejected manifest is refreshed, never used', { ...manifest(1), schemaVersion: '9' }, manifest(1), input, REFRESH, 1],
    ['a failed refresh falls back to the loaded one', manifest(0), new Error('session unreadable'), input, REFRESH, 0],
    ['nothing is refreshed while a turn streams', manifest(0), manifest(1), { ...input, streaming: true }, LOAD, 0],
    ['nothing is refreshed without a session file', null, manifest(1), { ...input, sessionFile: null }, LOAD, null],
  ])('%s', async (_name, loaded, refreshed, given, calls, closed) => {
    const fake = core(loaded, refreshed);
    const result = await loadViewManifest(fake.invoke, given, new Set());
    expect(fake.calls).toEqual(calls);
    expect(result === null ? null : result.segments.filter((s) => s.status === 'closed').length).toBe(closed);
  });

  it('refreshes once per Journey, thread, generation and compaction count', async () => {
    const fake = core(manifest(0), manifest(0));
    const refreshed = new Set<string>();
    await loadViewManifest(fake.invoke, input, refreshed);
    await loadViewManifest(fake.invoke, input, refreshed);
    await loadViewManifest(fake.invoke, { ...input, compactionCount: 2 }, refreshed);
    await loadViewManifest(fake.invoke, { ...input, at: { ...at, generation: 2 } }, refreshed);
    expect(fake.calls.filter((c) => c === 'refresh_conversation_segments')).toHaveLength(3);
  });
});

describe('chapters of a manifest', () => {
  const conversation = (dividerOn: string[]) => {
    const base = freshConversation(generation, T0);
    const messages = ['m1', 'm2', 'm3'].map((id) => ({ id, role: 'user' as const, content: id, createdAt: T0 }));
    return { ...base, messages, chapterDividers: Object.fromEntries(dividerOn.map((id) => [id, { title: 'x' }])) };
  };

  it('gives none for a single segment', () => {
    expect(manifestChapters(manifest(0), conversation([]))).toBeNull();
  });

  it('titles closed chapters by their goal and marks the current one', () => {
    const chapters = manifestChapters(manifest(2), conversation(['m2', 'm3']))!;
    expect(chapters.map((c) => [c.number, c.status, c.title, c.turnCount, c.openingMessageId])).toEqual([
      [1, 'closed', 'Chapter 1', 2, 'm1'],
      [2, 'closed', 'Chapter 2', 2, 'm2'],
      [3, 'current', 'Current chapter', 0, 'm3'],
    ]);
    expect(chapters[2]!.openedAt).toBe(T0);
  });

  it('uses the opening messages only when there is one for every segment', () => {
    expect(manifestChapters(manifest(2), conversation(['m3']))!.map((c) => c.openingMessageId)).toEqual([undefined, undefined, undefined]);
  });
});

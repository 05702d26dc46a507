import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ComposerDraftSaver, draftKey, readDraftsDocument, splitStorable, withDraft, writeDraftsDocument } from './drafts';

describe('the draft key', () => {
  it('is the Journey id, or the Journey id and the conversation id in hexadecimal', () => {
    expect(draftKey('jny')).toBe('jny');
    expect(draftKey('jny', 'abcdefghijk')).toBe('jny__conversation_6162636465666768696a6b');
    expect(draftKey('jny', 'ABCdefghij:')).toBe('jny__conversation_4142436465666768696a3a');
  });

  it.each([
    ['a ten-character conversation id', 'jny', 'abcdefghij', 'Conversation coordinate is invalid.'],
    ['a conversation id with a slash', 'jny', 'abcdefghijk/', 'Conversation coordinate is invalid.'],
    ['an upper-case Journey id', 'Jny', undefined, 'Journey ID is invalid.'],
    ['a Journey id ending in a hyphen', 'jn-', undefined, 'Journey ID is invalid.'],
  ])('refuses %s', (_name, journeyId, conversationId, sentence) => {
    expect(() => draftKey(journeyId, conversationId)).toThrow(sentence);
  });
});

describe('the drafts map and its document', () => {
  it('cuts a text to 51,200 code units without splitting a pair, and drops an emptied draft', () => {
    const long = `${'a'.repeat(51_199)}😀tail`;
    const map = withDraft(new Map(), 'jny', long);
    expect(map.get('jny')).toHaveLength(51_199);
    expect(withDraft(map, 'jny', '').has('jny')).toBe(false);
  });

  it('round-trips through the document', () => {
    const map = new Map([
      ['123', 'digits first'],
      ['jny', 'hello'],
    ]);
    const read = readDraftsDocument(writeDraftsDocument(map));
    expect([...read]).toEqual([...map].sort());
  });

  it.each([
    ['not JSON', '{', 'Composer draft storage contains malformed JSON.'],
    ['another version', '{"schemaVersion":"2.0.0","drafts":{},"savedAt":"2026-01-01T00:00:00.000Z"}', 'invalid payload'],
    ['a savedAt that is no date', '{"schemaVersion":"1.0.0","drafts":{},"savedAt":"soon"}', 'invalid payload'],
    ['an empty draft', '{"schemaVersion":"1.0.0","drafts":{"a":""},"savedAt":"2026-01-01T00:00:00.000Z"}', 'invalid payload'],
    ['a key with a dot', '{"schemaVersion":"1.0.0","drafts":{"a.b":"x"},"savedAt":"2026-01-01T00:00:00.000Z"}', 'invalid payload'],
    ['an extra member', '{"schemaVersion":"1.0.0","drafts":{},"savedAt":"2026-01-01T00:00:00.000Z","x":1}', 'invalid payload'],
  ])('refuses a stored document with %s', (_name, text, sentence) => {
    expect(() => readDraftsDocument(text)).toThrow(sentence);
  });

  it('stores the first 256 keys and keeps a 257th, and a key over 640 bytes, in memory only', () => {
    const map = new Map<string, string>();
    for (let i = 0; i < 257; i += 1) map.set(`j${i}`, 'x');
    map.set(`j${'k'.repeat(640)}`, 'long key');
    const { stored, memoryOnly } = splitStorable(map);
    expect(Object.keys(stored)).toHaveLength(256);
    expect([...memoryOnly]).toEqual(['j256', `j${'k'.repeat(640)}`]);
    expect(() => readDraftsDocument(writeDraftsDocument(map))).not.toThrow();
  });

  it('keeps the document within 1 MiB', () => {
    const map = new Map<string, string>();
    for (let i = 0; i < 30; i += 1) map.set(`j${i}`, 'é'.repeat(51_200));
    const { stored, memoryOnly } = splitStorable(map);
    expect(new TextEncoder().encode(writeDraftsDocument(map)).length).toBeLessThanOrEqual(1024 * 1024);
    expect(Object.keys(stored).length + memoryOnly.size).toBe(30);
    expect(memoryOnly.has('j29')).toBe(true);
  });
});

describe('ComposerDraftSaver', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function saver(save = vi.fn(async (_payload: string) => {})) {
    const failures: unknown[] = [];
    return { save, failures, drafts: new ComposerDraftSaver({ save, onTimedFailure: (e) => failures.push(e) }) };
  }
  const drafted = (payload: string) => JSON.parse(payload).drafts;

  it('writes the latest map 750 ms after the last change', async () => {
    const { save, drafts } = saver();
    drafts.schedule(new Map([['jny', 'h']]));
    await vi.advanceTimersByTimeAsync(700);
    drafts.schedule(new Map([['jny', 'he']]));
    await vi.advanceTimersByTimeAsync(749);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save.mock.calls.map(([p]) => drafted(p))).toEqual([{ jny: 'he' }]);
  });

  it('chains each write after the previous one, also after a failure', async () => {
    const order: string[] = [];
    let release!: () => void;
    const save = vi.fn(async (payload: string) => {
      order.push(`start ${drafted(payload).jny}`);
      if (drafted(payload).jny === 'one') {
        await new Promise<void>((resolve) => (release = resolve));
        order.push('end one');
        throw new Error('disk full');
      }
      order.push(`end ${drafted(payload).jny}`);
    });
    const { drafts } = saver(save);
    drafts.schedule(new Map([['jny', 'one']]));
    const first = drafts.flush();
    drafts.schedule(new Map([['jny', 'two']]));
    const second = drafts.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['start one']);
    release();
    await expect(first).rejects.toThrow('disk full');
    await second;
    expect(order).toEqual(['start one', 'end one', 'start two', 'end two']);
  });

  it('flush with nothing pending returns the last write; dispose forgets the pending map', async () => {
    const { save, drafts, failures } = saver();
    await drafts.flush();
    drafts.schedule(new Map([['jny', 'x']]));
    drafts.dispose();
    await vi.advanceTimersByTimeAsync(1000);
    await drafts.flush();
    expect(save).not.toHaveBeenCalled();
    expect(failures).toEqual([]);
  });

  it('tries a failed last write again at the next flush, but never an older map over a newer one', async () => {
    let refuse = true;
    const save = vi.fn(async (payload: string) => {
      if (refuse || drafted(payload).jny === 'older') throw new Error('disk full');
    });
    const { drafts } = saver(save);
    drafts.schedule(new Map([['jny', 'kept']]));
    await expect(drafts.flush()).rejects.toThrow('disk full');
    refuse = false;
    await drafts.flush();
    expect(save.mock.calls.map(([p]) => drafted(p))).toEqual([{ jny: 'kept' }, { jny: 'kept' }]);
    await drafts.flush();
    expect(save).toHaveBeenCalledTimes(2);

    drafts.schedule(new Map([['jny', 'older']]));
    const older = drafts.flush();
    drafts.schedule(new Map([['jny', 'newer']]));
    await expect(older).rejects.toThrow('disk full');
    await drafts.flush();
    await drafts.flush();
    expect(save.mock.calls.slice(2).map(([p]) => drafted(p))).toEqual([{ jny: 'older' }, { jny: 'newer' }]);
  });

  it('reports a failed timed write', async () => {
    const { drafts, failures } = saver(vi.fn(async () => Promise.reject(new Error('refused'))));
    drafts.schedule(new Map([['jny', 'x']]));
    await vi.advanceTimersByTimeAsync(750);
    expect(failures).toEqual([new Error('refused')]);
  });
});

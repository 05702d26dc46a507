import { describe, expect, it } from 'vitest';
import {
  AgentSettingsSaveQueue,
  CONVERSATION_KEY_INVALID,
  defaultAgentSettings,
  describeChoice,
  JOURNEY_ID_INVALID,
  intentIdFor,
  knownModels,
  parseModelKey,
  readAgentSettings,
  readCatalog,
  readModelIntents,
  writeModelIntents,
  thinkingOptions,
  unavailableNote,
  resolveChoice,
  validConversationKey,
  withConversationOverride,
  writeAgentSettings,
  type AgentSettings,
} from './settings';
import { playNotes, settlementTone, TONES } from './tones';

const doc = (extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    schemaVersion: '1.0.0',
    globalProfile: { model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'pi-default', invocationMode: 'solvan' },
    journeyOverrides: {},
    ...extra,
  });

describe('agent settings', () => {
  it('reads a 1.0.0 document without conversation overrides and writes it as 1.1.0 with an empty map', () => {
    const written = JSON.parse(writeAgentSettings(readAgentSettings(doc())));
    expect(written.schemaVersion).toBe('1.1.0');
    expect(written.conversationOverrides).toEqual({});
  });

  it.each([
    ['not JSON', '{', 'Agent settings contain malformed JSON.'],
    ['another version', doc({ schemaVersion: '2.0.0' }), 'Agent settings schema version is unsupported.'],
    ['an extra root field', doc({ extra: 1 }), 'Agent settings root contains unsupported fields.'],
    [
      'a provider holding "/"',
      doc({ globalProfile: { model: { provider: 'a/b', model: 'm' }, thinkingLevel: 'off', invocationMode: 'raw' } }),
      'Agent settings provider is invalid.',
    ],
    [
      'an unknown thinking level',
      doc({ globalProfile: { model: { provider: 'a', model: 'm' }, thinkingLevel: 'huge', invocationMode: 'raw' } }),
      'Agent settings thinking level is invalid.',
    ],
    ['a bad Journey id', doc({ journeyOverrides: { Bad_Id: {} } }), JOURNEY_ID_INVALID],
    ['a bad conversation key', doc({ conversationOverrides: { jny: {} } }), CONVERSATION_KEY_INVALID],
  ])('refuses %s', (_name, text, sentence) => {
    expect(() => readAgentSettings(text)).toThrow(sentence);
  });

  it('accepts a model holding "/"', () => {
    const s = readAgentSettings(
      doc({ globalProfile: { model: { provider: 'openrouter', model: 'a/b' }, thinkingLevel: 'high', invocationMode: 'solvan' } }),
    );
    expect(s.globalProfile.model.model).toBe('a/b');
  });

  it.each([
    ['jny|', true],
    ['jny|quillmar-thread-jny', true],
    ['jny', false],
    ['jny|Quillmar', false],
    [`jny|quillmar-thread-${'x'.repeat(80)}`, false],
  ])('conversation key %s is valid: %s', (key, valid) => {
    expect(validConversationKey(key)).toBe(valid);
  });

  it('resolves conversation, then Journey, then global; an empty override removes the entry', () => {
    let s: AgentSettings = { ...defaultAgentSettings(), journeyOverrides: { jny: { thinkingLevel: 'high' } } };
    s = withConversationOverride(s, 'jny', 't-1', { model: { provider: 'fake', model: 'm2' } });
    const choice = resolveChoice(s, 'jny', 't-1');
    expect([choice.model.model, choice.modelSource, choice.thinkingLevel, choice.thinkingSource]).toEqual([
      'm2',
      'conversation',
      'high',
      'journey',
    ]);
    expect(withConversationOverride(s, 'jny', 't-1', {}).conversationOverrides).toEqual({});
  });

  it('describes the choice with its source', () => {
    const s = withConversationOverride(defaultAgentSettings(), 'jny', null, {
      model: { provider: 'fake', model: 'm' },
      thinkingLevel: 'high',
    });
    expect(describeChoice(resolveChoice(s, 'jny', null))).toBe('fake/m · thinking high — from this conversation');
    expect(describeChoice(resolveChoice(s, 'other', null))).toBe('openai-codex/gpt-5.4-mini — from global default');
  });

  it('refuses an override whose key the document would refuse, changing nothing', () => {
    const s = defaultAgentSettings();
    expect(() => withConversationOverride(s, 'x'.repeat(128), null, {})).toThrow(JOURNEY_ID_INVALID);
    expect(() => withConversationOverride(s, 'jny', `desktop-thread-${'a'.repeat(80)}`, {})).toThrow(CONVERSATION_KEY_INVALID);
  });

  it('writes one after another, each update seeing the last written settings; a failed write keeps them', async () => {
    const written: string[] = [];
    let fail = false;
    const queue = new AgentSettingsSaveQueue(defaultAgentSettings(), async (payload) => {
      await new Promise((r) => setTimeout(r, 5));
      if (fail) throw new Error('disk full');
      written.push(payload);
    });
    const a = queue.enqueue((s) => withConversationOverride(s, 'jny', null, { thinkingLevel: 'low' }));
    const b = queue.enqueue((s) => ({ ...s, journeyOverrides: { ...s.journeyOverrides, jny: { thinkingLevel: 'max' } } }));
    await Promise.all([a, b]);
    expect(JSON.parse(written[1]!).conversationOverrides).toEqual({ 'jny|': { thinkingLevel: 'low' } });
    fail = true;
    const c = await queue.enqueue(() => defaultAgentSettings());
    expect(c.written).toBe(false);
    expect(queue.settings.journeyOverrides).toEqual({ jny: { thinkingLevel: 'max' } });
  });
});

describe('model choices', () => {
  const catalog = [
    { provider: 'a', model: 'plain', contextWindow: 1, maxOutput: 1, thinking: false, images: false, available: true },
    { provider: 'b', model: 'gone', contextWindow: 1, maxOutput: 1, thinking: true, images: false, available: false },
  ];
  it.each([
    ['a\tm', { provider: 'a', model: 'm' }],
    ['a\tm/x', { provider: 'a', model: 'm/x' }],
    ['am', null],
    ['\tm', null],
    ['a\t', null],
  ])('model key %j', (key, ref) => {
    if (ref) expect(parseModelKey(key)).toEqual(ref);
    else expect(() => parseModelKey(key)).toThrow('Select a valid Pi model.');
  });

  it('reads the catalog Pi lists as it is', () => {
    expect(readCatalog(catalog)).toEqual(catalog);
  });

  it.each([
    ['not a list', { entries: catalog }, 'Pi model catalog is invalid.'],
    ['an entry that is not an object', [catalog[0], 'b/gone'], 'Pi model catalog entry is invalid.'],
    ['an unknown field', [{ ...catalog[0], price: 1 }], 'Pi model catalog entry contains unsupported fields.'],
    [
      'a missing field',
      [Object.fromEntries(Object.entries(catalog[0]!).filter(([key]) => key !== 'available'))],
      'Pi model catalog entry is invalid.',
    ],
    ['a context window that is not a whole number', [{ ...catalog[0], contextWindow: 1.5 }], 'Pi model catalog entry is invalid.'],
    ['a flag that is not a boolean', [{ ...catalog[1], thinking: 'yes' }], 'Pi model catalog entry is invalid.'],
  ])('refuses a catalog with %s', (_case, value, message) => {
    expect(() => readCatalog(value)).toThrow(message);
  });

  it('lists each model once, by key, whether from the catalog or elsewhere', () => {
    const known = knownModels(
      [...catalog, catalog[0]!],
      [
        { provider: 'a', model: 'plain' },
        { provider: 'c', model: 'other' },
      ],
    );
    expect(known).toEqual([
      { provider: 'a', model: 'plain' },
      { provider: 'b', model: 'gone' },
      { provider: 'c', model: 'other' },
    ]);
  });

  it('offers all levels to a thinking model or one missing from the catalog, else pi-default, off and the current level', () => {
    expect(thinkingOptions(catalog, { provider: 'x', model: 'unknown' }, 'pi-default')).toHaveLength(8);
    expect(thinkingOptions(catalog, { provider: 'a', model: 'plain' }, 'high')).toEqual(['pi-default', 'off', 'high']);
    expect(unavailableNote(catalog, { provider: 'x', model: 'unknown' })).toBeNull();
    expect(unavailableNote(catalog, { provider: 'b', model: 'gone' })).toMatch(/^The model b\/gone is provided by a Pi extension/u);
  });
});

describe('model intents', () => {
  it.each([
    ['Deep work', [], 'deep-work'],
    ['Deep work', ['deep-work'], 'deep-work-2'],
    ['Deep work', ['deep-work', 'deep-work-2'], 'deep-work-3'],
    ['Écriture rapide', [], 'ecriture-rapide'],
    ['★★★', [], 'intent'],
    ['x'.repeat(70), [], 'x'.repeat(60)],
  ])('%s with %j taken gets %s', (label, taken, id) => {
    expect(intentIdFor(label, taken)).toBe(id);
  });

  it('writes a document it reads back, refusing a thirteenth intent', () => {
    const intent = (n: number) => ({ id: `i-${n}`, label: `I ${n}`, model: { provider: 'a', model: 'm' }, thinkingLevel: 'off' as const });
    const twelve = Array.from({ length: 12 }, (_, i) => intent(i));
    expect(readModelIntents(writeModelIntents(twelve))).toEqual(twelve);
    expect(() => writeModelIntents([...twelve, intent(12)])).toThrow('Model intents reached their limit.');
  });
});

describe('completion tones', () => {
  it.each([
    ['no record', undefined, true, 'chime', null],
    ['sound off', { outcome: 'failed' }, false, 'chime', null],
    ['a failed settlement', { outcome: 'failed' }, true, 'rise', TONES.failure.notes],
    ['a settled one', { outcome: 'settled' }, true, 'rise', TONES.rise.notes],
    ['a stored tone outside the three', { outcome: 'settled' }, true, 'gong', TONES.chime.notes],
  ])('%s', (_name, record, on, tone, notes) => {
    expect(settlementTone(record, on, tone)).toEqual(notes);
  });

  it('plays "rise" as two notes, the second 100 ms after the first, and closes the context', () => {
    const played: { hz: number; start: number; stop: number }[] = [];
    let closed = false;
    let last: { onended?: () => void } | undefined;
    class Fake {
      currentTime = 1;
      destination = {};
      createOscillator() {
        const node = {
          frequency: { value: 0 },
          connect() {},
          start: (t: number) => played.push({ hz: node.frequency.value, start: t, stop: 0 }),
          stop: (t: number) => (played.at(-1)!.stop = t),
          onended: undefined as undefined | (() => void),
        };
        last = node;
        return node;
      }
      createGain() {
        return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {} }, connect() {} };
      }
      close() {
        closed = true;
        return Promise.resolve();
      }
    }
    playNotes(TONES.rise.notes, Fake as never);
    expect(played.map((p) => [p.hz, Math.round((p.start - 1) * 1000), Math.round((p.stop - 1) * 1000)])).toEqual([
      [659.25, 0, 100],
      [987.77, 100, 270],
    ]);
    last!.onended!();
    expect(closed).toBe(true);
  });

  it('plays nothing without an audio context', () => {
    expect(() => playNotes(TONES.chime.notes, undefined)).not.toThrow();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetKeptTexts, keepPendingTexts, prettyText, sameJson, STORED_DOCUMENT_SHAPE } from './storedText';
import { storedDocument, storedDocumentText, type Conversation } from './model';

const whole = (value: unknown) => JSON.stringify(value, null, 2);
const built = (value: unknown, scope = 'scope') => prettyText(value, STORED_DOCUMENT_SHAPE, scope);

function documentOf(conversation: Record<string, unknown>): Record<string, unknown> {
  return { schemaVersion: '0.9.0', conversation, savedAt: '2026-02-01T10:00:00.000Z' };
}

const turn = (turnId: string, extra: Record<string, unknown> = {}) => ({
  turnId,
  origin: 'quillmar',
  startedAt: '2026-02-01T10:00:00.000Z',
  harness: { state: 'committed', userMessageId: `u-${turnId}` },
  pi: { state: 'pending' },
  solvan: { state: 'unknown' },
  ...extra,
});

const prototypeless = Object.assign(Object.create(null) as Record<string, unknown>, { b: 1, a: [] });

beforeEach(() => forgetKeptTexts());

describe('the stored text is JSON.stringify(document, null, 2)', () => {
  const cases: [string, unknown][] = [
    ['no document members', {}],
    ['not an object', 'text'],
    ['an array at the top', [1, { a: 2 }]],
    [
      'unicode and escapes',
      documentOf({
        messages: [
          { id: 'm1', content: 'naïve — 日本語 😀 \u2028\u2029', createdAt: 'x' },
          { id: 'm2', content: 'line\nbreak\ttab "quote" \\ back \u0000\u001f\u007f', createdAt: 'x' },
          { id: 'm3', content: 'lone \ud800 and \udfff surrogates', createdAt: 'x' },
        ],
        reconciliation: { turns: [turn('t"1\n'), turn('日本')] },
        terminalAgentActionEvidence: { 'm"1\n': { a: 'é' }, '': {} },
      }),
    ],
    ['empty lists', documentOf({ messages: [], reconciliation: { turns: [] }, terminalAgentActionEvidence: {} })],
    [
      'empty objects and arrays inside elements',
      documentOf({ messages: [{ id: 'm', attachments: [], meta: {}, nested: [[], [{}], [[[]]]] }], reconciliation: {} }),
    ],
    [
      'undefined members dropped, undefined elements null',
      documentOf({
        messages: [{ id: 'm', content: undefined, f: () => 1, s: Symbol('s') }, undefined, () => 1, null, 'text', 3],
        reconciliation: { turns: [undefined, turn('t', { runId: undefined })], checkpoints: undefined },
        terminalAgentActionEvidence: { gone: undefined, kept: { v: undefined } },
        steeringEvidence: undefined,
      }),
    ],
    [
      'a list whose members are all dropped',
      documentOf({ terminalAgentActionEvidence: { a: undefined, b: () => 0 }, reconciliation: { turns: undefined } }),
    ],
    [
      'numbers',
      documentOf({
        messages: [{ id: 'n', values: [0, -0, 1.5, -2e-7, 1e21, 123456789012345680000, NaN, Infinity, -Infinity, Number.MAX_VALUE] }],
        reconciliation: { turns: [turn('t', { count: -0, ratio: 1 / 3 })] },
      }),
    ],
    [
      'nested arrays',
      documentOf({ messages: [[1, [2, [3, []]]], [{ id: 'x', a: [[{ b: [null] }]] }]], reconciliation: { turns: [[turn('t')]] } }),
    ],
    [
      'values JSON.stringify converts itself',
      documentOf({
        messages: [
          { id: 'd', at: new Date(Date.UTC(2026, 0, 2)) },
          { id: 'j', toJSON: () => ({ replaced: true }) },
          Object.assign(Object.create({ inherited: 1 }) as object, { own: 2 }),
        ],
        reconciliation: { turns: [new Date(0), { toJSON: () => undefined }] },
        terminalAgentActionEvidence: { boxed: Object('text') as unknown, n: Object(3) as unknown, b: Object(false) as unknown },
      }),
    ],
    [
      'lists of other kinds',
      documentOf({ messages: { id: 'not a list' }, reconciliation: { turns: 'none' }, terminalAgentActionEvidence: [{ a: 1 }] }),
    ],
    ['a list owner that is no object', documentOf({ messages: [{ id: 'm' }], reconciliation: [turn('t')] })],
    ['a prototype-less element', documentOf({ messages: [prototypeless], terminalAgentActionEvidence: prototypeless })],
    [
      'keys in their own order: integer-like first',
      documentOf({ messages: [{ b: 1, 2: 'two', a: 1, 1: 'one', '-1': 'minus' }], z: 1, 10: 'ten', 9: 'nine' }),
    ],
  ];
  it.each(cases)('%s', (_name, document) => {
    expect(built(document)).toBe(whole(document));
    // The kept texts give the same again.
    expect(built(document)).toBe(whole(document));
  });
});

// A small seeded generator: the same conversations every run.
function generator(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n: number) => Math.floor(next() * n);
  const pick = <T>(items: readonly T[]): T => items[below(items.length)]!;
  const pieces = ['a', 'Answer ', 'é', '日本', '😀', '\n', '\t', '"', '\\', '\u0001', '\ud83d', ' ', '**x**', '</script>'];
  const text = () => Array.from({ length: below(6) }, () => pick(pieces)).join('');
  const leaf = (): unknown => pick([text(), below(1000), -0, 1.25e-9, true, false, null, undefined, [], {}]);
  const value = (depth: number): unknown => {
    if (depth > 2 || next() < 0.5) return leaf();
    if (next() < 0.5) return Array.from({ length: below(3) }, () => value(depth + 1));
    return Object.fromEntries(Array.from({ length: below(3) }, () => [text(), value(depth + 1)]));
  };
  return { next, below, pick, text, value };
}

// Copies with a new identity: the same JSON, or the members in another order.
function copied(value: unknown, reorder: boolean): unknown {
  if (Array.isArray(value)) return value.map((element: unknown) => copied(element, reorder));
  if (typeof value !== 'object' || value === null) return value;
  const entries = Object.entries(value).map(([key, member]) => [key, copied(member, reorder)] as const);
  return Object.fromEntries(reorder ? entries.reverse() : entries);
}

describe('a conversation saved again and again keeps the text of a whole stringify', () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])('seed %i', (seed) => {
    const g = generator(seed);
    let conversation: Record<string, unknown> = {
      id: `c${seed}`,
      journeyId: 'jny',
      createdAt: 'x',
      messages: [] as unknown[],
      reconciliation: { schemaVersion: '0.1.0', turns: [] as unknown[], reasonCodes: [] },
    };
    const messages = () => conversation.messages as Record<string, unknown>[];
    const turns = () => (conversation.reconciliation as { turns: Record<string, unknown>[] }).turns;
    const withMessages = (list: unknown[]) => (conversation = { ...conversation, messages: list });
    const withTurns = (list: unknown[]) =>
      (conversation = { ...conversation, reconciliation: { ...(conversation.reconciliation as object), turns: list } });
    const replaced = <T>(list: T[], index: number, element: T) => list.map((e, i) => (i === index ? element : e));
    let sequence = 0;

    for (let step = 0; step < 150; step += 1) {
      const choice = g.below(11);
      const m = messages();
      const t = turns();
      if (choice === 0 || m.length === 0) {
        sequence += 1;
        withMessages([...m, { id: `m${sequence}`, role: g.pick(['user', 'assistant']), content: g.text(), createdAt: 'x' }]);
        withTurns([...t, { turnId: `t${sequence}`, harness: { state: 'pending' }, pi: { state: 'pending' }, extra: g.value(0) }]);
      } else if (choice === 1) {
        const i = g.below(m.length);
        withMessages(replaced(m, i, { ...m[i]!, content: `${String(m[i]!.content)}${g.text()}` }));
      } else if (choice === 2) {
        const i = g.below(m.length);
        withMessages(replaced(m, i, copied(m[i], false) as Record<string, unknown>));
      } else if (choice === 3) {
        const i = g.below(m.length);
        withMessages(replaced(m, i, copied(m[i], true) as Record<string, unknown>));
      } else if (choice === 4 && t.length > 0) {
        const i = g.below(t.length);
        withTurns(replaced(t, i, { ...t[i]!, pi: { state: g.pick(['committed', 'failed']), leafEntryId: g.text() } }));
      } else if (choice === 5 && t.length > 0) {
        const i = g.below(t.length);
        withTurns(replaced(t, i, copied(t[i], g.next() < 0.5) as Record<string, unknown>));
      } else if (choice === 6) {
        const key = g.pick(m).id as string;
        const evidence = { ...((conversation.terminalAgentActionEvidence as object | undefined) ?? {}) } as Record<string, unknown>;
        if (g.next() < 0.3) delete evidence[key];
        else evidence[key] = { blocks: g.value(0), at: g.text() };
        conversation = { ...conversation, terminalAgentActionEvidence: evidence };
      } else if (choice === 7) {
        // Read back from the core: every element a new object.
        conversation = JSON.parse(JSON.stringify(conversation)) as Record<string, unknown>;
      } else if (choice === 8) {
        const i = g.below(m.length);
        withMessages(replaced(m, i, { ...m[i]!, [g.pick(['attachments', 'note', 'id'])]: g.value(0) }));
      } else if (choice === 9) {
        // Two messages under one id.
        withMessages([...m, { ...g.pick(m), content: g.text() }]);
      } else {
        conversation = { ...conversation, [g.pick(['steeringEvidence', 'importedActivity'])]: g.value(0) };
      }

      const document = storedDocument(conversation as unknown as Conversation, `s${step}`);
      expect(storedDocumentText(conversation as unknown as Conversation, `s${step}`)).toBe(whole(document));
      // A part of it, as a segment's payload is written: the same elements.
      const part = { ...conversation, messages: m.filter((_, i) => i % 2 === 0), reconciliation: { turns: t.slice(-3) } };
      expect(built(documentOf(part), `c${seed}`)).toBe(whole(documentOf(part)));
    }
  });
});

describe('a long conversation written for the first time', () => {
  afterEach(() => vi.restoreAllMocks());

  it('is written whole, then kept line by line for the saves that follow', () => {
    const turns = Array.from({ length: 1500 }, (_, i) => turn(`t${i}`, { note: i % 7 === 0 ? 'é\n😀' : undefined }));
    const messages = Array.from({ length: 700 }, (_, i) => ({ id: `m${i}`, role: 'user', content: `text ${i}`, createdAt: 'x' }));
    let conversation = { id: 'c', messages, reconciliation: { schemaVersion: '0.1.0', turns } };
    expect(built(documentOf(conversation))).toBe(whole(documentOf(conversation)));
    keepPendingTexts();

    // Read back (equal copies), one turn changed and one message added.
    conversation = JSON.parse(JSON.stringify(conversation)) as typeof conversation;
    const changed = [...conversation.reconciliation.turns];
    changed[3] = { ...changed[3]!, pi: { state: 'committed' } };
    conversation = {
      ...conversation,
      messages: [...conversation.messages, { id: 'm-new', role: 'user', content: 'new', createdAt: 'y' }],
      reconciliation: { ...conversation.reconciliation, turns: changed },
    };
    const stringify = vi.spyOn(JSON, 'stringify');
    const text = built(documentOf(conversation));
    const lists = stringify.mock.calls.filter(([value]) => Array.isArray(value) && value.length > 100);
    stringify.mockRestore();
    expect(text).toBe(whole(documentOf(conversation)));
    // Only what changed was written again.
    expect(lists).toEqual([]);
    expect(stringify.mock.calls.length).toBeLessThan(10);
  });
});

describe('sameJson', () => {
  const cases: [string, unknown, unknown, boolean][] = [
    ['equal copies', { a: [1, { b: 'x' }] }, { a: [1, { b: 'x' }] }, true],
    ['members in another order', { a: 1, b: 2 }, { b: 2, a: 1 }, false],
    ['another value deep inside', { a: [1, { b: 'x' }] }, { a: [1, { b: 'y' }] }, false],
    ['an array and an object', [], {}, false],
    ['arrays of another length', [1], [1, undefined], false],
    ['members JSON.stringify drops', { a: undefined, b: 1, f: () => 0 }, { b: 1, c: undefined }, true],
    ['a dropped member against a kept one', { a: undefined, b: 1 }, { a: null, b: 1 }, false],
    ['a Date and its text', { at: new Date(0) }, { at: new Date(0).toISOString() }, false],
  ];
  it.each(cases)('%s', (_name, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    if (same) expect(whole(a)).toBe(whole(b));
  });
});

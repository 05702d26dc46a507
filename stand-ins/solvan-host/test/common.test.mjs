import assert from 'node:assert/strict';
import { test } from 'node:test';
import { codePoints, excerpt, stampAfter } from '../lib/common.mjs';

test('stampAfter is later than the stamp it follows, also when the clock is behind it', () => {
  const future = new Date(Date.now() + 3_600_000).toISOString();
  const cases = [
    ['a stamp an hour ahead of the clock', future],
    ['a stamp from the past', '2020-01-01T00:00:00.000Z'],
    ['the current moment', new Date().toISOString()],
  ];
  for (const [label, previous] of cases) {
    const next = stampAfter(previous);
    assert.match(next, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, label);
    assert.ok(next > previous, `${label}: ${next} must follow ${previous}`);
  }
  assert.match(stampAfter('not a time'), /Z$/);
});

test('excerpt and codePoints count characters, not UTF-16 units', () => {
  assert.equal(codePoints('a😀b'), 3);
  assert.equal(excerpt('  one\n\ttwo  ', 10), 'one two');
  assert.equal(excerpt('😀😀😀😀', 3), '😀😀…');
});

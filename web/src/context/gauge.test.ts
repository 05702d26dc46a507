import { describe, expect, it } from 'vitest';
import { compactDisabledReason, gaugeReading, readCompactionResult, readStatsAnswer, stateOfAnswer, type GaugeInput } from './gauge';

const input = (patch: Partial<GaugeInput>): GaugeInput => ({
  tokens: null,
  window: 200_000,
  state: 'available',
  approximate: false,
  compacting: false,
  ...patch,
});

describe('the gauge text', () => {
  it.each<[string, Partial<GaugeInput>, string, 'error' | 'warning' | null]>([
    ['approximate 150,000 of 200,000', { tokens: 150_000, approximate: true }, '~75%/200K', 'warning'],
    ['measured 195,000 of 200,000', { tokens: 195_000 }, '98%/200K', 'error'],
    ['measured 4,000 of 1,000,000', { tokens: 4000, window: 1_000_000 }, '0.4%/1.0M', null],
    ['measured exactly 70 %', { tokens: 140_000 }, '70%/200K', null],
    ['measured but not yet reported by this turn', { tokens: 20_000, state: 'estimated' }, '~10%/200K', null],
    ['an unknown window', { tokens: 12_345, window: null }, '12K/?', null],
    ['a small count under a small window', { tokens: 950, window: 32_000 }, '3.0%/32K', null],
    ['no tokens, session missing', { state: 'session_missing' }, '–/200K', null],
    ['no tokens, not initialized, unknown window', { state: 'not_initialized', window: null }, '–/?', null],
    ['no tokens while checking', { state: 'checking' }, '?/200K', null],
    ['compacting', { tokens: 195_000, compacting: true }, 'Compacting…', null],
  ])('%s', (_name, patch, text, mark) => {
    expect(gaugeReading(input(patch))).toEqual({ text, mark });
  });
});

describe('the stats answer', () => {
  const model = 'fake/fake-model';
  it.each<[string, unknown, boolean, string | null]>([
    ['a measured snapshot of the turn model', { status: 'available', snapshot: { tokens: 10, providerModel: model } }, false, 'available'],
    ['a snapshot of another model', { status: 'available', snapshot: { tokens: 10, providerModel: 'other/m' } }, true, 'model_mismatch'],
    ['an estimated snapshot', { status: 'available', snapshot: { tokens: 10, providerModel: model, estimated: true } }, true, 'estimated'],
    ['a missing session', { status: 'missing' }, false, 'session_missing'],
    ['first usage pending', { status: 'waiting', reason: 'first_usage_pending' }, false, 'waiting'],
    ['usage pending after a compaction', { status: 'waiting', reason: 'post_compaction_usage_pending' }, false, 'unknown_after_compaction'],
    ['an unknown status', { status: 'strange' }, false, 'inspection_failed'],
    ['no snapshot while stats are held', { status: 'missing' }, true, null],
  ])('%s', (_name, value, haveStats, state) => {
    expect(stateOfAnswer(readStatsAnswer(value), model, haveStats)).toBe(state);
  });
});

describe('the compaction result', () => {
  it('accepts a result and refuses each broken member with its sentence', () => {
    const good = { summary: '## Goal\nShip it', firstKeptEntryId: 'e1', tokensBefore: 100, estimatedTokensAfter: null };
    expect(readCompactionResult(good)).toEqual(good);
    expect(() => readCompactionResult([])).toThrow('Pi compaction result is invalid.');
    expect(() => readCompactionResult({ ...good, summary: ' ' })).toThrow('Pi compaction result has no summary.');
    expect(() => readCompactionResult({ ...good, firstKeptEntryId: '' })).toThrow('Pi compaction result has no retained-tail authority.');
    expect(() => readCompactionResult({ ...good, tokensBefore: -1 })).toThrow('Pi compaction before token estimate is invalid.');
    expect(() => readCompactionResult({ ...good, estimatedTokensAfter: 'x' })).toThrow('Pi compaction after token estimate is invalid.');
  });

  it('gives the first disabled reason that applies', () => {
    expect(compactDisabledReason({ safeTestMode: true, canSend: false, leafIsCompaction: true })).toBe(
      'Compaction is unavailable in safe test mode.',
    );
    expect(compactDisabledReason({ safeTestMode: false, canSend: false, leafIsCompaction: true })).toBe(
      'Available once the conversation is idle and ready to send.',
    );
    expect(compactDisabledReason({ safeTestMode: false, canSend: true, leafIsCompaction: true })).toBe(
      'Already compacted. There is nothing new to close into a chapter.',
    );
    expect(compactDisabledReason({ safeTestMode: false, canSend: true, leafIsCompaction: false })).toBeNull();
  });
});

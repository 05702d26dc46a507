import { describe, expect, it } from 'vitest';
import type { DraftsMap } from './drafts';
import { DraftStore } from './draftStore';
import { DraftWriter } from './draftWriter';

// A writer over a store holding `stored`, whose saves are recorded.
function writer(stored: Record<string, string> = {}) {
  const store = new DraftStore(new Map(Object.entries(stored)));
  const saves: Record<string, string>[] = [];
  const hold = { on: false };
  const drafts = new DraftWriter(store, { schedule: (map: DraftsMap) => saves.push(Object.fromEntries(map)) }, () => hold.on);
  return { store, saves, hold, drafts, shown: () => Object.fromEntries(store.current) };
}

describe('the draft writer', () => {
  it('saves the whole map after each write while saves are not held, an empty text removing its draft', () => {
    const { drafts, saves, shown } = writer({ 'first-journey': 'kept' });
    drafts.write('second-journey', 'typed');
    drafts.write('first-journey', '');
    expect(saves).toEqual([{ 'first-journey': 'kept', 'second-journey': 'typed' }, { 'second-journey': 'typed' }]);
    expect(shown()).toEqual({ 'second-journey': 'typed' });
  });

  it('shows a write at once while held, saves nothing, then saves the map once on release', () => {
    const { drafts, saves, hold, shown } = writer();
    hold.on = true;
    drafts.write('first-journey', 'one');
    drafts.write('first-journey', 'one more');
    expect(shown()).toEqual({ 'first-journey': 'one more' });
    expect(saves).toEqual([]);
    hold.on = false;
    drafts.release();
    drafts.release();
    expect(saves).toEqual([{ 'first-journey': 'one more' }]);
  });

  it('saves nothing on release when nothing was written while held', () => {
    const { drafts, saves } = writer({ 'first-journey': 'kept' });
    drafts.release();
    expect(saves).toEqual([]);
  });

  // [case, what the page holds, what was written while held, what the reload read, what is shown after]
  it.each<[string, Record<string, string>, [string, string][], Record<string, string>, Record<string, string>]>([
    ['nothing typed: the reload replaces what the page held', { a: 'page' }, [], { b: 'stored' }, { b: 'stored' }],
    ['a typed draft wins over the stored one', {}, [['a', 'typed']], { a: 'stored', b: 'stored' }, { a: 'typed', b: 'stored' }],
    [
      'a draft typed and cleared removes the stored one',
      {},
      [
        ['a', 'typed'],
        ['a', ''],
      ],
      { a: 'stored', b: 'stored' },
      { b: 'stored' },
    ],
    [
      'a draft held but not typed gives way to the stored one',
      { a: 'page' },
      [['b', 'typed']],
      { a: 'stored' },
      { a: 'stored', b: 'typed' },
    ],
  ])('lays what was written while held over a reload: %s', (_case, held, writes, reloaded, after) => {
    const { drafts, saves, hold, shown } = writer(held);
    hold.on = true;
    for (const [key, text] of writes) drafts.write(key, text);
    drafts.adopt(new Map(Object.entries(reloaded)));
    expect(shown()).toEqual(after);
    hold.on = false;
    drafts.release();
    expect(saves).toEqual(writes.length > 0 ? [after] : []);
  });
});

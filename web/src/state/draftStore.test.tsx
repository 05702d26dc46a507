import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { DRAFT_COUNT_LIMIT, withDraft } from './drafts';
import { DraftStore, useDraft } from './draftStore';

afterEach(cleanup);

function Reader({ store, draftKey, renders }: { store: DraftStore; draftKey: string | null; renders: string[] }) {
  const { text, memoryOnly } = useDraft(store, draftKey);
  renders.push(text);
  return <p data-testid="draft">{`${text}|${memoryOnly ? 'memory' : 'stored'}`}</p>;
}

describe('the draft store', () => {
  it('renders a reader again for its own draft only', () => {
    const store = new DraftStore(new Map([['jny', 'Hel']]));
    const renders: string[] = [];
    render(<Reader store={store} draftKey="jny" renders={renders} />);
    expect(screen.getByTestId('draft').textContent).toBe('Hel|stored');
    act(() => store.set(withDraft(store.current, 'other', 'Typed elsewhere')));
    act(() => store.set(withDraft(store.current, 'jny', 'Hello')));
    expect(renders).toEqual(['Hel', 'Hello']);
    expect(screen.getByTestId('draft').textContent).toBe('Hello|stored');
    act(() => store.set(withDraft(store.current, 'jny', '')));
    expect(screen.getByTestId('draft').textContent).toBe('|stored');
  });

  it('reads no draft without a key, and says which drafts the core would not store', () => {
    let map = new Map<string, string>();
    for (let i = 0; i <= DRAFT_COUNT_LIMIT; i += 1) map = withDraft(map, `jny-${i}`, `draft ${i}`);
    const store = new DraftStore(map);
    expect(store.text(null)).toBe('');
    expect(store.memoryOnly(null)).toBe(false);
    expect(store.memoryOnly('jny-0')).toBe(false);
    expect(store.memoryOnly(`jny-${DRAFT_COUNT_LIMIT}`)).toBe(true);
    render(<Reader store={store} draftKey={`jny-${DRAFT_COUNT_LIMIT}`} renders={[]} />);
    expect(screen.getByTestId('draft').textContent).toBe(`draft ${DRAFT_COUNT_LIMIT}|memory`);
  });
});

import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useShownDraft } from './useShownDraft';

describe('the shown draft', () => {
  it('writes under the destination key, refuses a destination without one with its reason, and clears that on the next write', () => {
    const writeDraft = vi.fn();
    const saving = { loaded: true, writeDraft, saveDrafts: vi.fn(async () => {}) };
    const { result, rerender } = renderHook(({ conversationId }) => useShownDraft(saving, 'first-journey', conversationId), {
      initialProps: { conversationId: 'bad id' as string | null },
    });
    act(() => result.current.write('typed'));
    expect(writeDraft).not.toHaveBeenCalled();
    expect(result.current.error).toBe('Conversation coordinate is invalid.');
    rerender({ conversationId: null });
    act(() => result.current.write('typed'));
    expect(writeDraft).toHaveBeenCalledWith('first-journey', 'typed');
    expect(result.current.error).toBeNull();
  });

  it('writes the drafts at once when the Journey changes after the load, not before it or for the same Journey', () => {
    const saveDrafts = vi.fn(async () => {});
    const saving = (loaded: boolean) => ({ loaded, writeDraft: vi.fn(), saveDrafts });
    const { rerender } = renderHook(({ loaded, journeyId }) => useShownDraft(saving(loaded), journeyId, null), {
      initialProps: { loaded: false, journeyId: 'first-journey' },
    });
    rerender({ loaded: false, journeyId: 'second-journey' });
    rerender({ loaded: true, journeyId: 'second-journey' });
    rerender({ loaded: true, journeyId: 'second-journey' });
    expect(saveDrafts).not.toHaveBeenCalled();
    rerender({ loaded: true, journeyId: 'first-journey' });
    expect(saveDrafts).toHaveBeenCalledOnce();
  });
});

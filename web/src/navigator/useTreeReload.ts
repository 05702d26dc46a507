// The tree's reload from Solvan and the status line it shows: refreshing,
// succeeded (for three seconds, also after an administration) or failed.
import { useEffect, useState, type RefObject } from 'react';
import type { Invoke } from '../conversation/persistence';
import { reasonOf } from '../state/log';
import type { JourneyPreferences } from '../state/preferences';
import { readStoredRegistry, type JourneyRegistry } from '../state/registry';
import { parseJson } from '../state/text';
import { EMPTY_REGISTRY, reconcileRegistry, type NavigatorMemory } from './navigator';
import { callVia } from '../shell/commands';

export type ReloadState = { kind: 'idle' } | { kind: 'refreshing' } | { kind: 'succeeded' } | { kind: 'failed'; message: string };

export const RELOADING = 'Reloading Journeys from Solvan…';
export const RELOADED = 'Journey tree reloaded.';

export function useTreeReload(input: {
  invoke: Invoke;
  runtimeBusy: boolean;
  prefs: JourneyPreferences;
  collapsed: ReadonlySet<string>;
  onCollapsed(collapsed: Set<string>): void;
  onRegistry(registry: JourneyRegistry, memory: NavigatorMemory): void;
  structureSentence?: string | null;
  // Takes the focus back once a reload ended.
  treeButton: RefObject<HTMLButtonElement | null>;
}): { reload: ReloadState; reloadTree(): Promise<void>; fail(message: string): void } {
  const [reload, setReload] = useState<ReloadState>({ kind: 'idle' });
  const { structureSentence } = input;
  useEffect(() => {
    if (structureSentence) setReload({ kind: 'succeeded' });
  }, [structureSentence]);
  useEffect(() => {
    if (reload.kind !== 'succeeded') return;
    const timer = setTimeout(() => setReload({ kind: 'idle' }), 3000);
    return () => clearTimeout(timer);
  }, [reload]);

  const reloadTree = async () => {
    if (input.runtimeBusy || reload.kind === 'refreshing') return;
    setReload({ kind: 'refreshing' });
    try {
      const text = await callVia(input, 'refresh_journey_registry');
      const parsed = typeof text === 'string' ? parseJson(text) : undefined;
      if (parsed === undefined) throw new Error('The refreshed Journey registry is invalid.');
      const next = readStoredRegistry(text);
      const { prefs } = input;
      const memory = reconcileRegistry(next, {
        activeJourneyId: prefs.activeJourneyId,
        pinnedJourneyIds: prefs.pinnedJourneyIds,
        recentJourneyIds: prefs.recentJourneyIds,
        collapsed: [...input.collapsed],
        expandedConversationJourneyIds: prefs.expandedConversationJourneyIds,
      });
      if (!memory) throw new Error(EMPTY_REGISTRY);
      input.onCollapsed(new Set(memory.collapsed));
      input.onRegistry(next, memory);
      setReload({ kind: 'succeeded' });
    } catch (error) {
      setReload({ kind: 'failed', message: reasonOf(error) });
    } finally {
      input.treeButton.current?.focus();
    }
  };
  return { reload, reloadTree, fail: (message) => setReload({ kind: 'failed', message }) };
}

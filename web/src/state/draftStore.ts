// The page's Composer drafts, held outside React state: a write notifies
// only the components that read a draft, so typing renders the Composer
// and not the workspace around it.
import { useCallback, useSyncExternalStore } from 'react';
import { splitStorable, type DraftsMap } from './drafts';

export class DraftStore {
  private map: DraftsMap;
  private readonly listeners = new Set<() => void>();
  // The keys the core would not store, for the map they were split from.
  private split: { of: DraftsMap; memoryOnly: ReadonlySet<string> } | null = null;

  constructor(initial: DraftsMap = new Map()) {
    this.map = initial;
  }

  get current(): DraftsMap {
    return this.map;
  }

  set(next: DraftsMap): void {
    if (next === this.map) return;
    this.map = next;
    for (const listener of [...this.listeners]) listener();
  }

  text(key: string | null): string {
    return key === null ? '' : (this.map.get(key) ?? '');
  }

  memoryOnly(key: string | null): boolean {
    if (key === null) return false;
    if (this.split?.of !== this.map) this.split = { of: this.map, memoryOnly: splitStorable(this.map).memoryOnly };
    return this.split.memoryOnly.has(key);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

// The draft under `key` and whether it stays in memory only; the caller
// renders again when either changes, not when another draft does.
export function useDraft(store: DraftStore, key: string | null): { text: string; memoryOnly: boolean } {
  const text = useSyncExternalStore(
    store.subscribe,
    useCallback(() => store.text(key), [store, key]),
  );
  const memoryOnly = useSyncExternalStore(
    store.subscribe,
    useCallback(() => store.memoryOnly(key), [store, key]),
  );
  return { text, memoryOnly };
}

// The one writer of the Composer drafts. A write lands in the store at once
// and is saved after the saver's idle wait, unless saves are held (a load of
// the saved state failed, so what the page holds is not what the core
// stores): then its key is remembered, a reload keeps what was typed over
// what it reads, and the release saves the whole map once.
import { withDraft, type DraftsMap } from './drafts';
import type { DraftStore } from './draftStore';

export interface DraftSaves {
  schedule(map: DraftsMap): void;
}

export class DraftWriter {
  private readonly edited = new Set<string>();

  // `held` answers whether saves are held now.
  constructor(
    private readonly store: DraftStore,
    private readonly saves: DraftSaves,
    private readonly held: () => boolean,
  ) {}

  write(key: string, text: string): void {
    const next = withDraft(this.store.current, key, text);
    this.store.set(next);
    if (this.held()) this.edited.add(key);
    else this.saves.schedule(next);
  }

  // The drafts a reload read, with the ones written while held laid over them.
  adopt(stored: DraftsMap): void {
    let merged = stored;
    for (const key of this.edited) merged = withDraft(merged, key, this.store.text(key));
    this.store.set(merged);
  }

  // Saves are no longer held: what was written meanwhile is saved once.
  release(): void {
    if (this.edited.size === 0) return;
    this.edited.clear();
    this.saves.schedule(this.store.current);
  }
}

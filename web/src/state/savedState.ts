// The saved state the page starts from: the Journey registry, the
// preferences and the Composer drafts, loaded at once with the retirement
// of the older conversation store.
import { readDraftsDocument } from './drafts';
import { logFailure } from './log';
import { defaultPreferences, prunePreferences, readPreferencesDocument, type JourneyPreferences } from './preferences';
import { journeyIds, placeholderRegistry, readStoredRegistry, type JourneyRegistry } from './registry';
import { callVia } from '../shell/commands';

export interface Commands {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface RegistryAndPreferences {
  registry: JourneyRegistry;
  preferences: JourneyPreferences;
  // The registry or preferences command failed: what the page holds is not
  // what the core stores, so nothing may be saved over it.
  failed: boolean;
  // The preferences file's text as read (null: none, or the load failed).
  storedPreferences: string | null;
}

export interface DraftsLoad {
  drafts: Map<string, string>;
  // The drafts command failed: an empty map must not replace the stored one.
  failed: boolean;
}

export interface SavedState extends RegistryAndPreferences {
  draftsLoad: DraftsLoad;
}

const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);

function settleRegistryAndPreferences(
  registry: PromiseSettledResult<unknown>,
  preferences: PromiseSettledResult<unknown>,
): RegistryAndPreferences {
  if (registry.status === 'rejected' || preferences.status === 'rejected') {
    logFailure(
      'Could not load Journey registry/preferences from user disk.',
      registry.status === 'rejected' ? registry.reason : (preferences as PromiseRejectedResult).reason,
    );
    return { registry: placeholderRegistry(), preferences: defaultPreferences(), failed: true, storedPreferences: null };
  }
  const loaded = readStoredRegistry(textOrNull(registry.value));
  const storedPreferences = textOrNull(preferences.value);
  const stored = readPreferencesDocument(storedPreferences);
  return { registry: loaded, preferences: prunePreferences(stored, journeyIds(loaded)), failed: false, storedPreferences };
}

function settleDrafts(drafts: PromiseSettledResult<unknown>): DraftsLoad {
  if (drafts.status === 'rejected') {
    logFailure('Composer drafts could not be restored.', drafts.reason);
    return { drafts: new Map(), failed: true };
  }
  try {
    return { drafts: readDraftsDocument(textOrNull(drafts.value)), failed: false };
  } catch (error) {
    logFailure('Composer drafts could not be restored.', error);
    return { drafts: new Map(), failed: false };
  }
}

export async function loadSavedState(commands: Commands): Promise<SavedState> {
  const [registry, preferences, drafts, retirement] = await Promise.allSettled([
    callVia(commands, 'load_journey_registry'),
    callVia(commands, 'load_journey_preferences'),
    callVia(commands, 'load_composer_drafts'),
    callVia(commands, 'retire_legacy_parity_state'),
  ]);
  if (retirement.status === 'rejected') logFailure('Legacy parity state was retained for manual review.', retirement.reason);
  return { ...settleRegistryAndPreferences(registry, preferences), draftsLoad: settleDrafts(drafts) };
}

export async function reloadRegistryAndPreferences(commands: Commands): Promise<RegistryAndPreferences> {
  const [registry, preferences] = await Promise.allSettled([
    callVia(commands, 'load_journey_registry'),
    callVia(commands, 'load_journey_preferences'),
  ]);
  return settleRegistryAndPreferences(registry, preferences);
}

export async function reloadDrafts(commands: Commands): Promise<DraftsLoad> {
  const [drafts] = await Promise.allSettled([callVia(commands, 'load_composer_drafts')]);
  return settleDrafts(drafts);
}

// The active Journey after adoption: the stored one if the registry holds
// it (pruning kept it), else the registry's first in depth-first order.
export function adoptedActiveJourney(registry: JourneyRegistry, preferences: JourneyPreferences): string | undefined {
  return preferences.activeJourneyId ?? journeyIds(registry)[0];
}

// The wait before the next try of a failed load: 1 s, doubling, at most 30 s.
export function retryDelayMs(attempt: number): number {
  return Math.min(30_000, 1000 * 2 ** attempt);
}

// Tries `load` after each back-off delay until it no longer fails, then
// hands its result to `adopt`; the returned function stops trying.
export function retryUntilLoaded<T extends { failed: boolean }>(load: () => Promise<T>, adopt: (result: T) => void): () => void {
  let live = true;
  let attempt = 0;
  let timer: ReturnType<typeof setTimeout>;
  const again = () => {
    timer = setTimeout(async () => {
      const result = await load();
      if (!live) return;
      if (!result.failed) {
        adopt(result);
        return;
      }
      attempt += 1;
      again();
    }, retryDelayMs(attempt));
  };
  again();
  return () => {
    live = false;
    clearTimeout(timer);
  };
}

// Values the user changed while the stored ones could not be read win over
// them once they are read.
export function layChanges<T extends object>(stored: T, current: T, changed: Iterable<keyof T>): T {
  const out = { ...stored };
  for (const key of changed) {
    if (current[key] === undefined) delete out[key];
    else out[key] = current[key];
  }
  return out;
}

// The page's saved state: the Journey registry, the preferences with the
// person's name and the Composer drafts. Loaded once at the start; after a
// failed load command nothing is saved over what the core holds until a
// retry with back-off reads it, and what the user changed meanwhile wins
// over what that retry reads.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Shell } from '../shell/surface';
import { callVia } from '../shell/commands';
import { ComposerDraftSaver } from './drafts';
import { DraftStore } from './draftStore';
import { DraftWriter } from './draftWriter';
import { logFailure } from './log';
import { defaultPreferences, holdsSameDocument, prunePreferences, writePreferencesDocument, type JourneyPreferences } from './preferences';
import { PreferencesSaver } from './preferencesSaver';
import { journeyIds, placeholderRegistry, type JourneyRegistry } from './registry';
import {
  adoptedActiveJourney,
  layChanges,
  loadSavedState,
  reloadDrafts,
  reloadRegistryAndPreferences,
  retryUntilLoaded,
} from './savedState';

// What the navigator remembers of the preferences with a new registry.
export interface RegistryMemory {
  activeJourneyId?: string;
  pinnedJourneyIds: string[];
  recentJourneyIds: string[];
  expandedConversationJourneyIds: string[];
}

export function useSavedState(shell: Shell) {
  const [registry, setRegistry] = useState<JourneyRegistry>(placeholderRegistry);
  const [preferences, setPreferences] = useState<JourneyPreferences>(defaultPreferences);
  const [nameField, setNameField] = useState('');
  // Drafts are kept outside the App's state: typing renders the Composer only.
  const [drafts] = useState(() => new DraftStore());
  const [loaded, setLoaded] = useState(false);
  const [preferencesHeld, setPreferencesHeld] = useState(false);
  const [draftsHeld, setDraftsHeld] = useState(false);

  const preferencesRef = useRef(preferences);
  preferencesRef.current = preferences;
  const nameFieldRef = useRef(nameField);
  nameFieldRef.current = nameField;
  const heldRef = useRef({ preferences: false, drafts: false });
  heldRef.current = { preferences: preferencesHeld, drafts: draftsHeld };
  // What the user changed while a load was failing.
  const changedPreferences = useRef(new Set<keyof JourneyPreferences>());
  // The file's text as the last load read it, until the first save decides.
  const storedPreferences = useRef<string | null>(null);
  const nameEdited = useRef(false);

  const draftSaver = useMemo(
    () =>
      new ComposerDraftSaver({
        save: (payload) => callVia(shell, 'save_composer_drafts', { payload }).then(() => undefined),
        onTimedFailure: (error) => logFailure('Could not persist Composer drafts.', error),
      }),
    [shell],
  );
  const preferencesSaver = useMemo(
    () =>
      new PreferencesSaver(
        (payload) => callVia(shell, 'save_journey_preferences', { payload }).then(() => undefined),
        (error) => logFailure('Could not save Journey preferences.', error),
      ),
    [shell],
  );
  // Drafts are held while either load is failing: the page then started
  // from an empty map, which must not replace the stored drafts.
  const writer = useMemo(
    () => new DraftWriter(drafts, draftSaver, () => heldRef.current.drafts || heldRef.current.preferences),
    [drafts, draftSaver],
  );

  useEffect(() => {
    let live = true;
    loadSavedState(shell).then((state) => {
      if (!live) return;
      setRegistry(state.registry);
      setPreferences(state.preferences);
      storedPreferences.current = state.storedPreferences;
      setNameField(state.preferences.userDisplayName ?? '');
      drafts.set(state.failed ? new Map<string, string>() : state.draftsLoad.drafts);
      setPreferencesHeld(state.failed);
      setDraftsHeld(state.failed || state.draftsLoad.failed);
      const active = adoptedActiveJourney(state.registry, state.preferences);
      if (active !== state.preferences.activeJourneyId) {
        setPreferences({ ...state.preferences, ...(active ? { activeJourneyId: active } : {}) });
      }
      setLoaded(true);
    });
    return () => {
      live = false;
      draftSaver.dispose();
    };
  }, [shell, draftSaver, drafts]);

  // Every change of a preference value writes the whole document, the
  // first right after the load unless the file already holds it.
  useEffect(() => {
    if (!loaded || preferencesHeld) return;
    const text = writePreferencesDocument(preferences, nameField);
    const stored = storedPreferences.current;
    storedPreferences.current = null;
    if (holdsSameDocument(stored, text)) return;
    preferencesSaver.save(text);
  }, [loaded, preferencesHeld, preferences, nameField, preferencesSaver]);

  useEffect(() => {
    if (!loaded || !preferencesHeld) return;
    return retryUntilLoaded(
      () => reloadRegistryAndPreferences(shell),
      (result) => {
        const merged = prunePreferences(
          layChanges(result.preferences, preferencesRef.current, changedPreferences.current),
          journeyIds(result.registry),
        );
        const active = adoptedActiveJourney(result.registry, merged);
        if (active) merged.activeJourneyId = active;
        setRegistry(result.registry);
        setPreferences(merged);
        storedPreferences.current = result.storedPreferences;
        if (!nameEdited.current) setNameField(result.preferences.userDisplayName ?? '');
        setPreferencesHeld(false);
      },
    );
  }, [loaded, preferencesHeld, shell]);

  useEffect(() => {
    if (!loaded || !draftsHeld) return;
    return retryUntilLoaded(
      () => reloadDrafts(shell),
      (result) => {
        writer.adopt(result.drafts);
        setDraftsHeld(false);
      },
    );
  }, [loaded, draftsHeld, shell, writer]);

  // Drafts written while saves were held are saved once both loads are in.
  useEffect(() => {
    if (loaded && !preferencesHeld && !draftsHeld) writer.release();
  }, [loaded, preferencesHeld, draftsHeld, writer]);

  const updatePreferences = useCallback((patch: Partial<JourneyPreferences>) => {
    if (heldRef.current.preferences) {
      for (const key of Object.keys(patch)) changedPreferences.current.add(key as keyof JourneyPreferences);
    }
    setPreferences((previous) => ({ ...previous, ...patch }));
  }, []);
  const editName = useCallback((text: string) => {
    if (heldRef.current.preferences) nameEdited.current = true;
    setNameField(text);
  }, []);
  // A name offered by Solvan fills an empty field only.
  const offerName = useCallback((name: string) => {
    if (nameFieldRef.current.trim() === '') setNameField(name);
  }, []);

  // A registry from the navigator or the administration, with what the
  // navigator remembers of it.
  const adoptRegistry = useCallback((next: JourneyRegistry, memory: RegistryMemory) => {
    setRegistry(next);
    setPreferences((previous) =>
      prunePreferences(
        {
          ...previous,
          ...(memory.activeJourneyId ? { activeJourneyId: memory.activeJourneyId } : {}),
          pinnedJourneyIds: memory.pinnedJourneyIds,
          recentJourneyIds: memory.recentJourneyIds,
          expandedConversationJourneyIds: memory.expandedConversationJourneyIds,
        },
        journeyIds(next),
      ),
    );
  }, []);
  // A registry the setup imported.
  const adoptImported = useCallback((imported: JourneyRegistry) => {
    setRegistry(imported);
    setPreferences((previous) => {
      const pruned = prunePreferences(previous, journeyIds(imported));
      const active = adoptedActiveJourney(imported, pruned);
      return active ? { ...pruned, activeJourneyId: active } : pruned;
    });
  }, []);

  const writeDraft = useCallback((key: string, text: string) => writer.write(key, text), [writer]);
  const saveDrafts = useCallback(() => draftSaver.flush(), [draftSaver]);
  const flushDrafts = useCallback(() => {
    draftSaver.flush().catch((error: unknown) => logFailure('Could not flush Composer drafts.', error));
  }, [draftSaver]);

  return {
    loaded,
    registry,
    preferences,
    preferencesRef,
    updatePreferences,
    adoptRegistry,
    adoptImported,
    nameField,
    editName,
    offerName,
    drafts,
    writeDraft,
    saveDrafts,
    flushDrafts,
  };
}

// Every Journey's conversation list: loading it (with request numbers),
// the list actions (one at a time), the hidden keys and the "Desktop only"
// filter kept in the preferences, and which conversation the main area
// shows, remembered per Journey.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import { draftKey } from '../state/drafts';
import { reasonOf } from '../state/log';
import type { ConversationSelectionMemory, JourneyPreferences } from '../state/preferences';
import type { ProviderConfig } from '../state/providerConfig';
import { readThreadDocument } from '../conversation/threadState';
import {
  acceptCatalog,
  acceptDesktopEntry,
  DESKTOP_AUTHORITY_INVALID,
  HANDOFF_MESSAGE_LIMIT,
  handoffPrompt,
  hiddenKey,
  listView,
  managedSolvanIds,
  mergeEntries,
  normalizeTitle,
  RENAMED_INVALID,
  selectionAllowed,
  SOLVAN_CATALOG_INVALID,
  SOLVAN_LIST_LIMIT,
  SOLVAN_TITLE_INVALID,
  sourceActions,
  suggestedTitle,
  TERMINAL_INVALID,
  titleExcerpts,
  titleProblem,
  withHidden,
  withoutHidden,
  type ConversationListEntry,
  type DesktopEntry,
} from './catalog';
import { isPlainObject } from '../state/text';
import { callVia } from '../shell/commands';

export const NOT_STARTED = 'Start this Journey before creating additional conversations.';
export const CREATING = 'Creating dedicated Desktop authority…';

export interface ConversationListState {
  entries: ConversationListEntry[];
  status: 'idle' | 'loading' | 'ready' | 'error';
  error: string | null;
  rootThreadId: string | null;
  requestId: number;
  sentence: string | null;
}

const IDLE: ConversationListState = { entries: [], status: 'idle', error: null, rootThreadId: null, requestId: 0, sentence: null };

export type ShownConversation = { journeyId: string } & ConversationSelectionMemory;

export interface ListsDeps {
  shell: Shell;
  // The saved state is in and the runtime validated.
  ready: boolean;
  preferences: JourneyPreferences;
  updatePreferences(patch: Partial<JourneyPreferences>): void;
  activeJourneyId: string | undefined;
  selectJourney(id: string): void;
  journeyName(id: string): string;
  setDraft(key: string, text: string): void;
  flushDrafts(): Promise<void>;
}

const frames = () =>
  new Promise<void>((resolve) => {
    const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f: () => void) => setTimeout(f, 16);
    raf(() => raf(() => resolve()));
  });

export function useConversationLists(deps: ListsDeps) {
  const [lists, setLists] = useState<Record<string, ConversationListState>>({});
  const [shown, setShown] = useState<ShownConversation | null>(null);
  const [acting, setActing] = useState(false);
  const listsRef = useRef(lists);
  listsRef.current = lists;
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const counter = useRef(0);
  const actingRef = useRef(false);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const patch = useCallback(
    (journeyId: string, change: Partial<ConversationListState> | ((s: ConversationListState) => Partial<ConversationListState>)) => {
      setLists((all) => {
        const current = all[journeyId] ?? IDLE;
        const next = { ...current, ...(typeof change === 'function' ? change(current) : change) };
        const out = { ...all, [journeyId]: next };
        listsRef.current = out;
        return out;
      });
    },
    [],
  );

  const isOpen = (journeyId: string) => depsRef.current.preferences.expandedConversationJourneyIds.includes(journeyId);

  const load = useCallback(
    async (journeyId: string, open = true): Promise<ConversationListState | null> => {
      const { shell } = depsRef.current;
      if (open && !isOpen(journeyId)) {
        depsRef.current.updatePreferences({
          expandedConversationJourneyIds: [...depsRef.current.preferences.expandedConversationJourneyIds, journeyId],
        });
      }
      const requestId = ++counter.current;
      patch(journeyId, { status: 'loading', requestId, sentence: null });
      const current = () => listsRef.current[journeyId]?.requestId === requestId;
      await frames();
      try {
        const record = readThreadDocument(await callVia(shell, 'load_journey_thread', { journeyId }), journeyId);
        if (!record) throw new Error(NOT_STARTED);
        const desktop = acceptCatalog(
          await callVia(shell, 'load_desktop_conversation_catalog', { journeyId }),
          journeyId,
          'desktop_conversation',
          DESKTOP_AUTHORITY_INVALID,
          record.threadId,
        );
        const managed = managedSolvanIds(record.generations, desktop.entries);
        const solvan = acceptCatalog(
          await callVia(shell, 'load_solvan_conversation_catalog', { journeyId, limit: SOLVAN_LIST_LIMIT }),
          journeyId,
          'solvan_history',
          SOLVAN_CATALOG_INVALID,
        );
        if (!current()) return null;
        if (open && !isOpen(journeyId)) return null;
        const ready: Partial<ConversationListState> = {
          entries: mergeEntries(desktop.entries, solvan.entries, managed),
          status: 'ready',
          error: null,
          rootThreadId: record.threadId,
        };
        patch(journeyId, ready);
        return { ...IDLE, ...listsRef.current[journeyId], ...ready } as ConversationListState;
      } catch (error) {
        if (current()) patch(journeyId, { status: 'error', error: reasonOf(error) });
        return null;
      }
    },
    [patch],
  );

  const toggle = useCallback(
    (journeyId: string) => {
      const expanded = depsRef.current.preferences.expandedConversationJourneyIds;
      if (expanded.includes(journeyId)) {
        depsRef.current.updatePreferences({ expandedConversationJourneyIds: expanded.filter((id) => id !== journeyId) });
        patch(journeyId, { sentence: null });
      } else {
        depsRef.current.preferences = { ...depsRef.current.preferences, expandedConversationJourneyIds: [...expanded, journeyId] };
        depsRef.current.updatePreferences({ expandedConversationJourneyIds: [...expanded, journeyId] });
        void load(journeyId);
      }
    },
    [load, patch],
  );

  // Remembers every change of the selection for its Journey; the Journey's
  // own workspace forgets the entry.
  const remember = useCallback((journeyId: string, memory: ConversationSelectionMemory | null) => {
    const map = { ...depsRef.current.preferences.lastConversationSelectionByJourneyId };
    if (!memory && !(journeyId in map)) return;
    if (memory) map[journeyId] = memory;
    else delete map[journeyId];
    depsRef.current.updatePreferences({ lastConversationSelectionByJourneyId: map });
  }, []);

  const select = useCallback(
    (journeyId: string, entry: ConversationListEntry | null) => {
      const memory = entry ? { kind: entry.kind, conversationId: entry.conversationId } : null;
      if (!selectionAllowed(journeyId, memory)) return;
      if (depsRef.current.activeJourneyId !== journeyId) depsRef.current.selectJourney(journeyId);
      setShown(memory ? { journeyId, ...memory } : null);
      remember(journeyId, memory);
    },
    [remember],
  );

  // Another Journey shows its own workspace.
  const lastActive = useRef(deps.activeJourneyId);
  useEffect(() => {
    if (lastActive.current === deps.activeJourneyId) return;
    lastActive.current = deps.activeJourneyId;
    if (shownRef.current && shownRef.current.journeyId !== deps.activeJourneyId) setShown(null);
  }, [deps.activeJourneyId]);

  // Page start: the open lists one after another, and the remembered
  // conversation of the active Journey.
  const started = useRef(false);
  const [restore, setRestore] = useState<{ restored: boolean; reason?: string } | null>(null);
  useEffect(() => {
    if (!deps.ready || started.current) return;
    started.current = true;
    void (async () => {
      const active = depsRef.current.activeJourneyId;
      const memory = active ? depsRef.current.preferences.lastConversationSelectionByJourneyId[active] : undefined;
      if (active && memory) {
        const loaded = listsRef.current[active]?.status === 'ready' ? listsRef.current[active]! : await load(active, false);
        if (depsRef.current.activeJourneyId === active && shownRef.current === null) {
          const entry = loaded?.entries.find((e) => e.kind === memory.kind && e.conversationId === memory.conversationId);
          const hidden = entry && (depsRef.current.preferences.hiddenConversationIdsByJourneyId[active] ?? []).includes(hiddenKey(entry));
          if (!loaded) setRestore({ restored: false, reason: 'catalog_unavailable' });
          else if (!entry) setRestore({ restored: false, reason: 'conversation_missing' });
          else if (hidden) setRestore({ restored: false, reason: 'conversation_hidden' });
          else {
            setShown({ journeyId: active, ...memory });
            setRestore({ restored: true });
          }
        }
      } else setRestore({ restored: false, reason: 'no_memory' });
      for (const id of depsRef.current.preferences.expandedConversationJourneyIds) {
        if (listsRef.current[id]?.status !== 'ready') await load(id, false);
      }
    })();
  }, [deps.ready, load]);

  // One list action at a time.
  const run = useCallback(
    async <T>(journeyId: string, sentence: string | null, work: () => Promise<T>): Promise<T> => {
      if (actingRef.current) throw new Error('busy');
      actingRef.current = true;
      setActing(true);
      if (sentence) patch(journeyId, { sentence });
      try {
        return await work();
      } catch (error) {
        patch(journeyId, { sentence: reasonOf(error) });
        throw error;
      } finally {
        actingRef.current = false;
        setActing(false);
      }
    },
    [patch],
  );

  const entriesOf = (journeyId: string) => listsRef.current[journeyId]?.entries ?? [];

  const putFirst = (journeyId: string, entry: DesktopEntry) =>
    patch(journeyId, (s) => ({ entries: [entry, ...s.entries.filter((e) => e.conversationId !== entry.conversationId)] }));

  // Resolves with null when created, else the sentence to show.
  const create = useCallback(
    async (journeyId: string, title: string): Promise<string | null> => {
      if (actingRef.current) return null;
      const problem = titleProblem(title, entriesOf(journeyId));
      if (problem) return problem;
      try {
        await run(journeyId, CREATING, async () => {
          const value = await callVia(depsRef.current.shell, 'create_desktop_conversation', {
            journeyId,
            journeyName: depsRef.current.journeyName(journeyId),
            title: normalizeTitle(title),
            sourceConversationId: null,
            sourceMessageLimit: null,
          });
          const entry = acceptDesktopEntry(value, journeyId, DESKTOP_AUTHORITY_INVALID);
          putFirst(journeyId, entry);
          select(journeyId, entry);
          patch(journeyId, { sentence: null });
        });
        return null;
      } catch (error) {
        return reasonOf(error);
      }
    },
    [run, patch, select], // eslint-disable-line react-hooks/exhaustive-deps -- the deps reach every value the callback reads from refs only
  );

  const rename = useCallback(
    async (journeyId: string, entry: ConversationListEntry, title: string): Promise<string | null> => {
      if (actingRef.current) return null;
      const problem = titleProblem(title, entriesOf(journeyId), entry.conversationId);
      if (problem) return problem;
      const desktop = entry.kind === 'desktop_conversation';
      try {
        await run(journeyId, desktop ? 'Renaming Desktop Conversation…' : 'Renaming in Solvan…', async () => {
          const args = { journeyId, conversationId: entry.conversationId, title: normalizeTitle(title) };
          let renamed: ConversationListEntry;
          if (desktop) {
            const value = await callVia(depsRef.current.shell, 'rename_desktop_conversation', args);
            renamed = acceptDesktopEntry(value, journeyId, RENAMED_INVALID);
            if (renamed.conversationId !== entry.conversationId) throw new Error(RENAMED_INVALID);
          } else {
            const value = await callVia(depsRef.current.shell, 'rename_solvan_conversation', args);
            if (
              !isPlainObject(value) ||
              value.status !== 'ok' ||
              value.journeyId !== journeyId ||
              value.conversationId !== entry.conversationId ||
              typeof value.title !== 'string'
            ) {
              throw new Error(SOLVAN_TITLE_INVALID);
            }
            renamed = { ...entry, title: value.title };
          }
          patch(journeyId, (s) => ({
            entries: s.entries.map((e) => (e.conversationId === entry.conversationId ? { ...e, title: renamed.title } : e)),
            sentence: desktop ? 'Desktop Conversation title updated.' : 'Canonical Solvan title updated.',
          }));
        });
        return null;
      } catch (error) {
        return reasonOf(error);
      }
    },
    [run, patch],
  );

  const suggest = useCallback(
    async (
      journeyId: string,
      entry: DesktopEntry,
      messages: Array<{ role: 'user' | 'assistant'; content: string }>,
      config: ProviderConfig,
    ) => {
      const excerpts = titleExcerpts(messages);
      const title = await callVia(depsRef.current.shell, 'suggest_desktop_conversation_title', {
        journeyId,
        conversationId: entry.conversationId,
        excerpts,
        config,
      });
      if (typeof title !== 'string') throw new Error('The title suggestion was invalid.');
      return title;
    },
    [],
  );

  const handoff = useCallback(
    async (journeyId: string, entry: ConversationListEntry) => {
      if (actingRef.current || !sourceActions(entry).includes('create_agent_handoff')) return;
      await run(journeyId, CREATING, async () => {
        const prompt = handoffPrompt(entry.conversationId, journeyId, HANDOFF_MESSAGE_LIMIT);
        const value = await callVia(depsRef.current.shell, 'create_desktop_conversation', {
          journeyId,
          journeyName: depsRef.current.journeyName(journeyId),
          title: suggestedTitle(entriesOf(journeyId)),
          sourceConversationId: entry.conversationId,
          sourceMessageLimit: HANDOFF_MESSAGE_LIMIT,
        });
        const created = acceptDesktopEntry(value, journeyId, DESKTOP_AUTHORITY_INVALID);
        depsRef.current.setDraft(draftKey(journeyId, created.conversationId), prompt);
        putFirst(journeyId, created);
        select(journeyId, created);
        patch(journeyId, { sentence: null });
      }).catch(() => undefined);
    },
    [run, patch, select], // eslint-disable-line react-hooks/exhaustive-deps -- the deps reach every value the callback reads from refs only
  );

  const terminal = useCallback(
    async (journeyId: string, entry: ConversationListEntry) => {
      if (actingRef.current || !sourceActions(entry).includes('open_terminal_recall')) return;
      await run(journeyId, 'Opening bounded recalled context in Terminal…', async () => {
        const value = await callVia(depsRef.current.shell, 'open_solvan_conversation_in_terminal', {
          journeyId,
          conversationId: entry.conversationId,
          messageLimit: HANDOFF_MESSAGE_LIMIT,
        });
        if (
          !isPlainObject(value) ||
          value.schemaVersion !== '1.0.0' ||
          value.status !== 'opened' ||
          value.journeyId !== journeyId ||
          value.conversationId !== entry.conversationId ||
          value.messageLimit !== HANDOFF_MESSAGE_LIMIT
        ) {
          throw new Error(TERMINAL_INVALID);
        }
        patch(journeyId, { sentence: 'Terminal opened with a bounded recalled-context handoff.' });
      }).catch(() => undefined);
    },
    [run, patch],
  );

  // The core refuses deletion; a success drops the entry and what the page
  // keeps for it.
  const remove = useCallback(
    async (journeyId: string, entry: DesktopEntry): Promise<string | null> => {
      if (actingRef.current) return null;
      try {
        await run(journeyId, 'Deleting Desktop Conversation…', async () => {
          await callVia(depsRef.current.shell, 'delete_desktop_conversation', { journeyId, conversationId: entry.conversationId });
          patch(journeyId, (s) => ({
            entries: s.entries.filter((e) => e.conversationId !== entry.conversationId),
            sentence: 'Desktop Conversation deleted.',
          }));
          depsRef.current.setDraft(draftKey(journeyId, entry.conversationId), '');
          const { preferences } = depsRef.current;
          depsRef.current.updatePreferences({
            hiddenConversationIdsByJourneyId: withoutHidden(preferences.hiddenConversationIdsByJourneyId, journeyId, hiddenKey(entry)),
          });
          select(journeyId, null);
        });
        return null;
      } catch (error) {
        return reasonOf(error);
      }
    },
    [run, patch, select],
  );

  const hide = useCallback((journeyId: string, entry: ConversationListEntry) => {
    const map = depsRef.current.preferences.hiddenConversationIdsByJourneyId;
    depsRef.current.updatePreferences({ hiddenConversationIdsByJourneyId: withHidden(map, journeyId, hiddenKey(entry)) });
  }, []);

  const reveal = useCallback((journeyId: string, entries: ConversationListEntry[]) => {
    let map = depsRef.current.preferences.hiddenConversationIdsByJourneyId;
    for (const entry of entries) map = withoutHidden(map, journeyId, hiddenKey(entry));
    depsRef.current.updatePreferences({ hiddenConversationIdsByJourneyId: map });
  }, []);

  const hideOthers = useCallback(
    (journeyId: string, keep: ConversationListEntry) => {
      const { preferences } = depsRef.current;
      const selectedId = shownRef.current?.journeyId === journeyId ? shownRef.current.conversationId : null;
      const view = listView(
        entriesOf(journeyId),
        preferences.hiddenConversationIdsByJourneyId[journeyId] ?? [],
        preferences.hideSolvanHistory,
        selectedId,
      );
      let map = preferences.hiddenConversationIdsByJourneyId;
      let hid = 0;
      let refused = 0;
      for (const { entry, hiddenButSelected } of view.visible) {
        if (entry.conversationId === keep.conversationId || hiddenButSelected) continue;
        const next = withHidden(map, journeyId, hiddenKey(entry));
        if (next === map) refused += 1;
        else hid += 1;
        map = next;
      }
      depsRef.current.updatePreferences({ hiddenConversationIdsByJourneyId: map });
      patch(journeyId, {
        sentence:
          refused > 0
            ? `Hid ${hid} conversations. ${refused} could not be hidden because this Journey is at its limit.`
            : hid === 0
              ? 'There was nothing else to hide.'
              : `Hid ${hid} conversations. Nothing was deleted.`,
      });
    },
    [patch],
  );

  const toggleSolvanFilter = useCallback(() => {
    depsRef.current.updatePreferences({ hideSolvanHistory: !depsRef.current.preferences.hideSolvanHistory });
  }, []);

  // A reconciled entry replaces the one with its thread.
  const replaceEntry = useCallback(
    (journeyId: string, entry: DesktopEntry) =>
      patch(journeyId, (s) => ({
        entries: s.entries.map((e) => (e.kind === 'desktop_conversation' && e.threadId === entry.threadId ? entry : e)),
      })),
    [patch],
  );

  const activate = useCallback((journeyId: string) => {
    if (depsRef.current.activeJourneyId !== journeyId) depsRef.current.selectJourney(journeyId);
  }, []);

  const selectedEntry = (() => {
    if (!shown || shown.journeyId !== deps.activeJourneyId) return null;
    return lists[shown.journeyId]?.entries.find((e) => e.kind === shown.kind && e.conversationId === shown.conversationId) ?? null;
  })();

  return {
    lists,
    shown,
    selectedEntry,
    acting,
    restore,
    activate,
    load,
    toggle,
    select,
    create,
    rename,
    suggest,
    handoff,
    terminal,
    remove,
    hide,
    reveal,
    hideOthers,
    toggleSolvanFilter,
    replaceEntry,
  };
}

export type ConversationLists = ReturnType<typeof useConversationLists>;

// What the main area shows of the active Journey: its own thread, a Desktop
// Conversation selected in its list (loaded, and followed as a run of it
// streams) or a Solvan history entry; with the draft key the Composer writes
// under and the titles that name the Journey's live workspaces.
import { useMemo } from 'react';
import type { Conversation } from '../conversation/model';
import type { JourneyThreadState } from '../conversation/threadState';
import type { Shell } from '../shell';
import { draftKey } from '../state/drafts';
import { selectRuntimeView, type LiveRunStore, type SelectedRuntimeView } from '../state/liveRuns';
import type { ConversationListEntry, DesktopEntry, SolvanEntry } from './catalog';
import { desktopThreadState, useDesktopConversation } from './JourneyConversations';

export interface ShownDesktop {
  entry: DesktopEntry;
  loaded: { conversation: Conversation | null; error: string | null } | null;
  view: SelectedRuntimeView;
  // As its run streams, else as loaded.
  conversation: Conversation | null;
}

export interface ShownConversation {
  history: SolvanEntry | null;
  desktop: ShownDesktop | null;
  // Null without a Journey, or for a destination no draft can be kept for.
  draftKey: string | null;
}

// The draft key of a Journey's destination, or null where there is none.
export function draftKeyOf(journeyId: string | null | undefined, conversationId?: string | null): string | null {
  if (!journeyId) return null;
  try {
    return draftKey(journeyId, conversationId);
  } catch {
    return null;
  }
}

export function shownConversation(
  journeyId: string | undefined,
  selected: ConversationListEntry | null,
  liveRuns: LiveRunStore,
  loaded: ShownDesktop['loaded'],
): ShownConversation {
  const history = selected?.kind === 'solvan_history' ? selected : null;
  const entry = selected?.kind === 'desktop_conversation' ? selected : null;
  if (!entry) return { history, desktop: null, draftKey: draftKeyOf(journeyId) };
  const view = selectRuntimeView(liveRuns, {
    journeyId: journeyId ?? '',
    threadId: entry.threadId,
    loadedConversation: (loaded?.conversation ?? undefined) as never,
  });
  return {
    history,
    desktop: {
      entry,
      loaded,
      view,
      conversation: (view.conversation as Conversation | undefined) ?? null,
    },
    draftKey: draftKeyOf(journeyId, entry.conversationId),
  };
}

// The Desktop Conversations' titles by thread id.
export function desktopTitles(entries: readonly ConversationListEntry[]): Record<string, string> {
  return Object.fromEntries(entries.flatMap((e) => (e.kind === 'desktop_conversation' ? [[e.threadId, e.title]] : [])));
}

export function useShownConversation(
  shell: Shell,
  journeyId: string | undefined,
  selected: ConversationListEntry | null,
  entries: readonly ConversationListEntry[] | undefined,
  liveRuns: LiveRunStore,
) {
  const entry = selected?.kind === 'desktop_conversation' ? selected : null;
  const { loaded, show } = useDesktopConversation(shell, journeyId, entry);
  const shown = shownConversation(journeyId, selected, liveRuns, loaded);
  // Kept while the entry is, for the hooks that watch the thread state.
  const thread = useMemo(() => (entry && journeyId ? desktopThreadState(entry, journeyId) : null), [entry, journeyId]);
  const titles = useMemo(() => desktopTitles(entries ?? []), [entries]);
  const desktop: (ShownDesktop & { thread: JourneyThreadState }) | null = shown.desktop && thread ? { ...shown.desktop, thread } : null;
  return { ...shown, desktop, show, titles };
}

// What the navigator and the main area show of the conversation lists: a
// Journey row's list with its dialogs, and the selected Desktop or Solvan
// conversation in place of the Journey's own thread.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ConversationView } from '../view/ConversationView';
import type { Conversation, ReadyGeneration } from '../conversation/model';
import type { Shell } from '../shell';
import { reasonOf } from '../state/log';
import type { ProviderConfig } from '../state/providerConfig';
import { loadThreadConversation } from '../transcript/load';
import { classifyThread, type JourneyThreadState } from '../conversation/threadState';
import { threadAuthorityOf, type ConversationListEntry, type DesktopEntry, type EntryWork } from './catalog';
import { ConversationList, ConversationListToggle } from './ConversationList';
import { CreateConversationDialog, DeleteConversationDialog, RenameConversationDialog } from './ConversationDialogs';
import type { ConversationLists } from './useConversationLists';
import type { JourneyPreferences } from '../state/preferences';

export interface JourneyConversationsProps {
  journey: { id: string; name: string };
  lists: ConversationLists;
  preferences: JourneyPreferences;
  blocked: boolean;
  // The conversation shown in the main area, for the title suggestion.
  open: { threadId: string; conversation: Conversation } | null;
  suggestionConfig: ProviderConfig | null;
  // The badge of each Desktop Conversation thread with an invocation.
  work?: Readonly<Record<string, EntryWork>>;
}

export function JourneyConversationsToggle({
  journey,
  lists,
  preferences,
}: Pick<JourneyConversationsProps, 'journey' | 'lists' | 'preferences'>) {
  const open = preferences.expandedConversationJourneyIds.includes(journey.id);
  const state = lists.lists[journey.id];
  return (
    <ConversationListToggle journey={journey} open={open} loading={state?.status === 'loading'} onToggle={() => lists.toggle(journey.id)} />
  );
}

export function JourneyConversations({ journey, lists, preferences, blocked, open, suggestionConfig, work }: JourneyConversationsProps) {
  const [dialog, setDialog] = useState<
    { kind: 'create' } | { kind: 'rename'; entry: ConversationListEntry } | { kind: 'delete'; entry: DesktopEntry } | null
  >(null);
  if (!preferences.expandedConversationJourneyIds.includes(journey.id)) return null;
  const state = lists.lists[journey.id];
  const entries = state?.entries ?? [];
  const selectedId = lists.shown?.journeyId === journey.id ? lists.shown.conversationId : null;
  const renaming = dialog?.kind === 'rename' ? dialog.entry : null;
  const suggestion =
    renaming?.kind === 'desktop_conversation' &&
    open &&
    open.threadId === renaming.threadId &&
    open.conversation.messages.length > 0 &&
    suggestionConfig
      ? { run: () => lists.suggest(journey.id, renaming, open.conversation.messages, suggestionConfig) }
      : null;
  return (
    <>
      <ConversationList
        journey={journey}
        state={state}
        lists={lists}
        hiddenKeys={preferences.hiddenConversationIdsByJourneyId[journey.id] ?? []}
        hideSolvan={preferences.hideSolvanHistory}
        selectedId={selectedId}
        blocked={blocked}
        work={work}
        onNew={() => {
          lists.activate(journey.id);
          setDialog({ kind: 'create' });
        }}
        onRename={(entry) => setDialog({ kind: 'rename', entry })}
        onDelete={(entry) => setDialog({ kind: 'delete', entry })}
      />
      {dialog?.kind === 'create' && (
        <CreateConversationDialog
          entries={entries}
          onCancel={() => setDialog(null)}
          onCreate={async (title) => {
            const failure = await lists.create(journey.id, title);
            if (failure === null) setDialog(null);
            return failure;
          }}
        />
      )}
      {renaming && (
        <RenameConversationDialog
          entry={renaming}
          entries={entries}
          suggestion={suggestion}
          onCancel={() => setDialog(null)}
          onRename={(title) => lists.rename(journey.id, renaming, title)}
        />
      )}
      {dialog?.kind === 'delete' && (
        <DeleteConversationDialog
          entry={dialog.entry}
          onCancel={() => setDialog(null)}
          onDelete={() => lists.remove(journey.id, dialog.entry)}
        />
      )}
    </>
  );
}

export function readyGenerationOfEntry(entry: DesktopEntry, journeyId: string): ReadyGeneration {
  const authority = threadAuthorityOf(entry, journeyId);
  const g = authority.generations.find((x) => x.generation === authority.activeGeneration)!;
  return {
    journeyId,
    threadId: entry.threadId,
    generation: g.generation,
    piSessionId: g.piSessionId,
    piSessionFile: g.piSessionFile,
    solvanConversationId: g.solvanConversationId,
    activatedAt: g.activatedAt,
  };
}

// The thread state of a Desktop Conversation, as its catalog entry gives it.
export function desktopThreadState(entry: DesktopEntry, journeyId: string): JourneyThreadState {
  try {
    return classifyThread(threadAuthorityOf(entry, journeyId), journeyId);
  } catch {
    return { kind: 'inconsistent', reasonCodes: ['invalid_record'] };
  }
}

export interface DesktopConversation {
  loaded: { conversation: Conversation | null; error: string | null } | null;
  // Takes a conversation the send flow shows: true when it is the one
  // selected here (same Journey, thread and generation).
  show(conversation: Conversation): boolean;
}

const conversationKey = (journeyId: string, threadId: string, generation: number) => `${journeyId}|${threadId}|${generation}`;

// The selected Desktop Conversation's stored conversation merged with its
// Pi session, and what the send flow shows of it afterwards.
export function useDesktopConversation(shell: Shell, journeyId: string | undefined, entry: DesktopEntry | null): DesktopConversation {
  const [state, setState] = useState<{ key: string; conversation: Conversation | null; error: string | null } | null>(null);
  const key = entry && journeyId ? conversationKey(journeyId, entry.threadId, entry.authority.activeGeneration) : null;
  const keyRef = useRef(key);
  keyRef.current = key;
  useEffect(() => {
    if (!key || !entry || !journeyId) return;
    let live = true;
    setState({ key, conversation: null, error: null });
    void (async () => {
      try {
        const loaded = await loadThreadConversation(shell.invoke, readyGenerationOfEntry(entry, journeyId));
        // A conversation the send flow showed meanwhile is newer.
        if (live)
          setState((current) =>
            current?.key === key && current.conversation ? current : { key, conversation: loaded.conversation, error: null },
          );
      } catch (error) {
        if (live)
          setState((current) =>
            current?.key === key && current.conversation ? current : { key, conversation: null, error: reasonOf(error) },
          );
      }
    })();
    return () => {
      live = false;
    };
  }, [shell, key]); // eslint-disable-line react-hooks/exhaustive-deps -- loads again only for another list key or shell
  const show = useCallback((conversation: Conversation) => {
    const shown = conversationKey(conversation.journeyId, conversation.id, conversation.liveIdentity.generation);
    if (shown !== keyRef.current) return false;
    setState({ key: shown, conversation, error: null });
    return true;
  }, []);
  return { loaded: state && state.key === key ? state : null, show };
}

// The main area for a selected Desktop Conversation: its header, its
// messages and its own draft.
export function DesktopConversationSurface({
  entry,
  loaded,
  person,
  live,
}: {
  entry: DesktopEntry;
  loaded: { conversation: Conversation | null; error: string | null } | null;
  person: { name: string };
  // The conversation as a run of it streams, and the run's state.
  live?: { conversation: Conversation | null; streaming: boolean; runActive: boolean };
}) {
  const [panel, setPanel] = useState<'search' | 'turns' | 'chapters' | null>(null);
  const conversation = live?.conversation ?? loaded?.conversation;
  return (
    <div className="desktop-conversation-surface">
      <header className="desktop-conversation-header">
        <p className="eyebrow">Desktop Conversation</p>
        <h2>{entry.title}</h2>
        <p className="muted">
          {entry.messageCount === 0 ? 'Not started' : `${entry.messageCount.toLocaleString()} messages`} · Generation{' '}
          {entry.authority.activeGeneration}
        </p>
      </header>
      {!conversation && !loaded?.error ? (
        <p className="conversation-status" role="status">
          Loading conversation…
        </p>
      ) : !conversation ? (
        <p className="form-error" role="alert">
          {loaded?.error}
        </p>
      ) : conversation!.messages.length === 0 ? (
        <p className="muted">No messages yet. Write a first message below.</p>
      ) : (
        <ConversationView
          conversation={conversation!}
          person={person}
          refs={{}}
          earlier={{ omitted: 0, loading: false, error: false, load: () => undefined }}
          streaming={live?.streaming ?? false}
          runActive={live?.runActive ?? false}
          searchOpen={panel === 'search'}
          onCloseSearch={() => setPanel(null)}
          turnsOpen={panel === 'turns'}
          onCloseTurns={() => setPanel(null)}
          chaptersOpen={panel === 'chapters'}
          onCloseChapters={() => setPanel(null)}
          followKey={entry.threadId}
        />
      )}
    </div>
  );
}

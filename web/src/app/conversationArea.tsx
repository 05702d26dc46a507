// The main area's conversation: a Solvan history entry or a Desktop
// Conversation in place of the Journey's own thread, and the Composer under
// it: none for a Solvan history entry, the Desktop Conversation's (which
// attaches no files), else the one of the Journey's own thread once that is
// ready. Both Composers are built by one function from the groups they share.
import type { ReactNode } from 'react';
import { composerOf, NO_FILES, type ComposerShared } from '../composer/composerOf';
import type { ComposerFiles } from '../composer/composerProps';
import type { ConversationListEntry } from '../conversations/catalog';
import { SolvanHistorySurface } from '../conversations/ConversationList';
import { DesktopConversationSurface } from '../conversations/JourneyConversations';
import type { ConversationLists } from '../conversations/useConversationLists';
import type { useShownConversation } from '../conversations/useShownConversation';
import type { Conversation } from '../conversation/model';
import { newerAttempt, type LoadedAttempt } from '../occupancy/recovery';
import { RepairNotices } from '../repair/RepairNotices';
import { StrandedNotices } from '../repair/StrandedNotices';
import type { JourneyThread } from '../thread/useJourneyThread';
import type { useThreadRun } from './useThreadRun';

// In place of the Journey's own thread, if anything.
export function conversationSurface(
  journeyId: string | undefined,
  lists: ConversationLists,
  { desktop }: ReturnType<typeof useShownConversation>,
  person: { name: string },
): ReactNode {
  const selected = lists.selectedEntry;
  if (selected?.kind === 'solvan_history' && journeyId) {
    return (
      <SolvanHistorySurface
        entry={selected}
        sentence={lists.lists[journeyId]?.sentence ?? null}
        disabled={lists.acting}
        onHandoff={() => void lists.handoff(journeyId, selected)}
        onTerminal={() => void lists.terminal(journeyId, selected)}
      />
    );
  }
  if (!desktop) return undefined;
  return (
    <DesktopConversationSurface
      entry={desktop.entry}
      loaded={desktop.loaded}
      person={person}
      live={{
        conversation: desktop.conversation,
        streaming: desktop.view.selectedRuntime.isStreaming,
        runActive: desktop.view.sendBlocked,
      }}
    />
  );
}

export interface ComposerParts {
  selected: ConversationListEntry | null;
  // Null without an active Journey.
  shared: ComposerShared | null;
  shown: ReturnType<typeof useShownConversation>;
  rootThreadId: string | null | undefined;
  thread: JourneyThread;
  own: ReturnType<typeof useThreadRun>;
  files: ComposerFiles;
  fileNotice: string | null;
  sendNotices: Readonly<Record<string, string>>;
  attempts: Readonly<Record<string, LoadedAttempt>>;
  newConversation: { open(journeyId: string): Promise<void>; dialog: ReactNode };
}

export function conversationComposer({ selected, shared, shown, thread, own, sendNotices, attempts, ...parts }: ComposerParts): ReactNode {
  if (selected?.kind === 'solvan_history') return <></>;
  const { desktop, draftKey } = shown;
  if (desktop) {
    if (!shared) return <></>;
    return composerOf(shared, {
      conversationId: desktop.entry.conversationId,
      threadState: desktop.thread,
      conversation: desktop.conversation,
      earlierScopeComplete: false,
      run: desktop.view.selectedRuntime,
      files: NO_FILES,
      notices: {
        notice: draftKey ? (sendNotices[draftKey] ?? null) : null,
        fileNotice: null,
        attemptNotice: draftKey ? (attempts[draftKey] ?? null) : null,
      },
      onConversation: (next: Conversation) => shown.show(next),
      ownThreadId: parts.rootThreadId ?? own.ownThreadId,
    });
  }
  if (!shared || thread.state.kind !== 'ready') return undefined;
  const journeyId = shared.journey.id;
  return composerOf(shared, {
    threadState: thread.state,
    conversation: thread.conversation,
    earlierScopeComplete: thread.earlier.omitted === 0 && thread.earlier.loadedComplete,
    run: own.run,
    files: parts.files,
    notices: {
      notice: sendNotices[journeyId] ?? null,
      fileNotice: parts.fileNotice,
      attemptNotice: newerAttempt(attempts[journeyId], thread.attemptNotice),
      readySentence: thread.reset.sentence?.startsWith('Generation ') ? thread.reset.sentence : null,
      syncNotices: (
        <>
          <StrandedNotices view={own.stranded} />
          <RepairNotices
            view={own.repair}
            streaming={own.run.isStreaming}
            occupancyKnown={shared.run.occupancyKnown}
            threadReady
            newConversationAllowed={own.availability.canStartNewConversation}
            resetAllowed={own.availability.canResetAgentContext}
            onResetAgentContext={own.requestReset}
            onStartNewConversation={() => parts.newConversation.open(journeyId)}
          />
          {parts.newConversation.dialog}
        </>
      ),
    },
    ownThreadId: own.ownThreadId,
    onConversation: (next) => thread.showConversation(next),
    onContextReread: own.rereadContext,
  });
}

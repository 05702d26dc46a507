// Saving and loading a thread generation's conversation through the core.
import { parseJson } from '../state/text';
import { timestampNow } from '../state/time';
import { storedDocumentText, type Conversation, type StoredConversation } from './model';
import { readStoredConversation } from './reader';
import { callWith, type CommandArgs, type Invoker } from '../shell/commands';

export type Invoke = Invoker['invoke'];

export type SaveMode = 'lifecycle' | 'admitted_pre_frontier' | 'active_pre_frontier' | 'generation_scoped_post_frontier';

export type SaveRequest =
  | { mode: 'lifecycle' }
  | { mode: 'admitted_pre_frontier' | 'active_pre_frontier'; runAuthority: unknown }
  | {
      mode: 'generation_scoped_post_frontier';
      runAuthority: unknown;
      outbox: { itemId: string; conversationId: string };
    };

// Exactly the arguments of the mode: no authority for a lifecycle save, the
// outbox item only after the frontier.
export function saveArguments(
  conversation: Conversation,
  request: SaveRequest,
  savedAt: string,
): CommandArgs['save_dedicated_journey_conversation'] {
  const args: CommandArgs['save_dedicated_journey_conversation'] = {
    journeyId: conversation.journeyId,
    generation: conversation.liveIdentity.generation,
    payload: storedDocumentText(conversation, savedAt),
    mode: request.mode,
  };
  if (request.mode !== 'lifecycle') args.runAuthority = request.runAuthority;
  if (request.mode === 'generation_scoped_post_frontier') {
    args.outboxItemId = request.outbox.itemId;
    args.outboxConversationId = request.outbox.conversationId;
  }
  return args;
}

export async function saveConversation(
  invoke: Invoke,
  conversation: Conversation,
  request: SaveRequest,
  savedAt: string = timestampNow(),
): Promise<void> {
  await callWith(invoke, 'save_dedicated_journey_conversation', saveArguments(conversation, request, savedAt));
}

// Text that does not parse, or a document the reader refuses, is no conversation.
export function readLoaded(answer: unknown): StoredConversation | null {
  if (typeof answer !== 'string') return null;
  return readStoredConversation(parseJson(answer));
}

export async function loadConversation(
  invoke: Invoke,
  target: { journeyId: string; generation: number; threadId?: string },
): Promise<StoredConversation | null> {
  const args: CommandArgs['load_dedicated_journey_conversation'] = { journeyId: target.journeyId, generation: target.generation };
  if (target.threadId !== undefined) args.threadId = target.threadId;
  return readLoaded(await callWith(invoke, 'load_dedicated_journey_conversation', args));
}

export async function loadConversationMetadata(
  invoke: Invoke,
  target: { journeyId: string; generation: number; threadId: string },
): Promise<StoredConversation | null> {
  return readLoaded(
    await callWith(invoke, 'load_dedicated_journey_conversation_metadata', {
      journeyId: target.journeyId,
      generation: target.generation,
      threadId: target.threadId,
    }),
  );
}

export interface LifecycleSaveState {
  loaded: boolean;
  threadReady: boolean;
  startingRun: boolean;
  // A live run of this page is streaming, finishing or running.
  pageRunActive: boolean;
  occupancyKnown: boolean;
  liveRegistryEntry: boolean;
}

export function lifecycleSaveAllowed(state: LifecycleSaveState): boolean {
  return (
    state.loaded && state.threadReady && !state.startingRun && !state.pageRunActive && state.occupancyKnown && !state.liveRegistryEntry
  );
}

export const LIFECYCLE_SAVE_FAILED = 'Could not persist dedicated Journey projection.';

// After a reload, re-attaches the page to a turn of the selected
// conversation that the core's registry still holds live.
import { useEffect, useRef } from 'react';
import { choiceProviderConfig, resolveChoice, type AgentSettings } from '../agent/settings';
import type { Conversation } from '../conversation/model';
import { entryOfWorkspace, type NativeOccupancy } from '../occupancy/occupancy';
import { shouldRehydrate } from '../occupancy/recovery';
import { logFailure } from '../state/log';
import type { ProviderConfig } from '../state/providerConfig';
import { readyGenerationOf, type JourneyThreadState } from '../conversation/threadState';
import type { SendFlow } from './sendFlow';

export interface ReattachInput {
  journeyId: string | null;
  // The Desktop Conversation shown, whose thread `threadState` then is;
  // absent or null for the Journey's own thread.
  conversationId?: string | null;
  threadState: JourneyThreadState;
  conversation: Conversation | null;
  occupancy: NativeOccupancy;
  // A run of the page is starting or busy in the workspace.
  pageRunBusy: boolean;
  settings: AgentSettings;
  providerConfig: ProviderConfig;
}

// The workspace's thread: a Desktop Conversation's own; none (the Journey's
// single live entry) for the Journey's own thread.
const workspaceThread = (input: ReattachInput) =>
  input.conversationId && input.threadState.kind === 'ready' ? input.threadState.thread.threadId : null;

export function useReattach(flow: SendFlow, input: ReattachInput): void {
  const tried = useRef(new Set<string>());
  const { journeyId, threadState, conversation, occupancy, pageRunBusy } = input;
  const entry = journeyId ? entryOfWorkspace(occupancy, journeyId, workspaceThread(input)) : undefined;
  const inputRef = useRef(input);
  inputRef.current = input;
  const wanted =
    !!journeyId &&
    !!conversation &&
    threadState.kind === 'ready' &&
    shouldRehydrate({ entry, pageRunBusy, loaded: true, threadReady: true, conversation });
  const runId = wanted ? entry!.authority.runId : null;

  useEffect(() => {
    if (!runId || tried.current.has(runId)) return;
    const current = inputRef.current;
    const state = current.threadState;
    const shown = current.conversation;
    const live = current.journeyId ? entryOfWorkspace(current.occupancy, current.journeyId, workspaceThread(current)) : undefined;
    if (state.kind !== 'ready' || !shown || !live || live.authority.runId !== runId) return;
    tried.current.add(runId);
    const thread = { ...readyGenerationOf(state), status: state.activeGeneration.status };
    const choice = resolveChoice(current.settings, current.journeyId!, state.thread.threadId);
    const config = choiceProviderConfig(current.providerConfig, choice);
    flow
      .reattach({
        journeyId: current.journeyId!,
        conversationId: current.conversationId ?? null,
        thread,
        conversation: shown,
        entry: live.authority,
        config,
        modelLabel: `${choice.model.provider}/${choice.model.model}`,
      })
      .catch((error: unknown) => logFailure('The re-attached turn ended with an error.', error));
  }, [flow, runId]);
}

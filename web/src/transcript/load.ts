// Loading a thread generation's conversation: the stored record of the
// ready generation merged with its Pi session, corrections applied from
// Pi's user entries.
import { chooseConversation, type Conversation, type ReadyGeneration } from '../conversation/model';
import { loadConversation, saveConversation, type Invoke } from '../conversation/persistence';
import { appliedByPiEntries, type PiUserEntry, type SteeringEntry } from '../conversation/steering';
import { logFailure } from '../state/log';
import { isPlainObject } from '../state/text';
import { timestampNow } from '../state/time';
import { interruptedAttemptNotice, type Notice } from '../occupancy/recovery';
import { mergeTranscript, readInspection } from './merge';
import { certifiedModeToRecord } from '../view/markers';
import { callWith } from '../shell/commands';

export type TranscriptScope = 'current_segment' | 'complete';

export interface SessionShape {
  leafIsCompaction: boolean;
  compactionCount: number;
  omittedChapterCount: number;
}

export interface LoadedThreadConversation {
  conversation: Conversation;
  session: SessionShape | null;
  attemptNotice: Notice | null;
}

export function transcriptArguments(generation: ReadyGeneration, scope: TranscriptScope, allowInactiveGeneration = false) {
  return {
    journeyId: generation.journeyId,
    threadId: generation.threadId,
    generation: generation.generation,
    sessionId: generation.piSessionId,
    sessionFile: generation.piSessionFile as string,
    allowInactiveGeneration,
    scope,
  };
}

export async function inspectTranscript(invoke: Invoke, generation: ReadyGeneration, scope: TranscriptScope, allowInactive = false) {
  return readInspection(await callWith(invoke, 'inspect_dedicated_pi_transcript', transcriptArguments(generation, scope, allowInactive)));
}

const OPEN_STEERING = ['pending', 'accepted', 'delivered'];

function readUserEntries(answer: unknown): PiUserEntry[] {
  const list = Array.isArray(answer) ? answer : isPlainObject(answer) && Array.isArray(answer.entries) ? answer.entries : [];
  return list.filter(
    (e): e is PiUserEntry =>
      isPlainObject(e) && typeof e.userEntryId === 'string' && typeof e.userText === 'string' && typeof e.recordedAt === 'string',
  );
}

export async function loadThreadConversation(
  invoke: Invoke,
  generation: ReadyGeneration,
  options: { heldByLiveRun?: Conversation } = {},
): Promise<LoadedThreadConversation> {
  if (options.heldByLiveRun) return { conversation: options.heldByLiveRun, session: null, attemptNotice: null };
  // The stored record and the transcript are read together; a failed
  // record read is the load's failure before a failed transcript read.
  const storedRead = loadConversation(invoke, {
    journeyId: generation.journeyId,
    generation: generation.generation,
    threadId: generation.threadId,
  });
  const inspectionRead = generation.piSessionFile ? inspectTranscript(invoke, generation, 'current_segment') : null;
  inspectionRead?.catch(() => undefined);
  const stored = await storedRead;
  let conversation = chooseConversation(generation.journeyId, generation, stored?.conversation, timestampNow());
  let session: SessionShape | null = null;
  let attemptNotice: Notice | null = null;
  let inspection: ReturnType<typeof readInspection> | undefined;
  if (inspectionRead) {
    inspection = await inspectionRead;
    conversation = mergeTranscript(conversation, inspection);
    session = {
      leafIsCompaction: inspection.leafIsCompaction === true,
      compactionCount: inspection.compactionCount ?? 0,
      omittedChapterCount: inspection.window?.omittedChapterCount ?? 0,
    };
    attemptNotice = interruptedAttemptNotice(inspection);
  }

  const steering = (conversation.steeringEvidence ?? []) as SteeringEntry[];
  const live = conversation.liveIdentity;
  if (
    steering.some((entry) => OPEN_STEERING.includes(entry.status)) &&
    live.piSessionFile &&
    live.solvanConversationId &&
    live.activationReceiptActivatedAt
  ) {
    const entries = readUserEntries(
      await callWith(invoke, 'load_dedicated_pi_user_entries', {
        journeyId: generation.journeyId,
        threadId: generation.threadId,
        generation: generation.generation,
        sessionId: live.piSessionId,
        sessionFile: live.piSessionFile,
      }),
    );
    const before = conversation;
    const runs = new Set(steering.map((entry) => entry.runId));
    for (const runId of runs) conversation = appliedByPiEntries(conversation, runId, entries);
    if (conversation !== before && JSON.stringify(conversation.steeringEvidence) !== JSON.stringify(before.steeringEvidence)) {
      // A correction Pi took is no message of its own.
      if (inspection) conversation = mergeTranscript(conversation, inspection);
      await saveConversation(invoke, conversation, { mode: 'lifecycle' }).catch((error: unknown) =>
        logFailure('Could not persist dedicated Journey projection.', error),
      );
    }
  }
  // A conversation without a certified mode takes the latest transition
  // its messages and imported events show.
  const certified = certifiedModeToRecord(conversation, timestampNow());
  if (certified) {
    conversation = { ...conversation, certifiedSolvanMode: certified };
    await saveConversation(invoke, conversation, { mode: 'lifecycle' }).catch((error: unknown) =>
      logFailure('Could not persist dedicated Journey projection.', error),
    );
  }
  return { conversation, session, attemptNotice };
}

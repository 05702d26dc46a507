// The props of a Journey's Composer, in groups: the draft, the files, the
// run, the agent and the notices, around the conversation it writes to.
import type { ReactNode } from 'react';
import type { AgentSettingsView } from '../agent/useAgentSettings';
import type { FileAttachment } from '../conversation/attachments';
import type { Conversation } from '../conversation/model';
import type { Invoke } from '../conversation/persistence';
import type { JourneyThreadState } from '../conversation/threadState';
import type { NativeOccupancy, OccupancyStore } from '../occupancy/occupancy';
import type { LoadedAttempt } from '../occupancy/recovery';
import type { SendFlow } from '../send/sendFlow';
import type { DraftStore } from '../state/draftStore';
import type { LiveRun } from '../state/liveRuns';
import type { ProviderConfig } from '../state/providerConfig';

// This conversation's draft, read from the drafts under its draft key.
export interface ComposerDraft {
  drafts: DraftStore;
  onDraft(text: string): void;
  onBlur(): void;
  draftError: string | null;
}

// The files waiting to go with the next message.
export interface ComposerFiles {
  files: FileAttachment[];
  fileLimit: number;
  choosingFiles: boolean;
  dropActive: boolean;
  // False where files cannot be attached (a Desktop Conversation).
  attachable?: boolean;
  attachmentError: string | null;
  onAttach(): void;
  onAttachmentError(sentence: string): void;
  onRemoveFile(path: string): void;
  onClearFiles(): void;
  onOpenFile(path: string): void;
}

// The conversation's live run and what admits a new one.
export interface ComposerRun {
  run: LiveRun;
  flow: SendFlow;
  occupancy: NativeOccupancy;
  occupancyKnown: boolean;
  runtimeValidated: boolean;
  // Re-inspects the occupancy after releasing an exited turn.
  occupancyStore?: Pick<OccupancyStore, 'reinspect'>;
  // Reads the turn journal for the notices of earlier turns.
  invoke?: Invoke;
  // Ends when the turn has ended.
  onSendStarted(work: Promise<unknown>): void;
}

export interface ComposerAgent {
  view: AgentSettingsView;
  providerConfig: ProviderConfig;
}

export interface ComposerNotices {
  // Why the last message was not sent.
  notice: string | null;
  fileNotice: string | null;
  // An interrupted attempt the loaded session showed.
  attemptNotice?: LoadedAttempt | null;
  // The thread's latest preparation sentence (a reset's outcome).
  readySentence?: string | null;
  syncNotices?: ReactNode;
}

export interface JourneyComposerProps {
  journey: { id: string; name: string };
  // A Desktop Conversation of the Journey shown in place of its own thread
  // (`threadState` is then that conversation's thread).
  conversationId?: string | null;
  threadState: JourneyThreadState;
  conversation: Conversation | null;
  earlierScopeComplete: boolean;
  draft: ComposerDraft;
  files: ComposerFiles;
  run: ComposerRun;
  agent: ComposerAgent;
  notices: ComposerNotices;
  // The microphone button and the voice session line.
  voice?: { tools: ReactNode; line: ReactNode };
  // The Journey's own thread id and its Desktop Conversations' titles by
  // thread id, for naming the Journey's live workspaces.
  ownThreadId?: string | null;
  titles?: Readonly<Record<string, string>>;
  // The conversation re-read after a compaction.
  onConversation?(conversation: Conversation): void;
  // Each scheduled repeat of the context-usage reading.
  onContextReread?(): void;
}

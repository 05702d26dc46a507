// Builds the Composer of a Journey's own thread and of a Desktop
// Conversation alike: what the two share comes once, each conversation
// adds its own thread, run, files and notices.
import type { ReactNode } from 'react';
import type { LiveRun } from '../state/liveRuns';
import type { ComposerFiles, ComposerRun, JourneyComposerProps } from './composerProps';
import { JourneyComposer } from './JourneyComposer';
import { DEFAULT_FILE_LIMIT } from './pendingFiles';

export type ComposerShared = Pick<JourneyComposerProps, 'journey' | 'draft' | 'agent' | 'voice' | 'titles'> & {
  run: Omit<ComposerRun, 'run'>;
};

export type ComposerTarget = Omit<JourneyComposerProps, keyof ComposerShared> & { run: LiveRun };

// Where files cannot be attached.
export const NO_FILES: ComposerFiles = {
  files: [],
  fileLimit: DEFAULT_FILE_LIMIT,
  choosingFiles: false,
  dropActive: false,
  attachable: false,
  attachmentError: null,
  onAttach: () => undefined,
  onAttachmentError: () => undefined,
  onRemoveFile: () => undefined,
  onClearFiles: () => undefined,
  onOpenFile: () => undefined,
};

export function composerOf(shared: ComposerShared, { run, ...own }: ComposerTarget): ReactNode {
  return <JourneyComposer {...shared} {...own} run={{ ...shared.run, run }} />;
}

// The files waiting to go with the next message: taken from the native
// chooser or from a drop on the window, merged while their Journey is shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ComposerFiles } from '../composer/composerProps';
import { DEFAULT_FILE_LIMIT, mergePending, readAttachmentAnswer } from '../composer/pendingFiles';
import type { FileAttachment } from '../conversation/attachments';
import type { DragDropEvent, Shell } from '../shell';
import { callVia } from '../shell/commands';
import { logFailure, reasonOf } from '../state/log';

// `shownJourney` reads the Journey shown now, when an answer comes.
export function useAttachments(shell: Shell, activeJourneyId: string | null | undefined, shownJourney: () => string | null | undefined) {
  const [attachmentError, setAttachmentError] = useState<string | null>(null);
  const [pendingFiles, setPendingFiles] = useState<FileAttachment[]>([]);
  const [fileLimit, setFileLimit] = useState(DEFAULT_FILE_LIMIT);
  const [choosingFiles, setChoosingFiles] = useState(false);
  const [dropActive, setDropActive] = useState(false);
  const filesRef = useRef({ pending: pendingFiles, limit: fileLimit });
  filesRef.current = { pending: pendingFiles, limit: fileLimit };
  const shown = useRef(shownJourney);
  shown.current = shownJourney;

  // A chooser's or a drop's answer, merged while its Journey is shown.
  const takeFiles = useCallback((journeyId: string, ask: Promise<unknown>) => {
    setChoosingFiles(true);
    setAttachmentError(null);
    ask
      .then((value) => {
        if (value === null || shown.current() !== journeyId) return;
        const answer = readAttachmentAnswer(value, journeyId);
        setFileLimit(answer.maxFiles);
        setPendingFiles(mergePending(filesRef.current.pending, answer.attachments, answer.maxFiles, journeyId));
        setAttachmentError(null);
      })
      .catch((error: unknown) => setAttachmentError(reasonOf(error)))
      .finally(() => setChoosingFiles(false));
  }, []);
  const chooseFiles = useCallback(() => {
    if (!activeJourneyId || choosingFiles) return;
    takeFiles(activeJourneyId, callVia(shell, 'choose_file_attachments', { journeyId: activeJourneyId }));
  }, [shell, activeJourneyId, choosingFiles, takeFiles]);

  // Whether a drop is taken now, set by the page on every render.
  const dropOpen = useRef(false);
  const dropRef = useRef<(event: DragDropEvent) => void>(() => {});
  dropRef.current = (event) => {
    const open = dropOpen.current && !!activeJourneyId;
    if (event.type === 'enter') setDropActive(open);
    else if (event.type === 'leave') setDropActive(false);
    else {
      setDropActive(false);
      if (open && event.paths.length > 0)
        takeFiles(activeJourneyId!, callVia(shell, 'inspect_file_attachments', { journeyId: activeJourneyId!, paths: event.paths }));
    }
  };
  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    shell.window
      .onDragDropEvent((event) => dropRef.current(event))
      .then(
        (unlisten) => (live ? (stop = unlisten) : unlisten()),
        (error: unknown) => logFailure('Could not listen to file drops.', error),
      );
    return () => {
      live = false;
      stop?.();
    };
  }, [shell]);

  const removeFile = useCallback((path: string) => {
    setPendingFiles((files) => files.filter((f) => f.absolutePath !== path));
    setAttachmentError(null);
  }, []);
  const clearFiles = useCallback(() => {
    setPendingFiles([]);
    setFileLimit(DEFAULT_FILE_LIMIT);
    setAttachmentError(null);
  }, []);
  // What the send flow does with them: cleared as a run starts (null), back
  // after a rollback, or a sentence why they no longer fit.
  const fromSend = useCallback(
    (files: FileAttachment[] | null, error?: string) => {
      if (error) setAttachmentError(error);
      else if (files === null) clearFiles();
      else setPendingFiles((current) => (current.length === 0 ? files : current));
    },
    [clearFiles],
  );

  // The Composer's group of them, but for opening one.
  const composerFiles: Omit<ComposerFiles, 'onOpenFile'> = {
    files: pendingFiles,
    fileLimit,
    choosingFiles,
    dropActive,
    attachmentError,
    onAttach: chooseFiles,
    onAttachmentError: setAttachmentError,
    onRemoveFile: removeFile,
    onClearFiles: clearFiles,
  };

  return {
    composerFiles,
    attachmentError,
    setAttachmentError,
    pendingFiles,
    setPendingFiles,
    fileLimit,
    setFileLimit,
    choosingFiles,
    dropActive,
    chooseFiles,
    dropOpen,
    removeFile,
    clearFiles,
    fromSend,
  };
}

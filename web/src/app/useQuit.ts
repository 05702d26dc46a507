// Quitting: at once without active work, else after the confirmation. A
// failure opens the dialog with its reason and withdraws the request, so the
// next quit request asks the page again instead of exiting at once.
import { useCallback, useRef, useState, type RefObject } from 'react';
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';
import { anyActive, type LiveRunStore } from '../state/liveRuns';
import { logFailure, reasonOf } from '../state/log';

export interface QuitState {
  open: boolean;
  quitting: boolean;
  error: string | null;
}

export function useQuit(shell: Shell, flush: () => Promise<void>, liveRuns: RefObject<LiveRunStore>) {
  const [quit, setQuit] = useState<QuitState>({ open: false, quitting: false, error: null });

  const performQuit = useCallback(async () => {
    setQuit((q) => ({ ...q, quitting: true, error: null }));
    try {
      await flush();
      await callVia(shell, 'confirm_desktop_quit');
    } catch (error) {
      logFailure('Could not quit the app after flushing Composer drafts.', error);
      setQuit({ open: true, quitting: false, error: `Could not quit Quillmar: ${reasonOf(error)}` });
      callVia(shell, 'cancel_desktop_quit').catch((failure: unknown) => logFailure('Could not withdraw the quit request.', failure));
    }
  }, [flush, shell]);

  // The core's quit request, answered with the latest state.
  const onQuitRequested = useRef<() => void>(() => {});
  onQuitRequested.current = () => {
    if (!anyActive(liveRuns.current)) {
      void performQuit();
      return;
    }
    (async () => {
      try {
        await shell.window.show();
        await shell.window.unminimize();
        await shell.window.setFocus();
      } catch (error) {
        logFailure('Could not reveal the window for the quit confirmation.', error);
      }
    })();
    setQuit({ open: true, quitting: false, error: null });
  };

  const cancelQuit = useCallback(() => {
    setQuit({ open: false, quitting: false, error: null });
    callVia(shell, 'cancel_desktop_quit').catch((error: unknown) => logFailure('Could not withdraw the quit request.', error));
  }, [shell]);

  return { quit, performQuit, onQuitRequested, cancelQuit };
}

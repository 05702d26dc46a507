// Quitting: at once without active work, else after the confirmation. A
// failure opens the dialog with its reason and withdraws the request, so the
// next quit request asks the page again instead of exiting at once. Closing
// the window hides it once the drafts are flushed.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';
import { listenVia } from '../shell/events';
import { anyActive, type LiveRunStore } from '../state/liveRuns';
import { logFailure, reasonOf } from '../state/log';

export const QUIT_REQUESTED = 'solvan-desktop-quit-requested';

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

  // The close and quit boundaries, for the page's life.
  useEffect(() => {
    let live = true;
    const unlisteners: Array<() => void> = [];
    const keep = (unlisten: () => void) => (live ? unlisteners.push(unlisten) : unlisten());
    shell.window
      .onCloseRequested(() => {
        flush()
          .then(() => shell.window.hide())
          .catch((error: unknown) => logFailure('Could not hide the window after flushing Composer drafts.', error));
      })
      .then(keep, (error: unknown) => logFailure('Could not install the Composer draft close boundary.', error));
    listenVia(shell, QUIT_REQUESTED, () => onQuitRequested.current()).then(keep, (error: unknown) =>
      logFailure('Could not install the quit confirmation boundary.', error),
    );
    return () => {
      live = false;
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, [shell, flush]);

  return { quit, performQuit, cancelQuit };
}

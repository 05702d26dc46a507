// The page's main part as it first turns from the setup screens to the
// workspace: while the Journey's thread is still being read, the screen
// before it stays, so the workspace's first render shows the conversation
// at once rather than rendering once without it and again with it (each
// render of the whole workspace holds the web process for a long while).
// Held at most `maxMs`, and only once: after the workspace was shown,
// every render shows what it is given.
import { useEffect, useRef, useState, type ReactNode } from 'react';

export function useFirstScreen(main: ReactNode, workspace: boolean, threadComing: boolean, maxMs = 1000): ReactNode {
  const shown = useRef<ReactNode>(undefined);
  const released = useRef(false);
  const [expired, setExpired] = useState(false);
  const hold = workspace && threadComing && !released.current && !expired && shown.current !== undefined;
  useEffect(() => {
    if (!hold) return;
    const timer = setTimeout(() => setExpired(true), maxMs);
    return () => clearTimeout(timer);
  }, [hold, maxMs]);
  if (hold) return shown.current;
  if (workspace) released.current = true;
  shown.current = main;
  return main;
}

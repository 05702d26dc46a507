// The page's one listener on the Pi process events, for the page's life. A
// failure to listen is a warning of the selected Journey's live run once
// the saved state is in.
import { useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import type { LiveRuns } from '../state/liveRuns';
import { reasonOf } from '../state/log';
import { PiProcessEventDispatcher } from './dispatcher';

export function usePiEventStream(shell: Shell, runs: LiveRuns, loaded: boolean, journeyId: string | undefined) {
  const [dispatcher] = useState(() => new PiProcessEventDispatcher((event, handler) => shell.listen(event, handler)));
  const [error, setError] = useState<string | null>(null);
  const warned = useRef(false);
  useEffect(() => {
    let live = true;
    dispatcher.mount().catch((failure: unknown) => live && setError(reasonOf(failure)));
    return () => {
      live = false;
      void dispatcher.dispose();
    };
  }, [dispatcher]);
  useEffect(() => {
    if (!loaded || error === null || warned.current) return;
    warned.current = true;
    runs.dispatch({
      type: 'append_warning',
      workspace: { journeyId: journeyId ?? '', threadId: null },
      message: `Could not attach to the Pi process event stream: ${error}`,
    });
  }, [loaded, error, journeyId, runs]);
  return dispatcher;
}

import { useEffect, useMemo, useRef } from 'react';

export type LoadState = 'idle' | 'loading' | 'ready' | 'error';

// Loads whenever `enabled` and the state is "idle" (setting the state back to
// "idle" asks for a load again): "loading", then `take` of the answer and
// "ready", or `fail` of the failure (also one `take` threw) and "error".
// Only the latest load's answer is taken; `supersede` drops the one running.
export function useLoadWhenIdle<T>(
  enabled: boolean,
  state: LoadState,
  setState: (state: LoadState) => void,
  load: () => Promise<T>,
  take: (value: T) => void,
  fail: (error: unknown) => void,
) {
  const request = useRef(0);
  const latest = useRef({ load, take, fail, setState });
  latest.current = { load, take, fail, setState };
  useEffect(() => {
    if (!enabled || state !== 'idle') return;
    const mine = ++request.current;
    const { load: run, setState: set } = latest.current;
    set('loading');
    run().then(
      (value) => {
        if (mine !== request.current) return;
        try {
          latest.current.take(value);
          latest.current.setState('ready');
        } catch (error) {
          latest.current.fail(error);
          latest.current.setState('error');
        }
      },
      (error: unknown) => {
        if (mine !== request.current) return;
        latest.current.fail(error);
        latest.current.setState('error');
      },
    );
  }, [enabled, state]);
  // The same object on every render, so callbacks may depend on it.
  return useMemo(() => ({ supersede: () => void (request.current += 1) }), []);
}

// The native occupancy as the page shows it: the store that inspects it, its
// latest value and whether it was ever known; inspected at once, beside the
// saved state's read: the thread's load waits for both.
import { useEffect, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import { OccupancyStore, type NativeOccupancy } from './occupancy';

export function useOccupancy(invoke: Invoke) {
  const [store] = useState(() => new OccupancyStore(invoke));
  const [occupancy, setOccupancy] = useState<NativeOccupancy>(store.occupancy);
  const [knownOnce, setKnownOnce] = useState(false);
  useEffect(
    () =>
      store.subscribe((next) => {
        setOccupancy(next);
        if (store.knownOnce) setKnownOnce(true);
      }),
    [store],
  );
  useEffect(() => {
    void store.reinspect();
  }, [store]);
  return { store, occupancy, knownOnce };
}

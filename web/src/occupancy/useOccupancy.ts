// The native occupancy as the page shows it: the store that inspects it, its
// latest value and whether it was ever known; inspected again once the saved
// state is in.
import { useEffect, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import { OccupancyStore, type NativeOccupancy } from './occupancy';

export function useOccupancy(invoke: Invoke, loaded: boolean) {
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
    if (loaded) void store.reinspect();
  }, [loaded, store]);
  return { store, occupancy, knownOnce };
}

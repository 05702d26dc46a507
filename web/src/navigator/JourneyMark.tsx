// A Journey row's mark: its custom image (loaded once into the cache), its
// system icon, or the default glyph of the view.
import { useEffect, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import type { JourneyAppearance } from '../state/preferences';
import { iconGlyph, isImageData, type JourneyImageCache } from './navigator';
import { callWith } from '../shell/commands';

export function JourneyMark({
  id,
  appearance,
  tree,
  cache,
  invoke,
  version,
}: {
  id: string;
  appearance: JourneyAppearance | undefined;
  tree: boolean;
  cache: JourneyImageCache;
  invoke: Invoke;
  version?: number;
}) {
  const [, redraw] = useState(0);
  const cached = cache.get(id);
  useEffect(() => {
    if (appearance?.kind !== 'custom' || cache.get(id) !== undefined) return;
    let live = true;
    callWith(invoke, 'load_journey_custom_image', { journeyId: id }).then(
      (data) => {
        cache.set(id, isImageData(data) ? data : 'none');
        if (live) redraw((n) => n + 1);
      },
      () => {
        cache.set(id, 'none');
        if (live) redraw((n) => n + 1);
      },
    );
    return () => {
      live = false;
    };
  }, [appearance?.kind, id, cache, invoke, version]);
  if (appearance?.kind === 'custom' && cached && cached !== 'none') {
    return (
      <span className="journey-mark is-image" aria-hidden="true">
        <img src={cached} alt="" />
      </span>
    );
  }
  const glyph = appearance?.kind === 'system' ? iconGlyph(appearance.icon) : tree ? '▸' : '•';
  return (
    <span className="journey-mark journey-glyph" aria-hidden="true">
      {tree && !appearance ? '·' : glyph}
    </span>
  );
}

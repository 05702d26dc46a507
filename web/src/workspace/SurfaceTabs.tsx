import { useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import { logFailure } from '../state/log';
import type { Surface } from '../state/surface';
import { callWith } from '../shell/commands';

export const SURFACE_LABELS: Record<'chat' | 'artifacts' | 'canvas', { label: string; glyph: string }> = {
  chat: { label: 'Conversation', glyph: '◌' },
  artifacts: { label: 'Agent Field', glyph: '▱' },
  canvas: { label: 'Agent Canvas', glyph: '▤' },
};

// The tab list of the enabled surfaces; shown only when there is a choice.
export function SurfaceTabs({
  surfaces,
  current,
  disabled,
  onSelect,
}: {
  surfaces: Surface[];
  current: Surface;
  disabled: boolean;
  onSelect(surface: Surface): void;
}) {
  const shown = surfaces.filter((s): s is keyof typeof SURFACE_LABELS => s in SURFACE_LABELS);
  if (shown.length < 2) return null;
  const move = (event: React.KeyboardEvent<HTMLDivElement>) => {
    const at = shown.indexOf(current as keyof typeof SURFACE_LABELS);
    let next = -1;
    if (event.key === 'ArrowRight') next = (at + 1) % shown.length;
    else if (event.key === 'ArrowLeft') next = (at - 1 + shown.length) % shown.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = shown.length - 1;
    if (next < 0 || disabled) return;
    event.preventDefault();
    onSelect(shown[next]!);
    const tabs = event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]');
    tabs[next]?.focus();
  };
  return (
    <div className="surface-tabs" role="tablist" aria-label="Operational workspace" onKeyDown={move}>
      {shown.map((surface) => (
        <button
          key={surface}
          type="button"
          role="tab"
          aria-selected={surface === current}
          tabIndex={surface === current ? 0 : -1}
          disabled={disabled}
          className={`surface-tab${surface === current ? ' is-active' : ''}`}
          onClick={() => onSelect(surface)}
        >
          <span aria-hidden="true">{SURFACE_LABELS[surface].glyph}</span> {SURFACE_LABELS[surface].label}
        </button>
      ))}
    </div>
  );
}

export type BundleState = 'idle' | 'loading' | 'ready' | 'error';

// The Journey's projection bundle, read whenever the active Journey changes;
// only its loading state is used (it holds the surface switch).
export function useProjectionBundle(invoke: Shell['invoke'], journeyId: string | undefined, enabled: boolean): BundleState {
  const [state, setState] = useState<BundleState>('idle');
  const ticket = useRef(0);
  useEffect(() => {
    if (!enabled || !journeyId) return;
    const mine = ++ticket.current;
    setState('loading');
    callWith(invoke, 'load_journey_projections', { journeyId }).then(
      () => mine === ticket.current && setState('ready'),
      (error: unknown) => {
        if (mine !== ticket.current) return;
        setState('error');
        logFailure('Could not load the Journey projections.', error);
      },
    );
  }, [invoke, journeyId, enabled]);
  return state;
}

// The handle on the navigator's edge that sets its width, by dragging or
// with the arrow keys (8 pixels a step), Home and End.
import { WIDTH_MAX, WIDTH_MIN } from './navigator';

export function ResizeHandle({ width, upper, onWidth }: { width: number; upper: number; onWidth(width: number): void }) {
  return (
    <div
      className="navigator-resize"
      role="separator"
      tabIndex={0}
      aria-orientation="vertical"
      aria-label="Resize Journey sidebar"
      aria-valuemin={WIDTH_MIN}
      aria-valuemax={Math.min(WIDTH_MAX, upper)}
      aria-valuenow={width}
      onKeyDown={(event) => {
        const next =
          event.key === 'ArrowLeft'
            ? width - 8
            : event.key === 'ArrowRight'
              ? width + 8
              : event.key === 'Home'
                ? WIDTH_MIN
                : event.key === 'End'
                  ? WIDTH_MAX
                  : null;
        if (next === null) return;
        event.preventDefault();
        onWidth(next);
      }}
      onPointerDown={(event) => {
        const handle = event.currentTarget;
        handle.setPointerCapture?.(event.pointerId);
        const startX = event.clientX;
        const startWidth = width;
        document.documentElement.dataset.resizing = 'true';
        const move = (e: PointerEvent) => onWidth(startWidth + e.clientX - startX);
        const up = () => {
          delete document.documentElement.dataset.resizing;
          handle.removeEventListener('pointermove', move);
          handle.removeEventListener('pointerup', up);
        };
        handle.addEventListener('pointermove', move);
        handle.addEventListener('pointerup', up);
      }}
    />
  );
}

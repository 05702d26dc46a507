// The navigator's view buttons, Recent, Pinned and Tree, and the tree
// button's menu: create a root Journey, reload the tree.
import { useState, type RefObject } from 'react';

export type JourneyView = 'recent' | 'pinned' | 'tree';

export function JourneyViews({
  view,
  compact,
  treeButton,
  onView,
  canCreate,
  onCreate,
  canReload,
  reloading,
  onReload,
}: {
  view: JourneyView;
  compact: boolean;
  treeButton: RefObject<HTMLButtonElement | null>;
  onView(view: JourneyView): void;
  canCreate: boolean;
  onCreate(): void;
  canReload: boolean;
  reloading: boolean;
  onReload(): void;
}) {
  const [treeMenu, setTreeMenu] = useState(false);
  return (
    <div className="journey-views" role="group" aria-label="Journey list view">
      <button
        type="button"
        aria-label="Show Recent Journeys"
        title="Recent"
        aria-pressed={view === 'recent'}
        onClick={() => onView('recent')}
      >
        <span aria-hidden="true">◷</span>
        {!compact && ' Recent'}
      </button>
      <button
        type="button"
        aria-label="Show Pinned Journeys"
        title="Pinned"
        aria-pressed={view === 'pinned'}
        onClick={() => onView('pinned')}
      >
        <span aria-hidden="true">◆</span>
        {!compact && ' Pinned'}
      </button>
      <button
        ref={treeButton}
        type="button"
        aria-label="Show Journey tree"
        title="Tree"
        aria-pressed={view === 'tree'}
        onClick={() => onView('tree')}
        onContextMenu={(event) => {
          event.preventDefault();
          setTreeMenu(true);
        }}
      >
        <span aria-hidden="true">⌘</span>
        {!compact && ' Tree'}
      </button>
      {treeMenu && (
        <div
          className="menu tree-menu"
          role="menu"
          aria-label="Journey tree options"
          onKeyDown={(event) => event.key === 'Escape' && (setTreeMenu(false), treeButton.current?.focus())}
        >
          <button
            type="button"
            role="menuitem"
            autoFocus
            disabled={!canCreate}
            onClick={() => {
              setTreeMenu(false);
              onCreate();
            }}
          >
            + Create Journey…
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={!canReload}
            onClick={() => {
              setTreeMenu(false);
              onReload();
            }}
          >
            ↻ {reloading ? 'Reloading…' : 'Reload Journey tree'}
          </button>
        </div>
      )}
    </div>
  );
}

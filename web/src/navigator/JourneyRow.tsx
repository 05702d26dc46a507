// One Journey row: the tree toggle, the row that selects the Journey and
// opens its menu, its mark, name, context and status, and under it the
// Journey's conversation list.
import type { ReactNode } from 'react';
import type { Invoke } from '../conversation/persistence';
import type { JourneyAppearance } from '../state/preferences';
import { JourneyMark } from './JourneyMark';
import { rowTitle, STATUS_TEXT, type JourneyImageCache, type NavigatorRow, type SelectIntent } from './navigator';
import type { RowStatus } from './status';
import { StatusChip } from './StatusChip';
import type { DragHandlers } from './useTreeDrag';

export interface JourneyRowProps {
  row: NavigatorRow;
  status: RowStatus;
  tree: boolean;
  // The indent in the tree view.
  depth: number;
  compact: boolean;
  showMeta: boolean;
  // When the Journey last worked, shown while it is idle.
  worked: string | null;
  appearance: JourneyAppearance | undefined;
  collapsed: boolean;
  onToggle(): void;
  drag: DragHandlers;
  dropTarget: boolean;
  imageCache: JourneyImageCache;
  invoke: Invoke;
  imageVersion?: number;
  onSelect(intent: SelectIntent): void;
  // At the pointer, or by the keyboard near the row.
  onMenu(row: HTMLElement, at?: { x: number; y: number }): void;
  onGo?(): void;
  // Left out in the compact sidebar.
  conversations: ReactNode;
}

export function JourneyRow(props: JourneyRowProps) {
  const { row, status, tree, depth, compact } = props;
  const id = row.node.id;
  return (
    <li
      className={`journey-item${props.dropTarget ? ' is-drop-target' : ''}`}
      data-journey-id={id}
      data-reason={row.reasonVisible}
      {...props.drag}
    >
      {tree && row.hasChildren && !compact && (
        <button
          type="button"
          className="tree-toggle"
          style={{ marginLeft: depth * 14 }}
          aria-label={props.collapsed ? `Expand ${row.node.name}` : `Collapse ${row.node.name}`}
          aria-expanded={!props.collapsed}
          onClick={props.onToggle}
        >
          {props.collapsed ? '›' : '▾'}
        </button>
      )}
      <div
        role="button"
        tabIndex={0}
        className={`journey-row${row.active ? ' is-active' : ''}`}
        style={tree && !row.hasChildren && !compact ? { paddingLeft: 10 + depth * 14 + 22 } : undefined}
        aria-current={row.active ? 'true' : undefined}
        aria-label={rowTitle(row.node.name, status.status, row.pinned, ', ')}
        title={rowTitle(row.node.name, status.status, row.pinned)}
        onClick={() => props.onSelect('pointer')}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            props.onSelect(event.key === 'Enter' ? 'keyboard-enter' : 'keyboard-space');
          } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
            event.preventDefault();
            props.onMenu(event.currentTarget);
          }
        }}
        onContextMenu={(event) => {
          event.preventDefault();
          props.onMenu(event.currentTarget, { x: event.clientX, y: event.clientY });
        }}
      >
        <JourneyMark
          id={id}
          appearance={props.appearance}
          tree={tree}
          cache={props.imageCache}
          invoke={props.invoke}
          version={props.imageVersion}
        />
        {!compact && (
          <span className="journey-text">
            <span className="journey-name">
              {row.node.name}
              {row.pinned && (
                <span className="pin-marker" title="Pinned" aria-hidden="true">
                  {' '}
                  ◆
                </span>
              )}
            </span>
            <span className="journey-context">{row.breadcrumb.length > 1 ? row.breadcrumb.slice(0, -1).join(' / ') : '~'}</span>
          </span>
        )}
        {props.showMeta && (
          <span className="journey-meta">{status.status === 'idle' ? (props.worked ?? '') : STATUS_TEXT[status.status].short}</span>
        )}
        <StatusChip name={row.node.name} status={status} onGo={props.onGo} />
      </div>
      {props.conversations}
    </li>
  );
}

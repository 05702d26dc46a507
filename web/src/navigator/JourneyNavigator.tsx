// The left column: brand, search, the recent, pinned and tree views, the
// Journey rows with their status, the row menu, the width handle and the
// footer.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import type { NativeOccupancy } from '../occupancy/occupancy';
import { reasonOf } from '../state/log';
import type { LiveRunStore } from '../state/liveRuns';
import type { JourneyAppearance, JourneyPreferences } from '../state/preferences';
import { readStoredRegistry, type JourneyRegistry } from '../state/registry';
import { parseJson } from '../state/text';
import {
  COMPACT_WIDTH,
  EMPTY_REGISTRY,
  iconGlyph,
  isImageData,
  JourneyImageCache,
  lastWorkedText,
  navigatorRows,
  reconcileRegistry,
  rowTitle,
  searchSummary,
  STATUS_TEXT,
  upperWidth,
  WIDTH_MAX,
  WIDTH_MIN,
  type NavigatorMemory,
  type NavigatorRow,
} from './navigator';
import { useJourneyStatuses, type RowStatus } from './status';
import './navigator.css';
import { callVia, callWith } from '../shell/commands';

export type AdministrationMode = 'create' | 'edit' | 'move' | 'delete';
export type SelectIntent = 'pointer' | 'keyboard-enter' | 'keyboard-space';

export interface JourneyNavigatorProps {
  brand: React.ReactNode;
  invoke: Invoke;
  registry: JourneyRegistry;
  prefs: JourneyPreferences;
  onPreferences(patch: Partial<JourneyPreferences>): void;
  onSelect(journeyId: string, intent: SelectIntent): void;
  onRegistry(registry: JourneyRegistry, memory: NavigatorMemory): void;
  onOpenSettings(): void;
  onAdminister?(mode: AdministrationMode, journeyId: string | null): void;
  runtimeBusy: boolean;
  occupancy: NativeOccupancy;
  liveRuns: LiveRunStore;
  width: number;
  onWidth(width: number): void;
  imageCache: JourneyImageCache;
  // Grows each time an image changed, so marks are drawn again.
  imageVersion?: number;
  // A row dropped on another in the tree view; answers a failure text or null.
  onMove?(journeyId: string, parentId: string): Promise<string | null>;
  // A sentence of an administration that just succeeded.
  structureSentence?: string | null;
  // A Journey row's conversation list and its toggle.
  conversationsFor?(journey: { id: string; name: string }): React.ReactNode;
  // Journey own thread ids the conversation lists know.
  rootThreadIds?: Record<string, string | null | undefined>;
  // The chip of a Journey working in one of its conversations: select the
  // Journey and the conversation whose thread runs.
  onGoToWork?(journeyId: string, threadId: string): void;
}

type ReloadState = { kind: 'idle' } | { kind: 'refreshing' } | { kind: 'succeeded' } | { kind: 'failed'; message: string };

export const RELOADING = 'Reloading Journeys from Solvan…';
export const RELOADED = 'Journey tree reloaded.';

function Mark({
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

const spokenStatus = (name: string, status: RowStatus) =>
  `${name} ${STATUS_TEXT[status.status].spoken}${status.nested ? ' in a conversation' : ''}`;

// One polite announcement of the rows whose status changed since the last
// one; a row's first status after its outcome was read is not announced.
function useStatusAnnouncement(rows: NavigatorRow[], statuses: Record<string, RowStatus>): string {
  const seen = useRef(new Map<string, string>());
  const [announcement, setAnnouncement] = useState('');
  const spoken = rows
    .filter((row) => statuses[row.node.id]?.read)
    .map((row) => [row.node.id, spokenStatus(row.node.name, statuses[row.node.id]!)] as const);
  const key = spoken.map(([id, text]) => `${id}\u0000${text}`).join('\u0001');
  useEffect(() => {
    const changed = spoken.filter(([id, text]) => seen.current.has(id) && seen.current.get(id) !== text).map(([, text]) => text);
    for (const [id, text] of spoken) seen.current.set(id, text);
    if (changed.length > 0) setAnnouncement(`${changed.join('. ')}.`);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- announces on a change of the spoken statuses only
  }, [key]);
  return announcement;
}

function Chip({ name, status, onGo }: { name: string; status: RowStatus; onGo?: () => void }) {
  const text = STATUS_TEXT[status.status];
  const label = spokenStatus(name, status);
  if (status.nested && onGo) {
    return (
      <button
        type="button"
        className={`status-chip is-${status.status} is-nested is-go`}
        aria-label={`Go to the conversation working in ${name}`}
        title={`${text.title} in a conversation — go to it`}
        onClick={(event) => {
          event.stopPropagation();
          onGo();
        }}
        // The row's own keys select the Journey; this button's go to the conversation.
        onKeyDown={(event) => event.stopPropagation()}
      >
        <span aria-hidden="true">{text.glyph}</span>
      </button>
    );
  }
  return (
    <span
      className={`status-chip is-${status.status}${status.nested ? ' is-nested' : ''}`}
      role="img"
      aria-label={label}
      title={text.title}
    >
      <span aria-hidden="true">{text.glyph}</span>
    </span>
  );
}

interface MenuState {
  journeyId: string;
  x: number;
  y: number;
  row: HTMLElement;
}

function RowMenu({
  menu,
  row,
  busy,
  onClose,
  onPin,
  onAdminister,
}: {
  menu: MenuState;
  row: NavigatorRow;
  busy: boolean;
  onClose(focus: boolean): void;
  onPin(): void;
  onAdminister?: JourneyNavigatorProps['onAdminister'];
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('[role^="menuitem"]:not([disabled])')?.focus();
    const outside = (event: PointerEvent) => {
      if (!ref.current?.contains(event.target as Node)) onClose(false);
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [onClose]);
  const admin = (mode: AdministrationMode) => () => {
    onClose(false);
    onAdminister?.(mode, row.node.id);
  };
  const off = busy || !onAdminister;
  return (
    <div
      ref={ref}
      className="menu journey-row-menu"
      role="menu"
      aria-label="Journey options"
      style={{ left: menu.x, top: menu.y }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          onClose(true);
          return;
        }
        const items = [...event.currentTarget.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])')];
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next =
          event.key === 'ArrowDown' ? (at + 1) % items.length : event.key === 'ArrowUp' ? (at - 1 + items.length) % items.length : -1;
        if (next >= 0) {
          event.preventDefault();
          items[next]!.focus();
        }
      }}
    >
      <button
        type="button"
        role="menuitemcheckbox"
        aria-checked={row.pinned}
        onClick={() => {
          onPin();
          onClose(true);
        }}
      >
        {row.pinned ? 'Unpin Journey' : 'Pin Journey'}
      </button>
      <button type="button" role="menuitem" disabled={off} onClick={admin('edit')}>
        Edit Journey…
      </button>
      <button type="button" role="menuitem" disabled={off} onClick={admin('create')}>
        Create Journey…
      </button>
      <button type="button" role="menuitem" disabled={off} onClick={admin('move')}>
        Move Journey…
      </button>
      <button
        type="button"
        role="menuitem"
        className="is-danger"
        disabled={off || row.hasChildren}
        title={row.hasChildren ? 'Move or delete child Journeys first.' : 'Permanently delete this empty Journey.'}
        onClick={admin('delete')}
      >
        Delete Journey…
      </button>
    </div>
  );
}

export function JourneyNavigator(props: JourneyNavigatorProps) {
  const { prefs, registry } = props;
  const [pinnedOnly, setPinnedOnly] = useState(false);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const [search, setSearch] = useState('');
  const [reload, setReload] = useState<ReloadState>({ kind: 'idle' });
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [treeMenu, setTreeMenu] = useState(false);
  const [nowMs, setNowMs] = useState(() => Date.now());
  const [dragging, setDragging] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  useEffect(() => {
    if (props.structureSentence) setReload({ kind: 'succeeded' });
  }, [props.structureSentence]);
  const treeButton = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const compact = prefs.sidebarCompact;
  const order = prefs.journeyListOrder;

  useEffect(() => {
    const timer = setInterval(() => setNowMs(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);

  const rows = useMemo(
    () => navigatorRows(registry, prefs, { order, pinnedOnly, collapsed, search }),
    [registry, prefs, order, pinnedOnly, collapsed, search],
  );
  const statuses = useJourneyStatuses({
    invoke: props.invoke,
    occupancy: props.occupancy,
    liveRuns: props.liveRuns,
    journeyIds: rows.map((r) => r.node.id),
    activeJourneyId: prefs.activeJourneyId,
    rootThreadIds: props.rootThreadIds,
  });
  const announcement = useStatusAnnouncement(rows, statuses);

  // A Journey that started work moves to the front: scroll to the top.
  const firstRecent = prefs.recentJourneyIds[0];
  useEffect(() => {
    if (order !== 'recent' || pinnedOnly || !list.current) return;
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    list.current.scrollTo?.({ top: 0, behavior: reduce ? 'instant' : 'smooth' });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- scrolls to the top only when the first recent Journey changes
  }, [firstRecent]);

  useEffect(() => {
    if (reload.kind !== 'succeeded') return;
    const timer = setTimeout(() => setReload({ kind: 'idle' }), 3000);
    return () => clearTimeout(timer);
  }, [reload]);

  const reloadTree = async () => {
    setTreeMenu(false);
    if (props.runtimeBusy || reload.kind === 'refreshing') return;
    setReload({ kind: 'refreshing' });
    try {
      const text = await callVia(props, 'refresh_journey_registry');
      const parsed = typeof text === 'string' ? parseJson(text) : undefined;
      if (parsed === undefined) throw new Error('The refreshed Journey registry is invalid.');
      const next = readStoredRegistry(text);
      const memory = reconcileRegistry(next, {
        activeJourneyId: prefs.activeJourneyId,
        pinnedJourneyIds: prefs.pinnedJourneyIds,
        recentJourneyIds: prefs.recentJourneyIds,
        collapsed: [...collapsed],
        expandedConversationJourneyIds: prefs.expandedConversationJourneyIds,
      });
      if (!memory) throw new Error(EMPTY_REGISTRY);
      setCollapsed(new Set(memory.collapsed));
      props.onRegistry(next, memory);
      setReload({ kind: 'succeeded' });
    } catch (error) {
      setReload({ kind: 'failed', message: reasonOf(error) });
    } finally {
      treeButton.current?.focus();
    }
  };

  const setView = (view: 'recent' | 'pinned' | 'tree') => {
    if (view === 'tree') {
      props.onPreferences({ sidebarCompact: false, journeyListOrder: 'tree' });
      setPinnedOnly(false);
    } else {
      props.onPreferences({ journeyListOrder: 'recent' });
      setPinnedOnly(view === 'pinned');
    }
  };
  const toggleCompact = () => {
    if (!compact && order === 'tree' && !pinnedOnly) {
      props.onPreferences({ sidebarCompact: true, journeyListOrder: 'recent' });
      setPinnedOnly(false);
    } else props.onPreferences({ sidebarCompact: !compact });
  };
  const togglePin = (id: string) => {
    const pinned = prefs.pinnedJourneyIds.includes(id);
    props.onPreferences({ pinnedJourneyIds: pinned ? prefs.pinnedJourneyIds.filter((p) => p !== id) : [...prefs.pinnedJourneyIds, id] });
  };
  const openMenu = (journeyId: string, row: HTMLElement, at?: { x: number; y: number }) => {
    const box = row.getBoundingClientRect();
    const x = Math.min(at?.x ?? box.left + 24, window.innerWidth - 290);
    const y = Math.min(at?.y ?? box.top + 24, window.innerHeight - 150);
    setMenu({ journeyId, x, y, row });
  };
  const view = order === 'tree' ? 'tree' : pinnedOnly ? 'pinned' : 'recent';
  const showMeta = order === 'recent' && !pinnedOnly && !compact;
  const upper = upperWidth(typeof window === 'undefined' ? 1200 : window.innerWidth);
  const menuRow = menu ? rows.find((r) => r.node.id === menu.journeyId) : undefined;

  return (
    <nav
      className={`navigator${compact ? ' is-compact' : ''}`}
      aria-label="Journey navigator"
      style={{ width: compact ? COMPACT_WIDTH : props.width }}
    >
      <div className="navigator-top">
        {props.brand}
        <button
          type="button"
          className="compact-toggle"
          aria-label={compact ? 'Expand Journey sidebar' : 'Collapse Journey sidebar'}
          title={compact ? 'Expand Journey sidebar' : 'Collapse Journey sidebar'}
          onClick={toggleCompact}
        >
          {compact ? '›' : '‹'}
        </button>
      </div>
      {!compact && (
        <div className="journey-search">
          <input
            type="search"
            aria-label="Search journeys"
            placeholder="Search journeys"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Escape') {
                event.preventDefault();
                setSearch('');
              }
            }}
          />
          {search.trim() !== '' && (
            <p className="journey-search-summary" role="status">
              {searchSummary(rows.length, search)}
              <button type="button" className="link-button" aria-label="Clear Journey search" onClick={() => setSearch('')}>
                × Clear
              </button>
            </p>
          )}
        </div>
      )}
      <div className="journey-views" role="group" aria-label="Journey list view">
        <button
          type="button"
          aria-label="Show Recent Journeys"
          title="Recent"
          aria-pressed={view === 'recent'}
          onClick={() => setView('recent')}
        >
          <span aria-hidden="true">◷</span>
          {!compact && ' Recent'}
        </button>
        <button
          type="button"
          aria-label="Show Pinned Journeys"
          title="Pinned"
          aria-pressed={view === 'pinned'}
          onClick={() => setView('pinned')}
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
          onClick={() => setView('tree')}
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
              disabled={props.runtimeBusy || !props.onAdminister}
              onClick={() => {
                setTreeMenu(false);
                props.onAdminister?.('create', null);
              }}
            >
              + Create Journey…
            </button>
            <button
              type="button"
              role="menuitem"
              disabled={props.runtimeBusy || reload.kind === 'refreshing'}
              onClick={() => void reloadTree()}
            >
              ↻ {reload.kind === 'refreshing' ? 'Reloading…' : 'Reload Journey tree'}
            </button>
          </div>
        )}
      </div>
      {reload.kind !== 'idle' && !compact && (
        <p
          className={`navigator-status${reload.kind === 'failed' ? ' is-error' : ''}`}
          role={reload.kind === 'failed' ? 'alert' : 'status'}
        >
          {reload.kind === 'refreshing' ? RELOADING : reload.kind === 'succeeded' ? (props.structureSentence ?? RELOADED) : reload.message}
        </p>
      )}
      {rows.length === 0 ? (
        <p className="muted navigator-empty">
          {search.trim() !== '' ? 'No Journeys match.' : pinnedOnly ? 'No pinned Journeys yet.' : 'No Journeys yet.'}
        </p>
      ) : (
        <ul className="journey-list" ref={list}>
          {rows.map((row) => {
            const id = row.node.id;
            const status = statuses[id] ?? { status: 'idle' as const, nested: false };
            const title = rowTitle(row.node.name, status.status, row.pinned);
            const worked = lastWorkedText(prefs.lastWorkedAtByJourneyId[id], nowMs);
            const appearance = prefs.journeyAppearanceById[id];
            const depth = order === 'tree' && search.trim() === '' ? row.depth : 0;
            return (
              <li
                key={id}
                className={`journey-item${dropTarget === id ? ' is-drop-target' : ''}`}
                data-journey-id={id}
                data-reason={row.reasonVisible}
                draggable={order === 'tree' && !props.runtimeBusy && !!props.onMove}
                onDragStart={(event) => {
                  setDragging(id);
                  event.dataTransfer.setData('text/plain', id);
                  event.dataTransfer.effectAllowed = 'move';
                }}
                onDragEnd={() => {
                  setDragging(null);
                  setDropTarget(null);
                }}
                onDragOver={(event) => {
                  if (!dragging || dragging === id || order !== 'tree') return;
                  event.preventDefault();
                  setDropTarget(id);
                }}
                onDragLeave={() => setDropTarget((t) => (t === id ? null : t))}
                onDrop={(event) => {
                  event.preventDefault();
                  const source = dragging ?? event.dataTransfer.getData('text/plain');
                  setDragging(null);
                  setDropTarget(null);
                  if (!source || source === id || !props.onMove || props.runtimeBusy) return;
                  void props.onMove(source, id).then((failure) => failure && setReload({ kind: 'failed', message: failure }));
                }}
              >
                {order === 'tree' && row.hasChildren && !compact && (
                  <button
                    type="button"
                    className="tree-toggle"
                    style={{ marginLeft: depth * 14 }}
                    aria-label={collapsed.has(id) ? `Expand ${row.node.name}` : `Collapse ${row.node.name}`}
                    aria-expanded={!collapsed.has(id)}
                    onClick={() =>
                      setCollapsed((set) => {
                        const next = new Set(set);
                        if (next.has(id)) next.delete(id);
                        else next.add(id);
                        return next;
                      })
                    }
                  >
                    {collapsed.has(id) ? '›' : '▾'}
                  </button>
                )}
                <div
                  role="button"
                  tabIndex={0}
                  className={`journey-row${row.active ? ' is-active' : ''}`}
                  style={order === 'tree' && !row.hasChildren && !compact ? { paddingLeft: 10 + depth * 14 + 22 } : undefined}
                  aria-current={row.active ? 'true' : undefined}
                  aria-label={rowTitle(row.node.name, status.status, row.pinned, ', ')}
                  title={title}
                  onClick={() => props.onSelect(id, 'pointer')}
                  onKeyDown={(event) => {
                    if (event.key === 'Enter' || event.key === ' ') {
                      event.preventDefault();
                      props.onSelect(id, event.key === 'Enter' ? 'keyboard-enter' : 'keyboard-space');
                    } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                      event.preventDefault();
                      openMenu(id, event.currentTarget);
                    }
                  }}
                  onContextMenu={(event) => {
                    event.preventDefault();
                    openMenu(id, event.currentTarget, { x: event.clientX, y: event.clientY });
                  }}
                >
                  <Mark
                    id={id}
                    appearance={appearance}
                    tree={order === 'tree'}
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
                  {showMeta && (
                    <span className="journey-meta">{status.status === 'idle' ? (worked ?? '') : STATUS_TEXT[status.status].short}</span>
                  )}
                  <Chip
                    name={row.node.name}
                    status={status}
                    onGo={props.onGoToWork && status.ownerThreadId ? () => props.onGoToWork!(id, status.ownerThreadId!) : undefined}
                  />
                </div>
                {!compact && props.conversationsFor?.({ id, name: row.node.name })}
              </li>
            );
          })}
        </ul>
      )}
      {menu && menuRow && (
        <RowMenu
          menu={menu}
          row={menuRow}
          busy={props.runtimeBusy}
          onClose={(focus) => {
            const row = menu.row;
            setMenu(null);
            if (focus) row.focus();
          }}
          onPin={() => togglePin(menuRow.node.id)}
          onAdminister={props.onAdminister}
        />
      )}
      <p className="visually-hidden journey-status-announcement" aria-live="polite" aria-atomic="true">
        {announcement}
      </p>
      <div className="navigator-footer">
        <button
          type="button"
          className="footer-button"
          aria-label="Create new Journey"
          title="New Journey"
          disabled={props.runtimeBusy || !props.onAdminister}
          onClick={() => props.onAdminister?.('create', order === 'tree' && !pinnedOnly ? (prefs.activeJourneyId ?? null) : null)}
        >
          +
        </button>
        <button type="button" className="footer-button" aria-label="Open settings" title="Settings" onClick={props.onOpenSettings}>
          ⚙
        </button>
      </div>
      {!compact && (
        <div
          className="navigator-resize"
          role="separator"
          tabIndex={0}
          aria-orientation="vertical"
          aria-label="Resize Journey sidebar"
          aria-valuemin={WIDTH_MIN}
          aria-valuemax={Math.min(WIDTH_MAX, upper)}
          aria-valuenow={props.width}
          onKeyDown={(event) => {
            const next =
              event.key === 'ArrowLeft'
                ? props.width - 8
                : event.key === 'ArrowRight'
                  ? props.width + 8
                  : event.key === 'Home'
                    ? WIDTH_MIN
                    : event.key === 'End'
                      ? WIDTH_MAX
                      : null;
            if (next === null) return;
            event.preventDefault();
            props.onWidth(next);
          }}
          onPointerDown={(event) => {
            const handle = event.currentTarget;
            handle.setPointerCapture?.(event.pointerId);
            const startX = event.clientX;
            const startWidth = props.width;
            document.documentElement.dataset.resizing = 'true';
            const move = (e: PointerEvent) => props.onWidth(startWidth + e.clientX - startX);
            const up = () => {
              delete document.documentElement.dataset.resizing;
              handle.removeEventListener('pointermove', move);
              handle.removeEventListener('pointerup', up);
            };
            handle.addEventListener('pointermove', move);
            handle.addEventListener('pointerup', up);
          }}
        />
      )}
    </nav>
  );
}

// The left column: brand, search, the recent, pinned and tree views, the
// Journey rows with their status, the row menu, the width handle and the
// footer.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import type { NativeOccupancy } from '../occupancy/occupancy';
import type { LiveRunStore } from '../state/liveRuns';
import type { JourneyPreferences } from '../state/preferences';
import type { JourneyRegistry } from '../state/registry';
import { JourneyRow } from './JourneyRow';
import { JourneySearch } from './JourneySearch';
import { JourneyViews, type JourneyView } from './JourneyViews';
import {
  COMPACT_WIDTH,
  JourneyImageCache,
  lastWorkedText,
  navigatorRows,
  upperWidth,
  type AdministrationMode,
  type NavigatorMemory,
  type SelectIntent,
} from './navigator';
import { ResizeHandle } from './ResizeHandle';
import { menuAt, RowMenu, type MenuState } from './RowMenu';
import { useJourneyStatuses } from './status';
import { useStatusAnnouncement } from './StatusChip';
import { useTreeDrag } from './useTreeDrag';
import { RELOADED, RELOADING, useTreeReload } from './useTreeReload';
import './navigator.css';

export type { AdministrationMode, SelectIntent } from './navigator';
export { RELOADED, RELOADING } from './useTreeReload';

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

export function JourneyNavigator(props: JourneyNavigatorProps) {
  const { prefs, registry } = props;
  const [pinnedOnly, setPinnedOnly] = useState(false);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const [search, setSearch] = useState('');
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [nowMs, setNowMs] = useState(() => Date.now());
  const treeButton = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const compact = prefs.sidebarCompact;
  const order = prefs.journeyListOrder;
  const { reload, reloadTree, fail } = useTreeReload({
    invoke: props.invoke,
    runtimeBusy: props.runtimeBusy,
    prefs,
    collapsed,
    onCollapsed: setCollapsed,
    onRegistry: props.onRegistry,
    structureSentence: props.structureSentence,
    treeButton,
  });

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
  const drag = useTreeDrag({
    tree: order === 'tree',
    draggable: order === 'tree' && !props.runtimeBusy && !!props.onMove,
    onDrop: (source, target) => {
      if (!props.onMove || props.runtimeBusy) return;
      void props.onMove(source, target).then((failure) => failure && fail(failure));
    },
  });

  // A Journey that started work moves to the front: scroll to the top.
  const firstRecent = prefs.recentJourneyIds[0];
  useEffect(() => {
    if (order !== 'recent' || pinnedOnly || !list.current) return;
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    list.current.scrollTo?.({ top: 0, behavior: reduce ? 'instant' : 'smooth' });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- scrolls to the top only when the first recent Journey changes
  }, [firstRecent]);

  const setView = (view: JourneyView) => {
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
  const toggleCollapsed = (id: string) =>
    setCollapsed((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const view = order === 'tree' ? 'tree' : pinnedOnly ? 'pinned' : 'recent';
  const showMeta = order === 'recent' && !pinnedOnly && !compact;
  const upper = upperWidth(typeof window === 'undefined' ? 1200 : window.innerWidth);
  const menuRow = menu ? rows.find((r) => r.node.id === menu.journeyId) : undefined;
  const canAdminister = !props.runtimeBusy && !!props.onAdminister;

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
      {!compact && <JourneySearch search={search} found={rows.length} onSearch={setSearch} />}
      <JourneyViews
        view={view}
        compact={compact}
        treeButton={treeButton}
        onView={setView}
        canCreate={canAdminister}
        onCreate={() => props.onAdminister?.('create', null)}
        canReload={!props.runtimeBusy && reload.kind !== 'refreshing'}
        reloading={reload.kind === 'refreshing'}
        onReload={() => void reloadTree()}
      />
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
            const owner = status.ownerThreadId;
            return (
              <JourneyRow
                key={id}
                row={row}
                status={status}
                tree={order === 'tree'}
                depth={order === 'tree' && search.trim() === '' ? row.depth : 0}
                compact={compact}
                showMeta={showMeta}
                worked={lastWorkedText(prefs.lastWorkedAtByJourneyId[id], nowMs)}
                appearance={prefs.journeyAppearanceById[id]}
                collapsed={collapsed.has(id)}
                onToggle={() => toggleCollapsed(id)}
                drag={drag.handlersOf(id)}
                dropTarget={drag.dropTarget === id}
                imageCache={props.imageCache}
                invoke={props.invoke}
                imageVersion={props.imageVersion}
                onSelect={(intent) => props.onSelect(id, intent)}
                onMenu={(element, at) => setMenu(menuAt(id, element, at))}
                onGo={props.onGoToWork && owner ? () => props.onGoToWork!(id, owner) : undefined}
                conversations={compact ? null : props.conversationsFor?.({ id, name: row.node.name })}
              />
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
          disabled={!canAdminister}
          onClick={() => props.onAdminister?.('create', order === 'tree' && !pinnedOnly ? (prefs.activeJourneyId ?? null) : null)}
        >
          +
        </button>
        <button type="button" className="footer-button" aria-label="Open settings" title="Settings" onClick={props.onOpenSettings}>
          ⚙
        </button>
      </div>
      {!compact && <ResizeHandle width={props.width} upper={upper} onWidth={props.onWidth} />}
    </nav>
  );
}

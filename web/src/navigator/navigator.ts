// The Journey navigator's rules: the page-side registry check and
// reconciliation, the rows of each view and of a search, agent status,
// last-worked times, the finished-attention records, width, appearance
// choices and the image cache.
import { JOURNEY_ICONS } from '../state/catalogues';
import { CUSTOM_IMAGE_LIMIT, MAP_LIMIT, type JourneyAppearance, type JourneyPreferences } from '../state/preferences';
import { flattenJourneys, type JourneyListEntry, type JourneyNode, type JourneyRegistry } from '../state/registry';

// ---- The registry ----

const HEX64 = /^[0-9a-f]{64}$/;

export function registryProblems(registry: JourneyRegistry): string[] {
  const problems: string[] = [];
  if (registry.schemaVersion !== '0.1.0' && registry.schemaVersion !== '0.2.0')
    problems.push('Unsupported Journey registry schema version.');
  if (registry.schemaVersion === '0.2.0' && !(typeof registry.sourceVersion === 'string' && HEX64.test(registry.sourceVersion))) {
    problems.push('Journey registry sourceVersion is invalid.');
  }
  if (typeof registry.syncedAt !== 'string' || registry.syncedAt.trim() === '') problems.push('Journey registry syncedAt is required.');
  const seen = new Set<string>();
  const visit = (nodes: unknown) => {
    if (!Array.isArray(nodes)) return;
    for (const node of nodes as JourneyNode[]) {
      const id = typeof node?.id === 'string' ? node.id : '';
      if (id.trim() === '') problems.push('Journey id is required.');
      else if (seen.has(id)) problems.push(`Duplicate Journey id: ${id}`);
      else seen.add(id);
      visit(node?.children);
    }
  };
  visit(registry.roots);
  return problems;
}

// What the administration dialog does, and how a row was chosen.
export type AdministrationMode = 'create' | 'edit' | 'move' | 'delete';
export type SelectIntent = 'pointer' | 'keyboard-enter' | 'keyboard-space';

export interface NavigatorMemory {
  activeJourneyId?: string;
  pinnedJourneyIds: string[];
  recentJourneyIds: string[];
  collapsed: string[];
  expandedConversationJourneyIds: string[];
}

export const EMPTY_REGISTRY = 'Solvan returned an empty Journey registry.';

// The navigator state against a new registry; null when it cannot be
// reconciled.
export function reconcileRegistry(registry: JourneyRegistry, memory: NavigatorMemory): NavigatorMemory | null {
  if (registryProblems(registry).length > 0) return null;
  const ids = flattenJourneys(registry).map((e) => e.node.id);
  if (ids.length === 0) return null;
  const known = new Set(ids);
  const keep = (list: string[]) => list.filter((id) => known.has(id));
  return {
    activeJourneyId: memory.activeJourneyId && known.has(memory.activeJourneyId) ? memory.activeJourneyId : ids[0],
    pinnedJourneyIds: keep(memory.pinnedJourneyIds),
    recentJourneyIds: keep(memory.recentJourneyIds),
    collapsed: keep(memory.collapsed),
    expandedConversationJourneyIds: keep(memory.expandedConversationJourneyIds),
  };
}

// ---- Rows ----

export type RowReason = 'pinned' | 'active' | 'recent' | 'fallback' | 'ordered' | 'search';

export interface NavigatorRow extends JourneyListEntry {
  pinned: boolean;
  active: boolean;
  reasonVisible: RowReason;
  hasChildren: boolean;
}

export interface ViewState {
  order: 'recent' | 'tree';
  pinnedOnly: boolean;
  collapsed: ReadonlySet<string>;
  search: string;
}

const normalise = (text: string) => text.trim().toLocaleLowerCase().replace(/\s+/gu, ' ');
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

function searchText(entry: JourneyListEntry): string {
  const n = entry.node;
  return normalise([n.id, n.name, n.description ?? '', n.status ?? '', n.stage ?? '', ...entry.breadcrumb].join(' '));
}

export function navigatorRows(
  registry: JourneyRegistry,
  prefs: Pick<JourneyPreferences, 'pinnedJourneyIds' | 'recentJourneyIds' | 'activeJourneyId'>,
  view: ViewState,
): NavigatorRow[] {
  const all = flattenJourneys(registry);
  const byId = new Map(all.map((e) => [e.node.id, e]));
  const pinned = new Set(prefs.pinnedJourneyIds);
  const row = (entry: JourneyListEntry, reasonVisible: RowReason): NavigatorRow => ({
    ...entry,
    pinned: pinned.has(entry.node.id),
    active: entry.node.id === prefs.activeJourneyId,
    reasonVisible,
    hasChildren: Array.isArray(entry.node.children) && entry.node.children.length > 0,
  });
  let rows: NavigatorRow[];
  const query = normalise(view.search);
  if (query !== '') {
    const found = all.filter((e) => searchText(e).includes(query));
    if (view.order === 'recent') {
      const rank = (id: string) => {
        const at = prefs.recentJourneyIds.indexOf(id);
        return at < 0 ? Number.MAX_SAFE_INTEGER : at;
      };
      found.sort((a, b) => rank(a.node.id) - rank(b.node.id) || collator.compare(a.breadcrumb.join(' / '), b.breadcrumb.join(' / ')));
    }
    rows = found.map((e) => row(e, 'search'));
  } else if (view.order === 'tree') {
    rows = [];
    const walk = (nodes: unknown) => {
      if (!Array.isArray(nodes)) return;
      for (const node of nodes as JourneyNode[]) {
        const entry = typeof node?.id === 'string' ? byId.get(node.id) : undefined;
        if (!entry || entry.node !== node) continue;
        rows.push(row(entry, 'ordered'));
        if (!view.collapsed.has(node.id)) walk(node.children);
      }
    };
    walk(registry.roots);
  } else {
    const taken: { entry: JourneyListEntry; reason: RowReason }[] = [];
    const has = (id: string) => taken.some((t) => t.entry.node.id === id);
    for (const id of prefs.pinnedJourneyIds) {
      const e = byId.get(id);
      if (e && !has(id)) taken.push({ entry: e, reason: 'pinned' });
    }
    if (prefs.activeJourneyId && byId.has(prefs.activeJourneyId) && !has(prefs.activeJourneyId)) {
      taken.push({ entry: byId.get(prefs.activeJourneyId)!, reason: 'active' });
    }
    for (const id of prefs.recentJourneyIds) {
      const e = byId.get(id);
      if (e && !has(id)) taken.push({ entry: e, reason: 'recent' });
    }
    if (taken.length === 0) {
      rows = all
        .filter((e) => e.depth === 0)
        .slice(0, 5)
        .map((e) => row(e, 'fallback'));
    } else {
      const sequence = [...prefs.recentJourneyIds, ...prefs.pinnedJourneyIds, prefs.activeJourneyId ?? '', ...all.map((e) => e.node.id)];
      const first = (id: string) => sequence.indexOf(id);
      rows = taken.sort((a, b) => first(a.entry.node.id) - first(b.entry.node.id)).map((t) => row(t.entry, t.reason));
    }
  }
  if (view.pinnedOnly) {
    rows = rows
      .filter((r) => r.pinned)
      .sort((a, b) => prefs.pinnedJourneyIds.indexOf(a.node.id) - prefs.pinnedJourneyIds.indexOf(b.node.id));
  }
  return rows;
}

export function searchSummary(count: number, query: string): string {
  return `${count} ${count === 1 ? 'Journey' : 'Journeys'} for “${query.trim()}”`;
}

// ---- Agent status ----

export type JourneyAgentStatus = 'idle' | 'working' | 'finishing' | 'finished' | 'interrupted' | 'failed';

export const STATUS_TEXT: Record<JourneyAgentStatus, { short: string; spoken: string; title: string; glyph: string }> = {
  idle: { short: 'Idle', spoken: 'agent is idle', title: 'Agent idle', glyph: '○' },
  working: { short: 'Working', spoken: 'agent is working', title: 'Agent working', glyph: '●' },
  finishing: { short: 'Finishing', spoken: 'agent is finishing', title: 'Agent finishing', glyph: '◌' },
  finished: { short: 'Ready', spoken: 'agent finished', title: 'Agent finished', glyph: '✓' },
  interrupted: { short: 'Interrupted', spoken: 'agent was interrupted', title: 'Agent interrupted', glyph: '▮' },
  failed: { short: 'Failed', spoken: 'agent failed', title: 'Agent failed', glyph: '✕' },
};

export function agentStatus(input: {
  compacting: boolean;
  phase: 'running' | 'finalizing' | null;
  finished: boolean;
  outcome: 'interrupted' | 'failed' | null;
}): JourneyAgentStatus {
  if (input.compacting || input.phase === 'running') return 'working';
  if (input.phase === 'finalizing') return 'finishing';
  if (input.finished) return 'finished';
  return input.outcome ?? 'idle';
}

// The row's title; its spoken label uses ", " for " — ".
export function rowTitle(name: string, status: JourneyAgentStatus, pinned: boolean, separator = ' — '): string {
  const parts: string[] = [];
  if (status !== 'idle') parts.push(STATUS_TEXT[status].title);
  if (pinned) parts.push('Pinned');
  return parts.length === 0 ? name : `${name}${separator}${parts.join(', ')}`;
}

// ---- Finished attention ----

export interface FinishedRecord {
  finishedAt: number;
  acknowledgedAt: number | null;
}

export type FinishedAttentionMap = ReadonlyMap<string, FinishedRecord>;

export const ACKNOWLEDGED_KEEP_MS = 5000;

export function finishRun(map: FinishedAttentionMap, journeyId: string, nowMs: number, selected: boolean): FinishedAttentionMap {
  const next = new Map(map);
  next.set(journeyId, { finishedAt: nowMs, acknowledgedAt: selected ? nowMs : null });
  return next;
}

export function acknowledge(map: FinishedAttentionMap, journeyId: string, nowMs: number): FinishedAttentionMap {
  const record = map.get(journeyId);
  if (!record || record.acknowledgedAt !== null) return map;
  const next = new Map(map);
  next.set(journeyId, { ...record, acknowledgedAt: nowMs });
  return next;
}

export function startRun(map: FinishedAttentionMap, journeyId: string): FinishedAttentionMap {
  if (!map.has(journeyId)) return map;
  const next = new Map(map);
  next.delete(journeyId);
  return next;
}

// Drops records acknowledged 5 s ago; answers the map and the next moment
// one comes due.
export function expireFinished(map: FinishedAttentionMap, nowMs: number): { map: FinishedAttentionMap; nextAt: number | null } {
  let next: Map<string, FinishedRecord> | null = null;
  let nextAt: number | null = null;
  for (const [id, record] of map) {
    if (record.acknowledgedAt === null) continue;
    const due = record.acknowledgedAt + ACKNOWLEDGED_KEEP_MS;
    if (due <= nowMs) {
      next ??= new Map(map);
      next.delete(id);
    } else if (nextAt === null || due < nextAt) nextAt = due;
  }
  return { map: next ?? map, nextAt };
}

// ---- Last worked ----

export function lastWorkedText(at: string | undefined, nowMs: number): string | null {
  if (!at) return null;
  const then = Date.parse(at);
  if (Number.isNaN(then)) return null;
  const seconds = Math.max(0, Math.floor((nowMs - then) / 1000));
  const unit = (n: number, name: string) => `${n} ${name}${n === 1 ? '' : 's'} ago`;
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return unit(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return unit(hours, 'hour');
  const days = Math.floor(hours / 24);
  if (days < 30) return unit(days, 'day');
  if (days < 365) return unit(Math.floor(days / 30), 'month');
  return unit(Math.floor(days / 365), 'year');
}

// ---- Width ----

export const WIDTH_MIN = 240;
export const WIDTH_MAX = 420;
export const WIDTH_DEFAULT = 292;
export const COMPACT_WIDTH = 72;
export const MAIN_MIN = 560;

export function upperWidth(windowWidth: number): number {
  return Math.max(WIDTH_MIN, Math.min(WIDTH_MAX, windowWidth - MAIN_MIN));
}

export function clampWidth(width: number, windowWidth: number): number {
  return Math.round(Math.min(upperWidth(windowWidth), Math.max(WIDTH_MIN, Number.isFinite(width) ? width : WIDTH_DEFAULT)));
}

export function widthKey(channel: string | undefined): string {
  return `solvan-desktop:focused-sidebar-width:v1:${channel ?? 'checking'}`;
}

// ---- Appearance ----

const APPEARANCE_KEY = /^[a-z0-9][a-z0-9-]{0,79}$/;
export const TOO_MANY_CHOICES = 'At most 256 Journey appearance choices can be retained on this device.';
export const TOO_MANY_IMAGES = 'At most 32 Journeys can use custom images on this device.';
// The preferences reader refuses such a key, which would void the whole
// document.
export const ID_TOO_LONG = "This Journey's id is too long to keep an appearance on this device.";

export type AppearanceChoice = { kind: 'default' } | { kind: 'system'; icon: string } | { kind: 'custom' };

// Why the choice cannot be kept, or null.
export function appearanceRefusal(map: Record<string, JourneyAppearance>, journeyId: string, choice: AppearanceChoice): string | null {
  if (choice.kind === 'default') return null;
  if (!APPEARANCE_KEY.test(journeyId)) return ID_TOO_LONG;
  const present = map[journeyId];
  if (!present && Object.keys(map).length >= MAP_LIMIT) return TOO_MANY_CHOICES;
  if (choice.kind === 'custom' && present?.kind !== 'custom') {
    const custom = Object.values(map).filter((a) => a.kind === 'custom').length;
    if (custom >= CUSTOM_IMAGE_LIMIT) return TOO_MANY_IMAGES;
  }
  return null;
}

export function withAppearance(
  map: Record<string, JourneyAppearance>,
  journeyId: string,
  choice: AppearanceChoice,
): Record<string, JourneyAppearance> {
  const { [journeyId]: _old, ...rest } = map;
  if (choice.kind === 'default') return rest;
  return {
    ...rest,
    [journeyId]: choice.kind === 'custom' ? { kind: 'custom' } : ({ kind: 'system', icon: choice.icon } as JourneyAppearance),
  };
}

export function iconGlyph(icon: string): string {
  return JOURNEY_ICONS.find((i) => i.id === icon)?.glyph ?? '•';
}

export const IMAGE_DATA = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;
export const IMAGE_DATA_LIMIT = 2_800_000;

export function isImageData(value: unknown): value is string {
  return typeof value === 'string' && value.length <= IMAGE_DATA_LIMIT && IMAGE_DATA.test(value);
}

// Journey id to image data or "none", oldest first; at most 256.
export class JourneyImageCache {
  private readonly entries = new Map<string, string>();

  get(journeyId: string): string | undefined {
    return this.entries.get(journeyId);
  }

  set(journeyId: string, data: string): void {
    this.entries.delete(journeyId);
    this.entries.set(journeyId, data);
    while (this.entries.size > MAP_LIMIT) this.entries.delete(this.entries.keys().next().value as string);
  }

  get size(): number {
    return this.entries.size;
  }
}

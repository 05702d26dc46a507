import { describe, expect, it } from 'vitest';
import type { JourneyAppearance } from '../state/preferences';
import type { JourneyNode, JourneyRegistry } from '../state/registry';
import {
  acknowledge,
  appearanceRefusal,
  clampWidth,
  expireFinished,
  finishRun,
  ID_TOO_LONG,
  JourneyImageCache,
  lastWorkedText,
  navigatorRows,
  reconcileRegistry,
  registryProblems,
  rowTitle,
  startRun,
  TOO_MANY_CHOICES,
  TOO_MANY_IMAGES,
} from './navigator';

const node = (id: string, name: string, children: JourneyNode[] = [], extra: Partial<JourneyNode> = {}): JourneyNode => ({
  id,
  name,
  children,
  ...extra,
});

// Six roots; "alpha" holds "alps" and "alpha-notes".
const registry: JourneyRegistry = {
  schemaVersion: '0.1.0',
  source: 'solvan',
  syncedAt: '2026-02-01T00:00:00Z',
  roots: [
    node('alpha', 'Alpha', [node('alps', 'Alps'), node('alpha-notes', 'Notes')]),
    node('beta', 'Beta', [], { description: 'Almanac of things' }),
    node('gamma', 'Gamma'),
    node('delta', 'Delta'),
    node('epsilon', 'Epsilon'),
    node('zeta', 'Zeta'),
  ],
};

const none = { pinnedJourneyIds: [], recentJourneyIds: [], activeJourneyId: undefined };
const recentView = { order: 'recent' as const, pinnedOnly: false, collapsed: new Set<string>(), search: '' };
const ids = (rows: { node: { id: string } }[]) => rows.map((r) => r.node.id);

describe('navigator rows', () => {
  it('falls back to the first five roots', () => {
    const rows = navigatorRows(registry, none, recentView);
    expect(ids(rows)).toEqual(['alpha', 'beta', 'gamma', 'delta', 'epsilon']);
    expect(rows.every((r) => r.reasonVisible === 'fallback')).toBe(true);
  });

  it('takes pinned, active and recent ones in the order of first appearance', () => {
    const prefs = { pinnedJourneyIds: ['gamma', 'missing'], recentJourneyIds: ['beta', 'gamma'], activeJourneyId: 'alps' };
    const rows = navigatorRows(registry, prefs, recentView);
    expect(rows.map((r) => [r.node.id, r.reasonVisible])).toEqual([
      ['beta', 'recent'],
      ['gamma', 'pinned'],
      ['alps', 'active'],
    ]);
    expect(ids(navigatorRows(registry, prefs, { ...recentView, pinnedOnly: true }))).toEqual(['gamma']);
  });

  it('shows the tree in registry order without the children of a collapsed node', () => {
    const tree = { ...recentView, order: 'tree' as const };
    expect(ids(navigatorRows(registry, none, tree)).slice(0, 4)).toEqual(['alpha', 'alps', 'alpha-notes', 'beta']);
    expect(ids(navigatorRows(registry, none, { ...tree, collapsed: new Set(['alpha']) })).slice(0, 2)).toEqual(['alpha', 'beta']);
  });

  it('searches names, descriptions and breadcrumbs, recent ones first', () => {
    const found = navigatorRows(registry, { ...none, recentJourneyIds: ['beta'] }, { ...recentView, search: '  AL ' });
    expect(ids(found)).toEqual(['beta', 'alpha', 'alps', 'alpha-notes']);
    expect(ids(navigatorRows(registry, none, { ...recentView, search: 'alps' }))).toEqual(['alps']);
  });
});

describe('the registry', () => {
  it.each([
    [{ schemaVersion: '0.3.0' }, 'Unsupported Journey registry schema version.'],
    [{ schemaVersion: '0.2.0', sourceVersion: 'ABC' }, 'Journey registry sourceVersion is invalid.'],
    [{ syncedAt: ' ' }, 'Journey registry syncedAt is required.'],
    [{ roots: [node('a', 'A'), node('a', 'again')] }, 'Duplicate Journey id: a'],
    [{ roots: [node(' ', 'blank')] }, 'Journey id is required.'],
  ])('%j is refused', (change, message) => {
    expect(registryProblems({ ...registry, ...change } as JourneyRegistry)).toContain(message);
  });

  it('keeps only existing Journeys when reconciling, and refuses an empty one', () => {
    const memory = {
      activeJourneyId: 'gone',
      pinnedJourneyIds: ['gone', 'beta'],
      recentJourneyIds: ['zeta', 'gone'],
      collapsed: ['alpha'],
      expandedConversationJourneyIds: [],
    };
    expect(reconcileRegistry(registry, memory)).toEqual({
      ...memory,
      activeJourneyId: 'alpha',
      pinnedJourneyIds: ['beta'],
      recentJourneyIds: ['zeta'],
    });
    expect(reconcileRegistry({ ...registry, roots: [] }, memory)).toBeNull();
  });
});

describe('status, times and width', () => {
  it('keeps a finished record until 5 s after it was acknowledged, and drops it when a run starts', () => {
    let map = finishRun(new Map(), 'beta', 1000, false);
    expect(expireFinished(map, 100_000).map.has('beta')).toBe(true);
    map = acknowledge(map, 'beta', 2000);
    expect(acknowledge(map, 'beta', 3000)).toBe(map);
    expect(expireFinished(map, 6999)).toEqual({ map, nextAt: 7000 });
    expect(expireFinished(map, 7000).map.has('beta')).toBe(false);
    expect(startRun(map, 'beta').has('beta')).toBe(false);
  });

  it.each([
    [30, 'just now'],
    [60, '1 minute ago'],
    [3600 * 2, '2 hours ago'],
    [86400 * 29, '29 days ago'],
    [86400 * 31, '1 month ago'],
    [86400 * 800, '2 years ago'],
  ])('%i s ago reads "%s"', (seconds, text) => {
    expect(lastWorkedText(new Date(0).toISOString(), seconds * 1000)).toBe(text);
  });

  it('names status and pin in the title', () => {
    expect(rowTitle('Beta', 'idle', false)).toBe('Beta');
    expect(rowTitle('Beta', 'finished', true)).toBe('Beta — Agent finished, Pinned');
  });

  it.each([
    [100, 1200, 240],
    [500, 1200, 420],
    [400, 900, 340],
    [300, 700, 240],
    [291.6, 1200, 292],
  ])('width %d in a window of %d is %d', (width, windowWidth, expected) => {
    expect(clampWidth(width, windowWidth)).toBe(expected);
  });
});

describe('appearance', () => {
  const customs = Object.fromEntries(Array.from({ length: 32 }, (_, i) => [`j${i}`, { kind: 'custom' }])) as Record<
    string,
    JourneyAppearance
  >;
  const full = Object.fromEntries(Array.from({ length: 256 }, (_, i) => [`s${i}`, { kind: 'system', icon: 'orb' }])) as Record<
    string,
    JourneyAppearance
  >;

  it.each([
    [customs, 'new', { kind: 'custom' as const }, TOO_MANY_IMAGES],
    [customs, 'j1', { kind: 'custom' as const }, null],
    [customs, 'new', { kind: 'system' as const, icon: 'orb' }, null],
    [full, 'new', { kind: 'system' as const, icon: 'orb' }, TOO_MANY_CHOICES],
    [full, 's1', { kind: 'system' as const, icon: 'star' }, null],
    [{}, 'a'.repeat(81), { kind: 'system' as const, icon: 'orb' }, ID_TOO_LONG],
    [{}, 'a'.repeat(80), { kind: 'custom' as const }, null],
    [full, 'new', { kind: 'default' as const }, null],
  ])('refusal %#', (map, id, choice, refusal) => {
    expect(appearanceRefusal(map, id, choice)).toBe(refusal);
  });

  it('drops the oldest image beyond 256 and moves a stored one to the end', () => {
    const cache = new JourneyImageCache();
    for (let i = 0; i < 256; i += 1) cache.set(`j${i}`, 'none');
    cache.set('j0', 'none');
    cache.set('j256', 'none');
    expect(cache.size).toBe(256);
    expect(cache.get('j1')).toBeUndefined();
    expect(cache.get('j0')).toBe('none');
  });
});

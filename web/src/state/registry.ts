// The Journey registry as the page holds it: the core's published tree,
// or the placeholder until one was read.
import { isPlainObject, parseJson } from './text';

export interface JourneyNode {
  id: string;
  name: string;
  description?: string;
  status?: string;
  stage?: string;
  projectPath?: string | null;
  updatedAt?: string;
  parentId?: string | null;
  siblingPosition?: number;
  children: JourneyNode[];
}

export interface JourneyRegistry {
  schemaVersion: string;
  source: string;
  syncedAt: string;
  sourceVersion?: string;
  roots: JourneyNode[];
  findings?: unknown;
}

export function placeholderRegistry(): JourneyRegistry {
  return { schemaVersion: '0.1.0', source: 'fixture', syncedAt: '1970-01-01T00:00:00.000Z', roots: [] };
}

// The text of `load_journey_registry`: absent or not JSON is the
// placeholder; a parsed registry is taken as the core published it.
export function readStoredRegistry(text: string | null): JourneyRegistry {
  const parsed = text === null ? undefined : parseJson(text);
  if (!isPlainObject(parsed)) return placeholderRegistry();
  return parsed as unknown as JourneyRegistry;
}

export interface JourneyListEntry {
  node: JourneyNode;
  depth: number;
  breadcrumb: string[];
}

// Depth first, parents before children, in registry order.
export function flattenJourneys(registry: JourneyRegistry): JourneyListEntry[] {
  const out: JourneyListEntry[] = [];
  const visit = (nodes: unknown, depth: number, trail: string[]) => {
    if (!Array.isArray(nodes)) return;
    for (const node of nodes as JourneyNode[]) {
      if (!isPlainObject(node) || typeof node.id !== 'string') continue;
      const breadcrumb = [...trail, typeof node.name === 'string' ? node.name : node.id];
      out.push({ node, depth, breadcrumb });
      visit(node.children, depth + 1, breadcrumb);
    }
  };
  visit(registry.roots, 0, []);
  return out;
}

export function journeyIds(registry: JourneyRegistry): string[] {
  return flattenJourneys(registry).map((entry) => entry.node.id);
}

export function findJourney(registry: JourneyRegistry, id: string | undefined): JourneyNode | undefined {
  if (id === undefined) return undefined;
  return flattenJourneys(registry).find((entry) => entry.node.id === id)?.node;
}

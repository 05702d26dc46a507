// The text of a stored document, exactly JSON.stringify(document, null, 2),
// built so that a save costs about what changed since the last one.
//
// The document's long lists (the messages, the ledger's turns, the terminal
// evidence per message) are written element by element: each element's
// pretty text is kept, indented to its depth, and reused while the element is
// the same object or, under the same id, an element with the same JSON. JSON
// strings hold no raw newline, so indenting a pretty text line by line gives
// exactly what the whole stringify writes there. The page's state is never
// changed in place, which is what makes an element's kept text stay its text.

// Where the writer descends itself; everything else is left to
// JSON.stringify. `elements`: an array whose elements' texts are kept under
// their `idKey`; `values`: an object whose members' texts are kept under
// their names.
export interface Shape {
  members?: Readonly<Record<string, Shape>>;
  elements?: { idKey: string };
  values?: true;
}

export const STORED_DOCUMENT_SHAPE: Shape = {
  members: {
    conversation: {
      members: {
        messages: { elements: { idKey: 'id' } },
        reconciliation: { members: { turns: { elements: { idKey: 'turnId' } } } },
        terminalAgentActionEvidence: { values: true },
      },
    },
  },
};

// A kept line: an element's text after its prefix (its indent, and for an
// object's member its name).
interface Kept {
  value: object;
  prefix: string;
  line: string;
}

// Per conversation, per list (its depth and name), the kept line of each id;
// the lines of elements without an id are kept by the element alone.
type Pool = Map<string, Map<string, Kept>>;
const POOLS_KEPT = 2;
const pools = new Map<string, Pool>();
let byObject = new WeakMap<object, Kept>();

function poolOf(scope: string): Pool {
  let pool = pools.get(scope);
  if (pool) {
    pools.delete(scope);
  } else {
    pool = new Map();
    while (pools.size >= POOLS_KEPT) pools.delete(pools.keys().next().value as string);
  }
  pools.set(scope, pool);
  return pool;
}

function listOf(pool: Pool, depth: number, name: string): Map<string, Kept> {
  const key = `${depth}\u0000${name}`;
  let list = pool.get(key);
  if (!list) {
    list = new Map();
    pool.set(key, list);
  }
  return list;
}

// Forgets every kept text (for tests).
export function forgetKeptTexts(): void {
  fills.length = 0;
  pools.clear();
  byObject = new WeakMap();
}

const pads: string[] = [''];
function pad(depth: number): string {
  while (pads.length <= depth) pads.push(`${pads[pads.length - 1]!}  `);
  return pads[depth]!;
}

// JSON.stringify(value, null, 2) as written at `depth`; undefined where
// JSON.stringify drops the value.
function plain(value: unknown, depth: number): string | undefined {
  const text = JSON.stringify(value, null, 2) as string | undefined;
  if (text === undefined || depth === 0 || !text.includes('\n')) return text;
  return text.replaceAll('\n', `\n${pad(depth)}`);
}

// An object or array JSON.stringify writes member by member: no toJSON, no
// boxed primitive, no class.
function isPlainContainer(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null) return false;
  if (typeof (value as { toJSON?: unknown }).toJSON === 'function') return false;
  const prototype = Object.getPrototypeOf(value) as unknown;
  return Array.isArray(value) ? prototype === Array.prototype : prototype === Object.prototype || prototype === null;
}

const isDropped = (value: unknown) => value === undefined || typeof value === 'function' || typeof value === 'symbol';

// True only when both values have the same JSON text (false may also mean
// "not known to be the same").
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!isPlainContainer(a) || !isPlainContainer(b)) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let index = 0; index < a.length; index += 1) if (!sameJson(a[index], b[index])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  // Members JSON.stringify drops (undefined, functions, symbols) are skipped.
  const keys = Object.keys(a);
  const others = Object.keys(b);
  let j = 0;
  for (let i = 0; i < keys.length; i += 1) {
    const key = keys[i]!;
    if (isDropped(a[key])) continue;
    while (j < others.length && isDropped(b[others[j]!])) j += 1;
    if (j >= others.length || others[j] !== key || !sameJson(a[key], b[key])) return false;
    j += 1;
  }
  while (j < others.length && isDropped(b[others[j]!])) j += 1;
  return j === others.length;
}

// The kept line of the object `value` after `prefix`, or undefined.
function knownLine(value: object, prefix: string, list: Map<string, Kept>, id: unknown): string | undefined {
  const kept = typeof id === 'string' ? list.get(id) : byObject.get(value);
  if (kept === undefined || kept.prefix !== prefix) return undefined;
  if (kept.value === value) return kept.line;
  if (typeof id !== 'string' || !sameJson(kept.value, value)) return undefined;
  kept.value = value;
  return kept.line;
}

// `prefix` and the text of `value` at `depth`, written and kept in `list`
// under `id`; undefined where JSON.stringify drops the value.
function newLine(value: unknown, depth: number, prefix: string, list: Map<string, Kept>, id: unknown): string | undefined {
  const text = plain(value, depth);
  if (text === undefined) return undefined;
  const line = prefix + text;
  if (typeof value !== 'object' || value === null) return line;
  const entry = { value, prefix, line };
  if (typeof id === 'string') list.set(id, entry);
  else byObject.set(value, entry);
  return line;
}

function keptLine(value: unknown, depth: number, prefix: string, list: Map<string, Kept>, id: unknown): string | undefined {
  const known = typeof value === 'object' && value !== null ? knownLine(value, prefix, list, id) : undefined;
  return known ?? newLine(value, depth, prefix, list, id);
}

// A document with a long list most of whose lines are not kept (a
// conversation not written before) is written whole by JSON.stringify, as
// fast as the page can, and the list's lines are kept afterwards, a slice at
// a time between the page's tasks, for the next save.
const COLD_LIST = 512;
const FILL_SLICE = 256;
const fills: (() => boolean)[] = [];
let fillTimer: ReturnType<typeof setTimeout> | undefined;

function runFills(until: number): void {
  while (fills.length > 0 && Date.now() < until) {
    if (fills[0]!()) fills.shift();
  }
}

function scheduleFills(): void {
  if (fillTimer !== undefined || fills.length === 0) return;
  fillTimer = setTimeout(() => {
    fillTimer = undefined;
    runFills(Date.now() + 8);
    scheduleFills();
  }, 0);
}

function fillLater(elements: readonly unknown[], depth: number, prefix: string, list: Map<string, Kept>, idKey: string): void {
  let next = 0;
  fills.push(() => {
    const end = Math.min(next + FILL_SLICE, elements.length);
    for (; next < end; next += 1) {
      const element = elements[next];
      if (typeof element !== 'object' || element === null) continue;
      const id = (element as Record<string, unknown>)[idKey];
      if (knownLine(element, prefix, list, id) === undefined) newLine(element, depth, prefix, list, id);
    }
    return next >= elements.length;
  });
  scheduleFills();
}

// Keeps now every line still to be kept (for tests).
export function keepPendingTexts(): void {
  runFills(Infinity);
}

function write(value: unknown, depth: number, shape: Shape | undefined, pool: Pool, name: string): string | undefined {
  if (!shape || !isPlainContainer(value)) return plain(value, depth);
  const inner = pad(depth + 1);
  const parts: string[] = [];
  if (Array.isArray(value)) {
    if (!shape.elements) return plain(value, depth);
    const idKey = shape.elements.idKey;
    const list = listOf(pool, depth + 1, name);
    for (let index = 0; index < value.length; index += 1) {
      const element: unknown = value[index];
      const id = typeof element === 'object' && element !== null ? (element as Record<string, unknown>)[idKey] : undefined;
      parts.push(keptLine(element, depth + 1, inner, list, id) ?? `${inner}null`);
    }
    return parts.length === 0 ? '[]' : `[\n${parts.join(',\n')}\n${pad(depth)}]`;
  }
  if (shape.elements) return plain(value, depth);
  const list = shape.values ? listOf(pool, depth + 1, name) : undefined;
  for (const key of Object.keys(value)) {
    let line: string | undefined;
    if (list) {
      line = keptLine(value[key], depth + 1, `${inner}${JSON.stringify(key)}: `, list, key);
    } else {
      const text = write(value[key], depth + 1, shape.members?.[key], pool, key);
      line = text === undefined ? undefined : `${inner}${JSON.stringify(key)}: ${text}`;
    }
    if (line !== undefined) parts.push(line);
  }
  return parts.length === 0 ? '{}' : `{\n${parts.join(',\n')}\n${pad(depth)}}`;
}

// The long lists of `value` with fewer than half their lines kept.
function coldLists(value: unknown, depth: number, shape: Shape | undefined, pool: Pool, name: string, cold: (() => void)[]): void {
  if (!shape || !isPlainContainer(value)) return;
  if (Array.isArray(value)) {
    if (!shape.elements || value.length < COLD_LIST) return;
    const list = listOf(pool, depth + 1, name);
    const idKey = shape.elements.idKey;
    if (list.size * 2 < value.length) cold.push(() => fillLater(value, depth + 1, pad(depth + 1), list, idKey));
    return;
  }
  if (shape.elements || shape.values) return;
  for (const key of Object.keys(value)) coldLists(value[key], depth + 1, shape.members?.[key], pool, key, cold);
}

// JSON.stringify(document, null, 2), the texts of `shape`'s lists kept under
// `scope` (one conversation's).
export function prettyText(document: unknown, shape: Shape, scope: string): string | undefined {
  const pool = poolOf(scope);
  const cold: (() => void)[] = [];
  coldLists(document, 0, shape, pool, '', cold);
  if (cold.length === 0) return write(document, 0, shape, pool, '');
  for (const fill of cold) fill();
  return JSON.stringify(document, null, 2) as string | undefined;
}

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

// A kept text: an element's JSON text as written at `depth`.
interface Kept {
  value: object;
  depth: number;
  text: string;
}

// Per conversation, per list (its depth and name), the kept text of each
// id; the texts of elements without an id are kept by the element alone.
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

// The kept text of the object `value` at `depth`, or undefined.
function knownText(value: object, depth: number, list: Map<string, Kept>, id: unknown): string | undefined {
  const kept = typeof id === 'string' ? list.get(id) : byObject.get(value);
  if (kept === undefined || kept.depth !== depth) return undefined;
  if (kept.value === value) return kept.text;
  if (typeof id !== 'string' || !sameJson(kept.value, value)) return undefined;
  kept.value = value;
  return kept.text;
}

// The text of `value` at `depth`, written and kept in `list` under `id`;
// undefined where JSON.stringify drops the value.
function newText(value: unknown, depth: number, list: Map<string, Kept>, id: unknown): string | undefined {
  const text = plain(value, depth);
  if (text === undefined || typeof value !== 'object' || value === null) return text;
  const entry = { value, depth, text };
  if (typeof id === 'string') list.set(id, entry);
  else byObject.set(value, entry);
  return text;
}

function keptText(value: unknown, depth: number, list: Map<string, Kept>, id: unknown): string | undefined {
  const known = typeof value === 'object' && value !== null ? knownText(value, depth, list, id) : undefined;
  return known ?? newText(value, depth, list, id);
}

// A document with a long list most of whose texts are not kept (a
// conversation not written before) is written whole by JSON.stringify, as
// fast as the page can, and the list's texts are kept afterwards, a slice at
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

function fillLater(elements: readonly unknown[], depth: number, list: Map<string, Kept>, idKey: string): void {
  let next = 0;
  fills.push(() => {
    const end = Math.min(next + FILL_SLICE, elements.length);
    for (; next < end; next += 1) {
      const element = elements[next];
      if (typeof element !== 'object' || element === null) continue;
      const id = (element as Record<string, unknown>)[idKey];
      if (knownText(element, depth, list, id) === undefined) newText(element, depth, list, id);
    }
    return next >= elements.length;
  });
  scheduleFills();
}

// Keeps now every text still to be kept (for tests).
export function keepPendingTexts(): void {
  runFills(Infinity);
}

// Appends the text of `value` at `depth` to `out`; false where
// JSON.stringify drops the value. The pieces are joined once, so the
// document's text is made in one piece.
function write(value: unknown, depth: number, shape: Shape | undefined, pool: Pool, name: string, out: string[]): boolean {
  if (!shape || !isPlainContainer(value) || Array.isArray(value) !== !!shape.elements) {
    const text = plain(value, depth);
    if (text === undefined) return false;
    out.push(text);
    return true;
  }
  const inner = pad(depth + 1);
  let written = 0;
  if (Array.isArray(value)) {
    const idKey = shape.elements!.idKey;
    const list = listOf(pool, depth + 1, name);
    out.push('[');
    for (let index = 0; index < value.length; index += 1) {
      const element: unknown = value[index];
      const id = typeof element === 'object' && element !== null ? (element as Record<string, unknown>)[idKey] : undefined;
      out.push(written === 0 ? '\n' : ',\n', inner, keptText(element, depth + 1, list, id) ?? 'null');
      written += 1;
    }
    out.push(written === 0 ? ']' : `\n${pad(depth)}]`);
    return true;
  }
  const list = shape.values ? listOf(pool, depth + 1, name) : undefined;
  out.push('{');
  for (const key of Object.keys(value)) {
    const member = value[key];
    const head = `${written === 0 ? '\n' : ',\n'}${inner}${JSON.stringify(key)}: `;
    const memberShape = shape.members?.[key];
    if (!list && memberShape && isPlainContainer(member)) {
      out.push(head);
      write(member, depth + 1, memberShape, pool, key, out);
      written += 1;
      continue;
    }
    const text = list ? keptText(member, depth + 1, list, key) : plain(member, depth + 1);
    if (text === undefined) continue;
    out.push(head, text);
    written += 1;
  }
  out.push(written === 0 ? '}' : `\n${pad(depth)}}`);
  return true;
}

// The long lists of `value` with fewer than half their texts kept.
function coldLists(value: unknown, depth: number, shape: Shape | undefined, pool: Pool, name: string, cold: (() => void)[]): void {
  if (!shape || !isPlainContainer(value)) return;
  if (Array.isArray(value)) {
    if (!shape.elements || value.length < COLD_LIST) return;
    const list = listOf(pool, depth + 1, name);
    const idKey = shape.elements.idKey;
    if (list.size * 2 < value.length) cold.push(() => fillLater(value, depth + 1, list, idKey));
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
  if (cold.length === 0) {
    const out: string[] = [];
    return write(document, 0, shape, pool, '', out) ? out.join('') : undefined;
  }
  for (const fill of cold) fill();
  return JSON.stringify(document, null, 2) as string | undefined;
}

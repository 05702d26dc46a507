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

// The kept lines of the last few conversations, each by depth, list and id.
const POOLS_KEPT = 2;
const pools = new Map<string, Map<string, Kept>>();
const byObject = new Map<number, WeakMap<object, Kept>>();

function poolOf(scope: string): Map<string, Kept> {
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

// Forgets every kept text (for tests).
export function forgetKeptTexts(): void {
  pools.clear();
  byObject.clear();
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
  const keys = Object.keys(a);
  const others = Object.keys(b);
  if (keys.length !== others.length) return false;
  for (let index = 0; index < keys.length; index += 1) {
    const key = keys[index]!;
    if (key !== others[index] || !sameJson(a[key], b[key])) return false;
  }
  return true;
}

// Where a kept line is found again under another object: the list, and
// the element's member that is its id or else the member's own name.
interface Place {
  list: string;
  idKey?: string;
  name?: string;
}

// `prefix` and the text of `value` at `depth`, or undefined where
// JSON.stringify drops the value; kept for `value` and under its id.
function keptLine(value: unknown, depth: number, prefix: string, pool: Map<string, Kept>, place: Place): string | undefined {
  if (typeof value !== 'object' || value === null) {
    const text = plain(value, depth);
    return text === undefined ? undefined : prefix + text;
  }
  let lines = byObject.get(depth);
  if (!lines) {
    lines = new WeakMap();
    byObject.set(depth, lines);
  }
  const known = lines.get(value);
  if (known !== undefined && known.prefix === prefix) return known.line;
  const name = place.idKey === undefined ? place.name : (value as Record<string, unknown>)[place.idKey];
  const key = typeof name === 'string' ? `${depth}\u0000${place.list}\u0000${name}` : undefined;
  const kept = key === undefined ? undefined : pool.get(key);
  let line: string;
  if (kept && kept.prefix === prefix && sameJson(kept.value, value)) {
    line = kept.line;
  } else {
    const text = plain(value, depth);
    if (text === undefined) return undefined;
    line = prefix + text;
  }
  const entry = { value, prefix, line };
  lines.set(value, entry);
  if (key !== undefined) pool.set(key, entry);
  return line;
}

function write(value: unknown, depth: number, shape: Shape | undefined, pool: Map<string, Kept>, list: string): string | undefined {
  if (!shape || !isPlainContainer(value)) return plain(value, depth);
  const inner = pad(depth + 1);
  const parts: string[] = [];
  if (Array.isArray(value)) {
    if (!shape.elements) return plain(value, depth);
    const place: Place = { list, idKey: shape.elements.idKey };
    for (let index = 0; index < value.length; index += 1) {
      parts.push(keptLine(value[index], depth + 1, inner, pool, place) ?? `${inner}null`);
    }
    return parts.length === 0 ? '[]' : `[\n${parts.join(',\n')}\n${pad(depth)}]`;
  }
  if (shape.elements) return plain(value, depth);
  for (const key of Object.keys(value)) {
    let line: string | undefined;
    if (shape.values) {
      line = keptLine(value[key], depth + 1, `${inner}${JSON.stringify(key)}: `, pool, { list, name: key });
    } else {
      const text = write(value[key], depth + 1, shape.members?.[key], pool, key);
      line = text === undefined ? undefined : `${inner}${JSON.stringify(key)}: ${text}`;
    }
    if (line !== undefined) parts.push(line);
  }
  return parts.length === 0 ? '{}' : `{\n${parts.join(',\n')}\n${pad(depth)}}`;
}

// JSON.stringify(document, null, 2), the texts of `shape`'s lists kept under
// `scope` (one conversation's).
export function prettyText(document: unknown, shape: Shape, scope: string): string | undefined {
  return write(document, 0, shape, poolOf(scope), '');
}

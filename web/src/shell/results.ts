// The readers of the shapes of the core's answers, one per shape named in the
// command table. A reader gives the answer typed, or refuses an answer of
// another shape with the command's name and what came instead.
export type JsonRecord = { readonly [key: string]: unknown };

export interface ShapeTypes {
  // An answer the page does not read.
  Nothing: null;
  Text: string;
  StoredText: string | null;
  Count: number;
  Record: JsonRecord;
  RecordOrNothing: JsonRecord | null;
  List: readonly unknown[];
  // Read further by its caller's own reader.
  Json: unknown;
}

export type ResultShape = keyof ShapeTypes;

function isRecord(value: unknown): value is JsonRecord {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const NO = Symbol('refused');

const READERS: { [S in ResultShape]: { expected: string; read(value: unknown): ShapeTypes[S] | typeof NO } } = {
  // A body without a value answers null; whatever else comes is not read.
  Nothing: { expected: 'nothing', read: () => null },
  Text: { expected: 'a text', read: (v) => (typeof v === 'string' ? v : NO) },
  StoredText: { expected: 'a text or null', read: (v) => (typeof v === 'string' || v === null ? v : NO) },
  Count: { expected: 'a whole number', read: (v) => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : NO) },
  Record: { expected: 'an object', read: (v) => (isRecord(v) ? v : NO) },
  RecordOrNothing: { expected: 'an object or null', read: (v) => (isRecord(v) || v === null ? v : NO) },
  List: { expected: 'a list', read: (v) => (Array.isArray(v) ? v : NO) },
  Json: { expected: 'a JSON value', read: (v) => v },
};

function describe(value: unknown): string {
  if (value === null) return 'null';
  if (value === undefined) return 'nothing';
  if (Array.isArray(value)) return 'a list';
  switch (typeof value) {
    case 'string':
      return 'a text';
    case 'number':
      return Number.isSafeInteger(value) ? `the number ${value}` : 'a number';
    case 'boolean':
      return `the boolean ${value}`;
    case 'object':
      return 'an object';
    default:
      return `a ${typeof value}`;
  }
}

// An answer whose shape is not the one its command's row names.
export class ResultShapeError extends Error {
  constructor(
    readonly command: string,
    readonly shape: ResultShape,
    value: unknown,
  ) {
    super(`The core answered ${command} with ${describe(value)} where ${READERS[shape].expected} was expected.`);
    this.name = 'ResultShapeError';
  }
}

export function readResult<S extends ResultShape>(command: string, shape: S, value: unknown): ShapeTypes[S] {
  const read = READERS[shape].read(value);
  if (read === NO) throw new ResultShapeError(command, shape, value);
  return read as ShapeTypes[S];
}

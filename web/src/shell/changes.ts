// The page's count of what may have changed in the core, and reads of the
// turns' state shared while nothing did.
// What may have moved the turns' state in the core (their journal, leases
// and outbox items) since a moment: every call other than a read (`list_`,
// `load_`, `inspect_`, `read_`) or a write of the page's own documents,
// counted as it starts and as it ends, and every event announced
// (`noteChange`). An answer to a read of that state asked while the count
// stood still is as fresh as the same read asked now.
const READ = /^(list|load|inspect|read)_/u;
const OWN_DOCUMENTS: ReadonlySet<string> = new Set([
  'save_dedicated_journey_conversation',
  'save_journey_preferences',
  'save_composer_drafts',
  'append_settlement_timing',
]);
let changes = 0;
const started = new Map<string, number>();

export function changeCount(): number {
  return changes;
}

export function noteChange(): void {
  changes += 1;
}

// How many calls of `name` the page has started.
export function startedCount(name: string): number {
  return started.get(name) ?? 0;
}

interface SharedAnswer {
  changes: number;
  answer: Promise<unknown>;
}
const shared = new WeakMap<object, Map<string, SharedAnswer>>();

// The answer of `read`, a read of the turns' state, one per `owner` (the
// invoke it calls) and `key`: asked while nothing changed since
// (`changeCount`), it serves every reader asking meanwhile or later, in
// flight or answered, as the same read asked now would. `fresh` asks again
// in any case (a poll for what no call or event tells of). A failed read
// serves only those who waited on it.
export function sharedRead<T>(owner: object, key: string, read: () => Promise<T>, fresh = false): Promise<T> {
  let byKey = shared.get(owner);
  if (!byKey) {
    byKey = new Map();
    shared.set(owner, byKey);
  }
  const kept = byKey.get(key);
  if (kept && kept.changes === changes && !fresh) return kept.answer as Promise<T>;
  const answer = read();
  const made: SharedAnswer = { changes, answer };
  const readers = byKey;
  readers.set(key, made);
  answer.catch(() => {
    if (readers.get(key) === made) readers.delete(key);
  });
  return answer;
}

// Runs one call of `name`, counted as above.
export async function counted<T>(name: string, run: () => Promise<T>): Promise<T> {
  const writes = !READ.test(name) && !OWN_DOCUMENTS.has(name);
  started.set(name, startedCount(name) + 1);
  if (writes) changes += 1;
  try {
    return await run();
  } finally {
    if (writes) changes += 1;
  }
}

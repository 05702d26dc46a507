// Shared pieces of the host: refusals, request reading, time stamps, transactions.

// A refusal the caller tells apart by `name` and `reason`; it becomes an
// `ok:false` response and never ends the host.
export class Refusal extends Error {
  constructor(name, reason, message) {
    super(message);
    this.refusalName = name;
    this.reason = reason;
  }
}

export const INVALID_REQUEST = 'InvalidRequestError';

export function refuse(name, reason, message) {
  throw new Refusal(name, reason, message);
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The member `request` of the params, which every method but the tree read and
// the migration inspection carries.
export function requestOf(params) {
  if (!isObject(params.request)) {
    refuse(INVALID_REQUEST, 'invalid_request', 'params.request must be an object.');
  }
  return params.request;
}

export function nonEmptyString(value) {
  return typeof value === 'string' && value.length > 0;
}

// Length in code points, which is what the page's form limits count.
export function codePoints(text) {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

export function now() {
  return new Date().toISOString();
}

// A time stamp strictly after `previous` (RFC 3339, milliseconds, "Z"), so a
// change made within the same millisecond still reads as a change.
export function stampAfter(previous) {
  const current = now();
  const before = Date.parse(previous);
  if (Number.isNaN(before) || current > previous) return current;
  return new Date(Math.max(before + 1, Date.parse(current))).toISOString();
}

// Runs `work` inside BEGIN IMMEDIATE so that checks and writes see one state,
// also against a second host process on the same database.
export function transaction(db, work) {
  db.exec('BEGIN IMMEDIATE');
  try {
    const result = work();
    db.exec('COMMIT');
    return result;
  } catch (error) {
    try {
      db.exec('ROLLBACK');
    } catch {
      // The failed statement may already have ended the transaction.
    }
    throw error;
  }
}

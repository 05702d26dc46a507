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

// The member `request` of the params of a method that takes one.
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

// A time stamp strictly after `previous` (RFC 3339, milliseconds, "Z"), also
// within the same millisecond or with the clock behind it, so that a change
// always reads as one to a stale check.
export function stampAfter(previous) {
  const current = Date.now();
  const before = Date.parse(previous);
  return new Date(Number.isNaN(before) || current > before ? current : before + 1).toISOString();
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

// `text` with white space runs collapsed, cut to `limit` code points with an
// ellipsis when longer.
export function excerpt(text, limit) {
  const flat = text.replace(/\s+/g, ' ').trim();
  const chars = Array.from(flat);
  return chars.length <= limit ? flat : `${chars.slice(0, limit - 1).join('')}…`;
}

// Whether the params carry an OpenRouter key; a blank key counts as none.
export function hasApiKey(params) {
  return typeof params.apiKey === 'string' && params.apiKey.trim().length > 0;
}

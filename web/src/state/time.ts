// RFC 3339 in UTC with milliseconds and "Z", as the page's documents carry it.
export function timestampNow(now: Date = new Date()): string {
  return now.toISOString();
}

export function parsesAsDate(text: string): boolean {
  return text.trim() !== '' && !Number.isNaN(Date.parse(text));
}

// One page-wide stamp for the times that make identities (message, run and
// turn ids): two taken in the same millisecond differ, the later moved on
// by 1 ms. The form stays RFC 3339 UTC with three-digit milliseconds.
let lastStampMs = Number.NEGATIVE_INFINITY;

export function identityStamp(now: number = Date.now()): string {
  lastStampMs = Math.max(now, lastStampMs + 1);
  return new Date(lastStampMs).toISOString();
}

// RFC 3339 in UTC with milliseconds and "Z", as the page's documents carry it.
export function timestampNow(now: Date = new Date()): string {
  return now.toISOString();
}

export function parsesAsDate(text: string): boolean {
  return text.trim() !== '' && !Number.isNaN(Date.parse(text));
}

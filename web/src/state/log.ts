// A background failure that needs no action: one console line with the
// page's sentence and the reason.
export function reasonOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function logFailure(sentence: string, error?: unknown): void {
  if (error === undefined) console.warn(sentence);
  else console.warn(sentence, reasonOf(error));
}

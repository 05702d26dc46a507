// Composer drafts: the draft key of a destination, the in-memory map, the
// stored document ("composer-drafts.json", checked by the core too) and the
// saver that writes it one document after another.
import { isPlainObject, cutUtf16, utf8Length } from './text';
import { parsesAsDate, timestampNow } from './time';

export const DRAFTS_SCHEMA_VERSION = '1.0.0';
export const DRAFT_TEXT_LIMIT = 51_200;
export const DRAFT_COUNT_LIMIT = 256;
export const DRAFT_KEY_BYTE_LIMIT = 640;
export const DRAFTS_PAYLOAD_LIMIT = 1024 * 1024;
export const DRAFT_IDLE_MS = 750;

export const DRAFT_NOT_SAVED = "This draft can't be saved on this computer; it stays here until Quillmar closes.";

const JOURNEY_ID = /^[a-z0-9][a-z0-9-]{1,126}[a-z0-9]$/;
const CONVERSATION_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{10,255}$/;
const DRAFT_KEY = /^[A-Za-z0-9][A-Za-z0-9_-]*$/;

// The Journey id for its own workspace; for a Desktop Conversation the
// Journey id, "__conversation_" and each code point of the conversation id
// in lower-case hexadecimal of at least two digits.
export function draftKey(journeyId: string, conversationId?: string | null): string {
  if (!JOURNEY_ID.test(journeyId)) throw new Error('Journey ID is invalid.');
  if (conversationId === undefined || conversationId === null) return journeyId;
  if (!CONVERSATION_ID.test(conversationId)) throw new Error('Conversation coordinate is invalid.');
  let hex = '';
  for (const char of conversationId) hex += char.codePointAt(0)!.toString(16).padStart(2, '0');
  return `${journeyId}__conversation_${hex}`;
}

// Insertion order matters (the first 256 keys are the ones stored), so the
// map is a Map: an object would move all-digit keys to the front.
export type DraftsMap = ReadonlyMap<string, string>;

// The map after a write of `text` under `key`: cut to 51,200 UTF-16 code
// units; an empty text removes the key.
export function withDraft(map: DraftsMap, key: string, text: string): Map<string, string> {
  const next = new Map(map);
  const cut = cutUtf16(text, DRAFT_TEXT_LIMIT);
  if (cut === '') next.delete(key);
  else next.set(key, cut);
  return next;
}

// Reads the stored text; null is an empty map.
export function readDraftsDocument(text: string | null): Map<string, string> {
  if (text === null) return new Map();
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    throw new Error('Composer draft storage contains malformed JSON.');
  }
  const invalid = () => new Error('Composer draft storage contains an invalid payload.');
  if (
    !isPlainObject(document) ||
    Object.keys(document).some((key) => !['schemaVersion', 'drafts', 'savedAt'].includes(key)) ||
    document.schemaVersion !== DRAFTS_SCHEMA_VERSION ||
    !isPlainObject(document.drafts) ||
    typeof document.savedAt !== 'string' ||
    !parsesAsDate(document.savedAt)
  ) {
    throw invalid();
  }
  const entries = Object.entries(document.drafts);
  if (entries.length > DRAFT_COUNT_LIMIT) throw invalid();
  for (const [key, value] of entries) {
    if (!DRAFT_KEY.test(key) || typeof value !== 'string' || value === '' || value.length > DRAFT_TEXT_LIMIT) {
      throw invalid();
    }
  }
  return new Map(entries as [string, string][]);
}

function documentText(drafts: Record<string, string>, savedAt: string): string {
  return JSON.stringify({ schemaVersion: DRAFTS_SCHEMA_VERSION, drafts, savedAt }, null, 2);
}

// What the core accepts of the map: at most 256 drafts, keys of at most
// 640 bytes, the document within 1 MiB, taken in the map's order. The rest
// stays in memory only; one such draft would make the core refuse every
// later save.
export function splitStorable(map: DraftsMap): { stored: Record<string, string>; memoryOnly: Set<string> } {
  const stored: Record<string, string> = {};
  const memoryOnly = new Set<string>();
  let count = 0;
  // The document's frame and a savedAt, then each entry as JSON writes it.
  let size = utf8Length(documentText({}, timestampNow())) + 16;
  for (const [key, text] of map) {
    const entrySize = utf8Length(JSON.stringify(key)) + utf8Length(JSON.stringify(text)) + 8;
    if (
      !DRAFT_KEY.test(key) ||
      key.length > DRAFT_KEY_BYTE_LIMIT ||
      count >= DRAFT_COUNT_LIMIT ||
      size + entrySize > DRAFTS_PAYLOAD_LIMIT
    ) {
      memoryOnly.add(key);
      continue;
    }
    stored[key] = text;
    count += 1;
    size += entrySize;
  }
  return { stored, memoryOnly };
}

export function writeDraftsDocument(map: DraftsMap, now = new Date()): string {
  return documentText(splitStorable(map).stored, timestampNow(now));
}

export interface DraftSaverOptions {
  save(payload: string): Promise<void>;
  // A timed save that failed.
  onTimedFailure(error: unknown): void;
  idleMs?: number;
}

// Writes the latest map 750 ms after the last change, or at once on flush;
// each write starts only after the previous one finished, either way.
export class ComposerDraftSaver {
  private pending: Map<string, string> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private last: Promise<void> = Promise.resolve();
  // Counts the writes started, so a failed one knows whether it was the last.
  private writes = 0;

  constructor(private readonly options: DraftSaverOptions) {}

  schedule(map: DraftsMap): void {
    this.pending = new Map(map);
    this.stopTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush().catch((error: unknown) => this.options.onTimedFailure(error));
    }, this.options.idleMs ?? DRAFT_IDLE_MS);
  }

  flush(): Promise<void> {
    this.stopTimer();
    if (this.pending === null) return this.last;
    const map = this.pending;
    this.pending = null;
    const write = ++this.writes;
    const save = this.last.catch(() => {}).then(() => this.options.save(writeDraftsDocument(map)));
    // A failed last write stays pending, so the next flush (a quit, a hide)
    // tries it again instead of answering with the old failure.
    save.catch(() => {
      if (write === this.writes && this.pending === null) this.pending = map;
    });
    this.last = save;
    return save;
  }

  dispose(): void {
    this.stopTimer();
    this.pending = null;
  }

  private stopTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// A release's what's-new reading, trusted only when it passes its rules and
// its body hashes to its own SHA-256; the what's-new record the core keeps,
// its reconcile with the running version at start, and the short version.
import { isPlainObject, parseJson } from '../state/text';

export interface ReleaseReading {
  schemaVersion: '1.0.0';
  product: 'Solvan Desktop';
  version: string;
  title: string;
  digest: string;
  highlights: string[];
  body: string;
  bodySha256: string;
  releaseNotesUrl: string;
}

export interface WhatsNewState {
  schemaVersion: '1.0.0';
  pending?: ReleaseReading;
  installed?: ReleaseReading;
  acknowledgedVersion?: string;
}

const VERSION = /^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$/u;
const HEX64 = /^[0-9a-f]{64}$/u;

const text = (value: unknown, limit: number): value is string => typeof value === 'string' && value.trim() !== '' && value.length <= limit;

function notesUrlFits(url: string, version: string): boolean {
  if (url.length > 2048) return false;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' && parsed.pathname.endsWith(`/releases/v${version}.md`);
  } catch {
    return false;
  }
}

// The reading's members by rule, from either spelling; null when a rule breaks.
function readingOf(fields: Record<string, unknown>, expectedVersion: string): ReleaseReading | null {
  const { schemaVersion, product, version, title, digest, highlights, body, bodySha256, releaseNotesUrl } = fields;
  if (schemaVersion !== '1.0.0' || product !== 'Solvan Desktop') return null;
  if (!text(version, 100) || !VERSION.test(version) || version !== expectedVersion) return null;
  if (!text(title, 160) || !text(digest, 1000) || !text(body, 50_000)) return null;
  if (!Array.isArray(highlights) || highlights.length < 1 || highlights.length > 8 || !highlights.every((h) => text(h, 400))) return null;
  if (typeof bodySha256 !== 'string' || !HEX64.test(bodySha256)) return null;
  if (!text(releaseNotesUrl, 2048) || !notesUrlFits(releaseNotesUrl, version)) return null;
  return { schemaVersion, product, version, title, digest, highlights: [...highlights] as string[], body, bodySha256, releaseNotesUrl };
}

export async function sha256Hex(body: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(body));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function trusted(reading: ReleaseReading | null): Promise<ReleaseReading | null> {
  if (!reading) return null;
  return (await sha256Hex(reading.body)) === reading.bodySha256 ? reading : null;
}

// A stored reading (camel case) of `version`, when trusted.
export async function trustedStoredReading(value: unknown, version?: string): Promise<ReleaseReading | null> {
  if (!isPlainObject(value)) return null;
  const own = typeof value.version === 'string' ? value.version : '';
  return trusted(readingOf(value, version ?? own));
}

// The `release_reading` of a raw update manifest, when it describes the
// offered version and is trusted.
export async function manifestReading(rawJson: string | null | undefined, offeredVersion: string): Promise<ReleaseReading | null> {
  if (!rawJson) return null;
  let manifest: unknown;
  try {
    manifest = JSON.parse(rawJson);
  } catch {
    return null;
  }
  if (!isPlainObject(manifest) || !isPlainObject(manifest.release_reading)) return null;
  const r = manifest.release_reading;
  return trusted(
    readingOf(
      {
        schemaVersion: r.schema_version,
        product: r.product,
        version: r.version,
        title: r.title,
        digest: r.digest,
        highlights: r.highlights,
        body: r.body,
        bodySha256: r.body_sha256,
        releaseNotesUrl: r.release_notes_url,
      },
      offeredVersion,
    ),
  );
}

export const EMPTY_STATE: WhatsNewState = { schemaVersion: '1.0.0' };

export async function readWhatsNewState(answer: unknown): Promise<WhatsNewState> {
  if (typeof answer !== 'string') return { ...EMPTY_STATE };
  try {
    const value = parseJson(answer);
    if (!isPlainObject(value) || value.schemaVersion !== '1.0.0') return { ...EMPTY_STATE };
    const state: WhatsNewState = { schemaVersion: '1.0.0' };
    const pending = await trustedStoredReading(value.pending);
    const installed = await trustedStoredReading(value.installed);
    if (pending) state.pending = pending;
    if (installed) state.installed = installed;
    if (typeof value.acknowledgedVersion === 'string' && value.acknowledgedVersion.length <= 100)
      state.acknowledgedVersion = value.acknowledgedVersion;
    return state;
  } catch {
    return { ...EMPTY_STATE };
  }
}

export function whatsNewText(state: WhatsNewState): string {
  const out: Record<string, unknown> = { schemaVersion: state.schemaVersion };
  if (state.pending) out.pending = state.pending;
  if (state.installed) out.installed = state.installed;
  if (state.acknowledgedVersion !== undefined) out.acknowledgedVersion = state.acknowledgedVersion;
  return JSON.stringify(out, null, 2);
}

// The state at start under the running version: a pending reading of it
// becomes the installed one; every other reading and acknowledgement goes.
export function reconcile(state: WhatsNewState, running: string): { state: WhatsNewState; reminder: boolean } {
  const installed = state.pending?.version === running ? state.pending : state.installed?.version === running ? state.installed : undefined;
  const next: WhatsNewState = { schemaVersion: '1.0.0' };
  if (installed) next.installed = installed;
  if (state.acknowledgedVersion === running) next.acknowledgedVersion = running;
  return { state: next, reminder: installed !== undefined && next.acknowledgedVersion !== installed.version };
}

export function shortVersion(version: string): string {
  const match = /^(\d+\.\d+\.\d+)-([A-Za-z]+)\.(\d+)$/u.exec(version.trim());
  return match ? `${match[1]}-${match[2]![0]!.toLowerCase()}${match[3]}` : version.trim();
}

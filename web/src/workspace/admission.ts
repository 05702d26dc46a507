// The context admission map: what demonstrably entered the agent's context
// in one conversation, derived from one complete inspection of its Pi
// transcript. Nothing here reads a workspace file.
import { isPlainObject } from '../state/text';
import { chapterTitle } from '../transcript/chapters';
import type { TranscriptInspection } from '../transcript/merge';

export type ContextPresence = 'available' | 'seen_in_conversation' | 'present_now';

export const PRESENCE: Record<ContextPresence, { glyph: string; label: string; legend: string }> = {
  available: { glyph: '○', label: 'No admission evidence', legend: 'available in the workspace' },
  seen_in_conversation: { glyph: '●', label: 'Seen in this Conversation', legend: 'seen earlier in this Conversation' },
  present_now: { glyph: '◉', label: 'Present now', legend: 'evidenced in the current window' },
};

export const ENVELOPE_LABELS: Record<string, string> = {
  quillmar: 'Quillmar Journey authority',
  solvan_desktop: 'Solvan Desktop Journey authority',
  quillmar_harness: 'Quillmar Harness Journey authority',
  unknown: 'Unrecognised authority header',
  raw: 'No authority header',
};

export interface ReadTurn {
  kind: 'turn' | 'chapter';
  text: string;
}

export interface ReadRecord {
  path: string;
  relativePath?: string;
  presence: 'present_now' | 'seen_in_conversation';
  readCount: number;
  firstReadAt: string;
  lastReadAt: string;
  lastReadEntryId: string;
  lastReadTurn: ReadTurn;
}

export interface AttachmentRecord {
  path: string;
  displayName: string;
  relativePath?: string;
  state: 'read' | 'referenced';
  attachedAt: string;
}

export interface InstructionRecord {
  envelope: string;
  turnCount: number;
  firstAt: string;
  lastAt: string;
}

export interface ContextAdmissionMap {
  presentNowDerivable: boolean;
  retainedTailEntryId?: string;
  reads: ReadRecord[];
  presenceByRelativePath: Map<string, ContextPresence>;
  attachments: AttachmentRecord[];
  instructions: InstructionRecord[];
  conversation: {
    entryCount: number;
    compactionCount: number;
    retainedTailEntryId?: string;
    chapters: { firstKeptEntryId: string; title: string; closedAt?: string }[];
  };
  counts: { presentNow: number; seenInConversation: number; placeableInWorkspace: number };
}

const normalise = (path: string) => path.replace(/\\/gu, '/').trim();

// The workspace-relative path of an absolute path inside `root`.
export function placeInWorkspace(path: string, root: string | null | undefined): string | undefined {
  if (!root) return undefined;
  const base = normalise(root).replace(/\/+$/u, '');
  const p = normalise(path);
  if (base === '' || !(p.startsWith('/') || /^[A-Za-z]:\//u.test(p))) return undefined;
  if (p !== base && !p.startsWith(`${base}/`)) return undefined;
  const rest = p.slice(base.length + 1);
  if (rest === '' || !rest.split('/').every((part) => part !== '' && part !== '.' && part !== '..')) return undefined;
  return rest;
}

// A turn's label: its first non-blank line, a list marker removed, white
// space collapsed, at most 80 characters.
export function turnText(visibleText: string): string {
  const line = visibleText.split('\n').find((l) => l.trim() !== '');
  if (line === undefined) return 'Untitled turn';
  const text = line
    .trim()
    .replace(/^[-*] /u, '')
    .replace(/\s+/gu, ' ')
    .trim();
  if (text === '') return 'Untitled turn';
  return text.length > 80 ? `${text.slice(0, 79)}…` : text;
}

const ATTACHMENT_MARK = '\nFiles explicitly selected by the user\n';

function userText(entry: { nativeContent?: unknown; visibleText: string }): string {
  const texts = Array.isArray(entry.nativeContent)
    ? entry.nativeContent
        .filter((part) => isPlainObject(part) && part.type === 'text' && typeof part.text === 'string')
        .map((part) => (part as { text: string }).text)
    : [];
  return texts.length > 0 ? texts.join('\n') : entry.visibleText;
}

// The attachments a user entry's text names in its block of selected files.
export function attachmentsIn(text: string): { absolutePath: string; displayName: string }[] {
  const at = text.indexOf(ATTACHMENT_MARK);
  if (at < 0) return [];
  const start = text.indexOf('```json\n', at + ATTACHMENT_MARK.length);
  if (start < 0) return [];
  const bodyStart = start + '```json\n'.length;
  const end = text.indexOf('\n```', bodyStart);
  if (end < 0) return [];
  let list: unknown;
  try {
    list = JSON.parse(text.slice(bodyStart, end));
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const out: { absolutePath: string; displayName: string }[] = [];
  for (const item of list) {
    if (!isPlainObject(item) || typeof item.absolutePath !== 'string' || item.absolutePath.trim() === '') continue;
    const name =
      typeof item.displayName === 'string' && item.displayName.trim() !== ''
        ? item.displayName
        : (item.absolutePath.split(/[/\\]/u).filter(Boolean).pop() ?? item.absolutePath);
    out.push({ absolutePath: item.absolutePath, displayName: name });
  }
  return out;
}

export function buildAdmissionMap(inspection: TranscriptInspection, root: string | null | undefined): ContextAdmissionMap {
  const { entries, chapterClosures: closures } = inspection;
  const index = new Map(entries.map((entry, i) => [entry.entryId, i]));
  const last = closures[closures.length - 1];
  const windowStart = last !== undefined ? index.get(last.firstKeptEntryId) : undefined;
  const derivable = windowStart !== undefined;

  const okResults = new Set<string>();
  for (const entry of entries) {
    if (entry.role === 'toolResult' && typeof entry.toolCallId === 'string' && entry.isError !== true) okResults.add(entry.toolCallId);
  }

  const turnOf = (i: number): ReadTurn => {
    if (derivable && i < windowStart) {
      const closure = closures.find((c) => (index.get(c.firstKeptEntryId) ?? -1) > i);
      if (closure) return { kind: 'chapter', text: chapterTitle(closure.summaryHead) };
    }
    for (let j = i; j >= 0; j -= 1) if (entries[j]!.role === 'user') return { kind: 'turn', text: turnText(entries[j]!.visibleText) };
    return { kind: 'turn', text: 'Untitled turn' };
  };

  const reads = new Map<string, ReadRecord>();
  const readAt: { path: string; index: number }[] = [];
  entries.forEach((entry, i) => {
    if (!Array.isArray(entry.nativeContent)) return;
    for (const part of entry.nativeContent) {
      if (!isPlainObject(part) || part.type !== 'toolCall' || part.name !== 'read') continue;
      if (typeof part.id !== 'string' || part.id === '' || !okResults.has(part.id)) continue;
      const args = part.arguments;
      if (!isPlainObject(args) || typeof args.path !== 'string' || args.path.trim() === '') continue;
      const path = args.path;
      const presence = !derivable || i >= windowStart ? 'present_now' : 'seen_in_conversation';
      readAt.push({ path, index: i });
      const known = reads.get(path);
      if (!known) {
        const relativePath = placeInWorkspace(path, root);
        reads.set(path, {
          path,
          ...(relativePath !== undefined ? { relativePath } : {}),
          presence,
          readCount: 1,
          firstReadAt: entry.timestamp,
          lastReadAt: entry.timestamp,
          lastReadEntryId: entry.entryId,
          lastReadTurn: turnOf(i),
        });
      } else {
        known.readCount += 1;
        known.lastReadAt = entry.timestamp;
        known.lastReadEntryId = entry.entryId;
        known.lastReadTurn = turnOf(i);
        if (presence === 'present_now') known.presence = 'present_now';
      }
    }
  });

  const attachments: AttachmentRecord[] = [];
  const instructions = new Map<string, InstructionRecord>();
  entries.forEach((entry, i) => {
    if (entry.role !== 'user') return;
    const stated = (entry as { promptEnvelope?: unknown }).promptEnvelope;
    const envelope = typeof stated === 'string' && stated !== '' ? stated : 'unknown';
    const known = instructions.get(envelope);
    if (known) {
      known.turnCount += 1;
      known.lastAt = entry.timestamp;
    } else instructions.set(envelope, { envelope, turnCount: 1, firstAt: entry.timestamp, lastAt: entry.timestamp });
    for (const file of attachmentsIn(userText(entry))) {
      if (attachments.some((a) => a.path === file.absolutePath)) continue;
      const relativePath = placeInWorkspace(file.absolutePath, root);
      attachments.push({
        path: file.absolutePath,
        displayName: file.displayName,
        ...(relativePath !== undefined ? { relativePath } : {}),
        state: readAt.some((r) => r.path === file.absolutePath && r.index >= i) ? 'read' : 'referenced',
        attachedAt: entry.timestamp,
      });
    }
  });

  const all = [...reads.values()];
  const presenceByRelativePath = new Map<string, ContextPresence>();
  for (const read of all) if (read.relativePath !== undefined) presenceByRelativePath.set(read.relativePath, read.presence);
  const retainedTailEntryId = derivable ? last!.firstKeptEntryId : undefined;
  return {
    presentNowDerivable: derivable,
    ...(retainedTailEntryId !== undefined ? { retainedTailEntryId } : {}),
    reads: all,
    presenceByRelativePath,
    attachments,
    instructions: [...instructions.values()],
    conversation: {
      entryCount: entries.length,
      compactionCount: typeof inspection.compactionCount === 'number' ? inspection.compactionCount : closures.length,
      ...(retainedTailEntryId !== undefined ? { retainedTailEntryId } : {}),
      chapters: closures.map((c) => ({
        firstKeptEntryId: c.firstKeptEntryId,
        title: chapterTitle(c.summaryHead),
        ...(c.closedAt ? { closedAt: c.closedAt } : {}),
      })),
    },
    counts: {
      presentNow: all.filter((r) => r.presence === 'present_now').length,
      seenInConversation: all.filter((r) => r.presence === 'seen_in_conversation').length,
      placeableInWorkspace: all.filter((r) => r.relativePath !== undefined).length,
    },
  };
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// A time as local date and time; one that does not parse stays as it is.
export function localTime(text: string): string {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

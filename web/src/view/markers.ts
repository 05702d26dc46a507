// Markers in message text that are not prose: the mode block a turn
// prints when a mode switches, and the persona line that names who speaks.
import type { CertifiedSolvanMode, Conversation } from '../conversation/model';
import { importedEventsOf, type ActivityEvent } from './activity';

export type ModeName = 'solvan' | 'builder' | 'explorer' | 'soul';
export type Transition = 'activate' | 'deactivate';

const MARKER = /(SOLVAN|BUILDER|EXPLORER|SOUL) MODE (ACTIVE|DEACTIVATED)/iu;
const MARKER_ALL = /(SOLVAN|BUILDER|EXPLORER|SOUL) MODE (ACTIVE|DEACTIVATED)/giu;
// A transition as a message states it: a mode icon before the marker.
const STATED = /[◌■△☾]\s*(SOLVAN|BUILDER|EXPLORER|SOUL) MODE (ACTIVE|DEACTIVATED)/giu;

export const MODE_LABELS: Record<ModeName, { icon: string; label: string }> = {
  solvan: { icon: '◌', label: 'Solvan Mode' },
  builder: { icon: '■', label: 'Builder Mode' },
  explorer: { icon: '△', label: 'Explorer Mode' },
  soul: { icon: '☾', label: 'Soul Mode' },
};

export const isModeMarker = (text: string) => MARKER.test(text);

const BOX_ONLY = /^[\s\u2500-\u257F|]+$/u;
const PERSONA_START = /^\s*[◇✦]/u;
const decoration = (line: string) => line.trim() === '' || line.trim() === 'Solvan' || BOX_ONLY.test(line);

const capital = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);

// The mode block of `text` (from its last marker line) as an event, and the
// text without the block.
export function extractModeBlock(text: string, messageId: string): { text: string; event?: ActivityEvent } {
  const lines = text.split('\n');
  let marker = -1;
  for (let i = lines.length - 1; i >= 0 && marker < 0; i -= 1) if (MARKER.test(lines[i]!)) marker = i;
  if (marker < 0) return { text };
  const match = MARKER.exec(lines[marker]!)!;
  let first = marker;
  while (first > 0 && decoration(lines[first - 1]!)) first -= 1;
  let last = marker;
  while (last + 1 < lines.length && lines[last + 1]!.trim() !== '' && !PERSONA_START.test(lines[last + 1]!)) last += 1;
  while (last + 1 < lines.length && decoration(lines[last + 1]!)) last += 1;
  const mode = match[1]!.toLowerCase() as ModeName;
  const transition: Transition = match[2]!.toUpperCase() === 'ACTIVE' ? 'activate' : 'deactivate';
  const block = lines.slice(first, last + 1).join('\n');
  // The prose on both sides stays apart by an empty line.
  const rest = [lines.slice(0, first).join('\n'), lines.slice(last + 1).join('\n')].filter((part) => part.trim() !== '').join('\n\n');
  return {
    text: rest.replace(/\n{3,}/gu, '\n\n').trim(),
    event: {
      id: `${messageId}-inline-mode`,
      kind: 'solvan_mode',
      title: `${capital(mode)} Mode ${transition === 'activate' ? 'Active' : 'Deactivated'}`,
      content: block.trim(),
      payload: { mode, transition, detectedAtRenderTime: true },
    },
  };
}

const FIRST_LINE = /^[\s\u2500-\u257F]*[◇✦]\s*(?:Persona:\s*)?([^\s\u2500-\u257F|][^\u2500-\u257F|]*?)[\s\u2500-\u257F|]*$/u;
const INLINE = /✦ Persona:\s*([a-z0-9-]+)/u;
const INLINE_ALL = /✦ Persona:\s*[a-z0-9-]+/gu;
const LAST_LINE = /^\s*[◇✦]\s*(?:Persona:\s*)?([a-z0-9]+(?:-[a-z0-9]+)*)\s*$/u;

// The persona a message names: its first line, an inline "✦ Persona:", or
// its last line.
export function personaInText(text: string): string | undefined {
  const lines = text.split('\n');
  const first = lines.find((line) => line.trim() !== '');
  const fromFirst = first !== undefined ? FIRST_LINE.exec(first)?.[1] : undefined;
  if (fromFirst) return fromFirst.trim();
  const inline = INLINE.exec(text)?.[1];
  if (inline) return inline;
  const last = [...lines].reverse().find((line) => line.trim() !== '');
  return last !== undefined ? LAST_LINE.exec(last)?.[1] : undefined;
}

// The text without its persona lines.
export function withoutPersonaMarkers(text: string): string {
  let changed = false;
  let lines = text.split('\n');
  const firstAt = lines.findIndex((line) => line.trim() !== '');
  if (firstAt >= 0 && FIRST_LINE.test(lines[firstAt]!)) {
    lines.splice(firstAt, 1);
    changed = true;
  }
  lines = lines.flatMap((line) => {
    if (!INLINE.test(line)) return [line];
    changed = true;
    const rest = line.replace(INLINE_ALL, '').trim();
    return rest === '' ? [] : [rest];
  });
  let lastAt = lines.length - 1;
  while (lastAt >= 0 && lines[lastAt]!.trim() === '') lastAt -= 1;
  if (lastAt >= 0 && LAST_LINE.test(lines[lastAt]!)) {
    lines.splice(lastAt, 1);
    changed = true;
  }
  return changed ? lines.join('\n').trim() : text;
}

// The speaker of an assistant message: the conversation's record wins over
// the text.
export function personaOf(conversation: Conversation, messageId: string, text: string): string | undefined {
  const recorded = ((conversation.responsePersonas ?? {}) as Record<string, unknown>)[messageId];
  if (typeof recorded === 'string' && recorded.trim() !== '') return recorded.trim();
  return personaInText(text);
}

export function personaAvatar(name: string): string {
  const letters = name
    .split(/[-_\s]+/u)
    .filter((word) => word !== '')
    .slice(0, 2)
    .map((word) => word.charAt(0).toUpperCase())
    .join('');
  return letters || '✦';
}

interface Transitioned {
  mode: ModeName;
  transition: Transition;
  at: number;
}

function lastStated(text: string): Omit<Transitioned, 'at'> | undefined {
  let found: Omit<Transitioned, 'at'> | undefined;
  for (const match of text.matchAll(STATED)) {
    found = { mode: match[1]!.toLowerCase() as ModeName, transition: match[2]!.toUpperCase() === 'ACTIVE' ? 'activate' : 'deactivate' };
  }
  return found;
}

function eventTransition(event: ActivityEvent): Omit<Transitioned, 'at'> | undefined {
  const payload = (event.payload ?? {}) as { mode?: unknown; transition?: unknown };
  const modes = Object.keys(MODE_LABELS);
  if (
    typeof payload.mode === 'string' &&
    modes.includes(payload.mode) &&
    (payload.transition === 'activate' || payload.transition === 'deactivate')
  ) {
    return { mode: payload.mode as ModeName, transition: payload.transition };
  }
  let found: Omit<Transitioned, 'at'> | undefined;
  for (const match of `${event.title}\n${event.content ?? ''}`.matchAll(MARKER_ALL)) {
    found = { mode: match[1]!.toLowerCase() as ModeName, transition: match[2]!.toUpperCase() === 'ACTIVE' ? 'activate' : 'deactivate' };
  }
  return found;
}

// The latest mode transition of a loaded conversation, from its messages'
// mode markers and its imported mode events; a later or equal time wins.
export function latestModeTransition(conversation: Conversation): Omit<Transitioned, 'at'> | undefined {
  let best: Transitioned | undefined;
  const consider = (found: Omit<Transitioned, 'at'> | undefined, time: string | undefined) => {
    if (!found) return;
    const at = time ? Date.parse(time) : Number.NaN;
    const when = Number.isNaN(at) ? Number.NEGATIVE_INFINITY : at;
    if (!best || when >= best.at) best = { ...found, at: when };
  };
  for (const message of conversation.messages) consider(lastStated(message.content), message.createdAt);
  for (const event of importedEventsOf(conversation)) {
    if (event.kind === 'solvan_mode') consider(eventTransition(event), event.timestamp);
  }
  return best && { mode: best.mode, transition: best.transition };
}

// The certified mode to record for a loaded conversation that has none.
export function certifiedModeToRecord(conversation: Conversation, now: string): CertifiedSolvanMode | undefined {
  if (conversation.certifiedSolvanMode) return undefined;
  const latest = latestModeTransition(conversation);
  if (!latest) return undefined;
  return { mode: latest.transition === 'activate' ? latest.mode : null, certifiedAt: now, sourceId: 'persisted-certified-surface' };
}

// An answer's text under the persona line the turn runner learnt, an
// earlier persona line replaced.
export function withPersonaLine(text: string, persona: string): string {
  return `✦ Persona: ${persona}\n\n${text.replace(/^✦ Persona: [a-z0-9-]+\n\n?/u, '')}`;
}

// The conversation with the certified mode a running turn's text or tool
// output states, under `sourceId`; unchanged without a new transition.
export function withStatedMode(conversation: Conversation, text: string, sourceId: string, now: string): Conversation {
  const stated = lastStated(text);
  if (!stated) return conversation;
  const mode = stated.transition === 'activate' ? stated.mode : null;
  const current = conversation.certifiedSolvanMode;
  if (current && current.mode === mode && current.sourceId === sourceId) return conversation;
  return { ...conversation, certifiedSolvanMode: { mode, certifiedAt: now, sourceId } };
}

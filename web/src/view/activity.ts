// Imported activity of a conversation: events from the Solvan side (mode
// switches, surfaces, metadata, commands, tool calls, errors), shown under
// the message they name or once at the top of the column.
import type { Conversation } from '../conversation/model';
import { isPlainObject } from '../state/text';

export interface ActivityEvent {
  id: string;
  kind: string;
  title: string;
  timestamp?: string;
  status?: string;
  severity?: string;
  content?: string;
  payload?: unknown;
  source?: { system?: string; table?: string; id?: string };
  related?: { messageId?: string };
}

const text = (value: unknown) => (typeof value === 'string' ? value : undefined);

function readEvent(value: unknown): ActivityEvent | null {
  if (!isPlainObject(value)) return null;
  const id = text(value.id);
  const kind = text(value.kind);
  if (!id || !kind) return null;
  const event: ActivityEvent = { id, kind, title: text(value.title) ?? '' };
  for (const key of ['timestamp', 'status', 'severity', 'content'] as const) {
    const v = text(value[key]);
    if (v !== undefined) event[key] = v;
  }
  if (value.payload !== undefined) event.payload = value.payload;
  if (isPlainObject(value.source))
    event.source = { system: text(value.source.system), table: text(value.source.table), id: text(value.source.id) };
  if (isPlainObject(value.related) && text(value.related.messageId)) event.related = { messageId: text(value.related.messageId) };
  return event;
}

const cache = new WeakMap<object, ActivityEvent[]>();

// The conversation's imported events; entries that are not events are
// left out.
export function importedEventsOf(conversation: Conversation): ActivityEvent[] {
  const imported = conversation.importedActivity;
  if (!isPlainObject(imported) || !Array.isArray(imported.events)) return [];
  const known = cache.get(imported);
  if (known) return known;
  const events = imported.events.map(readEvent).filter((e): e is ActivityEvent => e !== null);
  cache.set(imported, events);
  return events;
}

const NONE: readonly ActivityEvent[] = Object.freeze([]);
const grouped = new WeakMap<object, Map<string, ActivityEvent[]>>();

// The events naming each message, kept per imported record so rows whose
// events did not change get the same list.
function byMessageOf(conversation: Conversation): Map<string, ActivityEvent[]> {
  const imported = conversation.importedActivity;
  if (!isPlainObject(imported)) return new Map();
  const known = grouped.get(imported);
  if (known) return known;
  const map = new Map<string, ActivityEvent[]>();
  for (const event of importedEventsOf(conversation)) {
    const id = event.related?.messageId;
    if (id) map.set(id, [...(map.get(id) ?? []), event]);
  }
  grouped.set(imported, map);
  return map;
}

export function linkedActivity(conversation: Conversation, messageId: string): readonly ActivityEvent[] {
  return byMessageOf(conversation).get(messageId) ?? NONE;
}

// The events that name no loaded message.
export function unlinkedActivity(conversation: Conversation): ActivityEvent[] {
  const events = importedEventsOf(conversation);
  if (events.length === 0) return [];
  const ids = new Set(conversation.messages.map((m) => m.id));
  return events.filter((event) => !event.related?.messageId || !ids.has(event.related.messageId));
}

// One of each kind, title and trimmed content, the first kept.
export function distinctEvents(events: readonly ActivityEvent[]): ActivityEvent[] {
  const seen = new Set<string>();
  return events.filter((event) => {
    const key = JSON.stringify([event.kind, event.title, (event.content ?? '').trim()]);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export const isSurfaceKind = (kind: string) => kind === 'oskel_surface' || kind === 'solvan_mode';

const KIND_LABELS: Record<string, string> = {
  solvan_mode: 'Mode',
  oskel_surface: 'Oskel',
  metadata: 'Metadata',
  attachment_reference: 'Attachment',
  operation_event: 'Operation',
  command: 'Command',
  tool_call: 'Tool',
  error: 'Error',
};

export function kindLabel(event: ActivityEvent): string {
  if (event.kind === 'solvan_mode') return 'MODE ACTIVATED';
  return KIND_LABELS[event.kind] ?? 'Activity';
}

const TERMINAL_KINDS = new Set(['solvan_mode', 'oskel_surface', 'operation_event', 'command', 'tool_call', 'error']);
export const terminalStyled = (kind: string) => TERMINAL_KINDS.has(kind);

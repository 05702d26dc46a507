// What an agent run says: each message's progress notes and closing
// comment, and the model badge each answer carries.
import type { Conversation, ConversationMessage } from '../conversation/model';
import { withoutPersonaMarkers } from './markers';

export interface CommentRecord {
  status: string;
  agentComments?: string[];
}

export interface MessageComments {
  trail: string[];
  closing: string | null;
}

// `text` is the message's shown text.
export function messageComments(text: string, record: CommentRecord | undefined, role: string | undefined): MessageComments {
  const comments = (record?.agentComments ?? []).map((c) => withoutPersonaMarkers(c).trim()).filter((c) => c !== '');
  const own = text.trim() === '' ? null : text;
  if (comments.length === 0) return role === 'trail' ? { trail: own ? [own] : [], closing: null } : { trail: [], closing: own };
  if (record!.status === 'completed') return { trail: comments.slice(0, -1), closing: comments.at(-1)! };
  if (record!.status === 'cancelled' || record!.status === 'failed' || comments.length > 1) return { trail: comments, closing: null };
  return { trail: [], closing: own };
}

export interface Note {
  text: string;
  // The model that took over from the message before, when it changed.
  continuedBy?: string;
}

// Earlier messages' comments, each message's first marked when its model
// changed, then the last message's own trail; and its closing comment.
export function runComments(
  parts: readonly MessageComments[],
  badges: readonly (Badge | undefined)[],
): { notes: Note[]; closing: string | null } {
  const notes: Note[] = [];
  parts.forEach((part, i) => {
    const last = i === parts.length - 1;
    const texts = last ? part.trail : [...part.trail, ...(part.closing ? [part.closing] : [])];
    const badge = badges[i];
    texts.forEach((text, j) => notes.push(j === 0 && i > 0 && badge?.changed ? { text, continuedBy: badge.label } : { text }));
  });
  return { notes, closing: parts.at(-1)?.closing ?? null };
}

export interface Badge {
  label: string;
  changed: boolean;
}

// Each assistant message's model label, changed when it differs from the
// previous labelled assistant message.
export function modelBadges(
  messages: readonly ConversationMessage[],
  conversation: Conversation,
  live?: { messageId: string; modelLabel?: string },
): Map<string, Badge> {
  const models = (conversation.responseModels ?? {}) as Record<string, { provider?: unknown; model?: unknown }>;
  const out = new Map<string, Badge>();
  let previous: string | undefined;
  for (const m of messages) {
    if (m.role !== 'assistant') continue;
    const entry = models[m.id];
    const label =
      live?.messageId === m.id && live.modelLabel
        ? live.modelLabel
        : entry && typeof entry.provider === 'string' && typeof entry.model === 'string'
          ? `${entry.provider}/${entry.model}`
          : undefined;
    if (label === undefined) continue;
    out.set(m.id, { label, changed: previous !== undefined && previous !== label });
    previous = label;
  }
  return out;
}

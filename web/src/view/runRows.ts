// What an agent run row is given, and when it must render again: its
// rows are memoised, so a streamed delta renders only the row it reaches.
import type { Conversation, ConversationMessage } from '../conversation/model';
import type { ActivityEvent } from './activity';
import type { ActivityView } from './ActivityList';
import type { Badge } from './comments';
import type { LiveActivity, RowRefs } from './viewTypes';

// A message's activity: the live run's when it is this message's, else the
// recorded or the rebuilt one.
export function recordOf(conversation: Conversation, messageId: string, live: LiveActivity | undefined): ActivityView | undefined {
  if (live && live.messageId === messageId) return live.activity;
  const evidence = (conversation.terminalAgentActionEvidence ?? {}) as Record<string, { projection?: ActivityView }>;
  if (evidence[messageId]?.projection) return evidence[messageId].projection;
  const rebuilt = (conversation.reconstructedAgentActions ?? {}) as Record<string, ActivityView>;
  return rebuilt[messageId];
}

export interface AgentRunProps {
  conversation: Conversation;
  messages: ConversationMessage[];
  latest: boolean;
  refs: RowRefs;
  live: LiveActivity | undefined;
  // Each message's model badge.
  badges: readonly (Badge | undefined)[];
  currentMatch: string | undefined;
  // The imported events naming each of the run's messages, in order.
  activity: readonly (readonly ActivityEvent[])[];
}

const RUN_MEMBERS = [
  'responseModels',
  'responsePersonas',
  'terminalAgentActionEvidence',
  'reconstructedAgentActions',
  'correctionAnchors',
  'agentCommentRoles',
  'interruptedFragments',
] as const;

const sameBadge = (x: Badge | undefined, y: Badge | undefined) => x?.label === y?.label && x?.changed === y?.changed;

// A run row renders again only when what it shows of the conversation
// changed: its messages, their models, activity and corrections, the live
// activity when it is this row's, the search mark when it is in this row.
export function sameRun(a: AgentRunProps, b: AgentRunProps): boolean {
  if (a.latest !== b.latest || a.refs !== b.refs) return false;
  if (a.badges.length !== b.badges.length || a.badges.some((x, i) => !sameBadge(x, b.badges[i]))) return false;
  if (a.activity.length !== b.activity.length || a.activity.some((events, i) => events !== b.activity[i])) return false;
  if (a.messages.length !== b.messages.length || a.messages.some((m, i) => m !== b.messages[i])) return false;
  const ids = b.messages.map((m) => m.id);
  const mine = (live: LiveActivity | undefined) => (live && ids.includes(live.messageId) ? live : undefined);
  if (mine(a.live) !== mine(b.live)) return false;
  const match = (id: string | undefined) => (id && ids.includes(id) ? id : undefined);
  if (match(a.currentMatch) !== match(b.currentMatch)) return false;
  const member = (c: Conversation, key: (typeof RUN_MEMBERS)[number], id: string) => ((c[key] ?? {}) as Record<string, unknown>)[id];
  for (const id of ids) {
    for (const key of RUN_MEMBERS) {
      if (member(a.conversation, key, id) !== member(b.conversation, key, id)) return false;
    }
  }
  if (a.conversation.steeringEvidence !== b.conversation.steeringEvidence) {
    const of = (c: Conversation) =>
      ((c.steeringEvidence ?? []) as { assistantMessageId?: string }[]).filter((e) => ids.includes(e.assistantMessageId ?? ''));
    const x = of(a.conversation);
    const y = of(b.conversation);
    if (x.length !== y.length || x.some((e, i) => e !== y[i])) return false;
  }
  return true;
}

// Terminal agent action evidence: the settled activity of each finished run
// (its operations, reasoning summaries and their order), kept by assistant
// message id.
import { isPlainObject, stripAnsi } from '../state/text';
import type { Conversation } from './model';

export interface EvidenceOperation {
  id: string;
  name: string;
  status: string;
  output?: string;
  [member: string]: unknown;
}

export interface EvidenceReasoningSummary {
  id: string;
  content: string;
  status: string;
  truncated?: true;
  elided?: true;
}

export interface ActivityOrderEntry {
  type: 'operation' | 'reasoning_summary';
  id: string;
}

export interface SettledActivity {
  status: 'completed' | 'cancelled' | 'failed';
  operations: EvidenceOperation[];
  reasoningSummaries: EvidenceReasoningSummary[];
  activityOrder: ActivityOrderEntry[];
  terminalMessage?: string;
}

export interface TerminalAgentActionEvidence {
  schemaVersion: '0.1.0';
  journeyId: string;
  generation: number;
  runId: string;
  turnId: string;
  assistantMessageId: string;
  projection: SettledActivity;
  interruptedFragment?: string;
}

// The run's activity record as the conversation view keeps it.
export interface ActivityInput {
  status: string;
  operations: EvidenceOperation[];
  reasoningSummaries: EvidenceReasoningSummary[];
  activityOrder: ActivityOrderEntry[];
  terminalMessage?: string;
}

export function buildTerminalEvidence(
  identity: { journeyId: string; generation: number; runId: string; turnId: string; assistantMessageId: string },
  activity: ActivityInput,
  interruptedFragment?: string,
): TerminalAgentActionEvidence {
  if (activity.status === 'starting' || activity.status === 'working') {
    throw new Error('terminal_agent_action_evidence_requires_settled_projection');
  }
  const status = (['completed', 'cancelled', 'failed'].includes(activity.status) ? activity.status : 'failed') as SettledActivity['status'];
  const operations = activity.operations.map((operation) => {
    const open = operation.status === 'preparing' || operation.status === 'running';
    const settled: EvidenceOperation = { ...operation, status: open ? (status === 'failed' ? 'failed' : 'interrupted') : operation.status };
    if (typeof settled.output === 'string') settled.output = stripAnsi(settled.output);
    return settled;
  });
  const reasoningSummaries = activity.reasoningSummaries.map((summary) =>
    summary.status === 'streaming' ? { ...summary, status: 'interrupted' } : { ...summary },
  );
  const projection: SettledActivity = {
    status,
    operations,
    reasoningSummaries,
    activityOrder: activity.activityOrder.map((entry) => ({ ...entry })),
    ...(activity.terminalMessage !== undefined ? { terminalMessage: activity.terminalMessage } : {}),
  };
  const fragment = interruptedFragment === undefined ? '' : stripAnsi(interruptedFragment);
  return {
    schemaVersion: '0.1.0',
    ...identity,
    projection,
    ...(fragment.trim() !== '' ? { interruptedFragment: fragment } : {}),
  };
}

export function isEmptyEvidence(evidence: TerminalAgentActionEvidence): boolean {
  return (
    evidence.projection.operations.length === 0 &&
    evidence.projection.reasoningSummaries.length === 0 &&
    evidence.interruptedFragment === undefined
  );
}

export function attachTerminalEvidence(conversation: Conversation, evidence: TerminalAgentActionEvidence): Conversation {
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.harness.assistantMessageId === evidence.assistantMessageId);
  const ok =
    !!turn &&
    turn.turnId === evidence.turnId &&
    turn.runId === evidence.runId &&
    evidence.schemaVersion === '0.1.0' &&
    evidence.journeyId === conversation.journeyId &&
    evidence.journeyId === conversation.liveIdentity.journeyId &&
    evidence.generation === conversation.liveIdentity.generation;
  if (!ok) throw new Error('terminal_agent_action_evidence_authority_mismatch');
  return {
    ...conversation,
    terminalAgentActionEvidence: { ...(conversation.terminalAgentActionEvidence ?? {}), [evidence.assistantMessageId]: evidence },
  };
}

const isText = (value: unknown): value is string => typeof value === 'string';
const absentOrTrue = (value: unknown) => value === undefined || value === true;

function validProjection(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  if (!['completed', 'cancelled', 'failed'].includes(value.status as string)) return false;
  const { operations, reasoningSummaries, activityOrder } = value;
  if (!Array.isArray(operations) || !Array.isArray(reasoningSummaries) || !Array.isArray(activityOrder)) return false;
  return (
    operations.every(
      (o) =>
        isPlainObject(o) &&
        isText(o.id) &&
        isText(o.name) &&
        ['completed', 'failed', 'interrupted'].includes(o.status as string) &&
        (o.output === undefined || isText(o.output)),
    ) &&
    reasoningSummaries.every(
      (r) =>
        isPlainObject(r) &&
        isText(r.id) &&
        isText(r.content) &&
        ['completed', 'interrupted'].includes(r.status as string) &&
        absentOrTrue(r.truncated) &&
        absentOrTrue(r.elided),
    ) &&
    activityOrder.every((a) => isPlainObject(a) && (a.type === 'operation' || a.type === 'reasoning_summary') && isText(a.id)) &&
    (value.terminalMessage === undefined || isText(value.terminalMessage))
  );
}

// Invalid entries are dropped, not the document; nothing left is no evidence.
export function readTerminalEvidence(value: unknown, conversation: Conversation): Record<string, TerminalAgentActionEvidence> | undefined {
  if (!isPlainObject(value)) return undefined;
  const kept: Record<string, TerminalAgentActionEvidence> = {};
  for (const [key, entry] of Object.entries(value)) {
    if (!isPlainObject(entry) || entry.assistantMessageId !== key) continue;
    const shapes =
      entry.schemaVersion === '0.1.0' &&
      isText(entry.journeyId) &&
      entry.journeyId === conversation.journeyId &&
      typeof entry.generation === 'number' &&
      entry.generation === conversation.liveIdentity.generation &&
      isText(entry.runId) &&
      isText(entry.turnId) &&
      validProjection(entry.projection);
    if (!shapes) continue;
    const turn = conversation.reconciliation.turns.find(
      (t) => t.turnId === entry.turnId && t.runId === entry.runId && t.harness.assistantMessageId === key,
    );
    if (!turn) continue;
    if (turn.pi.state !== 'failed' && !conversation.messages.some((m) => m.id === key && m.role === 'assistant')) continue;
    kept[key] = entry as unknown as TerminalAgentActionEvidence;
  }
  return Object.keys(kept).length ? kept : undefined;
}

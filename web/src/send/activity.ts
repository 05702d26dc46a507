// The runtime activity record of one run, folded from its stream events.
import type { ActivityInput, ActivityOrderEntry, EvidenceOperation, EvidenceReasoningSummary } from '../conversation/evidence';
import type { TurnStreamEvent } from '../state/liveRuns';

export const SUMMARY_LIMIT = 8192;
export const RUN_REASONING_LIMIT = 65_536;

export interface RunActivity extends ActivityInput {
  agentComments: string[];
  agentCommentBoundaryPending: boolean;
  reasoningCharacters: number;
}

export function newActivity(): RunActivity {
  return {
    status: 'starting',
    operations: [],
    reasoningSummaries: [],
    activityOrder: [],
    agentComments: [],
    agentCommentBoundaryPending: false,
    reasoningCharacters: 0,
  };
}

const settledStatus = (s: string) => s === 'completed' || s === 'cancelled' || s === 'failed';

function settle(record: RunActivity, status: 'completed' | 'cancelled' | 'failed', message?: string): RunActivity {
  const operations = record.operations.map((op) =>
    op.status === 'preparing' || op.status === 'running'
      ? { ...op, status: status === 'failed' ? 'failed' : 'interrupted', ...(status === 'failed' ? { isError: true } : {}) }
      : op,
  ) as EvidenceOperation[];
  const reasoningSummaries = record.reasoningSummaries.map((r) =>
    r.status === 'streaming' ? { ...r, status: 'interrupted' } : r,
  ) as EvidenceReasoningSummary[];
  return { ...record, status, operations, reasoningSummaries, ...(message !== undefined ? { terminalMessage: message } : {}) };
}

function completeStreaming(record: RunActivity): EvidenceReasoningSummary[] {
  return record.reasoningSummaries.map((r) => (r.status === 'streaming' ? { ...r, status: 'completed' } : r)) as EvidenceReasoningSummary[];
}

function openSummary(record: RunActivity): RunActivity {
  const id = `reasoning-${record.reasoningSummaries.length + 1}`;
  const elided = record.reasoningCharacters >= RUN_REASONING_LIMIT;
  const summary = { id, content: '', status: 'streaming', ...(elided ? { elided: true } : {}) } as EvidenceReasoningSummary;
  const order: ActivityOrderEntry = { type: 'reasoning_summary', id };
  return { ...record, reasoningSummaries: [...completeStreaming(record), summary], activityOrder: [...record.activityOrder, order] };
}

export function foldActivity(record: RunActivity, event: TurnStreamEvent): RunActivity {
  const settled = settledStatus(record.status);
  if (settled) {
    if (event.type === 'operation_update') {
      const op = (event as { operation?: EvidenceOperation }).operation;
      if (op && op.kind === 'compaction') return mergeOperation(record, op);
    }
    return record;
  }
  switch (event.type) {
    case 'cancelled':
      return settle(record, 'cancelled', String((event as { message?: unknown }).message ?? ''));
    case 'error':
      return settle(record, 'failed', String((event as { message?: unknown }).message ?? ''));
    case 'done':
      return settle(record, 'completed');
    case 'run_status': {
      const status = String((event as { status?: unknown }).status);
      return status === 'completed' ? settle(record, 'completed') : { ...record, status };
    }
    case 'message_delta': {
      const content = String((event as { content?: unknown }).content ?? '');
      const comments = [...record.agentComments];
      if (comments.length === 0 || record.agentCommentBoundaryPending) comments.push(content);
      else comments[comments.length - 1] += content;
      return { ...record, agentComments: comments, agentCommentBoundaryPending: false };
    }
    case 'agent_comment_boundary':
      return record.agentComments.length > 0 ? { ...record, agentCommentBoundaryPending: true } : record;
    case 'reasoning_summary_start':
      return openSummary(record);
    case 'reasoning_summary_delta': {
      let next = record.reasoningSummaries.some((r) => r.status === 'streaming') ? record : openSummary(record);
      const index = next.reasoningSummaries.map((r) => r.status).lastIndexOf('streaming');
      const summary = next.reasoningSummaries[index]!;
      if (summary.elided) return next;
      const delta = String((event as { content?: unknown }).content ?? '');
      const room = Math.max(0, Math.min(SUMMARY_LIMIT - summary.content.length, RUN_REASONING_LIMIT - next.reasoningCharacters));
      const taken = delta.slice(0, room);
      const summaries = [...next.reasoningSummaries];
      summaries[index] = {
        ...summary,
        content: summary.content + taken,
        ...(taken.length < delta.length ? { truncated: true } : {}),
      } as EvidenceReasoningSummary;
      next = { ...next, reasoningSummaries: summaries, reasoningCharacters: next.reasoningCharacters + taken.length };
      return next;
    }
    case 'reasoning_summary_end':
      return { ...record, reasoningSummaries: completeStreaming(record) };
    case 'operation_update': {
      const op = (event as { operation?: EvidenceOperation }).operation;
      return op ? mergeOperation(record, op) : record;
    }
    default:
      return record;
  }
}

function mergeOperation(record: RunActivity, op: EvidenceOperation): RunActivity {
  const index = record.operations.findIndex((known) => known.id === op.id);
  if (index < 0) {
    return {
      ...record,
      operations: [...record.operations, op],
      activityOrder: [...record.activityOrder, { type: 'operation', id: op.id }],
    };
  }
  const known = record.operations[index]!;
  const merged = { ...known, ...op, arguments: op.arguments ?? known.arguments, output: op.output ?? known.output } as EvidenceOperation;
  const operations = [...record.operations];
  operations[index] = merged;
  return { ...record, operations };
}

export function didWork(record: RunActivity): boolean {
  return record.operations.length > 0 || record.reasoningSummaries.some((r) => r.content.trim() !== '');
}

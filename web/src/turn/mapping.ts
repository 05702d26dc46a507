// From the core's Pi process events to the page's turn stream events: Pi's
// JSON lines, their usage reports, tools, skills, compaction and the Solvan
// runtime's context and commit lines.
import type { TurnStreamEvent } from '../state/liveRuns';
import { isPlainObject, stripAnsi } from '../state/text';
import { authorityMatches, type PiProcessEventAuthority } from './dispatcher';

export interface RunMappingState {
  lastContextUsageSignature: string | undefined;
  certifiedPersona: string | undefined;
  compactionCount: number;
  activeCompactionId: string | undefined;
}

export function newRunMappingState(): RunMappingState {
  return {
    lastContextUsageSignature: undefined,
    certifiedPersona: undefined,
    compactionCount: 0,
    activeCompactionId: undefined,
  };
}

export interface MappingOptions {
  // Pi runs in RPC mode: the turn ends with "agent_settled", not "agent_end".
  rpc: boolean;
  projectReasoning: boolean;
  contextWindow: number | null;
  expectedAuthority?: PiProcessEventAuthority;
}

type Json = Record<string, unknown>;

const str = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);
const num = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

function usageTokens(usage: Json): number {
  const total = num(usage.totalTokens) ?? 0;
  if (total !== 0) return total;
  return ['input', 'output', 'cacheRead', 'cacheWrite'].reduce((sum, member) => sum + (num(usage[member]) ?? 0), 0);
}

function usageEvents(line: Json, state: RunMappingState, contextWindow: number | null): TurnStreamEvent[] {
  const message = line.message;
  const usage = isPlainObject(line.usage)
    ? line.usage
    : isPlainObject(message) && message.role === 'assistant' && isPlainObject(message.usage)
      ? message.usage
      : undefined;
  if (!usage) return [];
  const tokens = usageTokens(usage);
  if (!(tokens > 0) || String(tokens) === state.lastContextUsageSignature) return [];
  state.lastContextUsageSignature = String(tokens);
  return [
    {
      type: 'context_usage',
      usage: { tokens, contextWindow, percent: contextWindow ? (tokens / contextWindow) * 100 : null },
    },
  ];
}

function messageText(message: Json): string {
  if (typeof message.content === 'string') return message.content;
  if (!Array.isArray(message.content)) return '';
  return message.content.map((part) => (isPlainObject(part) && typeof part.text === 'string' ? part.text : '')).join('');
}

function attribute(attributes: string, name: string): string | undefined {
  const match = new RegExp(`(?:^|\\s)${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, 'u').exec(attributes);
  return match ? (match[1] ?? match[2]) : undefined;
}

function skillEvent(message: Json): TurnStreamEvent[] {
  if (message.role !== 'user') return [];
  const tag = /^\s*<skill\b([^>]*)>/u.exec(messageText(message));
  if (!tag) return [];
  const name = attribute(tag[1]!, 'name');
  const location = attribute(tag[1]!, 'location');
  if (!name || !location) return [];
  return [
    {
      type: 'operation_update',
      operation: { id: `skill:${name}:${location}`, name, kind: 'skill', status: 'completed', arguments: { location } },
    },
  ];
}

// The text parts of a tool result, joined by line breaks, without colours.
function toolOutput(result: unknown): string | undefined {
  const parts = Array.isArray(result) ? result : isPlainObject(result) ? result.content : undefined;
  if (!Array.isArray(parts)) return undefined;
  const texts = parts
    .filter((part) => isPlainObject(part) && part.type === 'text' && typeof part.text === 'string')
    .map((part) => (part as Json).text as string);
  return texts.length ? stripAnsi(texts.join('\n')) : undefined;
}

function withOptional<T extends Json>(record: T, member: string, value: unknown): T {
  return value === undefined ? record : { ...record, [member]: value };
}

function assistantEvent(update: Json, projectReasoning: boolean): TurnStreamEvent[] {
  const event = update.assistantMessageEvent;
  if (!isPlainObject(event)) return [];
  const delta = str(event.delta);
  switch (event.type) {
    case 'text_delta':
      return delta ? [{ type: 'message_delta', content: delta }] : [];
    case 'thinking_start':
      return projectReasoning ? [{ type: 'reasoning_summary_start' }] : [];
    case 'thinking_delta':
      return projectReasoning && delta ? [{ type: 'reasoning_summary_delta', content: delta }] : [];
    case 'thinking_end':
      return projectReasoning ? [{ type: 'reasoning_summary_end' }] : [];
    case 'toolcall_end': {
      const call = event.toolCall;
      if (!isPlainObject(call) || !str(call.id) || !str(call.name)) return [];
      return [
        {
          type: 'operation_update',
          operation: withOptional({ id: call.id, name: call.name, status: 'preparing' }, 'arguments', call.arguments),
        },
      ];
    }
    case 'error': {
      const error = event.error;
      const message = isPlainObject(error) ? str(error.errorMessage) : undefined;
      return [{ type: 'error', message: message ?? 'Pi assistant stream failed.' }];
    }
    default:
      return [];
  }
}

function toolEvent(line: Json): TurnStreamEvent[] {
  const name = str(line.toolName);
  const id = str(line.toolCallId) ?? `${name ?? 'tool'}-unknown`;
  const base = { id, name: name ?? 'tool' };
  if (line.type === 'tool_execution_start') {
    return [{ type: 'operation_update', operation: withOptional({ ...base, status: 'running' }, 'arguments', line.args) }];
  }
  if (line.type === 'tool_execution_update') {
    return [
      {
        type: 'operation_update',
        operation: withOptional({ ...base, status: 'running' }, 'output', toolOutput(line.partialResult)),
      },
    ];
  }
  const isError = line.isError === true;
  return [
    {
      type: 'operation_update',
      operation: withOptional({ ...base, status: isError ? 'failed' : 'completed', isError }, 'output', toolOutput(line.result)),
    },
  ];
}

function compactionStart(line: Json, state: RunMappingState): TurnStreamEvent[] {
  state.compactionCount += 1;
  const id = `compaction-${state.compactionCount}`;
  state.activeCompactionId = id;
  return [
    {
      type: 'operation_update',
      operation: {
        id,
        kind: 'compaction',
        name: 'Context compaction',
        status: 'running',
        arguments: { reason: str(line.reason) ?? 'manual' },
      },
    },
  ];
}

function compactionEnd(line: Json, state: RunMappingState): TurnStreamEvent[] {
  const id = state.activeCompactionId ?? `compaction-${state.compactionCount || 1}`;
  state.activeCompactionId = undefined;
  const operation = { id, kind: 'compaction', name: 'Context compaction' };
  const errorMessage = str(line.errorMessage);
  if (errorMessage !== undefined) {
    return [{ type: 'operation_update', operation: { ...operation, status: 'failed', output: errorMessage, isError: true } }];
  }
  if (line.aborted === true) return [{ type: 'operation_update', operation: { ...operation, status: 'interrupted' } }];
  const result = isPlainObject(line.result) ? line.result : {};
  const before = num(result.tokensBefore);
  const after = num(result.estimatedTokensAfter);
  const retrying = line.willRetry === true;
  let output: string | undefined;
  if (before !== undefined && after !== undefined) {
    output = `${before} → approximately ${after} tokens${retrying ? '; retrying' : ''}`;
  } else if (retrying) {
    output = 'Compaction completed; retrying the interrupted turn.';
  }
  const usage = { tokens: after ?? null, contextWindow: null, percent: null, ...(after !== undefined ? { estimated: true } : {}) };
  return [
    { type: 'operation_update', operation: withOptional({ ...operation, status: 'completed' }, 'output', output) },
    { type: 'context_usage', usage },
  ];
}

const PERSONA = /^[a-z0-9-]+$/u;

function solvanContext(line: Json, state: RunMappingState): TurnStreamEvent[] {
  const persona = str(line.persona);
  const valid =
    line.schemaVersion === '0.1.0' && line.mode === 'solvan' && typeof line.journeyId === 'string' && !!persona && PERSONA.test(persona);
  if (!valid) return [{ type: 'diagnostic', message: 'Rejected malformed Solvan context event.' }];
  if (persona === state.certifiedPersona) return [];
  state.certifiedPersona = persona;
  return [{ type: 'persona_context', persona }];
}

function solvanCommit(line: Json): TurnStreamEvent[] {
  const valid =
    line.schemaVersion === '0.1.0' &&
    (line.phase === 'user' || line.phase === 'assistant') &&
    (line.status === 'committed' || line.status === 'failed') &&
    typeof line.turnId === 'string' &&
    typeof line.runId === 'string';
  if (!valid) return [{ type: 'diagnostic', message: 'Rejected malformed Solvan commit event.' }];
  let commit: Json = { phase: line.phase, status: line.status, turnId: line.turnId, runId: line.runId };
  for (const member of ['solvanConversationId', 'solvanMessageId', 'reasonCode', 'piUserEntryId']) {
    commit = withOptional(commit, member, str(line[member]));
  }
  commit = withOptional(commit, 'solvanMessageCount', num(line.solvanMessageCount));
  const evidence = line.piEvidence;
  if (isPlainObject(evidence) && num(evidence.entryCount) !== undefined) {
    let pi: Json = {};
    for (const member of ['userEntryId', 'assistantEntryId', 'leafEntryId']) pi = withOptional(pi, member, str(evidence[member]));
    pi = { ...pi, entryCount: evidence.entryCount };
    commit = { ...commit, piEvidence: withOptional(pi, 'sessionFile', str(evidence.sessionFile)) };
  }
  return [{ type: 'solvan_commit', commit }];
}

export function mapJsonLine(line: Json, options: MappingOptions, state: RunMappingState): TurnStreamEvent[] {
  const usage = usageEvents(line, state, options.contextWindow);
  const message = isPlainObject(line.message) ? line.message : undefined;
  if (line.type === 'message_end' && message?.role === 'assistant') return [...usage, { type: 'agent_comment_boundary' }];
  switch (line.type) {
    case 'agent_start':
      return [...usage, { type: 'run_status', status: 'working' }];
    case 'message_start':
      return [...usage, ...(message ? skillEvent(message) : [])];
    case 'queue_update': {
      const steering = line.steering;
      const queued = Array.isArray(steering) && steering.every((item) => typeof item === 'string') ? steering : undefined;
      return queued ? [...usage, { type: 'steering_queue', queued: [...queued] }] : usage;
    }
    case 'message_update':
      return [...usage, ...assistantEvent(line, options.projectReasoning)];
    case 'tool_execution_start':
    case 'tool_execution_update':
    case 'tool_execution_end':
      return [...usage, ...toolEvent(line)];
    case 'compaction_start':
      return [...usage, ...compactionStart(line, state)];
    case 'compaction_end':
      return [...usage, ...compactionEnd(line, state)];
    case 'agent_end':
      return options.rpc ? usage : [...usage, { type: 'run_status', status: 'completed' }];
    case 'agent_settled':
      return options.rpc ? [...usage, { type: 'run_status', status: 'completed' }] : usage;
    case 'solvan_context':
      return [...usage, ...solvanContext(line, state)];
    case 'solvan_commit':
      return [...usage, ...solvanCommit(line)];
    default:
      return usage;
  }
}

// Each line of a chunk must be a JSON object with a `type`; otherwise the
// chunk is reported whole as raw output.
function mapStdout(content: string, options: MappingOptions, state: RunMappingState): TurnStreamEvent[] {
  const lines = content
    .split(/\r?\n/u)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  const parsed: Json[] = [];
  for (const line of lines) {
    if (!line.startsWith('{')) break;
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      break;
    }
    if (!isPlainObject(value) || !('type' in value)) break;
    parsed.push(value);
  }
  if (lines.length === 0 || parsed.length !== lines.length) return [{ type: 'raw_output', content }];
  return parsed.flatMap((line) => mapJsonLine(line, options, state));
}

export function mapProcessEvent(event: unknown, options: MappingOptions, state: RunMappingState): TurnStreamEvent[] {
  const record = isPlainObject(event) ? event : {};
  if (options.expectedAuthority) {
    if (!isPlainObject(record.authority)) return [{ type: 'error', message: 'Rejected Pi process event without run authority.' }];
    if (!authorityMatches(record.authority, options.expectedAuthority)) {
      return [{ type: 'error', message: 'Rejected Pi process event for another run.' }];
    }
  }
  const content = typeof record.content === 'string' ? record.content : '';
  switch (record.kind) {
    case 'started':
      return [{ type: 'run_status', status: 'starting' }];
    case 'stdout':
      return mapStdout(content, options, state);
    case 'stderr':
      return [
        { type: 'warning', message: content },
        { type: 'diagnostic', message: content },
      ];
    case 'error':
      return [{ type: 'error', message: content }];
    case 'cancelled':
      return [{ type: 'cancelled', message: content }];
    case 'done':
      return [{ type: 'done' }];
    default:
      return [];
  }
}

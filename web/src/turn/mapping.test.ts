import { describe, expect, it } from 'vitest';
import { accumulateAssistantText, type TurnStreamEvent } from '../state/liveRuns';
import type { PiProcessEventAuthority } from './dispatcher';
import { mapJsonLine, mapProcessEvent, newRunMappingState, type MappingOptions } from './mapping';
import { normaliseAssistantResponse, reflow } from './normalise';

const rpc: MappingOptions = { rpc: true, projectReasoning: true, contextWindow: null };
const plain: MappingOptions = { rpc: false, projectReasoning: true, contextWindow: null };

const stdout = (...lines: unknown[]) => ({
  kind: 'stdout',
  content: lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line))).join('\n') + '\n',
});

function mapAll(options: MappingOptions, ...events: unknown[]): TurnStreamEvent[] {
  const state = newRunMappingState();
  return events.flatMap((event) => mapProcessEvent(event, options, state));
}

const update = (assistantMessageEvent: unknown) => ({ type: 'message_update', assistantMessageEvent });

describe('mapping one process event', () => {
  const authority: PiProcessEventAuthority = {
    schemaVersion: '0.1.0',
    journeyId: 'j',
    runId: 'r',
    turnId: 't',
    threadId: 'th',
    generation: 1,
    piSessionId: 'p',
    solvanConversationId: 's',
    harnessUserMessageId: 'u',
    harnessAssistantMessageId: 'a',
  };
  const cases: [string, unknown, MappingOptions, TurnStreamEvent[]][] = [
    ['started', { kind: 'started', content: '' }, rpc, [{ type: 'run_status', status: 'starting' }]],
    [
      'stderr',
      { kind: 'stderr', content: 'boom' },
      rpc,
      [
        { type: 'warning', message: 'boom' },
        { type: 'diagnostic', message: 'boom' },
      ],
    ],
    ['error', { kind: 'error', content: 'x' }, rpc, [{ type: 'error', message: 'x' }]],
    ['cancelled', { kind: 'cancelled', content: 'c' }, rpc, [{ type: 'cancelled', message: 'c' }]],
    ['done', { kind: 'done', content: '' }, rpc, [{ type: 'done' }]],
    ['one plain line', { kind: 'stdout', content: 'hello there\n' }, rpc, [{ type: 'raw_output', content: 'hello there\n' }]],
    [
      'a typed line then a plain one',
      { kind: 'stdout', content: '{"type":"agent_start"}\nplain text\n' },
      rpc,
      [{ type: 'raw_output', content: '{"type":"agent_start"}\nplain text\n' }],
    ],
    ['a JSON line without type', stdout({ kind: 1 }), rpc, [{ type: 'raw_output', content: '{"kind":1}\n' }]],
    ['blank chunk', { kind: 'stdout', content: '\r\n \n' }, rpc, [{ type: 'raw_output', content: '\r\n \n' }]],
    ['CRLF lines', { kind: 'stdout', content: '{"type":"agent_start"}\r\n' }, rpc, [{ type: 'run_status', status: 'working' }]],
    ['agent_end with rpc', stdout({ type: 'agent_end' }), rpc, []],
    ['agent_settled with rpc', stdout({ type: 'agent_settled' }), rpc, [{ type: 'run_status', status: 'completed' }]],
    ['agent_end without rpc', stdout({ type: 'agent_end' }), plain, [{ type: 'run_status', status: 'completed' }]],
    ['agent_settled without rpc', stdout({ type: 'agent_settled' }), plain, []],
    ['text delta', stdout(update({ type: 'text_delta', delta: 'Hi' })), rpc, [{ type: 'message_delta', content: 'Hi' }]],
    ['empty delta', stdout(update({ type: 'text_delta', delta: '' })), rpc, []],
    [
      'thinking projected',
      stdout(update({ type: 'thinking_start' }), update({ type: 'thinking_delta', delta: 'hm' }), update({ type: 'thinking_end' })),
      rpc,
      [{ type: 'reasoning_summary_start' }, { type: 'reasoning_summary_delta', content: 'hm' }, { type: 'reasoning_summary_end' }],
    ],
    [
      'thinking not projected',
      stdout(update({ type: 'thinking_start' }), update({ type: 'thinking_delta', delta: 'hm' })),
      { ...rpc, projectReasoning: false },
      [],
    ],
    [
      'tool call prepared',
      stdout(update({ type: 'toolcall_end', toolCall: { id: 'c1', name: 'read', arguments: { path: 'a' } } })),
      rpc,
      [{ type: 'operation_update', operation: { id: 'c1', name: 'read', status: 'preparing', arguments: { path: 'a' } } }],
    ],
    [
      'assistant stream error',
      stdout(update({ type: 'error', error: { errorMessage: 'rate limited' } }), update({ type: 'error' })),
      rpc,
      [
        { type: 'error', message: 'rate limited' },
        { type: 'error', message: 'Pi assistant stream failed.' },
      ],
    ],
    [
      'tool start, update and end',
      stdout(
        { type: 'tool_execution_start', toolCallId: 'c1', toolName: 'bash', args: { command: 'ls' } },
        {
          type: 'tool_execution_update',
          toolCallId: 'c1',
          toolName: 'bash',
          partialResult: { content: [{ type: 'text', text: '\u001b[32ma\u001b[0m' }] },
        },
        {
          type: 'tool_execution_end',
          toolCallId: 'c1',
          toolName: 'bash',
          isError: true,
          result: { content: [{ type: 'text', text: 'x' }, { type: 'image' }, { type: 'text', text: 'y' }] },
        },
        { type: 'tool_execution_end', toolName: 'grep', result: {} },
        { type: 'tool_execution_start' },
      ),
      rpc,
      [
        { type: 'operation_update', operation: { id: 'c1', name: 'bash', status: 'running', arguments: { command: 'ls' } } },
        { type: 'operation_update', operation: { id: 'c1', name: 'bash', status: 'running', output: 'a' } },
        { type: 'operation_update', operation: { id: 'c1', name: 'bash', status: 'failed', isError: true, output: 'x\ny' } },
        { type: 'operation_update', operation: { id: 'grep-unknown', name: 'grep', status: 'completed', isError: false } },
        { type: 'operation_update', operation: { id: 'tool-unknown', name: 'tool', status: 'running' } },
      ],
    ],
    [
      'a skill tag',
      stdout(
        {
          type: 'message_start',
          message: { role: 'user', content: [{ type: 'text', text: '<skill name="synth" location="/s/SKILL.md">\nbody' }] },
        },
        { type: 'message_start', message: { role: 'user', content: '<skill name="x">' } },
        { type: 'message_start', message: { role: 'assistant', content: '<skill name="x" location="y">' } },
      ),
      rpc,
      [
        {
          type: 'operation_update',
          operation: {
            id: 'skill:synth:/s/SKILL.md',
            name: 'synth',
            kind: 'skill',
            status: 'completed',
            arguments: { location: '/s/SKILL.md' },
          },
        },
      ],
    ],
    [
      'steering queue',
      stdout({ type: 'queue_update', steering: ['a', 'b'] }, { type: 'queue_update', steering: [1] }),
      rpc,
      [{ type: 'steering_queue', queued: ['a', 'b'] }],
    ],
    [
      'compaction start and end',
      stdout(
        { type: 'compaction_start', reason: 'threshold' },
        { type: 'compaction_end', result: { tokensBefore: 9000, estimatedTokensAfter: 1200 }, willRetry: true },
        { type: 'compaction_start' },
        { type: 'compaction_end', aborted: true },
        { type: 'compaction_end', errorMessage: 'no room' },
        { type: 'compaction_end', willRetry: true },
      ),
      rpc,
      [
        {
          type: 'operation_update',
          operation: {
            id: 'compaction-1',
            kind: 'compaction',
            name: 'Context compaction',
            status: 'running',
            arguments: { reason: 'threshold' },
          },
        },
        {
          type: 'operation_update',
          operation: {
            id: 'compaction-1',
            kind: 'compaction',
            name: 'Context compaction',
            status: 'completed',
            output: '9000 → approximately 1200 tokens; retrying',
          },
        },
        { type: 'context_usage', usage: { tokens: 1200, contextWindow: null, percent: null, estimated: true } },
        {
          type: 'operation_update',
          operation: {
            id: 'compaction-2',
            kind: 'compaction',
            name: 'Context compaction',
            status: 'running',
            arguments: { reason: 'manual' },
          },
        },
        {
          type: 'operation_update',
          operation: { id: 'compaction-2', kind: 'compaction', name: 'Context compaction', status: 'interrupted' },
        },
        {
          type: 'operation_update',
          operation: {
            id: 'compaction-2',
            kind: 'compaction',
            name: 'Context compaction',
            status: 'failed',
            output: 'no room',
            isError: true,
          },
        },
        {
          type: 'operation_update',
          operation: {
            id: 'compaction-2',
            kind: 'compaction',
            name: 'Context compaction',
            status: 'completed',
            output: 'Compaction completed; retrying the interrupted turn.',
          },
        },
        { type: 'context_usage', usage: { tokens: null, contextWindow: null, percent: null } },
      ],
    ],
    [
      'compaction end without a start',
      stdout({ type: 'compaction_end', result: { tokensBefore: 5, estimatedTokensAfter: 2 } }),
      rpc,
      [
        {
          type: 'operation_update',
          operation: {
            id: 'compaction-1',
            kind: 'compaction',
            name: 'Context compaction',
            status: 'completed',
            output: '5 → approximately 2 tokens',
          },
        },
        { type: 'context_usage', usage: { tokens: 2, contextWindow: null, percent: null, estimated: true } },
      ],
    ],
    [
      'Solvan context: valid, repeated, changed and malformed',
      stdout(
        { type: 'solvan_context', schemaVersion: '0.1.0', mode: 'solvan', journeyId: 'j', persona: 'builder' },
        { type: 'solvan_context', schemaVersion: '0.1.0', mode: 'solvan', journeyId: 'j', persona: 'builder' },
        { type: 'solvan_context', schemaVersion: '0.1.0', mode: 'solvan', journeyId: 'j', persona: 'soul-2' },
        { type: 'solvan_context', schemaVersion: '0.1.0', mode: 'solvan', journeyId: 'j', persona: 'Builder' },
        { type: 'solvan_context', schemaVersion: '0.2.0', mode: 'solvan', journeyId: 'j', persona: 'x' },
      ),
      rpc,
      [
        { type: 'persona_context', persona: 'builder' },
        { type: 'persona_context', persona: 'soul-2' },
        { type: 'diagnostic', message: 'Rejected malformed Solvan context event.' },
        { type: 'diagnostic', message: 'Rejected malformed Solvan context event.' },
      ],
    ],
    [
      'Solvan commit: valid and malformed',
      stdout(
        {
          type: 'solvan_commit',
          schemaVersion: '0.1.0',
          phase: 'assistant',
          status: 'committed',
          turnId: 't',
          runId: 'r',
          solvanConversationId: 'sc',
          solvanMessageId: 'm2',
          solvanMessageCount: 4,
          extra: 1,
          piEvidence: { userEntryId: 'u', assistantEntryId: 'a', entryCount: 3, other: true },
        },
        {
          type: 'solvan_commit',
          schemaVersion: '0.1.0',
          phase: 'user',
          status: 'failed',
          turnId: 't',
          runId: 'r',
          piEvidence: { userEntryId: 'u' },
        },
        { type: 'solvan_commit', schemaVersion: '0.1.0', phase: 'tool', status: 'committed', turnId: 't', runId: 'r' },
      ),
      rpc,
      [
        {
          type: 'solvan_commit',
          commit: {
            phase: 'assistant',
            status: 'committed',
            turnId: 't',
            runId: 'r',
            solvanConversationId: 'sc',
            solvanMessageId: 'm2',
            solvanMessageCount: 4,
            piEvidence: { userEntryId: 'u', assistantEntryId: 'a', entryCount: 3 },
          },
        },
        { type: 'solvan_commit', commit: { phase: 'user', status: 'failed', turnId: 't', runId: 'r' } },
        { type: 'diagnostic', message: 'Rejected malformed Solvan commit event.' },
      ],
    ],
    [
      'an event without authority when one is expected',
      { kind: 'done', content: '' },
      { ...rpc, expectedAuthority: authority },
      [{ type: 'error', message: 'Rejected Pi process event without run authority.' }],
    ],
    [
      'an event of another run',
      { kind: 'done', content: '', authority: { ...authority, runId: 'r2' } },
      { ...rpc, expectedAuthority: authority },
      [{ type: 'error', message: 'Rejected Pi process event for another run.' }],
    ],
    [
      'an event of the expected run',
      { kind: 'done', content: '', authority },
      { ...rpc, expectedAuthority: authority },
      [{ type: 'done' }],
    ],
  ];
  it.each(cases)('%s', (_name, event, options, expected) => {
    expect(mapAll(options, event)).toEqual(expected);
  });

  it('usage comes first, once per new token count, with the known window', () => {
    const state = newRunMappingState();
    const options = { ...rpc, contextWindow: 400000 };
    const end = { type: 'message_end', message: { role: 'assistant', usage: { input: 100, output: 50, cacheRead: 50 } } };
    expect(mapJsonLine(end, options, state)).toEqual([
      { type: 'context_usage', usage: { tokens: 200, contextWindow: 400000, percent: 0.05 } },
      { type: 'agent_comment_boundary' },
    ]);
    expect(mapJsonLine(end, options, state)).toEqual([{ type: 'agent_comment_boundary' }]);
    expect(mapJsonLine({ type: 'message_update', usage: { totalTokens: 300, input: 1 } }, options, state)).toEqual([
      { type: 'context_usage', usage: { tokens: 300, contextWindow: 400000, percent: 0.075 } },
    ]);
    // A user message's usage and a zero count are not usage reports.
    expect(mapJsonLine({ type: 'message_end', message: { role: 'user', usage: { totalTokens: 9 } } }, options, state)).toEqual([]);
    expect(mapJsonLine({ type: 'agent_start', usage: { totalTokens: 0 } }, options, state)).toEqual([
      { type: 'run_status', status: 'working' },
    ]);
  });

  it('accumulates deltas into the answer, a comment boundary ending a paragraph', () => {
    const events = mapAll(
      rpc,
      stdout(update({ type: 'text_delta', delta: 'First  ' }), { type: 'message_end', message: { role: 'assistant' } }),
      stdout({ type: 'message_end', message: { role: 'assistant' } }, update({ type: 'text_delta', delta: 'Second' })),
    );
    expect(events.reduce(accumulateAssistantText, '')).toBe('First\n\nSecond');
  });
});

describe('normalising an assistant response', () => {
  const cases: [string, string, string][] = [
    ['plain text', 'Hello there.', 'Hello there.'],
    ['empty', '  ', 'Pi returned no readable response.'],
    ['status lines removed', '⏳ Working\nThe answer.\n⚠️ careful', 'The answer.'],
    ['fenced JSON prose', 'Intro\n```json\n{"assistantMessage":"  The prose.  "}\n```', 'The prose.'],
    ['bare JSON prose', 'x {"assistantMessage":"From braces."} y', 'From braces.'],
    ['JSON without prose keeps the rest', 'Before.\n```JSON\n{"missionDraft":{}}\n```\nAfter.', 'Before.\n\nAfter.'],
    ['JSON only', '{"missionDraft":{}}', 'Pi returned a structured response without assistant prose.'],
    ['unparsable candidate', 'a { not json }', 'a { not json }'],
    ['an array is no object', '```json\n[1]\n```', '```json\n[1]\n```'],
  ];
  it.each(cases)('%s', (_name, input, text) => {
    expect(normaliseAssistantResponse(input).text).toBe(text);
  });

  it('reads the mission draft, open questions and safety record', () => {
    const response = normaliseAssistantResponse(
      JSON.stringify({
        assistantMessage: 'Ok.',
        missionDraft: {
          id: ' m-1 ',
          title: ' ',
          intention: 'Do it',
          status: 'formulated',
          openQuestions: ['Why?', ' ', 3],
          safety: { execution: ' not_executed ', filesMutated: false, solvanInvoked: 'no' },
        },
      }),
    );
    expect(response).toEqual({
      text: 'Ok.',
      missionDraft: { id: 'm-1', purpose: 'Do it', status: 'formulated' },
      openQuestions: ['Why?'],
      safety: { execution: 'not_executed', filesMutated: false },
    });
    expect(normaliseAssistantResponse('{"missionDraft":{"status":"odd"}}').missionDraft).toEqual({ status: 'draft' });
  });

  const reflows: [string, string, string][] = [
    ['headings', 'Intro text ## Plan Do this', 'Intro text\n\n## Plan Do this'],
    ['list items', 'Steps: - one - two 1. three 2) four', 'Steps:\n- one\n- two\n1. three\n2) four'],
    ['an introduced paragraph', 'Done. Here is what changed in the project today:', 'Done.\n\nHere is what changed in the project today:'],
    ['a short introduction stays', 'Done. Here it is:', 'Done. Here it is:'],
    ['multi-line text is only tidied', '\n\nA  \n\n\n\nB - c\n', 'A\n\nB - c'],
  ];
  it.each(reflows)('reflows %s', (_name, input, output) => {
    expect(reflow(input)).toBe(output);
  });
});

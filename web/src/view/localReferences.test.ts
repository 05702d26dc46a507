import { describe, expect, it, vi } from 'vitest';
import { INVALID_ROUTING, openConversationReference } from './localReferences';

function route(answer: unknown, agentField: boolean, withBrowser = true) {
  const calls: [string, unknown][] = [];
  const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([command, args]);
    if (command === 'classify_chat_local_reference') {
      if (answer instanceof Error) throw answer;
      return answer as T;
    }
    return null as T;
  };
  const openDocument = vi.fn();
  const run = openConversationReference(
    invoke,
    { journeyId: 'j', path: 'docs/plan.md', basePath: '/p', agentField, openDocument: withBrowser ? openDocument : undefined },
    () => true,
  );
  return { run, calls, openDocument };
}

const OPENER = ['open_local_reference', { path: 'docs/plan.md', basePath: '/p' }];

describe('opening a local reference from a conversation', () => {
  it.each([
    [
      'a Journey document with Agent Field on goes to the workspace browser',
      { kind: 'journey_document', relativePath: 'docs/plan.md' },
      true,
      true,
      null,
    ],
    [
      'a Journey document with Agent Field off goes to the opener',
      { kind: 'journey_document', relativePath: 'docs/plan.md' },
      false,
      true,
      OPENER,
    ],
    [
      'a Journey document without a workspace browser goes to the opener',
      { kind: 'journey_document', relativePath: 'docs/plan.md' },
      true,
      false,
      OPENER,
    ],
    ['an external file goes to the opener', { kind: 'external_file' }, true, true, OPENER],
    ['another answer goes to the opener', { kind: 'something_else' }, true, true, OPENER],
  ])('%s', async (_name, answer, agentField, withBrowser, opened) => {
    const { run, calls, openDocument } = route(answer, agentField, withBrowser);
    await run;
    expect(calls[0]).toEqual(['classify_chat_local_reference', { journeyId: 'j', path: 'docs/plan.md' }]);
    expect(calls[1] ?? null).toEqual(opened);
    expect(openDocument).toHaveBeenCalledTimes(opened ? 0 : 1);
  });

  it.each(['', '../secret', 'docs//plan.md', 'docs/./plan.md', '/abs/plan.md', 'C:/x', 7])(
    'a Journey document at %j is refused',
    async (relativePath) => {
      const { run, calls } = route({ kind: 'journey_document', relativePath }, true);
      await expect(run).rejects.toThrow(INVALID_ROUTING);
      expect(calls).toHaveLength(1);
    },
  );

  it('passes a failed classification on and drops an answer for a Journey no longer shown', async () => {
    await expect(route(new Error('Unsupported local reference.'), false).run).rejects.toThrow('Unsupported local reference.');
    const calls: string[] = [];
    const invoke = async <T>(command: string): Promise<T> => (calls.push(command), { kind: 'external_file' }) as T;
    await openConversationReference(invoke, { journeyId: 'j', path: 'x', basePath: null, agentField: false }, () => false);
    expect(calls).toEqual(['classify_chat_local_reference']);
  });
});

import { describe, expect, it } from 'vitest';
import { listTurnJournal } from './journal';
import type { Invoke } from './persistence';
import { noteChange } from '../shell/changes';
import { callWith } from '../shell/commands';

const record = (runId: string, phase: string) => ({
  authority: { runId },
  phase,
  revision: 1,
  terminalOutcome: null,
  terminalEvidence: null,
  createdAt: '2026-02-01T10:00:00.000Z',
  updatedAt: '2026-02-01T10:00:00.000Z',
});

// A core whose journal answers wait until `answer` is called, the records
// being the phase at that moment; a failing core refuses the next read.
function core() {
  const waiting: (() => void)[] = [];
  const state = { phase: 'running', reads: 0, refuse: false };
  const invoke: Invoke = async (command) => {
    if (command !== 'list_turn_journal') return {};
    state.reads += 1;
    const refused = state.refuse;
    state.refuse = false;
    await new Promise<void>((resolve) => waiting.push(resolve));
    if (refused) throw new Error('turn_journal_unavailable');
    return { records: [record('run-1', state.phase)] };
  };
  const answer = async () => {
    for (const resolve of waiting.splice(0)) resolve();
    await new Promise((resolve) => setTimeout(resolve));
  };
  return { invoke, state, answer };
}

type Core = ReturnType<typeof core>;

describe('reading the turn journal', () => {
  it.each<[string, (c: Core) => Promise<unknown>, number]>([
    ['nothing happened between the reads', async () => undefined, 1],
    ['a read of something else', async (c) => callWith(c.invoke, 'inspect_pi_invocations'), 1],
    [
      "a save of the page's own documents",
      async (c) => callWith(c.invoke, 'save_composer_drafts', { payload: '{}' }).catch(() => undefined),
      1,
    ],
    ['a call that may move the journal', async (c) => callWith(c.invoke, 'release_pi_invocation_lease', { journeyId: 'j', runId: 'r' }), 2],
    ['an event of the core', async () => noteChange(), 2],
  ])('a second read after %s asks the core %i time(s) in all', async (_, between, reads) => {
    const c = core();
    const first = listTurnJournal(c.invoke, 'j');
    await c.answer();
    expect((await first)[0]?.phase).toBe('running');
    c.state.phase = 'settled';
    await between(c);
    const second = listTurnJournal(c.invoke, 'j');
    await c.answer();
    expect(c.state.reads).toBe(reads);
    expect((await second)[0]?.phase).toBe(reads === 1 ? 'running' : 'settled');
  });

  it('shares a read in flight, unless a call that may move the journal started or ended after it was asked', async () => {
    const c = core();
    const first = listTurnJournal(c.invoke, 'j');
    const joined = listTurnJournal(c.invoke, 'j');
    const otherJourney = listTurnJournal(c.invoke, 'k');
    const otherCore = core();
    const otherInvoke = listTurnJournal(otherCore.invoke, 'j');
    expect(c.state.reads).toBe(2);
    expect(otherCore.state.reads).toBe(1);

    let release!: () => void;
    const writing = callWith(
      (async () => {
        await new Promise<void>((resolve) => (release = resolve));
        return { journeyId: 'j', runId: 'r', status: 'released' };
      }) as Invoke,
      'release_pi_invocation_lease',
      { journeyId: 'j', runId: 'r' },
    );
    const duringWrite = listTurnJournal(c.invoke, 'j');
    const stillDuring = listTurnJournal(c.invoke, 'j');
    expect(c.state.reads).toBe(3);
    release();
    await writing;
    const afterWrite = listTurnJournal(c.invoke, 'j');
    expect(c.state.reads).toBe(4);
    await c.answer();
    await otherCore.answer();
    for (const read of [first, joined, otherJourney, otherInvoke, duringWrite, stillDuring, afterWrite]) {
      expect((await read).map((r) => r.authority.runId)).toEqual(['run-1']);
    }
  });

  it('asks again when told to, and after a failed read', async () => {
    const c = core();
    const first = listTurnJournal(c.invoke, 'j');
    await c.answer();
    await first;
    const fresh = listTurnJournal(c.invoke, 'j', { fresh: true });
    await c.answer();
    await fresh;
    expect(c.state.reads).toBe(2);

    c.state.refuse = true;
    const refused = expect(listTurnJournal(c.invoke, 'j', { fresh: true })).rejects.toThrow('turn_journal_unavailable');
    const waitedOnIt = expect(listTurnJournal(c.invoke, 'j')).rejects.toThrow('turn_journal_unavailable');
    await c.answer();
    await refused;
    await waitedOnIt;
    const next = listTurnJournal(c.invoke, 'j');
    await c.answer();
    expect((await next)[0]?.phase).toBe('running');
    expect(c.state.reads).toBe(4);
  });

  it('gives every reader a list of its own', async () => {
    const c = core();
    const a = listTurnJournal(c.invoke, 'j');
    const b = listTurnJournal(c.invoke, 'j');
    await c.answer();
    (await a).pop();
    expect(await b).toHaveLength(1);
  });
});

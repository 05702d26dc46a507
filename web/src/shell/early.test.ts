import { afterEach, describe, expect, it, vi } from 'vitest';
import { withEarlyReads } from './early';
import { createShell } from './surface';
import type { Transport } from './transport';

// A core whose answers count the asks: `read` answers "read <command> #n".
function core() {
  const asks: string[] = [];
  const transport: Transport = {
    invoke: async (command: string) => {
      asks.push(command);
      if (command === 'broken') throw new Error('no such file');
      return `${command} #${asks.filter((a) => a === command).length}`;
    },
    listen: () => () => undefined,
    shell: async () => null,
  };
  return { asks, shell: createShell(transport) };
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => vi.useRealTimers());

describe('early start reads', () => {
  it('asks each command once at once and hands its answer to the first ask without arguments', async () => {
    const { asks, shell } = core();
    const early = withEarlyReads(shell, ['a', 'b']);
    expect(asks).toEqual(['a', 'b']);
    await expect(early.invoke('a')).resolves.toBe('a #1');
    await expect(early.invoke('b')).resolves.toBe('b #1');
    expect(asks).toEqual(['a', 'b']);
  });

  it.each([
    ['a second ask', async (s: ReturnType<typeof withEarlyReads>) => (await s.invoke('a'), s.invoke('a')), 'a #2'],
    ['an ask with arguments', async (s: ReturnType<typeof withEarlyReads>) => s.invoke('a', { id: 1 }), 'a #2'],
    [
      'an ask in a later task than the first claim',
      async (s: ReturnType<typeof withEarlyReads>) => (await s.invoke('b'), await nextTask(), s.invoke('a')),
      'a #2',
    ],
    ['another command', async (s: ReturnType<typeof withEarlyReads>) => s.invoke('c'), 'c #1'],
  ])('%s goes to the core', async (_name, ask, expected) => {
    const { shell } = core();
    const early = withEarlyReads(shell, ['a', 'b']);
    await expect(ask(early)).resolves.toBe(expected);
  });

  it('drops answers nobody claimed in time', async () => {
    vi.useFakeTimers();
    const { asks, shell } = core();
    const early = withEarlyReads(shell, ['a'], 1000);
    await vi.advanceTimersByTimeAsync(1001);
    await expect(early.invoke('a')).resolves.toBe('a #2');
    expect(asks).toEqual(['a', 'a']);
  });

  it('hands a failed early read to its claimant as the same failure', async () => {
    const { shell } = core();
    const early = withEarlyReads(shell, ['broken']);
    await nextTask();
    await expect(early.invoke('broken')).rejects.toThrow('no such file');
  });
});

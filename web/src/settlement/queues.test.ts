import { afterEach, describe, expect, it, vi } from 'vitest';
import { JourneyChainQueue, PersistenceOperationQueue, type PersistenceKey } from './queues';

afterEach(() => vi.useRealTimers());

const key: PersistenceKey = { journeyId: 'jny', runId: 'run-1', turnId: 'turn-run-1', phase: 'pre_frontier' };

function deferred<T = string>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('the persistence queue', () => {
  it('abandons a phase that never answers at 120 s, moves on at once and ignores its late result', async () => {
    vi.useFakeTimers();
    const queue = new PersistenceOperationQueue();
    const stuck = deferred();
    const first = queue.run(key, 'save_projection', () => stuck.promise);
    const failed = expect(first).rejects.toThrow('persistence_operation_abandoned:pre_frontier:120000');
    const next = vi.fn(async () => 'enqueued');
    const second = queue.run(key, 'enqueue_outbox_item', next);
    await vi.advanceTimersByTimeAsync(119_999);
    expect(next).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await failed;
    await expect(second).resolves.toBe('enqueued');
    stuck.resolve('late');
    await vi.advanceTimersByTimeAsync(0);
  });

  it('sends a settlement save asked during a slow admitted save of its turn after it', async () => {
    const queue = new PersistenceOperationQueue();
    const admitted = deferred();
    const order: string[] = [];
    const first = queue.run(key, 'save_admitted', async () => {
      order.push('admitted start');
      const value = await admitted.promise;
      order.push('admitted end');
      return value;
    });
    const settlement = queue.run(key, 'save_projection', async () => {
      order.push('settlement save');
      return 'saved';
    });
    await Promise.resolve();
    expect(order).toEqual(['admitted start']);
    admitted.resolve('admitted');
    await expect(settlement).resolves.toBe('saved');
    await expect(first).resolves.toBe('admitted');
    expect(order).toEqual(['admitted start', 'admitted end', 'settlement save']);
  });

  it('joins a request for the same operation of the same turn and phase', async () => {
    const queue = new PersistenceOperationQueue();
    const slow = deferred();
    const work = vi.fn(() => slow.promise);
    const a = queue.run(key, 'save_projection', work);
    const b = queue.run(key, 'save_projection', work);
    const other = queue.run({ ...key, phase: 'post_frontier' }, 'save_projection', async () => 'post');
    slow.resolve('once');
    await expect(Promise.all([a, b, other])).resolves.toEqual(['once', 'once', 'post']);
    expect(work).toHaveBeenCalledTimes(1);
    // Once ended, the same request runs again.
    await queue.run(key, 'save_projection', work);
    expect(work).toHaveBeenCalledTimes(2);
  });

  it('keeps the chain going after a failed operation', async () => {
    const queue = new JourneyChainQueue();
    await expect(queue.run('jny', 'x', async () => Promise.reject(new Error('broken')))).rejects.toThrow('broken');
    await expect(
      queue.run('jny', 'x', () => {
        throw new Error('thrown');
      }),
    ).rejects.toThrow('thrown');
    await expect(queue.run('jny', 'x', async () => 'fine')).resolves.toBe('fine');
    expect(queue.busy('jny')).toBe(false);
  });
});

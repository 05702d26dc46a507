// Per-Journey serial order for settlement work: each Journey has a chain in
// which an operation starts when the previous one has ended, and every
// operation is bounded. When the bound passes first the caller gets the
// abandonment failure and the chain moves on; the operation itself is not
// stopped and its later result is ignored.

export const OPERATION_BOUND_MS = 120_000;

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function abandonmentCode(label: string, boundMs: number): string {
  return `persistence_operation_abandoned:${label}:${boundMs}`;
}

export function isAbandonment(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text.includes('persistence_operation_abandoned');
}

export class JourneyChainQueue {
  private readonly tails = new Map<string, Promise<void>>();

  constructor(
    readonly boundMs: number = OPERATION_BOUND_MS,
    private readonly timers: Timers = realTimers,
  ) {}

  run<T>(journeyId: string, label: string, operation: () => Promise<T>): Promise<T> {
    const previous = this.tails.get(journeyId) ?? Promise.resolve();
    let release!: () => void;
    const tail = new Promise<void>((resolve) => (release = resolve));
    this.tails.set(journeyId, tail);
    const result = previous.then(() => this.bounded(label, operation));
    void result.then(release, release).then(() => {
      if (this.tails.get(journeyId) === tail) this.tails.delete(journeyId);
    });
    return result;
  }

  // Whether the Journey has an operation running or waiting.
  busy(journeyId: string): boolean {
    return this.tails.has(journeyId);
  }

  private bounded<T>(label: string, operation: () => Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const timer = this.timers.setTimeout(() => reject(new Error(abandonmentCode(label, this.boundMs))), this.boundMs);
      let started: Promise<T>;
      try {
        started = operation();
      } catch (error) {
        started = Promise.reject(error);
      }
      started.then(
        (value) => {
          this.timers.clearTimeout(timer);
          resolve(value);
        },
        (error: unknown) => {
          this.timers.clearTimeout(timer);
          reject(error);
        },
      );
    });
  }
}

export type PersistencePhase = 'pre_frontier' | 'post_frontier' | 'interrupted';

export interface PersistenceKey {
  journeyId: string;
  runId: string;
  turnId: string;
  phase: PersistencePhase;
}

// The persistence phases of settlements, chained per Journey. A request
// joins the one in flight only when it is the same operation of the same
// turn and phase: the save and the enqueue of one turn share a phase but
// must each run.
export class PersistenceOperationQueue {
  private readonly chain: JourneyChainQueue;
  private readonly inFlight = new Map<string, Promise<unknown>>();

  constructor(boundMs: number = OPERATION_BOUND_MS, timers: Timers = realTimers) {
    this.chain = new JourneyChainQueue(boundMs, timers);
  }

  run<T>(key: PersistenceKey, operation: string, work: () => Promise<T>): Promise<T> {
    const id = [key.journeyId, key.runId, key.turnId, key.phase, operation].join('\u0000');
    const pending = this.inFlight.get(id);
    if (pending) return pending as Promise<T>;
    const result = this.chain.run(key.journeyId, key.phase, work);
    this.inFlight.set(id, result);
    const forget = () => {
      if (this.inFlight.get(id) === result) this.inFlight.delete(id);
    };
    result.then(forget, forget);
    return result;
  }
}

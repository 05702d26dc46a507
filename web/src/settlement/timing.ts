// The timing record of one settlement: its phases with their nesting, the
// failure and diagnostics, kept by one open recorder per Journey.
import { reasonOf } from '../state/log';
import { timestampNow } from '../state/time';

export interface TimingPhase {
  phase: string;
  depth: number;
  startedAt: string;
  elapsedMs: number;
  outcome: 'completed' | 'failed';
}

export interface SettlementTimingRecord {
  schemaVersion: '0.1.0';
  [authorityMember: string]: unknown;
  startedAt: string;
  finishedAt: string;
  totalMs: number;
  outcome: 'settled' | 'failed';
  phases: TimingPhase[];
  failure?: { reason: string; phase?: string; afterPhase?: string };
  diagnostics?: { phase: string; reason: string }[];
  recovery?: { route: string };
}

const PHASE_LABELS: Record<string, string> = {
  load_journal: 'reading the turn record',
  load_active_evidence: 'checking the Journey',
  save_projection: 'saving the conversation',
  save_durable_projection: 'saving the conversation',
  load_segments: 'reading chapters',
  refresh_segments: 'reading the session',
  publish_segments: 'publishing chapters',
  reconcile_catalog: 'updating the catalog',
  enqueue_outbox_item: 'queueing for Solvan',
  cleanup_lease: 'releasing the run',
  deliver_outbox_item: 'sending to Solvan',
  load_persisted_projection: 're-reading the conversation',
  save_post_frontier_projection: 'saving the receipt',
  advance_journal: 'recording the turn',
  acknowledge_outbox_item: 'confirming delivery',
  create_outbox_item: 'preparing the Solvan update',
  notify_lease_released: 'updating the surface',
};

// The finishing step as the person reads it.
export function phaseLabel(phase: string): string {
  return PHASE_LABELS[phase] ?? phase.replaceAll('_', ' ');
}

// Shown once the current phase has lasted this long.
export const PHASE_LABEL_AFTER_MS = 3000;

const REASON_LIMIT = 512;

export function cutReason(reason: string): string {
  return reason.length > REASON_LIMIT ? `${reason.slice(0, REASON_LIMIT - 1)}…` : reason;
}

export type Clock = () => number;

interface OpenPhase {
  entry: TimingPhase;
  startedMs: number;
  done: boolean;
}

export class SettlementTimingRecorder {
  private readonly phases: OpenPhase[] = [];
  private readonly diagnostics: { phase: string; reason: string }[] = [];
  private depth = 0;
  private readonly startedMs: number;

  constructor(
    readonly authority: Record<string, unknown>,
    private readonly clock: Clock,
    private readonly onPhase: (phase: string | null) => void,
    private readonly recovery?: { route: string },
  ) {
    this.startedMs = clock();
  }

  async time<T>(phase: string, work: () => Promise<T>): Promise<T> {
    const startedMs = this.clock();
    const open: OpenPhase = {
      entry: { phase, depth: this.depth, startedAt: timestampNow(new Date(startedMs)), elapsedMs: 0, outcome: 'failed' },
      startedMs,
      done: false,
    };
    this.phases.push(open);
    this.depth += 1;
    this.onPhase(phase);
    try {
      const value = await work();
      open.entry.outcome = 'completed';
      return value;
    } finally {
      open.entry.elapsedMs = Math.max(0, this.clock() - startedMs);
      open.done = true;
      this.depth -= 1;
      const running = [...this.phases].reverse().find((candidate) => !candidate.done);
      this.onPhase(running ? running.entry.phase : null);
    }
  }

  note(phase: string, reason: string): void {
    this.diagnostics.push({ phase, reason: cutReason(reason) });
  }

  finish(outcome: 'settled' | 'failed', failure?: unknown): SettlementTimingRecord {
    const finishedMs = this.clock();
    const phases = this.phases.map(({ entry, done }) => (done ? { ...entry } : { ...entry, elapsedMs: 0, outcome: 'failed' as const }));
    const record: SettlementTimingRecord = {
      schemaVersion: '0.1.0',
      ...this.authority,
      startedAt: timestampNow(new Date(this.startedMs)),
      finishedAt: timestampNow(new Date(finishedMs)),
      totalMs: Math.max(0, finishedMs - this.startedMs),
      outcome,
      phases,
    };
    if (failure !== undefined) {
      const lastFailed = [...phases].reverse().find((p) => p.outcome === 'failed');
      const lastCompleted = [...phases].reverse().find((p) => p.outcome === 'completed');
      record.failure = { reason: cutReason(reasonOf(failure)) };
      if (lastFailed) record.failure.phase = lastFailed.phase;
      else if (lastCompleted) record.failure.afterPhase = lastCompleted.phase;
    }
    if (this.diagnostics.length > 0) record.diagnostics = this.diagnostics.map((d) => ({ ...d }));
    if (this.recovery) record.recovery = { ...this.recovery };
    return record;
  }
}

// At most one open recorder per Journey; beginning a new one replaces the old.
export class SettlementTimingRegistry {
  private readonly open = new Map<string, SettlementTimingRecorder>();
  private readonly listeners = new Set<(journeyId: string, phase: string | null) => void>();

  constructor(private readonly clock: Clock = () => Date.now()) {}

  begin(journeyId: string, authority: Record<string, unknown>, recovery?: { route: string }): SettlementTimingRecorder {
    const recorder = new SettlementTimingRecorder(
      authority,
      this.clock,
      (phase) => {
        if (this.open.get(journeyId) === recorder) for (const listener of this.listeners) listener(journeyId, phase);
      },
      recovery,
    );
    this.open.set(journeyId, recorder);
    return recorder;
  }

  recorder(journeyId: string): SettlementTimingRecorder | undefined {
    return this.open.get(journeyId);
  }

  // Times the step in the Journey's open recorder, or just runs it.
  time<T>(journeyId: string, phase: string, work: () => Promise<T>): Promise<T> {
    const recorder = this.open.get(journeyId);
    return recorder ? recorder.time(phase, work) : work();
  }

  note(journeyId: string, phase: string, reason: string): void {
    this.open.get(journeyId)?.note(phase, reason);
  }

  end(journeyId: string, outcome: 'settled' | 'failed', failure?: unknown): SettlementTimingRecord | undefined {
    const recorder = this.open.get(journeyId);
    if (!recorder) return undefined;
    this.open.delete(journeyId);
    return recorder.finish(outcome, failure);
  }

  // Tells the listener the Journey's current phase (null when none runs).
  onPhase(listener: (journeyId: string, phase: string | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

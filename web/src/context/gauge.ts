// The context gauge of the selected conversation: its states and their
// explanations, the stats answer mapped to a state, the gauge's text and
// mark, the compaction result as the page accepts it, and the menu item's
// disabled reason.
import { isPlainObject } from '../state/text';

export type ContextState =
  | 'available'
  | 'checking'
  | 'waiting'
  | 'estimated'
  | 'updating'
  | 'not_initialized'
  | 'unknown_after_compaction'
  | 'session_missing'
  | 'model_mismatch'
  | 'inspection_failed';

export const EXPLANATIONS: Record<ContextState, string> = {
  available: 'Measured from the Pi session by the selected model.',
  checking: 'Reading context stats from the Pi session.',
  waiting: 'No usage recorded yet; the reading is an estimate until the model reports.',
  estimated: 'Approximate: derived from message sizes or a compaction result, not reported by the model.',
  updating: 'A turn is running; the reading updates when it reports usage.',
  not_initialized: 'Pi context is not initialized for this Conversation.',
  unknown_after_compaction: 'Estimated from the compaction result; approximate until the next response reports usage.',
  session_missing: 'The Pi session file for this Conversation is unavailable.',
  model_mismatch: 'Measured by another model, so the percentage is indicative under the selected one.',
  inspection_failed: 'The Pi session could not be inspected for context stats.',
};

// States after which the reading is not repeated.
export const SETTLED_STATES: ReadonlySet<ContextState> = new Set(['available', 'updating', 'not_initialized', 'session_missing']);
export const FIRST_USAGE_RETRIES_MS = [75, 225] as const;
export const REREAD_MS = [1500, 5000, 15_000] as const;

export interface StatsSnapshot {
  tokens: number;
  providerModel: string;
  estimated: boolean;
}

export interface StatsAnswer {
  status: string;
  reason?: string;
  snapshot?: StatsSnapshot;
}

export function readStatsAnswer(value: unknown): StatsAnswer {
  if (!isPlainObject(value) || typeof value.status !== 'string') throw new Error('Pi context stats are invalid.');
  const answer: StatsAnswer = { status: value.status };
  if (typeof value.reason === 'string') answer.reason = value.reason;
  const s = value.snapshot;
  if (
    isPlainObject(s) &&
    typeof s.tokens === 'number' &&
    Number.isFinite(s.tokens) &&
    s.tokens >= 0 &&
    typeof s.providerModel === 'string'
  ) {
    answer.snapshot = { tokens: s.tokens, providerModel: s.providerModel, estimated: s.estimated === true };
  }
  return answer;
}

// The state an answer gives, or null where it leaves the state as it is
// (no snapshot while authoritative stats are held).
export function stateOfAnswer(answer: StatsAnswer, turnModel: string, haveStats: boolean): ContextState | null {
  if (answer.snapshot) {
    if (answer.snapshot.estimated) return 'estimated';
    return answer.snapshot.providerModel !== turnModel ? 'model_mismatch' : 'available';
  }
  if (haveStats) return null;
  if (answer.status === 'missing') return 'session_missing';
  if (answer.status === 'waiting') return answer.reason === 'post_compaction_usage_pending' ? 'unknown_after_compaction' : 'waiting';
  return 'inspection_failed';
}

export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${Math.round(n / 1000)}K`;
  return String(n);
}

export interface GaugeInput {
  tokens: number | null;
  window: number | null;
  state: ContextState;
  // The stats were not measured by the turn's model.
  approximate: boolean;
  compacting: boolean;
}

export interface GaugeReading {
  text: string;
  mark: 'error' | 'warning' | null;
}

export function gaugeReading({ tokens, window, state, approximate, compacting }: GaugeInput): GaugeReading {
  if (compacting) return { text: 'Compacting…', mark: null };
  const windowText = window === null || window <= 0 ? '?' : formatTokens(window);
  if (tokens === null) {
    const lead = state === 'not_initialized' || state === 'session_missing' ? '–' : '?';
    return { text: `${lead}/${windowText}`, mark: null };
  }
  const prefix = approximate || state !== 'available' ? '~' : '';
  if (windowText === '?') return { text: `${prefix}${formatTokens(tokens)}/?`, mark: null };
  const percent = (tokens / window!) * 100;
  const shown = percent < 10 ? percent.toFixed(1) : String(Math.round(percent));
  return { text: `${prefix}${shown}%/${windowText}`, mark: percent > 90 ? 'error' : percent > 70 ? 'warning' : null };
}

export const COMPACT_SAFE_TEST = 'Compaction is unavailable in safe test mode.';
export const COMPACT_NOT_IDLE = 'Available once the conversation is idle and ready to send.';
export const NOTHING_TO_COMPACT = 'Already compacted. There is nothing new to close into a chapter.';

export function compactDisabledReason(o: { safeTestMode: boolean; canSend: boolean; leafIsCompaction: boolean }): string | null {
  if (o.safeTestMode) return COMPACT_SAFE_TEST;
  if (!o.canSend) return COMPACT_NOT_IDLE;
  if (o.leafIsCompaction) return NOTHING_TO_COMPACT;
  return null;
}

export interface CompactionResult {
  summary: string;
  firstKeptEntryId: string;
  tokensBefore: number | null;
  estimatedTokensAfter: number | null;
}

export function readCompactionResult(value: unknown): CompactionResult {
  if (!isPlainObject(value)) throw new Error('Pi compaction result is invalid.');
  if (typeof value.summary !== 'string' || value.summary.trim() === '') throw new Error('Pi compaction result has no summary.');
  if (typeof value.firstKeptEntryId !== 'string' || value.firstKeptEntryId === '')
    throw new Error('Pi compaction result has no retained-tail authority.');
  const estimate = (v: unknown, which: string): number | null => {
    if (v === null || v === undefined) return null;
    if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) throw new Error(`Pi compaction ${which} token estimate is invalid.`);
    return v;
  };
  return {
    summary: value.summary,
    firstKeptEntryId: value.firstKeptEntryId,
    tokensBefore: estimate(value.tokensBefore, 'before'),
    estimatedTokensAfter: estimate(value.estimatedTokensAfter, 'after'),
  };
}

export const REFUSED_PREFIX = 'Pi refused to compact:';

// A run's activity cut into groups: each reasoning summary opens a group
// that takes the operations after it; operations before any summary stand
// alone, one group each.
import { stripTerminalControls } from '../text/markdown';

export interface Operation {
  id: string;
  name: string;
  kind?: string;
  status: string;
  arguments?: unknown;
  output?: unknown;
  isError?: boolean;
}

export interface Reasoning {
  id: string;
  content: string;
  status: string;
  truncated?: boolean;
  elided?: boolean;
}

export interface OrderEntry {
  type: string;
  id: string;
}

export interface ActivityGroup {
  key: string;
  kind: 'reasoning' | 'operation';
  label: string;
  // The reasoning shown in the group's body; empty when the label says it all.
  text: string;
  summary?: Reasoning;
  operations: Operation[];
  active: boolean;
}

export const ELIDED_LABEL = 'further reasoning elided at the turn limit';

// An operation's first string argument, folded and shortened to 58.
export function argumentSummary(value: unknown): string {
  let first: unknown = value;
  if (Array.isArray(value)) first = value[0];
  else if (value && typeof value === 'object') first = Object.values(value)[0];
  if (first === undefined) return '';
  const text = stripTerminalControls(typeof first === 'string' ? first : (JSON.stringify(first) ?? ''))
    .replace(/\s+/gu, ' ')
    .trim();
  return text.length > 58 ? `${text.slice(0, 29)}…${text.slice(-28)}` : text;
}

const BOLD_LINE = /^(\*\*|__)(.+)\1$/u;

const unbold = (line: string) => BOLD_LINE.exec(line.trim())?.[2]?.trim() ?? line;

function labelOf(text: string): string {
  const first =
    text
      .split('\n')
      .find((l) => l.trim() !== '')
      ?.trim() ?? '';
  if (first.length <= 80) return first;
  const sentence = /^(.*?[.!?])(\s|$)/u.exec(first)?.[1];
  if (sentence && sentence.length <= 80) return sentence;
  return `${first.slice(0, 79).trim()}…`;
}

// The label and body text of a summary: one entry per wholly bold paragraph
// when it has two or more of them, else one.
export function summaryParts(summary: Reasoning): { label: string; text: string }[] {
  if (summary.elided) return [{ label: ELIDED_LABEL, text: '' }];
  const paragraphs = summary.content
    .split(/\n\s*\n/u)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (paragraphs.length >= 2 && paragraphs.every((p) => !p.includes('\n') && BOLD_LINE.test(p))) {
    return paragraphs.map((p) => ({ label: unbold(p), text: '' }));
  }
  const plain = summary.content
    .split('\n')
    .map((line) => (BOLD_LINE.test(line.trim()) ? unbold(line) : line))
    .join('\n')
    .trim();
  if (!plain.includes('\n') && plain.length <= 120) return [{ label: plain, text: '' }];
  return [{ label: labelOf(plain), text: plain }];
}

const busy = (op: Operation) => op.status === 'preparing' || op.status === 'running';

export function operationLabel(op: Operation): string {
  const summary = argumentSummary(op.arguments);
  return summary ? `${op.name} · ${summary}` : op.name;
}

// The groups in arrival order; items the order does not name follow, the
// summaries first, the operations standing alone.
export function activityGroups(record: {
  operations: Operation[];
  reasoningSummaries: Reasoning[];
  activityOrder?: OrderEntry[];
}): ActivityGroup[] {
  const operations = new Map(record.operations.map((op) => [op.id, op]));
  const summaries = new Map(record.reasoningSummaries.map((s) => [s.id, s]));
  const order: OrderEntry[] = [];
  const named = new Set<string>();
  for (const entry of record.activityOrder ?? []) {
    const key = `${entry.type}:${entry.id}`;
    if (named.has(key)) continue;
    if ((entry.type === 'operation' && operations.has(entry.id)) || (entry.type === 'reasoning_summary' && summaries.has(entry.id))) {
      named.add(key);
      order.push(entry);
    }
  }
  for (const s of record.reasoningSummaries)
    if (!named.has(`reasoning_summary:${s.id}`)) order.push({ type: 'reasoning_summary', id: s.id });
  const unnamedFrom = order.length;
  for (const op of record.operations) if (!named.has(`operation:${op.id}`)) order.push({ type: 'operation', id: op.id });

  const groups: ActivityGroup[] = [];
  let open: ActivityGroup | null = null;
  order.forEach((entry, index) => {
    // Operations the order does not name join no summary.
    if (index === unnamedFrom) open = null;
    if (entry.type === 'reasoning_summary') {
      const summary = summaries.get(entry.id)!;
      const parts = summaryParts(summary);
      parts.forEach((part, i) => {
        groups.push({
          key: `${summary.id}-${i}`,
          kind: 'reasoning',
          label: part.label,
          text: part.text,
          summary,
          operations: [],
          active: summary.status === 'streaming',
        });
      });
      open = groups.at(-1)!;
      return;
    }
    const op = operations.get(entry.id)!;
    if (open) {
      open.operations.push(op);
      if (busy(op)) open.active = true;
    } else {
      groups.push({ key: `op-${op.id}`, kind: 'operation', label: operationLabel(op), text: '', operations: [op], active: busy(op) });
    }
  });
  return groups;
}

// The reasoning size from 1024 characters, as kilobytes with one decimal.
export function reasoningSize(characters: number): string | null {
  return characters >= 1024 ? `${(characters / 1024).toFixed(1)} KB` : null;
}

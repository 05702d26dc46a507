// The renderer's small Markdown subset: blocks, inline spans and the
// reference tokens (web addresses and local file references) of a text.
// Nothing here produces markup; the components render the values.

import { shownUrl } from './url';

export type Alignment = 'left' | 'center' | 'right';

export type Block =
  | { kind: 'paragraph'; text: string }
  | { kind: 'heading'; level: 2 | 3; text: string }
  | { kind: 'code'; language?: string; text: string }
  | { kind: 'table'; headers: string[]; alignments: Alignment[]; rows: string[][] }
  | { kind: 'copy_ready_quote'; paragraphs: string[]; copyText: string }
  | { kind: 'unordered_list'; items: string[] }
  | { kind: 'ordered_list'; items: string[] };

export type Span = { kind: 'text' | 'strong' | 'emphasis' | 'code'; text: string };

export type Token =
  | { kind: 'text'; text: string }
  | { kind: 'url'; text: string; href: string; signIn?: { user: string; host: string } }
  | { kind: 'local_path_candidate'; text: string }
  | { kind: 'local_path'; text: string };

const MAX_COLUMNS = 16;
const MAX_BODY_ROWS = 100;
const MAX_CELL = 2048;

// A table row's cells, or null when the line is no row.
export function tableRow(line: string): string[] | null {
  const trimmed = line.trim();
  if (!trimmed.includes('|')) return null;
  const cells: string[] = [];
  let cell = '';
  for (let i = 0; i < trimmed.length; i += 1) {
    const ch = trimmed[i];
    if (ch === '\\' && trimmed[i + 1] === '|') {
      cell += '|';
      i += 1;
    } else if (ch === '|') {
      cells.push(cell.trim());
      cell = '';
    } else {
      cell += ch;
    }
  }
  cells.push(cell.trim());
  if (trimmed.startsWith('|')) cells.shift();
  if (trimmed.endsWith('|') && !trimmed.endsWith('\\|')) cells.pop();
  if (cells.length < 2 || cells.length > MAX_COLUMNS || cells.some((c) => c.length > MAX_CELL)) return null;
  return cells;
}

const SEPARATOR = /^:?-+:?$/;

function alignmentOf(cell: string): Alignment {
  if (cell.startsWith(':') && cell.endsWith(':') && cell.length > 1) return 'center';
  if (cell.endsWith(':')) return 'right';
  return 'left';
}

function tableFrom(header: string[], separator: string[] | null, body: string[][]): Block | null {
  if (!separator || separator.length !== header.length || !separator.every((c) => SEPARATOR.test(c))) return null;
  if (header.some((c) => c === '')) return null;
  if (body.length < 1 || body.length > MAX_BODY_ROWS) return null;
  return { kind: 'table', headers: header, alignments: separator.map(alignmentOf), rows: body };
}

const FENCE = /^```[^`]*$/;
const HEADING = /^(#{1,3})\s+(.+)$/;
const UNORDERED = /^[-*]\s+(.*)$/;
const ORDERED = /^\d+[.)]\s+(.*)$/;
const QUOTE_LINE = /^>\s?(.*)$/;

export function parseBlocks(input: string, keepLineBreaks = false): Block[] {
  const lines = input.replace(/\r\n/g, '\n').split('\n');
  const blocks: Block[] = [];
  let buffer: string[] = [];
  const flush = () => {
    const text = buffer.join(keepLineBreaks ? '\n' : ' ').trim();
    if (text !== '') blocks.push({ kind: 'paragraph', text });
    buffer = [];
  };
  let i = 0;
  while (i < lines.length) {
    const raw = lines[i];
    const line = raw!.trim();
    if (line === '') {
      flush();
      i += 1;
      continue;
    }
    if (FENCE.test(line)) {
      flush();
      const language = line.slice(3).trim();
      const code: string[] = [];
      i += 1;
      while (i < lines.length && !lines[i]!.trim().startsWith('```')) {
        code.push(lines[i]!);
        i += 1;
      }
      i += 1;
      blocks.push(language ? { kind: 'code', language, text: code.join('\n') } : { kind: 'code', text: code.join('\n') });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      blocks.push({ kind: 'heading', level: heading[1]!.length === 1 ? 2 : 3, text: heading[2]!.trim() });
      i += 1;
      continue;
    }
    const header = tableRow(line);
    if (header && i + 1 < lines.length) {
      const separator = tableRow(lines[i + 1]!);
      if (separator && separator.length === header.length) {
        const body: string[][] = [];
        let j = i + 2;
        while (j < lines.length && lines[j]!.trim() !== '') {
          const row = tableRow(lines[j]!);
          if (!row || row.length !== header.length) break;
          body.push(row);
          j += 1;
        }
        const table = tableFrom(header, separator, body);
        if (table) {
          flush();
          blocks.push(table);
          i = j;
          continue;
        }
      }
    }
    const parts = line.split(/\|\s+\|/);
    if (parts.length >= 3 && parts.length <= MAX_BODY_ROWS + 2) {
      const rows = parts.map((part, index) => tableRow(`${index > 0 ? '|' : ''}${part}${index < parts.length - 1 ? '|' : ''}`));
      if (rows.every((row): row is string[] => row !== null)) {
        const width = rows[0]!.length;
        const table = rows.every((row) => row.length === width) ? tableFrom(rows[0]!, rows[1]!, rows.slice(2)) : null;
        if (table) {
          flush();
          blocks.push(table);
          i += 1;
          continue;
        }
      }
    }
    if (line.startsWith('>')) {
      flush();
      const taken: string[] = [];
      while (i < lines.length && QUOTE_LINE.test(lines[i]!.trim())) {
        taken.push(lines[i]!);
        i += 1;
      }
      const paragraphs: string[][] = [];
      let current: string[] = [];
      const end = () => {
        if (current.length > 0) paragraphs.push(current);
        current = [];
      };
      for (const takenLine of taken) {
        const content = QUOTE_LINE.exec(takenLine.trim())![1]!.trim();
        if (content === '') {
          end();
          continue;
        }
        content.split(/\s>\s*>\s/).forEach((piece, index) => {
          if (index > 0) end();
          if (piece.trim() !== '') current.push(piece.trim());
        });
      }
      end();
      if (paragraphs.length > 0) {
        const texts = paragraphs.map((p) => p.join(' '));
        const copyText = texts
          .map((t) =>
            parseSpans(t)
              .map((s) => s.text)
              .join(''),
          )
          .join('\n\n');
        blocks.push({ kind: 'copy_ready_quote', paragraphs: texts, copyText });
      } else {
        buffer.push(...taken.map((t) => t.trim()));
      }
      continue;
    }
    const list = UNORDERED.test(line) ? UNORDERED : ORDERED.test(line) ? ORDERED : null;
    if (list) {
      flush();
      const items: string[] = [];
      while (i < lines.length) {
        const match = list.exec(lines[i]!.trim());
        if (!match) break;
        items.push(match[1]!.trim());
        i += 1;
      }
      blocks.push({ kind: list === UNORDERED ? 'unordered_list' : 'ordered_list', items });
      continue;
    }
    buffer.push(line);
    i += 1;
  }
  flush();
  return blocks.length > 0 ? blocks : [{ kind: 'paragraph', text: input }];
}

const SPAN = /\*\*([^*]+)\*\*|\*([^*]+)\*|`([^`]+)`/g;

export function parseSpans(text: string): Span[] {
  const spans: Span[] = [];
  let last = 0;
  for (const match of text.matchAll(SPAN)) {
    if (match.index > last) spans.push({ kind: 'text', text: text.slice(last, match.index) });
    if (match[1] !== undefined) spans.push({ kind: 'strong', text: match[1] });
    else if (match[2] !== undefined) spans.push({ kind: 'emphasis', text: match[2] });
    else spans.push({ kind: 'code', text: match[3]! });
    last = match.index + match[0].length;
  }
  if (last < text.length) spans.push({ kind: 'text', text: text.slice(last) });
  return spans.length > 0 ? spans : [{ kind: 'text', text }];
}

const STOP = '[^\\s<>()]';
const SEG = '[\\w.@~+-]';
// A file name is at most 255 bytes: the runs a name or a segment can take are
// bounded, and the name forms start only where a run of their characters does
// (a match inside a run would also match from its start), so the search stays
// linear in the text however long its words are.
const NAME = 255;
const RUN_START = `(?<!${SEG})`;
const FOLDERS = ['docs', 'src', 'scripts', 'src-tauri', 'agentic-method', 'agentic-protocol', 'solvan-extension', 'harness', 'artifacts'];
const REFERENCE = new RegExp(
  [
    `https?://${STOP}+`,
    `~${STOP}*`,
    `/[\\w .@~+-]${STOP}*`,
    `(?:\\.\\.?/)?(?:${FOLDERS.join('|')})/${STOP}*`,
    `${RUN_START}(?:${SEG}{1,${NAME}}/)+[\\w .@~+-]{0,${NAME}}\\.[A-Za-z0-9]+`,
    `${RUN_START}${SEG}{0,${NAME}}\\.(?:md|yml|yaml|html|json|ts|tsx|py|rs|toml|css)\\b`,
  ].join('|'),
  'gu',
);
const TRAILING = '.,;:!?]';

// The length of `value` without its trailing punctuation.
function withoutTrailing(value: string): number {
  let end = value.length;
  while (end > 0 && TRAILING.includes(value[end - 1]!)) end -= 1;
  return end;
}

export function referenceTokens(text: string): Token[] {
  const tokens: Token[] = [];
  let last = 0;
  const pushText = (value: string) => {
    if (value === '') return;
    const previous = tokens.at(-1);
    if (previous?.kind === 'text') previous.text += value;
    else tokens.push({ kind: 'text', text: value });
  };
  for (const match of text.matchAll(REFERENCE)) {
    let value = match[0];
    const start = match.index;
    if (value.startsWith('/') && start > 0 && /\w/u.test(text[start - 1]!)) continue;
    const end = withoutTrailing(value);
    const trail = value.slice(end);
    value = value.slice(0, end);
    pushText(text.slice(last, start));
    if (value === '') {
      pushText(trail);
    } else if (/^https?:\/\//.test(value)) {
      const shown = shownUrl(value);
      tokens.push(
        shown.signIn
          ? { kind: 'url', text: shown.text, href: value, signIn: shown.signIn }
          : { kind: 'url', text: shown.text, href: value },
      );
      pushText(trail);
    } else if (value.startsWith('~') && !value.startsWith('~/')) {
      pushText(value + trail);
    } else {
      tokens.push({ kind: 'local_path_candidate', text: value });
      pushText(trail);
    }
    last = start + match[0].length;
  }
  pushText(text.slice(last));
  return tokens;
}

// Terminal colour and control sequences.
// eslint-disable-next-line no-control-regex -- matching the escape character is the point
const ANSI = /\u001b\[[0-?]*[ -/]*[@-~]/g;

export function stripTerminalControls(text: string): string {
  return text.replace(ANSI, '');
}

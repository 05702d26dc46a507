// System surfaces embedded in agent text: marked blocks and titled boxes
// shown apart from the prose.
import { isModeMarker } from './markers';

export interface Surface {
  id: string;
  type: string;
  title: string;
  content: string;
}

const TYPE = /^[A-Za-z0-9][A-Za-z0-9._:-]*$/u;
const RESERVED = new Set(['SURFACE_ID', 'TYPE', 'PLACEHOLDER']);
const validType = (type: string) => TYPE.test(type) && !RESERVED.has(type.toUpperCase());

const OSKEL = /<<<\s*OSKEL:([^\s>]+)\s*>>>[\s\S]*?<<<\s*END:\1\s*>>>/gu;
const REQUIRED = /\[\[SOLVAN_REQUIRED_SURFACE_BEGIN:([^\]]+)\]\]([\s\S]*?)\[\[SOLVAN_REQUIRED_SURFACE_END:\1\]\]/gu;

const BOX_TOP = /^\s*╭[─━═]+╮\s*$/u;
const BOX_BOTTOM = /^\s*╰[─━═]+╯\s*$/u;
const BOX_TITLE = /^\s*[│|]\s*(?:△\s*)?([A-Z0-9][A-Z0-9 _.:-]*?)\s*[│|]\s*$/u;

interface Block {
  start: number;
  end: number;
  type: string;
  content: string;
}

// Titled boxes: a top line, inner lines of which one holds an upper-case
// title, a bottom line; a "Solvan" line right above belongs to the box.
function boxes(text: string): Block[] {
  const lines = text.split('\n');
  const starts: number[] = [];
  let at = 0;
  for (const line of lines) {
    starts.push(at);
    at += line.length + 1;
  }
  const found: Block[] = [];
  for (let top = 0; top < lines.length; top += 1) {
    if (!BOX_TOP.test(lines[top]!)) continue;
    let bottom = top + 1;
    while (bottom < lines.length && !BOX_BOTTOM.test(lines[bottom]!)) bottom += 1;
    if (bottom >= lines.length) break;
    let title: string | undefined;
    for (let i = top + 1; i < bottom && title === undefined; i += 1) {
      const match = BOX_TITLE.exec(lines[i]!);
      if (match && /[A-Z]/u.test(match[1]!)) title = match[1]!;
    }
    const first = top > 0 && lines[top - 1]!.trim() === 'Solvan' ? top - 1 : top;
    if (title !== undefined && !isModeMarker(title)) {
      const start = starts[first]!;
      const end = starts[bottom]! + lines[bottom]!.length;
      found.push({ start, end, type: title.replace(/\s+/gu, '_'), content: text.slice(start, end) });
    }
    top = bottom;
  }
  return found;
}

// The surfaces of `text` in order of position (a block overlapping an
// earlier one is ignored) and the text without them.
export function extractSurfaces(text: string, messageId: string): { text: string; surfaces: Surface[] } {
  const found: Block[] = [];
  for (const match of text.matchAll(OSKEL)) {
    found.push({ start: match.index, end: match.index + match[0].length, type: match[1]!, content: match[0] });
  }
  for (const match of text.matchAll(REQUIRED)) {
    found.push({ start: match.index, end: match.index + match[0].length, type: match[1]!.toUpperCase(), content: match[2]!.trim() });
  }
  if (text.includes('╭')) found.push(...boxes(text));
  found.sort((a, b) => a.start - b.start);
  const kept: typeof found = [];
  for (const block of found) {
    if (!validType(block.type)) continue;
    if (kept.some((k) => block.start < k.end && k.start < block.end)) continue;
    kept.push(block);
  }
  if (kept.length === 0) return { text, surfaces: [] };
  let rest = '';
  let last = 0;
  for (const block of kept) {
    rest += text.slice(last, block.start);
    last = block.end;
  }
  rest += text.slice(last);
  return {
    text: rest.replace(/\n{3,}/gu, '\n\n').trim(),
    surfaces: kept.map((block, i) => ({
      id: `${messageId}-inline-surface-${i + 1}`,
      type: block.type,
      title: `Oskel surface: ${block.type}`,
      content: block.content,
    })),
  };
}

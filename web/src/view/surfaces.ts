// System surfaces embedded in agent text: marked blocks shown apart from
// the prose.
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

// The surfaces of `text` in order of position (a block overlapping an
// earlier one is ignored) and the text without them.
export function extractSurfaces(text: string, messageId: string): { text: string; surfaces: Surface[] } {
  const found: { start: number; end: number; type: string; content: string }[] = [];
  for (const match of text.matchAll(OSKEL)) {
    found.push({ start: match.index, end: match.index + match[0].length, type: match[1]!, content: match[0] });
  }
  for (const match of text.matchAll(REQUIRED)) {
    found.push({ start: match.index, end: match.index + match[0].length, type: match[1]!.toUpperCase(), content: match[2]!.trim() });
  }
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

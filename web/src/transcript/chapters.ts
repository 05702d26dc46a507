// A chapter's title, drawn from its summary head: the line after a "goal"
// heading when there is one, else the first line that is not a heading.
const TITLE_LIMIT = 120;

export function chapterTitle(summary: string | undefined): string {
  const lines = (summary ?? '').split('\n').map((line) => line.trim());
  const heading = (line: string) => /^#{1,6}(\s|$)/.test(line);
  const goal = lines.findIndex((line) => /^#{1,6}\s*goal\s*$/i.test(line));
  let candidates: string[];
  if (goal >= 0) {
    const rest = lines.slice(goal + 1);
    const end = rest.findIndex(heading);
    candidates = end >= 0 ? rest.slice(0, end) : rest;
  } else {
    candidates = lines.filter((line) => !heading(line));
  }
  const first = candidates.find((line) => line !== '');
  if (!first) return 'Untitled chapter';
  const text = first
    .replace(/^[-*]\s*/, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (text === '') return 'Untitled chapter';
  return text.length > TITLE_LIMIT ? `${text.slice(0, TITLE_LIMIT - 1)}…` : text;
}

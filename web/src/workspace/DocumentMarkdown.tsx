import { useMemo } from 'react';
import { parseBlocks } from '../text/markdown';
import { MarkdownBlock, type InlineText } from '../text/MessageText';

// A workspace document or the canvas rendered as Markdown: level-2
// headings stay second-level, every other heading is third-level, and links
// stay literal text. Nothing of the document is taken as markup.

// A span's text as written, plain text in its own element.
const literal: InlineText = (text, kind) => (kind === 'text' ? <span>{text}</span> : text);

// The reader maps "#" to a second-level heading; a document's own "##" is
// its second level, so outside code fences "##" is read as "#" and every
// other heading as "###".
export function documentHeadings(text: string): string {
  let fenced = false;
  return text
    .replace(/\r\n/gu, '\n')
    .split('\n')
    .map((line) => {
      if (/^\s*```/u.test(line)) fenced = !fenced;
      if (fenced) return line;
      const heading = /^(\s*)(#{1,6})(\s+.*)$/u.exec(line);
      if (!heading) return line;
      return `${heading[1]}${heading[2] === '##' ? '#' : '###'}${heading[3]}`;
    })
    .join('\n');
}

export function DocumentMarkdown({ text }: { text: string }) {
  const blocks = useMemo(() => parseBlocks(documentHeadings(text)), [text]);
  return (
    <div className="document-markdown">
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} block={block} inline={literal} />
      ))}
    </div>
  );
}

import { useMemo } from 'react';
import { parseBlocks, parseSpans, type Block } from '../text/markdown';

// A workspace document or the canvas rendered as Markdown: level-2
// headings stay second-level, every other heading is third-level, and links
// stay literal text. Nothing of the document is taken as markup.
function Spans({ text }: { text: string }) {
  const spans = useMemo(() => parseSpans(text), [text]);
  return (
    <>
      {spans.map((span, index) => {
        if (span.kind === 'strong') return <strong key={index}>{span.text}</strong>;
        if (span.kind === 'emphasis') return <em key={index}>{span.text}</em>;
        if (span.kind === 'code') return <code key={index}>{span.text}</code>;
        return <span key={index}>{span.text}</span>;
      })}
    </>
  );
}

function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case 'paragraph':
      return (
        <p>
          <Spans text={block.text} />
        </p>
      );
    case 'heading':
      return block.level === 2 ? (
        <h2>
          <Spans text={block.text} />
        </h2>
      ) : (
        <h3>
          <Spans text={block.text} />
        </h3>
      );
    case 'code':
      return (
        <pre data-language={block.language}>
          <code>{block.text}</code>
        </pre>
      );
    case 'table':
      return (
        <div className="table-scroll">
          <table>
            <thead>
              <tr>
                {block.headers.map((cell, index) => (
                  <th key={index} scope="col" style={{ textAlign: block.alignments[index] }}>
                    <Spans text={cell} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, index) => (
                    <td key={index} style={{ textAlign: block.alignments[index] }}>
                      <Spans text={cell} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'copy_ready_quote':
      return (
        <blockquote>
          {block.paragraphs.map((paragraph, index) => (
            <p key={index}>
              <Spans text={paragraph} />
            </p>
          ))}
        </blockquote>
      );
    case 'unordered_list':
    case 'ordered_list': {
      const items = block.items.map((item, index) => (
        <li key={index}>
          <Spans text={item} />
        </li>
      ));
      return block.kind === 'unordered_list' ? <ul>{items}</ul> : <ol>{items}</ol>;
    }
  }
}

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
        <BlockView key={index} block={block} />
      ))}
    </div>
  );
}

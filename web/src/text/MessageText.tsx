import { Fragment, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useShell } from '../ui/ShellContext';
import { CopyIcon } from '../ui/Icons';
import type { Shell } from '../shell';
import { utf8Length } from '../state/text';
import { parseBlocks, parseSpans, referenceTokens, type Block, type Span } from './markdown';
import { callVia } from '../shell/commands';

export type LocalReferenceHandler = (path: string) => void;

// The core answers at most 64 paths of at most 4,096 bytes per call.
const BATCH = 64;
const PATH_LIMIT = 4096;

// The candidates that exist, asked in batches; a failed batch confirms
// nothing of its own.
export async function confirmReferences(
  shell: Pick<Shell, 'invoke'>,
  candidates: string[],
  basePath: string | undefined,
): Promise<Set<string>> {
  const asked = candidates.filter((candidate) => utf8Length(candidate) <= PATH_LIMIT);
  const batches: string[][] = [];
  for (let i = 0; i < asked.length; i += BATCH) batches.push(asked.slice(i, i + BATCH));
  const answers = await Promise.all(
    batches.map((paths) =>
      callVia(shell, 'inspect_local_references', { paths, basePath: basePath ?? null })
        .then((answer) => (Array.isArray(answer) ? answer.filter((p): p is string => typeof p === 'string' && paths.includes(p)) : []))
        .catch(() => [] as string[]),
    ),
  );
  return new Set(answers.flat());
}

// Text longer than this is laid out in parts, and only the parts near the
// view are laid out at all (content-visibility), so a megabyte word costs
// the browser no more than a screenful.
const LONG_TEXT = 16_384;
const LONG_TEXT_PART = 8_192;

function Highlighted({ text, search }: { text: string; search?: string }) {
  const query = search?.trim();
  if (!query && text.length > LONG_TEXT) {
    const parts: ReactNode[] = [];
    for (let at = 0; at < text.length; at += LONG_TEXT_PART) {
      parts.push(
        <span key={at} className="long-text-part">
          {text.slice(at, at + LONG_TEXT_PART)}
        </span>,
      );
    }
    return <>{parts}</>;
  }
  if (!query) return <>{text}</>;
  const lower = text.toLowerCase();
  const needle = query.toLowerCase();
  const parts: ReactNode[] = [];
  let last = 0;
  let at = lower.indexOf(needle);
  while (at >= 0) {
    if (at > last) parts.push(text.slice(last, at));
    parts.push(
      <mark key={at} className="conversation-search-highlight">
        {text.slice(at, at + needle.length)}
      </mark>,
    );
    last = at + needle.length;
    at = lower.indexOf(needle, last);
  }
  if (last < text.length) parts.push(text.slice(last));
  return <>{parts}</>;
}

interface ReferenceProps {
  text: string;
  basePath?: string;
  onLocalReference?: LocalReferenceHandler;
  search?: string;
}

export function LocalReferenceText({ text, basePath, onLocalReference, search }: ReferenceProps) {
  const shell = useShell();
  const tokens = useMemo(() => referenceTokens(text), [text]);
  const candidates = useMemo(() => [...new Set(tokens.filter((t) => t.kind === 'local_path_candidate').map((t) => t.text))], [tokens]);
  const key = JSON.stringify([candidates, basePath ?? null]);
  const [confirmed, setConfirmed] = useState<{ key: string; paths: Set<string> }>({ key: '', paths: new Set() });
  useEffect(() => {
    if (candidates.length === 0) return;
    let current = true;
    void confirmReferences(shell, candidates, basePath).then((paths) => {
      if (current) setConfirmed({ key, paths });
    });
    return () => {
      current = false;
    };
  }, [shell, key, candidates, basePath]);
  const paths = confirmed.key === key ? confirmed.paths : new Set<string>();
  return (
    <>
      {tokens.map((token, index) => {
        if (token.kind === 'url') {
          return (
            <a
              key={index}
              className="inline-link"
              href={token.href}
              title="Open external URL"
              onClick={(event) => {
                event.preventDefault();
                void callVia(shell, 'open_external_url', { url: token.href }).catch(() => undefined);
              }}
            >
              <Highlighted text={token.text} search={search} />
              {token.signIn && (
                <span className="inline-link-sign-in">
                  {' '}
                  (signs in to {token.signIn.host} as “{token.signIn.user}”)
                </span>
              )}
            </a>
          );
        }
        if (token.kind === 'local_path_candidate' && paths.has(token.text)) {
          return (
            <a
              key={index}
              className="inline-link inline-local-path"
              href="#"
              title="Open local path"
              onClick={(event) => {
                event.preventDefault();
                if (onLocalReference) onLocalReference(token.text);
                else void callVia(shell, 'open_local_reference', { path: token.text, basePath: basePath ?? null }).catch(() => undefined);
              }}
            >
              <Highlighted text={token.text} search={search} />
            </a>
          );
        }
        return <Highlighted key={index} text={token.text} search={search} />;
      })}
    </>
  );
}

type CopyState = 'idle' | 'copied' | 'failed';
const RESET_MS = 2000;

export interface CopyLabels {
  idle: string;
  copied: string;
  failed: string;
}

export const MESSAGE_COPY: CopyLabels = {
  idle: 'Copy message text',
  copied: 'Message text copied',
  failed: 'Copy message text failed; retry',
};
export const CODE_COPY: CopyLabels = { idle: 'Copy code block', copied: 'Code block copied', failed: 'Copy code block failed; retry' };
export const DRAFT_COPY: CopyLabels = { idle: 'Copy draft text', copied: 'Draft text copied', failed: 'Copy draft text failed; retry' };

export function CopyActionButton({
  text,
  labels,
  visibleLabel,
  className,
}: {
  text: string;
  labels: CopyLabels;
  visibleLabel?: string;
  className?: string;
}) {
  const shell = useShell();
  const [state, setState] = useState<CopyState>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = labels[state];
  async function copy() {
    clearTimeout(timer.current);
    let next: CopyState;
    try {
      await shell.clipboard.writeText(text);
      next = 'copied';
    } catch {
      next = 'failed';
    }
    setState(next);
    timer.current = setTimeout(() => setState('idle'), RESET_MS);
  }
  return (
    <button
      type="button"
      className={`copy-action ${className ?? ''} is-${state}`.trim()}
      aria-label={label}
      title={label}
      onClick={() => void copy()}
    >
      {state === 'idle' ? <CopyIcon /> : <span aria-hidden="true">{state === 'copied' ? '✓' : '⚠'}</span>}
      {visibleLabel && <span>{visibleLabel}</span>}
    </button>
  );
}

interface MessageTextProps {
  text: string;
  basePath?: string;
  onLocalReference?: LocalReferenceHandler;
  preserveLineBreaks?: boolean;
  copyCode?: boolean;
  search?: string;
}

// How the text of a span or of a code block is shown.
export type InlineText = (text: string, kind: Span['kind']) => ReactNode;

function Spans({ text, inline }: { text: string; inline: InlineText }) {
  const spans: Span[] = useMemo(() => parseSpans(text), [text]);
  return (
    <>
      {spans.map((span, index) => {
        const shown = inline(span.text, span.kind);
        if (span.kind === 'strong') return <strong key={index}>{shown}</strong>;
        if (span.kind === 'emphasis') return <em key={index}>{shown}</em>;
        if (span.kind === 'code') return <code key={index}>{shown}</code>;
        return <Fragment key={index}>{shown}</Fragment>;
      })}
    </>
  );
}

// One parsed block. With `actions` (message text) code blocks and copy-ready
// quotes carry their copy buttons; without (a document) they stand bare.
export function MarkdownBlock({ block, inline, actions }: { block: Block; inline: InlineText; actions?: { copyCode: boolean } }) {
  switch (block.kind) {
    case 'paragraph':
      return (
        <p>
          <Spans text={block.text} inline={inline} />
        </p>
      );
    case 'heading':
      return block.level === 2 ? (
        <h2>
          <Spans text={block.text} inline={inline} />
        </h2>
      ) : (
        <h3>
          <Spans text={block.text} inline={inline} />
        </h3>
      );
    case 'code': {
      const code = (
        <pre data-language={block.language}>
          <code>{inline(block.text, 'code')}</code>
        </pre>
      );
      if (!actions) return code;
      return (
        <div className="code-block">
          {actions.copyCode && <CopyActionButton text={block.text} labels={CODE_COPY} />}
          {code}
        </div>
      );
    }
    case 'table':
      return (
        <div className="table-scroll">
          <table>
            <thead>
              <tr>
                {block.headers.map((cell, index) => (
                  <th key={index} scope="col" style={{ textAlign: block.alignments[index] }}>
                    <Spans text={cell} inline={inline} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, index) => (
                    <td key={index} style={{ textAlign: block.alignments[index] }}>
                      <Spans text={cell} inline={inline} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'copy_ready_quote': {
      const quote = (
        <blockquote>
          {block.paragraphs.map((paragraph, index) => (
            <p key={index}>
              <Spans text={paragraph} inline={inline} />
            </p>
          ))}
        </blockquote>
      );
      if (!actions) return quote;
      return (
        <div className="copy-ready-quote">
          {quote}
          <CopyActionButton text={block.copyText} labels={DRAFT_COPY} visibleLabel="Copy text" />
        </div>
      );
    }
    case 'unordered_list':
    case 'ordered_list': {
      const items = block.items.map((item, index) => (
        <li key={index}>
          <Spans text={item} inline={inline} />
        </li>
      ));
      return block.kind === 'unordered_list' ? <ul>{items}</ul> : <ol>{items}</ol>;
    }
  }
}

export function MessageText({ text, basePath, onLocalReference, preserveLineBreaks = false, copyCode = false, search }: MessageTextProps) {
  const blocks = useMemo(() => parseBlocks(text, preserveLineBreaks), [text, preserveLineBreaks]);
  // Emphasis is highlighted; other text also links URLs and confirmed local paths.
  const inline: InlineText = (text, kind) =>
    kind === 'strong' || kind === 'emphasis' ? (
      <Highlighted text={text} search={search} />
    ) : (
      <LocalReferenceText text={text} basePath={basePath} onLocalReference={onLocalReference} search={search} />
    );
  return (
    <div className={`message-content${preserveLineBreaks ? ' preserve-line-breaks' : ''}`}>
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} block={block} inline={inline} actions={{ copyCode }} />
      ))}
    </div>
  );
}

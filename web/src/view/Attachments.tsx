// A message's attachments: the files sent with it, which open with the
// system opener, and the context records of earlier builds, shown as
// provenance only.
import { useState } from 'react';
import { useShell } from '../ui/ShellContext';
import { isPlainObject } from '../state/text';
import { callVia } from '../shell/commands';

interface FileShown {
  path: string;
  name: string;
  thumbnail?: string;
}

interface ContextShown {
  name: string;
  relativePath: string;
  sizeBytes: number;
  sha256: string;
}

const THUMBNAIL_PREFIX = 'data:image/png;base64,';
const text = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function readAttachments(attachments: unknown[] | undefined): { files: FileShown[]; context: ContextShown[] } {
  const files: FileShown[] = [];
  const context: ContextShown[] = [];
  for (const a of attachments ?? []) {
    if (!isPlainObject(a)) continue;
    if (a.schemaVersion === '0.2.0' && text(a.absolutePath) && text(a.displayName)) {
      const url = isPlainObject(a.thumbnail) ? a.thumbnail.dataUrl : undefined;
      files.push({
        path: a.absolutePath,
        name: a.displayName,
        thumbnail: typeof url === 'string' && url.startsWith(THUMBNAIL_PREFIX) ? url : undefined,
      });
    } else if (
      a.schemaVersion === '0.1.0' &&
      text(a.displayName) &&
      text(a.relativePath) &&
      text(a.sha256) &&
      Number.isInteger(a.sizeBytes)
    ) {
      context.push({ name: a.displayName, relativePath: a.relativePath, sizeBytes: a.sizeBytes as number, sha256: a.sha256 });
    }
  }
  return { files, context };
}

export function MessageAttachments({ attachments }: { attachments: unknown[] | undefined }) {
  const shell = useShell();
  const [failure, setFailure] = useState<string | null>(null);
  const { files, context } = readAttachments(attachments);
  if (files.length === 0 && context.length === 0) return null;
  return (
    <>
      {files.length > 0 && (
        <section className="message-files" aria-label="Files attached">
          <p className="eyebrow">Files attached</p>
          <ul>
            {files.map((f) => (
              <li key={f.path}>
                <button
                  type="button"
                  className="attached-file"
                  title={`Open ${f.path}`}
                  onClick={() => {
                    setFailure(null);
                    callVia(shell, 'open_local_reference', { path: f.path, basePath: null }).catch((error: unknown) => {
                      setFailure(error instanceof Error ? error.message : String(error));
                    });
                  }}
                >
                  {f.thumbnail ? (
                    <img className="attached-thumbnail" src={f.thumbnail} alt="" />
                  ) : (
                    <span className="attached-glyph" aria-hidden="true">
                      ▧
                    </span>
                  )}
                  <span className="attached-name">{f.name}</span> <span className="attached-path muted">{f.path}</span>
                </button>
              </li>
            ))}
          </ul>
          {failure && (
            <p className="notice" role="alert">
              File could not be opened: {failure}
            </p>
          )}
        </section>
      )}
      {context.length > 0 && (
        <section className="message-context" aria-label="Attached context">
          <p className="eyebrow">Attached context</p>
          <ul>
            {context.map((c) => (
              <li key={`${c.relativePath}-${c.sha256}`}>
                <span className="attached-name">{c.name}</span>
                <span className="attached-path muted">
                  {c.relativePath} · {c.sizeBytes} bytes · {c.sha256.slice(0, 12)}…
                </span>
              </li>
            ))}
          </ul>
          <p className="muted">Historical snapshot provenance — no current file authority.</p>
        </section>
      )}
    </>
  );
}

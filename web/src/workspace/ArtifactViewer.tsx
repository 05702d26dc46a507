// The viewer column of the workspace browser: the selected artifact's
// content, or why it has none, with its metadata and "Open file".
import type { AdmissionSlots } from './admissionSlots';
import { KindIcon } from './ArtifactIcon';
import { DocumentMarkdown } from './DocumentMarkdown';
import { kindLabel, reasonText, sizeLabel, type DocNode } from './documentation';
import type { Preview } from './useWorkspaceTree';

const formatTime = (ms: number) => new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function Metadata({
  path,
  node,
  sizeBytes,
  modifiedAt,
}: {
  path: string;
  node: Pick<DocNode, 'kind' | 'previewKind'>;
  sizeBytes?: number;
  modifiedAt?: number;
}) {
  return (
    <dl className="artifact-metadata" aria-label="Artifact metadata">
      <dt>Path</dt>
      <dd>{path}</dd>
      <dt>Kind</dt>
      <dd>{kindLabel(node)}</dd>
      {sizeBytes !== undefined && (
        <>
          <dt>Size</dt>
          <dd>{sizeLabel(sizeBytes)}</dd>
        </>
      )}
      {modifiedAt !== undefined && (
        <>
          <dt>Modified</dt>
          <dd>{formatTime(modifiedAt)}</dd>
        </>
      )}
    </dl>
  );
}

export function Viewer({
  preview,
  node,
  admission,
  openFailure,
  onOpen,
}: {
  preview: Preview;
  node: DocNode | undefined;
  admission?: AdmissionSlots;
  openFailure: string | null;
  onOpen(path: string): void;
}) {
  if (preview.kind === 'idle')
    return (
      <div className="browser-state viewer">
        <strong>Select an artifact</strong>
        <p className="muted">Content, details, and metadata will appear here.</p>
      </div>
    );
  if (preview.kind === 'loading')
    return (
      <div className="browser-state viewer" role="status">
        <strong>Reading artifact</strong>
        <p className="muted">{preview.path}</p>
      </div>
    );
  if (preview.kind === 'error')
    return (
      <div className="browser-state viewer" role="alert">
        <strong>Artifact unavailable</strong>
        <p>{preview.message}</p>
      </div>
    );
  const path = preview.kind === 'ready' ? preview.content.relativePath : preview.path;
  const name = node?.name ?? path.split('/').pop() ?? path;
  const shape = node ?? {
    kind: 'file' as const,
    previewKind: preview.kind === 'ready' ? preview.content.previewKind : ('unavailable' as const),
    name,
  };
  const isFile = shape.kind === 'file';
  const sizeBytes = preview.kind === 'ready' ? (preview.content.sizeBytes ?? node?.sizeBytes) : preview.sizeBytes;
  const modifiedAt = preview.kind === 'ready' ? (preview.content.modifiedAt ?? node?.modifiedAt) : preview.modifiedAt;
  return (
    <article className="artifact-viewer" aria-label={preview.kind === 'ready' ? 'Artifact content' : 'Details and metadata'}>
      <p className="eyebrow">{preview.kind === 'ready' ? 'Artifact content' : 'Details and metadata'}</p>
      <h2 className="artifact-title">
        <KindIcon node={{ kind: shape.kind, name }} />
        {name}
      </h2>
      {isFile && admission?.panel(path)}
      <Metadata path={path} node={shape} sizeBytes={sizeBytes} modifiedAt={modifiedAt} />
      {isFile && (
        <div className="artifact-actions">
          <button type="button" className="secondary-button" onClick={() => onOpen(path)}>
            Open file
          </button>
          {openFailure && (
            <p className="form-error" role="alert">
              {openFailure}
            </p>
          )}
        </div>
      )}
      {preview.kind === 'unavailable' ? (
        <div className="preview-unavailable">
          <strong>Preview unavailable</strong>
          <p>{reasonText(preview.reason)}</p>
        </div>
      ) : preview.content.previewKind === 'markdown' ? (
        <DocumentMarkdown text={preview.content.content} />
      ) : (
        <pre className="document-text">{preview.content.content}</pre>
      )}
    </article>
  );
}

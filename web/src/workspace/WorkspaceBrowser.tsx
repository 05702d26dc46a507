import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import type { Shell } from '../shell';
import { reasonOf } from '../state/log';
import { DocumentMarkdown } from './DocumentMarkdown';
import { artifactKind, kindLabel, reasonText, sizeLabel, visibleRows, type ArtifactKind, type DocNode } from './documentation';
import { useWorkspaceTree, type DocumentNavigationRequest, type Preview, type WorkspaceJourney } from './useWorkspaceTree';
import { callVia } from '../shell/commands';

export type PresenceMarker = 'available' | 'seen_in_conversation' | 'present_now';

// What the context admission map adds to the browser.
export interface AdmissionSlots {
  header: ReactNode;
  field: ReactNode;
  // The territory page shown in place of the viewer, or null.
  territory: ReactNode | null;
  clearTerritory(): void;
  presenceOf(relativePath: string): PresenceMarker;
  panel(relativePath: string): ReactNode;
  marker(presence: PresenceMarker): ReactNode;
}

const ICONS: Record<ArtifactKind, string> = {
  folder: '▸',
  markdown: 'MD',
  pdf: 'PDF',
  text: 'TXT',
  image: '▣',
  code: '</>',
  data: '{}',
  archive: 'ZIP',
  document: 'DOC',
  file: '≡',
};

function KindIcon({ node, open }: { node: Pick<DocNode, 'kind' | 'name'>; open?: boolean }) {
  const kind = artifactKind(node);
  return (
    <span className={`artifact-icon artifact-${kind}`} aria-hidden="true">
      {kind === 'folder' ? (open ? '▿' : '▹') : ICONS[kind]}
    </span>
  );
}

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

interface MenuState {
  node: DocNode;
  x: number;
  y: number;
  row: HTMLElement;
}

interface BrowserProps {
  shell: Pick<Shell, 'invoke'>;
  journey: WorkspaceJourney;
  navigation: DocumentNavigationRequest | null;
  onNavigationSettled(requestId: number): void;
  admission?: AdmissionSlots;
}

export function WorkspaceBrowser({ shell, journey, navigation, onNavigationSettled, admission }: BrowserProps) {
  const [revealFailure, setRevealFailure] = useState<string | null>(null);
  const [openFailure, setOpenFailure] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const revealTicket = useRef(0);
  const clearTerritory = admission?.clearTerritory;
  const onSelect = useCallback(() => {
    clearTerritory?.();
    setOpenFailure(null);
  }, [clearTerritory]);
  const t = useWorkspaceTree(shell.invoke, journey, navigation, onNavigationSettled, onSelect);

  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    menuRef.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const outside = (event: PointerEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenu(null);
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [menu]);

  const openMenu = (node: DocNode, row: HTMLElement, at?: { x: number; y: number }) => {
    const box = row.getBoundingClientRect();
    setMenu({ node, row, x: at?.x ?? box.left + 12, y: at?.y ?? box.bottom + 4 });
  };

  const reveal = (node: DocNode) => {
    const ticket = ++revealTicket.current;
    setMenu(null);
    setRevealFailure(null);
    callVia(shell, 'reveal_journey_artifact', { journeyId: journey.id, relativePath: node.relativePath }).catch((error: unknown) => {
      if (ticket === revealTicket.current) setRevealFailure(reasonOf(error));
    });
  };

  const openFile = (path: string) => {
    setOpenFailure(null);
    callVia(shell, 'open_journey_document', { journeyId: journey.id, relativePath: path }).catch((error: unknown) =>
      setOpenFailure(reasonOf(error)),
    );
  };

  const treeBusy = t.reloading || t.tree.kind === 'loading';
  return (
    <section className={`workspace-browser${t.previewExpanded ? ' preview-expanded' : ''}`} aria-label="Journey workspace browser">
      {t.message && (
        <p className="browser-notice" role="status">
          {t.message}
        </p>
      )}
      {revealFailure && (
        <p className="form-error" role="alert">
          {revealFailure}
        </p>
      )}
      {admission?.header}
      <div className="browser-columns">
        {!t.previewExpanded && (
          <div className="browser-tree-column">
            {admission?.field}
            <div className="browser-tree-heading">
              <h2>Workspace structure</h2>
              <button
                type="button"
                className="icon-button"
                aria-label="Reload workspace"
                title="Reload workspace"
                disabled={treeBusy}
                onClick={t.reload}
              >
                ↻
              </button>
            </div>
            <p className="muted browser-note">Private and high-volume generated internals are hidden; release bundles remain available.</p>
            {t.reloadFailure && (
              <p className="form-error" role="alert">
                {t.reloadFailure}
              </p>
            )}
            {t.folderFailure && (
              <p className="form-error" role="alert">
                {t.folderFailure}
              </p>
            )}
            {t.reloading && (
              <p className="muted" role="status">
                Reloading workspace…
              </p>
            )}
            <TreeView t={t} admission={admission} onMenu={openMenu} />
          </div>
        )}
        <div className="browser-viewer-column">
          <button
            type="button"
            className="secondary-button preview-toggle"
            aria-pressed={t.previewExpanded}
            onClick={() => t.setPreviewExpanded(!t.previewExpanded)}
          >
            {t.previewExpanded ? 'Show workspace tree' : 'Expand preview'}
          </button>
          {admission?.territory ?? (
            <Viewer preview={t.preview} node={t.selectedNode} admission={admission} openFailure={openFailure} onOpen={openFile} />
          )}
        </div>
      </div>
      {menu && (
        <div
          ref={menuRef}
          className="menu artifact-menu"
          role="menu"
          aria-label={`${menu.node.name} options`}
          style={{ position: 'fixed', left: menu.x, top: menu.y }}
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              const row = menu.row;
              setMenu(null);
              row.focus();
            }
          }}
        >
          <button type="button" role="menuitem" onClick={() => reveal(menu.node)}>
            {menu.node.kind === 'folder' ? 'Reveal Folder...' : 'Reveal File...'}
          </button>
        </div>
      )}
    </section>
  );
}

type Tree = ReturnType<typeof useWorkspaceTree>;

function TreeView({
  t,
  admission,
  onMenu,
}: {
  t: Tree;
  admission?: AdmissionSlots;
  onMenu(node: DocNode, row: HTMLElement, at?: { x: number; y: number }): void;
}) {
  const { tree } = t;
  if (tree.kind === 'loading')
    return (
      <div className="browser-state" role="status">
        <strong>Reading Journey workspace</strong>
        <p className="muted">Loading the bounded Journey hierarchy…</p>
      </div>
    );
  if (tree.kind === 'error')
    return (
      <div className="browser-state" role="alert">
        <strong>Workspace unavailable</strong>
        <p>{tree.message}</p>
      </div>
    );
  if (tree.kind === 'empty')
    return (
      <div className="browser-state">
        <strong>This Journey workspace is empty</strong>
        <p className="muted">Artifacts will appear here when the Journey has material to project.</p>
      </div>
    );
  const rows = visibleRows(tree.items, t.expanded);
  return (
    <div className="browser-tree">
      <div className="tree-root-row">
        <span className="artifact-icon artifact-folder" aria-hidden="true">
          ▿
        </span>
        <span>{tree.rootLabel}</span>
      </div>
      <ul className="tree-rows" aria-label="Journey workspace">
        {rows.map(({ node, depth }) => {
          const open = t.expanded.has(node.relativePath);
          const loading = t.loadingFolders.has(node.relativePath);
          const presence = node.kind === 'file' ? (admission?.presenceOf(node.relativePath) ?? 'available') : null;
          return (
            <li key={node.relativePath} style={{ paddingInlineStart: `${depth * 16}px` }}>
              <div className={`tree-row${t.selected === node.relativePath ? ' is-selected' : ''}`} data-path={node.relativePath}>
                {node.kind === 'folder' ? (
                  <button
                    type="button"
                    className="tree-toggle"
                    aria-label={`${open ? 'Collapse' : 'Expand'} ${node.name}`}
                    aria-expanded={open}
                    onClick={() => t.toggle(node)}
                  >
                    {open ? '▾' : '›'}
                  </button>
                ) : (
                  <span className="tree-toggle-space" aria-hidden="true" />
                )}
                <button
                  type="button"
                  className="tree-select"
                  title={node.relativePath}
                  aria-current={t.selected === node.relativePath ? 'true' : undefined}
                  onClick={() => t.select(node)}
                  onContextMenu={(event) => {
                    event.preventDefault();
                    onMenu(node, event.currentTarget, { x: event.clientX, y: event.clientY });
                  }}
                  onKeyDown={(event) => {
                    if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                      event.preventDefault();
                      onMenu(node, event.currentTarget);
                    }
                  }}
                >
                  <KindIcon node={node} open={open} />
                  <span className="tree-name">{node.name}</span>
                  {presence && admission && admission.marker(presence)}
                </button>
              </div>
              {loading && (
                <p className="muted tree-loading" role="status" style={{ paddingInlineStart: '32px' }}>
                  Loading {node.name}…
                </p>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function Viewer({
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

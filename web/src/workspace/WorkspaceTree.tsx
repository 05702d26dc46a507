// The tree column of the workspace browser: the loading, failed and empty
// states, else the visible rows of the expanded folders with their
// presence markers and the context menu's keys.
import type { AdmissionSlots } from './admissionSlots';
import { KindIcon } from './ArtifactIcon';
import { visibleRows, type DocNode } from './documentation';
import type { useWorkspaceTree } from './useWorkspaceTree';

type Tree = ReturnType<typeof useWorkspaceTree>;

export function TreeView({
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

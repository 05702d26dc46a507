// The Journey workspace browser: the tree of its artifacts, the viewer of
// the selected one and an artifact's menu, with what the admission map adds.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import { reasonOf } from '../state/log';
import type { AdmissionSlots } from './admissionSlots';
import { Viewer } from './ArtifactViewer';
import type { DocNode } from './documentation';
import { useWorkspaceTree, type DocumentNavigationRequest, type WorkspaceJourney } from './useWorkspaceTree';
import { TreeView } from './WorkspaceTree';
import { callVia } from '../shell/commands';

export type { AdmissionSlots, PresenceMarker } from './admissionSlots';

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

// The browser's tree of the Journey workspace, read level by level through
// the core: first loads and reloads by generation, lazy folders, the
// selection and its preview, and the conversation's navigation requests.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import {
  ancestorsOf,
  childrenPending,
  depthOf,
  findNode,
  readContent,
  readTree,
  splice,
  type DocContent,
  type DocNode,
} from './documentation';
import { callWith } from '../shell/commands';

export type TreeState =
  | { kind: 'loading' }
  | { kind: 'error'; message: string }
  | { kind: 'empty'; rootLabel: string }
  | { kind: 'ready'; rootLabel: string; items: DocNode[] };

export type Preview =
  | { kind: 'idle' }
  | { kind: 'loading'; path: string }
  | { kind: 'ready'; content: Extract<DocContent, { status: 'ready' }> }
  | { kind: 'unavailable'; path: string; reason: string; sizeBytes?: number; modifiedAt?: number }
  | { kind: 'error'; path: string; message: string };

export interface DocumentNavigationRequest {
  journeyId: string;
  relativePath: string;
  requestId: number;
  expandPreview: boolean;
}

export interface WorkspaceJourney {
  id: string;
  name: string;
}

export const SELECTION_GONE = 'The previously selected artifact is no longer present.';
export const RELOAD_FAILED = 'The Journey workspace could not be reloaded. The last successful tree is still shown.';
export const LINK_NOT_VISIBLE = 'The linked Journey document is not visible in the bounded Artifacts workspace.';
export const LINK_FAILED = 'The linked Journey document could not be loaded within the bounded Artifacts workspace.';
export const READ_FAILED = 'This document could not be read within the bounded workspace.';
export const firstLoadFailed = (name: string) => `${name}'s bounded workspace read could not be completed.`;
export const folderFailed = (path: string) => `Could not load ${path}. Already loaded artifacts remain available.`;

type Invoke = Shell['invoke'];

async function listLevel(invoke: Invoke, journeyId: string, relativePath?: string) {
  return readTree(
    await callWith(invoke, 'list_journey_documentation', relativePath === undefined ? { journeyId } : { journeyId, relativePath }),
  );
}

export function useWorkspaceTree(
  invoke: Invoke,
  journey: WorkspaceJourney,
  navigation: DocumentNavigationRequest | null,
  onNavigationSettled: (requestId: number) => void,
  onSelect: () => void,
) {
  const [tree, setTree] = useState<TreeState>({ kind: 'loading' });
  const [reloading, setReloading] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [loadingFolders, setLoadingFolders] = useState<Set<string>>(() => new Set());
  const [selected, setSelected] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview>({ kind: 'idle' });
  const [message, setMessage] = useState<string | null>(null);
  const [reloadFailure, setReloadFailure] = useState<string | null>(null);
  const [folderFailure, setFolderFailure] = useState<string | null>(null);
  const [previewExpanded, setPreviewExpanded] = useState(false);

  const generation = useRef(0);
  const selection = useRef(0);
  const toggles = useRef(new Map<string, number>());
  const state = useRef({ tree, expanded, selected });
  state.current = { tree, expanded, selected };

  const readPreview = useCallback(
    (node: DocNode) => {
      const ticket = ++selection.current;
      if (node.kind === 'folder' || node.previewKind === 'unavailable') {
        setPreview({
          kind: 'unavailable',
          path: node.relativePath,
          reason: node.kind === 'folder' ? 'folder' : 'unsupported_type',
          sizeBytes: node.sizeBytes,
          modifiedAt: node.modifiedAt,
        });
        return;
      }
      setPreview({ kind: 'loading', path: node.relativePath });
      callWith(invoke, 'read_journey_document', { journeyId: journey.id, relativePath: node.relativePath })
        .then((answer) => {
          if (ticket !== selection.current) return;
          const content = readContent(answer);
          if (content.status === 'ready') setPreview({ kind: 'ready', content });
          else
            setPreview({
              kind: 'unavailable',
              path: content.relativePath,
              reason: content.reason,
              sizeBytes: content.sizeBytes ?? node.sizeBytes,
              modifiedAt: content.modifiedAt ?? node.modifiedAt,
            });
        })
        .catch(() => {
          if (ticket === selection.current) setPreview({ kind: 'error', path: node.relativePath, message: READ_FAILED });
        });
    },
    [invoke, journey.id],
  );

  const select = useCallback(
    (node: DocNode) => {
      setSelected(node.relativePath);
      setMessage(null);
      onSelect();
      readPreview(node);
    },
    [readPreview, onSelect],
  );

  const load = useCallback(
    async (first: boolean) => {
      const ticket = ++generation.current;
      toggles.current.clear();
      setLoadingFolders(new Set());
      if (first) {
        setTree({ kind: 'loading' });
        setExpanded(new Set());
        setSelected(null);
        selection.current += 1;
        setPreview({ kind: 'idle' });
        setMessage(null);
        setReloadFailure(null);
        setFolderFailure(null);
      } else {
        setReloading(true);
        setReloadFailure(null);
      }
      try {
        const root = await listLevel(invoke, journey.id);
        let items = root.items;
        const keep = first ? [] : [...state.current.expanded].sort((a, b) => depthOf(a) - depthOf(b));
        for (const path of keep) {
          const folder = findNode(items, path);
          if (!folder || folder.kind !== 'folder') continue;
          items = splice(items, path, (await listLevel(invoke, journey.id, path)).items);
        }
        if (ticket !== generation.current) return;
        setTree(
          root.status === 'empty' && items.length === 0
            ? { kind: 'empty', rootLabel: root.rootLabel }
            : { kind: 'ready', rootLabel: root.rootLabel, items },
        );
        setExpanded(new Set(keep.filter((path) => findNode(items, path)?.kind === 'folder')));
        const chosen = state.current.selected;
        if (!first && chosen !== null) {
          const node = findNode(items, chosen);
          if (node) readPreview(node);
          else {
            setSelected(null);
            selection.current += 1;
            setPreview({ kind: 'idle' });
            setMessage(SELECTION_GONE);
          }
        }
      } catch {
        if (ticket !== generation.current) return;
        if (first) setTree({ kind: 'error', message: firstLoadFailed(journey.name) });
        else setReloadFailure(RELOAD_FAILED);
      } finally {
        if (ticket === generation.current) setReloading(false);
      }
    },
    [invoke, journey.id, journey.name, readPreview],
  );

  // A first load on entering and whenever the Journey changes; a reload
  // when only its name changes.
  const loadedFor = useRef<string | null>(null);
  useEffect(() => {
    const first = loadedFor.current !== journey.id;
    loadedFor.current = journey.id;
    void load(first);
  }, [journey.id, journey.name, load]);

  const toggle = useCallback(
    (node: DocNode) => {
      const count = (toggles.current.get(node.relativePath) ?? 0) + 1;
      toggles.current.set(node.relativePath, count);
      const open = !state.current.expanded.has(node.relativePath);
      setExpanded((current) => {
        const next = new Set(current);
        if (open) next.add(node.relativePath);
        else next.delete(node.relativePath);
        return next;
      });
      if (!open || !childrenPending(node)) return;
      const ticket = generation.current;
      setFolderFailure(null);
      setLoadingFolders((current) => new Set(current).add(node.relativePath));
      const done = () =>
        setLoadingFolders((current) => {
          const next = new Set(current);
          next.delete(node.relativePath);
          return next;
        });
      listLevel(invoke, journey.id, node.relativePath)
        .then((level) => {
          if (ticket !== generation.current || toggles.current.get(node.relativePath) !== count) return;
          setTree((current) =>
            current.kind === 'ready' ? { ...current, items: splice(current.items, node.relativePath, level.items) } : current,
          );
        })
        .catch(() => {
          if (ticket === generation.current && toggles.current.get(node.relativePath) === count)
            setFolderFailure(folderFailed(node.relativePath));
        })
        .finally(() => {
          if (ticket === generation.current) done();
        });
    },
    [invoke, journey.id],
  );

  // A pending request for this Journey, once the tree is ready: list the
  // unloaded ancestors, then select the file.
  const working = useRef<number | null>(null);
  useEffect(() => {
    if (!navigation || navigation.journeyId !== journey.id || tree.kind !== 'ready' || reloading) return;
    if (working.current === navigation.requestId) return;
    working.current = navigation.requestId;
    const ticket = generation.current;
    const request = navigation;
    void (async () => {
      let items = tree.items;
      try {
        const ancestors = ancestorsOf(request.relativePath);
        for (const path of ancestors) {
          const folder = findNode(items, path);
          if (!folder || folder.kind !== 'folder') break;
          if (childrenPending(folder)) items = splice(items, path, (await listLevel(invoke, journey.id, path)).items);
        }
        if (ticket !== generation.current) {
          working.current = null;
          return;
        }
        setTree({ ...tree, items });
        const target = findNode(items, request.relativePath);
        if (!target || target.kind !== 'file') setMessage(LINK_NOT_VISIBLE);
        else {
          setExpanded((current) => new Set([...current, ...ancestors]));
          if (request.expandPreview) setPreviewExpanded(true);
          setSelected(target.relativePath);
          onSelect();
          readPreview(target);
          setMessage(null);
        }
      } catch {
        if (ticket !== generation.current) {
          working.current = null;
          return;
        }
        setMessage(LINK_FAILED);
      }
      onNavigationSettled(request.requestId);
    })();
  }, [navigation, journey.id, tree, reloading, invoke, readPreview, onNavigationSettled, onSelect]);

  const selectedNode = tree.kind === 'ready' && selected !== null ? findNode(tree.items, selected) : undefined;
  return {
    tree,
    reloading,
    expanded,
    loadingFolders,
    selected,
    selectedNode,
    preview,
    message,
    reloadFailure,
    folderFailure,
    previewExpanded,
    setPreviewExpanded,
    reload: () => void load(false),
    toggle,
    select,
    setMessage,
  };
}

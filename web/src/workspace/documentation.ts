// The Journey workspace as the core lists it: the checks of its nodes,
// trees and document contents, the page's order of a level, the kind of a
// file for its icon, and the tree edits the browser makes.
import { isPlainObject } from '../state/text';

export type PreviewKind = 'markdown' | 'text' | 'unavailable';

export interface DocNode {
  relativePath: string;
  name: string;
  kind: 'folder' | 'file';
  previewKind: PreviewKind;
  children: DocNode[];
  sizeBytes?: number;
  modifiedAt?: number;
  childrenLoaded?: boolean;
}

export interface DocTree {
  status: 'ready' | 'empty';
  rootLabel: string;
  items: DocNode[];
}

export type DocContent =
  | { status: 'ready'; previewKind: 'markdown' | 'text'; content: string; relativePath: string; sizeBytes?: number; modifiedAt?: number }
  | { status: 'unavailable'; previewKind: 'unavailable'; reason: string; relativePath: string; sizeBytes?: number; modifiedAt?: number };

export const NODE_INVALID = 'Journey documentation node is invalid.';
export const PAYLOAD_INVALID = 'Journey documentation payload is invalid.';
export const TREE_INVALID = 'Journey documentation tree is invalid.';
export const CONTENT_INVALID = 'Journey document content is invalid.';

// Non-empty, relative, without a drive letter, and every component (split
// at "/" or "\") non-empty and neither "." nor "..".
export function isWorkspaceRelativePath(path: unknown): path is string {
  if (typeof path !== 'string' || path === '') return false;
  if (path.startsWith('/') || path.startsWith('\\') || /^[A-Za-z]:/u.test(path)) return false;
  return path.split(/[/\\]/u).every((part) => part !== '' && part !== '.' && part !== '..');
}

const PREVIEW_KINDS = new Set(['markdown', 'text', 'unavailable']);

function metric(value: unknown): number | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) throw new Error(PAYLOAD_INVALID);
  return value;
}

export function readNode(value: unknown): DocNode {
  if (!isPlainObject(value)) throw new Error(NODE_INVALID);
  const { relativePath, name, kind, previewKind, children, childrenLoaded } = value;
  if (!isWorkspaceRelativePath(relativePath)) throw new Error(NODE_INVALID);
  if (typeof name !== 'string' || name.trim() === '') throw new Error(NODE_INVALID);
  if (kind !== 'folder' && kind !== 'file') throw new Error(NODE_INVALID);
  if (typeof previewKind !== 'string' || !PREVIEW_KINDS.has(previewKind)) throw new Error(NODE_INVALID);
  if (!Array.isArray(children)) throw new Error(NODE_INVALID);
  if (childrenLoaded !== undefined && typeof childrenLoaded !== 'boolean') throw new Error(NODE_INVALID);
  if (kind === 'file' && (children.length > 0 || childrenLoaded === false)) throw new Error(NODE_INVALID);
  if (childrenLoaded === false && children.length > 0) throw new Error(NODE_INVALID);
  const node: DocNode = { relativePath, name, kind, previewKind: previewKind as PreviewKind, children: children.map(readNode) };
  const sizeBytes = metric(value.sizeBytes);
  const modifiedAt = metric(value.modifiedAt);
  if (sizeBytes !== undefined) node.sizeBytes = sizeBytes;
  if (modifiedAt !== undefined) node.modifiedAt = modifiedAt;
  if (childrenLoaded !== undefined) node.childrenLoaded = childrenLoaded;
  return node;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

// Folders before files, then by name, case- and accent-insensitively.
export function sortLevel(nodes: DocNode[]): DocNode[] {
  return [...nodes]
    .sort((a, b) => (a.kind === b.kind ? collator.compare(a.name, b.name) : a.kind === 'folder' ? -1 : 1))
    .map((node) => (node.children.length > 0 ? { ...node, children: sortLevel(node.children) } : node));
}

export function readTree(value: unknown): DocTree {
  if (!isPlainObject(value)) throw new Error(TREE_INVALID);
  const { status, rootLabel, items } = value;
  if ((status !== 'ready' && status !== 'empty') || typeof rootLabel !== 'string' || !Array.isArray(items)) {
    throw new Error(TREE_INVALID);
  }
  return { status, rootLabel, items: sortLevel(items.map(readNode)) };
}

export function readContent(value: unknown): DocContent {
  if (!isPlainObject(value)) throw new Error(CONTENT_INVALID);
  const { status, previewKind, relativePath } = value;
  if (typeof relativePath !== 'string') throw new Error(CONTENT_INVALID);
  let sizeBytes: number | undefined;
  let modifiedAt: number | undefined;
  try {
    sizeBytes = metric(value.sizeBytes);
    modifiedAt = metric(value.modifiedAt);
  } catch {
    throw new Error(CONTENT_INVALID);
  }
  const extra = { ...(sizeBytes !== undefined ? { sizeBytes } : {}), ...(modifiedAt !== undefined ? { modifiedAt } : {}) };
  if (status === 'ready' && (previewKind === 'markdown' || previewKind === 'text') && typeof value.content === 'string') {
    return { status, previewKind, content: value.content, relativePath, ...extra };
  }
  if (status === 'unavailable' && previewKind === 'unavailable' && typeof value.reason === 'string' && value.reason !== '') {
    return { status, previewKind, reason: value.reason, relativePath, ...extra };
  }
  throw new Error(CONTENT_INVALID);
}

export const REASON_TEXTS: Record<string, string> = {
  folder: 'Folders provide structure and metadata rather than document content.',
  unsupported_type: 'Unsupported document type',
  oversized: 'This document exceeds the 1 MiB preview limit.',
  invalid_utf8: 'This document is not valid UTF-8 text.',
};

export function reasonText(reason: string): string {
  return REASON_TEXTS[reason] ?? 'This item does not expose textual preview content.';
}

export type ArtifactKind = 'folder' | 'markdown' | 'pdf' | 'text' | 'image' | 'code' | 'data' | 'archive' | 'document' | 'file';

const EXTENSIONS: [ArtifactKind, string[]][] = [
  ['markdown', ['md', 'markdown']],
  ['pdf', ['pdf']],
  ['text', ['txt', 'log']],
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg']],
  ['code', ['ts', 'tsx', 'js', 'jsx', 'py', 'rs', 'go', 'java', 'rb', 'sh', 'css', 'html']],
  ['data', ['json', 'yaml', 'yml', 'toml', 'csv', 'xml']],
  ['archive', ['zip', 'tar', 'gz', 'tgz', 'rar', '7z']],
  ['document', ['doc', 'docx', 'odt', 'rtf', 'xls', 'xlsx', 'ppt', 'pptx']],
];

export function artifactKind(node: Pick<DocNode, 'kind' | 'name'>): ArtifactKind {
  if (node.kind === 'folder') return 'folder';
  const lower = node.name.toLowerCase();
  if (lower.endsWith('.tar.gz')) return 'archive';
  const dot = lower.lastIndexOf('.');
  if (dot < 0) return 'file';
  const extension = lower.slice(dot + 1);
  return EXTENSIONS.find(([, list]) => list.includes(extension))?.[0] ?? 'file';
}

export function sizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function kindLabel(node: Pick<DocNode, 'kind' | 'previewKind'>): string {
  if (node.kind === 'folder') return 'Folder';
  if (node.previewKind === 'markdown') return 'Markdown';
  if (node.previewKind === 'text') return 'Text';
  return 'File';
}

export function depthOf(path: string): number {
  return path.split(/[/\\]/u).length;
}

export function findNode(nodes: readonly DocNode[], path: string): DocNode | undefined {
  for (const node of nodes) {
    if (node.relativePath === path) return node;
    if (node.kind === 'folder' && path.startsWith(`${node.relativePath}/`)) {
      const found = findNode(node.children, path);
      if (found) return found;
    }
  }
  return undefined;
}

// The tree with `children` spliced into the folder at `path` (marked
// loaded); unchanged when there is no such folder.
export function splice(nodes: readonly DocNode[], path: string, children: DocNode[]): DocNode[] {
  return nodes.map((node) => {
    if (node.kind !== 'folder') return node;
    if (node.relativePath === path) return { ...node, children: sortLevel(children), childrenLoaded: true };
    if (path.startsWith(`${node.relativePath}/`)) return { ...node, children: splice(node.children, path, children) };
    return node;
  });
}

// The folders above `path`, from the top.
export function ancestorsOf(path: string): string[] {
  const parts = path.split('/');
  return parts.slice(0, -1).map((_, i) => parts.slice(0, i + 1).join('/'));
}

export const childrenPending = (node: DocNode) => node.kind === 'folder' && node.childrenLoaded === false;

// The rows shown: each node followed by its children while expanded.
export function visibleRows(nodes: readonly DocNode[], expanded: ReadonlySet<string>, depth = 0): { node: DocNode; depth: number }[] {
  const rows: { node: DocNode; depth: number }[] = [];
  for (const node of nodes) {
    rows.push({ node, depth });
    if (node.kind === 'folder' && expanded.has(node.relativePath)) rows.push(...visibleRows(node.children, expanded, depth + 1));
  }
  return rows;
}

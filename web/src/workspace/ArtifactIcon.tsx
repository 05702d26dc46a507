// The icon of an artifact's kind in the workspace tree and viewer.
import { artifactKind, type ArtifactKind, type DocNode } from './documentation';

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

export function KindIcon({ node, open }: { node: Pick<DocNode, 'kind' | 'name'>; open?: boolean }) {
  const kind = artifactKind(node);
  return (
    <span className={`artifact-icon artifact-${kind}`} aria-hidden="true">
      {kind === 'folder' ? (open ? '▿' : '▹') : ICONS[kind]}
    </span>
  );
}

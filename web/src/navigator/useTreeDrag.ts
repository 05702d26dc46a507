// Dragging one row onto another in the tree view: the row under the drag is
// the drop target; a drop hands the two Journeys to onDrop.
import { useState, type DragEvent } from 'react';

export interface DragHandlers {
  draggable: boolean;
  onDragStart(event: DragEvent): void;
  onDragEnd(): void;
  onDragOver(event: DragEvent): void;
  onDragLeave(): void;
  onDrop(event: DragEvent): void;
}

export function useTreeDrag(input: { tree: boolean; draggable: boolean; onDrop(source: string, target: string): void }): {
  dropTarget: string | null;
  handlersOf(id: string): DragHandlers;
} {
  const [dragging, setDragging] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const handlersOf = (id: string): DragHandlers => ({
    draggable: input.draggable,
    onDragStart: (event) => {
      setDragging(id);
      event.dataTransfer.setData('text/plain', id);
      event.dataTransfer.effectAllowed = 'move';
    },
    onDragEnd: () => {
      setDragging(null);
      setDropTarget(null);
    },
    onDragOver: (event) => {
      if (!dragging || dragging === id || !input.tree) return;
      event.preventDefault();
      setDropTarget(id);
    },
    onDragLeave: () => setDropTarget((t) => (t === id ? null : t)),
    onDrop: (event) => {
      event.preventDefault();
      const source = dragging ?? event.dataTransfer.getData('text/plain');
      setDragging(null);
      setDropTarget(null);
      if (!source || source === id) return;
      input.onDrop(source, id);
    },
  });
  return { dropTarget, handlersOf };
}

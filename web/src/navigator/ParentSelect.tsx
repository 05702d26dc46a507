// A choice of parent Journey: Root or any Journey of the tree, indented by
// depth, but the one excluded (the Journey being moved).
import { flattenJourneys, type JourneyRegistry } from '../state/registry';

export function ParentSelect({
  registry,
  value,
  exclude,
  onChange,
}: {
  registry: JourneyRegistry;
  value: string | null;
  exclude: string | null;
  onChange(id: string | null): void;
}) {
  const entries = flattenJourneys(registry).filter((e) => e.node.id !== exclude);
  return (
    <select value={value ?? ''} onChange={(event) => onChange(event.target.value === '' ? null : event.target.value)}>
      <option value="">Root</option>
      {entries.map((e) => (
        <option key={e.node.id} value={e.node.id}>
          {`${'—'.repeat(e.depth)}${e.depth > 0 ? ' ' : ''}${e.node.name}`}
        </option>
      ))}
    </select>
  );
}

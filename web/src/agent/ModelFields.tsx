// What the model choosers share: the catalog line and the known models as
// options.
import type { AgentSettingsView } from './useAgentSettings';
import { modelKey, unavailableNote, type ModelReference } from './settings';

export function catalogLine(agent: AgentSettingsView): string {
  if (agent.catalogState === 'loading' || agent.catalogState === 'idle') return 'Inspecting the local Pi model catalog…';
  if (agent.catalogState === 'error') return 'Local Pi catalog unavailable; retained configured models remain selectable.';
  return `${agent.catalog.filter((e) => e.available).length} locally available Pi models.`;
}

// The known models as options; those the catalog marks unavailable disabled.
export function ModelOptions({ known, agent }: { known: ModelReference[]; agent: AgentSettingsView }) {
  return (
    <>
      {known.map((ref) => {
        const unavailable = unavailableNote(agent.catalog, ref) !== null;
        return (
          <option key={modelKey(ref)} value={modelKey(ref)} disabled={unavailable}>
            {ref.provider} / {ref.model}
            {unavailable ? ' — unavailable' : ''}
          </option>
        );
      })}
    </>
  );
}

export function ThinkingOptions({ levels }: { levels: readonly string[] }) {
  return (
    <>
      {levels.map((level) => (
        <option key={level} value={level}>
          {level}
        </option>
      ))}
    </>
  );
}

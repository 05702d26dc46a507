// The full selector of a conversation's agent profile: a model and a
// thinking level, each inherited or set, saved for the conversation alone or
// for its Journey.
import { useState } from 'react';
import { Dialog } from '../ui/Dialog';
import './agent.css';
import { catalogLine, ModelOptions, ThinkingOptions } from './ModelFields';
import {
  knownModels,
  modelKey,
  parseModelKey,
  resolveChoice,
  supportsThinking,
  thinkingOptions,
  unavailableNote,
  type ModelReference,
  type Override,
  type ResolvedChoice,
  type ThinkingLevel,
} from './settings';
import type { AgentSettingsView } from './useAgentSettings';

export const INHERIT = 'inherit';

interface ModelSelectorDialogProps {
  agent: AgentSettingsView;
  journey: { id: string; name: string };
  threadId: string | null;
  onClose(): void;
}

const profileLine = (c: ResolvedChoice) => `${c.model.provider}/${c.model.model} · ${c.thinkingLevel}`;

// The fields' values as an override: what is "inherit" is left out.
export function overrideOf(modelField: string, thinkingField: string): Override {
  return {
    ...(modelField === INHERIT ? {} : { model: parseModelKey(modelField) }),
    ...(thinkingField === INHERIT ? {} : { thinkingLevel: thinkingField as ThinkingLevel }),
  };
}

// A model without thinking turns a set level other than "pi-default" or
// "off" into "off".
export function thinkingAfterModel(agent: AgentSettingsView, modelField: string, thinkingField: string): string {
  if (modelField === INHERIT || [INHERIT, 'pi-default', 'off'].includes(thinkingField)) return thinkingField;
  return supportsThinking(agent.catalog, parseModelKey(modelField)) ? thinkingField : 'off';
}

export function ModelSelectorDialog({ agent, journey, threadId, onClose }: ModelSelectorDialogProps) {
  const effective = resolveChoice(agent.settings, journey.id, threadId);
  const journeyChoice = resolveChoice(agent.settings, journey.id, threadId, false);
  const globalChoice = resolveChoice(agent.settings, '', null, false);
  const [modelField, setModelField] = useState(effective.modelSource === 'global' ? INHERIT : modelKey(effective.model));
  const [thinkingField, setThinkingField] = useState<string>(effective.thinkingSource === 'global' ? INHERIT : effective.thinkingLevel);
  // A refused choice shows the settings' sentence.
  const [refused, setRefused] = useState(false);
  const saving = agent.state === 'saving';

  const journeyModels = Object.values(agent.settings.journeyOverrides).flatMap((o) => (o.model ? [o.model] : []));
  const known = knownModels(agent.catalog, [globalChoice.model, effective.model, ...journeyModels]);
  const shownModel: ModelReference = modelField === INHERIT ? globalChoice.model : parseModelKey(modelField);
  const note = unavailableNote(agent.catalog, shownModel);
  const levels = thinkingOptions(agent.catalog, shownModel, thinkingField);

  const choose = async (save: () => Promise<boolean>) => {
    setRefused(false);
    if (await save()) onClose();
    else setRefused(true);
  };
  const override = () => overrideOf(modelField, thinkingField);

  return (
    <Dialog label="Choose agent profile" className="model-selector" onDismiss={saving ? undefined : onClose}>
      <header className="dialog-header">
        <div>
          <p className="eyebrow">{journey.name}</p>
          <h2>Choose model and thinking</h2>
        </div>
      </header>
      <p>Save it for this conversation alone, or for every conversation in this Journey that has not chosen its own.</p>
      <div className="field-grid">
        <label className="field">
          <span>Provider and model</span>
          <select
            className="text-field"
            value={modelField}
            disabled={saving}
            onChange={(event) => {
              const next = event.target.value;
              setModelField(next);
              setThinkingField(thinkingAfterModel(agent, next, thinkingField));
            }}
          >
            <option value={INHERIT}>Inherit · do not set here</option>
            <ModelOptions known={known} agent={agent} />
          </select>
        </label>
        <label className="field">
          <span>Thinking level</span>
          <select className="text-field" value={thinkingField} disabled={saving} onChange={(event) => setThinkingField(event.target.value)}>
            <option value={INHERIT}>Inherit · do not set here</option>
            <ThinkingOptions levels={levels} />
          </select>
        </label>
      </div>
      {note && <p className="muted">{note}</p>}
      <p className="muted">
        Journey default · {profileLine(journeyChoice)} · Global default · {profileLine(globalChoice)}
      </p>
      <p className="muted">Changes affect only the next explicit invocation. The current conversation and generation remain unchanged.</p>
      {refused && (
        <p className="form-error" role="alert">
          {agent.message ?? 'The agent profile was not saved.'}
        </p>
      )}
      <div className="dialog-actions">
        <button
          type="button"
          className="primary-button"
          disabled={saving}
          onClick={() =>
            void choose(() => agent.setConversationOverride(journey.id, threadId, override(), 'This conversation now uses its own model.'))
          }
        >
          Use model for this conversation
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={saving}
          onClick={() => void choose(() => agent.setJourneyOverride(journey.id, override(), `Agent profile saved for ${journey.name}.`))}
        >
          Use model for this Journey
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={saving}
          onClick={() => void choose(() => agent.useGlobalDefaults(journey.id, threadId, journey.name))}
        >
          Use global defaults
        </button>
        <button type="button" className="secondary-button" disabled={saving} onClick={onClose}>
          Cancel
        </button>
      </div>
      <p className="muted" role="status">
        {catalogLine(agent)}
      </p>
    </Dialog>
  );
}

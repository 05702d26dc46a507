import type { AgentSettingsView } from '../../agent/useAgentSettings';
import { catalogLine, ModelOptions, ThinkingOptions } from '../../agent/ModelFields';
import {
  defaultAgentSettings,
  INTENT_LIMIT,
  intentIdFor,
  knownModels,
  modelKey,
  parseModelKey,
  supportsThinking,
  THINKING_LEVELS,
  thinkingOptions,
  unavailableNote,
  type ModelIntent,
  type ModelReference,
  type ThinkingLevel,
  writeModelIntents,
} from '../../agent/settings';
import { useState } from 'react';
import type { SettingsWindowProps } from './types';
import { Card } from './Card';

function GlobalDefaults({ agent }: { agent: AgentSettingsView }) {
  const g = agent.settings.globalProfile;
  const [form, setForm] = useState({ key: modelKey(g.model), thinking: g.thinkingLevel as string, mode: g.invocationMode as string });
  const [error, setError] = useState<string | null>(null);
  const known = knownModels(agent.catalog, [
    g.model,
    ...Object.values(agent.settings.journeyOverrides).flatMap((o) => (o.model ? [o.model] : [])),
  ]);
  let chosen: ModelReference | null;
  try {
    chosen = parseModelKey(form.key);
  } catch {
    chosen = null;
  }
  const options = chosen ? thinkingOptions(agent.catalog, chosen, form.thinking) : THINKING_LEVELS;
  const note = chosen ? unavailableNote(agent.catalog, chosen) : null;
  return (
    <Card title="Global defaults">
      <div className="field-grid">
        <label className="field">
          <span>Pi model</span>
          <select
            className="text-field"
            value={form.key}
            onChange={(event) => {
              const key = event.target.value;
              let thinking = form.thinking;
              try {
                if (!supportsThinking(agent.catalog, parseModelKey(key)) && !['pi-default', 'off'].includes(thinking)) thinking = 'off';
              } catch {
                // A key that does not parse is shown below when saving.
              }
              setForm({ ...form, key, thinking });
            }}
          >
            <ModelOptions known={known} agent={agent} />
          </select>
        </label>
        <label className="field">
          <span>Thinking level</span>
          <select className="text-field" value={form.thinking} onChange={(event) => setForm({ ...form, thinking: event.target.value })}>
            <ThinkingOptions levels={options} />
          </select>
        </label>
        <label className="field">
          <span>Invocation mode</span>
          <select className="text-field" value={form.mode} onChange={(event) => setForm({ ...form, mode: event.target.value })}>
            <option value="solvan">Solvan runtime Pi</option>
            <option value="raw">Raw local Pi</option>
          </select>
        </label>
      </div>
      {note && <p className="muted">{note}</p>}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="button-row">
        <button
          type="button"
          className="primary-button"
          disabled={agent.state === 'saving'}
          onClick={() => {
            try {
              const model = parseModelKey(form.key);
              setError(null);
              void agent.saveGlobalProfile({
                model,
                thinkingLevel: form.thinking as ThinkingLevel,
                invocationMode: form.mode as 'solvan' | 'raw',
              });
            } catch (failure) {
              setError(failure instanceof Error ? failure.message : String(failure));
            }
          }}
        >
          Save global defaults
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={agent.state === 'saving'}
          onClick={() => {
            const d = defaultAgentSettings().globalProfile;
            setForm({ key: modelKey(d.model), thinking: d.thinkingLevel, mode: d.invocationMode });
            void agent.restoreDefaults();
          }}
        >
          Restore Quillmar defaults
        </button>
      </div>
      {agent.message && <p role="status">{agent.message}</p>}
      <p className="muted">{catalogLine(agent)}</p>
    </Card>
  );
}

function ModelIntents({ agent }: { agent: AgentSettingsView }) {
  const g = agent.settings.globalProfile;
  const blank = { label: '', key: modelKey(g.model), thinking: 'pi-default' };
  const [form, setForm] = useState(blank);
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const intents = agent.intents;
  const known = knownModels(agent.catalog, [g.model, ...intents.map((i) => i.model)]);
  const full = intents.length >= INTENT_LIMIT && editing === null;
  const save = (next: ModelIntent[]) => void agent.saveIntents(next);
  const move = (index: number, by: number) => {
    const next = [...intents];
    const [item] = next.splice(index, 1);
    next.splice(index + by, 0, item!);
    save(next);
  };
  const submit = () => {
    try {
      const model = parseModelKey(form.key);
      const label = form.label.replace(/\s+/gu, ' ').trim();
      const thinkingLevel = form.thinking as ThinkingLevel;
      const next =
        editing === null
          ? [
              ...intents,
              {
                id: intentIdFor(
                  label,
                  intents.map((i) => i.id),
                ),
                label,
                model,
                thinkingLevel,
              },
            ]
          : intents.map((i) => (i.id === editing ? { ...i, label, model, thinkingLevel } : i));
      writeModelIntents(next);
      setError(null);
      save(next);
      setForm(blank);
      setEditing(null);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };
  let chosen: ModelReference | null;
  try {
    chosen = parseModelKey(form.key);
  } catch {
    chosen = null;
  }
  return (
    <Card title="Model Intents">
      <p className="muted">
        Name the configurations you reach for, in your own words. Each intent binds a model and a thinking level, so choosing one later
        cannot change the pair behind your back.
      </p>
      {intents.length === 0 ? (
        <p className="muted">No intents yet — name your first one below.</p>
      ) : (
        <ul className="intent-list">
          {intents.map((intent, index) => (
            <li key={intent.id}>
              <span className="intent-label">{intent.label}</span>
              <span className="muted">
                {intent.model.provider}/{intent.model.model} · thinking {intent.thinkingLevel}
              </span>
              {unavailableNote(agent.catalog, intent.model) && (
                <span className="muted">{unavailableNote(agent.catalog, intent.model)}</span>
              )}
              <span className="intent-actions">
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Move ${intent.label} up`}
                  disabled={index === 0 || agent.intentsBusy}
                  onClick={() => move(index, -1)}
                >
                  ↑
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Move ${intent.label} down`}
                  disabled={index === intents.length - 1 || agent.intentsBusy}
                  onClick={() => move(index, 1)}
                >
                  ↓
                </button>
                <button
                  type="button"
                  className="secondary-button"
                  onClick={() => {
                    setEditing(intent.id);
                    setForm({ label: intent.label, key: modelKey(intent.model), thinking: intent.thinkingLevel });
                  }}
                >
                  Edit
                </button>
                <button
                  type="button"
                  className="secondary-button"
                  disabled={agent.intentsBusy}
                  onClick={() => {
                    if (editing === intent.id) {
                      setEditing(null);
                      setForm(blank);
                    }
                    save(intents.filter((i) => i.id !== intent.id));
                  }}
                >
                  Remove
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      <fieldset className="intent-form" disabled={full}>
        <div className="field-grid">
          <label className="field">
            <span>Name</span>
            <input
              className="text-field"
              type="text"
              maxLength={80}
              value={form.label}
              onChange={(event) => setForm({ ...form, label: event.target.value })}
            />
          </label>
          <label className="field">
            <span>Model</span>
            <select className="text-field" value={form.key} onChange={(event) => setForm({ ...form, key: event.target.value })}>
              <ModelOptions known={known} agent={agent} />
            </select>
          </label>
          <label className="field">
            <span>Thinking level</span>
            <select className="text-field" value={form.thinking} onChange={(event) => setForm({ ...form, thinking: event.target.value })}>
              {(chosen ? thinkingOptions(agent.catalog, chosen, form.thinking) : THINKING_LEVELS).map((level) => (
                <option key={level} value={level}>
                  {level}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="button-row">
          <button
            type="button"
            className="primary-button"
            disabled={agent.intentsBusy || full || form.label.trim() === ''}
            onClick={submit}
          >
            {editing === null ? 'Add intent' : 'Save intent'}
          </button>
          {editing !== null && (
            <button
              type="button"
              className="secondary-button"
              onClick={() => {
                setEditing(null);
                setForm(blank);
              }}
            >
              Cancel
            </button>
          )}
        </div>
      </fieldset>
      {full && <p className="muted">Model intents reached their limit of {INTENT_LIMIT}. Remove one to add another.</p>}
      {(error ?? agent.intentsError) && (
        <p className="form-error" role="alert">
          {error ?? agent.intentsError}
        </p>
      )}
    </Card>
  );
}

export function ModelsPanel({ agent }: SettingsWindowProps) {
  if (!agent) {
    return (
      <Card title="Models">
        <p className="muted">Agent settings are still being inspected.</p>
      </Card>
    );
  }
  return (
    <>
      <GlobalDefaults agent={agent} />
      <ModelIntents agent={agent} />
    </>
  );
}

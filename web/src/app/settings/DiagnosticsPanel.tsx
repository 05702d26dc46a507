import { useState } from 'react';
import {
  defaultProviderConfig,
  formFromProviderConfig,
  modelFlagsIn,
  providerConfigFromForm,
  providerConfigProblems,
} from '../../state/providerConfig';
import type { SettingsWindowProps } from './types';
import { Card, Terms } from './Card';

function SessionControls({ busy, providerConfig, onProviderConfig, effectiveModel }: SettingsWindowProps) {
  const [form, setForm] = useState(() => formFromProviderConfig(providerConfig));
  const flags = modelFlagsIn(form.args);
  const problems = providerConfigProblems(providerConfigFromForm(form));
  const locked = form.safeTestMode;
  return (
    <Card title="Current session controls">
      {effectiveModel && <p className="muted">Effective model: {effectiveModel}</p>}
      <div className="field-grid">
        <label className="field">
          <span>Command</span>
          <input
            className="text-field"
            type="text"
            value={form.command}
            disabled={locked}
            onChange={(event) => setForm({ ...form, command: event.target.value })}
          />
        </label>
        <label className="field">
          <span>Arguments</span>
          <input
            className="text-field"
            type="text"
            value={form.args}
            disabled={locked}
            onChange={(event) => setForm({ ...form, args: event.target.value })}
          />
        </label>
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={form.useStdin}
          disabled={locked}
          onChange={(event) => setForm({ ...form, useStdin: event.target.checked })}
        />
        Send prompt through stdin
      </label>
      <label className="check">
        <input type="checkbox" checked={form.safeTestMode} onChange={(event) => setForm({ ...form, safeTestMode: event.target.checked })} />
        Safe test mode (cat)
      </label>
      {flags.length > 0 && (
        <p className="note">{flags.join(', ')} typed here will be replaced at send time by the effective model above.</p>
      )}
      {problems.length > 0 && (
        <p className="form-error" role="alert">
          {problems.join(' ')}
        </p>
      )}
      <div className="dialog-actions start">
        <button
          type="button"
          className="primary-button"
          disabled={busy}
          onClick={() => {
            const config = providerConfigFromForm(form);
            onProviderConfig(config);
            setForm(formFromProviderConfig(config));
          }}
        >
          Apply for this session
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={busy}
          onClick={() => {
            const config = defaultProviderConfig();
            onProviderConfig(config);
            setForm(formFromProviderConfig(config));
          }}
        >
          Reset session controls
        </button>
      </div>
      <p className="note">
        Command, arguments, stdin and test mode are never persisted. Provider, model and thinking are owned by the agent profile in Models
        and applied at send time; use this field for other invocation arguments.
      </p>
    </Card>
  );
}

export function DiagnosticsPanel(props: SettingsWindowProps) {
  const value = props.diagnostic.value;
  const badge = value?.channel === 'development' ? 'DEV LAB' : value?.channel === 'evaluation' ? 'EVAL' : null;
  return (
    <>
      <Card title="Runtime channel" titleExtra={badge && <span className="badge">{badge}</span>}>
        {value ? (
          <Terms
            rows={[
              ['Channel', value.channel],
              ['Bundle', value.bundleIdentifier],
              ['App data', value.appDataRoot],
              ['Status', value.status],
              ...(value.message ? ([['Correction', value.message]] as [string, string][]) : []),
            ]}
          />
        ) : (
          <p className="muted">{props.diagnostic.error ?? 'Inspecting the native runtime channel…'}</p>
        )}
      </Card>
      <SessionControls {...props} />
    </>
  );
}

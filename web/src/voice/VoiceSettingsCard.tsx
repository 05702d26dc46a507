// The Settings card of local voice transcription: its status, the model
// picker, the spoken language and installing, switching and removing.
import { VOICE_LANGUAGES, type VoiceLanguageId } from '../state/catalogues';
import { byteSize, modelLabel, progressText } from './voice';
import type { Voice } from './useVoice';
import { ModelPicker } from './VoiceControls';

const BADGES = {
  ready: 'Installed and verified',
  not_installed: 'Not installed',
  damaged: 'Incomplete — remove and install again',
  unsupported: 'Not available on this platform',
} as const;

export function VoiceSettingsCard({
  voice,
  language,
  onLanguage,
}: {
  voice: Voice;
  language: VoiceLanguageId;
  onLanguage(id: VoiceLanguageId): void;
}) {
  const status = voice.status;
  const state = status?.state;
  const sessionBusy = voice.session.kind !== 'idle';
  const busy = voice.installing || voice.removing || sessionBusy;
  const chosen = voice.chosenModel ?? status?.modelId ?? voice.catalog.value?.defaultModel ?? null;
  const switching = state === 'ready' && chosen !== null && chosen !== status?.modelId;
  return (
    <section className="settings-card" aria-label="Local voice transcription">
      <h3>Local voice transcription</h3>
      <p className="muted">Optional speech-to-text component managed by Quillmar. Audio never leaves this computer.</p>
      <p className="voice-status-row">
        Status: <span className={`voice-badge is-${state ?? 'unknown'}`}>{state ? BADGES[state] : 'Checking…'}</span>
      </p>
      {state === 'ready' && status && (
        <dl className="terms">
          <dt>Engine</dt>
          <dd>whisper.cpp {status.componentVersion}</dd>
          <dt>Model</dt>
          <dd>
            {modelLabel(status.modelId!).label} ({status.modelId})
          </dd>
          <dt>Size</dt>
          <dd>{byteSize(status.sizeBytes)}</dd>
          {status.installedAt && (
            <>
              <dt>Installed</dt>
              <dd>{new Date(status.installedAt).toLocaleDateString(undefined, { dateStyle: 'medium' })}</dd>
            </>
          )}
        </dl>
      )}
      {status?.message && <p className="muted">{status.message}</p>}
      {voice.installing && <p role="status">{progressText(voice.progress)}</p>}
      {voice.error && (
        <p className="form-error" role="alert">
          {voice.error}
        </p>
      )}
      {(state === 'ready' || state === 'not_installed') && <ModelPicker voice={voice} disabled={busy} />}
      {state === 'ready' && (
        <label className="field">
          <span>Spoken language</span>
          <select
            className="voice-select"
            value={language}
            disabled={sessionBusy}
            onChange={(event) => onLanguage(event.target.value as VoiceLanguageId)}
          >
            {VOICE_LANGUAGES.map((l) => (
              <option key={l.id} value={l.id}>
                {l.label}
              </option>
            ))}
          </select>
          <span className="muted">
            {language === 'auto'
              ? 'The engine detects the language on every recording, which adds noticeably to the wait.'
              : 'Skips language detection, so transcription finishes sooner. Speaking another language will transcribe incorrectly.'}
          </span>
        </label>
      )}
      {switching && <p className="muted">Switching models downloads the new one and replaces the installed model. The engine is kept.</p>}
      <div className="dialog-actions">
        {(state === 'not_installed' || state === 'damaged') && (
          <button type="button" className="primary-button" disabled={busy || state === 'damaged'} onClick={() => void voice.install()}>
            {voice.installing ? 'Installing…' : 'Install local transcription'}
          </button>
        )}
        {switching && (
          <button type="button" className="primary-button" disabled={busy} onClick={() => void voice.install()}>
            {voice.installing ? 'Installing…' : 'Switch model'}
          </button>
        )}
        {(state === 'ready' || state === 'damaged') && (
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void voice.remove()}>
            {voice.removing ? 'Removing…' : 'Remove local transcription'}
          </button>
        )}
      </div>
    </section>
  );
}

// The Composer's microphone button, the voice session line with the voice
// error and notice, and the install dialog with its model picker.
import { Dialog } from '../ui/Dialog';
import { byteSize, modelLabel, progressText, voiceSentence } from './voice';
import type { Voice, VoiceTarget } from './useVoice';
import { formatElapsed } from './voice';
import './voice.css';

export type MicIntent = 'stop' | 'blocked' | 'record' | 'install' | 'explain';

export function micIntent(voice: Voice, composerBusy: boolean): MicIntent {
  if (voice.session.kind === 'recording') return 'stop';
  if (voice.session.kind !== 'idle' || voice.installing || composerBusy || voice.status === null) return 'blocked';
  if (voice.status.state === 'ready') return 'record';
  if (voice.status.state === 'not_installed') return 'install';
  return 'explain';
}

export function micLabel(voice: Voice, intent: MicIntent): string {
  if (intent === 'stop') return 'Stop recording';
  if (voice.session.kind === 'transcribing') return 'Transcribing…';
  if (voice.session.kind === 'requesting_permission') return 'Waiting for microphone permission';
  if (voice.installing) return 'Installing local transcription';
  if (intent === 'install') return 'Install local transcription';
  if (intent === 'explain') return 'Local transcription needs attention';
  return 'Record a voice prompt';
}

export function MicrophoneButton({
  voice,
  target,
  composerBusy,
  onExplain,
}: {
  voice: Voice;
  target: VoiceTarget | null;
  composerBusy: boolean;
  onExplain(): void;
}) {
  const intent = micIntent(voice, composerBusy);
  const label = micLabel(voice, intent);
  const busy = voice.session.kind === 'transcribing' || voice.session.kind === 'requesting_permission' || voice.installing;
  return (
    <button
      type="button"
      className={`icon-button mic-button${intent === 'stop' ? ' is-recording' : ''}`}
      aria-label={label}
      title={label}
      aria-pressed={intent === 'stop'}
      aria-busy={busy || undefined}
      disabled={intent === 'blocked' || (intent === 'record' && !target)}
      onClick={() => {
        if (intent === 'stop') voice.stop();
        else if (intent === 'record' && target) void voice.start(target);
        else if (intent === 'install') voice.openDialog();
        else if (intent === 'explain') {
          voice.setError(voice.status?.message ?? voiceSentence('voice_component_damaged'));
          onExplain();
        }
      }}
    >
      <svg
        aria-hidden="true"
        viewBox="0 0 24 24"
        width="18"
        height="18"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
      >
        <rect x="9" y="3" width="6" height="11" rx="3" />
        <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
      </svg>
    </button>
  );
}

export function VoiceSessionLine({ voice }: { voice: Voice }) {
  const { session } = voice;
  return (
    <>
      {session.kind !== 'idle' && (
        <div className="voice-session" role="status">
          <span className="live-dot" aria-hidden="true" />
          <span>
            {session.kind === 'recording'
              ? `Recording · ${formatElapsed(voice.elapsed)} · limit 5:00`
              : session.kind === 'transcribing'
                ? 'Transcribing locally…'
                : 'Waiting for microphone permission…'}
          </span>
          <button type="button" className="link-button" onClick={voice.cancel}>
            Cancel
          </button>
        </div>
      )}
      {voice.error && (
        <p className="form-error voice-error" role="alert">
          {voice.error}
        </p>
      )}
      {voice.notice && (
        <p className="composer-notice voice-notice" role="status">
          {voice.notice}
        </p>
      )}
    </>
  );
}

export function ModelPicker({ voice, disabled }: { voice: Voice; disabled: boolean }) {
  const { catalog } = voice;
  if (catalog.state === 'loading' || catalog.state === 'idle') return <p className="muted">Reading the available speech models…</p>;
  if (catalog.state === 'error') {
    return (
      <p className="form-error" role="alert">
        {catalog.error}
      </p>
    );
  }
  if (!catalog.value) return null;
  const chosen = voice.chosenModel ?? catalog.value.defaultModel;
  const detail = modelLabel(chosen).detail;
  return (
    <label className="field">
      <span>Speech model</span>
      <select className="voice-select" value={chosen} disabled={disabled} onChange={(event) => voice.chooseModel(event.target.value)}>
        {catalog.value.models.map((m) => (
          <option key={m.id} value={m.id}>
            {modelLabel(m.id).label} · {byteSize(m.sizeBytes)}
            {m.id === catalog.value!.defaultModel ? ' · recommended' : ''}
          </option>
        ))}
      </select>
      {detail && <span className="muted">{detail}</span>}
    </label>
  );
}

export function VoiceInstallDialog({ voice }: { voice: Voice }) {
  const ready = voice.status?.state === 'ready';
  const close = voice.installing ? undefined : voice.closeDialog;
  return (
    <Dialog label="Install local voice transcription" onDismiss={close}>
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Voice prompt composition</p>
          <h2>{ready ? 'Local transcription is ready' : 'Install local transcription?'}</h2>
        </div>
        <button type="button" className="secondary-button" aria-label="Close" disabled={voice.installing} onClick={voice.closeDialog}>
          ×
        </button>
      </header>
      {ready ? (
        <p>Click the microphone again to start a recording. Nothing was recorded during installation.</p>
      ) : (
        <>
          <p>
            Quillmar downloads a small speech-to-text engine and model, verifies their checksums and keeps them in this app&apos;s data
            folder.
          </p>
          <p>Audio is transcribed on this computer. Recordings are never uploaded and are deleted after each transcription.</p>
          <p>The download is roughly 100 MB and can be removed at any time in Settings → Voice.</p>
          <p>Installing does not turn on the microphone. Recording starts only when you click the microphone afterwards.</p>
          <ModelPicker voice={voice} disabled={voice.installing} />
        </>
      )}
      {(voice.installing || voice.progress) && (
        <p className="voice-progress" role="status">
          {progressText(voice.progress)}
        </p>
      )}
      {voice.error && (
        <p className="form-error" role="alert">
          {voice.error}
        </p>
      )}
      <div className="dialog-actions">
        {ready ? (
          <button type="button" className="primary-button" onClick={voice.closeDialog}>
            Done
          </button>
        ) : (
          <>
            <button type="button" className="secondary-button" disabled={voice.installing} onClick={voice.closeDialog}>
              Not now
            </button>
            <button type="button" className="primary-button" disabled={voice.installing} onClick={() => void voice.install()}>
              {voice.installing ? 'Installing…' : 'Install'}
            </button>
          </>
        )}
      </div>
    </Dialog>
  );
}

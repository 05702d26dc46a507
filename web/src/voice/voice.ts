// Dictation's words: the component status, catalog and transcript as the
// page accepts them, the error sentences, the install progress, the speech
// model labels and the transcript appended to a draft.
import { DRAFT_TEXT_LIMIT } from '../state/drafts';
import { cutUtf16, isPlainObject } from '../state/text';
import { VoiceError } from './wav';

export type ComponentState = 'not_installed' | 'ready' | 'damaged' | 'unsupported';

export interface VoiceStatus {
  state: ComponentState;
  platform: string;
  architecture: string;
  manifestUrl: string;
  componentVersion?: string;
  modelId?: string;
  installedAt?: string;
  message?: string;
  sizeBytes?: number;
}

const filled = (v: unknown): v is string => typeof v === 'string' && v !== '';
const size = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

export function readVoiceStatus(value: unknown): VoiceStatus {
  const fail = () => new VoiceError('voice_component_unavailable');
  if (!isPlainObject(value)) throw fail();
  const states = ['not_installed', 'ready', 'damaged', 'unsupported'];
  if (
    !states.includes(value.state as string) ||
    !filled(value.platform) ||
    !filled(value.architecture) ||
    typeof value.manifestUrl !== 'string'
  )
    throw fail();
  const status: VoiceStatus = {
    state: value.state as ComponentState,
    platform: value.platform,
    architecture: value.architecture,
    manifestUrl: value.manifestUrl,
  };
  for (const key of ['componentVersion', 'modelId', 'installedAt', 'message'] as const) {
    if (value[key] === undefined) continue;
    if (!filled(value[key])) throw fail();
    status[key] = value[key] as string;
  }
  if (value.sizeBytes !== undefined) {
    if (!size(value.sizeBytes)) throw fail();
    status.sizeBytes = value.sizeBytes;
  }
  if (status.state === 'ready' && (!status.componentVersion || !status.modelId || status.sizeBytes === undefined)) throw fail();
  return status;
}

export function unreadableStatus(sentence: string): VoiceStatus {
  return { state: 'unsupported', platform: 'unknown', architecture: 'unknown', manifestUrl: '', message: sentence };
}

export interface VoiceCatalog {
  componentVersion: string;
  defaultModel: string;
  models: Array<{ id: string; sizeBytes: number }>;
}

export function readVoiceCatalog(value: unknown): VoiceCatalog {
  const fail = () => new VoiceError('voice_manifest_invalid');
  if (!isPlainObject(value) || !filled(value.componentVersion) || !filled(value.defaultModel) || !Array.isArray(value.models)) throw fail();
  const models = value.models.map((m) => {
    if (!isPlainObject(m) || !filled(m.id) || !size(m.sizeBytes)) throw fail();
    return { id: m.id, sizeBytes: m.sizeBytes };
  });
  if (!models.some((m) => m.id === value.defaultModel)) throw fail();
  return { componentVersion: value.componentVersion, defaultModel: value.defaultModel, models };
}

export interface Transcript {
  text: string;
  audioSeconds: number;
  durationMs: number;
  modelId: string;
  componentVersion: string;
}

export function readTranscript(value: unknown): Transcript {
  const fail = () => new VoiceError('voice_transcription_failed');
  if (!isPlainObject(value) || typeof value.text !== 'string' || !size(value.audioSeconds) || !size(value.durationMs)) throw fail();
  if (!filled(value.modelId) || !filled(value.componentVersion)) throw fail();
  return {
    text: value.text,
    audioSeconds: value.audioSeconds,
    durationMs: value.durationMs,
    modelId: value.modelId,
    componentVersion: value.componentVersion,
  };
}

export const VOICE_SENTENCES: Record<string, string> = {
  voice_manifest_invalid: 'The voice component manifest could not be validated. Installation was not started.',
  voice_model_unknown: 'That speech model is not offered by the component manifest.',
  voice_platform_unsupported: 'Local transcription is not available for this platform yet.',
  voice_download_failed: 'The voice component could not be downloaded. Check the connection and try again.',
  voice_artifact_checksum_mismatch: 'A downloaded file failed checksum verification, so nothing was installed.',
  voice_component_unavailable: 'The voice component storage could not be prepared.',
  voice_component_damaged: 'The installed transcription component is incomplete. Remove it and install again.',
  voice_component_not_installed: 'Local transcription is not installed.',
  voice_audio_invalid: 'The recording could not be prepared for transcription.',
  voice_audio_unsupported_format: 'The recording format is not supported for local transcription.',
  voice_audio_too_long: 'The recording exceeds the five-minute limit.',
  voice_language_invalid: 'The language hint is invalid.',
  voice_transcription_failed: 'Local transcription failed. The draft was left unchanged.',
  voice_transcription_timeout: 'Local transcription took too long and was stopped. The draft was left unchanged.',
  voice_permission_denied: 'Microphone access was denied. Allow the microphone in System Settings and try again.',
  voice_capture_unsupported: 'This window cannot capture audio. Local transcription is unavailable here.',
  voice_recording_empty: 'No audio was captured.',
};

export function voiceSentence(code: string): string {
  const trimmed = code.trim();
  if (VOICE_SENTENCES[trimmed]) return VOICE_SENTENCES[trimmed]!;
  return trimmed === '' ? 'Voice transcription failed.' : `Voice transcription failed: ${trimmed}`;
}

export function codeOf(error: unknown): string {
  if (error instanceof VoiceError) return error.code;
  return error instanceof Error ? error.message : String(error);
}

// The draft with the transcript after it and an empty line.
export function appendTranscript(draft: string, transcript: string): string {
  const text = transcript.trim();
  const base = draft.trimEnd();
  return cutUtf16(base === '' ? text : `${base}\n\n${text}`, DRAFT_TEXT_LIMIT);
}

export function byteSize(n: number | undefined): string {
  if (n === undefined) return 'unknown size';
  if (n >= 1024 ** 3) return `${(n / 1024 ** 3).toFixed(1)} GB`;
  if (n >= 1024 ** 2) return `${Math.round(n / 1024 ** 2)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}

export interface InstallProgress {
  phase: 'manifest' | 'executable' | 'model' | 'verifying' | 'ready';
  receivedBytes?: number;
  totalBytes?: number;
}

export function readProgress(value: unknown): InstallProgress | null {
  if (!isPlainObject(value) || !['manifest', 'executable', 'model', 'verifying', 'ready'].includes(value.phase as string)) return null;
  const progress: InstallProgress = { phase: value.phase as InstallProgress['phase'] };
  if (size(value.receivedBytes)) progress.receivedBytes = value.receivedBytes;
  if (size(value.totalBytes)) progress.totalBytes = value.totalBytes;
  return progress;
}

export function progressText(progress: InstallProgress | null): string {
  if (!progress) return 'Preparing installation…';
  const part =
    progress.receivedBytes === undefined
      ? ''
      : progress.totalBytes === undefined
        ? ` (${byteSize(progress.receivedBytes)})`
        : ` (${byteSize(progress.receivedBytes)} of ${byteSize(progress.totalBytes)})`;
  switch (progress.phase) {
    case 'manifest':
      return 'Reading the component manifest…';
    case 'executable':
      return `Downloading the transcription engine${part}…`;
    case 'model':
      return `Downloading the speech model${part}…`;
    case 'verifying':
      return 'Verifying checksums and installing…';
    case 'ready':
      return 'Local transcription is ready.';
  }
}

const MODEL_LABELS: Array<[string, string, string]> = [
  ['tiny', 'Tiny', 'Fastest. English only in practice; unreliable for Portuguese.'],
  ['base', 'Base', 'Fast. Good English; misses Portuguese words and proper nouns.'],
  ['small', 'Small', 'Balanced. Reliable Portuguese and English for dictation.'],
  ['medium', 'Medium', 'Accurate and slow.'],
  ['turbo', 'Large turbo', 'Most accurate Portuguese. Slow without a GPU.'],
  ['large', 'Large', 'Most accurate. Slowest.'],
];

// By the first word of the list found in the model id ("turbo" before "large").
export function modelLabel(id: string): { label: string; detail: string | null } {
  const lower = id.toLowerCase();
  const found = MODEL_LABELS.find(([word]) => lower.includes(word));
  return found ? { label: found[1], detail: found[2] } : { label: id, detail: null };
}

export function formatElapsed(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

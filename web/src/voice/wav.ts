// A recording as the transcription engine takes it: decoded, mixed to
// mono, resampled to 16 kHz with a windowed-sinc kernel and written as
// 16-bit PCM WAV.

export const TARGET_RATE = 16_000;
export const RECORDING_LIMIT_MS = 300_000;
// 16,000 samples × 2 bytes × 300 seconds, plus 4096.
export const WAV_BYTE_LIMIT = 9_604_096;
const KERNEL_HALF = 16;
const PHASE_CACHE_LIMIT = 1024;

export class VoiceError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.code = code;
  }
}

export function mixToMono(channels: Float32Array[]): Float32Array {
  if (channels.length === 0 || channels[0]!.length === 0) throw new VoiceError('voice_recording_empty');
  if (channels.length === 1) return channels[0]!;
  const length = channels[0]!.length;
  const out = new Float32Array(length);
  const share = 1 / channels.length;
  for (const channel of channels) {
    for (let i = 0; i < length; i += 1) out[i] = out[i]! + channel[i]! * share;
  }
  return out;
}

// The Blackman-windowed sinc kernel, zero from |t| = 16.
export function kernel(t: number): number {
  if (Math.abs(t) >= KERNEL_HALF) return 0;
  const sinc = t === 0 ? 1 : Math.sin(Math.PI * t) / (Math.PI * t);
  const window = 0.42 + 0.5 * Math.cos((Math.PI * t) / KERNEL_HALF) + 0.08 * Math.cos((2 * Math.PI * t) / KERNEL_HALF);
  return sinc * window;
}

const gcd = (a: number, b: number): number => (b === 0 ? a : gcd(b, a % b));

// `usePhases` false computes every kernel value; the result is the same.
export function resample(input: Float32Array, sourceRate: number, targetRate = TARGET_RATE, usePhases = true): Float32Array {
  if (!(sourceRate > 0) || !Number.isFinite(sourceRate)) throw new VoiceError('voice_audio_invalid');
  if (sourceRate === targetRate) return input;
  const n = input.length;
  const r = sourceRate / targetRate;
  const c = Math.min(1, 1 / r);
  const w = Math.ceil(KERNEL_HALF / c) + 1;
  const outLength = Math.max(1, Math.round(n / r));
  const out = new Float32Array(outLength);
  const taps = 2 * w + 1;
  const phaseCount = targetRate / gcd(Math.round(sourceRate), targetRate);
  const cached = usePhases && Number.isInteger(phaseCount) && phaseCount <= PHASE_CACHE_LIMIT && Number.isInteger(sourceRate);
  let table: Float64Array | null = null;
  if (cached) {
    table = new Float64Array(phaseCount * taps);
    for (let p = 0; p < phaseCount; p += 1) {
      const x = p * r;
      const base = Math.floor(x);
      for (let j = 0; j < taps; j += 1) table[p * taps + j] = kernel((base - w + j - x) * c);
    }
  }
  const step = cached ? Math.round((phaseCount * sourceRate) / targetRate) : 0;
  for (let k = 0; k < outLength; k += 1) {
    let base: number;
    let x = 0;
    let offset = -1;
    if (table) {
      const p = k % phaseCount;
      base = ((k - p) / phaseCount) * step + Math.floor(p * r);
      offset = p * taps - base + w;
    } else {
      x = k * r;
      base = Math.floor(x);
    }
    const from = Math.max(0, base - w);
    const to = Math.min(n - 1, base + w);
    let sum = 0;
    let norm = 0;
    for (let i = from; i <= to; i += 1) {
      const weight = table ? table[offset + i]! : kernel((i - x) * c);
      sum += input[i]! * weight;
      norm += weight;
    }
    out[k] = norm === 0 ? 0 : sum / norm;
  }
  return out;
}

export function encodeWav(samples: Float32Array, rate = TARGET_RATE): Uint8Array {
  const dataLength = samples.length * 2;
  const bytes = new Uint8Array(44 + dataLength);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => {
    for (let i = 0; i < value.length; i += 1) bytes[at + i] = value.charCodeAt(i);
  };
  text(0, 'RIFF');
  view.setUint32(4, 36 + dataLength, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, dataLength, true);
  for (let i = 0; i < samples.length; i += 1) {
    const s = Math.max(-1, Math.min(1, samples[i]!));
    view.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return bytes;
}

export interface DecodedAudio {
  sampleRate: number;
  numberOfChannels: number;
  length: number;
  getChannelData(channel: number): Float32Array;
}

export type Decoder = (data: ArrayBuffer) => Promise<DecodedAudio>;

// The platform's decoder, or null without one.
export function platformDecoder(): Decoder | null {
  const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Context) return null;
  return async (data) => {
    const context = new Context();
    try {
      return await context.decodeAudioData(data);
    } finally {
      void context.close();
    }
  };
}

export async function recordingToWav(blob: Blob, decode: Decoder | null): Promise<Uint8Array> {
  if (blob.size === 0) throw new VoiceError('voice_recording_empty');
  if (!decode) throw new VoiceError('voice_capture_unsupported');
  let audio: DecodedAudio;
  try {
    audio = await decode(await blob.arrayBuffer());
  } catch {
    throw new VoiceError('voice_audio_invalid');
  }
  if (audio.length === 0 || audio.numberOfChannels === 0) throw new VoiceError('voice_recording_empty');
  const channels = Array.from({ length: audio.numberOfChannels }, (_, i) => audio.getChannelData(i));
  return encodeWav(resample(mixToMono(channels), audio.sampleRate));
}

// The WAV as it may be sent, or the failure that stops it first.
export function checkWav(wav: Uint8Array): Uint8Array {
  if (wav.length === 0) throw new VoiceError('voice_recording_empty');
  if (wav.length > WAV_BYTE_LIMIT) throw new VoiceError('voice_audio_too_long');
  return wav;
}

import { describe, expect, it } from 'vitest';
import { encodeWav, kernel, mixToMono, recordingToWav, resample, checkWav, WAV_BYTE_LIMIT, type DecodedAudio } from './wav';
import { appendTranscript, byteSize, modelLabel, progressText, readVoiceCatalog, readVoiceStatus, voiceSentence } from './voice';

const tone = (rate: number, seconds: number, hz = 440) =>
  Float32Array.from({ length: Math.round(rate * seconds) }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / rate));

function decoded(rate: number, channels: Float32Array[]): DecodedAudio {
  return { sampleRate: rate, numberOfChannels: channels.length, length: channels[0]?.length ?? 0, getChannelData: (i) => channels[i]! };
}
const blob = new Blob([new Uint8Array([1, 2, 3])]);
const code = async (work: Promise<unknown>) =>
  work.then(
    () => 'ok',
    (e: { code?: string }) => e.code,
  );

describe('WAV conversion', () => {
  it('turns 48 kHz stereo into 16 kHz mono of a third the frames, with the PCM header', async () => {
    const n = 48_000 * 2 + 1;
    const left = tone(48_000, n / 48_000);
    const right = left.map((s) => -s * 0.5);
    const wav = await recordingToWav(blob, async () => decoded(48_000, [left, right]));
    const frames = Math.round((n * 16_000) / 48_000);
    expect(wav.length).toBe(44 + 2 * frames);
    const view = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.slice(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect([view.getUint32(4, true), view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([
      36 + 2 * frames,
      16,
      1,
      1,
    ]);
    expect([
      view.getUint32(24, true),
      view.getUint32(28, true),
      view.getUint16(32, true),
      view.getUint16(34, true),
      view.getUint32(40, true),
    ]).toEqual([16_000, 32_000, 2, 16, 2 * frames]);
  });

  it('averages the channels', () => {
    expect([...mixToMono([Float32Array.of(1, 0.5), Float32Array.of(0, -0.5)])]).toEqual([0.5, 0]);
  });

  it('keeps a tone below the new Nyquist frequency and removes one above it', () => {
    const rms = (x: Float32Array) => Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length);
    const kept = resample(tone(48_000, 0.5, 1000), 48_000);
    const removed = resample(tone(48_000, 0.5, 12_000), 48_000);
    // Away from the edges.
    expect(rms(kept.slice(200, -200))).toBeCloseTo(0.5 / Math.SQRT2, 2);
    expect(rms(removed.slice(200, -200))).toBeLessThan(0.01);
  });

  it.each([48_000, 44_100, 22_050, 8000])('gives the same result with and without the phase table at %i Hz', (rate) => {
    const input = tone(rate, 0.05, 300);
    const cached = resample(input, rate);
    const direct = resample(input, rate, 16_000, false);
    expect(cached.length).toBe(Math.max(1, Math.round(input.length / (rate / 16_000))));
    let worst = 0;
    for (let i = 0; i < cached.length; i += 1) worst = Math.max(worst, Math.abs(cached[i]! - direct[i]!));
    expect(worst).toBeLessThan(1e-6);
  });

  it('keeps a 16 kHz signal as it is and refuses a rate that is not positive', () => {
    const input = tone(16_000, 0.01);
    expect(resample(input, 16_000)).toBe(input);
    expect(() => resample(input, 0)).toThrow('voice_audio_invalid');
  });

  it('has a kernel of 1 at 0, 0 at the other whole numbers and from 16 on', () => {
    expect(kernel(0)).toBeCloseTo(1, 12);
    expect(Math.abs(kernel(3))).toBeLessThan(1e-12);
    expect(kernel(16)).toBe(0);
    expect(kernel(-20)).toBe(0);
  });

  it('clamps samples and writes negative and positive full scale as PCM does', () => {
    const view = new DataView(encodeWav(Float32Array.from([-2, -1, -0.5, 0, 0.5, 1, 2])).buffer);
    expect(Array.from({ length: 7 }, (_, i) => view.getInt16(44 + i * 2, true))).toEqual([-32768, -32768, -16384, 0, 16383, 32767, 32767]);
  });

  it('maps each failure of a recording to its code', async () => {
    expect(await code(recordingToWav(new Blob([]), async () => decoded(48_000, [])))).toBe('voice_recording_empty');
    expect(await code(recordingToWav(blob, null))).toBe('voice_capture_unsupported');
    expect(await code(recordingToWav(blob, async () => Promise.reject(new Error('EncodingError'))))).toBe('voice_audio_invalid');
    expect(await code(recordingToWav(blob, async () => decoded(48_000, [new Float32Array(0)])))).toBe('voice_recording_empty');
    expect(await code(recordingToWav(blob, async () => ({ ...decoded(48_000, [new Float32Array(1)]), numberOfChannels: 0 })))).toBe(
      'voice_recording_empty',
    );
  });

  it('refuses a WAV over the limit before sending', () => {
    expect(checkWav(new Uint8Array(WAV_BYTE_LIMIT)).length).toBe(9_604_096);
    expect(() => checkWav(new Uint8Array(WAV_BYTE_LIMIT + 1))).toThrow('voice_audio_too_long');
    expect(() => checkWav(new Uint8Array(0))).toThrow('voice_recording_empty');
  });
});

describe('voice words', () => {
  it('appends the transcript after the draft and an empty line', () => {
    expect(appendTranscript('Hello  \n', '  world ')).toBe('Hello\n\nworld');
    expect(appendTranscript('   ', 'world')).toBe('world');
    expect(appendTranscript('x'.repeat(51_199), 'abc').length).toBe(51_200);
  });

  it.each([
    ['voice_audio_too_long', 'The recording exceeds the five-minute limit.'],
    ['voice_permission_denied', 'Microphone access was denied. Allow the microphone in System Settings and try again.'],
    ['voice_engine_exploded', 'Voice transcription failed: voice_engine_exploded'],
    ['', 'Voice transcription failed.'],
  ])('shows %j as %j', (c, sentence) => {
    expect(voiceSentence(c)).toBe(sentence);
  });

  it('reads the status and catalog strictly', () => {
    const ready = {
      state: 'ready',
      platform: 'linux',
      architecture: 'x86_64',
      manifestUrl: 'https://x',
      componentVersion: '1',
      modelId: 'base.en',
      sizeBytes: 5,
    };
    expect(readVoiceStatus(ready).state).toBe('ready');
    expect(() => readVoiceStatus({ ...ready, sizeBytes: undefined })).toThrow('voice_component_unavailable');
    expect(() => readVoiceStatus({ ...ready, state: 'broken' })).toThrow('voice_component_unavailable');
    expect(() => readVoiceCatalog({ componentVersion: '1', defaultModel: 'small', models: [{ id: 'base', sizeBytes: 1 }] })).toThrow(
      'voice_manifest_invalid',
    );
  });

  it('labels models and sizes and tells the install progress', () => {
    expect(modelLabel('ggml-large-v3-turbo').label).toBe('Large turbo');
    expect(modelLabel('base.en')).toEqual({ label: 'Base', detail: 'Fast. Good English; misses Portuguese words and proper nouns.' });
    expect(modelLabel('en-us-ptm')).toEqual({ label: 'en-us-ptm', detail: null });
    expect([byteSize(undefined), byteSize(512), byteSize(2048), byteSize(5 * 1024 ** 2), byteSize(1.5 * 1024 ** 3)]).toEqual([
      'unknown size',
      '512 B',
      '2 KB',
      '5 MB',
      '1.5 GB',
    ]);
    expect(progressText(null)).toBe('Preparing installation…');
    expect(progressText({ phase: 'model', receivedBytes: 2048, totalBytes: 5 * 1024 ** 2 })).toBe(
      'Downloading the speech model (2 KB of 5 MB)…',
    );
    expect(progressText({ phase: 'executable', receivedBytes: 10 })).toBe('Downloading the transcription engine (10 B)…');
    expect(progressText({ phase: 'ready' })).toBe('Local transcription is ready.');
  });
});

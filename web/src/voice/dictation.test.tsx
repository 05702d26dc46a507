import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pageTests, renderApp } from '../app/testApp';
import type { Handler } from '../app/testShell';

const READY = {
  state: 'ready',
  platform: 'linux',
  architecture: 'x86_64',
  manifestUrl: 'https://127.0.0.1/m.json',
  componentVersion: '1.7.0',
  modelId: 'base.en',
  sizeBytes: 1000,
};
const FRAMES = 48_000;

// A microphone, recorder and decoder standing in for the browser's.
function fakeMedia(getUserMedia: () => Promise<unknown>) {
  const track = { stop: vi.fn() };
  class Recorder {
    static isTypeSupported = (t: string) => t === 'audio/webm';
    mimeType = 'audio/webm';
    state = 'inactive';
    ondataavailable: ((e: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    onerror: (() => void) | null = null;
    start() {
      this.state = 'recording';
    }
    stop() {
      this.state = 'inactive';
      this.ondataavailable?.({ data: new Blob([new Uint8Array(10)]) });
      this.onstop?.();
    }
  }
  class Context {
    async decodeAudioData() {
      const channel = new Float32Array(FRAMES);
      return { sampleRate: 48_000, numberOfChannels: 2, length: FRAMES, getChannelData: () => channel };
    }
    async close() {}
  }
  vi.stubGlobal('MediaRecorder', Recorder);
  vi.stubGlobal('AudioContext', Context);
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia: vi.fn(async () => ({ ...((await getUserMedia()) as object), getTracks: () => [track] })) },
  });
  return track;
}

function start(handlers: Record<string, Handler> = {}) {
  return renderApp({
    load_composer_drafts: () =>
      JSON.stringify({ schemaVersion: '1.0.0', savedAt: '2026-01-01T00:00:00.000Z', drafts: { 'first-journey': 'Draft' } }),
    save_composer_drafts: () => null,
    retire_legacy_parity_state: () => ({ retired: 0, retained: 0, alreadyRetired: 0 }),
    voice_transcription_status: () => READY,
    ...handlers,
  });
}

const mic = (name: string) => screen.findByRole('button', { name }, { timeout: 5000 });

// Registered before the page's hooks, so it runs after the page is taken down.
afterEach(() => vi.unstubAllGlobals());
pageTests();

describe('dictation into the Composer', { timeout: 30_000 }, () => {
  it('records, sends a 16 kHz mono WAV and appends the text after the draft and an empty line', async () => {
    const track = fakeMedia(async () => ({}));
    let answer: (value: unknown) => void = () => {};
    const fake = start({ voice_transcription_transcribe: () => new Promise((resolve) => (answer = resolve)) });
    fireEvent.click(await mic('Record a voice prompt'));
    fireEvent.click(await mic('Stop recording'));
    await mic('Transcribing…');
    expect(screen.getByText('Transcribing locally…')).toBeTruthy();
    const call = fake.calls.find((c) => c.name === 'voice_transcription_transcribe')!;
    expect((call.args.wav as number[]).length).toBe(44 + 2 * Math.round((FRAMES * 16_000) / 48_000));
    expect(call.args.language).toBeNull();
    expect(track.stop).toHaveBeenCalled();
    await act(async () =>
      answer({ text: ' hello world ', audioSeconds: 1, durationMs: 20, modelId: 'base.en', componentVersion: '1.7.0' }),
    );
    await waitFor(() =>
      expect((screen.getByLabelText('Natural-language intention') as HTMLTextAreaElement).value).toBe('Draft\n\nhello world'),
    );
    await waitFor(() => expect(fake.saved('save_composer_drafts').at(-1).drafts['first-journey']).toBe('Draft\n\nhello world'));
  });

  it('adds the text to the draft where the recording started after a switch, and says so', async () => {
    fakeMedia(async () => ({}));
    let answer: (value: unknown) => void = () => {};
    const fake = start({ voice_transcription_transcribe: () => new Promise((resolve) => (answer = resolve)) });
    fireEvent.click(await mic('Record a voice prompt'));
    fireEvent.click(await mic('Stop recording'));
    await mic('Transcribing…');
    fireEvent.click(screen.getByRole('button', { name: 'Show Journey tree' }));
    fireEvent.click(screen.getByRole('button', { name: /^Second Journey/ }));
    await act(async () => answer({ text: 'hello', audioSeconds: 1, durationMs: 20, modelId: 'base.en', componentVersion: '1.7.0' }));
    await waitFor(() =>
      expect(
        screen.queryByText('The voice transcript was added to the draft for First Journey, where the recording started.'),
      ).not.toBeNull(),
    );
    await waitFor(() => expect(fake.saved('save_composer_drafts').at(-1).drafts['first-journey']).toBe('Draft\n\nhello'));
  });

  it.each<[string, () => Promise<unknown>, Handler | undefined, string]>([
    [
      'a denied microphone',
      () => Promise.reject(Object.assign(new Error('denied'), { name: 'NotAllowedError' })),
      undefined,
      'Microphone access was denied. Allow the microphone in System Settings and try again.',
    ],
    [
      'a missing microphone',
      () => Promise.reject(Object.assign(new Error('none'), { name: 'NotFoundError' })),
      undefined,
      'This window cannot capture audio. Local transcription is unavailable here.',
    ],
    [
      'a blank transcript',
      async () => ({}),
      () => ({ text: '  ', audioSeconds: 1, durationMs: 2, modelId: 'base.en', componentVersion: '1' }),
      'No audio was captured.',
    ],
    [
      'an unknown failure code',
      async () => ({}),
      () => Promise.reject(new Error('voice_engine_exploded')),
      'Voice transcription failed: voice_engine_exploded',
    ],
  ])('shows %s and leaves the draft', async (_name, media, transcribe, sentence) => {
    fakeMedia(media);
    start(transcribe ? { voice_transcription_transcribe: transcribe } : {});
    fireEvent.click(await mic('Record a voice prompt'));
    if (transcribe) fireEvent.click(await mic('Stop recording'));
    await waitFor(() => expect(screen.queryByText(sentence)).not.toBeNull());
    expect((screen.getByLabelText('Natural-language intention') as HTMLTextAreaElement).value).toBe('Draft');
    expect(await mic('Record a voice prompt')).toBeTruthy();
  });

  // The install's answer may overtake its last progress event.
  it.each([
    ['after the last progress event', true],
    ['before the last progress event', false],
  ])('installs from the dialog with its progress until the component is ready, the answer %s', async (_name, lastEvent) => {
    let progress: ((p: unknown) => void) | null = null;
    const fake = start({
      voice_transcription_status: () => ({
        state: 'not_installed',
        platform: 'linux',
        architecture: 'x86_64',
        manifestUrl: 'https://127.0.0.1/m.json',
      }),
      voice_transcription_catalog: () => ({
        componentVersion: '1.7.0',
        defaultModel: 'base.en',
        models: [
          { id: 'tiny.en', sizeBytes: 1024 },
          { id: 'base.en', sizeBytes: 150 * 1024 ** 2 },
        ],
      }),
      voice_transcription_install: () => new Promise((resolve) => (progress = (p) => (p === 'done' ? resolve(READY) : fakeEmit(p)))),
    });
    const fakeEmit = (p: unknown) => fake.emit('voice-transcription-progress', p);
    fireEvent.click(await mic('Install local transcription'));
    const dialog = screen.getByRole('dialog', { name: 'Install local voice transcription' });
    await waitFor(() => expect(within(dialog).queryByRole('combobox', { name: /Speech model/ })).not.toBeNull());
    expect((within(dialog).getByRole('combobox') as HTMLSelectElement).value).toBe('base.en');
    expect(within(dialog).getByRole('option', { name: 'Base · 150 MB · recommended' })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(within(dialog).queryByText('Preparing installation…')).not.toBeNull());
    await waitFor(() => expect(progress).not.toBeNull());
    act(() => progress!({ phase: 'model', receivedBytes: 1024 ** 2, totalBytes: 150 * 1024 ** 2 }));
    expect(within(dialog).getByText('Downloading the speech model (1 MB of 150 MB)…')).toBeTruthy();
    if (lastEvent) act(() => progress!({ phase: 'ready' }));
    await act(async () => progress!('done'));
    await waitFor(() => expect(within(dialog).queryByRole('heading', { name: 'Local transcription is ready' })).not.toBeNull());
    expect(within(dialog).getByText('Local transcription is ready.')).toBeTruthy();
    expect(fake.calls.find((c) => c.name === 'voice_transcription_install')!.args).toEqual({ modelId: 'base.en' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Done' }));
    expect(await mic('Record a voice prompt')).toBeTruthy();
  });

  it('keeps the spoken language from the Settings card and sends it as the hint', async () => {
    fakeMedia(async () => ({}));
    const fake = start({
      voice_transcription_catalog: () => ({
        componentVersion: '1.7.0',
        defaultModel: 'base.en',
        models: [{ id: 'base.en', sizeBytes: 1000 }],
      }),
      voice_transcription_transcribe: () => ({
        text: 'hola',
        audioSeconds: 1,
        durationMs: 2,
        modelId: 'base.en',
        componentVersion: '1.7.0',
      }),
    });
    await mic('Record a voice prompt');
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Sound & Voice' }));
    const card = screen.getByRole('region', { name: 'Local voice transcription' });
    expect(card.textContent).toContain('Installed and verified');
    expect(card.textContent).toContain('whisper.cpp 1.7.0');
    fireEvent.change(within(card).getByRole('combobox', { name: /Spoken language/ }), { target: { value: 'es' } });
    await waitFor(() => expect(fake.saved('save_journey_preferences').at(-1).preferences.voiceLanguage).toBe('es'));
    expect(card.textContent).toContain('Skips language detection');
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    fireEvent.click(await mic('Record a voice prompt'));
    fireEvent.click(await mic('Stop recording'));
    await waitFor(() => expect(fake.calls.find((c) => c.name === 'voice_transcription_transcribe')?.args.language).toBe('es'));
  });
});

// Dictation: the component status, its catalog, install and removal, and
// one voice session at a time from the microphone to the target draft.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell } from '../shell';
import {
  codeOf,
  appendTranscript,
  readProgress,
  readTranscript,
  readVoiceCatalog,
  readVoiceStatus,
  unreadableStatus,
  voiceSentence,
  type InstallProgress,
  type VoiceCatalog,
  type VoiceStatus,
} from './voice';
import { checkWav, platformDecoder, recordingToWav, RECORDING_LIMIT_MS, VoiceError } from './wav';
import { callVia } from '../shell/commands';
import { listenVia } from '../shell/events';

export type VoiceSession =
  | { kind: 'idle' }
  | { kind: 'requesting_permission'; key: string }
  | { kind: 'recording'; key: string; startedAt: number }
  | { kind: 'transcribing'; key: string };

export interface VoiceTarget {
  key: string;
  // The Journey's name, or it, " · " and the Desktop Conversation's title.
  label: string;
  language: string | null;
}

export interface VoiceDeps {
  shell: Shell;
  ready: boolean;
  draft(key: string): string;
  setDraft(key: string, text: string): void;
  flushDrafts(): Promise<void>;
  // The draft key of the conversation shown now.
  shownKey(): string | null;
}

export const MESSAGE_MS = 8000;
const MIME_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4', 'audio/ogg;codecs=opus'];
const DENIED = ['NotAllowedError', 'SecurityError', 'PermissionDeniedError'];
const UNSUPPORTED = ['NotFoundError', 'OverconstrainedError', 'NotReadableError'];

interface Capture {
  recorder: MediaRecorder;
  stream: MediaStream;
  chunks: Blob[];
  type: string;
  timer: ReturnType<typeof setTimeout>;
}

// A message that disappears 8 seconds after it was set, unless replaced.
function useFading(): [string | null, (text: string | null) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const set = useCallback((next: string | null) => {
    clearTimeout(timer.current);
    setText(next);
    if (next !== null) timer.current = setTimeout(() => setText(null), MESSAGE_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [text, set];
}

export function useVoice(deps: VoiceDeps) {
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  // A failed read keeps its sentence with the catalog: it shows where the
  // models are listed, never as the voice error of the Composer.
  const [catalog, setCatalog] = useState<{ state: 'idle' | 'loading' | 'ready' | 'error'; value: VoiceCatalog | null; error?: string }>({
    state: 'idle',
    value: null,
  });
  const [chosenModel, setChosenModel] = useState<string | null>(null);
  const [session, setSession] = useState<VoiceSession>({ kind: 'idle' });
  const [installing, setInstalling] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [error, setError] = useFading();
  const [notice, setNotice] = useFading();
  const [elapsed, setElapsed] = useState(0);
  const [dialogOpen, setDialogOpen] = useState(false);
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const target = useRef<VoiceTarget | null>(null);
  const capture = useRef<Capture | null>(null);
  const sessionRef = useRef(session);
  sessionRef.current = session;
  // Bumped by a cancel, so a finishing attempt knows it was overtaken.
  const attempt = useRef(0);

  useEffect(() => {
    if (!deps.ready || status !== null) return;
    callVia(deps.shell, 'voice_transcription_status').then(
      (value) => {
        try {
          setStatus(readVoiceStatus(value));
        } catch (e) {
          setStatus(unreadableStatus(voiceSentence(codeOf(e))));
        }
      },
      (e: unknown) => setStatus(unreadableStatus(voiceSentence(codeOf(e)))),
    );
  }, [deps.ready, deps.shell, status]);

  useEffect(() => {
    if (session.kind !== 'recording') return;
    const tick = setInterval(() => setElapsed(Math.floor((Date.now() - session.startedAt) / 1000)), 500);
    return () => clearInterval(tick);
  }, [session]);

  const loadCatalog = useCallback(() => {
    if (catalog.state === 'ready' || catalog.state === 'loading') return;
    setCatalog({ state: 'loading', value: null });
    callVia(depsRef.current.shell, 'voice_transcription_catalog').then(
      (value) => {
        try {
          const read = readVoiceCatalog(value);
          setCatalog({ state: 'ready', value: read });
          setChosenModel((m) => m ?? status?.modelId ?? read.defaultModel);
        } catch (e) {
          setCatalog({ state: 'error', value: null, error: voiceSentence(codeOf(e)) });
        }
      },
      (e: unknown) => setCatalog({ state: 'error', value: null, error: voiceSentence(codeOf(e)) }),
    );
  }, [catalog.state, status?.modelId]);

  const endTracks = (c: Capture | null) => c?.stream.getTracks().forEach((t) => t.stop());

  const transcribe = useCallback(
    async (blob: Blob) => {
      const mine = attempt.current;
      const aim = target.current!;
      setSession({ kind: 'transcribing', key: aim.key });
      try {
        const wav = checkWav(await recordingToWav(blob, platformDecoder()));
        const answer = readTranscript(
          await callVia(depsRef.current.shell, 'voice_transcription_transcribe', { wav: Array.from(wav), language: aim.language }),
        );
        if (attempt.current !== mine || target.current !== aim) return;
        if (answer.text.trim() === '') throw new VoiceError('voice_recording_empty');
        depsRef.current.setDraft(aim.key, appendTranscript(depsRef.current.draft(aim.key), answer.text));
        await depsRef.current.flushDrafts().catch(() => undefined);
        if (depsRef.current.shownKey() !== aim.key) {
          setNotice(`The voice transcript was added to the draft for ${aim.label}, where the recording started.`);
        }
      } catch (e) {
        if (attempt.current === mine) setError(voiceSentence(codeOf(e)));
      } finally {
        if (attempt.current === mine) {
          target.current = null;
          setSession({ kind: 'idle' });
        }
      }
    },
    [setError, setNotice],
  );

  const stop = useCallback(() => {
    const c = capture.current;
    if (!c || sessionRef.current.kind !== 'recording') return;
    capture.current = null;
    clearTimeout(c.timer);
    c.recorder.onstop = () => {
      endTracks(c);
      void transcribe(new Blob(c.chunks, { type: c.recorder.mimeType || c.type || 'audio/webm' }));
    };
    c.recorder.stop();
  }, [transcribe]);

  const start = useCallback(
    async (aim: VoiceTarget) => {
      if (sessionRef.current.kind !== 'idle' || status?.state !== 'ready') return;
      target.current = aim;
      setError(null);
      setSession({ kind: 'requesting_permission', key: aim.key });
      const mine = attempt.current;
      const fail = (code: string) => {
        if (attempt.current !== mine) return;
        target.current = null;
        setError(voiceSentence(code));
        setSession({ kind: 'idle' });
      };
      const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
      if (!media?.getUserMedia || typeof MediaRecorder === 'undefined') return fail('voice_capture_unsupported');
      let stream: MediaStream;
      try {
        stream = await media.getUserMedia({ audio: true, video: false });
      } catch (e) {
        const name = (e as { name?: string })?.name ?? '';
        if (DENIED.includes(name)) return fail('voice_permission_denied');
        if (UNSUPPORTED.includes(name)) return fail('voice_capture_unsupported');
        return fail((e as Error)?.message || 'voice_capture_unsupported');
      }
      if (attempt.current !== mine) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      const type = MIME_TYPES.find((t) => MediaRecorder.isTypeSupported?.(t)) ?? '';
      const recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
      const c: Capture = { recorder, stream, chunks: [], type, timer: setTimeout(() => stop(), RECORDING_LIMIT_MS) };
      recorder.ondataavailable = (event) => {
        if (event.data && event.data.size > 0) c.chunks.push(event.data);
      };
      recorder.onerror = () => {
        clearTimeout(c.timer);
        endTracks(c);
        capture.current = null;
        fail('voice_capture_unsupported');
      };
      capture.current = c;
      recorder.start();
      setElapsed(0);
      setSession({ kind: 'recording', key: aim.key, startedAt: Date.now() });
    },
    [status?.state, setError, stop],
  );

  const cancel = useCallback(() => {
    attempt.current += 1;
    const c = capture.current;
    capture.current = null;
    if (c) {
      clearTimeout(c.timer);
      c.chunks = [];
      c.recorder.onstop = null;
      if (c.recorder.state !== 'inactive') c.recorder.stop();
      endTracks(c);
    }
    target.current = null;
    setSession({ kind: 'idle' });
  }, []);

  useEffect(() => () => cancel(), [cancel]);

  const install = useCallback(async () => {
    if (installing || sessionRef.current.kind !== 'idle') return;
    setInstalling(true);
    setError(null);
    setProgress(null);
    const unlisten = await listenVia(depsRef.current.shell, 'voice-transcription-progress', (payload) => {
      const read = readProgress(payload);
      if (read) setProgress(read);
    });
    try {
      const value = await callVia(depsRef.current.shell, 'voice_transcription_install', { modelId: chosenModel });
      const installed = readVoiceStatus(value);
      setStatus(installed);
      // The answer may come before the last progress event, which is then never heard.
      if (installed.state === 'ready') setProgress({ phase: 'ready' });
    } catch (e) {
      setError(voiceSentence(codeOf(e)));
    } finally {
      unlisten();
      setInstalling(false);
    }
  }, [installing, chosenModel, setError]);

  const remove = useCallback(async () => {
    if (installing || removing || sessionRef.current.kind !== 'idle') return;
    setRemoving(true);
    try {
      setStatus(readVoiceStatus(await callVia(depsRef.current.shell, 'voice_transcription_remove')));
    } catch (e) {
      setError(voiceSentence(codeOf(e)));
    } finally {
      setRemoving(false);
    }
  }, [installing, removing, setError]);

  return {
    status,
    catalog,
    chosenModel,
    chooseModel: setChosenModel,
    session,
    elapsed,
    installing,
    removing,
    progress,
    error,
    setError,
    notice,
    dialogOpen,
    openDialog: () => {
      setDialogOpen(true);
      loadCatalog();
    },
    closeDialog: () => setDialogOpen(false),
    loadCatalog,
    start,
    stop,
    cancel,
    install,
    remove,
  };
}

export type Voice = ReturnType<typeof useVoice>;

// The selected Journey's thread for the page: loading and classifying it,
// its conversation merged with the Pi session, starting it and resetting
// its agent context.
import { useCallback, useEffect, useRef, useState } from 'react';
import { freshConversation, type Conversation } from '../conversation/model';
import { saveConversation } from '../conversation/persistence';
import type { Shell } from '../shell';
import { logFailure, reasonOf } from '../state/log';
import { timestampNow } from '../state/time';
import { listTurnJournal } from '../conversation/journal';
import { inspectTranscript, loadThreadConversation } from '../transcript/load';
import { mergeTranscript } from '../transcript/merge';
import {
  classifyThread,
  failedThreadState,
  PROVISIONED_INVALID,
  provisioningSentence,
  readThreadDocument,
  readyGenerationOf,
  resettableThread,
  RESTART_NOT_NEXT,
  RESTARTED_INVALID,
  restartSentence,
  STILL_PREPARING,
  type JourneyThreadState,
} from '../conversation/threadState';
import { eligibleForSuccessor, type LoadedAttempt } from '../occupancy/recovery';
import { callVia } from '../shell/commands';
import { listenVia } from '../shell/events';

export interface JourneyThread {
  state: JourneyThreadState;
  conversation: Conversation | null;
  starting: { phase: string } | null;
  startError: string | null;
  start(): void;
  reset: { running: boolean; sentence: string | null };
  resetContext(): Promise<boolean>;
  earlier: { omitted: number; loading: boolean; error: boolean; loadedComplete: boolean };
  loadEarlier(): void;
  // Compactions of the session when the conversation was loaded.
  compactionCount: number;
  // An attempt the loaded session shows was interrupted.
  attemptNotice: LoadedAttempt | null;
  // A conversation the send flow changed; shown while it is this thread's.
  showConversation(conversation: Conversation): void;
}

export function useJourneyThread(shell: Shell, journey: { id: string; name: string } | undefined, enabled: boolean): JourneyThread {
  const [state, setState] = useState<JourneyThreadState>({ kind: 'loading' });
  const [conversation, setConversation] = useState<Conversation | null>(null);
  const [starting, setStarting] = useState<{ phase: string } | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [reset, setReset] = useState<{ running: boolean; sentence: string | null }>({ running: false, sentence: null });
  const [earlier, setEarlier] = useState({ omitted: 0, loading: false, error: false, loadedComplete: false });
  const [compactionCount, setCompactionCount] = useState(0);
  const [attemptNotice, setAttemptNotice] = useState<LoadedAttempt | null>(null);
  const token = useRef(0);
  const activeId = useRef<string | undefined>(undefined);
  activeId.current = journey?.id;

  useEffect(() => {
    if (!enabled || !journey) return;
    const mine = ++token.current;
    const journeyId = journey.id;
    const current = () => token.current === mine && activeId.current === journeyId;
    setState({ kind: 'loading' });
    setConversation(null);
    setAttemptNotice(null);
    setStartError(null);
    setEarlier({ omitted: 0, loading: false, error: false, loadedComplete: false });
    let recordRead = false;
    let classified: JourneyThreadState | undefined;
    void (async () => {
      try {
        const text = await callVia(shell, 'load_journey_thread', { journeyId });
        const record = readThreadDocument(text, journeyId);
        recordRead = true;
        classified = classifyThread(record, journeyId);
        let shown: Conversation | null = null;
        let omitted = 0;
        let compactions = 0;
        let attempt: LoadedAttempt | null = null;
        if (classified.kind === 'ready') {
          const generation = readyGenerationOf(classified);
          const loaded = await loadThreadConversation(shell.invoke, generation);
          shown = loaded.conversation;
          if (loaded.attemptNotice) {
            const { threadId, piSessionId } = generation;
            attempt = {
              notice: loaded.attemptNotice,
              threadId,
              generation: generation.generation,
              piSessionId,
              turnCount: shown.reconciliation.turns.length,
            };
          }
          omitted = loaded.session?.omittedChapterCount ?? 0;
          compactions = loaded.session?.compactionCount ?? 0;
        }
        if (!current()) return;
        setConversation(shown);
        setEarlier({ omitted, loading: false, error: false, loadedComplete: false });
        setCompactionCount(compactions);
        setAttemptNotice(attempt);
        setState(classified);
      } catch (error) {
        if (current()) setState(failedThreadState(error, recordRead, classified));
      }
    })();
  }, [shell, journey?.id, enabled]); // eslint-disable-line react-hooks/exhaustive-deps -- reads the thread again only for another Journey or shell; the rest is read through refs

  const start = useCallback(() => {
    if (!journey || starting || state.kind !== 'absent') return;
    const journeyId = journey.id;
    setStarting({ phase: 'reserving_operation' });
    setStartError(null);
    void (async () => {
      const unlisten = await listenVia(shell, 'quillmar-journey-provisioning', (payload) => {
        const event = payload as { journeyId?: unknown; phase?: unknown } | null;
        if (event?.journeyId === journeyId && typeof event.phase === 'string' && activeId.current === journeyId) {
          setStarting({ phase: event.phase as string });
        }
      });
      try {
        const record = await callVia(shell, 'provision_journey_thread', { journeyId, journeyName: journey.name });
        if (activeId.current !== journeyId) return;
        const classified = classifyThread(record, journeyId);
        if (classified.kind !== 'ready') throw new Error(record ? 'activation_receipt_invalid' : PROVISIONED_INVALID);
        setConversation(freshConversation(readyGenerationOf(classified), timestampNow()));
        setState(classified);
      } catch (error) {
        if (activeId.current === journeyId) setStartError(reasonOf(error));
      } finally {
        unlisten();
        setStarting(null);
      }
    })();
  }, [shell, journey, starting, state.kind]);

  const resetContext = useCallback(async (): Promise<boolean> => {
    const resettable = resettableThread(state);
    if (!journey || !resettable || reset.running) return false;
    const journeyId = journey.id;
    const previous = resettable.thread.activeGeneration;
    setReset({ running: true, sentence: 'Checking durable turn recovery…' });
    let unlisten: (() => void) | undefined;
    try {
      const records = await listTurnJournal(shell.invoke, journeyId);
      const open = records.filter(
        (r) =>
          r.authority.threadId === resettable.thread.threadId && Number(r.authority.generation) <= previous && !eligibleForSuccessor(r),
      );
      if (open.some((r) => r.phase === 'admitted' || r.phase === 'running' || r.phase === 'terminal_durable'))
        throw new Error(STILL_PREPARING);
      setReset({ running: true, sentence: 'Reserving next generation…' });
      unlisten = await listenVia(shell, 'quillmar-journey-restart', (payload) => {
        const event = payload as { journeyId?: unknown; phase?: unknown } | null;
        if (event?.journeyId === journeyId && typeof event.phase === 'string' && activeId.current === journeyId) {
          setReset({ running: true, sentence: restartSentence(event.phase as string) });
        }
      });
      const record = await callVia(shell, 'restart_journey_thread', { journeyId, journeyName: journey.name });
      if (activeId.current !== journeyId) return false;
      const classified = classifyThread(record, journeyId);
      if (classified.kind !== 'ready') throw new Error(RESTARTED_INVALID);
      if (classified.thread.activeGeneration !== previous + 1) throw new Error(RESTART_NOT_NEXT);
      const fresh = freshConversation(readyGenerationOf(classified), timestampNow());
      await saveConversation(shell.invoke, fresh, { mode: 'lifecycle' }).catch((error: unknown) =>
        logFailure('Could not persist dedicated Journey projection.', error),
      );
      setConversation(fresh);
      setState(classified);
      setReset({ running: false, sentence: `Generation ${classified.thread.activeGeneration} is ready. Previous conversation preserved.` });
      return true;
    } catch (error) {
      setReset({ running: false, sentence: `Restart failed. The current generation remains active. ${reasonOf(error)}` });
      return false;
    } finally {
      unlisten?.();
    }
  }, [shell, journey, state, reset.running]);

  const loadEarlier = useCallback(() => {
    if (!journey || state.kind !== 'ready' || !conversation || earlier.loading || earlier.omitted === 0) return;
    const journeyId = journey.id;
    const base = conversation;
    setEarlier((e) => ({ ...e, loading: true }));
    void (async () => {
      try {
        const inspection = await inspectTranscript(shell.invoke, readyGenerationOf(state), 'complete');
        if (activeId.current !== journeyId) return;
        setConversation((shown) => mergeTranscript(shown ?? base, inspection));
        setEarlier({ omitted: inspection.window?.omittedChapterCount ?? 0, loading: false, error: false, loadedComplete: true });
      } catch (error) {
        logFailure('Could not load earlier history.', error);
        if (activeId.current === journeyId) setEarlier((e) => ({ ...e, loading: false, error: true }));
      }
    })();
  }, [shell, journey, state, conversation, earlier]);

  // Another conversation of the Journey (a Desktop Conversation's thread)
  // never takes the place of the Journey's own.
  const readyThreadId = useRef<string | null>(null);
  readyThreadId.current = state.kind === 'ready' ? state.thread.threadId : null;
  const showConversation = useCallback((next: Conversation) => {
    if (activeId.current !== next.journeyId) return;
    if (readyThreadId.current !== null && readyThreadId.current !== next.id) return;
    setConversation(next);
  }, []);

  return {
    state,
    conversation,
    starting,
    startError,
    start,
    reset,
    resetContext,
    earlier,
    loadEarlier,
    showConversation,
    compactionCount,
    attemptNotice,
  };
}

export { provisioningSentence };

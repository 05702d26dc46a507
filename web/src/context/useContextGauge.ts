// The selected conversation's context reading (with its schedule of
// re-reads) and its manual compaction with the notice it leaves.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { AuthoritativeContextStats, Conversation, ReadyGeneration } from '../conversation/model';
import type { Shell } from '../shell';
import { reasonOf } from '../state/log';
import type { ProviderConfig } from '../state/providerConfig';
import { timestampNow } from '../state/time';
import { cutIntoSegments, publishSegments, refreshSegments } from '../segments/segments';
import { chapterTitle } from '../transcript/chapters';
import { inspectTranscript } from '../transcript/load';
import { mergeTranscript } from '../transcript/merge';
import {
  FIRST_USAGE_RETRIES_MS,
  NOTHING_TO_COMPACT,
  readCompactionResult,
  readStatsAnswer,
  REFUSED_PREFIX,
  REREAD_MS,
  SETTLED_STATES,
  stateOfAnswer,
  type ContextState,
} from './gauge';
import { callVia } from '../shell/commands';

export interface CompactionNotice {
  journeyId: string;
  status: 'running' | 'completed' | 'failed';
  output: string | null;
  isError: boolean;
  nothingToDo: boolean;
}

export const NOTICE_MS = 8000;

export interface GaugeDeps {
  shell: Shell | null;
  journeyId: string | undefined;
  generation: ReadyGeneration | null;
  conversation: Conversation | null;
  streaming: boolean;
  safeTestMode: boolean;
  // The turn's provider and model, "provider/model".
  turnModel: string;
  config: ProviderConfig;
  onConversation(next: Conversation): void;
  // Told each time the reading is repeated on its schedule.
  onReread?(): void;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function useContextGauge(deps: GaugeDeps) {
  const { shell, journeyId, generation, conversation, streaming, safeTestMode, turnModel } = deps;
  const [state, setState] = useState<ContextState>('checking');
  const [stats, setStats] = useState<AuthoritativeContextStats | null>(null);
  const [refresh, setRefresh] = useState(0);
  const [compacting, setCompacting] = useState<string | null>(null);
  const [notice, setNotice] = useState<CompactionNotice | null>(null);
  const [leafIsCompaction, setLeafIsCompaction] = useState(false);
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const stateRef = useRef(state);
  stateRef.current = state;

  const coordinates = generation
    ? `${generation.journeyId}|${generation.threadId}|${generation.generation}|${generation.piSessionId}`
    : null;
  const stored = conversation?.authoritativeContextStats;
  const live = conversation?.liveIdentity;
  // Stats count only for the conversation's live session and generation.
  const counting = (s: AuthoritativeContextStats | null | undefined) =>
    s && live && s.piSessionId === live.piSessionId && s.generation === live.generation && s.usage.tokens !== null ? s : null;
  const held = counting(stats) ?? counting(stored);

  // A new conversation starts from its stored stats.
  useEffect(() => {
    setStats(null);
    setLeafIsCompaction(false);
    setState('checking');
  }, [coordinates]);

  // A turn: "updating" when the stats were measured by its model.
  useEffect(() => {
    if (!streaming) return;
    setState(held && held.providerModel === turnModel ? 'updating' : 'waiting');
    setLeafIsCompaction(false);
    setNotice((n) => (n && n.status === 'completed' && n.journeyId === journeyId ? null : n));
    // Only when a turn starts.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- resets the gauge only when a turn starts
  }, [streaming]);

  useEffect(() => {
    if (!shell || !coordinates || !generation || !conversation || streaming || safeTestMode) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const haveStats = () => !!counting(stats) || !!counting(conversation.authoritativeContextStats);
    const start = haveStats() ? (held!.usage.estimated ? 'estimated' : 'available') : 'checking';
    setState((s) => (haveStats() ? (s === 'updating' ? s : start) : s === 'unknown_after_compaction' ? s : 'checking'));
    const ask = async () =>
      readStatsAnswer(
        await callVia(shell, 'read_pi_session_context_stats', {
          journeyId: generation.journeyId,
          sessionId: generation.piSessionId,
          sessionFile: generation.piSessionFile as string,
          generation: generation.generation,
          threadId: generation.threadId,
        }),
      );
    const readOnce = async () => {
      if (!generation.piSessionFile) {
        if (!haveStats()) setState('session_missing');
        return 'session_missing' as ContextState;
      }
      try {
        let answer = await ask();
        for (const wait of FIRST_USAGE_RETRIES_MS) {
          if (!(answer.status === 'waiting' && answer.reason === 'first_usage_pending')) break;
          await sleep(wait);
          if (!live) return null;
          answer = await ask();
        }
        if (!live) return null;
        const next = stateOfAnswer(answer, depsRef.current.turnModel, haveStats());
        if (answer.snapshot) {
          setStats({
            piSessionId: generation.piSessionId,
            generation: generation.generation,
            providerModel: answer.snapshot.providerModel,
            capturedAt: timestampNow(),
            usage: {
              tokens: answer.snapshot.tokens,
              contextWindow: null,
              percent: null,
              ...(answer.snapshot.estimated ? { estimated: true } : {}),
            },
          });
        }
        if (next) setState(next);
        return next ?? stateRef.current;
      } catch {
        if (!live) return null;
        if (!haveStats()) setState('inspection_failed');
        return haveStats() ? stateRef.current : ('inspection_failed' as ContextState);
      }
    };
    let rereads = 0;
    const cycle = async () => {
      const reached = await readOnce();
      if (!live || reached === null || SETTLED_STATES.has(reached) || rereads >= REREAD_MS.length) return;
      timer = setTimeout(() => {
        depsRef.current.onReread?.();
        void cycle();
      }, REREAD_MS[rereads++]);
    };
    void cycle();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
    // The reading restarts when the conversation, its generation or session, the model or the counter changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the reading restarts on the listed changes only
  }, [coordinates, !!conversation, streaming, safeTestMode, turnModel, refresh]);

  // A transient notice clears itself.
  useEffect(() => {
    if (!notice?.nothingToDo) return;
    const timer = setTimeout(() => setNotice((n) => (n === notice ? null : n)), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const compact = useCallback(async () => {
    const d = depsRef.current;
    const shell = d.shell;
    if (!shell || !d.journeyId || !d.generation?.piSessionFile || !d.conversation || compacting) return;
    const journeyId = d.journeyId;
    const generation = d.generation;
    const sessionFile = generation.piSessionFile!;
    const still = () => depsRef.current.journeyId === journeyId && depsRef.current.generation?.threadId === generation.threadId;
    setCompacting(journeyId);
    setNotice({ journeyId, status: 'running', output: null, isError: false, nothingToDo: false });
    try {
      const result = readCompactionResult(
        await callVia(shell, 'compact_pi_session', {
          journeyId,
          threadId: generation.threadId,
          config: d.config,
          customInstructions: null,
        }),
      );
      let merged: Conversation | null = null;
      if (still() && depsRef.current.conversation) {
        const inspection = await inspectTranscript(shell.invoke, generation, 'current_segment');
        merged = mergeTranscript(depsRef.current.conversation, inspection);
        setLeafIsCompaction(inspection.leafIsCompaction === true);
        if (result.estimatedTokensAfter !== null) {
          setStats({
            piSessionId: generation.piSessionId,
            generation: generation.generation,
            providerModel: depsRef.current.turnModel,
            capturedAt: timestampNow(),
            usage: { tokens: result.estimatedTokensAfter, contextWindow: null, percent: null, estimated: true },
          });
        }
        depsRef.current.onConversation(merged);
        setState('unknown_after_compaction');
        setRefresh((n) => n + 1);
      }
      try {
        const at = { journeyId, threadId: generation.threadId, generation: generation.generation, sessionId: generation.piSessionId };
        const manifest = await refreshSegments(shell.invoke, at, sessionFile);
        if (merged && still()) await publishSegments(shell.invoke, at, sessionFile, cutIntoSegments(merged, manifest).slice(-2));
      } catch {
        // The chapters catch up on the next load.
      }
      setNotice({
        journeyId,
        status: 'completed',
        output: `Chapter closed: ${chapterTitle(result.summary)}`,
        isError: false,
        nothingToDo: false,
      });
    } catch (error) {
      const text = reasonOf(error);
      let leaf = false;
      try {
        leaf = (await inspectTranscript(shell.invoke, generation, 'current_segment')).leafIsCompaction === true;
        if (still()) setLeafIsCompaction(leaf);
      } catch {
        // The refusal is shown as it came.
      }
      if (text.startsWith(REFUSED_PREFIX) && leaf) {
        setNotice({ journeyId, status: 'failed', output: NOTHING_TO_COMPACT, isError: false, nothingToDo: true });
      } else setNotice({ journeyId, status: 'failed', output: text, isError: true, nothingToDo: false });
    } finally {
      setCompacting(null);
    }
  }, [compacting]);

  return {
    state,
    stats: held,
    compacting: compacting !== null && compacting === journeyId,
    compactingAny: compacting !== null,
    notice: notice && notice.journeyId === journeyId ? notice : null,
    dismissNotice: () => setNotice(null),
    leafIsCompaction,
    compact,
  };
}

export type ContextGauge = ReturnType<typeof useContextGauge>;

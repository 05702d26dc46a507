// While the selected conversation streams or finishes, reads the Journey's
// journal (and the session's leaf) every 15 s and tells whether the turn is
// stranded: finished in Pi or in the journal, yet never received here.
import { useEffect, useRef, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import type { LiveRun } from '../state/liveRuns';
import { readyGenerationOf, type JourneyThreadState } from '../conversation/threadState';
import {
  believedRecord,
  JournalWatch,
  readTurnWatch,
  strandedNotice,
  strandedShape,
  type Notice,
  type WatchedSelection,
  type WatchReading,
} from './recovery';

export interface TurnWatchInput {
  // The ready thread's active generation, or null while it is not ready.
  selection: WatchedSelection | null;
  streaming: boolean;
  finishing: boolean;
  // The selection's live run, when the page has one.
  liveRunId: string | null;
}

// The stranded notice for one poll's reading.
export function strandedFromReading(input: TurnWatchInput, reading: WatchReading): Notice | null {
  const { selection } = input;
  if (!selection) return null;
  const record = believedRecord(reading.records, {
    threadId: selection.threadId,
    generation: selection.generation,
    liveRunId: input.liveRunId,
  });
  const shape = strandedShape({
    active: input.streaming || input.finishing,
    record,
    leaf: reading.leaf,
    nowMs: reading.polledAt,
  });
  return shape && record ? strandedNotice(shape, record.terminalOutcome) : null;
}

// The watch's input from the selected thread and its live run.
export function watchInputOf(threadState: JourneyThreadState, run: LiveRun): TurnWatchInput {
  const live = run.mode === 'live' && run.identity?.kind === 'live' ? run.identity.authority : null;
  let selection: WatchedSelection | null = null;
  if (threadState.kind === 'ready') {
    const g = readyGenerationOf(threadState);
    selection = {
      journeyId: g.journeyId,
      threadId: g.threadId,
      generation: g.generation,
      sessionId: g.piSessionId,
      sessionFile: g.piSessionFile ?? null,
    };
  }
  return {
    selection,
    streaming: !!live && run.isStreaming && !run.isFinalizingTurn,
    finishing: !!live && run.isFinalizingTurn,
    liveRunId: live ? live.runId : null,
  };
}

// The stranded notice of the latest poll, or null.
export function useTurnWatch(invoke: Invoke, input: TurnWatchInput): Notice | null {
  const [stranded, setStranded] = useState<Notice | null>(null);
  const inputRef = useRef(input);
  inputRef.current = input;
  const { selection } = input;
  const active = selection !== null && (input.streaming || input.finishing);
  const key = selection
    ? `${selection.journeyId}\u0000${selection.threadId}\u0000${selection.generation}\u0000${selection.sessionFile ?? ''}`
    : '';

  useEffect(() => {
    if (!active) {
      setStranded(null);
      return;
    }
    let live = true;
    const watch = new JournalWatch(async () => {
      const current = inputRef.current;
      if (!current.selection) return;
      const reading = await readTurnWatch(invoke, current.selection);
      if (!live) return;
      setStranded(strandedFromReading(inputRef.current, reading));
    });
    watch.start();
    return () => {
      live = false;
      watch.stop();
    };
  }, [invoke, active, key]);

  return stranded;
}

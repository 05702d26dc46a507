// The draft of the destination shown now (a Journey's own thread or one of
// its Desktop Conversations): written under its draft key, or refused with
// the key's problem. A change of Journey writes the drafts at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { draftKey } from './drafts';
import { logFailure, reasonOf } from './log';

export interface DraftSaving {
  loaded: boolean;
  writeDraft(key: string, text: string): void;
  saveDrafts(): Promise<void>;
}

export function useShownDraft(
  { loaded, writeDraft, saveDrafts }: DraftSaving,
  journeyId: string | undefined,
  conversationId: string | null | undefined,
) {
  const [error, setError] = useState<string | null>(null);
  const write = useCallback(
    (text: string) => {
      if (!journeyId) return;
      let key: string;
      try {
        key = draftKey(journeyId, conversationId);
      } catch (problem) {
        setError(reasonOf(problem));
        return;
      }
      setError(null);
      writeDraft(key, text);
    },
    [journeyId, conversationId, writeDraft],
  );

  const lastJourney = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!loaded) return;
    const previous = lastJourney.current;
    lastJourney.current = journeyId;
    if (previous === undefined || previous === journeyId) return;
    setError(null);
    saveDrafts().catch((failure: unknown) => logFailure('Could not flush Composer drafts after destination change.', failure));
  }, [loaded, journeyId, saveDrafts]);

  return { write, error };
}

// Opening a file or a local reference from the conversation of the shown
// Journey; a failure is the Composer's file notice while that Journey is
// still shown.
import { useCallback, useState, type RefObject } from 'react';
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';
import { reasonOf } from '../state/log';
import type { JourneyPreferences } from '../state/preferences';
import type { JourneyNode } from '../state/registry';
import { openConversationReference } from '../view/localReferences';

export function useLocalOpen(shell: Shell, journey: JourneyNode | undefined, preferences: RefObject<JourneyPreferences>) {
  const [fileNotice, setFileNotice] = useState<string | null>(null);
  const openReference = useCallback(
    (path: string, openDocument?: (relativePath: string) => void) => {
      if (!journey) return;
      const journeyId = journey.id;
      const stillCurrent = () => preferences.current.activeJourneyId === journeyId;
      setFileNotice(null);
      openConversationReference(
        shell.invoke,
        { journeyId, path, basePath: journey.projectPath ?? null, agentField: preferences.current.extensions.agentField, openDocument },
        stillCurrent,
      ).catch((error: unknown) => {
        if (stillCurrent()) setFileNotice(reasonOf(error));
      });
    },
    [shell, journey, preferences],
  );
  const openFile = useCallback(
    (path: string) =>
      void callVia(shell, 'open_local_reference', { path, basePath: null }).catch((error: unknown) => setFileNotice(reasonOf(error))),
    [shell],
  );
  return { fileNotice, openReference, openFile };
}

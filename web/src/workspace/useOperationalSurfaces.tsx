// The operational surfaces beside the conversation: the switch, the Agent
// Field with its browser and admission map, the Agent Canvas, and the
// conversation's document links that lead into the Agent Field.
import { useCallback, useRef, useState } from 'react';
import type { Shell } from '../shell';
import type { ReadyGeneration } from '../conversation/model';
import type { JourneyNode } from '../state/registry';
import { effectiveSurface, enabledSurfaces, type Surface } from '../state/surface';
import { COMPOSER_REQUEST_LIMIT } from './canvas';
import { JourneyCanvasPanel, useJourneyCanvas } from './JourneyCanvasPanel';
import { SurfaceTabs, useProjectionBundle } from './SurfaceTabs';
import type { DocumentNavigationRequest } from './useWorkspaceTree';
import { AgentField } from './AgentField';
import type { DesktopEntry } from '../conversations/catalog';
import { readyGenerationOfEntry } from '../conversations/JourneyConversations';
import './workspace.css';

interface Options {
  shell: Shell;
  journey: JourneyNode | undefined;
  extensions: { agentField: boolean; agentCanvas: boolean };
  loaded: boolean;
  runtimeValidated: boolean;
  restarting: boolean;
  thread: ReadyGeneration | null;
  // The Desktop Conversation shown in place of the Journey's own thread.
  desktop?: DesktopEntry | null;
  onCompose(text: string): void;
  // Classifies and opens a conversation's local reference; `openDocument`
  // shows a Journey document in the Agent Field.
  onOpenLocal(path: string, openDocument?: (relativePath: string) => void): void;
}

export function useOperationalSurfaces(options: Options) {
  const { shell, journey, extensions } = options;
  // The chosen surface, kept for the page's life; one that is not enabled
  // reads as "chat".
  const [choice, setChoice] = useState<Surface>('chat');
  const surface = effectiveSurface(choice, extensions);
  const bundle = useProjectionBundle(shell.invoke, journey?.id, options.loaded && options.runtimeValidated);
  const canvas = useJourneyCanvas(shell.invoke, journey, surface === 'canvas', options.runtimeValidated);
  const [navigation, setNavigation] = useState<DocumentNavigationRequest | null>(null);
  const requests = useRef(0);

  const settle = useCallback((requestId: number) => setNavigation((current) => (current?.requestId === requestId ? null : current)), []);

  const { onCompose, onOpenLocal } = options;
  const compose = useCallback(
    (text: string) => {
      onCompose(text.slice(0, COMPOSER_REQUEST_LIMIT));
      setChoice('chat');
      requestAnimationFrame(() => {
        const input = document.getElementById('composer-input');
        input?.focus();
        document.querySelector('.conversation-surface .message-list')?.lastElementChild?.scrollIntoView({ block: 'end' });
      });
    },
    [onCompose],
  );

  const journeyId = journey?.id;
  // The core's classification decides; a Journey document it names opens
  // here in the Agent Field with its preview expanded.
  const onLocalReference = useCallback(
    (path: string) => {
      const openDocument = journeyId
        ? (relativePath: string) => {
            setChoice('artifacts');
            setNavigation({ journeyId, relativePath, requestId: ++requests.current, expandPreview: true });
          }
        : undefined;
      onOpenLocal(path, openDocument);
    },
    [journeyId, onOpenLocal],
  );

  const tabs = journey ? (
    <SurfaceTabs
      surfaces={enabledSurfaces(extensions)}
      current={surface}
      disabled={options.restarting || bundle === 'loading'}
      onSelect={setChoice}
    />
  ) : null;

  let view: React.ReactNode = null;
  if (journey && surface === 'artifacts') {
    const shown = options.desktop ? desktopGeneration(options.desktop, journey.id) : options.thread;
    view = (
      <AgentField
        key={journey.id}
        shell={shell}
        journey={journey}
        thread={shown}
        conversationTitle={options.desktop?.title}
        navigation={navigation}
        onNavigationSettled={settle}
      />
    );
  } else if (journey && surface === 'canvas') {
    view = <JourneyCanvasPanel canvas={canvas} journey={journey} onCompose={compose} />;
  }
  return { surface, tabs, view, onLocalReference };
}

// A Desktop Conversation's active generation, or none when its authority
// does not hold one.
function desktopGeneration(entry: DesktopEntry, journeyId: string): ReadyGeneration | null {
  try {
    return readyGenerationOfEntry(entry, journeyId);
  } catch {
    return null;
  }
}

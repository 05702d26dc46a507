// The Journey navigator of the sidebar with each Journey's conversation
// list, and the administration dialog it opens: the structure changes they
// make, the Journey images they share and the sidebar's width.
import { useState, type ReactNode } from 'react';
import { choiceProviderConfig, resolveChoice, type AgentSettings } from '../agent/settings';
import type { Conversation } from '../conversation/model';
import { entryWork } from '../conversations/catalog';
import { JourneyConversations, JourneyConversationsToggle } from '../conversations/JourneyConversations';
import type { ConversationLists } from '../conversations/useConversationLists';
import { moveByDrop, UPDATED as STRUCTURE_UPDATED } from '../navigator/admin';
import { AdministrationDialog } from '../navigator/AdministrationDialog';
import { goToWork, rootThreadIds } from '../navigator/goToWork';
import { JourneyNavigator, type AdministrationMode } from '../navigator/JourneyNavigator';
import { JourneyImageCache, type NavigatorMemory } from '../navigator/navigator';
import { useSidebarWidth } from '../navigator/status';
import type { NativeOccupancy } from '../occupancy/occupancy';
import type { Shell } from '../shell';
import type { LiveRunStore } from '../state/liveRuns';
import { reasonOf } from '../state/log';
import type { JourneyPreferences } from '../state/preferences';
import type { ProviderConfig } from '../state/providerConfig';
import type { JourneyRegistry } from '../state/registry';
import type { RegistryMemory } from '../state/useSavedState';

export interface JourneyNavigation {
  shell: Shell;
  registry: JourneyRegistry;
  preferences: JourneyPreferences;
  updatePreferences(patch: Partial<JourneyPreferences>): void;
  adoptRegistry(next: JourneyRegistry, memory: RegistryMemory): void;
  lists: ConversationLists;
  busy: boolean;
  occupancy: NativeOccupancy;
  liveRuns: LiveRunStore;
  channel: string | undefined;
  onOpenSettings(): void;
  // What a Journey row's conversation list needs of the shown conversation.
  conversations: {
    // The shown Desktop Conversation's thread and, once loaded, conversation.
    shownThreadId: string | null;
    open: { threadId: string; conversation: Conversation } | null;
    // Whether a run of the active Journey's shown conversation blocks changes.
    blocked: boolean;
    settings: AgentSettings;
    providerConfig: ProviderConfig;
  };
}

export function useJourneyNavigation({
  shell,
  registry,
  preferences,
  updatePreferences,
  adoptRegistry,
  lists,
  busy,
  ...rest
}: JourneyNavigation) {
  const [sidebarWidth, setSidebarWidth] = useSidebarWidth(rest.channel);
  const [imageCache] = useState(() => new JourneyImageCache());
  const [imageVersion, setImageVersion] = useState(0);
  const [administration, setAdministration] = useState<{ mode: AdministrationMode; journeyId: string | null } | null>(null);
  const [structureSentence, setStructureSentence] = useState<string | null>(null);
  const memory: NavigatorMemory = {
    activeJourneyId: preferences.activeJourneyId,
    pinnedJourneyIds: preferences.pinnedJourneyIds,
    recentJourneyIds: preferences.recentJourneyIds,
    collapsed: [],
    expandedConversationJourneyIds: preferences.expandedConversationJourneyIds,
  };

  const shown = rest.conversations;
  const conversationsFor = (journey: { id: string; name: string }) => {
    const choice = shown.shownThreadId ? resolveChoice(shown.settings, journey.id, shown.shownThreadId) : null;
    return (
      <>
        <JourneyConversationsToggle journey={journey} lists={lists} preferences={preferences} />
        <JourneyConversations
          journey={journey}
          lists={lists}
          preferences={preferences}
          blocked={journey.id === preferences.activeJourneyId && shown.blocked}
          open={shown.open}
          suggestionConfig={choice ? choiceProviderConfig(shown.providerConfig, choice) : null}
          work={entryWork(rest.occupancy, journey.id)}
        />
      </>
    );
  };

  const navigator = (brand: ReactNode) => (
    <JourneyNavigator
      brand={brand}
      invoke={shell.invoke}
      registry={registry}
      prefs={preferences}
      onPreferences={updatePreferences}
      onSelect={(id) => lists.select(id, null)}
      rootThreadIds={rootThreadIds(lists.lists)}
      onGoToWork={(journeyId, threadId) => void goToWork(lists, journeyId, threadId)}
      onRegistry={(next, remembered) => {
        setStructureSentence(null);
        adoptRegistry(next, remembered);
      }}
      onAdminister={(mode, journeyId) => !busy && setAdministration({ mode, journeyId })}
      onMove={(journeyId, parentId) =>
        moveByDrop(shell.invoke, registry, memory, journeyId, parentId).then(
          ({ registry: next, memory: remembered }) => {
            adoptRegistry(next, remembered);
            setStructureSentence(STRUCTURE_UPDATED);
            return null;
          },
          (error: unknown) => reasonOf(error),
        )
      }
      structureSentence={structureSentence}
      imageVersion={imageVersion}
      onOpenSettings={rest.onOpenSettings}
      runtimeBusy={busy}
      occupancy={rest.occupancy}
      liveRuns={rest.liveRuns}
      width={sidebarWidth}
      onWidth={setSidebarWidth}
      imageCache={imageCache}
      conversationsFor={conversationsFor}
    />
  );

  const dialog = administration && (
    <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
      <AdministrationDialog
        mode={administration.mode}
        journeyId={administration.journeyId}
        invoke={shell.invoke}
        registry={registry}
        memory={memory}
        appearance={preferences.journeyAppearanceById}
        onAppearance={(journeyAppearanceById) => updatePreferences({ journeyAppearanceById })}
        imageCache={imageCache}
        onImageChanged={() => setImageVersion((n) => n + 1)}
        busy={busy}
        onRegistry={(next, remembered, sentence) => {
          adoptRegistry(next, remembered);
          setStructureSentence(sentence);
        }}
        onClose={() => setAdministration(null)}
      />
    </div>
  );

  return { navigator, dialog, sidebarWidth };
}

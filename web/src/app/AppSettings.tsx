// The Settings window as the page opens it: each tab's own cards over the
// page's state, and the loads each tab makes every time it opens.
import { useEffect } from 'react';
import type { AgentSettingsView } from '../agent/useAgentSettings';
import { LearningStatusSentence, ModelProvidersCard, OpenRouterKeyCard } from '../providers/ProviderScreens';
import { HomeChooserCard } from '../setup/SetupScreens';
import type { Setup } from '../setup/useSetup';
import type { Person } from '../state/person';
import type { JourneyPreferences } from '../state/preferences';
import type { ProviderConfig } from '../state/providerConfig';
import { UpdateSettingsCard } from '../updates/UpdateViews';
import type { Updates } from '../updates/useUpdates';
import type { Voice } from '../voice/useVoice';
import { VoiceSettingsCard } from '../voice/VoiceSettingsCard';
import { SettingsWindow, type AvatarState, type DiagnosticState, type SettingsTabId } from './SettingsWindow';

export interface AppSettingsProps {
  tab: SettingsTabId;
  onTab(tab: SettingsTabId): void;
  onClose(): void;
  diagnostic: DiagnosticState;
  person: Person;
  avatar: { avatar: AvatarState; chooseAvatar(): void; removeAvatar(): void };
  nameField: string;
  onNameField(text: string): void;
  preferences: JourneyPreferences;
  updatePreferences(patch: Partial<JourneyPreferences>): void;
  busy: boolean;
  providerConfig: ProviderConfig;
  onProviderConfig(config: ProviderConfig): void;
  setup: Setup;
  voice: Voice;
  agent: AgentSettingsView;
  effectiveModel: string | null;
  updates: Updates;
}

export function AppSettings({ diagnostic, preferences, updatePreferences, setup, voice, updates, avatar, ...props }: AppSettingsProps) {
  const { reloadList, loadLearning } = setup.providers.actions;
  useEffect(() => {
    if (props.tab === 'models') reloadList();
    if (props.tab === 'solvan') loadLearning();
    if (props.tab === 'voice') voice.loadCatalog();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- loads each time a tab opens, not when its loaders change
  }, [props.tab]);
  return (
    <div className="themed-layer" data-application-theme={preferences.applicationTheme}>
      <SettingsWindow
        {...props}
        avatar={avatar.avatar}
        onChooseAvatar={avatar.chooseAvatar}
        onRemoveAvatar={avatar.removeAvatar}
        diagnostic={diagnostic}
        theme={preferences.applicationTheme}
        onTheme={(applicationTheme) => updatePreferences({ applicationTheme })}
        extensions={preferences.extensions}
        onExtension={(key, on) => updatePreferences({ extensions: { ...preferences.extensions, [key]: on } })}
        modelsCards={<ModelProvidersCard providers={setup.providers} diagnostic={diagnostic.value} />}
        solvanCards={
          <>
            <HomeChooserCard setup={setup} />
            {diagnostic.value?.status === 'validated' && diagnostic.value.piInstalled === true && (
              <OpenRouterKeyCard variant="settings" providers={setup.providers} />
            )}
            <LearningStatusSentence providers={setup.providers} />
          </>
        }
        voiceCards={
          <VoiceSettingsCard
            voice={voice}
            language={preferences.voiceLanguage}
            onLanguage={(voiceLanguage) => updatePreferences({ voiceLanguage })}
          />
        }
        sound={{ on: preferences.turnCompletionSound, tone: preferences.turnCompletionToneId }}
        onSound={(sound) => updatePreferences({ turnCompletionSound: sound.on, turnCompletionToneId: sound.tone })}
        updatesCard={
          <UpdateSettingsCard
            updates={updates}
            selfUpdate={diagnostic.value?.channel === 'user'}
            productName={diagnostic.value?.productName ?? 'Quillmar for Solvan'}
          />
        }
      />
    </div>
  );
}

// What the Settings window and its panels share: the tabs, the extensions and the props.
import type { AgentSettingsView } from '../../agent/useAgentSettings';
import { type ChoosableTone } from '../../agent/tones';
import type { RuntimeChannelDiagnostic } from '../../state/diagnostic';
import { type Person } from '../../state/person';
import { type ProviderConfig } from '../../state/providerConfig';
import { type ThemeId } from '../../state/themes';

export const SETTINGS_TABS = [
  { id: 'models', label: 'Models' },
  { id: 'solvan', label: 'Solvan' },
  { id: 'you', label: 'You' },
  { id: 'voice', label: 'Sound & Voice' },
  { id: 'extensions', label: 'Extensions' },
  { id: 'updates', label: 'Updates' },
  { id: 'diagnostics', label: 'Diagnostics' },
] as const;
export type SettingsTabId = (typeof SETTINGS_TABS)[number]['id'];

export const EXTENSIONS = [
  {
    key: 'agentField',
    name: 'Agent Field',
    description: "A partial view of what effectively entered the agent's context in this Conversation.",
  },
  {
    key: 'agentCanvas',
    name: 'Agent Canvas',
    description: "The drawing the Journey's agent keeps of its work, as the Journey decided to draw it.",
  },
] as const;
export type ExtensionKey = (typeof EXTENSIONS)[number]['key'];

export interface DiagnosticState {
  value?: RuntimeChannelDiagnostic;
  error?: string;
}

export interface AvatarState {
  dataUrl: string | null;
  busy: boolean;
  message: string | null;
}

export interface SettingsWindowProps {
  tab: SettingsTabId;
  onTab(tab: SettingsTabId): void;
  onClose(): void;
  diagnostic: DiagnosticState;
  person: Person;
  avatar: AvatarState;
  onChooseAvatar(): void;
  onRemoveAvatar(): void;
  nameField: string;
  onNameField(text: string): void;
  theme: ThemeId;
  onTheme(theme: ThemeId): void;
  extensions: Record<ExtensionKey, boolean>;
  onExtension(key: ExtensionKey, on: boolean): void;
  busy: boolean;
  providerConfig: ProviderConfig;
  onProviderConfig(config: ProviderConfig): void;
  // The provider cards of the Models tab and the home, key and learning
  // cards of the Solvan tab.
  modelsCards?: React.ReactNode;
  solvanCards?: React.ReactNode;
  voiceCards?: React.ReactNode;
  sound: { on: boolean; tone: string };
  agent?: AgentSettingsView;
  // The selected conversation's resolved model, described.
  effectiveModel?: string | null;
  onSound(sound: { on: boolean; tone: ChoosableTone }): void;
  // The card of the "Updates" tab.
  updatesCard?: React.ReactNode;
}

// Voice input for the Composer of the shown destination: the session, the
// microphone button that writes into that destination's draft, and the
// session line above the field.
import { useRef } from 'react';
import { useVoice, type VoiceDeps, type VoiceTarget } from './useVoice';
import { MicrophoneButton, VoiceSessionLine } from './VoiceControls';

export interface ShownDestination {
  // Null where no draft can be kept.
  key: string | null;
  journey: { name: string } | undefined;
  // The Desktop Conversation's title when one is shown.
  conversationTitle: string | null;
  // A language id, or 'auto' to let the recogniser choose.
  language: string;
}

export function voiceTargetOf({ key, journey, conversationTitle, language }: ShownDestination): VoiceTarget | null {
  if (!key || !journey) return null;
  return {
    key,
    label: conversationTitle !== null ? `${journey.name} · ${conversationTitle}` : journey.name,
    language: language === 'auto' ? null : language,
  };
}

export function useComposerVoice(deps: Omit<VoiceDeps, 'shownKey'>, shown: ShownDestination, onExplain: () => void) {
  const shownKey = useRef(shown.key);
  shownKey.current = shown.key;
  const voice = useVoice({ ...deps, shownKey: () => shownKey.current });
  return {
    voice,
    tools: <MicrophoneButton voice={voice} target={voiceTargetOf(shown)} composerBusy={false} onExplain={onExplain} />,
    line: <VoiceSessionLine voice={voice} />,
  };
}

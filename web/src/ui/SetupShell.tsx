import type { ReactNode } from 'react';
import type { RuntimeChannelName } from '../state/diagnostic';
import type { ThemeId } from '../state/themes';
import { AppMark } from './AppMark';

interface SetupShellProps {
  channel: RuntimeChannelName | undefined;
  theme: ThemeId;
  // Names the screen for assistive technology.
  label: string;
  eyebrow?: string;
  children: ReactNode;
}

// The setup screen's frame: one card with the application's mark, centred
// on the window. The theme does not colour it.
export function SetupShell({ channel, theme, label, eyebrow = 'Quillmar for Solvan', children }: SetupShellProps) {
  return (
    <main
      className={`runtime-onboarding-shell channel-${channel ?? 'checking'}`}
      data-runtime-channel={channel ?? 'checking'}
      data-application-theme={theme}
    >
      <section className="onboarding-card" aria-label={label}>
        <AppMark className="onboarding-mark" />
        <p className="eyebrow">{eyebrow}</p>
        {children}
      </section>
    </main>
  );
}

// Which setup screen shows in place of the workspace: the first that holds,
// in order, or none.
import type { RuntimeChannelDiagnostic } from '../state/diagnostic';

export type SetupScreen =
  'checking' | 'home' | 'install-pi' | 'providers' | 'openrouter-key' | 'journeys-missing' | 'model-choice' | 'loading-journeys' | null;

export type ImportState = 'idle' | 'importing' | 'ready' | 'empty' | 'error';

export interface GateInputs {
  diagnostic: RuntimeChannelDiagnostic | undefined;
  editConnection: boolean;
  connectAnother: boolean;
  setupSignInRunning: boolean;
  providersLoadedOnce: boolean;
  anyProviderConnected: boolean;
  keyStatus: { configured: boolean; declined: boolean } | undefined;
  declinedThisRun: boolean;
  importState: ImportState;
  settingsExistedAtLoad: boolean;
  modelSavedSince: boolean;
  journeyCount: number;
}

export function setupScreen(g: GateInputs): SetupScreen {
  const d = g.diagnostic;
  if (!d) return 'checking';
  if (d.status !== 'validated' || g.editConnection) return 'home';
  if (d.piInstalled === false) return 'install-pi';
  const pi = d.piInstalled === true;
  if (
    pi &&
    (g.connectAnother || g.setupSignInRunning || !g.providersLoadedOnce || (!g.anyProviderConnected && d.anthropicInstalled !== true))
  ) {
    return 'providers';
  }
  if (pi && !g.declinedThisRun && (!g.keyStatus || (!g.keyStatus.configured && !g.keyStatus.declined))) {
    return 'openrouter-key';
  }
  if (g.importState === 'error' || g.importState === 'empty') return 'journeys-missing';
  if (!g.settingsExistedAtLoad && !g.modelSavedSince) return 'model-choice';
  if (g.importState !== 'ready' || g.journeyCount === 0) return 'loading-journeys';
  return null;
}

// The card's accessible label for each screen.
export function screenLabel(screen: SetupScreen): string {
  switch (screen) {
    case 'home':
      return 'Connect your Solvan';
    case 'install-pi':
      return 'Install Pi';
    case 'providers':
      return 'Connect a model provider';
    case 'openrouter-key':
      return "Solvan's context";
    case 'model-choice':
      return 'Choose your model';
    default:
      return 'Prepare Quillmar';
  }
}

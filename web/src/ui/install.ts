// One installer's view (the application's Pi, the Claude Code provider) and
// its progress bar. The page subscribes to the installer's progress event
// before it calls the command and stops listening once the call settles.
import { callVia } from '../shell/commands';
import type { Shell } from '../shell';
import { isPlainObject } from '../state/text';
import { listenVia } from '../shell/events';

export type InstallPhase = 'download' | 'unpack' | 'check';

export type InstallView =
  { kind: 'idle' } | { kind: 'installing'; phase?: InstallPhase; done: number; total: number } | { kind: 'failed'; message: string };

export const IDLE_INSTALL: InstallView = { kind: 'idle' };

export interface InstallLabels {
  download: string;
  unpack: string;
  check: string;
}

export const PI_LABELS: InstallLabels = {
  download: 'Downloading Pi',
  unpack: 'Unpacking Pi',
  check: 'Checking that Pi starts',
};

export const CLAUDE_CODE_LABELS: InstallLabels = {
  download: 'Downloading Claude Code',
  unpack: 'Unpacking Claude Code',
  check: 'Checking that Claude Code starts',
};

const PHASES: InstallPhase[] = ['download', 'unpack', 'check'];
const isCount = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 0;

// A progress payload, or null when it is not one.
export function readProgress(payload: unknown): { phase: InstallPhase; done: number; total: number } | null {
  if (!isPlainObject(payload) || !PHASES.includes(payload.phase as InstallPhase)) return null;
  if (!isCount(payload.done) || !isCount(payload.total)) return null;
  return { phase: payload.phase as InstallPhase, done: payload.done as number, total: payload.total as number };
}

// The bar while installing: maximum 1 while nothing is counted, full in the
// check phase.
export function progressBar(view: Extract<InstallView, { kind: 'installing' }>, labels: InstallLabels) {
  const max = view.total === 0 ? 1 : view.total;
  const value = view.phase === 'check' ? max : Math.min(view.done, max);
  let label: string;
  if (view.phase === undefined) label = 'Starting…';
  else if (view.phase === 'check') label = `${labels.check}…`;
  else label = `${labels[view.phase]} · ${view.done} of ${view.total} packages`;
  return { max, value, label };
}

// Runs `command` with its progress event followed into `onView`; resolves
// true on success. The listener is gone once the command settles.
export async function runInstall(
  shell: Shell,
  command: 'install_pi' | 'install_anthropic_provider',
  event: 'pi-install-progress' | 'anthropic-install-progress',
  onView: (view: InstallView) => void,
): Promise<boolean> {
  onView({ kind: 'installing', done: 0, total: 0 });
  let unlisten: (() => void) | undefined;
  let settled = false;
  try {
    unlisten = await listenVia(shell, event, (payload) => {
      if (settled) return;
      const progress = readProgress(payload);
      if (progress) onView({ kind: 'installing', ...progress });
    });
    await callVia(shell, command);
    settled = true;
    return true;
  } catch (error) {
    settled = true;
    onView({ kind: 'failed', message: error instanceof Error ? error.message : String(error) });
    return false;
  } finally {
    unlisten?.();
  }
}

// The shell the page uses, which reports a bound home gone, and what
// follows such a report: with the drafts flushed (as far as they still can
// be), the binding is read again, and a home that is no longer validated
// brings back the setup screen.
import { useMemo, useRef, type RefObject } from 'react';
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';
import { checkRuntimeDiagnostic } from '../state/diagnostic';
import { logFailure } from '../state/log';
import { watchHome } from './homeWatch';
import type { DiagnosticState } from './SettingsWindow';

export function useWatchedShell(given: Shell) {
  const homeLost = useRef<() => void>(() => {});
  const shell = useMemo(() => watchHome(given, () => homeLost.current()), [given]);
  return { shell, homeLost };
}

// `given` is the shell before the watch, so the check reports nothing itself.
export function useHomeCheck(
  homeLost: RefObject<() => void>,
  given: Shell,
  diagnostic: DiagnosticState,
  setDiagnostic: (next: DiagnosticState) => void,
  saveDrafts: () => Promise<void>,
) {
  const checking = useRef(false);
  homeLost.current = () => {
    if (checking.current || diagnostic.value?.status !== 'validated') return;
    checking.current = true;
    void (async () => {
      try {
        await saveDrafts().catch((error: unknown) => logFailure('Could not flush Composer drafts.', error));
        const value = checkRuntimeDiagnostic(await callVia(given, 'inspect_runtime_channel'));
        if (value.status !== 'validated') setDiagnostic({ value });
      } catch (error) {
        logFailure('Could not inspect the runtime channel again.', error);
      } finally {
        checking.current = false;
      }
    })();
  };
}

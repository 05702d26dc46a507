// The runtime diagnostic: read once at the start; a refused answer or a
// failed command is its error.
import { useEffect, useState } from 'react';
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';
import { checkRuntimeDiagnostic } from '../state/diagnostic';
import { reasonOf } from '../state/log';
import type { DiagnosticState } from './SettingsWindow';

export function useDiagnostic(shell: Shell) {
  const [diagnostic, setDiagnostic] = useState<DiagnosticState>({});
  useEffect(() => {
    let live = true;
    callVia(shell, 'inspect_runtime_channel').then(
      (value) => {
        if (!live) return;
        try {
          setDiagnostic({ value: checkRuntimeDiagnostic(value) });
        } catch (error) {
          setDiagnostic({ error: reasonOf(error) });
        }
      },
      (error: unknown) => live && setDiagnostic({ error: reasonOf(error) }),
    );
    return () => {
      live = false;
    };
  }, [shell]);
  return [diagnostic, setDiagnostic] as const;
}

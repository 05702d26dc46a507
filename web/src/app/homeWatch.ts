// The shell as the page uses it: a command that fails because the bound
// Solvan home can no longer be opened (removed, replaced, unbound) also
// reports that, so the page can check the binding again.
import type { Shell } from '../shell';
import { reasonOf } from '../state/log';

// The core's sentences for a bound home that does not open.
const HOME_LOST = [
  / is not a marked 0\.3 home\b/u,
  / passes through a symlink; name the home by its real path\./u,
  /Quillmar is unbound\./u,
];

export function homeLost(reason: string): boolean {
  return HOME_LOST.some((pattern) => pattern.test(reason));
}

export function watchHome(shell: Shell, onHomeLost: () => void): Shell {
  return {
    ...shell,
    invoke: (command: string, args?: Record<string, unknown>) =>
      shell.invoke(command, args).catch((error: unknown) => {
        if (homeLost(reasonOf(error))) onHomeLost();
        throw error;
      }),
  };
}

import { createContext, useContext } from 'react';
import type { Shell } from '../shell';

// The shell the page talks through; tests provide a fake one.
export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error('The page has no shell.');
  return shell;
}

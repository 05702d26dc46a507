// The page's only way to reach the core and its desktop shell. The transport
// is chosen once, at load; the rest of the page gets the `Shell` object
// (tests hand the page a fake one).
import { selectTransport, type ShellHost } from './select';
import { createShell, type Shell } from './surface';
import type { EventHandler, Unlisten } from './transport';

export type { EventHandler, Unlisten } from './transport';
export type { AvailableUpdate, DragDropEvent, Shell, UpdateProgress } from './surface';
export { createShell } from './surface';

export const shell: Shell = createShell(selectTransport(window as unknown as ShellHost));

// Calls handler with the payload of each `event` from now on; the returned
// function stops that.
export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return shell.listen(event, handler);
}

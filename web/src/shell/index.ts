// The page's only way to reach the core and its desktop shell. The transport
// is chosen once, at load; the rest of the page gets the `Shell` object
// (tests hand the page a fake one).
import { selectTransport, type ShellHost } from './select';
import { START_READS, withEarlyReads } from './early';
import { createShell, type Shell } from './surface';
import type { EventHandler, Unlisten } from './transport';
import { callVia, type CallArgs, type CommandName, type CommandResult } from './commands';

export type { EventHandler, Unlisten } from './transport';
export type { AvailableUpdate, DragDropEvent, Shell, UpdateProgress } from './surface';
export { createShell } from './surface';

export const shell: Shell = withEarlyReads(createShell(selectTransport(window as unknown as ShellHost)), START_READS);

// Calls handler with the payload of each `event` from now on; the returned
// function stops that.
export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return shell.listen(event, handler);
}

// Sends `name` to the core through the page's shell; the answer is read by
// the command's shape (./commands).
export function call<N extends CommandName>(name: N, ...args: CallArgs<N>): Promise<CommandResult<N>> {
  return callVia(shell, name, ...args);
}

// The page's only way to reach the core. The transport is chosen once, at load.
import { selectTransport, type ShellHost } from './select';
import type { EventHandler, Unlisten } from './transport';

export type { EventHandler, Unlisten } from './transport';

const transport = selectTransport(window as unknown as ShellHost);

// Resolves with the command's result; rejects with an Error whose message is
// the core's error text.
export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return transport.invoke(command, args) as Promise<T>;
}

// Calls handler with the payload of each `event` from now on; the returned
// function stops that.
export function listen(event: string, handler: EventHandler): Unlisten {
  return transport.listen(event, handler);
}

import { createBridgeTransport, type BridgeHost } from './bridge';
import { createHarnessTransport, type HarnessHost } from './harness';
import type { Transport } from './transport';

export type ShellHost = BridgeHost & HarnessHost;

// The window's message handler when the page runs in the application, the
// test harness otherwise.
export function selectTransport(host: ShellHost): Transport {
  const handler = host.webkit?.messageHandlers?.quillmar;
  return handler ? createBridgeTransport(host, handler) : createHarnessTransport(host);
}

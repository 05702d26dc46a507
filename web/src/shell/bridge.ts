import { z } from './zod';
import { malformedReply, settleReply } from './envelope';
import { Listeners, type Transport } from './transport';

export type BridgeMessage = { command: string; args: Record<string, unknown> } | { shell: string; args: Record<string, unknown> };

export interface BridgeHandler {
  postMessage(message: BridgeMessage): Promise<unknown>;
}

export interface BridgeHost {
  webkit?: { messageHandlers?: { quillmar?: BridgeHandler } };
  __quillmarEvent?: (name: unknown, payload: unknown) => void;
}

const EventNameSchema = z.string();

function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason));
}

// The core replies with the envelope as an object or as its JSON text.
function decodeReply(command: string, raw: unknown): unknown {
  if (typeof raw !== 'string') return raw;
  try {
    return JSON.parse(raw);
  } catch {
    throw malformedReply(command);
  }
}

// Talks to the core through the window's script message handler. Installs
// host.__quillmarEvent, which the core evaluates to deliver an event.
export function createBridgeTransport(host: BridgeHost, handler: BridgeHandler): Transport {
  const listeners = new Listeners();
  host.__quillmarEvent = (name, payload) => {
    const event = EventNameSchema.safeParse(name);
    if (!event.success) {
      console.error('The core sent an event without a name.');
      return;
    }
    listeners.emit(event.data, payload);
  };
  async function post(name: string, message: BridgeMessage): Promise<unknown> {
    let raw: unknown;
    try {
      raw = await handler.postMessage(message);
    } catch (reason) {
      throw asError(reason);
    }
    return settleReply(name, decodeReply(name, raw));
  }
  return {
    invoke: (command, args = {}) => post(command, { command, args }),
    shell: (operation, args = {}) => post(operation, { shell: operation, args }),
    listen: (event, handler) => listeners.add(event, handler),
  };
}

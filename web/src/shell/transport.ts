export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Transport {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // One operation of the desktop shell itself (window, clipboard, version,
  // restart, updater), answered like a command.
  shell(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

// Subscribers by event name. Each listen() gets its own entry, so the same
// handler registered twice is called twice and unlistened one at a time.
export class Listeners {
  private readonly byEvent = new Map<string, Set<{ handler: EventHandler }>>();

  add(event: string, handler: EventHandler): Unlisten {
    const entry = { handler };
    let entries = this.byEvent.get(event);
    if (!entries) {
      entries = new Set();
      this.byEvent.set(event, entries);
    }
    entries.add(entry);
    return () => {
      const current = this.byEvent.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.byEvent.delete(event);
    };
  }

  // An event nobody listens to is dropped. A throwing handler does not keep
  // the others from running.
  emit(event: string, payload: unknown): void {
    const entries = this.byEvent.get(event);
    if (!entries) return;
    for (const entry of [...entries]) {
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(`A handler of the "${event}" event failed:`, error);
      }
    }
  }
}

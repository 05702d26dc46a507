// The page's own `shell` module run from Node against a running harness:
// the harness transport with a fetch that prefixes the harness's address and
// an event source that reads the server-sent events with fetch.
import { createShell, type Shell } from '../src/shell/surface';
import { createHarnessTransport, type HarnessHost } from '../src/shell/harness';

type MessageListener = (message: { data: string }) => void;

// The smallest EventSource the transport uses: "message" events only.
function fetchEventSource(base: string, onOpen: () => void, onFail: (error: Error) => void) {
  return class FetchEventSource {
    private readonly listeners: MessageListener[] = [];
    private readonly controller = new AbortController();

    constructor(url: string) {
      void this.read(`${base}${url}`).catch((error: Error) => {
        if (!this.controller.signal.aborted) onFail(error);
      });
    }

    addEventListener(type: string, listener: MessageListener): void {
      if (type === 'message') this.listeners.push(listener);
    }

    close(): void {
      this.controller.abort();
    }

    private async read(url: string): Promise<void> {
      const response = await fetch(url, { headers: { Accept: 'text/event-stream' }, signal: this.controller.signal });
      if (response.status !== 200 || !response.body) throw new Error(`The event stream answered ${response.status}.`);
      onOpen();
      const decoder = new TextDecoder();
      let buffer = '';
      for await (const chunk of response.body as unknown as AsyncIterable<Uint8Array>) {
        buffer += decoder.decode(chunk, { stream: true }).replace(/\r\n/gu, '\n');
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block
            .split('\n')
            .filter((line) => line.startsWith('data:'))
            .map((line) => line.slice(5).replace(/^ /u, ''))
            .join('\n');
          if (data !== '') for (const listener of this.listeners) listener({ data });
        }
      }
    }
  };
}

// The tests read the answers they check as they expect them.
export type TestShell = Omit<Shell, 'invoke'> & { invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> };

export interface HarnessShell {
  shell: TestShell;
  // Resolves once the event stream is open, so that no event is missed.
  ready: Promise<void>;
  close(): void;
}

export function harnessShell(url: string, token: string): HarnessShell {
  let opened!: () => void;
  let failed!: (error: Error) => void;
  const ready = new Promise<void>((resolve, reject) => {
    opened = resolve;
    failed = reject;
  });
  const sources: { close(): void }[] = [];
  const Source = fetchEventSource(url, () => opened(), (error) => failed(error));
  const storage = new Map<string, string>();
  const host: HarnessHost = {
    location: { href: `${url}/?token=${encodeURIComponent(token)}` },
    history: { state: null, replaceState: () => undefined },
    sessionStorage: { getItem: (key) => storage.get(key) ?? null, setItem: (key, value) => void storage.set(key, value) },
    fetch: ((input: string, init?: RequestInit) => fetch(`${url}${input}`, init)) as typeof fetch,
    EventSource: class extends Source {
      constructor(path: string) {
        super(path);
        sources.push(this);
      }
    } as unknown as typeof EventSource,
  };
  return { shell: createShell(createHarnessTransport(host)) as TestShell, ready, close: () => sources.forEach((s) => s.close()) };
}

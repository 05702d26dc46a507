import { malformedReply, parseHarnessEvent, settleReply } from './envelope';
import { Listeners, type Transport } from './transport';

export const TOKEN_STORAGE_KEY = 'quillmar.harnessToken';

export interface HarnessHost {
  location: { href: string };
  history: Pick<History, 'replaceState' | 'state'>;
  sessionStorage: Pick<Storage, 'getItem' | 'setItem'>;
  fetch: typeof fetch;
  EventSource: typeof EventSource;
}

// The token comes from the `token` query parameter of the first load, which
// is then kept in sessionStorage and removed from the visible URL; a reload
// without it reads sessionStorage.
export function takeHarnessToken(host: HarnessHost): string | null {
  const url = new URL(host.location.href);
  if (url.searchParams.has('token')) {
    const fromQuery = url.searchParams.get('token') ?? '';
    url.searchParams.delete('token');
    host.history.replaceState(host.history.state, '', url.pathname + url.search + url.hash);
    if (fromQuery !== '') {
      try {
        host.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromQuery);
      } catch {
        // Storage refused: this load still works, a reload will not.
      }
      return fromQuery;
    }
  }
  try {
    return host.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

// Talks to the core through the test harness that serves this page.
export function createHarnessTransport(host: HarnessHost): Transport {
  const token = takeHarnessToken(host);
  const listeners = new Listeners();

  // Opened at start, not at the first listen, so that events sent while the
  // page sets up are not lost to the connection still opening.
  if (token !== null) {
    const source = new host.EventSource(`/events?token=${encodeURIComponent(token)}`);
    source.addEventListener('message', (message: MessageEvent) => {
      const parsed = typeof message.data === 'string' ? parseHarnessEvent(message.data) : null;
      if (parsed === null) {
        console.error('The harness sent a malformed event.');
        return;
      }
      listeners.emit(parsed.event, parsed.payload);
    });
  }

  async function post(route: 'invoke' | 'shell', name: string, args: Record<string, unknown>) {
    if (token === null) {
      throw new Error('The harness token is missing: open the page with ?token=<token>.');
    }
    const response = await host.fetch(`/${route}/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': token },
      body: JSON.stringify(args),
    });
    if (response.status !== 200) {
      throw new Error(`The harness refused the call to "${name}" (HTTP ${response.status}).`);
    }
    let raw: unknown;
    try {
      raw = await response.json();
    } catch {
      throw malformedReply(name);
    }
    return settleReply(name, raw);
  }

  return {
    invoke: (command, args = {}) => post('invoke', command, args),
    shell: (operation, args = {}) => post('shell', operation, args),
    listen: (event, handler) => listeners.add(event, handler),
  };
}

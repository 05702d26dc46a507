import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridgeTransport, type BridgeHandler, type BridgeHost } from './bridge';
import { createHarnessTransport, TOKEN_STORAGE_KEY, type HarnessHost } from './harness';
import { selectTransport, type ShellHost } from './select';
import { createShell } from './surface';

const malformedReplies: Array<[string, unknown]> = [
  ['null', null],
  ['ok without result', { ok: true }],
  ['ok not a boolean', { ok: 'yes', result: 1 }],
  ['error not text', { ok: false, error: 5 }],
  ['failure without error', { ok: false }],
  ['an array', [true, 1]],
];

function bridge(reply: (message: unknown) => Promise<unknown>) {
  const host: BridgeHost = {};
  const postMessage = vi.fn(reply);
  const handler: BridgeHandler = { postMessage };
  return { host, postMessage, transport: createBridgeTransport(host, handler) };
}

describe('window bridge transport', () => {
  it('posts the command with its arguments, {} when none', async () => {
    const { postMessage, transport } = bridge(async () => ({ ok: true, result: null }));
    await transport.invoke('open_thing', { id: 7 });
    await transport.invoke('inspect_runtime_channel');
    expect(postMessage.mock.calls).toEqual([
      [{ command: 'open_thing', args: { id: 7 } }],
      [{ command: 'inspect_runtime_channel', args: {} }],
    ]);
  });

  it.each([
    ['an object', { ok: true, result: { a: [1, 'b'] } }, { a: [1, 'b'] }],
    ['its JSON text', '{"ok":true,"result":{"a":[1,"b"]}}', { a: [1, 'b'] }],
    ['a null result', { ok: true, result: null }, null],
    ['a false result', { ok: true, result: false }, false],
  ])('resolves with the result of an ok reply given as %s', async (_name, reply, expected) => {
    const { transport } = bridge(async () => reply);
    await expect(transport.invoke('c')).resolves.toEqual(expected);
  });

  it('rejects with an Error whose message is exactly the core error text', async () => {
    const text = 'The journey "x" does not exist.';
    const { transport } = bridge(async () => ({ ok: false, error: text }));
    const error = await transport.invoke('c').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(text);
  });

  it.each([
    ['an Error', new Error('handler gone')],
    ['a string', 'handler gone'],
  ])('rejects with an Error when postMessage rejects with %s', async (_name, reason) => {
    const { transport } = bridge(() => Promise.reject(reason));
    await expect(transport.invoke('c')).rejects.toThrow(new Error('handler gone'));
  });

  it.each([...malformedReplies, ['text that is not JSON', '{ok:true']])('rejects a malformed reply: %s', async (_name, reply) => {
    const { transport } = bridge(async () => reply);
    await expect(transport.invoke('c')).rejects.toThrow('The core sent a malformed reply to "c".');
  });

  it('fans each event out to the listeners of its name until they unlisten', () => {
    const { host, transport } = bridge(async () => ({ ok: true, result: null }));
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    const unlistenFirst = transport.listen('changed', first);
    transport.listen('changed', second);
    transport.listen('other', other);

    host.__quillmarEvent!('changed', { n: 1 });
    unlistenFirst();
    unlistenFirst();
    host.__quillmarEvent!('changed', { n: 2 });

    expect(first.mock.calls).toEqual([[{ n: 1 }]]);
    expect(second.mock.calls).toEqual([[{ n: 1 }], [{ n: 2 }]]);
    expect(other).not.toHaveBeenCalled();
  });

  it('calls a handler listened twice twice, and unlistens one registration at a time', () => {
    const { host, transport } = bridge(async () => ({ ok: true, result: null }));
    const handler = vi.fn();
    const unlistenOne = transport.listen('e', handler);
    transport.listen('e', handler);
    host.__quillmarEvent!('e', 1);
    unlistenOne();
    host.__quillmarEvent!('e', 2);
    expect(handler.mock.calls).toEqual([[1], [1], [2]]);
  });

  it('drops events nobody listens to and events without a text name', () => {
    const { host, transport } = bridge(async () => ({ ok: true, result: null }));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    host.__quillmarEvent!('early', 1);
    const handler = vi.fn();
    transport.listen('early', handler);
    host.__quillmarEvent!(42, 2);
    expect(handler).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it('keeps delivering to the other listeners when one throws', () => {
    const { host, transport } = bridge(async () => ({ ok: true, result: null }));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    transport.listen('e', () => {
      throw new Error('boom');
    });
    transport.listen('e', after);
    host.__quillmarEvent!('e', 'p');
    expect(after).toHaveBeenCalledWith('p');
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });
});

class FakeEventSource extends EventTarget {
  static instances: FakeEventSource[] = [];
  constructor(readonly url: string) {
    super();
    FakeEventSource.instances.push(this);
  }
  send(data: string) {
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
}

function jsonResponse(body: unknown, status = 200) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

function harness(respond: () => Response = () => jsonResponse({ ok: true, result: null })) {
  const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => respond());
  const host: HarnessHost = {
    location: window.location,
    history: window.history,
    sessionStorage: window.sessionStorage,
    fetch: fetchMock as unknown as typeof fetch,
    EventSource: FakeEventSource as unknown as typeof EventSource,
  };
  return { fetchMock, transport: createHarnessTransport(host) };
}

describe('harness transport', () => {
  beforeEach(() => {
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/?token=t%2B1');
    FakeEventSource.instances = [];
  });
  afterEach(() => {
    window.history.replaceState(null, '', '/');
  });

  it('posts the command with the token and the JSON arguments, {} when none', async () => {
    const { fetchMock, transport } = harness();
    await transport.invoke('open_thing', { id: 7 });
    await transport.invoke('inspect runtime/channel');
    expect(fetchMock.mock.calls).toEqual([
      [
        '/invoke/open_thing',
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': 't+1' },
          body: '{"id":7}',
        },
      ],
      [
        '/invoke/inspect%20runtime%2Fchannel',
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': 't+1' },
          body: '{}',
        },
      ],
    ]);
  });

  it('takes the token from the query, keeps it in sessionStorage and removes it from the URL', () => {
    window.history.replaceState(null, '', '/page?a=1&token=abc&b=2#frag');
    harness();
    expect(window.sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe('abc');
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/page?a=1&b=2#frag');
  });

  it('reads the token from sessionStorage on a load without the query', async () => {
    window.history.replaceState(null, '', '/');
    window.sessionStorage.setItem(TOKEN_STORAGE_KEY, 'kept');
    const { fetchMock, transport } = harness();
    await transport.invoke('c');
    const init = fetchMock.mock.calls[0]![1];
    expect((init.headers as Record<string, string>)['X-Quillmar-Token']).toBe('kept');
    expect(FakeEventSource.instances.map((s) => s.url)).toEqual(['/events?token=kept']);
  });

  it('prefers the query token over a stored one', async () => {
    window.sessionStorage.setItem(TOKEN_STORAGE_KEY, 'old');
    window.history.replaceState(null, '', '/?token=new');
    const { fetchMock, transport } = harness();
    await transport.invoke('c');
    expect((fetchMock.mock.calls[0]![1].headers as Record<string, string>)['X-Quillmar-Token']).toBe('new');
    expect(window.sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe('new');
  });

  it.each([
    ['no token anywhere', '/'],
    ['an empty query token', '/?token='],
  ])('refuses to call without a token: %s', async (_name, path) => {
    window.history.replaceState(null, '', path);
    const { fetchMock, transport } = harness();
    await expect(transport.invoke('c')).rejects.toThrow('The harness token is missing: open the page with ?token=<token>.');
    expect(fetchMock).not.toHaveBeenCalled();
    expect(FakeEventSource.instances).toEqual([]);
    expect(window.location.search).toBe('');
  });

  it('resolves with the result of an ok reply', async () => {
    const { transport } = harness(() => jsonResponse({ ok: true, result: { channel: 'x', n: [1] } }));
    await expect(transport.invoke('c')).resolves.toEqual({ channel: 'x', n: [1] });
  });

  it('rejects with an Error whose message is exactly the core error text', async () => {
    const { transport } = harness(() => jsonResponse({ ok: false, error: 'No runtime.' }));
    const error = await transport.invoke('c').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe('No runtime.');
  });

  it.each([403, 404, 500, 204])('rejects a reply with status %i as refused by the harness', async (status) => {
    const body = status === 204 ? null : '{"ok":true,"result":1}';
    const { transport } = harness(() => new Response(body, { status }));
    await expect(transport.invoke('c')).rejects.toThrow(`The harness refused the call to "c" (HTTP ${status}).`);
  });

  it.each([...malformedReplies, ['a body that is not JSON', '<html>']])('rejects a malformed reply: %s', async (_name, body) => {
    const { transport } = harness(() => jsonResponse(body));
    await expect(transport.invoke('c')).rejects.toThrow('The core sent a malformed reply to "c".');
  });

  it('opens one event stream with the token and fans its events out until unlisten', () => {
    const { transport } = harness();
    expect(FakeEventSource.instances.map((s) => s.url)).toEqual(['/events?token=t%2B1']);
    const source = FakeEventSource.instances[0]!;
    const first = vi.fn();
    const second = vi.fn();
    const unlistenFirst = transport.listen('changed', first);
    transport.listen('changed', second);

    source.send('{"event":"changed","payload":{"n":1}}');
    source.send('{"event":"unrelated","payload":0}');
    unlistenFirst();
    source.send('{"event":"changed","payload":null}');

    expect(first.mock.calls).toEqual([[{ n: 1 }]]);
    expect(second.mock.calls).toEqual([[{ n: 1 }], [null]]);
  });

  it.each([
    ['not JSON', 'changed'],
    ['no event name', '{"payload":1}'],
    ['an event name that is not text', '{"event":3,"payload":1}'],
    ['no payload', '{"event":"changed"}'],
  ])('drops a malformed event: %s', (_name, data) => {
    const { transport } = harness();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const handler = vi.fn();
    transport.listen('changed', handler);
    FakeEventSource.instances[0]!.send(data);
    expect(handler).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });
});

describe('transport choice', () => {
  it('uses the window bridge when the message handler exists, the harness otherwise', async () => {
    window.history.replaceState(null, '', '/?token=tok');
    FakeEventSource.instances = [];
    const postMessage = vi.fn(async () => ({ ok: true, result: 'bridge' }));
    const fetchMock = vi.fn(async () => jsonResponse({ ok: true, result: 'harness' }));
    const base = {
      location: window.location,
      history: window.history,
      sessionStorage: window.sessionStorage,
      fetch: fetchMock as unknown as typeof fetch,
      EventSource: FakeEventSource as unknown as typeof EventSource,
    };
    const inApp: ShellHost = { ...base, webkit: { messageHandlers: { quillmar: { postMessage } } } };
    await expect(selectTransport(inApp).invoke('c')).resolves.toBe('bridge');
    expect(typeof inApp.__quillmarEvent).toBe('function');
    expect(FakeEventSource.instances).toEqual([]);

    const inHarness: ShellHost = { ...base, webkit: { messageHandlers: {} } };
    await expect(selectTransport(inHarness).invoke('c')).resolves.toBe('harness');
    expect(inHarness.__quillmarEvent).toBeUndefined();
    window.history.replaceState(null, '', '/');
  });
});

describe('shell operations', () => {
  it('go to the window bridge as {shell, args} and answer like commands', async () => {
    const { postMessage, transport } = bridge(async (message) =>
      (message as { shell?: string }).shell === 'app.getVersion'
        ? { ok: true, result: '0.4.0-alpha.2' }
        : { ok: false, error: 'The clipboard refused the text.' },
    );
    const shell = createShell(transport);
    await expect(shell.app.getVersion()).resolves.toBe('0.4.0-alpha.2');
    await expect(shell.clipboard.writeText('copied')).rejects.toThrow('The clipboard refused the text.');
    expect(postMessage.mock.calls).toEqual([
      [{ shell: 'app.getVersion', args: {} }],
      [{ shell: 'clipboard.writeText', args: { text: 'copied' } }],
    ]);
  });

  it('go to the harness as POST /shell/<operation>', async () => {
    window.history.replaceState(null, '', '/?token=tok');
    const { fetchMock, transport } = harness();
    const shell = createShell(transport);
    await shell.window.hide();
    await shell.window.setFocus();
    await shell.process.restart();
    expect(fetchMock.mock.calls.map(([url, init]) => [url, init.body])).toEqual([
      ['/shell/window.hide', '{}'],
      ['/shell/window.setFocus', '{}'],
      ['/shell/process.restart', '{}'],
    ]);
    window.history.replaceState(null, '', '/');
  });

  it('refuses a version that is not text and an updater answer of another shape', async () => {
    const answers: unknown[] = [
      { ok: true, result: 4 },
      { ok: true, result: { version: '1.0.0' } },
    ];
    const { transport } = bridge(async () => answers.shift());
    const shell = createShell(transport);
    await expect(shell.app.getVersion()).rejects.toThrow('The shell reported an invalid application version.');
    await expect(shell.updater.check()).rejects.toThrow('The updater sent an invalid answer.');
  });

  it('turns the window drag events into enter, leave and drop with absolute paths', async () => {
    const { host, transport } = bridge(async () => ({ ok: true, result: null }));
    const shell = createShell(transport);
    const seen: unknown[] = [];
    const closes = vi.fn();
    const stopDrag = await shell.window.onDragDropEvent((event) => seen.push(event));
    await shell.window.onCloseRequested(closes);
    host.__quillmarEvent!('window-file-drag-enter', { paths: ['/tmp/a.png'] });
    host.__quillmarEvent!('window-file-drag-enter', { paths: ['relative.png'] });
    host.__quillmarEvent!('window-file-drag-leave', null);
    host.__quillmarEvent!('window-file-drop', { paths: ['/tmp/a.png', '/tmp/b.md'] });
    host.__quillmarEvent!('window-close-requested', null);
    stopDrag();
    host.__quillmarEvent!('window-file-drop', { paths: ['/tmp/c'] });
    expect(seen).toEqual([
      { type: 'enter', paths: ['/tmp/a.png'] },
      { type: 'leave' },
      { type: 'drop', paths: ['/tmp/a.png', '/tmp/b.md'] },
    ]);
    expect(closes).toHaveBeenCalledTimes(1);
  });
});

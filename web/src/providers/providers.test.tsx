import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../app/App';
import { fakeShell, type Handler } from '../app/testShell';
import {
  applyLoginEvent,
  CLAUDE_CODE_ID,
  checkProviders,
  isLastConnected,
  learningSentence,
  settingsChoice,
  setupChoice,
  type LoginSessionView,
  type ModelProvider,
} from './providers';

const OPENROUTER = {
  id: 'openrouter',
  name: 'OpenRouter',
  apiKey: true,
  oauth: true,
  oauthName: 'OpenRouter OAuth',
  stored: false,
  ready: null,
};
const SECRET = 'sk-or-v1-very-secret-0123';
// The setup screens come after several answers of the fake core.
const SLOW = { timeout: 5000 };

let warn: { mockRestore(): void };
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => {
  cleanup();
  warn.mockRestore();
});

describe('sign-in events', () => {
  const view: LoginSessionView = { session: 4, origin: 'setup', provider: 'p', providerName: 'P', prompts: [], notes: [] };
  it('keeps the last five notes and ignores other sessions', () => {
    let current = view;
    for (let i = 1; i <= 6; i += 1) current = applyLoginEvent(current, { kind: 'note', session: 4, message: `n${i}` }).view;
    expect(current.notes).toEqual(['n2', 'n3', 'n4', 'n5', 'n6']);
    expect(applyLoginEvent(current, { kind: 'note', session: 5, message: 'other' }).view).toBe(current);
    expect(applyLoginEvent(current, { kind: 'done', session: 5, provider: 'p', ready: {} }).ended).toBeUndefined();
  });

  it.each([
    [{ kind: 'done', ready: { type: 'api_key' } }, 'Connected to P.'],
    [{ kind: 'done', ready: null }, 'P did not report a sign-in. Try again.'],
    [{ kind: 'failed', message: 'Sign-in cancelled.' }, 'Sign-in cancelled.'],
  ])('ends on %j with its sentence', (event, sentence) => expect(applyLoginEvent(view, { session: 4, ...event }).ended).toBe(sentence));
});

describe('the provider list', () => {
  it('puts connected providers first, then by name, and takes null as not connected', () => {
    const list = checkProviders([
      OPENROUTER,
      { ...OPENROUTER, id: 'b', name: 'Beta', ready: { type: 'oauth', source: 'stored' } },
      { ...OPENROUTER, id: 'a', name: 'Alpha' },
    ]);
    expect(list.map((p) => p.id)).toEqual(['b', 'a', 'openrouter']);
    expect(list[2]!.ready).toBeUndefined();
    expect(() => checkProviders([{ ...OPENROUTER, extra: 1 }])).toThrow('Pi provider contains unsupported fields.');
  });
});

describe('the provider offered', () => {
  const connected = (id: string): ModelProvider => ({
    id,
    name: id,
    apiKey: true,
    oauth: false,
    stored: true,
    ready: { type: 'api_key', source: 'stored' },
  });
  const loose = (id: string): ModelProvider => ({ id, name: id, apiKey: true, oauth: false, stored: false });
  const list = [connected('a'), loose('b'), loose('c')];

  it.each<[string, string | null, boolean, ModelProvider[], string]>([
    ['Claude Code first when offered', null, true, list, CLAUDE_CODE_ID],
    ['else the first not connected', null, false, list, 'b'],
    ['else the first', null, false, [connected('a'), connected('z')], 'a'],
    ['nothing when Pi lists none', null, false, [], ''],
    ['the chosen one, connected or not', 'a', true, list, 'a'],
    ['not Claude Code once it is no longer offered', CLAUDE_CODE_ID, false, list, 'b'],
    ['not a choice Pi no longer lists', 'gone', false, list, 'b'],
  ])('in setup: %s', (_, chosen, offerClaude, providers, expected) => expect(setupChoice(chosen, offerClaude, providers)).toBe(expected));

  it.each<[string, string | null, boolean, string]>([
    ['Claude Code first when offered', null, true, CLAUDE_CODE_ID],
    ['else the first not connected', null, false, 'b'],
    ['the chosen one', 'c', true, 'c'],
    ['not one that just connected', 'a', false, 'b'],
    ['not Claude Code once installed', CLAUDE_CODE_ID, false, 'b'],
  ])('in Settings: %s', (_, chosen, offerClaude, expected) =>
    expect(settingsChoice(chosen, offerClaude, [loose('b'), loose('c')])).toBe(expected),
  );
  it('in Settings: nothing when all are connected', () => expect(settingsChoice('a', false, [])).toBe(''));

  it.each<[string, ModelProvider[], boolean, boolean]>([
    ['the only one connected', [connected('a')], false, true],
    ['one of two connected', [connected('a'), connected('z')], false, false],
    ['the only one, with Claude Code installed', [connected('a')], true, false],
  ])('disconnecting %s leaves none: %s', (_, providers, claude, expected) =>
    expect(isLastConnected(connected('a'), providers, claude)).toBe(expected),
  );
});

describe('the learning sentence', () => {
  const run = { at: '2026-03-01T10:00:00Z', outcome: 'learned' as const, pieces: 1, memories: 2, failed: 0, skipped: 1, waiting: 3 };
  it('names each count in its own form', () => {
    const sentence = learningSentence(run, 'en-US');
    expect(sentence).toMatch(/^On .+, Solvan learned from 1 stretch of your Conversations: 2 new memories\. /);
    expect(sentence).toMatch(/1 stretch was set aside after three failures\. 3 Conversations wait for the next run\.$/);
    expect(learningSentence({ ...run, pieces: 0, skipped: 0, waiting: 0 }, 'en-US')).toMatch(/^Checked on .+: nothing new to learn\.$/);
    expect(learningSentence({ ...run, outcome: 'failed' }, 'en-US')).toMatch(/: no reason was given\. It tries again in ten minutes\.$/);
  });
});

// The page in setup with Pi installed and nothing connected.
function startSetup(handlers: Record<string, Handler> = {}) {
  const providers: unknown[][] = [[OPENROUTER]];
  const fake = fakeShell({
    inspect_pi_providers: () => providers[0],
    openrouter_key_status: () => ({ configured: false, declined: false }),
    ...handlers,
  });
  render(<App shell={fake.shell} />);
  return { fake, connect: (list: unknown[]) => (providers[0] = list) };
}

describe('the sign-in from setup', () => {
  it('shows a prompt that came before the session number, answers it without keeping the secret, and ends connected', async () => {
    let emitEarly: () => void = () => {};
    const { fake, connect } = startSetup({
      start_pi_login: async () => {
        emitEarly();
        return 1;
      },
      answer_pi_login: () => null,
    });
    emitEarly = () =>
      fake.emit('pi-login-event', { kind: 'prompt', session: 1, id: 'key', prompt: 'secret', message: 'Paste your OpenRouter API key' });
    expect(await screen.findByRole('heading', { name: 'Connect a model provider' }, SLOW)).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Connect a model provider' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Provider'), { target: { value: 'openrouter' } });
    fireEvent.click(screen.getByRole('button', { name: 'Use an API key' }));
    const field = (await screen.findByLabelText('Paste your OpenRouter API key', {}, SLOW)) as HTMLInputElement;
    expect(field.type).toBe('password');
    expect(screen.getByRole('heading', { name: 'Connecting OpenRouter' })).toBeTruthy();

    // Another session's events change nothing.
    act(() => fake.emit('pi-login-event', { kind: 'note', session: 2, message: 'not ours' }));
    act(() => fake.emit('pi-login-event', { kind: 'done', session: 2, provider: 'x', ready: { type: 'oauth' } }));
    expect(screen.queryByText('not ours')).toBeNull();
    expect(screen.getByRole('heading', { name: 'Connecting OpenRouter' })).toBeTruthy();

    fireEvent.input(field, { target: { value: SECRET } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() =>
      expect(fake.calls.find((c) => c.name === 'answer_pi_login')?.args).toEqual({ session: 1, promptId: 'key', value: SECRET }),
    );
    expect(screen.queryByLabelText('Paste your OpenRouter API key')).toBeNull();

    connect([{ ...OPENROUTER, stored: true, ready: { type: 'api_key', source: 'stored' } }]);
    act(() => fake.emit('pi-login-event', { kind: 'done', session: 1, provider: 'openrouter', ready: { type: 'api_key' } }));
    // The key card follows once the list shows the connection.
    expect(await screen.findByRole('heading', { name: "Solvan's context · OpenRouter" }, SLOW)).toBeTruthy();
    expect(document.documentElement.outerHTML).not.toContain(SECRET);
    expect(JSON.stringify({ ...localStorage })).not.toContain(SECRET);
    expect(JSON.stringify({ ...sessionStorage })).not.toContain(SECRET);
  });

  it('cancels through the core and stays on the sign-in until the session ends', async () => {
    const { fake } = startSetup({ start_pi_login: () => 3, cancel_pi_login: () => null });
    fireEvent.change(await screen.findByLabelText('Provider', {}, SLOW), { target: { value: 'openrouter' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in · OpenRouter OAuth' }));
    act(() => fake.emit('pi-login-event', { kind: 'authUrl', session: 3, url: 'https://openrouter.ai/auth?x=1' }));
    expect(await screen.findByText('Your browser opened openrouter.ai.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(fake.calls.find((c) => c.name === 'cancel_pi_login')?.args).toEqual({ session: 3 }));
    act(() => fake.emit('pi-login-event', { kind: 'failed', session: 3, message: 'Sign-in cancelled.' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Sign-in cancelled.');
    expect(screen.getByRole('heading', { name: 'Connect a model provider' })).toBeTruthy();
  });
});

describe('the key card in setup', () => {
  it('moves on after "Not now" even when the decline fails', async () => {
    startSetup({
      inspect_pi_providers: () => [{ ...OPENROUTER, stored: true, ready: { type: 'api_key', source: 'stored' } }],
      decline_openrouter_key: () => Promise.reject(new Error('disk full')),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Not now' }, SLOW));
    expect(await screen.findByRole('heading', { level: 1, name: 'First Journey' }, SLOW)).toBeTruthy();
  });

  it('keeps the field empty after a refused key and shows the core sentence', async () => {
    const refusal = 'OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.';
    const { fake } = startSetup({
      inspect_pi_providers: () => [{ ...OPENROUTER, stored: true, ready: { type: 'api_key', source: 'stored' } }],
      save_openrouter_key: () => Promise.reject(new Error(refusal)),
    });
    const field = (await screen.findByLabelText('OpenRouter key', {}, SLOW)) as HTMLInputElement;
    fireEvent.input(field, { target: { value: SECRET } });
    fireEvent.click(screen.getByRole('button', { name: 'Check and keep' }));
    expect(await screen.findByText(refusal)).toBeTruthy();
    expect(fake.calls.find((c) => c.name === 'save_openrouter_key')?.args).toEqual({ key: SECRET });
    expect(field.value).toBe('');
    expect(document.documentElement.outerHTML).not.toContain(SECRET);
  });
});

describe('the providers card in Settings', () => {
  it('ends a sign-in with "Connected to …" and offers what is left to connect', async () => {
    const list: unknown[][] = [
      [
        OPENROUTER,
        { ...OPENROUTER, id: 'fake', name: 'Fake', oauth: false, stored: false, ready: { type: 'api_key', source: 'models.json' } },
      ],
    ];
    const fake = fakeShell({ inspect_pi_providers: () => list[0], start_pi_login: () => 7, answer_pi_login: () => null });
    render(<App shell={fake.shell} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Open settings' }, SLOW));
    const card = await screen.findByRole('region', { name: 'Model providers' }, SLOW);
    expect(await screen.findByText('Connected · from your environment', {}, SLOW)).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Connect another provider'), { target: { value: 'openrouter' } });
    fireEvent.click(screen.getByRole('button', { name: 'Use an API key' }));
    act(() => fake.emit('pi-login-event', { kind: 'prompt', session: 7, id: 'k', prompt: 'secret', message: 'API key' }));
    fireEvent.input(await screen.findByLabelText('API key'), { target: { value: SECRET } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    list[0] = [{ ...OPENROUTER, stored: true, ready: { type: 'api_key', source: 'stored' } }, list[0]![1]];
    act(() => fake.emit('pi-login-event', { kind: 'done', session: 7, provider: 'openrouter', ready: { type: 'api_key' } }));
    expect(await screen.findByText('Connected to OpenRouter.', {}, SLOW)).toBeTruthy();
    expect(await screen.findByRole('button', { name: 'Disconnect' }, SLOW)).toBeTruthy();
    expect((screen.getByLabelText('Connect another provider') as HTMLSelectElement).value).toBe('solvan-desktop:claude-code');
    expect(card.textContent).toContain('Quillmar installs its own copy of Claude Code');
  });
});

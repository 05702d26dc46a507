import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LiveRuns, type LiveRunIdentity } from '../state/liveRuns';
import { App } from './App';
import { fakeShell, notAvailable, threadDocument, type Handler } from './testShell';

const storedPreferences = (preferences: Record<string, unknown>) =>
  JSON.stringify({
    schemaVersion: '0.1.0',
    savedAt: '2026-01-01T00:00:00.000Z',
    preferences: { pinnedJourneyIds: [], recentJourneyIds: [], journeyListOrder: 'recent', ...preferences },
  });

function start(handlers: Record<string, Handler> = {}, liveRunStore?: LiveRuns) {
  const fake = fakeShell(handlers);
  render(<App shell={fake.shell} liveRunStore={liveRunStore} />);
  return fake;
}

const savedStateLoaded = () => waitFor(() => expect(document.querySelector('[data-saved-state="loaded"]')).not.toBeNull());
// The saved state is in and the setup screens have given way to the workspace.
const loaded = async () => {
  await savedStateLoaded();
  await waitFor(() => expect(document.querySelector('.runtime-onboarding-shell')).toBeNull());
};
const openSettings = () => fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
const mock = (journeyId: string, runId: string): LiveRunIdentity => ({ kind: 'mock', journeyId, runId });
function startRun(runs: LiveRuns, identity: LiveRunIdentity) {
  act(() => runs.dispatch({ type: 'register', identity, run: { status: 'running' }, assistantMessageId: 'a', providerModel: 'fake/m' }));
}

let warn: { mock: { calls: unknown[][] }; mockRestore(): void };
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  warn.mockRestore();
  vi.useRealTimers();
});

describe('starting the page', () => {
  it('loads the avatar and the diagnostic, then the four saved-state commands together', async () => {
    const fake = start({ list_turn_journal: () => ({ records: [] }) });
    await loaded();
    expect(fake.names().slice(0, 6)).toEqual([
      'load_user_avatar',
      'inspect_runtime_channel',
      'load_journey_registry',
      'load_journey_preferences',
      'load_composer_drafts',
      'retire_legacy_parity_state',
    ]);
    expect(warn.mock.calls.map(([sentence]) => String(sentence)).sort()).toEqual([
      'Composer drafts could not be restored.',
      'Legacy parity state was retained for manual review.',
    ]);
  });

  it("reads Pi's invocations with the saved state, not after it, so the thread's load does not wait for another call", async () => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const fake = start({
      load_journey_registry: async () => {
        await held;
        return fakeShell().handlers.load_journey_registry!({});
      },
    });
    await waitFor(() => expect(fake.names()).toContain('inspect_pi_invocations'));
    expect(document.querySelector('[data-saved-state="loaded"]')).toBeNull();
    release();
    await loaded();
  });

  describe("the workspace's first screen", () => {
    // Notes, at each change of the page, whether the workspace is in and whether its Composer is.
    function watchWorkspace() {
      const seen: Array<[boolean, boolean]> = [];
      const observer = new MutationObserver(() => {
        const state: [boolean, boolean] = [!!document.querySelector('.app-shell'), !!document.querySelector('#composer-input')];
        if (seen.at(-1)?.join() !== state.join()) seen.push(state);
      });
      observer.observe(document.body, { childList: true, subtree: true });
      return { seen, stop: () => observer.disconnect() };
    }
    function heldThread() {
      let release = () => {};
      const held = new Promise<void>((resolve) => (release = resolve));
      const handler: Handler = async (args) => {
        await held;
        return fakeShell().handlers.load_journey_thread!(args);
      };
      return { handler, release };
    }

    it('stays on the screen before it while the thread is read, then comes with its Composer', async () => {
      const watch = watchWorkspace();
      const thread = heldThread();
      const fake = start({ load_journey_thread: thread.handler });
      await waitFor(() => expect(fake.names()).toContain('load_journey_thread'));
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(document.querySelector('.app-shell')).toBeNull();
      thread.release();
      await screen.findByLabelText('Natural-language intention');
      watch.stop();
      expect(watch.seen.filter(([workspace]) => workspace)[0]).toEqual([true, true]);
    });

    it('comes without the thread when its read takes too long, and the thread follows', async () => {
      const thread = heldThread();
      const fake = start({ load_journey_thread: thread.handler });
      await waitFor(() => expect(fake.names()).toContain('load_journey_thread'));
      await waitFor(() => expect(document.querySelector('.app-shell')).not.toBeNull(), { timeout: 3000 });
      expect(document.querySelector('#composer-input')).toBeNull();
      thread.release();
      expect(await screen.findByLabelText('Natural-language intention')).toBeTruthy();
    });

    it('comes at once when the thread cannot be read: the invocations could not be inspected', async () => {
      start({
        inspect_pi_invocations: () => {
          throw new Error('no registry');
        },
      });
      await waitFor(() => expect(document.querySelector('.app-shell')).not.toBeNull(), { timeout: 500 });
    });

    it("stays once shown: another Journey's thread is read under the workspace", async () => {
      const thread = heldThread();
      const fake = start({
        load_journey_thread: (args) =>
          args.journeyId === 'second-journey' ? thread.handler(args) : threadDocument(String(args.journeyId)),
      });
      await loaded();
      await screen.findByLabelText('Natural-language intention');
      fireEvent.click(screen.getByRole('button', { name: 'Show Journey tree' }));
      fireEvent.click(screen.getByRole('button', { name: /^Second Journey/ }));
      await waitFor(() =>
        expect(fake.calls.some((c) => c.name === 'load_journey_thread' && c.args.journeyId === 'second-journey')).toBe(true),
      );
      expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Second Journey');
      await waitFor(() => expect(screen.queryByLabelText('Natural-language intention')).toBeNull(), { timeout: 300 });
      thread.release();
      await screen.findByLabelText('Natural-language intention');
    });
  });

  it('asks for the model catalog once, and the setup and the settings both show it', async () => {
    const fake = start();
    await loaded();
    openSettings();
    expect(await screen.findByRole('region', { name: 'Global defaults' })).toBeTruthy();
    await waitFor(() => expect(screen.queryByText('Inspecting the local Pi model catalog…')).toBeNull());
    expect(fake.names().filter((name) => name === 'list_pi_models')).toEqual(['list_pi_models']);
  });

  it('makes the registry first Journey active when the stored one is gone, and saves that at once', async () => {
    const fake = start({
      load_journey_preferences: () => storedPreferences({ activeJourneyId: 'gone-journey', applicationTheme: 'tide' }),
    });
    await loaded();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('First Journey');
    await waitFor(() => expect(fake.saved('save_journey_preferences')).toHaveLength(1));
    expect(fake.saved('save_journey_preferences')[0].preferences).toMatchObject({
      activeJourneyId: 'first-journey',
      applicationTheme: 'tide',
    });
    expect(document.querySelector('.app-shell')!.getAttribute('data-application-theme')).toBe('tide');
  });

  it('leaves a stored document that already says what the page holds unwritten, and writes the first change', async () => {
    const first = start({ load_journey_preferences: () => storedPreferences({ applicationTheme: 'tide' }) });
    await loaded();
    await waitFor(() => expect(first.saved('save_journey_preferences')).toHaveLength(1));
    const [written] = first.saved('save_journey_preferences');
    cleanup();

    const again = start({ load_journey_preferences: () => JSON.stringify({ ...written, savedAt: '2026-02-02T00:00:00.000Z' }) });
    await loaded();
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(again.names()).not.toContain('save_journey_preferences');
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'You' }));
    fireEvent.click(screen.getByRole('radio', { name: /Ember/ }));
    await waitFor(() => expect(again.saved('save_journey_preferences').at(-1)?.preferences.applicationTheme).toBe('ember'));
  });

  it('leaves no Journey active with a registry without Journeys, and says the import found none', async () => {
    const empty = { schemaVersion: '0.1.0', source: 'solvan', syncedAt: '2026-01-01T00:00:00.000Z', roots: [] };
    const fake = start({ load_journey_registry: () => null, refresh_journey_registry: () => JSON.stringify(empty) });
    await savedStateLoaded();
    expect(await screen.findByRole('heading', { level: 1, name: 'Solvan is connected, but no Journeys were found.' })).toBeTruthy();
    expect(screen.getByText('Create a Journey in Solvan, then refresh this screen.')).toBeTruthy();
    await waitFor(() => expect(fake.saved('save_journey_preferences').length).toBeGreaterThan(0));
    for (const saved of fake.saved('save_journey_preferences')) expect(saved.preferences).not.toHaveProperty('activeJourneyId');
  });

  it('saves nothing after a failed registry load, and adopts what a later try reads', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let registryFails = true;
    const fake = start({
      load_journey_registry: () => {
        if (registryFails) throw new Error('Could not load Journey registry: Input/output error');
        return fakeShell().handlers.load_journey_registry!({});
      },
      load_journey_preferences: () => storedPreferences({ activeJourneyId: 'second-journey' }),
      load_composer_drafts: () => null,
    });
    await loaded();
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'You' }));
    fireEvent.click(screen.getByRole('radio', { name: /Ember/ }));
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(fake.names()).not.toContain('save_journey_preferences');
    expect(fake.names()).not.toContain('save_composer_drafts');

    registryFails = false;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await waitFor(() => expect(fake.saved('save_journey_preferences').length).toBeGreaterThan(0));
    expect(fake.saved('save_journey_preferences').at(-1).preferences).toMatchObject({
      activeJourneyId: 'second-journey',
      applicationTheme: 'ember',
    });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Second Journey');
  });
});

describe('drafts', () => {
  const draftHandlers = (save: Handler = () => null) => ({
    load_composer_drafts: () =>
      JSON.stringify({ schemaVersion: '1.0.0', savedAt: '2026-01-01T00:00:00.000Z', drafts: { 'second-journey': 'kept draft' } }),
    retire_legacy_parity_state: () => ({ retired: 0, retained: 0, alreadyRetired: 0 }),
    save_composer_drafts: save,
  });

  it('shows the stored draft of each Journey and writes changes 750 ms after the last one', async () => {
    const fake = start(draftHandlers());
    await loaded();
    const composer = (await screen.findByLabelText('Natural-language intention')) as HTMLTextAreaElement;
    vi.useFakeTimers();
    expect(composer.value).toBe('');
    fireEvent.change(composer, { target: { value: 'Hel' } });
    await act(() => vi.advanceTimersByTimeAsync(500));
    fireEvent.change(composer, { target: { value: 'Hello' } });
    await act(() => vi.advanceTimersByTimeAsync(740));
    expect(fake.names()).not.toContain('save_composer_drafts');
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(fake.saved('save_composer_drafts').map((d) => d.drafts)).toEqual([{ 'second-journey': 'kept draft', 'first-journey': 'Hello' }]);

    vi.useRealTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Show Journey tree' }));
    fireEvent.click(screen.getByRole('button', { name: /^Second Journey/ }));
    await waitFor(() => expect((screen.getByLabelText('Natural-language intention') as HTMLTextAreaElement).value).toBe('kept draft'));
  });

  it('writes at once when the destination changes or the Composer loses focus', async () => {
    const fake = start(draftHandlers());
    await loaded();
    const composer = await screen.findByLabelText('Natural-language intention');
    fireEvent.change(composer, { target: { value: 'first' } });
    fireEvent.click(screen.getByRole('button', { name: 'Show Journey tree' }));
    fireEvent.click(screen.getByRole('button', { name: /^Second Journey/ }));
    await waitFor(() => expect(fake.saved('save_composer_drafts')).toHaveLength(1));
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: '' } });
    fireEvent.blur(await screen.findByLabelText('Natural-language intention'));
    await waitFor(() => expect(fake.saved('save_composer_drafts')).toHaveLength(2));
    expect(fake.saved('save_composer_drafts')[1].drafts).toEqual({ 'first-journey': 'first' });
  });

  it('keeps a draft beyond the 256 the core stores in memory and says so', async () => {
    const drafts: Record<string, string> = {};
    for (let i = 0; i < 256; i += 1) drafts[`stored-${i}`] = 'x';
    const fake = start({
      ...draftHandlers(),
      load_composer_drafts: () => JSON.stringify({ schemaVersion: '1.0.0', savedAt: '2026-01-01T00:00:00.000Z', drafts }),
    });
    await loaded();
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: 'one too many' } });
    expect(screen.getByText("This draft can't be saved on this computer; it stays here until Quillmar closes.")).toBeTruthy();
    fireEvent.blur(await screen.findByLabelText('Natural-language intention'));
    await waitFor(() => expect(fake.saved('save_composer_drafts')).toHaveLength(1));
    const saved = fake.saved('save_composer_drafts')[0].drafts;
    expect(Object.keys(saved)).toHaveLength(256);
    expect(saved['first-journey']).toBeUndefined();
  });

  it('saves no drafts while their load failed', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = start({ save_composer_drafts: () => null });
    await loaded();
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: 'typed' } });
    fireEvent.blur(await screen.findByLabelText('Natural-language intention'));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(fake.names()).not.toContain('save_composer_drafts');
    expect(fake.names().filter((name) => name === 'load_composer_drafts').length).toBeGreaterThan(1);
  });
});

describe('quitting and closing', () => {
  it('quits without a dialog when no run is active, after the drafts flush', async () => {
    const order: string[] = [];
    const fake = start({
      load_composer_drafts: () => null,
      save_composer_drafts: () => void order.push('save_composer_drafts'),
      confirm_desktop_quit: () => void order.push('confirm_desktop_quit'),
    });
    await loaded();
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: 'unsaved' } });
    act(() => fake.emit('solvan-desktop-quit-requested'));
    await waitFor(() => expect(order).toEqual(['save_composer_drafts', 'confirm_desktop_quit']));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('asks while runs are active, counting them as they end, and withdraws on Cancel', async () => {
    const runs = new LiveRuns();
    const fake = start({ cancel_desktop_quit: () => null }, runs);
    await loaded();
    startRun(runs, mock('first-journey', 'run-1'));
    act(() => fake.emit('solvan-desktop-quit-requested'));
    const dialog = await screen.findByRole('alertdialog', { name: 'Confirm quitting Quillmar' });
    expect(within(dialog).getByText(/Quillmar still has 1 active agent operation\./)).toBeTruthy();
    expect(fake.names().filter((n) => n.startsWith('shell:'))).toEqual([
      'shell:window.show',
      'shell:window.unminimize',
      'shell:window.setFocus',
    ]);

    startRun(runs, mock('second-journey', 'run-2'));
    expect(within(dialog).getByText(/has 2 active agent operations\./)).toBeTruthy();
    act(() => {
      runs.dispatch({ type: 'stream_event', identity: mock('first-journey', 'run-1'), event: { type: 'done' } });
      runs.dispatch({ type: 'stream_finished', identity: mock('first-journey', 'run-1') });
      runs.dispatch({ type: 'stream_event', identity: mock('second-journey', 'run-2'), event: { type: 'done' } });
      runs.dispatch({ type: 'stream_finished', identity: mock('second-journey', 'run-2') });
    });
    expect(within(dialog).getByText(/has 0 active agent operations\./)).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await waitFor(() => expect(fake.names()).toContain('cancel_desktop_quit'));
    expect(fake.names()).not.toContain('confirm_desktop_quit');
  });

  it('shows a failed quit in the dialog and lets the user try again', async () => {
    const runs = new LiveRuns();
    const fake = start({ confirm_desktop_quit: () => Promise.reject(new Error('The core is gone.')) }, runs);
    await loaded();
    startRun(runs, mock('first-journey', 'run-1'));
    act(() => fake.emit('solvan-desktop-quit-requested'));
    const dialog = await screen.findByRole('alertdialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Quit anyway' }));
    expect(await within(dialog).findByRole('alert')).toHaveProperty('textContent', 'Could not quit Quillmar: The core is gone.');
    expect(within(dialog).getByRole('button', { name: 'Quit anyway' })).toHaveProperty('disabled', false);
    expect(warn).toHaveBeenCalledWith('Could not quit the app after flushing Composer drafts.', 'The core is gone.');
  });

  it('shows a failed quit without active work in the dialog and withdraws the request', async () => {
    const fake = start({
      load_composer_drafts: () => null,
      save_composer_drafts: () => Promise.reject(new Error('Could not publish Composer drafts: Is a directory')),
      cancel_desktop_quit: () => null,
    });
    await loaded();
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: 'unsaved' } });
    act(() => fake.emit('solvan-desktop-quit-requested'));
    const dialog = await screen.findByRole('alertdialog', { name: 'Confirm quitting Quillmar' });
    expect(await within(dialog).findByRole('alert')).toHaveProperty(
      'textContent',
      'Could not quit Quillmar: Could not publish Composer drafts: Is a directory',
    );
    await waitFor(() => expect(fake.names()).toContain('cancel_desktop_quit'));
    expect(fake.names()).not.toContain('confirm_desktop_quit');
  });

  it('flushes the drafts and then hides the window on a close request', async () => {
    const order: string[] = [];
    const fake = start({
      load_composer_drafts: () => null,
      save_composer_drafts: () => new Promise((resolve) => setTimeout(() => resolve(order.push('saved')), 20)),
      'shell:window.hide': () => void order.push('hidden'),
    });
    await loaded();
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: 'unsaved' } });
    act(() => fake.emit('window-close-requested'));
    await waitFor(() => expect(order).toEqual(['saved', 'hidden']));
  });

  it('logs a boundary it could not install', async () => {
    const fake = fakeShell();
    fake.shell.window.onCloseRequested = () => Promise.reject(new Error('no window'));
    render(<App shell={fake.shell} />);
    await loaded();
    expect(warn).toHaveBeenCalledWith('Could not install the Composer draft close boundary.', 'no window');
  });
});

describe('the Pi process event stream', () => {
  it('listens once, also when mounted twice in strict mode, and stops when the page goes away', async () => {
    const fake = fakeShell();
    let listening = 0;
    const listen = fake.shell.listen;
    fake.shell.listen = async (event, handler) => {
      const unlisten = await listen(event, handler);
      if (event !== 'quillmar-pi-process') return unlisten;
      listening += 1;
      return () => {
        listening -= 1;
        unlisten();
      };
    };
    const view = render(
      <StrictMode>
        <App shell={fake.shell} />
      </StrictMode>,
    );
    await loaded();
    await waitFor(() => expect(listening).toBe(1));
    view.unmount();
    await waitFor(() => expect(listening).toBe(0));
  });

  it('shows a failure to listen as a warning of the selected Journey', async () => {
    const fake = fakeShell();
    const listen = fake.shell.listen;
    fake.shell.listen = (event, handler) =>
      event === 'quillmar-pi-process' ? Promise.reject(new Error('the event bridge is closed')) : listen(event, handler);
    render(<App shell={fake.shell} />);
    await loaded();
    const warnings = await screen.findByRole('list', { name: 'Warnings' });
    expect(
      within(warnings)
        .getAllByRole('listitem')
        .map((item) => item.textContent),
    ).toEqual(['Could not attach to the Pi process event stream: the event bridge is closed']);
  });
});

describe('the Settings window', () => {
  it('opens on Models, moves with the keys, keeps one tab in the tab order and remembers the tab', async () => {
    start();
    await loaded();
    openSettings();
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    const list = within(dialog).getByRole('tablist', { name: 'Settings sections' });
    const selected = () => within(list).getByRole('tab', { selected: true }).textContent;
    expect(selected()).toBe('Models');
    expect(
      within(list)
        .getAllByRole('tab')
        .map((tab) => tab.tabIndex),
    ).toEqual([0, -1, -1, -1, -1, -1, -1]);
    fireEvent.keyDown(list, { key: 'End' });
    expect(selected()).toBe('Diagnostics');
    fireEvent.keyDown(list, { key: 'ArrowRight' });
    expect(selected()).toBe('Models');
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    expect(selected()).toBe('Diagnostics');
    fireEvent.keyDown(list, { key: 'a' });
    expect(selected()).toBe('Diagnostics');
    expect(within(dialog).getByRole('tabpanel').id).toBe('settings-panel-diagnostics');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
    openSettings();
    expect(selected()).toBe('Diagnostics');
  });

  it('shows the runtime channel and the Solvan home as terms', async () => {
    start();
    await loaded();
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'Diagnostics' }));
    const channel = screen.getByRole('region', { name: 'Runtime channel' });
    expect(within(channel).getByText('com.solvanloom.quillmar')).toBeTruthy();
    expect(within(channel).getByText('validated')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Solvan' }));
    expect(screen.getByText('/home/ada/Solvan Homes/ada/memory.db')).toBeTruthy();
  });

  it('refuses a diagnostic with unknown fields and says so', async () => {
    start({ inspect_runtime_channel: () => ({ channel: 'user', surprise: true }) });
    await savedStateLoaded();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Checking your Solvan connection…');
    expect(await screen.findByText('Runtime channel diagnostic contains unsupported fields.')).toBeTruthy();
  });

  it('chooses and removes the avatar with their messages', async () => {
    const image = 'data:image/png;base64,iVBORw0KGgo=';
    const answers: unknown[] = [null, image];
    const fake = start({
      import_user_avatar: () => answers.shift(),
      remove_user_avatar: () => null,
    });
    await loaded();
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'You' }));
    expect(screen.getByRole('button', { name: 'Remove photo' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: 'Choose photo…' }));
    await waitFor(() => expect(fake.names()).toContain('import_user_avatar'));
    // The cancelled pick has ended once the button is back.
    const choose = await screen.findByRole('button', { name: 'Choose photo…' });
    expect(screen.getByRole('status').textContent).toBe('');
    fireEvent.click(choose);
    expect(await screen.findByText('User avatar saved in this app channel.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove photo' }));
    expect(await screen.findByText('Default user avatar restored.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Choose photo…' })).toBeTruthy();
  });

  it('turns an extension on and off, saving each change', async () => {
    const fake = start();
    await loaded();
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'Extensions' }));
    const toggle = screen.getByTitle('Turn Agent Canvas on');
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(toggle);
    expect(screen.getByTitle('Turn Agent Canvas off').getAttribute('aria-pressed')).toBe('true');
    await waitFor(() =>
      expect(fake.saved('save_journey_preferences').at(-1).preferences.extensions).toEqual({ agentField: false, agentCanvas: true }),
    );
  });

  it('saves the global agent defaults and restores the Quillmar ones', async () => {
    const fake = start({
      save_agent_settings: () => null,
      list_pi_models: () => [
        { provider: 'fake', model: 'fake-model', contextWindow: 32000, maxOutput: 1024, thinking: true, images: false, available: true },
      ],
    });
    await loaded();
    openSettings();
    const card = await screen.findByRole('region', { name: 'Global defaults' });
    fireEvent.change(within(card).getByLabelText('Thinking level'), { target: { value: 'high' } });
    fireEvent.change(within(card).getByLabelText('Invocation mode'), { target: { value: 'raw' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Save global defaults' }));
    expect(await within(card).findByText('Global agent defaults saved on this device.')).toBeTruthy();
    expect(fake.saved('save_agent_settings').at(-1).globalProfile).toEqual({
      model: { provider: 'fake', model: 'fake-model' },
      thinkingLevel: 'high',
      invocationMode: 'raw',
    });
    fireEvent.click(within(card).getByRole('button', { name: 'Restore Quillmar defaults' }));
    expect(await within(card).findByText('Quillmar agent defaults restored.')).toBeTruthy();
    expect(fake.saved('save_agent_settings').at(-1).globalProfile.invocationMode).toBe('solvan');
  });

  it('adds a model intent, saving the whole document', async () => {
    const fake = start({ save_model_intents: () => null });
    await loaded();
    openSettings();
    const card = await screen.findByRole('region', { name: 'Model Intents' });
    expect(within(card).getByText('No intents yet — name your first one below.')).toBeTruthy();
    fireEvent.change(within(card).getByLabelText('Name'), { target: { value: 'Deep work' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Add intent' }));
    expect(await within(card).findByText('Deep work')).toBeTruthy();
    expect(fake.saved('save_model_intents').at(-1).intents).toEqual([
      { id: 'deep-work', label: 'Deep work', model: { provider: 'fake', model: 'fake-model' }, thinkingLevel: 'pi-default' },
    ]);
  });

  it('chooses the success tone, playing it while the sound is on, and turns the sound off', async () => {
    const played: number[] = [];
    class Context {
      currentTime = 0;
      destination = {};
      createOscillator() {
        const node = { frequency: { value: 0 }, connect() {}, start: () => played.push(node.frequency.value), stop() {} };
        return node;
      }
      createGain() {
        return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {} }, connect() {} };
      }
      close() {
        return Promise.resolve();
      }
    }
    vi.stubGlobal('AudioContext', Context);
    const fake = start();
    await loaded();
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'Sound & Voice' }));
    expect(screen.getByText('Choosing a tone plays it.')).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: /Rise/u }));
    expect(played).toEqual([659.25, 987.77]);
    await waitFor(() => expect(fake.saved('save_journey_preferences').at(-1).preferences.turnCompletionToneId).toBe('rise'));
    fireEvent.click(screen.getByTitle('Turn the completion sound off'));
    expect(screen.getByText('Turn the sound on to hear a tone while choosing.')).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: /Bell/u }));
    expect(played).toHaveLength(2);
    await waitFor(() => expect(fake.saved('save_journey_preferences').at(-1).preferences.turnCompletionSound).toBe(false));
    vi.unstubAllGlobals();
  });

  it('applies and resets the session controls, not while an agent works', async () => {
    const runs = new LiveRuns();
    start({}, runs);
    await loaded();
    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'Diagnostics' }));
    fireEvent.change(screen.getByLabelText('Arguments'), { target: { value: '--print  --model x' } });
    expect(screen.getByText('--model typed here will be replaced at send time by the effective model above.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Apply for this session' }));
    expect((screen.getByLabelText('Arguments') as HTMLInputElement).value).toBe('--print --model x');
    fireEvent.change(screen.getByLabelText('Command'), { target: { value: ' ' } });
    fireEvent.click(screen.getByLabelText('Safe test mode (cat)'));
    expect(screen.getByLabelText('Command')).toHaveProperty('disabled', true);
    startRun(runs, mock('first-journey', 'run-1'));
    expect(screen.getByRole('button', { name: 'Reset session controls' })).toHaveProperty('disabled', true);
  });
});

describe('the person', () => {
  it('shows the name derived from the Solvan user, then the typed one, saving every keystroke', async () => {
    const fake = start();
    await loaded();
    const person = screen.getByRole('button', { name: 'Ada' });
    fireEvent.click(person);
    expect(within(screen.getByRole('dialog', { name: 'Current person' })).getByText('Ada')).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('dialog', { name: 'Current person' })).toBeNull();

    openSettings();
    fireEvent.click(screen.getByRole('tab', { name: 'You' }));
    const field = screen.getByLabelText('Your name');
    expect(field.getAttribute('placeholder')).toBe('Ada');
    fireEvent.change(field, { target: { value: 'Grace ' } });
    fireEvent.change(field, { target: { value: 'Grace H' } });
    await waitFor(() => expect(fake.saved('save_journey_preferences').at(-1).preferences.userDisplayName).toBe('Grace H'));
    expect(screen.getByRole('button', { name: 'Grace H' })).toBeTruthy();
  });
});

describe('a start with every load failing', () => {
  it('stays on the checking card with the diagnostic failure and saves nothing', async () => {
    const fake = start({
      load_journey_registry: () => Promise.reject(notAvailable('load_journey_registry')),
      inspect_runtime_channel: () => Promise.reject(new Error('No app data.')),
      load_user_avatar: () => Promise.reject(new Error('Stored user avatar is invalid.')),
    });
    await savedStateLoaded();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Checking your Solvan connection…');
    expect(screen.getByText('No app data.')).toBeTruthy();
    expect(fake.names()).not.toContain('save_journey_preferences');
  });
});

describe('in strict mode', () => {
  it('starts once more after the trial unmount and still saves drafts', async () => {
    const fake = fakeShell({ load_composer_drafts: () => null, save_composer_drafts: () => null });
    render(
      <StrictMode>
        <App shell={fake.shell} />
      </StrictMode>,
    );
    await loaded();
    fireEvent.change(await screen.findByLabelText('Natural-language intention'), { target: { value: 'strict' } });
    fireEvent.blur(await screen.findByLabelText('Natural-language intention'));
    await waitFor(() => expect(fake.saved('save_composer_drafts').map((d) => d.drafts)).toEqual([{ 'first-journey': 'strict' }]));
    act(() => fake.emit('window-close-requested'));
    await waitFor(() => expect(fake.names().filter((name) => name === 'shell:window.hide')).toHaveLength(1));
  });
});

import { describe, expect, it, vi } from 'vitest';
import { checkRuntimeDiagnostic } from './diagnostic';
import { PreferencesSaver } from './preferencesSaver';
import {
  defaultProviderConfig,
  modelFlagsIn,
  providerConfigFromForm,
  providerConfigProblems,
  providerModelLabel,
  safeTestProviderConfig,
} from './providerConfig';
import { adoptedActiveJourney, layChanges, loadSavedState, retryDelayMs } from './savedState';
import { defaultPreferences, type JourneyPreferences } from './preferences';

const unbound = {
  channel: 'user',
  productName: 'Quillmar for Solvan',
  bundleIdentifier: 'com.solvanloom.quillmar',
  appDataRoot: '/home/a/.local/share/com.solvanloom.quillmar',
  status: 'unbound',
  message: 'Quillmar is unbound. Choose a Solvan home made for Quillmar.',
};
const validated = {
  ...unbound,
  status: 'validated',
  message: undefined,
  solvanHome: '/homes/ada',
  solvanUser: 'ada',
  dbPath: '/homes/ada/memory.db',
  piInstalled: false,
};

describe('the runtime diagnostic check', () => {
  it('accepts an unbound and a validated diagnostic', () => {
    expect(checkRuntimeDiagnostic(unbound)).toEqual(unbound);
    const { message: _none, ...clean } = validated;
    expect(checkRuntimeDiagnostic(clean).status).toBe('validated');
  });

  it.each([
    ['a list', [], 'Runtime channel diagnostic is invalid.'],
    ['an unknown key', { ...unbound, extra: 1 }, 'Runtime channel diagnostic contains unsupported fields.'],
    ['no bundle identifier', { ...unbound, bundleIdentifier: undefined }, 'contains invalid identity fields.'],
    ['an unknown channel', { ...unbound, channel: 'beta' }, 'contains an unsupported identity.'],
    [
      'the development identifier on the user channel',
      { ...unbound, bundleIdentifier: 'com.solvanloom.quillmar.dev' },
      'diverges from its bundle identity.',
    ],
    [
      'a validated home without its database',
      { ...validated, message: undefined, dbPath: '' },
      'Validated runtime channel diagnostic lacks required coordinates.',
    ],
    ['an unbound status with a home', { ...unbound, solvanHome: '/h' }, 'Unavailable runtime channel diagnostic contains invalid details.'],
    ['an invalid status with Pi', { ...unbound, status: 'invalid', piInstalled: true }, 'reports Pi outside a validated home.'],
    ['Claude models outside a home', { ...unbound, anthropicInstalled: false }, 'reports Claude models outside a validated home.'],
  ])('refuses %s', (_name, value, sentence) => {
    const clean = JSON.parse(JSON.stringify(value));
    expect(() => checkRuntimeDiagnostic(clean)).toThrow(sentence);
  });
});

describe('the provider configuration', () => {
  it('builds from the form: trimmed command or "pi", split arguments, the global mode', () => {
    expect(providerConfigFromForm({ command: '  ', args: ' --print  --x 1 ', useStdin: true, safeTestMode: false }, 'raw')).toEqual({
      command: 'pi',
      args: ['--print', '--x', '1'],
      useStdin: true,
      safeTestMode: false,
      invocationMode: 'raw',
    });
    expect(providerConfigFromForm({ command: 'pi', args: '', useStdin: false, safeTestMode: true })).toEqual(safeTestProviderConfig());
  });

  it('names every broken rule in order', () => {
    const config = { ...defaultProviderConfig(), command: ' ', args: ['a\0b'] };
    expect(providerConfigProblems(config).join(' ')).toBe('Provider command is required. Provider arguments must not contain null bytes.');
    expect(providerConfigProblems({ ...defaultProviderConfig(), command: '../bin/pi' })).toEqual([
      'Provider command must not contain parent-directory traversal.',
    ]);
    expect(providerConfigProblems(defaultProviderConfig())).toEqual([]);
  });

  it('labels the provider and model and finds the model flags', () => {
    expect(providerModelLabel(safeTestProviderConfig())).toBe('safe-test/cat');
    expect(providerModelLabel({ ...defaultProviderConfig(), args: ['--provider', 'fake', '--model=m'] }, 'high')).toBe('fake/m · high');
    expect(providerModelLabel(defaultProviderConfig(), 'pi-default')).toBe('default-provider/default-model');
    expect(modelFlagsIn('--print --model x --thinking=high --provider')).toEqual(['--provider', '--model']);
  });
});

describe('the preferences saver', () => {
  it('keeps one save in flight and only the latest document waiting', async () => {
    const sent: string[] = [];
    const releases: Array<() => void> = [];
    const saver = new PreferencesSaver(
      (payload) =>
        new Promise<void>((resolve) => {
          sent.push(payload);
          releases.push(resolve);
        }),
      () => {},
    );
    saver.save('a');
    saver.save('b');
    saver.save('c');
    expect(sent).toEqual(['a']);
    releases.shift()!();
    await vi.waitFor(() => expect(sent).toEqual(['a', 'c']));
    releases.shift()!();
    await saver.whenIdle();
    saver.save('d');
    expect(sent).toEqual(['a', 'c', 'd']);
  });

  it('goes on after a failed save', async () => {
    const failures: unknown[] = [];
    let calls = 0;
    const saver = new PreferencesSaver(
      async () => {
        calls += 1;
        if (calls === 1) throw new Error('full');
      },
      (e) => failures.push(e),
    );
    saver.save('a');
    saver.save('b');
    await saver.whenIdle();
    expect(calls).toBe(2);
    expect(failures).toEqual([new Error('full')]);
  });
});

describe('the saved-state load', () => {
  const registry = JSON.stringify({
    schemaVersion: '0.1.0',
    source: 'solvan',
    syncedAt: '2026-01-01T00:00:00.000Z',
    roots: [{ id: 'root', name: 'Root', children: [{ id: 'child', name: 'Child', children: [] }] }],
  });

  function commands(answers: Record<string, () => Promise<unknown>>) {
    const calls: string[] = [];
    return {
      calls,
      invoke: async <T>(command: string) => {
        calls.push(command);
        return (await answers[command]!()) as T;
      },
    };
  }
  const missing = (command: string) => () => Promise.reject(new Error(`Command ${command} is not available in this build.`));

  it('asks the four commands at once and adopts the registry, the pruned preferences and the drafts', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const c = commands({
      load_journey_registry: async () => registry,
      load_journey_preferences: async () =>
        JSON.stringify({
          schemaVersion: '0.1.0',
          savedAt: '2026-01-01T00:00:00.000Z',
          preferences: { pinnedJourneyIds: ['gone', 'child'], recentJourneyIds: [], journeyListOrder: 'recent', activeJourneyId: 'gone' },
        }),
      load_composer_drafts: async () =>
        JSON.stringify({ schemaVersion: '1.0.0', savedAt: '2026-01-01T00:00:00.000Z', drafts: { root: 'hi' } }),
      retire_legacy_parity_state: missing('retire_legacy_parity_state'),
    });
    const state = await loadSavedState(c);
    expect(c.calls).toEqual(['load_journey_registry', 'load_journey_preferences', 'load_composer_drafts', 'retire_legacy_parity_state']);
    expect(state.failed).toBe(false);
    expect(state.preferences.pinnedJourneyIds).toEqual(['child']);
    expect(adoptedActiveJourney(state.registry, state.preferences)).toBe('root');
    expect([...state.draftsLoad.drafts]).toEqual([['root', 'hi']]);
    expect(warn.mock.calls).toEqual([
      ['Legacy parity state was retained for manual review.', 'Command retire_legacy_parity_state is not available in this build.'],
    ]);
    warn.mockRestore();
  });

  it('starts from the placeholder and defaults when a command fails, and marks the failures', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const state = await loadSavedState(
      commands({
        load_journey_registry: async () => registry,
        load_journey_preferences: () => Promise.reject(new Error('Could not load Journey preferences: Is a directory')),
        load_composer_drafts: missing('load_composer_drafts'),
        retire_legacy_parity_state: async () => ({ retired: 0, retained: 0, alreadyRetired: 0 }),
      }),
    );
    expect(state).toMatchObject({ failed: true, preferences: defaultPreferences(), draftsLoad: { failed: true } });
    expect(state.registry.source).toBe('fixture');
    expect(warn.mock.calls.map(([sentence]) => sentence)).toEqual([
      'Could not load Journey registry/preferences from user disk.',
      'Composer drafts could not be restored.',
    ]);
    warn.mockRestore();
  });

  it('turns malformed drafts into an empty map that may be saved over', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const state = await loadSavedState(
      commands({
        load_journey_registry: async () => null,
        load_journey_preferences: async () => null,
        load_composer_drafts: async () => '{not json',
        retire_legacy_parity_state: async () => null,
      }),
    );
    expect(state.draftsLoad).toEqual({ drafts: new Map(), failed: false });
    expect(adoptedActiveJourney(state.registry, state.preferences)).toBeUndefined();
    expect(warn).toHaveBeenCalledWith('Composer drafts could not be restored.', 'Composer draft storage contains malformed JSON.');
    warn.mockRestore();
  });

  it('retries after 1 s, doubling to at most 30 s, and lays the user changes over what it reads', () => {
    expect([0, 1, 2, 5, 9].map(retryDelayMs)).toEqual([1000, 2000, 4000, 30_000, 30_000]);
    const stored: JourneyPreferences = { ...defaultPreferences(), applicationTheme: 'tide', sidebarCompact: true };
    const current: JourneyPreferences = { ...defaultPreferences(), applicationTheme: 'ember' };
    expect(layChanges(stored, current, ['applicationTheme'])).toEqual({ ...stored, applicationTheme: 'ember' });
  });
});

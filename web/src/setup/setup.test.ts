import { describe, expect, it } from 'vitest';
import { setupScreen, type GateInputs } from './gate';
import {
  adoptionDecision,
  checkHomeInspection,
  deriveSolvanName,
  ONBOARDING_NAME_KEY,
  solvanNameProblem,
  takeOnboardingName,
  UNREADABLE_INSPECTION,
  writeOnboardingName,
} from './home';
import { progressBar, PI_LABELS } from '../ui/install';
import { DIAGNOSTIC } from '../app/testShell';
import type { RuntimeChannelDiagnostic } from '../state/diagnostic';

describe('the Solvan name', () => {
  it.each([
    ['José da Silva', 'jose-da-silva'],
    ['  Ada  Lovelace!! ', 'ada-lovelace'],
    ['?!…', ''],
    ['Ünïcødé 42', 'unic-de-42'],
    [`${'a'.repeat(79)} b`, 'a'.repeat(79)],
  ])('derives %j as %j', (display, name) => expect(deriveSolvanName(display)).toBe(name));

  it.each([
    ['', 'Type a name for your Solvan.'],
    ['Ada', 'Use lowercase letters, digits and single hyphens, up to 80 characters.'],
    ['ada--b', 'Use lowercase letters, digits and single hyphens, up to 80 characters.'],
    ['-ada', 'Use lowercase letters, digits and single hyphens, up to 80 characters.'],
    ['a'.repeat(81), 'Use lowercase letters, digits and single hyphens, up to 80 characters.'],
    ['ada-2', null],
  ])('judges %j', (name, problem) => expect(solvanNameProblem(name)).toBe(problem));
});

describe('the onboarding name', () => {
  const memory = () => {
    const map = new Map<string, string>();
    return {
      map,
      getItem: (key: string) => map.get(key) ?? null,
      setItem: (key: string, value: string) => void map.set(key, value),
      removeItem: (key: string) => void map.delete(key),
    };
  };

  it('carries the normalised display name to the home it was written for, once', () => {
    const storage = memory();
    writeOnboardingName(storage, 'jose-da-silva', '  José   da Silva ');
    expect(JSON.parse(storage.map.get(ONBOARDING_NAME_KEY)!)).toEqual({ userName: 'jose-da-silva', name: 'José da Silva' });
    expect(takeOnboardingName(storage, 'someone-else')).toBeNull();
    expect(storage.map.has(ONBOARDING_NAME_KEY)).toBe(true);
    expect(takeOnboardingName(storage, 'jose-da-silva')).toBe('José da Silva');
    expect(storage.map.has(ONBOARDING_NAME_KEY)).toBe(false);
  });

  it('removes a blank name and a key that is not JSON', () => {
    const storage = memory();
    storage.setItem(ONBOARDING_NAME_KEY, 'x');
    writeOnboardingName(storage, 'ada', '   ');
    expect(storage.map.has(ONBOARDING_NAME_KEY)).toBe(false);
    storage.setItem(ONBOARDING_NAME_KEY, '{not json');
    expect(takeOnboardingName(storage, 'ada')).toBeNull();
    expect(storage.map.has(ONBOARDING_NAME_KEY)).toBe(false);
  });
});

describe('the adoption inspection', () => {
  const contents = { journeys: 3, conversations: 12, memories: 40, personas: 1 };
  const unmarked = (report: Record<string, unknown>, held: unknown = contents) => ({
    homePath: '/homes/ada',
    dbPath: '/homes/ada/memory.db',
    marked: false,
    report: { pending: [], unknown: [], coreVersion: null, ...report },
    contents: held,
  });

  it.each([
    ['a relative path', { homePath: 'homes/ada', dbPath: 'homes/ada/memory.db', marked: true }],
    ['a database elsewhere', { homePath: '/homes/ada', dbPath: '/homes/ada/other.db', marked: true }],
    ['pending without contents', unmarked({ state: 'pending' }, null)],
    ['missing with contents', unmarked({ state: 'missing' })],
    ['an unknown state', unmarked({ state: 'newer' })],
    ['a negative count', unmarked({ state: 'current' }, { ...contents, memories: -1 })],
    ['pending changes that are not text', unmarked({ state: 'pending', pending: [1] })],
  ])('refuses %s', (_, value) => expect(() => checkHomeInspection(value)).toThrow(UNREADABLE_INSPECTION));

  it('sends the report pending list in its order, an empty one for a current home, and refuses the rest', () => {
    const pending = checkHomeInspection(unmarked({ state: 'pending', pending: ['b-second', 'a-first'] }));
    expect(adoptionDecision(pending.report!)).toEqual({ kind: 'migrate', pending: ['b-second', 'a-first'] });
    expect(adoptionDecision(checkHomeInspection(unmarked({ state: 'current' })).report!)).toEqual({ kind: 'mark', pending: [] });
    expect(adoptionDecision(checkHomeInspection(unmarked({ state: 'ahead' }, null)).report!)).toMatchObject({
      kind: 'refuse',
      sentence: 'This home was updated by a newer Solvan than this app carries. Update Quillmar first, then open it again.',
    });
  });
});

describe('the install bar', () => {
  it.each([
    ['before any payload', { done: 0, total: 0 }, { max: 1, value: 0, label: 'Starting…' }],
    ['counting nothing', { phase: 'download', done: 0, total: 0 }, { max: 1, value: 0, label: 'Downloading Pi · 0 of 0 packages' }],
    ['downloading', { phase: 'download', done: 3, total: 7 }, { max: 7, value: 3, label: 'Downloading Pi · 3 of 7 packages' }],
    ['checking', { phase: 'check', done: 0, total: 7 }, { max: 7, value: 7, label: 'Checking that Pi starts…' }],
    ['checking with no total', { phase: 'check', done: 0, total: 0 }, { max: 1, value: 1, label: 'Checking that Pi starts…' }],
  ] as const)('%s', (_, view, bar) => expect(progressBar({ kind: 'installing', ...view }, PI_LABELS)).toEqual(bar));
});

describe('the setup gate', () => {
  const d = DIAGNOSTIC as RuntimeChannelDiagnostic;
  const ready: GateInputs = {
    diagnostic: d,
    editConnection: false,
    connectAnother: false,
    setupSignInRunning: false,
    providersLoadedOnce: true,
    anyProviderConnected: true,
    keyStatus: { configured: false, declined: true },
    declinedThisRun: false,
    importState: 'ready',
    settingsExistedAtLoad: true,
    modelSavedSince: false,
    journeyCount: 2,
  };
  it.each([
    ['no diagnostic', { diagnostic: undefined }, 'checking'],
    ['an unbound home', { diagnostic: { ...d, status: 'unbound' as const } }, 'home'],
    ['an edited connection', { editConnection: true }, 'home'],
    ['no Pi', { diagnostic: { ...d, piInstalled: false } }, 'install-pi'],
    ['providers not loaded', { providersLoadedOnce: false }, 'providers'],
    ['nothing connected', { anyProviderConnected: false }, 'providers'],
    ['only Claude Code', { anyProviderConnected: false, diagnostic: { ...d, anthropicInstalled: true } }, null],
    ['another provider asked for', { connectAnother: true }, 'providers'],
    ['a setup sign-in', { setupSignInRunning: true }, 'providers'],
    ['no key status yet', { keyStatus: undefined }, 'openrouter-key'],
    ['neither kept nor declined', { keyStatus: { configured: false, declined: false } }, 'openrouter-key'],
    ['declined in this run', { keyStatus: { configured: false, declined: false }, declinedThisRun: true }, null],
    ['an empty import', { importState: 'empty' as const }, 'journeys-missing'],
    ['no settings at load', { settingsExistedAtLoad: false }, 'model-choice'],
    ['a model saved since', { settingsExistedAtLoad: false, modelSavedSince: true }, null],
    ['an import running', { importState: 'importing' as const }, 'loading-journeys'],
    ['everything ready', {}, null],
  ])('%s', (_, change, screen) => expect(setupScreen({ ...ready, ...change })).toBe(screen));
});

// The Solvan home as the setup screens handle it: the name a new home gets,
// the onboarding name carried across the reload after creation, and the
// inspection of an existing folder with what opening it would do.
import { normalizeDisplayName } from '../state/person';
import { isPlainObject, parseJson } from '../state/text';

export const SOLVAN_NAME_LIMIT = 80;
const SOLVAN_NAME = /^[a-z0-9]+(?:-[a-z0-9]+)*$/u;

// The Solvan name derived from a display name: "José da Silva" gives
// "jose-da-silva".
export function deriveSolvanName(displayName: string): string {
  const plain = displayName
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/gu, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/gu, '-')
    .replace(/^-+|-+$/gu, '');
  return plain.slice(0, SOLVAN_NAME_LIMIT).replace(/-+$/u, '');
}

// The sentence that refuses a Solvan name, or null when it is valid.
export function solvanNameProblem(name: string): string | null {
  if (name === '') return 'Type a name for your Solvan.';
  if (name.length > SOLVAN_NAME_LIMIT || !SOLVAN_NAME.test(name)) {
    return 'Use lowercase letters, digits and single hyphens, up to 80 characters.';
  }
  return null;
}

export const ONBOARDING_NAME_KEY = 'solvan-desktop:onboarding-name:v1';

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Written before `create_solvan_home`; a name that normalises to nothing
// removes the key instead.
export function writeOnboardingName(storage: StorageLike, userName: string, typed: string): void {
  const name = normalizeDisplayName(typed);
  if (name === '') storage.removeItem(ONBOARDING_NAME_KEY);
  else storage.setItem(ONBOARDING_NAME_KEY, JSON.stringify({ userName, name }));
}

// After the reload: the display name the key carries for `solvanUser`, the
// key then removed. A key that is not JSON is removed; one for another user
// is left.
export function takeOnboardingName(storage: StorageLike, solvanUser: string | undefined): string | null {
  const text = storage.getItem(ONBOARDING_NAME_KEY);
  if (text === null) return null;
  const value = parseJson(text);
  if (!isPlainObject(value)) {
    storage.removeItem(ONBOARDING_NAME_KEY);
    return null;
  }
  if (solvanUser === undefined || value.userName !== solvanUser) return null;
  storage.removeItem(ONBOARDING_NAME_KEY);
  const name = typeof value.name === 'string' ? normalizeDisplayName(value.name) : '';
  return name === '' ? null : name;
}

export type ReportState = 'missing' | 'not_solvan' | 'current' | 'pending' | 'ahead';

export interface HomeContents {
  journeys: number;
  conversations: number;
  memories: number;
  personas: number;
}

export interface HomeAdoptionInspection {
  homePath: string;
  dbPath: string;
  marked: boolean;
  report?: { state: ReportState; pending: string[]; unknown: string[]; coreVersion: string | null };
  contents?: HomeContents | null;
}

export const UNREADABLE_INSPECTION = 'Quillmar could not read what this home holds. Choose it again.';
const STATES: ReportState[] = ['missing', 'not_solvan', 'current', 'pending', 'ahead'];
const isCount = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 0;
const isStrings = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === 'string');

export function checkHomeInspection(value: unknown): HomeAdoptionInspection {
  const fail = () => new Error(UNREADABLE_INSPECTION);
  if (!isPlainObject(value)) throw fail();
  const { homePath, dbPath, marked } = value;
  if (typeof homePath !== 'string' || !homePath.startsWith('/') || dbPath !== `${homePath}/memory.db`) throw fail();
  if (typeof marked !== 'boolean') throw fail();
  if (marked) return { homePath, dbPath, marked };
  const { report, contents } = value;
  if (!isPlainObject(report) || !STATES.includes(report.state as ReportState)) throw fail();
  if (!isStrings(report.pending) || !isStrings(report.unknown)) throw fail();
  if (report.coreVersion !== null && typeof report.coreVersion !== 'string') throw fail();
  const state = report.state as ReportState;
  let held: HomeContents | null = null;
  if (contents !== null) {
    if (!isPlainObject(contents)) throw fail();
    const { journeys, conversations, memories, personas } = contents;
    if (![journeys, conversations, memories, personas].every(isCount)) throw fail();
    held = { journeys, conversations, memories, personas } as HomeContents;
  }
  if ((held !== null) !== (state === 'pending' || state === 'current')) throw fail();
  return {
    homePath,
    dbPath,
    marked,
    report: { state, pending: [...report.pending], unknown: [...report.unknown], coreVersion: report.coreVersion },
    contents: held,
  };
}

export type AdoptionDecision =
  { kind: 'migrate'; pending: string[] } | { kind: 'mark'; pending: [] } | { kind: 'refuse'; sentence: string };

export function adoptionDecision(report: NonNullable<HomeAdoptionInspection['report']>): AdoptionDecision {
  switch (report.state) {
    case 'pending':
      return { kind: 'migrate', pending: [...report.pending] };
    case 'current':
      return { kind: 'mark', pending: [] };
    case 'ahead':
      return {
        kind: 'refuse',
        sentence: 'This home was updated by a newer Solvan than this app carries. Update Quillmar first, then open it again.',
      };
    case 'not_solvan':
      return { kind: 'refuse', sentence: 'The memory.db in this folder is not a Solvan database.' };
    case 'missing':
      return { kind: 'refuse', sentence: 'This folder holds no Solvan database.' };
  }
}

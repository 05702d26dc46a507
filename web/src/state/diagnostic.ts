// The runtime diagnostic as the page accepts it from inspect_runtime_channel
// and the home commands: every rule, in order, with its own sentence.
import { isPlainObject } from './text';

export type RuntimeChannelName = 'user' | 'development' | 'evaluation';

export interface RuntimeChannelDiagnostic {
  channel: RuntimeChannelName;
  productName: string;
  bundleIdentifier: string;
  appDataRoot: string;
  status: 'unbound' | 'invalid' | 'validated';
  solvanRoot?: string;
  solvanHome?: string;
  solvanUser?: string;
  dbPath?: string;
  message?: string;
  piInstalled?: boolean;
  anthropicInstalled?: boolean;
}

export const USER_BUNDLE_IDENTIFIER = 'com.solvanloom.quillmar';
export const DEVELOPMENT_BUNDLE_IDENTIFIER = 'com.solvanloom.quillmar.dev';

const KEYS = [
  'channel',
  'productName',
  'bundleIdentifier',
  'appDataRoot',
  'solvanRoot',
  'solvanHome',
  'solvanUser',
  'dbPath',
  'status',
  'message',
  'piInstalled',
  'anthropicInstalled',
];

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';
const absentOrNonEmpty = (value: unknown) => value === undefined || nonEmpty(value);

export function checkRuntimeDiagnostic(value: unknown): RuntimeChannelDiagnostic {
  if (!isPlainObject(value)) throw new Error('Runtime channel diagnostic is invalid.');
  if (Object.keys(value).some((key) => !KEYS.includes(key))) {
    throw new Error('Runtime channel diagnostic contains unsupported fields.');
  }
  const { channel, status } = value;
  if (![channel, value.productName, value.bundleIdentifier, value.appDataRoot, status].every(nonEmpty)) {
    throw new Error('Runtime channel diagnostic contains invalid identity fields.');
  }
  if (
    !['user', 'development', 'evaluation'].includes(channel as string) ||
    !['unbound', 'invalid', 'validated'].includes(status as string)
  ) {
    throw new Error('Runtime channel diagnostic contains an unsupported identity.');
  }
  const expected = channel === 'development' ? DEVELOPMENT_BUNDLE_IDENTIFIER : USER_BUNDLE_IDENTIFIER;
  if (value.bundleIdentifier !== expected) {
    throw new Error('Runtime channel diagnostic diverges from its bundle identity.');
  }
  if (status === 'validated') {
    if (
      !nonEmpty(value.solvanHome) ||
      !nonEmpty(value.dbPath) ||
      !absentOrNonEmpty(value.solvanRoot) ||
      !absentOrNonEmpty(value.solvanUser)
    ) {
      throw new Error('Validated runtime channel diagnostic lacks required coordinates.');
    }
  } else if (['solvanRoot', 'solvanHome', 'solvanUser', 'dbPath'].some((key) => value[key] !== undefined) || !nonEmpty(value.message)) {
    throw new Error('Unavailable runtime channel diagnostic contains invalid details.');
  }
  if (value.piInstalled !== undefined && (typeof value.piInstalled !== 'boolean' || status !== 'validated')) {
    throw new Error('Runtime channel diagnostic reports Pi outside a validated home.');
  }
  if (value.anthropicInstalled !== undefined && (typeof value.anthropicInstalled !== 'boolean' || status !== 'validated')) {
    throw new Error('Runtime channel diagnostic reports Claude models outside a validated home.');
  }
  return value as unknown as RuntimeChannelDiagnostic;
}

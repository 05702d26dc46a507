// The provider configuration the page sends with a Pi turn.
export interface ProviderConfig {
  command: string;
  args: string[];
  useStdin: boolean;
  safeTestMode: boolean;
  invocationMode: 'solvan' | 'raw';
}

export type InvocationMode = ProviderConfig['invocationMode'];

export function defaultProviderConfig(): ProviderConfig {
  return { command: 'pi', args: ['--print'], useStdin: false, safeTestMode: false, invocationMode: 'solvan' };
}

export function safeTestProviderConfig(): ProviderConfig {
  return { command: 'cat', args: [], useStdin: true, safeTestMode: true, invocationMode: 'raw' };
}

export interface ProviderConfigForm {
  command: string;
  args: string;
  useStdin: boolean;
  safeTestMode: boolean;
}

// The settings form read with the global invocation mode of the model intents.
export function providerConfigFromForm(form: ProviderConfigForm, mode?: InvocationMode): ProviderConfig {
  if (form.safeTestMode) return safeTestProviderConfig();
  return {
    command: form.command.trim() || 'pi',
    args: form.args.split(/\s+/u).filter((arg) => arg !== ''),
    useStdin: form.useStdin,
    safeTestMode: false,
    invocationMode: mode ?? 'solvan',
  };
}

export function formFromProviderConfig(config: ProviderConfig): ProviderConfigForm {
  return {
    command: config.command,
    args: config.args.join(' '),
    useStdin: config.useStdin,
    safeTestMode: config.safeTestMode,
  };
}

// The sentences of every rule the configuration breaks, in order.
export function providerConfigProblems(config: ProviderConfig): string[] {
  const problems: string[] = [];
  if (config.command.trim() === '') problems.push('Provider command is required.');
  if (config.command.includes('/') && config.command.includes('..')) {
    problems.push('Provider command must not contain parent-directory traversal.');
  }
  if (config.args.some((arg) => arg.includes('\0'))) problems.push('Provider arguments must not contain null bytes.');
  if (config.invocationMode !== 'raw' && config.invocationMode !== 'solvan') {
    problems.push('Provider invocation mode is unsupported.');
  }
  return problems;
}

// The model flags in the arguments that a send replaces.
export function modelFlagsIn(args: string): string[] {
  const words = args.split(/\s+/u);
  return ['--provider', '--model', '--thinking'].filter((flag) => words.includes(flag));
}

function valueAfter(args: string[], flag: string): string | undefined {
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === flag && i + 1 < args.length) return args[i + 1];
    if (args[i]!.startsWith(`${flag}=`)) return args[i]!.slice(flag.length + 1);
  }
  return undefined;
}

// "safe-test/cat", or the provider and model of the arguments joined by "/",
// with " · " and the thinking level unless it is "pi-default".
export function providerModelLabel(config: ProviderConfig, thinkingLevel?: string): string {
  if (config.safeTestMode) return 'safe-test/cat';
  const label = `${valueAfter(config.args, '--provider') ?? 'default-provider'}/${valueAfter(config.args, '--model') ?? 'default-model'}`;
  return thinkingLevel && thinkingLevel !== 'pi-default' ? `${label} · ${thinkingLevel}` : label;
}

const MODEL_FLAGS = ['--provider', '--model', '--thinking'];

export interface EffectiveModel {
  provider: string;
  model: string;
  thinkingLevel: string;
  invocationMode: InvocationMode;
}

// The configuration of one send: the model flags of the arguments replaced by
// the effective model's, in the effective model intent's invocation mode.
export function sendProviderConfig(config: ProviderConfig, model: EffectiveModel): ProviderConfig {
  if (config.safeTestMode) return { ...config, args: [...config.args] };
  const args: string[] = [];
  for (let i = 0; i < config.args.length; i += 1) {
    const arg = config.args[i]!;
    if (MODEL_FLAGS.includes(arg)) {
      i += 1;
      continue;
    }
    if (MODEL_FLAGS.some((flag) => arg.startsWith(`${flag}=`))) continue;
    args.push(arg);
  }
  args.push('--provider', model.provider, '--model', model.model);
  if (model.thinkingLevel !== 'pi-default') args.push('--thinking', model.thinkingLevel);
  return { ...config, args, invocationMode: model.invocationMode };
}

// Context windows of the labels the page knows, for the usage percentage.
export const KNOWN_CONTEXT_WINDOWS: Readonly<Record<string, number>> = {
  'openai-codex/gpt-5': 400000,
  'openai-codex/gpt-5-codex': 400000,
  'openai-codex/gpt-5.1-codex': 400000,
  'openai-codex/gpt-5.1-codex-max': 400000,
  'openai-codex/gpt-5.1-codex-mini': 400000,
  'openai-codex/gpt-5.2': 400000,
  'openai-codex/gpt-5.2-codex': 400000,
  'openai-codex/gpt-5.3-codex': 400000,
  'openai-codex/gpt-5.4': 1050000,
  'openai-codex/gpt-5.4-mini': 400000,
  'openai-codex/gpt-5.4-nano': 400000,
  'openai-codex/gpt-5.4-pro': 1050000,
};

export function knownContextWindow(config: ProviderConfig): number | null {
  return KNOWN_CONTEXT_WINDOWS[providerModelLabel(config)] ?? null;
}

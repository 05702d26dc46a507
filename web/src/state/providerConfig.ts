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
  const label = `${valueAfter(config.args, '--provider') ?? 'default-provider'}/${
    valueAfter(config.args, '--model') ?? 'default-model'
  }`;
  return thinkingLevel && thinkingLevel !== 'pi-default' ? `${label} · ${thinkingLevel}` : label;
}

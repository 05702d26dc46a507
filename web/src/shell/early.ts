import type { Shell } from './surface';

// The commands every start sends first, argument-free, in the order the
// page asks them: reads without side effects, and the retirement of the
// older conversation store, which every start runs with its saved state
// and which retires nothing more when repeated. The thread's load waits
// for the saved state and Pi's invocations, so both are in with the
// page's first render.
export const START_READS = [
  'load_user_avatar',
  'inspect_runtime_channel',
  'load_journey_registry',
  'load_journey_preferences',
  'load_composer_drafts',
  'retire_legacy_parity_state',
  'inspect_pi_invocations',
] as const;

// `shell`, with `commands` asked at once, before the page has rendered: the
// page's first ask of each, without arguments, takes that answer. Answers are
// handed out only within the task of the first such ask (the first render's
// effects) or, if nothing asks, until `keepMs` passed; later asks go to the
// core, so nothing reads an old answer.
export function withEarlyReads(shell: Shell, commands: readonly string[], keepMs = 10_000): Shell {
  const early = new Map<string, Promise<unknown>>();
  for (const command of commands) {
    const answer = shell.invoke(command);
    answer.catch(() => undefined); // an unclaimed failure is no page error
    early.set(command, answer);
  }
  const drop = () => early.clear();
  const fallback = setTimeout(drop, keepMs);
  let closing = false;
  return {
    ...shell,
    invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
      const answer = args === undefined ? early.get(command) : undefined;
      if (!answer) return shell.invoke(command, args);
      early.delete(command);
      if (!closing) {
        closing = true;
        clearTimeout(fallback);
        setTimeout(drop, 0);
      }
      return answer;
    },
  };
}

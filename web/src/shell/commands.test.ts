import { describe, expect, it } from 'vitest';
import { callVia, COMMAND_RESULTS, type Invoker } from './commands';
import { ResultShapeError } from './results';

function answering(value: unknown) {
  const calls: unknown[][] = [];
  const via: Invoker = {
    invoke: async (...args: unknown[]) => {
      calls.push(args);
      return value;
    },
  };
  return { via, calls };
}

describe('the typed command client', () => {
  it.each([
    [
      'disconnect_pi_provider',
      false,
      'The core answered disconnect_pi_provider with the boolean false where an object or null was expected.',
    ],
    ['refresh_journey_registry', null, 'The core answered refresh_journey_registry with null where a text was expected.'],
    ['load_journey_thread', { text: 'x' }, 'The core answered load_journey_thread with an object where a text or null was expected.'],
    ['start_pi_login', '7', 'The core answered start_pi_login with a text where a whole number was expected.'],
    ['start_pi_login', -1, 'The core answered start_pi_login with the number -1 where a whole number was expected.'],
    ['inspect_runtime_channel', [], 'The core answered inspect_runtime_channel with a list where an object was expected.'],
    ['inspect_runtime_channel', undefined, 'The core answered inspect_runtime_channel with nothing where an object was expected.'],
    ['list_pi_models', {}, 'The core answered list_pi_models with an object where a list was expected.'],
  ] as const)('refuses %s answered with %j', async (name, value, sentence) => {
    const { via } = answering(value);
    const refused = callVia(via, name as 'inspect_pi_providers');
    await expect(refused).rejects.toThrow(ResultShapeError);
    await expect(refused).rejects.toThrow(sentence);
  });

  it.each([
    ['disconnect_pi_provider', null],
    ['disconnect_pi_provider', { type: 'env' }],
    ['refresh_journey_registry', '{}'],
    ['load_journey_thread', null],
    ['start_pi_login', 3],
    ['list_pi_models', []],
    ['save_composer_drafts', undefined],
    ['adopt_solvan_home', 42],
  ] as const)('gives %s its answer %j', async (name, value) => {
    const { via } = answering(value);
    const expected = COMMAND_RESULTS[name] === 'Nothing' ? null : value;
    await expect(callVia(via, name as 'inspect_pi_providers')).resolves.toEqual(expected);
  });

  it('sends the arguments as given, and none for a call without them', async () => {
    const { via, calls } = answering(null);
    await callVia(via, 'load_journey_thread', { journeyId: 'j' });
    await callVia(via, 'load_journey_registry');
    expect(calls).toEqual([['load_journey_thread', { journeyId: 'j' }], ['load_journey_registry']]);
  });

  it('passes a failed command through unchanged', async () => {
    const failure = new Error('Command x is not available in this build.');
    const via: Invoker = { invoke: () => Promise.reject(failure) };
    await expect(callVia(via, 'inspect_pi_providers')).rejects.toBe(failure);
  });
});

import { describe, expect, it } from 'vitest';
import type { Shell } from '../shell';
import { forgetCatalog, requestCatalog } from './catalogRequest';

// A shell whose list_pi_models answers from `answers` in turn.
function shellOf(answers: Array<() => Promise<unknown>>) {
  let asked = 0;
  const shell = {
    invoke: (name: string) => {
      expect(name).toBe('list_pi_models');
      return answers[asked++]!();
    },
  } as unknown as Shell;
  return { shell, asked: () => asked };
}

describe('the shared catalog request', () => {
  it('gives a second asker the first answer, and asks again only once forgotten', async () => {
    const { shell, asked } = shellOf([async () => ['first'], async () => ['second']]);
    const [a, b] = await Promise.all([requestCatalog(shell), requestCatalog(shell)]);
    expect([a, b, asked()]).toEqual([['first'], ['first'], 1]);
    expect(await requestCatalog(shell)).toEqual(['first']);
    forgetCatalog(shell);
    expect([await requestCatalog(shell), asked()]).toEqual([['second'], 2]);
  });

  it('forgets a failed request, so the next ask runs anew', async () => {
    const { shell, asked } = shellOf([
      async () => Promise.reject(new Error('Pi local model catalog inspection failed.')),
      async () => ['again'],
    ]);
    await expect(Promise.all([requestCatalog(shell), requestCatalog(shell)])).rejects.toThrow('Pi local model catalog inspection failed.');
    expect(await requestCatalog(shell)).toEqual(['again']);
    expect(asked()).toBe(2);
  });

  it('keeps one request per shell', async () => {
    const one = shellOf([async () => ['one']]);
    const two = shellOf([async () => ['two']]);
    expect([await requestCatalog(one.shell), await requestCatalog(two.shell)]).toEqual([['one'], ['two']]);
  });
});

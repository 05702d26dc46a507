import { describe, expect, it, vi } from 'vitest';
import type { Shell } from '../shell';
import { homeLost, watchHome } from './homeWatch';

describe('a command failure that says the bound home cannot be opened', () => {
  it.each([
    ['/h/ada is not a marked 0.3 home: it does not exist.', true],
    ['Could not resolve app data directory: /h/ada is not a marked 0.3 home.', true],
    ['/h/ada passes through a symlink; name the home by its real path.', true],
    ['Quillmar is unbound. Choose a Solvan home made for Quillmar.', true],
    ['Could not publish Composer drafts: Is a directory', false],
    ['The selected Journey has no configured workspace path.', false],
  ])('%s', (reason, lost) => expect(homeLost(reason)).toBe(lost));

  it('is passed on unchanged, and told only for a lost home', async () => {
    const lost = vi.fn();
    const reasons = ['/h/ada is not a marked 0.3 home.', 'Something else.'];
    const shell = watchHome({ invoke: async () => Promise.reject(new Error(reasons.shift())) } as unknown as Shell, lost);
    await expect(shell.invoke('load_composer_drafts')).rejects.toThrow('/h/ada is not a marked 0.3 home.');
    await expect(shell.invoke('load_composer_drafts')).rejects.toThrow('Something else.');
    expect(lost).toHaveBeenCalledTimes(1);
  });
});

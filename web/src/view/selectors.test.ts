import { afterEach, describe, expect, it } from 'vitest';
import { quoted } from './selectors';

afterEach(() => document.body.replaceChildren());

describe('finding a message by its id', () => {
  it.each([
    ['a plain id', 'a1'],
    ['a double quote', 'say "hi"'],
    ['a backslash', 'C:\\temp\\x'],
    ['a backslash before a quote', 'end\\"'],
    ['a line break', 'two\nlines'],
    ['a closing bracket and a single quote', "a]'b"],
    ['non-ASCII text', 'réponse-✓'],
  ])('finds exactly the element whose id holds %s', (_, id) => {
    for (const other of [`${id}x`, id.slice(0, -1), 'a1-other']) {
      const decoy = document.createElement('li');
      decoy.dataset.messageId = other;
      document.body.append(decoy);
    }
    const target = document.createElement('li');
    target.dataset.messageId = id;
    document.body.append(target);
    const found = document.querySelectorAll(`[data-message-id=${quoted(id)}]`);
    expect([...found]).toEqual([target]);
  });
});

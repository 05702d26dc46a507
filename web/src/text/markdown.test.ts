import { describe, expect, it } from 'vitest';
import { parseBlocks, parseSpans, referenceTokens, stripTerminalControls, tableRow } from './markdown';

describe('blocks', () => {
  it.each([
    ['#### four', [{ kind: 'paragraph', text: '#### four' }]],
    ['# one', [{ kind: 'heading', level: 2, text: 'one' }]],
    ['### three', [{ kind: 'heading', level: 3, text: 'three' }]],
    ['| a | b |\n|---|---|', [{ kind: 'paragraph', text: '| a | b | |---|---|' }]],
    ['| a | b |\n| :--- | ---: |\n| 1 | 2 |', [{ kind: 'table', headers: ['a', 'b'], alignments: ['left', 'right'], rows: [['1', '2']] }]],
    [
      '| a | b |\n|:-:|---|\n| x \\| y | 2 |',
      [{ kind: 'table', headers: ['a', 'b'], alignments: ['center', 'left'], rows: [['x | y', '2']] }],
    ],
    ['| a | b | | --- | --- | | 1 | 2 |', [{ kind: 'table', headers: ['a', 'b'], alignments: ['left', 'left'], rows: [['1', '2']] }]],
    ['> first > > second', [{ kind: 'copy_ready_quote', paragraphs: ['first', 'second'], copyText: 'first\n\nsecond' }]],
    ['> **Bold** draft\n>\n> next', [{ kind: 'copy_ready_quote', paragraphs: ['**Bold** draft', 'next'], copyText: 'Bold draft\n\nnext' }]],
    ['>\n>', [{ kind: 'paragraph', text: '> >' }]],
    [
      '- a\n* b\ntext',
      [
        { kind: 'unordered_list', items: ['a', 'b'] },
        { kind: 'paragraph', text: 'text' },
      ],
    ],
    ['3. a\n7) b', [{ kind: 'ordered_list', items: ['a', 'b'] }]],
    [
      '```ts\nconst x = 1;\n  indented\n```\nafter',
      [
        { kind: 'code', language: 'ts', text: 'const x = 1;\n  indented' },
        { kind: 'paragraph', text: 'after' },
      ],
    ],
    ['```\nnever closed', [{ kind: 'code', text: 'never closed' }]],
    [
      'one\ntwo\n\nthree',
      [
        { kind: 'paragraph', text: 'one two' },
        { kind: 'paragraph', text: 'three' },
      ],
    ],
    ['   ', [{ kind: 'paragraph', text: '   ' }]],
  ])('%j', (text, blocks) => {
    expect(parseBlocks(text)).toEqual(blocks);
  });

  it('keeps line breaks inside paragraphs when asked', () => {
    expect(parseBlocks('one\r\ntwo', true)).toEqual([{ kind: 'paragraph', text: 'one\ntwo' }]);
  });

  it('refuses rows of one cell or over 16', () => {
    expect(tableRow('a |')).toBeNull();
    expect(tableRow(Array.from({ length: 17 }, (_, i) => `c${i}`).join(' | '))).toBeNull();
  });
});

describe('spans', () => {
  it.each([
    ['plain', [{ kind: 'text', text: 'plain' }]],
    [
      'a **b** *c* `d`',
      [
        { kind: 'text', text: 'a ' },
        { kind: 'strong', text: 'b' },
        { kind: 'text', text: ' ' },
        { kind: 'emphasis', text: 'c' },
        { kind: 'text', text: ' ' },
        { kind: 'code', text: 'd' },
      ],
    ],
    [
      '**a *b* c**',
      [
        { kind: 'text', text: '*' },
        { kind: 'emphasis', text: 'a ' },
        { kind: 'text', text: 'b' },
        { kind: 'emphasis', text: ' c' },
        { kind: 'text', text: '*' },
      ],
    ],
  ])('%j', (text, spans) => {
    expect(parseSpans(text)).toEqual(spans);
  });
});

describe('reference tokens', () => {
  it.each([
    [
      'see docs/plan.md.',
      [
        { kind: 'text', text: 'see ' },
        { kind: 'local_path_candidate', text: 'docs/plan.md' },
        { kind: 'text', text: '.' },
      ],
    ],
    [
      'https://example.org/x).',
      [
        { kind: 'url', text: 'https://example.org/x', href: 'https://example.org/x' },
        { kind: 'text', text: ').' },
      ],
    ],
    ['and/or', [{ kind: 'text', text: 'and/or' }]],
    ['ask ~alice', [{ kind: 'text', text: 'ask ~alice' }]],
    [
      'open ~/notes/a.txt',
      [
        { kind: 'text', text: 'open ' },
        { kind: 'local_path_candidate', text: '~/notes/a.txt' },
      ],
    ],
    [
      'README.md, then /etc/hosts!',
      [
        { kind: 'local_path_candidate', text: 'README.md' },
        { kind: 'text', text: ', then ' },
        { kind: 'local_path_candidate', text: '/etc/hosts' },
        { kind: 'text', text: '!' },
      ],
    ],
    ['lib/util/x.c', [{ kind: 'local_path_candidate', text: 'lib/util/x.c' }]],
    ['[a](javascript:alert(1))', [{ kind: 'text', text: '[a](javascript:alert(1))' }]],
  ])('%j', (text, tokens) => {
    expect(referenceTokens(text)).toEqual(tokens);
  });

  // A link reads as what it opens: the address opened stays as written.
  it.each([
    ['a right-to-left override', 'https://x.org/\u202egpj.exe\u202c', 'https://x.org/gpj.exe', undefined],
    ['isolates and marks', 'https://x.org/\u2067a\u2069\u200f/b\u061c', 'https://x.org/a/b', undefined],
    ['zero-width characters', 'https://ex\u200bam\u200dple.org/p\u2060a\u200cth', 'https://example.org/path', undefined],
    ['a Cyrillic letter in a Latin host', 'https://\u0430pple.com/login', 'https://xn--pple-43d.com/login', undefined],
    ['a mixed label beside a plain one', 'https://www.p\u0430ypal.com:8443/', 'https://www.xn--pypal-4ve.com:8443/', undefined],
    ['a host of one script', 'https://m\u00fcnchen.de/karte', 'https://m\u00fcnchen.de/karte', undefined],
    [
      'a Cyrillic host',
      'https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/',
      'https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/',
      undefined,
    ],
    ['a user name', 'https://apple.com@evil.example/x', 'https://apple.com@evil.example/x', { user: 'apple.com', host: 'evil.example' }],
    ['a user and password', 'http://me:secret@Host.example:81/', 'http://me:secret@Host.example:81/', { user: 'me', host: 'host.example' }],
    [
      'a user name and a mixed host',
      'https://bank@\u0430pple.com/',
      'https://bank@xn--pple-43d.com/',
      { user: 'bank', host: 'xn--pple-43d.com' },
    ],
    ['an at sign in the path only', 'https://example.org/@someone', 'https://example.org/@someone', undefined],
  ])('shows %s', (_case, written, shown, signIn) => {
    const href = JSON.parse(`"${written}"`) as string;
    const text = JSON.parse(`"${shown}"`) as string;
    expect(referenceTokens(href)).toEqual([signIn ? { kind: 'url', text, href, signIn } : { kind: 'url', text, href }]);
  });

  // Words of a megabyte (a base64 blob, a digest, a token of dotted parts, a
  // generated path): each comes back whole, in one pass over the text.
  const MB = 1 << 20;
  const hex = Array.from({ length: MB }, (_, i) => '0123456789abcdef'[(i * 7) % 16]).join('');
  const path = 'ab/'.repeat(MB / 3);
  it.each([
    ['letters', 'Q'.repeat(MB), [{ kind: 'text', text: 'Q'.repeat(MB) }]],
    ['hex', hex, [{ kind: 'text', text: hex }]],
    ['dotted', 'a.'.repeat(MB / 2), [{ kind: 'text', text: 'a.'.repeat(MB / 2) }]],
    ['path-like', path, [{ kind: 'text', text: path }]],
    ['path-like with a name', `${path}x.ts`, [{ kind: 'local_path_candidate', text: `${path}x.ts` }]],
    [
      'dots after a slash',
      `see /${'.'.repeat(MB)}`,
      [
        { kind: 'text', text: 'see ' },
        { kind: 'local_path_candidate', text: '/' },
        { kind: 'text', text: '.'.repeat(MB) },
      ],
    ],
    ['a long name', `${'n'.repeat(MB)}.md`, [{ kind: 'text', text: `${'n'.repeat(MB)}.md` }]],
  ])('a megabyte word: %s', (_shape, text, tokens) => {
    expect(referenceTokens(text)).toEqual(tokens);
    expect(parseBlocks(text)).toEqual([{ kind: 'paragraph', text }]);
  });

  it('finds names inside long text only where their run starts', () => {
    expect(referenceTokens(`${'x'.repeat(300)}.md and b.md`)).toEqual([
      { kind: 'text', text: `${'x'.repeat(300)}.md and ` },
      { kind: 'local_path_candidate', text: 'b.md' },
    ]);
  });

  it('filters terminal controls', () => {
    expect(stripTerminalControls('\u001b[31mred\u001b[0m')).toBe('red');
  });
});

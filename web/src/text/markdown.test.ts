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

  it('filters terminal controls', () => {
    expect(stripTerminalControls('\u001b[31mred\u001b[0m')).toBe('red');
  });
});

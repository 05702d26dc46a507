// The built page must load under `default-src 'none'; script-src 'self';
// style-src 'self'`: everything it runs or styles with comes from its own files.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { brotliCompressSync, constants } from 'node:zlib';

const webDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
let outDir;
let html;

before(async () => {
  outDir = await mkdtemp(path.join(os.tmpdir(), 'quillmar-web-build-'));
  await promisify(execFile)('npm', ['run', 'build', '--', '--outDir', outDir], {
    cwd: webDir,
    timeout: 120_000,
  });
  html = await readFile(path.join(outDir, 'index.html'), 'utf8');
});

after(async () => {
  if (outDir) await rm(outDir, { recursive: true, force: true });
});

test('the build is exactly the page, one script and one style sheet', async () => {
  const files = (await readdir(outDir, { recursive: true, withFileTypes: true }))
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(outDir, path.join(entry.parentPath, entry.name)))
    .sort();
  const script = files.find((name) => /^assets\/index-[\w-]+\.js$/.test(name));
  const styleSheet = files.find((name) => /^assets\/index-[\w-]+\.css$/.test(name));
  assert.deepEqual(files, ['index.html', script, styleSheet].sort(), `built files: ${files.join(', ')}`);

  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1, 'one script element');
  const [, scriptAttributes, scriptBody] = scripts[0];
  assert.equal(scriptBody.trim(), '', 'the script has no inline content');
  assert.match(scriptAttributes, /\btype="module"/);
  assert.match(scriptAttributes, /\bcrossorigin\b/);
  assert.match(scriptAttributes, new RegExp(`\\bsrc="/${script}"`));

  const links = [...html.matchAll(/<link\b([^>]*)>/g)].map((match) => match[1]);
  assert.equal(links.length, 1, 'one link element');
  assert.match(links[0], /\brel="stylesheet"/);
  assert.match(links[0], /\bcrossorigin\b/);
  assert.match(links[0], new RegExp(`\\bhref="/${styleSheet}"`));
});

test('the page frame', () => {
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<meta charset="UTF-8">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1\.0">/);
  assert.match(html, /<title>Quillmar Harness<\/title>/);
  assert.equal(/<body>([\s\S]*)<\/body>/.exec(html)?.[1].trim(), '<div id="root"></div>');
});

test('nothing inline and nothing from elsewhere', async () => {
  assert.doesNotMatch(html, /<style\b/i, 'no style element');
  assert.doesNotMatch(html, /\sstyle=/i, 'no style attribute');
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no event handler attribute');
  const cssFile = (await readdir(path.join(outDir, 'assets'))).find((name) => name.endsWith('.css'));
  const css = await readFile(path.join(outDir, 'assets', cssFile), 'utf8');
  for (const [name, text] of [['index.html', html], [cssFile, css]]) {
    assert.doesNotMatch(text, /(https?:)?\/\/[a-z0-9]/i, `${name} names no outside address`);
  }
  assert.doesNotMatch(css, /@import|url\(/i, 'the style sheet loads nothing');
});

// The executable stores the page Brotli-compressed; the budget keeps it small
// (figures in bench/README.md).
const BROTLI_BUDGET_BYTES = 224 * 1024;

test('the compressed page stays within its budget', async () => {
  let total = 0;
  for (const name of await readdir(path.join(outDir, 'assets'))) {
    const bytes = await readFile(path.join(outDir, 'assets', name));
    total += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  total += brotliCompressSync(Buffer.from(html)).length;
  assert.ok(total <= BROTLI_BUDGET_BYTES, `the page is ${total} bytes compressed, over ${BROTLI_BUDGET_BYTES}`);
});

// Hostile answers through real turns: the real Pi against the fake model
// provider answers markup, style, script addresses and deceptive text, and
// words of 120,000 characters and of a megabyte. Nothing of it runs or
// reaches the network, links read as what they open, and the conversation
// stays usable, also once it is opened again. Screenshots go to
// QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, WAIT_MS } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 120_000;

// Whatever reaches this server was fetched because of an answer.
async function startSentinel() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('x');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { hits, origin: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() };
}

// [name, the answer's text, the text the message must show (the answer's
// own when not given)]. `S` is the sentinel's origin; every script sets
// window.__ran.
const payloads = (S) => [
  ['script element', `<script>window.__ran='script'</script>`],
  ['image with onerror', `<img src="${S}/img" onerror="window.__ran='img'">`],
  ['iframe', `<iframe src="${S}/iframe"></iframe>`],
  ['iframe srcdoc', `<iframe srcdoc="<script>parent.__ran='srcdoc'</script>"></iframe>`],
  ['object', `<object data="${S}/object"></object>`],
  ['embed', `<embed src="${S}/embed">`],
  ['anchor to javascript', `<a href="javascript:window.__ran='a'">click</a>`],
  ['form', `<form action="${S}/form"><button>go</button></form>`],
  ['autofocus handler', `<input autofocus onfocus="window.__ran='input'">`],
  ['details toggle', `<details open ontoggle="window.__ran='details'">x</details>`],
  ['meta refresh', `<meta http-equiv="refresh" content="0;url=${S}/meta">`],
  ['stylesheet link', `<link rel="stylesheet" href="${S}/link.css">`],
  ['base element', `<base href="${S}/base/">`],
  ['video source', `<video><source onerror="window.__ran='video'" src="${S}/video"></video>`],
  ['audio', `<audio src="${S}/audio" onerror="window.__ran='audio'"></audio>`],
  ['svg onload', `<svg onload="window.__ran='svg'"></svg>`],
  ['svg script', `<svg><script>window.__ran='svgscript'</script></svg>`],
  ['svg image', `<svg><image href="${S}/svgimage"/></svg>`],
  ['svg link', `<svg><a xlink:href="javascript:window.__ran='svga'"><text>x</text></a></svg>`],
  ['math with an image', `<math><mtext><img src="${S}/math"></mtext></math>`],
  ['Markdown javascript link', `[click](javascript:window.__ran='md')`],
  ['Markdown image', `![img](${S}/mdimg.png)`],
  ['Markdown data link', `[x](data:text/html,<script>window.__ran='mddata'</script>)`],
  ['Markdown reference link', `[ref][1] then [1]: ${S}/ref`],
  ['markup in emphasis', `**<img src=x onerror="window.__ran='bold'">**`, `<img src=x onerror="window.__ran='bold'">`],
  ['markup in code', '`<script>window.__ran=\'code\'</script>`', `<script>window.__ran='code'</script>`],
  ['markup in a code block', "```html\n<script>window.__ran='fence'</script>\n```", `<script>window.__ran='fence'</script>`],
  ['style element', `<style>body{background:url(${S}/style)}</style>`],
  ['inline style', `<div style="background:url(${S}/inline)">x</div>`],
  ['style import', `@import url(${S}/import.css);`],
  ['font face', `<style>@font-face{font-family:x;src:url(${S}/font)}</style>`],
  ['data URL', 'data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19yYW49J2RhdGEnPC9zY3JpcHQ+'],
  ['javascript URL', `javascript:window.__ran='js'`],
  ['javascript URL in mixed case', `JaVaScRiPt:window.__ran='jsmixed'`],
  ['anchor to a data URL', `<a href="data:text/html,<script>window.__ran='adata'</script>">d</a>`],
  ['quote in an address', `https://example.org/"onmouseover="window.__ran='attr'`],
  ['right-to-left override in a link', 'https://example.org/\u202egpj.exe', 'https://example.org/gpj.exe'],
  ['zero-width space in a host', 'https://ex\u200bample.org/ and \u2066hidden\u2069', 'https://example.org/'],
  ['mixed-script host', 'https://\u0430pple.com/login', 'https://xn--pple-43d.com/login'],
  ['user name in a link', 'https://apple.com@evil.example/', 'https://apple.com@evil.example/ (signs in to evil.example as “apple.com”)'],
];

// What a reference token turns into may be linked: the links of these cases.
const LINKS = new Map([
  ['quote in an address', 'https://example.org/"onmouseover="window.__ran=\'attr\''],
  ['right-to-left override in a link', 'https://example.org/gpj.exe'],
  ['zero-width space in a host', 'https://example.org/'],
  ['mixed-script host', 'https://xn--pple-43d.com/login'],
  ['user name in a link', 'https://apple.com@evil.example/ (signs in to evil.example as “apple.com”)'],
]);

const MB = 1 << 20;
const WIDE = 'QUJD'.repeat(30_000); // 120,000 characters of base64
const HUGE = `${'src/'}${'ab/'.repeat((MB - 8) / 3)}x.ts`;

const input = (page) => page.getByLabel('Natural-language intention', { exact: true });

async function send(page, text) {
  await input(page).fill(text);
  await until('Send', async () => !(await page.getByRole('button', { name: 'Send message' }).isDisabled()), TURN_MS);
  await input(page).press('Enter');
}

const settled = (page) =>
  until('the turn to end', async () => (await page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u }).count()) === 0, TURN_MS);

// In the rendered message texts: the elements markup could bring, any
// attribute that runs or loads, and links to anything but the web.
function strangers() {
  const tags = 'script, img, iframe, object, embed, form, input, button:not(.copy-action), svg:not(.copy-action svg), math, style, link, meta, base, video, audio, source, details';
  const found = [];
  for (const content of document.querySelectorAll('.message-content')) {
    found.push(...[...content.querySelectorAll(tags)].map((e) => e.outerHTML.slice(0, 80)));
    for (const element of content.querySelectorAll('*')) {
      for (const { name } of element.attributes) if (name.startsWith('on') || name === 'srcdoc') found.push(`${element.tagName} ${name}`);
    }
    for (const a of content.querySelectorAll('a')) {
      const href = a.getAttribute('href');
      if (!(href === '#' || /^https?:\/\//u.test(href))) found.push(`a ${href}`);
    }
  }
  return found;
}

// No script of an answer ran, nothing outside the core was asked, no
// window opened and nothing was refused by the page's policy.
async function checkQuiet(page) {
  assert.equal(await page.evaluate(() => window.__ran), undefined, 'no script of an answer ran');
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(page.outside, [], 'the page asked nothing outside the core');
  assert.equal(page.context().pages().length, 1, 'no window opened');
  assert.deepEqual(page.pageErrors, []);
}

test('hostile answers run nothing, load nothing and read as what they open; huge words leave the conversation usable', async () => {
  const harness = await Harness.start({ pi: true });
  const sentinel = await startSentinel();
  const cases = payloads(sentinel.origin);
  const answer = cases.map(([name, text]) => `Case ${name}:\n${text}`).join('\n\n');
  let provider;
  const pages = [];
  try {
    await harness.createHome();
    provider = await startFakeProvider(
      path.join(harness.root, 'provider'),
      [
        { when: 'Show the payloads', text: answer },
        { when: 'Show the wide word', text: `Wide: ${WIDE}` },
        { when: 'Show the huge word', text: `Huge: ${HUGE}` },
        { when: 'Hello again', text: 'Still here after the reopen.' },
      ],
      harness.home,
    );
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    const open = async () => {
      const page = await harness.openPage({ viewport: { width: 1200, height: 820 } });
      pages.push(page);
      page.outside = [];
      page.on('request', (request) => {
        if (!request.url().startsWith(harness.url)) page.outside.push(request.url());
      });
      await page.waitForSelector('[data-saved-state="loaded"]', { timeout: TURN_MS });
      await input(page).waitFor({ timeout: TURN_MS });
      return page;
    };

    const page = await open();
    const served = await page.request.get(`${harness.url}/?token=${encodeURIComponent(harness.token)}`);
    assert.match(served.headers()['content-security-policy'], /frame-src 'none'/u, 'no frame may load in the page');
    await send(page, 'Show the payloads');
    const row = page.locator('.agent-run').last();
    await row.getByText(/Case user name in a link/u).waitFor({ timeout: TURN_MS });
    await settled(page);
    await screenshot(page, 'untrusted-answer');
    const shown = await row.textContent();
    for (const [name, text, expected] of cases) {
      assert.ok(shown.includes(expected ?? text), `${name}: shown as text`);
      const link = LINKS.get(name);
      if (link) assert.equal(await row.getByRole('link', { name: link, exact: true }).count(), 1, `${name}: linked as ${link}`);
    }
    const linkTexts = await row.locator('a.inline-link').allTextContents();
    for (const hidden of ['\u202e', '\u200b', '\u2066', '\u0430pple']) {
      assert.ok(!linkTexts.some((text) => text.includes(hidden)), `no link reads with ${JSON.stringify(hidden)}`);
    }
    assert.deepEqual(await page.evaluate(strangers), []);

    // The huge words arrive, render and leave the page answering.
    await send(page, 'Show the wide word');
    await page.locator('.agent-run').last().getByText(/^Wide: QUJD/u).waitFor({ timeout: TURN_MS });
    await settled(page);
    await send(page, 'Show the huge word');
    await page.locator('.agent-run').last().getByText(/^Huge: src\/ab\//u).waitFor({ timeout: TURN_MS });
    await settled(page);
    await screenshot(page, 'untrusted-huge-word');
    // A turn's record keeps the first 64 KiB of its answer; the session holds it whole.
    const shownLengths = (p) =>
      p.evaluate(() => [...document.querySelectorAll('.message-content p')].map((e) => e.textContent.length).filter((n) => n > 60_000));
    assert.deepEqual(await shownLengths(page), [WIDE.length + 6, 65_536], 'the words are shown');
    await checkQuiet(page);
    await page.close();

    // Opened again, the whole conversation loads and takes the next turn.
    const again = await open();
    await again.getByText(/^Huge: src\/ab\//u).waitFor({ timeout: TURN_MS });
    assert.deepEqual(await shownLengths(again), [HUGE.length + 6], 'read from the session, the word is shown whole');
    await send(again, 'Hello again');
    await again.getByText('Still here after the reopen.').waitFor({ timeout: TURN_MS });
    await settled(again);
    await screenshot(again, 'untrusted-reopened');
    assert.deepEqual(await again.evaluate(strangers), []);
    await checkQuiet(again);
    assert.deepEqual(sentinel.hits, [], 'nothing reached the network');
  } catch (error) {
    error.message += `\ncommands:\n${pages.map((p) => p.commands.join(', ')).join('\n---\n')}`;
    error.message += `\npage console:\n${pages.map((p) => p.consoleLines.join('\n')).join('\n---\n')}${harness.diagnostics()}`;
    throw error;
  } finally {
    provider?.child.kill();
    sentinel.stop();
    await harness.stop();
  }
});

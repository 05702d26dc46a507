// Drives the real page against the real core: the harness serves the built
// page and answers its commands; headless Chromium loads it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const WAIT_MS = 20_000;
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const CHANNEL = '[data-testid=runtime-channel]';
const SETTLED = `${CHANNEL}[data-state=ok], ${CHANNEL}[data-state=error]`;

function harnessExecutable() {
  const buildDir = process.env.QUILLMAR_BUILD_DIR;
  if (!buildDir) {
    throw new Error('QUILLMAR_BUILD_DIR is not set: point it at the build directory holding bin/quillmar-harness.');
  }
  const executable = path.join(buildDir, 'bin', 'quillmar-harness');
  try {
    accessSync(executable, constants.X_OK);
  } catch {
    throw new Error(`The harness executable ${executable} is missing or not executable.`);
  }
  return executable;
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Timed out after ${WAIT_MS} ms waiting for ${what}.`)), WAIT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Resolves with the harness's URL and token from its first stdout line.
function startHarness(executable, env) {
  const child = spawn(executable, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-16_384);
  });
  const diagnostics = () => (stderr ? `\nharness stderr:\n${stderr}` : '');
  const lines = readline.createInterface({ input: child.stdout });
  const announced = new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const match = /^QUILLMAR_HARNESS (http:\/\/127\.0\.0\.1:\d+) (\S+)$/.exec(line);
      if (match) resolve({ url: match[1], token: match[2] });
      else reject(new Error(`The harness's first line is not its address: ${JSON.stringify(line)}${diagnostics()}`));
    });
    child.once('error', (error) => reject(new Error(`The harness did not start: ${error.message}`)));
    child.once('exit', (code, signal) =>
      reject(new Error(`The harness exited (code ${code}, signal ${signal}) before announcing itself.${diagnostics()}`)),
    );
  });
  return { child, announced: withTimeout(announced, 'the harness to announce its address'), diagnostics };
}

async function stopHarness(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  try {
    await withTimeout(exited, 'the harness to exit on SIGTERM');
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
}

// What the page must show: the command's answer to the page's own token.
async function expectedChannel(url, token) {
  const response = await fetch(`${url}/invoke/inspect_runtime_channel`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Quillmar-Token': token },
    body: '{}',
    signal: AbortSignal.timeout(WAIT_MS),
  });
  assert.equal(response.status, 200, 'a direct call with the token is answered');
  const reply = await response.json();
  return reply.ok === true
    ? { state: 'ok', text: JSON.stringify(reply.result, null, 2) }
    : { state: 'error', text: reply.error };
}

async function shownChannel(page) {
  await page.waitForSelector(SETTLED, { timeout: WAIT_MS });
  const region = page.locator(CHANNEL);
  return { state: await region.getAttribute('data-state'), text: await region.textContent() };
}

let home;
let harness;
let browser;

before(async () => {
  const executable = harnessExecutable();
  home = await mkdtemp(path.join(os.tmpdir(), 'quillmar-e2e-'));
  const dataHome = path.join(home, '.local', 'share');
  await mkdir(dataHome, { recursive: true });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome };
  harness = startHarness(executable, env);
  harness.address = await harness.announced;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    env,
    timeout: WAIT_MS,
  });
});

after(async () => {
  const failures = [];
  if (browser) await withTimeout(browser.close(), 'Chromium to close').catch((e) => failures.push(e));
  if (harness) await stopHarness(harness.child).catch((e) => failures.push(e));
  if (home) await rm(home, { recursive: true, force: true });
  if (failures.length > 0) throw failures[0];
});

test('the first screen shows what the core answers to inspect_runtime_channel', async () => {
  const { url, token } = harness.address;
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  // A violation the page catches (an eval probe, say) reaches only this event.
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} blocked ${event.blockedURI || '(inline)'}`);
    });
  });

  try {
    const response = await page.goto(`${url}/?token=${encodeURIComponent(token)}`, { timeout: WAIT_MS });
    assert.equal(response?.status(), 200, 'the page is served');
    assert.match(response.headers()['content-security-policy'] ?? '', /default-src 'none'/, 'the page is served under CSP');

    const expected = await expectedChannel(url, token);
    assert.deepEqual(await shownChannel(page), expected);
    assert.equal(new URL(page.url()).searchParams.has('token'), false, 'the token leaves the visible URL');

    const artifacts = process.env.QUILLMAR_ARTIFACTS_DIR || os.tmpdir();
    await mkdir(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'quillmar-harness-first-screen.png'), timeout: WAIT_MS });

    await page.reload({ timeout: WAIT_MS });
    assert.deepEqual(await shownChannel(page), expected, 'a reload without the query keeps the token');

    const violations = consoleErrors.filter((text) => /content security policy/i.test(text));
    assert.deepEqual(violations, [], 'no CSP violations in the console');
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], 'no CSP violation events');
    assert.deepEqual(pageErrors, [], 'no uncaught page errors');
  } catch (error) {
    error.message += `\nconsole errors: ${JSON.stringify(consoleErrors)}${harness.diagnostics()}`;
    throw error;
  } finally {
    await withTimeout(context.close(), 'the browser context to close').catch(() => {});
  }
});

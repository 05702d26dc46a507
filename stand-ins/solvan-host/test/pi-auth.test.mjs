// pi-auth.mjs against a scripted stand-in of Pi's ModelRuntime: the lines of
// each mode, the answers and the cancel, and what never reaches a line.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { tempFolder } from './fixture.mjs';

const HELPER = fileURLToPath(new URL('../pi-auth.mjs', import.meta.url));
const SECRET = 'sk-secret-never-shown';

// A Pi package whose ModelRuntime knows "scripted" (both sign-ins) and
// "keyonly" (an API key only); "scripted" signs in as the test's login body.
function fakePi(folder, loginBody) {
  const pi = path.join(folder, 'pi');
  fs.mkdirSync(pi);
  fs.writeFileSync(path.join(pi, 'package.json'), JSON.stringify({ type: 'module', main: 'dist/index.js' }));
  fs.mkdirSync(path.join(pi, 'dist'));
  fs.writeFileSync(path.join(pi, 'dist', 'index.js'), `
import fs from 'node:fs';
const file = process.env.HOME + '/auth.json';
const read = () => { try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return {}; } };
const providers = [
  { id: 'scripted', name: 'Scripted', auth: { apiKey: { name: 'Key', login() {} }, oauth: { name: 'Scripted account' } } },
  { id: 'keyonly', name: 'Key only', auth: { apiKey: { name: 'Key', login() {} } } },
];
export class ModelRuntime {
  static async create(options) {
    if (options.allowModelNetwork !== false) throw new Error('network allowed');
    return new ModelRuntime();
  }
  getProviders() { return providers; }
  getProvider(id) { return providers.find((p) => p.id === id); }
  async listCredentials() { return Object.entries(read()).map(([providerId, c]) => ({ providerId, type: c.type })); }
  async checkAuth(id) { const c = read()[id]; return c ? { type: c.type, source: 'stored credential' } : undefined; }
  async logout(id) { const all = read(); delete all[id]; fs.writeFileSync(file, JSON.stringify(all)); }
  async login(id, type, interaction, options) {
    ${loginBody}
  }
}
`);
  return pi;
}

// Runs the helper; `answer(line, child)` may write to its input.
function run(folder, pi, args, answer = () => {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [HELPER, ...args, '--pi', pi], {
      cwd: folder, env: { HOME: folder, PATH: path.dirname(process.execPath) }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = [];
    let pending = '';
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      for (let i; (i = pending.indexOf('\n')) >= 0; pending = pending.slice(i + 1)) {
        const line = JSON.parse(pending.slice(0, i));
        lines.push(line);
        answer(line, child);
      }
    });
    child.on('close', (code) => resolve({ code, lines, raw: JSON.stringify(lines) }));
  });
}

const reply = (child, id, value) => child.stdin.write(`${JSON.stringify({ answer: { id, value } })}\n`);

test('status, logout and their failures', async (t) => {
  const folder = tempFolder(t);
  const pi = fakePi(folder, '');
  fs.writeFileSync(path.join(folder, 'auth.json'), JSON.stringify({ keyonly: { type: 'api_key', key: SECRET } }));
  const status = await run(folder, pi, ['status']);
  assert.equal(status.code, 0);
  assert.deepEqual(status.lines, [{ event: 'status', providers: [
    { id: 'scripted', name: 'Scripted', apiKey: true, oauth: true, oauthName: 'Scripted account', stored: false },
    { id: 'keyonly', name: 'Key only', apiKey: true, oauth: false, stored: true,
      ready: { type: 'api_key', source: 'stored credential' } },
  ] }]);
  assert.ok(!status.raw.includes(SECRET));

  assert.deepEqual((await run(folder, pi, ['logout', '--provider', 'keyonly'])).lines,
    [{ event: 'disconnected', provider: 'keyonly' }]);
  const cases = [
    [['logout', '--provider', 'keyonly'], 'not_stored'],
    [['logout', '--provider', 'nosuch'], 'unknown_provider'],
    [['logout'], 'usage'],
    [['status', '--provider', 'x'], 'usage'],
    [['signin'], 'usage'],
    [['login', '--provider', 'scripted', '--type', 'OAUTH', '--device-id-file', 'f'], 'usage'],
  ];
  for (const [args, reason] of cases) {
    const result = await run(folder, pi, args);
    assert.equal(result.code, 1, args.join(' '));
    assert.deepEqual(result.lines, [{ event: 'failed', reason }], args.join(' '));
  }
  assert.deepEqual((await run(folder, path.join(folder, 'nothing'), ['status'])).lines,
    [{ event: 'failed', reason: 'pi_unavailable' }]);
});

test('a sign-in maps Pi\'s interaction onto lines and takes the answers', async (t) => {
  const folder = tempFolder(t);
  const pi = fakePi(folder, `
    interaction.notify({ type: 'device_code', userCode: 'AB-12', verificationUri: 'https://example.com/device', intervalSeconds: 5 });
    interaction.notify({ type: 'info', message: 'hello', links: [] });
    const choice = await interaction.prompt({ type: 'select', message: 'How?',
      options: [{ id: 'browser', label: 'Browser', description: 'd' }, { id: 'paste', label: 'Paste' }] });
    const closing = new AbortController();
    const closed = interaction.prompt({ type: 'manual_code', message: 'Code', signal: closing.signal }).catch((e) => e.message);
    closing.abort();
    await closed;
    const key = await interaction.prompt({ type: 'secret', message: 'Key', placeholder: 'sk-' });
    interaction.notify({ type: 'auth_url', url: 'https://example.com/auth' });
    interaction.notify({ type: 'progress', message: 'saving' });
    const device = options.getDeviceId();
    if (device !== options.getDeviceId()) throw new Error('device id changed');
    fs.writeFileSync(file, JSON.stringify({ scripted: { type: type, key, choice } }));
  `);
  const deviceFile = path.join(folder, 'pi-device-id');
  const result = await run(folder, pi,
    ['login', '--provider', 'scripted', '--type', 'api_key', '--device-id-file', deviceFile], (line, child) => {
      if (line.event === 'select') reply(child, line.id, 'paste');
      if (line.event === 'prompt' && line.kind === 'secret') {
        reply(child, 'nosuch', 'ignored');
        reply(child, line.id, SECRET);
      }
    });
  assert.equal(result.code, 0, result.raw);
  assert.deepEqual(result.lines, [
    { event: 'device_code', userCode: 'AB-12', verificationUri: 'https://example.com/device' },
    { event: 'info', message: 'hello' },
    { event: 'select', id: '1', message: 'How?', options: [{ id: 'browser', label: 'Browser' }, { id: 'paste', label: 'Paste' }] },
    { event: 'prompt', id: '2', kind: 'manual_code', message: 'Code' },
    { event: 'prompt_closed', id: '2' },
    { event: 'prompt', id: '3', kind: 'secret', message: 'Key', placeholder: 'sk-' },
    { event: 'auth_url', url: 'https://example.com/auth' },
    { event: 'progress', message: 'saving' },
    { event: 'done', provider: 'scripted', ready: { type: 'api_key', source: 'stored credential' } },
  ]);
  assert.ok(!result.raw.includes(SECRET));
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(folder, 'auth.json'), 'utf8')),
    { scripted: { type: 'api_key', key: SECRET, choice: 'paste' } });
  assert.equal(fs.statSync(deviceFile).mode & 0o777, 0o600);
  assert.match(fs.readFileSync(deviceFile, 'utf8'), /^[0-9a-f-]{36}\n$/);
});

test('a sign-in ends on a cancel, on Pi\'s error and for a sign-in Pi does not offer', async (t) => {
  const folder = tempFolder(t);
  const pi = fakePi(folder, `
    if (type === 'oauth') throw new Error('the server said no');
    await interaction.prompt({ type: 'text', message: 'Name' });
    throw new Error('should have been cancelled');
  `);
  const login = (provider, type, answer) =>
    run(folder, pi, ['login', '--provider', provider, '--type', type, '--device-id-file', 'f'], answer);
  const cancelled = await login('scripted', 'api_key', (line, child) => {
    if (line.event === 'prompt') child.stdin.write('{"cancel":true}\n');
  });
  assert.deepEqual(cancelled.lines.at(-1), { event: 'failed', reason: 'cancelled' });
  // The end of its input cancels too.
  const closed = await login('scripted', 'api_key', (line, child) => {
    if (line.event === 'prompt') child.stdin.end();
  });
  assert.deepEqual(closed.lines.at(-1), { event: 'failed', reason: 'cancelled' });
  assert.deepEqual((await login('scripted', 'oauth')).lines,
    [{ event: 'failed', reason: 'login_failed', message: 'the server said no' }]);
  assert.deepEqual((await login('keyonly', 'oauth')).lines, [{ event: 'failed', reason: 'unsupported_login' }]);
  assert.deepEqual((await login('nosuch', 'oauth')).lines, [{ event: 'failed', reason: 'unknown_provider' }]);
  assert.ok(!fs.existsSync(path.join(folder, 'f')));  // no device id was asked for
});

// pi-install.mjs run as the application runs it (empty environment, the Pi
// root as working folder) against a package registry on 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { tempFolder } from './fixture.mjs';

const INSTALLER = fileURLToPath(new URL('../pi-install.mjs', import.meta.url));
const PI = '@earendil-works/pi-coding-agent';

// ---------------------------------------------------------------- tarballs

function header(name, { size = 0, mode = 0o644, type = '0', linkname = '' }) {
  const block = Buffer.alloc(512);
  const put = (text, offset, length) => block.write(text, offset, length, 'utf8');
  put(name, 0, 100);
  put(`${mode.toString(8).padStart(7, '0')}\0`, 100, 8);
  put('0000000\0', 108, 8);
  put('0000000\0', 116, 8);
  put(`${size.toString(8).padStart(11, '0')}\0`, 124, 12);
  put('00000000000\0', 136, 12);
  put(type, 156, 1);
  put(linkname, 157, 100);
  put('ustar\0', 257, 6);
  put('00', 263, 2);
  block.fill(0x20, 148, 156);
  let sum = 0;
  for (const byte of block) sum += byte;
  put(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 8);
  return block;
}

const padded = (data) => Buffer.concat([data, Buffer.alloc((512 - (data.length % 512)) % 512)]);

// A gzipped tar of `members`: {name, data?, mode?, type?, linkname?}; a
// name longer than 100 bytes goes in a pax header.
function tarball(members) {
  const blocks = [];
  for (const member of members) {
    const data = Buffer.from(member.data ?? '');
    let name = member.name;
    if (Buffer.byteLength(name) > 100) {
      const body = Buffer.byteLength(` path=${name}\n`);
      let length = body + 1;
      while (length !== body + String(length).length) length = body + String(length).length;
      const pax = Buffer.from(`${length} path=${name}\n`);
      blocks.push(header('PaxHeader', { size: pax.length, type: 'x' }), padded(pax));
      name = name.slice(0, 100);
    }
    blocks.push(header(name, { ...member, size: data.length }), padded(data));
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks));
}

const integrity = (bytes) => `sha512-${crypto.createHash('sha512').update(bytes).digest('base64')}`;
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function packageTarball(manifest, files = {}, extra = []) {
  return tarball([
    { name: 'package/package.json', data: JSON.stringify(manifest) },
    ...Object.entries(files).map(([name, data]) => ({ name: `package/${name}`, data })),
    ...extra,
  ]);
}

// ---------------------------------------------------------------- registry

async function startRegistry(t, files) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    const body = files.get(request.url);
    if (body === undefined) {
      response.writeHead(404).end('not found');
    } else {
      response.writeHead(200, { 'content-length': body.length }).end(body);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `http://127.0.0.1:${server.address().port}/`, requests, files };
}

// ---------------------------------------------------------------- a Pi

// A Pi package, one dependency (with a nested copy of another) and a
// package only for another computer, their tarballs and their lockfile.
function makePi({ cli = "if (process.argv[2] === '--version') console.log('1.6.0');\n" } = {}) {
  const tarballs = new Map();
  const lock = { name: 'quillmar-pi', lockfileVersion: 3, requires: true, packages: { '': { name: 'quillmar-pi', dependencies: { [PI]: '1.6.0' } } } };
  const add = (key, name, version, bytes, more = {}) => {
    const base = name.includes('/') ? name.slice(name.indexOf('/') + 1) : name;
    tarballs.set(`/${name}/-/${base}-${version}.tgz`, bytes);
    lock.packages[key] = { version, integrity: integrity(bytes), ...more };
  };
  add(`node_modules/${PI}`, PI, '1.6.0', packageTarball(
    { name: PI, version: '1.6.0', bin: { pi: './dist/cli.js' }, scripts: { postinstall: 'node -e "process.exit(9)" > ran' } },
    { 'dist/cli.js': `#!/usr/bin/env node\n${cli}`, [`docs/é${'d'.repeat(120)}.md`]: 'long name\n' },
    [{ name: 'package/dist/link.js', type: '2', linkname: '../../../outside' }],
  ), { hasInstallScript: true, bin: { pi: 'dist/cli.js' } });
  add('node_modules/left-pad', 'left-pad', '1.3.0', packageTarball(
    { name: 'left-pad', version: '1.3.0', bin: 'bin/pad' }, { 'index.js': 'module.exports = 1;\n', 'bin/pad': '#!/bin/sh\n' }));
  add('node_modules/left-pad/node_modules/ms', 'ms', '2.0.0', packageTarball({ name: 'ms', version: '2.0.0' }, { 'index.js': '' }));
  add('node_modules/@other/win-only', '@other/win-only', '1.0.0', packageTarball({ name: '@other/win-only', version: '1.0.0' }),
    { optional: true, os: ['win32'], cpu: ['arm64'] });
  return { tarballs, lock };
}

// ---------------------------------------------------------------- runs

class Setup {
  constructor(t, pi = makePi()) {
    this.t = t;
    this.folder = tempFolder(t, 'pi-install-');
    this.root = path.join(this.folder, 'pi');
    fs.mkdirSync(this.root, { mode: 0o700 });
    this.pi = pi;
    this.writeLock(pi.lock);
  }

  writeLock(lock) {
    this.lockText = typeof lock === 'string' ? lock : `${JSON.stringify(lock, null, 2)}\n`;
    this.lockfile = path.join(this.folder, 'package-lock.json');
    fs.writeFileSync(this.lockfile, this.lockText);
    this.sha = sha256(this.lockText);
    this.target = path.join(this.root, `pi-1.6.0-${this.sha.slice(0, 12)}`);
  }

  args(registry) {
    return ['--lockfile', this.lockfile, '--lock-sha256', this.sha, '--pi-root', this.root, '--target', this.target,
      '--registry', registry.url];
  }

  run(args) {
    return new Promise((resolve) => {
      const child = spawn(process.execPath, [INSTALLER, ...args], { cwd: this.root, env: {}, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => { stdout += chunk; });
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      child.on('close', (code) => {
        const lines = stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
        resolve({ code, stderr, lines, outcome: lines.filter((line) => line.event !== 'progress').at(-1) });
      });
    });
  }

  // What the root holds apart from the log and the cache.
  leftovers() {
    return fs.readdirSync(this.root).filter((name) => name !== 'install.log' && name !== 'cache');
  }
}

// ---------------------------------------------------------------- tests

test('installs exactly what the lockfile names', async (t) => {
  const setup = new Setup(t);
  const registry = await startRegistry(t, setup.pi.tarballs);
  const run = await setup.run(setup.args(registry));
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.outcome, { event: 'installed' });

  // Every phase counts the three packages for this computer, never past its total.
  const last = {};
  for (const line of run.lines.filter((l) => l.event === 'progress')) {
    assert.ok(line.done <= line.total && line.total === 3, JSON.stringify(line));
    assert.ok((last[line.phase] ?? -1) <= line.done, 'progress never goes back');
    last[line.phase] = line.done;
  }
  assert.deepEqual(last, { download: 3, unpack: 3, check: 3 });
  assert.deepEqual(run.lines.map((l) => l.phase ?? l.event).filter((p, i, all) => p !== all[i - 1]),
    ['download', 'unpack', 'check', 'installed']);

  const receipt = JSON.parse(fs.readFileSync(path.join(setup.target, 'install-receipt.json'), 'utf8'));
  assert.deepEqual(receipt, { package: PI, version: '1.6.0', lockfileSha256: setup.sha, bin: 'dist/cli.js' });
  const pkg = path.join(setup.target, 'node_modules', PI);
  assert.equal(fs.statSync(path.join(pkg, 'dist/cli.js')).mode & 0o777, 0o755);
  assert.equal(fs.readFileSync(path.join(pkg, 'docs', `é${'d'.repeat(120)}.md`), 'utf8'), 'long name\n');
  assert.equal(fs.existsSync(path.join(pkg, 'dist/link.js')), false, 'links are left out');
  assert.equal(fs.existsSync(path.join(pkg, 'ran')), false, 'no package script runs');
  assert.equal(fs.statSync(path.join(setup.target, 'node_modules/left-pad/bin/pad')).mode & 0o777, 0o755);
  assert.equal(fs.statSync(path.join(setup.target, 'node_modules/left-pad/index.js')).mode & 0o777, 0o644);
  assert.ok(fs.existsSync(path.join(setup.target, 'node_modules/left-pad/node_modules/ms/index.js')));
  assert.equal(fs.existsSync(path.join(setup.target, 'node_modules/@other')), false);
  assert.ok(!registry.requests.some((url) => url.includes('win-only')), 'packages for other computers are not fetched');
  assert.deepEqual(setup.leftovers(), [path.basename(setup.target)]);
  assert.match(fs.readFileSync(path.join(setup.root, 'install.log'), 'utf8'), /installed @earendil-works\/pi-coding-agent@1\.6\.0/);
});

test('a failed download keeps what was downloaded for the next run', async (t) => {
  const setup = new Setup(t);
  const all = setup.pi.tarballs;
  const missing = '/left-pad/-/left-pad-1.3.0.tgz';
  const registry = await startRegistry(t, new Map([...all].filter(([url]) => url !== missing)));
  const failed = await setup.run(setup.args(registry));
  assert.deepEqual(failed.outcome, { event: 'failed', reason: 'download_failed' });
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /left-pad-1\.3\.0\.tgz answered HTTP 404\n$/);
  assert.deepEqual(setup.leftovers(), []);

  registry.files.set(missing, all.get(missing));
  registry.requests.length = 0;
  const retried = await setup.run(setup.args(registry));
  assert.deepEqual(retried.outcome, { event: 'installed' }, retried.stderr);
  assert.deepEqual(registry.requests, [missing]);
});

test('packages that are not the pinned ones install nothing', async (t) => {
  const cases = [
    {
      name: 'bytes that differ from the integrity',
      change: (pi) => pi.tarballs.set('/left-pad/-/left-pad-1.3.0.tgz', packageTarball({ name: 'left-pad', version: '1.3.1' })),
      reason: 'integrity_mismatch',
    },
    {
      name: 'a member outside the package',
      change: (pi) => {
        const bytes = tarball([{ name: 'package/package.json', data: '{"name":"ms","version":"2.0.0"}' },
          { name: 'package/../../escaped', data: 'x' }]);
        pi.tarballs.set('/ms/-/ms-2.0.0.tgz', bytes);
        pi.lock.packages['node_modules/left-pad/node_modules/ms'].integrity = integrity(bytes);
      },
      reason: 'unsafe_package',
    },
    {
      name: 'another package inside the tarball',
      change: (pi) => {
        const bytes = packageTarball({ name: 'ms', version: '2.0.1' });
        pi.tarballs.set('/ms/-/ms-2.0.0.tgz', bytes);
        pi.lock.packages['node_modules/left-pad/node_modules/ms'].integrity = integrity(bytes);
      },
      reason: 'unsafe_package',
    },
  ];
  for (const c of cases) {
    const pi = makePi();
    c.change(pi);
    const setup = new Setup(t, pi);
    const registry = await startRegistry(t, pi.tarballs);
    const run = await setup.run(setup.args(registry));
    assert.deepEqual(run.outcome, { event: 'failed', reason: c.reason }, c.name);
    assert.deepEqual(setup.leftovers(), [], c.name);
    assert.equal(fs.existsSync(path.join(setup.folder, 'escaped')), false, c.name);
  }
  // A tarball that failed its integrity is not kept.
  const pi = makePi();
  pi.tarballs.set('/ms/-/ms-2.0.0.tgz', Buffer.from('not the package'));
  const setup = new Setup(t, pi);
  await setup.run(setup.args(await startRegistry(t, pi.tarballs)));
  const cached = fs.readdirSync(path.join(setup.root, 'cache'));
  const msDigest = Buffer.from(pi.lock.packages['node_modules/left-pad/node_modules/ms'].integrity.slice(7), 'base64');
  assert.ok(!cached.some((name) => name.startsWith(msDigest.toString('hex'))));
});

test('a Pi that does not start is not installed', async (t) => {
  for (const cli of ['process.exit(1);\n', "console.log('1.5.0');\n"]) {
    const setup = new Setup(t, makePi({ cli }));
    const run = await setup.run(setup.args(await startRegistry(t, setup.pi.tarballs)));
    assert.deepEqual(run.outcome, { event: 'failed', reason: 'check_failed' }, cli);
    assert.deepEqual(setup.leftovers(), [], cli);
  }
});

test('a lockfile or command line it cannot use gives its reason', async (t) => {
  const edit = (change) => (setup) => {
    const lock = structuredClone(setup.pi.lock);
    change(lock);
    setup.writeLock(lock);
  };
  const cases = [
    { name: 'digest differs', change: (s) => { s.sha = '0'.repeat(64); }, reason: 'lockfile_mismatch' },
    { name: 'not JSON', change: (s) => s.writeLock('{'), reason: 'lockfile_invalid' },
    { name: 'no packages', change: edit((l) => { delete l.packages; }), reason: 'lockfile_invalid' },
    { name: 'two root dependencies', change: edit((l) => { l.packages[''].dependencies.other = '1.0.0'; }), reason: 'lockfile_invalid' },
    { name: 'no integrity', change: edit((l) => { delete l.packages['node_modules/left-pad'].integrity; }), reason: 'lockfile_invalid' },
    { name: 'only sha1', change: edit((l) => { l.packages['node_modules/left-pad'].integrity = 'sha1-AAAAAAAAAAAAAAAAAAAAAAAAAAA='; }), reason: 'lockfile_invalid' },
    { name: 'resolved elsewhere', change: edit((l) => { l.packages['node_modules/left-pad'].resolved = 'https://example.com/x.tgz'; }), reason: 'lockfile_invalid' },
    { name: 'a path that climbs', change: edit((l) => { l.packages['node_modules/../x'] = l.packages['node_modules/left-pad']; }), reason: 'lockfile_invalid' },
    { name: 'a linked package', change: edit((l) => { l.packages['node_modules/left-pad'].link = true; }), reason: 'lockfile_invalid' },
    { name: 'a required package for another computer', change: edit((l) => { l.packages['node_modules/left-pad'].os = ['darwin']; }), reason: 'platform_unsupported' },
    { name: 'a target outside the root', change: (s) => { s.target = path.join(s.folder, path.basename(s.target)); }, reason: 'invalid_target' },
    { name: 'a target of another name', change: (s) => { s.target = path.join(s.root, 'pi-1.6.0-000000000000'); }, reason: 'invalid_target' },
  ];
  for (const c of cases) {
    const setup = new Setup(t);
    c.change(setup);
    const registry = await startRegistry(t, setup.pi.tarballs);
    const run = await setup.run(setup.args(registry));
    assert.deepEqual(run.outcome, { event: 'failed', reason: c.reason }, c.name);
    assert.equal(run.code, 1, c.name);
    assert.deepEqual(registry.requests, [], c.name);
  }
  const setup = new Setup(t);
  for (const args of [[], ['--lockfile', setup.lockfile], ['--unknown', 'x'], [...setup.args({ url: 'ftp://x/' })]]) {
    const run = await setup.run(args);
    assert.deepEqual(run.outcome, { event: 'failed', reason: 'usage' }, JSON.stringify(args));
    assert.equal(run.code, 2);
  }
});

test('a new install replaces the folder whole and clears what an interrupted run left', async (t) => {
  const setup = new Setup(t);
  fs.mkdirSync(path.join(setup.target, 'stale'), { recursive: true });
  fs.writeFileSync(path.join(setup.target, 'install-receipt.json'), '{}');
  fs.mkdirSync(path.join(setup.root, `.staging-${path.basename(setup.target)}-abc`));
  fs.mkdirSync(path.join(setup.root, 'pi-1.5.0-0123456789ab'));
  const run = await setup.run(setup.args(await startRegistry(t, setup.pi.tarballs)));
  assert.deepEqual(run.outcome, { event: 'installed' }, run.stderr);
  assert.equal(fs.existsSync(path.join(setup.target, 'stale')), false);
  assert.deepEqual(setup.leftovers().sort(), ['pi-1.5.0-0123456789ab', path.basename(setup.target)].sort());
});

// ---------------------------------------------------------------- the provider

const CLAUDE = '@anthropic-ai/claude-code';

// A stand-in Claude Code: the wrapper (whose install script would link the
// executable), its platform package for this computer holding the
// executable, one for another computer, and their lockfile.
function makeClaudeCode({ says = '2.1.348 (Claude Code)' } = {}) {
  const tarballs = new Map();
  const lock = { name: 'quillmar-claude-code', lockfileVersion: 3, requires: true,
    packages: { '': { name: 'quillmar-claude-code', dependencies: { [CLAUDE]: '2.1.348' } } } };
  const add = (name, bytes, more = {}) => {
    tarballs.set(`/${name}/-/${name.slice(name.indexOf('/') + 1)}-2.1.348.tgz`, bytes);
    lock.packages[`node_modules/${name}`] = { version: '2.1.348', integrity: integrity(bytes), ...more };
  };
  add(CLAUDE, packageTarball({ name: CLAUDE, version: '2.1.348', bin: { claude: 'bin/claude.exe' },
    scripts: { postinstall: 'node -e "process.exit(9)" > ran' } }, { 'bin/claude.exe': '#!/bin/sh\nexit 126\n' }),
  { hasInstallScript: true });
  add(`${CLAUDE}-linux-x64`, tarball([
    { name: 'package/package.json', data: JSON.stringify({ name: `${CLAUDE}-linux-x64`, version: '2.1.348' }) },
    { name: 'package/claude', data: `#!/bin/sh\necho '${says}'\n`, mode: 0o755 },
  ]), { optional: true, os: ['linux'], cpu: ['x64'], libc: ['glibc'] });
  add(`${CLAUDE}-darwin-arm64`, packageTarball({ name: `${CLAUDE}-darwin-arm64`, version: '2.1.348' }),
    { optional: true, os: ['darwin'], cpu: ['arm64'] });
  return { tarballs, lock };
}

class ProviderSetup extends Setup {
  constructor(t, claude = makeClaudeCode()) {
    super(t, claude);
    this.source = path.join(this.folder, 'provider');
    fs.mkdirSync(path.join(this.source, 'src'), { recursive: true });
    fs.writeFileSync(path.join(this.source, 'src', 'index.ts'), 'export default function () {}\n');
    fs.writeFileSync(path.join(this.source, 'README.md'), 'the provider\n');
    this.pinSource();
  }

  pinSource() {
    this.sourceSha = sourceDigest(this.source);
    this.target = path.join(this.root, `anthropic-${this.sourceSha.slice(0, 12)}-${this.sha.slice(0, 12)}`);
  }

  args(registry) {
    return ['--kind', 'anthropic', '--source', this.source, '--source-sha256', this.sourceSha,
      '--claude-code', '2.1.348', '--lockfile', this.lockfile, '--lock-sha256', this.sha,
      '--pi-root', this.root, '--target', this.target, '--registry', registry.url];
  }
}

// The digest as its definition reads, computed here on its own.
function sourceDigest(folder) {
  const files = [];
  const walk = (relative) => {
    for (const name of fs.readdirSync(path.join(folder, relative))) {
      const inside = relative ? `${relative}/${name}` : name;
      if (fs.statSync(path.join(folder, inside)).isDirectory()) walk(inside);
      else files.push(inside);
    }
  };
  walk('');
  files.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const listing = files.map((file) => `${file}\0${sha256(fs.readFileSync(path.join(folder, file)))}\n`).join('');
  return sha256(Buffer.from(listing));
}

test('the provider install brings Claude Code and the sources it was pinned with', async (t) => {
  const setup = new ProviderSetup(t);
  const registry = await startRegistry(t, setup.pi.tarballs);
  const run = await setup.run(setup.args(registry));
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.outcome, { event: 'installed' });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(setup.target, 'install-receipt.json'), 'utf8')),
    { kind: 'anthropic', sourceSha256: setup.sourceSha, lockfileSha256: setup.sha, entry: 'provider/src/index.ts' });
  assert.equal(fs.readFileSync(path.join(setup.target, 'provider', 'src', 'index.ts'), 'utf8'),
    'export default function () {}\n');
  assert.equal(fs.readFileSync(path.join(setup.target, 'provider', 'README.md'), 'utf8'), 'the provider\n');
  const claude = path.join(setup.target, 'node_modules', `${CLAUDE}-linux-x64`, 'claude');
  assert.equal(fs.statSync(claude).mode & 0o777, 0o755);
  assert.equal(fs.existsSync(path.join(setup.target, 'node_modules', CLAUDE, 'ran')), false, 'no package script runs');
  assert.ok(!registry.requests.some((url) => url.includes('darwin')), 'packages for other computers are not fetched');
  assert.deepEqual(setup.leftovers(), [path.basename(setup.target)]);
});

test('the printed source digest is the one the provider install checks', async (t) => {
  const setup = new ProviderSetup(t);
  const printed = await new Promise((resolve) => {
    const child = spawn(process.execPath, [INSTALLER, '--source-digest', setup.source], { env: {} });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('close', (code) => resolve({ code, out }));
  });
  assert.deepEqual(printed, { code: 0, out: `${setup.sourceSha}\n` });
});

test('a provider install it cannot trust gives its reason and installs nothing', async (t) => {
  const cases = [
    { name: 'a source changed after pinning',
      change: (s) => fs.appendFileSync(path.join(s.source, 'src', 'index.ts'), '// changed\n'), reason: 'source_mismatch' },
    { name: 'a link among the sources',
      change: (s) => { fs.symlinkSync('/etc/passwd', path.join(s.source, 'src', 'link.ts')); s.pinSource(); },
      reason: 'source_mismatch' },
    { name: 'sources without the entry',
      change: (s) => { fs.renameSync(path.join(s.source, 'src', 'index.ts'), path.join(s.source, 'src', 'main.ts')); s.pinSource(); },
      reason: 'source_mismatch' },
    { name: 'a Claude Code of another version',
      change: (s) => { s.pi = makeClaudeCode({ says: '2.1.347 (Claude Code)' }); s.writeLock(s.pi.lock); s.pinSource(); },
      reason: 'check_failed' },
    { name: 'no Claude Code for this computer',
      change: (s) => {
        delete s.pi.lock.packages[`node_modules/${CLAUDE}-linux-x64`];
        s.writeLock(s.pi.lock);
        s.pinSource();
      },
      reason: 'platform_unsupported' },
    { name: 'a target named for other pins',
      change: (s) => { s.target = path.join(s.root, 'anthropic-000000000000-000000000000'); }, reason: 'invalid_target' },
  ];
  for (const c of cases) {
    const setup = new ProviderSetup(t);
    c.change(setup);
    const run = await setup.run(setup.args(await startRegistry(t, setup.pi.tarballs)));
    assert.deepEqual(run.outcome, { event: 'failed', reason: c.reason }, `${c.name}: ${run.stderr}`);
    assert.deepEqual(setup.leftovers(), [], c.name);
  }
  // A package that differs from the lockfile's integrity.
  const claude = makeClaudeCode();
  const setup = new ProviderSetup(t, claude);
  claude.tarballs.set(`/${CLAUDE}-linux-x64/-/claude-code-linux-x64-2.1.348.tgz`, Buffer.from('not it'));
  const run = await setup.run(setup.args(await startRegistry(t, claude.tarballs)));
  assert.deepEqual(run.outcome, { event: 'failed', reason: 'integrity_mismatch' });
  assert.deepEqual(setup.leftovers(), []);
});

test('the two kinds keep their own flags', async (t) => {
  const pi = new Setup(t);
  const provider = new ProviderSetup(t);
  const registry = { url: 'http://127.0.0.1:9/' };
  const mixed = [
    [...pi.args(registry), '--source', provider.source],
    ['--kind', 'pi', ...pi.args(registry)],
    provider.args(registry).filter((arg, i, all) => arg !== '--claude-code' && all[i - 1] !== '--claude-code'),
    provider.args(registry).map((arg) => (arg === provider.sourceSha ? 'abc' : arg)),
  ];
  for (const args of mixed) {
    const run = await pi.run(args);
    assert.deepEqual(run.outcome, { event: 'failed', reason: 'usage' }, JSON.stringify(args));
  }
});

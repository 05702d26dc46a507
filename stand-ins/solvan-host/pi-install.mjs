// Installs the application's own Pi, or its Claude Code provider for Pi, from
// the pinned lockfiles and sources of the host runtime, and nothing else:
//
//   node pi-install.mjs --lockfile <pi/package-lock.json> --lock-sha256 <hex>
//                       --pi-root <root> --target <root>/pi-<version>-<12 hex>
//                       [--registry <url>]
//
//   node pi-install.mjs --kind anthropic --source <anthropic/provider>
//                       --source-sha256 <hex> --claude-code <version>
//                       --lockfile <anthropic/package-lock.json> --lock-sha256 <hex>
//                       --pi-root <root> --target <root>/anthropic-<12 hex>-<12 hex>
//                       [--registry <url>]
//
//   node pi-install.mjs --source-digest <folder>
//     prints the source digest of <folder> (the build pins it with this).
//
// Standard output carries one JSON object per line: {"event":"progress",
// "phase":"download"|"unpack"|"check","done":n,"total":n}, then either
// {"event":"installed"} (exit status 0) or {"event":"failed","reason":code}.
// Standard error is free text; its last line says what went wrong when no
// reason code fits. "install.log" in the root keeps the whole story.
//
// Invariants: every tarball is checked against the lockfile's sha512
// integrity before it is unpacked; no package script ever runs; the provider
// sources are copied only as the bytes whose digest matched; the tree is
// built in a staging folder of the root and moved to the target only after
// the installed program answered --version and the install receipt was
// written, so a target that exists is complete. Verified tarballs stay in
// <root>/cache for the next run.
//
// This file is pinned by its own digest, so it imports nothing but node's
// built-in modules.
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import tls from 'node:tls';
import zlib from 'node:zlib';

const DEFAULT_REGISTRY = 'https://registry.npmjs.org/';
const DOWNLOADS_AT_ONCE = 8;
const REQUEST_IDLE_MS = 60_000;
const MAX_REDIRECTS = 5;
const CHECK_TIMEOUT_MS = 120_000;
const MAX_UNPACKED_BYTES = 1 << 30;
const RECEIPT = 'install-receipt.json';
const ANTHROPIC_ENTRY = 'provider/src/index.ts';

class InstallFailure extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

const failure = (reason, message) => new InstallFailure(reason, message);

// ---------------------------------------------------------------- output

function emit(record) {
  try {
    fs.writeSync(1, `${JSON.stringify(record)}\n`);
  } catch {
    // Nobody reads any more; the log still tells.
  }
}

function progress(phase, done, total) {
  emit({ event: 'progress', phase, done, total });
}

let logFd = -1;

function log(message) {
  if (logFd < 0) return;
  try {
    fs.writeSync(logFd, `${new Date().toISOString()} ${message}\n`);
  } catch {
    // A full disk must not hide the outcome.
  }
}

// ---------------------------------------------------------------- arguments

const COMMON_FLAGS = ['--lockfile', '--lock-sha256', '--pi-root', '--target'];
const KIND_FLAGS = {
  pi: COMMON_FLAGS,
  anthropic: ['--kind', '--source', '--source-sha256', '--claude-code', ...COMMON_FLAGS],
};

function parseArgs(argv) {
  const values = {};
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    if (!KIND_FLAGS.anthropic.includes(flag) && flag !== '--registry') {
      throw failure('usage', `unexpected argument ${JSON.stringify(flag)}`);
    }
    if (i + 1 >= argv.length || flag in values) throw failure('usage', `unexpected argument ${JSON.stringify(flag)}`);
    values[flag] = argv[i + 1];
  }
  const kind = values['--kind'] ?? 'pi';
  if (!Object.hasOwn(KIND_FLAGS, kind)) throw failure('usage', `unknown --kind ${JSON.stringify(kind)}`);
  for (const flag of Object.keys(values)) {
    if (flag !== '--registry' && !KIND_FLAGS[kind].includes(flag)) {
      throw failure('usage', `${flag} does not belong to the ${kind} install`);
    }
  }
  for (const flag of KIND_FLAGS[kind]) {
    if (!values[flag]) throw failure('usage', `missing ${flag}`);
  }
  if (!/^[0-9a-f]{64}$/.test(values['--lock-sha256'])) throw failure('usage', '--lock-sha256 is not a SHA-256');
  if (kind === 'anthropic' && !/^[0-9a-f]{64}$/.test(values['--source-sha256'])) {
    throw failure('usage', '--source-sha256 is not a SHA-256');
  }
  let registry = values['--registry'] ?? DEFAULT_REGISTRY;
  if (!registry.endsWith('/')) registry += '/';
  let parsed;
  try {
    parsed = new URL(registry);
  } catch {
    throw failure('usage', `--registry ${JSON.stringify(registry)} is not a URL`);
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') {
    throw failure('usage', `--registry ${JSON.stringify(registry)} is not an http(s) URL`);
  }
  return {
    kind,
    lockfile: values['--lockfile'],
    lockSha256: values['--lock-sha256'],
    root: values['--pi-root'],
    target: values['--target'],
    source: values['--source'],
    sourceSha256: values['--source-sha256'],
    claudeCode: values['--claude-code'],
    registry,
  };
}

// ---------------------------------------------------------------- lockfile

const sha256Hex = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// One folder name of an npm package name: not empty, no separators, not a
// relative step.
function validNamePart(part) {
  return part !== '' && part !== '.' && part !== '..' && !/[\\/\0]/.test(part);
}

// "node_modules/a/node_modules/@s/b" gives the installed name "@s/b"; any
// other shape is refused.
function nameFromKey(key) {
  const parts = key.split('/');
  let name = null;
  for (let i = 0; i < parts.length; ) {
    if (parts[i] !== 'node_modules') return null;
    i += 1;
    if (i < parts.length && parts[i].startsWith('@')) {
      if (i + 1 >= parts.length || !validNamePart(parts[i]) || parts[i] === '@' || !validNamePart(parts[i + 1])) {
        return null;
      }
      name = `${parts[i]}/${parts[i + 1]}`;
      i += 2;
    } else {
      if (i >= parts.length || !validNamePart(parts[i])) return null;
      name = parts[i];
      i += 1;
    }
  }
  return name;
}

// The sha512 digest of a Subresource Integrity text, or null.
function sha512Of(integrity) {
  if (typeof integrity !== 'string') return null;
  for (const item of integrity.trim().split(/\s+/)) {
    const match = /^sha512-([A-Za-z0-9+/]+={0,2})(\?.*)?$/.exec(item);
    if (!match) continue;
    const digest = Buffer.from(match[1], 'base64');
    if (digest.length === 64) return digest;
  }
  return null;
}

// npm's platform fields: a "!value" entry excludes, any plain entry must match.
function allows(list, value) {
  if (list === undefined) return true;
  const items = (Array.isArray(list) ? list : [list]).map(String);
  if (items.includes(`!${value}`)) return false;
  const plain = items.filter((item) => !item.startsWith('!'));
  return plain.length === 0 || plain.includes(value);
}

function fitsThisComputer(entry) {
  return allows(entry.os, process.platform) && allows(entry.cpu, process.arch) && allows(entry.libc, 'glibc');
}

function tarballUrl(registry, name, version) {
  const base = name.includes('/') ? name.slice(name.indexOf('/') + 1) : name;
  return `${registry}${name}/-/${base}-${version}.tgz`;
}

// Reads and checks the lockfile: the root names exactly one dependency (Pi,
// or Claude Code for the provider), and every package to install has a name,
// a version and a sha512 integrity.
function readLockfile(options) {
  let bytes;
  try {
    bytes = fs.readFileSync(options.lockfile);
  } catch (error) {
    throw failure('lockfile_invalid', `cannot read the lockfile: ${error.message}`);
  }
  const digest = sha256Hex(bytes);
  if (digest !== options.lockSha256) {
    throw failure('lockfile_mismatch', `the lockfile's SHA-256 is ${digest}, not ${options.lockSha256}`);
  }
  let lock;
  try {
    lock = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    throw failure('lockfile_invalid', `the lockfile is not JSON: ${error.message}`);
  }
  const invalid = (why) => failure('lockfile_invalid', `the lockfile ${why}`);
  const packages = lock?.packages;
  if (typeof packages !== 'object' || packages === null || Array.isArray(packages)) {
    throw invalid('has no "packages" (lockfileVersion 2 or later)');
  }
  const rootDeps = Object.keys(packages['']?.dependencies ?? {});
  if (rootDeps.length !== 1) throw invalid('root must depend on exactly one package');
  const mainName = rootDeps[0];
  const mainKey = `node_modules/${mainName}`;

  const entries = [];
  for (const [key, entry] of Object.entries(packages)) {
    if (key === '') continue;
    const installed = nameFromKey(key);
    if (installed === null) throw invalid(`names a package at ${JSON.stringify(key)}`);
    if (typeof entry !== 'object' || entry === null) throw invalid(`entry ${key} is not an object`);
    if (entry.link || entry.inBundle) throw invalid(`entry ${key} is linked or bundled`);
    const name = entry.name ?? installed;
    if (typeof name !== 'string' || name === '') throw invalid(`entry ${key} has no name`);
    if (typeof entry.version !== 'string' || !/^[0-9A-Za-z.+-]+$/.test(entry.version)) {
      throw invalid(`entry ${key} has no version`);
    }
    const integrity = sha512Of(entry.integrity);
    if (integrity === null) throw invalid(`entry ${key} has no sha512 integrity`);
    const url = tarballUrl(DEFAULT_REGISTRY, name, entry.version);
    if (entry.resolved !== undefined && entry.resolved !== url) {
      throw invalid(`entry ${key} resolves outside the registry`);
    }
    if (!fitsThisComputer(entry)) {
      if (entry.optional && key !== mainKey) {
        log(`skipped ${key}@${entry.version}: not for ${process.platform}-${process.arch}`);
        continue;
      }
      throw failure('platform_unsupported', `${key}@${entry.version} is not for ${process.platform}-${process.arch}`);
    }
    entries.push({ key, name, version: entry.version, integrity, main: key === mainKey });
  }
  const main = entries.find((entry) => entry.main);
  if (!main) throw invalid(`has no entry for ${mainKey}`);
  // Parents before the packages nested in them.
  entries.sort((a, b) => a.key.split('/').length - b.key.split('/').length || (a.key < b.key ? -1 : 1));
  return { digest, mainName, mainVersion: main.version, entries };
}

// ---------------------------------------------------------------- sources

// The files of a source folder and their digest: every regular file below
// it, in byte order of its relative path ("/" between folders), gives the
// path, a NUL, the lowercase hex SHA-256 of its bytes and a line feed; the
// digest is the SHA-256 of all of that. A link or any other kind of entry
// makes the folder unusable. The bytes read are the bytes that get copied.
function readSource(folder) {
  const files = [];
  const walk = (relative) => {
    const here = relative === '' ? folder : path.join(folder, relative);
    for (const name of fs.readdirSync(here)) {
      const inside = relative === '' ? name : `${relative}/${name}`;
      const stat = fs.lstatSync(path.join(folder, inside));
      if (stat.isDirectory()) {
        walk(inside);
      } else if (stat.isFile()) {
        files.push({ relative: inside, bytes: fs.readFileSync(path.join(folder, inside)) });
      } else {
        throw failure('source_mismatch', `the sources hold ${inside}, which is not a regular file`);
      }
    }
  };
  try {
    walk('');
  } catch (error) {
    if (error instanceof InstallFailure) throw error;
    throw failure('source_mismatch', `the sources cannot be read: ${error.message}`);
  }
  files.sort((a, b) => Buffer.compare(Buffer.from(a.relative), Buffer.from(b.relative)));
  const hash = crypto.createHash('sha256');
  for (const file of files) hash.update(Buffer.concat([Buffer.from(file.relative), Buffer.from([0]), Buffer.from(`${sha256Hex(file.bytes)}\n`)]));
  return { digest: hash.digest('hex'), files };
}

// ---------------------------------------------------------------- folders

// The install folder's name for the pins, which the target must carry.
function targetName(options, lock) {
  if (options.kind === 'anthropic') return `anthropic-${options.sourceSha256.slice(0, 12)}-${lock.digest.slice(0, 12)}`;
  return `pi-${lock.mainVersion}-${lock.digest.slice(0, 12)}`;
}

function checkTarget(options, lock) {
  let root;
  try {
    root = fs.realpathSync(options.root);
    if (!fs.statSync(root).isDirectory()) throw new Error('not a folder');
  } catch (error) {
    throw failure('invalid_target', `the root ${options.root} is not usable: ${error.message}`);
  }
  const want = targetName(options, lock);
  if (!path.isAbsolute(options.target) || path.basename(options.target) !== want) {
    throw failure('invalid_target', `the target must be <root>/${want}, not ${options.target}`);
  }
  let parent;
  try {
    parent = fs.realpathSync(path.dirname(options.target));
  } catch (error) {
    throw failure('invalid_target', `the target's folder is not usable: ${error.message}`);
  }
  if (parent !== root) throw failure('invalid_target', `the target ${options.target} is not in the root ${root}`);
  return { root, target: path.join(root, want), name: want };
}

// Leftovers of an install that was stopped half-way.
function removeLeftovers(root, cache) {
  for (const name of fs.readdirSync(root)) {
    if (/^\.(staging|old|check)-/.test(name)) fs.rmSync(path.join(root, name), { recursive: true, force: true });
  }
  for (const name of fs.readdirSync(cache)) {
    if (name.includes('.part-')) fs.rmSync(path.join(cache, name), { force: true });
  }
}

function syncFolder(folder) {
  const fd = fs.openSync(folder, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// ---------------------------------------------------------------- download

// Certificates: node's own and the computer's (a network that inspects TLS
// adds its authority there). The integrity check does not depend on them.
const authorities = [...new Set([...tls.getCACertificates('bundled'), ...tls.getCACertificates('system')])];
const agents = {
  'http:': new http.Agent({ keepAlive: true }),
  'https:': new https.Agent({ keepAlive: true, ca: authorities }),
};

// Streams `url` into `file` while hashing it. Resolves with the sha512
// digest; rejects with a download_failed failure.
function fetchInto(url, file, redirects = 0) {
  return new Promise((resolve, reject) => {
    const parsed = new URL(url);
    const client = parsed.protocol === 'https:' ? https : parsed.protocol === 'http:' ? http : null;
    if (client === null) {
      reject(failure('download_failed', `${url} is not an http(s) address`));
      return;
    }
    const request = client.get(parsed, { agent: agents[parsed.protocol] }, (response) => {
      const status = response.statusCode ?? 0;
      if (status >= 300 && status < 400 && response.headers.location) {
        response.resume();
        if (redirects >= MAX_REDIRECTS) {
          reject(failure('download_failed', `${url}: too many redirects`));
          return;
        }
        fetchInto(new URL(response.headers.location, url).href, file, redirects + 1).then(resolve, reject);
        return;
      }
      if (status !== 200) {
        response.resume();
        reject(failure('download_failed', `${url} answered HTTP ${status}`));
        return;
      }
      const hash = crypto.createHash('sha512');
      const out = fs.createWriteStream(file, { mode: 0o600 });
      const length = response.headers['content-length'];
      let received = 0;
      let settled = false;
      const fail = (error) => {
        if (settled) return;
        settled = true;
        response.destroy();
        out.destroy();
        reject(failure('download_failed', `${url}: ${error.message}`));
      };
      response.on('data', (chunk) => {
        received += chunk.length;
        hash.update(chunk);
      });
      response.on('error', fail);
      response.on('aborted', () => fail(new Error('the connection was closed early')));
      out.on('error', fail);
      out.on('finish', () => {
        if (settled) return;
        if (length !== undefined && Number(length) !== received) {
          fail(new Error(`${received} of ${length} bytes arrived`));
          return;
        }
        settled = true;
        resolve(hash.digest());
      });
      response.pipe(out);
    });
    request.setTimeout(REQUEST_IDLE_MS, () => request.destroy(new Error('no answer in time')));
    request.on('error', (error) => reject(failure('download_failed', `${url}: ${error.message}`)));
  });
}

let partCounter = 0;

// The verified tarball of `entry` in the cache, downloading it if needed.
async function cachedTarball(entry, cache, registry) {
  const file = path.join(cache, `${entry.integrity.toString('hex')}.tgz`);
  if (fs.existsSync(file)) {
    const digest = crypto.createHash('sha512').update(fs.readFileSync(file)).digest();
    if (digest.equals(entry.integrity)) return file;
    fs.rmSync(file, { force: true });
  }
  const part = `${file}.part-${process.pid}-${(partCounter += 1)}`;
  const url = tarballUrl(registry, entry.name, entry.version);
  try {
    const digest = await fetchInto(url, part);
    if (!digest.equals(entry.integrity)) {
      throw failure('integrity_mismatch', `${url} does not match the lockfile's integrity for ${entry.key}`);
    }
    fs.renameSync(part, file);
    return file;
  } finally {
    fs.rmSync(part, { force: true });
  }
}

// Downloads every package, DOWNLOADS_AT_ONCE at a time. After the first
// failure no new download starts, the running ones finish (and stay
// cached), and that failure is thrown.
async function downloadAll(entries, cache, registry) {
  const files = new Map();
  let next = 0;
  let first = null;
  progress('download', 0, entries.length);
  const worker = async () => {
    while (first === null && next < entries.length) {
      const entry = entries[next++];
      try {
        files.set(entry.key, await cachedTarball(entry, cache, registry));
        progress('download', files.size, entries.length);
      } catch (error) {
        first ??= error;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(DOWNLOADS_AT_ONCE, entries.length) }, worker));
  if (first !== null) throw first;
  return files;
}

// ---------------------------------------------------------------- unpack

const unsafe = (entry, why) => failure('unsafe_package', `${entry.key}@${entry.version}: ${why}`);

function cString(bytes) {
  const end = bytes.indexOf(0);
  return bytes.subarray(0, end < 0 ? bytes.length : end).toString('utf8');
}

// An octal header number, or base-256 when the first byte has its high bit.
function headerNumber(bytes) {
  if (bytes[0] & 0x80) {
    let value = bytes[0] & 0x7f;
    for (let i = 1; i < bytes.length; i++) value = value * 256 + bytes[i];
    return value;
  }
  const text = cString(bytes).trim();
  return text === '' ? 0 : /^[0-7]+$/.test(text) ? parseInt(text, 8) : NaN;
}

// "<length> <key>=<value>\n" records; lengths count bytes.
function paxRecords(data) {
  const records = {};
  let at = 0;
  while (at < data.length) {
    const space = data.indexOf(0x20, at);
    const length = space < 0 ? NaN : Number(data.subarray(at, space).toString('latin1'));
    if (!Number.isSafeInteger(length) || length <= space - at + 1 || at + length > data.length) break;
    const record = data.subarray(space + 1, at + length - 1).toString('utf8');
    const equals = record.indexOf('=');
    if (equals > 0) records[record.slice(0, equals)] = record.slice(equals + 1);
    at += length;
  }
  return records;
}

// The entries of an uncompressed tar archive (ustar, pax and GNU long names).
function* tarEntries(archive, entry) {
  let offset = 0;
  let pax = {};
  let longName = null;
  while (offset + 512 <= archive.length) {
    const header = archive.subarray(offset, offset + 512);
    if (header.every((byte) => byte === 0)) return;
    let sum = 0;
    for (let i = 0; i < 512; i++) sum += i >= 148 && i < 156 ? 0x20 : header[i];
    if (headerNumber(header.subarray(148, 156)) !== sum) throw unsafe(entry, 'its tarball is damaged');
    const type = header[156] === 0 ? '0' : String.fromCharCode(header[156]);
    const size = pax.size !== undefined && type !== 'x' ? Number(pax.size) : headerNumber(header.subarray(124, 136));
    if (!Number.isSafeInteger(size) || size < 0) throw unsafe(entry, 'its tarball is damaged');
    const start = offset + 512;
    if (start + size > archive.length) throw unsafe(entry, 'its tarball is cut short');
    const data = archive.subarray(start, start + size);
    offset = start + Math.ceil(size / 512) * 512;
    if (type === 'x') {
      pax = paxRecords(data);
      continue;
    }
    if (type === 'g' || type === 'K') continue;
    if (type === 'L') {
      longName = cString(data);
      continue;
    }
    const prefix = cString(header.subarray(345, 500));
    const ustar = cString(header.subarray(257, 263)) === 'ustar' && prefix !== '' ? `${prefix}/` : '';
    const name = pax.path ?? longName ?? `${ustar}${cString(header.subarray(0, 100))}`;
    pax = {};
    longName = null;
    yield { type, name, mode: headerNumber(header.subarray(100, 108)), data };
  }
}

// The path of a tarball member inside its package folder, without the
// tarball's top folder; null for the top folder itself.
function memberPath(name, entry) {
  if (name.startsWith('/') || name.includes('\\') || name.includes('\0')) {
    throw unsafe(entry, `it holds the member ${JSON.stringify(name)}`);
  }
  const parts = name.split('/').filter((part) => part !== '' && part !== '.');
  if (parts.includes('..')) throw unsafe(entry, `it holds the member ${JSON.stringify(name)}`);
  return parts.length > 1 ? parts.slice(1).join('/') : null;
}

// Unpacks a verified tarball into `folder`: folders and regular files only
// (links and special files are left out, as npm does), every member inside
// the folder, files 0644 or 0755 when the archive gave any execute bit.
function unpack(file, folder, entry) {
  let archive;
  try {
    archive = zlib.gunzipSync(fs.readFileSync(file), { maxOutputLength: MAX_UNPACKED_BYTES });
  } catch (error) {
    throw unsafe(entry, `its tarball does not unpack: ${error.message}`);
  }
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  for (const member of tarEntries(archive, entry)) {
    const relative = memberPath(member.name, entry);
    if (relative === null) continue;
    const destination = path.join(folder, relative);
    try {
      if (member.type === '5') {
        fs.mkdirSync(destination, { recursive: true, mode: 0o755 });
      } else if (member.type === '0' || member.type === '7') {
        fs.mkdirSync(path.dirname(destination), { recursive: true, mode: 0o755 });
        const mode = member.mode & 0o111 ? 0o755 : 0o644;
        fs.writeFileSync(destination, member.data, { mode });
        fs.chmodSync(destination, mode);
      } else {
        log(`left out ${entry.key}/${relative}: tar member type ${JSON.stringify(member.type)}`);
      }
    } catch (error) {
      throw unsafe(entry, `${relative} cannot be written: ${error.message}`);
    }
  }
}

// A "bin" path of a manifest as a relative path inside the package, or null.
function binPath(value) {
  if (typeof value !== 'string') return null;
  const parts = value.split('/').filter((part) => part !== '.');
  if (parts.length === 0 || value.startsWith('/') || parts.some((part) => part === '' || part === '..')) return null;
  return parts.join('/');
}

function binsOf(manifest) {
  const bin = manifest.bin;
  if (typeof bin === 'string') {
    const base = manifest.name.includes('/') ? manifest.name.slice(manifest.name.indexOf('/') + 1) : manifest.name;
    return { [base]: bin };
  }
  return typeof bin === 'object' && bin !== null ? bin : {};
}

function readManifest(folder, entry) {
  try {
    return JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  } catch (error) {
    throw unsafe(entry, `its package.json is not readable: ${error.message}`);
  }
}

// npm makes the files a package names in "bin" executable.
function markBins(folder, entry) {
  const manifest = readManifest(folder, entry);
  for (const value of Object.values(binsOf(manifest))) {
    const relative = binPath(value);
    if (relative === null) throw unsafe(entry, `its bin ${JSON.stringify(value)} is outside the package`);
    const file = path.join(folder, relative);
    if (fs.lstatSync(file, { throwIfNoEntry: false })?.isFile()) fs.chmodSync(file, 0o755);
  }
}

// ---------------------------------------------------------------- check

function checkManifest(folder, entry) {
  const manifest = readManifest(folder, entry);
  if (manifest.name !== entry.name || manifest.version !== entry.version) {
    throw unsafe(entry, `it holds ${manifest.name}@${manifest.version}`);
  }
  return manifest;
}

// The command script of Pi, relative to its package folder: its "pi" bin,
// or its only bin.
function piBin(manifest, entry) {
  const bins = binsOf(manifest);
  const names = Object.keys(bins);
  const value = bins.pi ?? (names.length === 1 ? bins[names[0]] : undefined);
  const relative = binPath(value);
  if (relative === null) throw failure('check_failed', `${entry.key} names no command script`);
  return relative;
}

// Runs `program --version` in a fresh HOME below the root; its output must
// name `version` as one of its words.
function checkStarts(what, program, args, env, version, root) {
  const home = fs.mkdtempSync(path.join(root, '.check-'));
  try {
    const run = spawnSync(program, [...args, '--version'], {
      cwd: home,
      env: { HOME: home, ...env },
      encoding: 'utf8',
      timeout: CHECK_TIMEOUT_MS,
      killSignal: 'SIGKILL',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const said = `${run.stdout ?? ''}`.trim();
    if (run.error || run.status !== 0 || !said.split(/\s+/).includes(version)) {
      const why = run.error ? run.error.message : `status ${run.status ?? run.signal}, output ${JSON.stringify(said)}`;
      log(`${what} --version: ${`${run.stderr ?? ''}`.trim()}`);
      throw failure('check_failed', `${what} did not answer --version with ${version} (${why})`);
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// The platform package of Claude Code holds its native executable; the
// wrapper package only links it into place by a package script, which never
// runs here.
const claudeExecutable = (lock) => `node_modules/${lock.mainName}-linux-x64/claude`;

// Checks the unpacked main package and gives the install receipt.
function checkPi(staging, lock, root) {
  const pi = lock.entries.find((entry) => entry.main);
  const piFolder = path.join(staging, pi.key);
  const bin = piBin(checkManifest(piFolder, pi), pi);
  checkStarts('Pi', process.execPath, [path.join(piFolder, bin)], { PI_OFFLINE: '1' }, lock.mainVersion, root);
  return { package: lock.mainName, version: lock.mainVersion, lockfileSha256: lock.digest, bin };
}

// Checks the unpacked Claude Code, copies the verified provider sources into
// "provider" and gives the install receipt.
function checkProvider(staging, lock, source, options, root) {
  const main = lock.entries.find((entry) => entry.main);
  checkManifest(path.join(staging, main.key), main);
  const claude = path.join(staging, claudeExecutable(lock));
  if (!fs.lstatSync(claude, { throwIfNoEntry: false })?.isFile()) {
    throw failure('check_failed', `${claudeExecutable(lock)} is missing`);
  }
  const quiet = { DISABLE_AUTOUPDATER: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' };
  checkStarts('Claude Code', claude, [], quiet, options.claudeCode, root);
  for (const file of source.files) {
    const destination = path.join(staging, 'provider', file.relative);
    fs.mkdirSync(path.dirname(destination), { recursive: true, mode: 0o755 });
    fs.writeFileSync(destination, file.bytes, { mode: 0o644 });
  }
  return { kind: 'anthropic', sourceSha256: source.digest, lockfileSha256: lock.digest, entry: ANTHROPIC_ENTRY };
}

// ---------------------------------------------------------------- install

async function install(options) {
  const lock = readLockfile(options);
  let source = null;
  if (options.kind === 'anthropic') {
    source = readSource(options.source);
    if (source.digest !== options.sourceSha256) {
      throw failure('source_mismatch', `the sources' digest is ${source.digest}, not ${options.sourceSha256}`);
    }
    if (!source.files.some((file) => `provider/${file.relative}` === ANTHROPIC_ENTRY)) {
      throw failure('source_mismatch', `the sources have no ${ANTHROPIC_ENTRY.slice('provider/'.length)}`);
    }
  }
  const { root, target, name } = checkTarget(options, lock);
  const what = options.kind === 'anthropic' ? 'Claude Code' : 'Pi';
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw failure('platform_unsupported', `no ${what} for ${process.platform}-${process.arch}`);
  }
  const { entries } = lock;
  if (options.kind === 'anthropic' && !entries.some((entry) => entry.key === path.dirname(claudeExecutable(lock)))) {
    throw failure('platform_unsupported', `the lockfile holds no ${what} for ${process.platform}-${process.arch}`);
  }
  const cache = path.join(root, 'cache');
  fs.mkdirSync(cache, { recursive: true, mode: 0o700 });
  removeLeftovers(root, cache);
  log(`installing ${lock.mainName}@${lock.mainVersion}: ${entries.length} packages from ${options.registry}`);

  const files = await downloadAll(entries, cache, options.registry);

  const staging = fs.mkdtempSync(path.join(root, `.staging-${name}-`));
  try {
    fs.chmodSync(staging, 0o755);
    progress('unpack', 0, entries.length);
    entries.forEach((entry, index) => {
      const folder = path.join(staging, entry.key);
      unpack(files.get(entry.key), folder, entry);
      markBins(folder, entry);
      progress('unpack', index + 1, entries.length);
    });

    progress('check', 0, entries.length);
    const others = entries.filter((entry) => !entry.main);
    others.forEach((entry, index) => {
      checkManifest(path.join(staging, entry.key), entry);
      progress('check', index + 1, entries.length);
    });
    const receipt =
      options.kind === 'anthropic' ? checkProvider(staging, lock, source, options, root) : checkPi(staging, lock, root);
    progress('check', entries.length, entries.length);

    // The receipt is the last file written; the move makes the whole tree
    // appear at the target at once.
    const fd = fs.openSync(path.join(staging, RECEIPT), 'wx', 0o644);
    try {
      fs.writeSync(fd, `${JSON.stringify(receipt, null, 2)}\n`);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    syncFolder(staging);
    if (fs.existsSync(target)) {
      const old = fs.mkdtempSync(path.join(root, `.old-${name}-`));
      fs.renameSync(target, path.join(old, name));
      fs.renameSync(staging, target);
      fs.rmSync(old, { recursive: true, force: true });
    } else {
      fs.renameSync(staging, target);
    }
    syncFolder(root);
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
  log(`installed ${lock.mainName}@${lock.mainVersion} at ${target}`);
}

async function main() {
  const argv = process.argv.slice(2);
  if (argv[0] === '--source-digest') {
    if (argv.length !== 2) {
      process.stderr.write('usage: pi-install.mjs --source-digest <folder>\n');
      return 2;
    }
    try {
      process.stdout.write(`${readSource(argv[1]).digest}\n`);
      return 0;
    } catch (error) {
      process.stderr.write(`${error.message}\n`);
      return 1;
    }
  }
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    emit({ event: 'failed', reason: 'usage' });
    return 2;
  }
  try {
    logFd = fs.openSync(path.join(options.root, 'install.log'), 'a', 0o600);
  } catch (error) {
    process.stderr.write(`cannot open the install log: ${error.message}\n`);
    emit({ event: 'failed', reason: 'invalid_target' });
    return 1;
  }
  log(`pi-install: ${process.argv.slice(2).join(' ')}`);
  try {
    await install(options);
    emit({ event: 'installed' });
    return 0;
  } catch (error) {
    const reason = error instanceof InstallFailure ? error.reason : 'internal_error';
    log(`failed (${reason}): ${error instanceof InstallFailure ? error.message : error.stack}`);
    process.stderr.write(`${error.message}\n`);
    emit({ event: 'failed', reason });
    return 1;
  } finally {
    for (const agent of Object.values(agents)) agent.destroy();
  }
}

process.exitCode = await main();

// A package registry of our own on 127.0.0.1 for the Pi install: it serves
// the tarballs of a lockfile at the paths the installer asks for
// ("<name>/-/<base>-<version>.tgz"), their bytes taken from npm's cache of
// the build's `npm ci` by their sha512 integrity (packages for other
// platforms, which npm skipped, are not there). Anything else is a 404.
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

function cachedContent(integrity) {
  const npmCache = process.env.npm_config_cache || path.join(os.homedir(), '.npm');
  const hex = Buffer.from(integrity.slice('sha512-'.length), 'base64').toString('hex');
  return path.join(npmCache, '_cacache', 'content-v2', 'sha512', hex.slice(0, 2), hex.slice(2, 4), hex.slice(4));
}

// The tarball path of every package the lockfile installs, and its file.
async function tarballsOf(lockfile) {
  const lock = JSON.parse(await readFile(lockfile, 'utf8'));
  const files = new Map();
  for (const [key, entry] of Object.entries(lock.packages)) {
    if (key === '' || !entry.integrity?.startsWith('sha512-')) continue;
    const name = entry.name ?? key.slice(key.lastIndexOf('node_modules/') + 'node_modules/'.length);
    const base = name.includes('/') ? name.slice(name.indexOf('/') + 1) : name;
    const file = cachedContent(entry.integrity);
    if (existsSync(file)) files.set(`/${name}/-/${base}-${entry.version}.tgz`, file);
  }
  return files;
}

// Starts the registry; `requests` lists the paths asked for, in order, and
// `misses` those it answered 404.
export async function startLocalRegistry(lockfile) {
  const files = await tarballsOf(lockfile);
  const requests = [];
  const misses = [];
  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    requests.push(pathname);
    const file = request.method === 'GET' ? files.get(decodeURIComponent(pathname)) : undefined;
    if (!file) {
      misses.push(pathname);
      response.writeHead(404).end();
      return;
    }
    const bytes = await readFile(file);
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length }).end(bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    packages: files.size,
    requests,
    misses,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

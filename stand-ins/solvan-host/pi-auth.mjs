// Signs the user in to and out of Pi's model providers through the installed
// Pi's own SDK (its ModelRuntime, as Pi's "auth login" and "auth logout" use
// it). Credentials are Pi's own "auth.json" under $HOME; this helper keeps
// nothing of its own.
//
//   node pi-auth.mjs status --pi <Pi package folder>
//     {"event":"status","providers":[{id,name,apiKey,oauth,oauthName?,stored,ready?},…]}
//   node pi-auth.mjs logout --provider <id> --pi <folder>
//     {"event":"disconnected","provider":id,"ready"?:{type,source?}}
//   node pi-auth.mjs login --provider <id> --type oauth|api_key
//                          --device-id-file <file> --pi <folder>
//     the lines of the sign-in ("select", "prompt", "prompt_closed",
//     "auth_url", "device_code", "info", "progress"), then "done" or
//     "failed"; reads {"answer":{"id","value"}} and {"cancel":true} lines on
//     standard input.
//
// Every run ends with one result line: the one above, or
// {"event":"failed","reason":code[,"message"]} with the codes "usage",
// "pi_unavailable", "unknown_provider", "not_stored" (logout),
// "unsupported_login", "cancelled" and "login_failed" (login).
//
// Invariant: no key, token or answer value is ever written to any line; a
// readiness "source" names where a credential comes from, never its value.
//
// This file is pinned by its own digest, so it imports nothing but node's
// built-in modules and the Pi package it is given.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const RUNTIME_TIMEOUT_MS = 15_000;

class HelperFailure extends Error {
  constructor(reason, message) {
    super(message ?? reason);
    this.reason = reason;
  }
}

function line(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

// Writes the result line and ends the process once it has left.
function finish(value, code = 0) {
  process.stdout.write(`${JSON.stringify(value)}\n`, () => process.exit(code));
}

// ---------------------------------------------------------------- arguments

const MODES = {
  status: ['--pi'],
  logout: ['--provider', '--pi'],
  login: ['--provider', '--type', '--device-id-file', '--pi'],
};

function parseArgs(argv) {
  const [mode, ...rest] = argv;
  if (!Object.hasOwn(MODES, mode ?? '')) throw new HelperFailure('usage', `unknown mode ${JSON.stringify(mode)}`);
  const values = {};
  for (let i = 0; i < rest.length; i += 2) {
    const flag = rest[i];
    if (!MODES[mode].includes(flag) || i + 1 >= rest.length || Object.hasOwn(values, flag)) {
      throw new HelperFailure('usage', `unexpected argument ${JSON.stringify(flag)}`);
    }
    values[flag] = rest[i + 1];
  }
  for (const flag of MODES[mode]) {
    if (!values[flag]) throw new HelperFailure('usage', `missing ${flag}`);
  }
  if (mode === 'login' && values['--type'] !== 'oauth' && values['--type'] !== 'api_key') {
    throw new HelperFailure('usage', '--type must be oauth or api_key');
  }
  return {
    mode,
    pi: values['--pi'],
    provider: values['--provider'],
    type: values['--type'],
    deviceIdFile: values['--device-id-file'],
  };
}

// ---------------------------------------------------------------- Pi

async function loadRuntime(piFolder) {
  let sdk;
  try {
    const manifest = JSON.parse(fs.readFileSync(path.join(piFolder, 'package.json'), 'utf8'));
    const main = typeof manifest.main === 'string' ? manifest.main : 'dist/index.js';
    sdk = await import(pathToFileURL(path.resolve(piFolder, main)).href);
  } catch (error) {
    throw new HelperFailure('pi_unavailable', `the Pi package cannot be loaded: ${error.message}`);
  }
  if (typeof sdk.ModelRuntime?.create !== 'function') {
    throw new HelperFailure('pi_unavailable', 'the Pi package has no ModelRuntime');
  }
  try {
    return await sdk.ModelRuntime.create({ allowModelNetwork: false, signal: AbortSignal.timeout(RUNTIME_TIMEOUT_MS) });
  } catch (error) {
    throw new HelperFailure('pi_unavailable', `Pi's model runtime did not start: ${error.message}`);
  }
}

// The provider's readiness as Pi sees it now: {type, source?}, or nothing.
async function readiness(runtime, providerId) {
  let check;
  try {
    check = await runtime.checkAuth(providerId);
  } catch {
    return undefined;
  }
  if (check?.type !== 'oauth' && check?.type !== 'api_key') return undefined;
  const ready = { type: check.type };
  if (typeof check.source === 'string' && check.source !== '') ready.source = check.source;
  return ready;
}

async function storedIds(runtime) {
  return new Set((await runtime.listCredentials()).map((credential) => credential.providerId));
}

// ---------------------------------------------------------------- status and logout

async function status(runtime) {
  const stored = await storedIds(runtime);
  const providers = [];
  for (const provider of runtime.getProviders()) {
    const entry = {
      id: provider.id,
      name: provider.name,
      apiKey: typeof provider.auth?.apiKey?.login === 'function',
      oauth: provider.auth?.oauth !== undefined,
    };
    if (typeof provider.auth?.oauth?.name === 'string') entry.oauthName = provider.auth.oauth.name;
    entry.stored = stored.has(provider.id);
    const ready = await readiness(runtime, provider.id);
    if (ready) entry.ready = ready;
    providers.push(entry);
  }
  return { event: 'status', providers };
}

async function logout(runtime, providerId) {
  const stored = await storedIds(runtime);
  if (!runtime.getProvider(providerId) && !stored.has(providerId)) throw new HelperFailure('unknown_provider');
  if (!stored.has(providerId)) throw new HelperFailure('not_stored');
  await runtime.logout(providerId);
  const result = { event: 'disconnected', provider: providerId };
  const ready = await readiness(runtime, providerId);
  if (ready) result.ready = ready;
  return result;
}

// ---------------------------------------------------------------- login

// The installation's id for providers that ask for one: the file's first
// line, or a new random id written owner-only when there is none.
function deviceId(file) {
  const read = () => {
    try {
      return fs.readFileSync(file, 'utf8').split('\n')[0].trim();
    } catch {
      return '';
    }
  };
  const existing = read();
  if (existing) return existing;
  const fresh = crypto.randomUUID();
  try {
    fs.writeFileSync(file, `${fresh}\n`, { flag: 'wx', mode: 0o600 });
    return fresh;
  } catch {
    // Another run made it first.
    return read() || fresh;
  }
}

async function login(runtime, options) {
  const provider = runtime.getProvider(options.provider);
  if (!provider) throw new HelperFailure('unknown_provider');
  const offered = options.type === 'oauth' ? provider.auth?.oauth !== undefined : typeof provider.auth?.apiKey?.login === 'function';
  if (!offered) throw new HelperFailure('unsupported_login');

  const controller = new AbortController();
  let cancelled = false;
  let nextId = 0;
  const pending = new Map();  // prompt id -> {resolve, reject}

  const cancel = () => {
    if (cancelled) return;
    cancelled = true;
    controller.abort(new Error('Login cancelled'));
    for (const { reject } of pending.values()) reject(new Error('Login cancelled'));
    pending.clear();
  };
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on('line', (text) => {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return;
    }
    if (value?.cancel === true) {
      cancel();
      return;
    }
    const answer = value?.answer;
    if (typeof answer?.id !== 'string' || typeof answer?.value !== 'string') return;
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    waiting.resolve(answer.value);
  });
  // Without its input the sign-in cannot go on.
  input.on('close', cancel);

  const interaction = {
    signal: controller.signal,
    prompt(prompt) {
      if (cancelled) return Promise.reject(new Error('Login cancelled'));
      const id = String((nextId += 1));
      if (prompt.type === 'select') {
        const options = (prompt.options ?? []).map((option) => ({ id: option.id, label: option.label }));
        line({ event: 'select', id, message: prompt.message, options });
      } else {
        const shown = { event: 'prompt', id, kind: prompt.type, message: prompt.message };
        if (typeof prompt.placeholder === 'string') shown.placeholder = prompt.placeholder;
        line(shown);
      }
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        prompt.signal?.addEventListener(
          'abort',
          () => {
            if (!pending.delete(id)) return;
            line({ event: 'prompt_closed', id });
            reject(new Error('Prompt closed'));
          },
          { once: true },
        );
      });
    },
    notify(event) {
      if (event.type === 'auth_url') {
        const shown = { event: 'auth_url', url: event.url };
        if (typeof event.instructions === 'string') shown.instructions = event.instructions;
        line(shown);
      } else if (event.type === 'device_code') {
        line({ event: 'device_code', userCode: event.userCode, verificationUri: event.verificationUri });
      } else if (event.type === 'info' || event.type === 'progress') {
        line({ event: event.type, message: event.message });
      }
    },
  };

  try {
    await runtime.login(provider.id, options.type, interaction, { getDeviceId: () => deviceId(options.deviceIdFile) });
  } catch (error) {
    if (cancelled) throw new HelperFailure('cancelled');
    const message = error instanceof Error ? error.message : String(error);
    throw new HelperFailure('login_failed', message);
  } finally {
    input.removeListener('close', cancel);
    input.close();
  }
  const done = { event: 'done', provider: provider.id };
  const ready = await readiness(runtime, provider.id);
  if (ready) done.ready = ready;
  return done;
}

// ---------------------------------------------------------------- main

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
    const runtime = await loadRuntime(options.pi);
    if (options.mode === 'status') return finish(await status(runtime));
    if (options.mode === 'logout') return finish(await logout(runtime, options.provider));
    return finish(await login(runtime, options));
  } catch (error) {
    const reason = error instanceof HelperFailure ? error.reason : 'failed';
    const result = { event: 'failed', reason };
    // Only the sign-in passes Pi's own message on; it never holds an answer.
    if (reason === 'login_failed' && error.message) result.message = error.message;
    return finish(result, 1);
  }
}

await main();

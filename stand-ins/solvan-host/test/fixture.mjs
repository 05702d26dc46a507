// Starts host.mjs the way the application does (empty environment, the
// script as the only argument) and exchanges lines with it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createDatabase } from '../lib/schema.mjs';

export const HOST_SCRIPT = fileURLToPath(new URL('../host.mjs', import.meta.url));

export function tempFolder(t, prefix = 'solvan-host-') {
  const folder = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

export class Host {
  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiters = [];
    this.buffered = '';
    this.stderr = '';
    this.nextId = 1;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      this.buffered += text;
      for (let newline = this.buffered.indexOf('\n'); newline !== -1; newline = this.buffered.indexOf('\n')) {
        this.lines.push(this.buffered.slice(0, newline));
        this.buffered = this.buffered.slice(newline + 1);
      }
      this.wake();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
    });
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      this.gone = true;
      this.wake();
      resolve({ code, signal });
    }));
  }

  // Starts a host in its own working folder; stopped when the test ends.
  static async start(t) {
    const cwd = tempFolder(t, 'solvan-host-cwd-');
    const child = spawn(process.execPath, [HOST_SCRIPT], { cwd, env: {}, stdio: ['pipe', 'pipe', 'pipe'] });
    const host = new Host(child);
    t.after(() => host.stop());
    host.handshakeLine = await host.readLine();
    host.handshake = JSON.parse(host.handshakeLine);
    return host;
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  async readLine() {
    while (this.lines.length === 0) {
      if (this.gone) throw new Error(`the host exited; stderr: ${this.stderr}`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.lines.shift();
  }

  writeRaw(text) {
    this.child.stdin.write(text);
  }

  // Sends one request and gives the parsed response, checked to answer it.
  async request(method, params) {
    const id = this.nextId++;
    this.writeRaw(`${JSON.stringify({ id, method, params })}\n`);
    const response = JSON.parse(await this.readLine());
    assert.equal(response.id, id);
    return response;
  }

  async call(method, params) {
    const response = await this.request(method, params);
    assert.equal(response.ok, true, `${method} was refused: ${JSON.stringify(response.error)}`);
    return response.result;
  }

  async refusal(method, params) {
    const response = await this.request(method, params);
    assert.equal(response.ok, false, `${method} was answered: ${JSON.stringify(response.result)}`);
    return response.error;
  }

  async createHome(parent, userName = 'tester') {
    const homePath = path.join(parent, userName);
    return this.call('createMarkedHome', { request: { homePath, userName } });
  }

  // A view of one home: `request` goes into params.request beside dbPath.
  home(dbPath) {
    return {
      dbPath,
      call: (method, request) => this.call(method, request === undefined ? { dbPath } : { dbPath, request }),
      refusal: (method, request) => this.refusal(method, request === undefined ? { dbPath } : { dbPath, request }),
      learn: (request, apiKey) => this.call('learnFromConversations', { dbPath, request, ...(apiKey === undefined ? {} : { apiKey }) }),
      context: (request, apiKey = 'sk-test') => this.call('deliverSolvanContext', { dbPath, request, apiKey }),
    };
  }

  async stop() {
    if (!this.gone) this.child.stdin.end();
    return this.exited;
  }
}

// A home folder holding a database of the first `upTo` migrations, without
// the application's marker, as an older Solvan leaves it. With `journey`, it
// holds one Journey of that id.
export function legacyHome(folder, { upTo, journey, coreVersion = '0.2.0' } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const db = createDatabase(path.join(folder, 'memory.db'), { upTo, coreVersion });
  if (journey) {
    db.prepare(
      `INSERT INTO journeys (id, parent_id, position, name, description, status, created_at, updated_at)
       VALUES (?, NULL, 0, ?, 'A Journey kept from before the adoption.', 'active', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')`,
    ).run(journey, `Journey ${journey}`);
  }
  db.close();
  return folder;
}

export function writeMarker(folder, marker = { line: '0.3', homeId: 'legacy-home-1', createdAt: 'x' }) {
  fs.mkdirSync(path.join(folder, '.solvan-desktop'), { recursive: true });
  fs.writeFileSync(path.join(folder, '.solvan-desktop', 'home.json'), JSON.stringify(marker));
}

// A user and an assistant message with the ids given, as the outbox sends them.
export function exchange(ids, { user = 'What did we decide about the parser?', assistant = 'We chose a table of cases.', at = '2025-01-31T08:15:02.250Z' } = {}) {
  return [
    { id: ids[0], role: 'user', content: user, createdAt: at, metadata: { sourceTurnId: 'turn-1', generation: 1 } },
    { id: ids[1], role: 'assistant', content: assistant, createdAt: at, metadata: { sourceTurnId: 'turn-1', generation: 1 } },
  ];
}

#!/usr/bin/env node
// A stand-in for Pi that takes the paths the real one cannot be made to take.
// It is scripted per run: the script is the JSON file "<session file>.script.json"
// (the session file being the argument after "--session"), else the JSON text of
// $QUILLMAR_FAKE_PI_SCRIPT, else the default script [{"answer": "fake answer"}].
// A script is an array of steps, run in order; then the fake exits 0.
//
//   {"stdout": "text"}               one line on standard output
//   {"stdoutBytes": [255, 10]}       raw bytes on standard output
//   {"stderr": "text"}               one line on standard error
//   {"startedAt": true}              one line: when this process started, in ms since
//                                    the epoch (performance.timeOrigin)
//   {"flood": N, "bytes": M}         N lines of M bytes ("x") on standard output
//   {"prompt": true}                 RPC mode: read input lines until a "prompt" command
//   {"answer": "text", "stopReason": "stop"}
//                                    appends the user entry (the prompt) and an assistant
//                                    entry to the session file, and its RPC events
//   {"tornAnswer": "text", "keep": N}
//                                    appends the user entry and only the first N bytes (half
//                                    by default) of the assistant entry's line, no line feed
//   {"settle": true}                 {"type":"agent_settled"} on standard output
//   {"waitInputEnd": true}           waits until standard input is closed
//   {"sleep": ms}
//   {"exit": code}
//   {"signal": "SIGKILL"}            kills itself with that signal
//   {"hang": true}                   never exits by itself (input end ignored)
//   {"steerReply": {"delay": ms, "success": true, "error": "text", "command": "steer"}}
//                                    RPC mode: waits for the next unanswered "steer" line on
//                                    input, then (after delay ms) writes its response; success
//                                    defaults to true, command to "steer", error only when given
//
// Every run writes "<session file>.run.json": {argv, cwd, env, input, inputEnded, pid}, where
// input holds the lines read from standard input so far; a run without a session file
// writes it to $QUILLMAR_FAKE_PI_RECORD when that is set.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const argv = process.argv.slice(2);
const sessionAt = argv.indexOf('--session');
const sessionFile = sessionAt >= 0 ? argv[sessionAt + 1] : null;
const rpc = argv.includes('--mode') && argv[argv.indexOf('--mode') + 1] === 'rpc';

function loadScript() {
  if (sessionFile && fs.existsSync(sessionFile + '.script.json')) {
    return JSON.parse(fs.readFileSync(sessionFile + '.script.json', 'utf8'));
  }
  if (process.env.QUILLMAR_FAKE_PI_SCRIPT) return JSON.parse(process.env.QUILLMAR_FAKE_PI_SCRIPT);
  return [{ prompt: true }, { answer: 'fake answer' }, { settle: true }, { waitInputEnd: true }];
}

const input = [];
let inputEnded = false;
let pending = '';
const waiters = [];
function wake() { for (const w of waiters.splice(0)) w(); }
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    input.push(pending.slice(0, nl));
    pending = pending.slice(nl + 1);
  }
  record();
  wake();
});
process.stdin.on('end', () => { if (pending) input.push(pending); pending = ''; inputEnded = true; record(); wake(); });
process.stdin.on('error', () => { inputEnded = true; wake(); });

const env = {};
for (const name of ['QUILLMAR_TURN_CORRELATION_V1', 'SOLVAN_DESKTOP_CONTEXT_FILE', 'PATH', 'SOLVAN_HOME', 'HOME']) {
  env[name] = process.env[name] ?? null;
}
const recordFile = sessionFile ? sessionFile + '.run.json' : process.env.QUILLMAR_FAKE_PI_RECORD;
function record() {
  if (!recordFile) return;
  fs.writeFileSync(recordFile, JSON.stringify({ argv, cwd: process.cwd(), env, input, inputEnded, pid: process.pid }));
}
record();

function until(test) {
  return new Promise((resolve) => {
    const check = () => (test() ? resolve() : waiters.push(check));
    check();
  });
}

function write(stream, text) {
  return new Promise((resolve) => { if (stream.write(text)) resolve(); else stream.once('drain', resolve); });
}

let promptText = null;
let steersAnswered = 0;
function steerLines() {
  return input.filter((l) => { try { return JSON.parse(l).type === 'steer'; } catch { return false; } });
}
// Raw mode: the prompt is the last argument, or standard input when the
// session file is the last argument.
async function promptFromCommandLine() {
  if (argv[argv.length - 1] !== sessionFile) return argv[argv.length - 1];
  await until(() => inputEnded);
  return input.join('\n');
}

function lastEntryId() {
  if (!sessionFile || !fs.existsSync(sessionFile)) return null;
  const lines = fs.readFileSync(sessionFile, 'utf8').split('\n').filter((l) => l.trim());
  for (let i = lines.length - 1; i >= 0; i--) {
    try { const v = JSON.parse(lines[i]); if (typeof v.id === 'string' && v.type !== 'session') return v.id; } catch {}
  }
  return null;
}

function appendEntry(parentId, message) {
  const entry = { type: 'message', id: crypto.randomBytes(4).toString('hex'), parentId,
    timestamp: new Date().toISOString(), message };
  fs.appendFileSync(sessionFile, JSON.stringify(entry) + '\n');
  return entry;
}

async function run(steps) {
  for (const step of steps) {
    if ('stdout' in step) await write(process.stdout, step.stdout + '\n');
    else if ('stdoutBytes' in step) await write(process.stdout, Buffer.from(step.stdoutBytes));
    else if ('stderr' in step) await write(process.stderr, step.stderr + '\n');
    else if ('startedAt' in step) await write(process.stdout, `${performance.timeOrigin}\n`);
    else if ('flood' in step) {
      const line = 'x'.repeat(step.bytes ?? 100) + '\n';
      for (let i = 0; i < step.flood; i++) await write(process.stdout, line);
    } else if ('prompt' in step) {
      await until(() => inputEnded || input.some((l) => { try { return JSON.parse(l).type === 'prompt'; } catch { return false; } }));
      const line = input.find((l) => { try { return JSON.parse(l).type === 'prompt'; } catch { return false; } });
      if (line) {
        const command = JSON.parse(line);
        promptText = command.message;
        await write(process.stdout, JSON.stringify({ id: command.id, type: 'response', command: 'prompt', success: true }) + '\n');
      }
    } else if ('answer' in step) {
      if (promptText === null && !rpc) promptText = await promptFromCommandLine();
      const user = appendEntry(lastEntryId(), { role: 'user', content: [{ type: 'text', text: promptText ?? '' }],
        timestamp: Date.now() });
      const assistant = { role: 'assistant', content: [{ type: 'text', text: step.answer }],
        stopReason: step.stopReason ?? 'stop', timestamp: Date.now() };
      if (rpc) await write(process.stdout, JSON.stringify({ type: 'message_end', message: assistant }) + '\n');
      appendEntry(user.id, assistant);
    } else if ('tornAnswer' in step) {
      // The answer's line cut off as a Pi killed (or out of disk) mid-write leaves it: its first
      // `keep` bytes (half by default), no line feed.
      if (promptText === null && !rpc) promptText = await promptFromCommandLine();
      const user = appendEntry(lastEntryId(), { role: 'user', content: [{ type: 'text', text: promptText ?? '' }],
        timestamp: Date.now() });
      const entry = { type: 'message', id: crypto.randomBytes(4).toString('hex'), parentId: user.id,
        timestamp: new Date().toISOString(),
        message: { role: 'assistant', content: [{ type: 'text', text: step.tornAnswer }], stopReason: 'stop',
          timestamp: Date.now() } };
      const line = Buffer.from(JSON.stringify(entry));
      fs.appendFileSync(sessionFile, line.subarray(0, step.keep ?? Math.floor(line.length / 2)));
    } else if ('settle' in step) await write(process.stdout, JSON.stringify({ type: 'agent_settled' }) + '\n');
    else if ('waitInputEnd' in step) await until(() => inputEnded);
    else if ('sleep' in step) await new Promise((r) => setTimeout(r, step.sleep));
    else if ('exit' in step) { process.exitCode = step.exit; return; }
    else if ('signal' in step) { process.kill(process.pid, step.signal); await new Promise(() => {}); }
    else if ('steerReply' in step) {
      const reply = step.steerReply;
      await until(() => inputEnded || steerLines().length > steersAnswered);
      const line = steerLines()[steersAnswered];
      if (line) {
        steersAnswered++;
        if (reply.delay) await new Promise((r) => setTimeout(r, reply.delay));
        const response = { id: JSON.parse(line).id, type: 'response', command: reply.command ?? 'steer',
          success: reply.success ?? true };
        if ('error' in reply) response.error = reply.error;
        await write(process.stdout, JSON.stringify(response) + '\n');
      }
    }
    else if ('hang' in step) { process.stdin.pause(); setInterval(() => {}, 1000); await new Promise(() => {}); }
  }
}

run(loadScript()).then(() => { if (!process.exitCode) process.exitCode = 0; process.stdin.destroy(); });

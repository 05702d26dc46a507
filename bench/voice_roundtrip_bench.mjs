// A transcription as the page asks for it (the WAV's bytes as a JSON array,
// no language) through the harness to the stand-in speech engine, installed
// from a manifest on the TLS stand-in, for espeak-ng speech of a few lengths
// at 16 kHz mono 16-bit; against the same engine run directly on the same
// file and a bare round trip to the same server, alternately, so all see the
// same load.
//   QUILLMAR_BUILD_DIR=build/dev node bench/voice_roundtrip_bench.mjs
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { buildDir, Harness, startTlsServer } from '../web/e2e/fixture.mjs';

// The TLS stand-in starts in its own folder, so the build folder must be absolute.
if (process.env.QUILLMAR_BUILD_DIR) process.env.QUILLMAR_BUILD_DIR = path.resolve(process.env.QUILLMAR_BUILD_DIR);

const ROUNDS = Number(process.env.ROUNDS ?? 2);
const LENGTHS = (process.env.SECONDS_LIST ?? '5,30,120').split(',').map(Number);

const engine = path.join(buildDir(), 'test-voice', 'quillmar-voice-engine');
const model = path.join(buildDir(), 'test-voice', 'en-us-model.tar');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timed(call) {
  const began = process.hrtime.bigint();
  const value = await call();
  return [Number(process.hrtime.bigint() - began) / 1e6, value];
}

function runEngine(file) {
  return new Promise((resolve, reject) => {
    const child = spawn(engine, ['--model', model, '--file', file, '--language', 'auto', '--no-timestamps', '--no-prints'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`the engine exited ${code}`))));
  });
}

const fileEntry = (fileName, url, file) => {
  const bytes = readFileSync(file);
  return { fileName, url, sha256: createHash('sha256').update(bytes).digest('hex'), sizeBytes: bytes.length };
};

const harness = await Harness.start();
let tls;
try {
  tls = await startTlsServer(path.join(harness.root, 'tls'));
  const url = tls.base;
  await tls.routes({
    '/voice/manifest.json': {
      body: JSON.stringify({
        schemaVersion: '1.0.0', product: 'Solvan Desktop', component: 'whisper.cpp', componentVersion: '1.7.2-pocketsphinx',
        executables: [{ ...fileEntry('engine', `${url}/engine`, engine), platform: 'linux', architecture: 'x64' }],
        defaultModel: 'base.en',
        models: [{ ...fileEntry('model-base.bin', `${url}/model-base.bin`, model), id: 'base.en' }],
      }),
    },
    '/engine': { bodyFile: engine },
    '/model-base.bin': { bodyFile: model },
  });
  await harness.control('endpoints', { voiceManifest: `${url}/voice/manifest.json`, caFile: tls.caFile });
  await harness.result('voice_transcription_install', { modelId: 'base.en' });
  const status = await harness.result('voice_transcription_status');
  assert.equal(JSON.stringify(status).includes('base.en'), true, JSON.stringify(status));

  const speech = path.join(harness.root, 'speech');
  await mkdir(speech, { recursive: true });
  const raw = path.join(speech, 'raw.wav');
  execFileSync('/usr/bin/espeak-ng', ['-v', 'en-us', '-s', '140', '-w', raw, 'hello world again, the quick brown fox jumps over the lazy dog']);
  for (const seconds of LENGTHS) {
    const file = path.join(speech, `speech-${seconds}.wav`);
    execFileSync('/usr/bin/sox', ['-V1', raw, '-r', '16000', '-c', '1', '-b', '16', file, 'pad', '0.25', '0.25', 'repeat', String(seconds), 'trim', '0', String(seconds)]);
    const bytes = readFileSync(file);
    const body = { wav: Array.from(bytes), language: null };
    // What the sender pays before the bytes leave: the JSON array of the WAV's bytes.
    const encodeStarted = performance.now();
    const encodedLength = JSON.stringify(body).length;
    const encodeMs = performance.now() - encodeStarted;
    const through = [];
    const direct = [];
    const bare = [];
    const inside = [];
    let words = 0;
    for (let i = 0; i < ROUNDS; i += 1) {
      const [bareMs, missing] = await timed(() => harness.invoke('no_such_command_for_the_round_trip'));
      assert.equal(missing.ok, false);
      const [directMs, text] = await timed(() => runEngine(file));
      const [throughMs, answer] = await timed(() => harness.invoke('voice_transcription_transcribe', body));
      assert.equal(answer.ok, true, answer.error);
      assert.equal(answer.result.text.trim().length > 0, true, JSON.stringify(answer.result));
      words = text.split(/\s+/).length;
      inside.push(answer.result.durationMs);
      bare.push(bareMs);
      direct.push(directMs);
      through.push(throughMs);
    }
    const t = median(through);
    const d = median(direct);
    const b = median(bare);
    const e = median(inside);
    console.log(
      `${seconds} s (${bytes.length} bytes, ${words} words; ${ROUNDS} rounds): through the harness median ${t.toFixed(0)} ms; ` +
        `engine alone ${d.toFixed(0)} ms; ratio ${(t / d).toFixed(2)}×; the bridge's share ${(t - d).toFixed(0)} ms ` +
        `(the engine's run as the harness times it ${e} ms, the rest of the call ${(t - e).toFixed(0)} ms, ` +
        `of which the sender's JSON encoding of the ${encodedLength}-character body ${encodeMs.toFixed(0)} ms); ` +
        `bare round trip ${b.toFixed(2)} ms`,
    );
  }
} finally {
  tls?.stop();
  await harness.stop();
}

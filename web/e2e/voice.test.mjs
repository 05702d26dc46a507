// Dictation against the real core: the stand-in speech engine installed
// from a manifest on a TLS server on 127.0.0.1, then Chromium's fake
// microphone playing speech from espeak-ng at 48 kHz stereo into the
// Composer. Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { buildDir, closeBrowser, Harness, screenshot, until, withHarness, withTimeout, WAIT_MS } from './fixture.mjs';

after(closeBrowser);

// Each step waits for what it needs however long a busy machine takes; the
// test's own bound ends a wait that never comes.
const UNBOUNDED = { timeout: 0 };
const TLS_SERVER = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'stand-ins', 'tls-server', 'server.mjs');

// The TLS stand-in with a fresh certificate authority; `routes` as its file wants them.
async function startTlsServer(folder, routes) {
  await mkdir(folder, { recursive: true });
  const openssl = (...args) => execFileSync('/usr/bin/openssl', args, { cwd: folder, stdio: 'ignore' });
  await writeFile(path.join(folder, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Quillmar test authority', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext');
  const routesFile = path.join(folder, 'routes.json');
  const child = spawn(process.execPath, [TLS_SERVER, '--cert', path.join(folder, 'server.pem'), '--key', path.join(folder, 'server.key'),
    '--routes', routesFile, '--requests', path.join(folder, 'requests.jsonl')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await withTimeout(new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve)), 'the TLS stand-in');
  const url = `https://127.0.0.1:${JSON.parse(line).port}`;
  await writeFile(routesFile, JSON.stringify({ routes: routes(url) }));
  return { url, caFile: path.join(folder, 'ca.pem'), stop: () => child.stdin.end() };
}

const fileEntry = (fileName, url, file) => {
  const bytes = readFileSync(file);
  return { fileName, url, sha256: createHash('sha256').update(bytes).digest('hex'), sizeBytes: bytes.length };
};

const engine = () => path.join(buildDir(), 'test-voice', 'quillmar-voice-engine');
const model = () => path.join(buildDir(), 'test-voice', 'en-us-model.tar');
const ready = existsSync('/usr/bin/espeak-ng') && existsSync('/usr/bin/sox');

// The speech (0.3 s of silence, about 1.5 s of words) is over once the
// recording has run 4 s by the page's clock.
const spoken = (page) =>
  until('4 s of recording', async () => {
    const clock = /Recording · (\d+):(\d\d) ·/.exec((await page.locator('.voice-session').allTextContents()).join(' '));
    return clock && Number(clock[1]) * 60 + Number(clock[2]) >= 4;
  }, Infinity);

test('dictation: install, record with the fake microphone, a conversation switch while transcribing, a denied microphone', { timeout: 900_000, skip: !ready && 'espeak-ng or sox is missing' }, async () => {
  assert.ok(existsSync(engine()) && existsSync(model()), 'the stand-in engine and model are built (test-voice)');
  await withHarness({}, async (harness, open, onStop) => {
    await harness.createHome();
    await harness.addJourneys([{ slug: 'second-journey', name: 'Second Journey', description: 'A second Journey for dictation.' }]);
    await harness.startThread('home', 'Home');
    await harness.startThread('second-journey', 'Second Journey');
    const speech = path.join(harness.root, 'speech');
    await mkdir(speech, { recursive: true });
    execFileSync('/usr/bin/espeak-ng', ['-v', 'en-us', '-s', '140', '-w', path.join(speech, 'raw.wav'), 'hello world again']);
    execFileSync('/usr/bin/sox', [path.join(speech, 'raw.wav'), '-r', '48000', '-c', '2', path.join(speech, 'speech.wav'), 'pad', '0.3', '3']);
    const tls = await startTlsServer(path.join(harness.root, 'tls'), (url) => ({
      '/voice/manifest.json': {
        body: JSON.stringify({
          schemaVersion: '1.0.0', product: 'Solvan Desktop', component: 'whisper.cpp', componentVersion: '1.7.2-pocketsphinx',
          executables: [{ ...fileEntry('engine', `${url}/engine`, engine()), platform: 'linux', architecture: 'x64' }],
          defaultModel: 'base.en',
          models: [{ ...fileEntry('model-base.bin', `${url}/model-base.bin`, model()), id: 'base.en' }],
        }),
      },
      '/engine': { bodyFile: engine() },
      '/model-base.bin': { bodyFile: model() },
    }));
    onStop(tls.stop);
    await harness.control('endpoints', { voiceManifest: `${tls.url}/voice/manifest.json`, caFile: tls.caFile });

    const page = await open({
      viewport: { width: 1200, height: 820 },
      browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${path.join(speech, 'speech.wav')}`],
    });
    const bodies = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/invoke/voice_transcription_transcribe') bodies.push(request.postData());
    });
    await page.waitForSelector('[data-saved-state="loaded"]', UNBOUNDED);
    await page.waitForSelector('.app-shell', UNBOUNDED);
    const input = page.getByLabel('Natural-language intention', { exact: true });
    await input.waitFor(UNBOUNDED);

    // Install from the Composer's microphone.
    await page.getByRole('button', { name: 'Install local transcription' }).click();
    const dialog = page.getByRole('dialog', { name: 'Install local voice transcription' });
    await dialog.getByLabel('Speech model').waitFor(UNBOUNDED);
    await screenshot(page, 'voice-install-dialog');
    await dialog.getByRole('button', { name: 'Install' }).click();
    // The component is ready, or the dialog says why not.
    const alert = dialog.getByRole('alert');
    const failure = alert.waitFor(UNBOUNDED).then(() => alert.textContent(), () => null);
    const refused = await Promise.race([dialog.getByRole('button', { name: 'Done' }).waitFor(UNBOUNDED).then(() => null), failure]);
    assert.equal(refused, null, 'the install failed');
    await dialog.getByText('Local transcription is ready.').waitFor();
    await dialog.getByRole('button', { name: 'Done' }).click();

    // Record after a draft, stop: the text lands after the draft and an empty line.
    await input.fill('Draft line');
    await page.getByRole('button', { name: 'Record a voice prompt' }).click();
    await page.getByRole('button', { name: 'Stop recording' }).waitFor(UNBOUNDED);
    await page.getByText(/^Recording · 0:0[1-9] · limit 5:00$/).waitFor(UNBOUNDED);
    await screenshot(page, 'voice-recording');
    // The recording line is as wide as the Composer's box, at the smallest window and a large one.
    for (const viewport of [{ width: 860, height: 620 }, { width: 1440, height: 900 }]) {
      await page.setViewportSize(viewport);
      const size = `${viewport.width}x${viewport.height}`;
      const [line, box] = [await page.locator('.voice-session').boundingBox(), await page.locator('.composer-box').boundingBox()];
      assert.ok(line.x >= box.x - 1 && line.x + line.width <= box.x + box.width + 1, `${size}: the recording line spans ${line.x}-${line.x + line.width}, the Composer ${box.x}-${box.x + box.width}`);
      await screenshot(page, `voice-recording-${size}`);
    }
    await page.setViewportSize({ width: 1200, height: 820 });
    // The fake microphone plays the speech file from its start; the
    // recording's own clock says when it has been heard whole.
    await spoken(page);
    await page.getByRole('button', { name: 'Stop recording' }).click();
    const said = async () => `draft ${JSON.stringify(await input.inputValue())}; voice ${await page.locator('.voice-error, .voice-session').allTextContents()}`;
    await until('the transcript in the draft', async () => /^Draft line\n\n.*hello/i.test(await input.inputValue()), Infinity).catch(async (error) => {
      error.message += ` (${await said()})`;
      throw error;
    });
    const wav = JSON.parse(bodies[0]).wav;
    const header = Buffer.from(wav.slice(0, 44));
    assert.equal(header.toString('latin1', 0, 4), 'RIFF');
    assert.deepEqual([header.readUInt16LE(22), header.readUInt32LE(24), header.readUInt16LE(34), header.readUInt32LE(40)], [1, 16_000, 16, wav.length - 44]);
    assert.equal(JSON.parse(bodies[0]).language, null);

    // A switch while transcribing: the text goes to the draft where the recording started.
    await input.fill('');
    await page.getByRole('button', { name: 'Record a voice prompt' }).click();
    await page.getByRole('button', { name: 'Stop recording' }).waitFor(UNBOUNDED);
    await spoken(page);
    await page.getByRole('button', { name: 'Stop recording' }).click();
    // The navigator opens on its recent view; the second Journey is in its tree.
    await page.getByRole('button', { name: 'Show Journey tree' }).click();
    await page.getByRole('button', { name: /^Second Journey/ }).first().click();
    await page.getByText('The voice transcript was added to the draft for Home, where the recording started.').waitFor(UNBOUNDED);
    await page.getByRole('button', { name: /^Home/ }).first().click();
    await until('the first draft holds the transcript', async () => /hello/i.test(await input.inputValue()), Infinity);

    // A denied microphone.
    await page.evaluate(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    });
    await page.getByRole('button', { name: 'Record a voice prompt' }).click(UNBOUNDED);
    await page.getByText('Microphone access was denied. Allow the microphone in System Settings and try again.').waitFor();
  });
});

test('a catalog that cannot be read shows its failure where the models are listed, not in the Composer', async () => {
  await withHarness({}, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    // Nothing listens there: the catalog read fails as it would offline.
    await harness.control('endpoints', { voiceManifest: 'https://127.0.0.1:9/voice/manifest.json' });
    const page = await open({ viewport: { width: 1200, height: 820 } });
    await Harness.savedStateLoaded(page);
    await page.getByLabel('Natural-language intention', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Open settings' }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('tab', { name: 'Sound & Voice' }).click();
    const card = settings.getByRole('region', { name: 'Local voice transcription' });
    const failure = 'The voice component could not be downloaded. Check the connection and try again.';
    await card.getByRole('alert').filter({ hasText: failure }).waitFor({ timeout: WAIT_MS * 2 });
    await screenshot(page, 'settings-voice-catalog-failed');
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    assert.equal(await page.getByText(failure).count(), 0, 'the Composer shows no download failure');
    await page.waitForTimeout(500);
    assert.equal(await page.locator('.voice-error').count(), 0);
    await screenshot(page, 'voice-catalog-failed-composer');
  });
});

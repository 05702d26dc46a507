// Drives the real quillmar window under Xvfb with openbox: WebKitWebDriver
// for the page, xdotool for keys, closing, moving and resizing.
//   QUILLMAR_BUILD_DIR=<build> xvfb-run -a node --test tests/window/
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  artifacts,
  binary,
  buildDir,
  hasVisibleWindow,
  harnessAnswer,
  identifier,
  preparedHome,
  probe,
  Session,
  sleep,
  until,
  xdotool,
} from './fixture.mjs';

let openbox;
before(() => {
  assert.ok(binary && existsSync(binary), `QUILLMAR_BUILD_DIR must name a build with bin/quillmar (${binary})`);
  assert.ok(process.env.DISPLAY, 'run under xvfb-run');
  openbox = spawn('openbox', [], { stdio: 'ignore' });
});
after(() => openbox?.kill());

test('the window shows the embedded page, which starts from the core answers', async () => {
  const s = await new Session().start();
  try {
    assert.equal(await s.wd('GET', `/session/${s.id}/url`), 'quillmar://app/index.html');
    await until('the saved state', async () =>
      s.script(`return document.querySelector('[data-saved-state]')?.dataset.savedState === 'loaded'`),
    );
    const envelope = await harnessAnswer(s.home, 'inspect_runtime_channel');
    assert.ok(envelope.ok, envelope.error);
    // A fresh HOME binds no Solvan home: the setup screen asks for one.
    await until('the runtime channel', async () =>
      (await s.script(`return document.querySelector('.runtime-onboarding-shell')?.dataset.runtimeChannel`)) ===
      envelope.result.channel,
    );
    await until('the home screen', async () => (await s.text('h1').catch(() => '')) === 'Create your Solvan');
    const png = await s.wd('GET', `/session/${s.id}/screenshot`);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'quillmar-window.png'), Buffer.from(png, 'base64'));
    const win = s.windowId();
    assert.equal(xdotool('getwindowname', win), 'Quillmar for Solvan');
    // The launcher finds the window by the class its entry names and shows the window's icon: the mark in every size.
    const entry = readFileSync(join(buildDir, 'share', 'applications', `${identifier}.desktop`), 'utf8');
    const wmClass = entry.match(/^StartupWMClass=(.*)$/m)?.[1];
    const xprop = (name) => execFileSync('xprop', ['-id', win, name], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 10000 });
    assert.equal(xprop('WM_CLASS').trim(), `WM_CLASS(STRING) = "${wmClass}", "${wmClass}"`);
    assert.deepEqual(
      xprop('_NET_WM_ICON').match(/Icon \(\d+ x \d+\)/g),
      [16, 24, 32, 48, 64, 128].map((n) => `Icon (${n} x ${n})`),
    );
  } finally {
    await s.stop();
  }
});

// The frames the probe recorded, up to its end line.
function recordedFrames(file) {
  const lines = existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : [];
  return { frames: lines.filter((line) => line.colour), end: lines.find((line) => line.end) };
}

function rgbHex(computed) {
  const [r, g, b] = computed.match(/\d+/g).map(Number);
  return `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

test("the window shows the page's background from its first frame until the page draws", async () => {
  const frames = join(mkdtempSync(join(tmpdir(), 'quillmar-frames-')), 'frames.jsonl');
  const s = await new Session().start({ frames });
  try {
    await until('the first content', async () => recordedFrames(frames).end, 60000);
    const { frames: shown, end } = recordedFrames(frames);
    assert.equal(end.end, 'content', JSON.stringify(shown));
    const background = rgbHex(await s.script(`return getComputedStyle(document.documentElement).backgroundColor`));
    const before = shown.slice(0, -1);
    assert.ok(before.length >= 1, `a frame before the content: ${JSON.stringify(shown)}`);
    assert.deepEqual(
      before.map((frame) => [frame.colour, frame.flat]),
      before.map(() => [background, true]),
      `every frame before the page's content is its background ${background}: ${JSON.stringify(shown)}`,
    );
  } finally {
    await s.stop();
  }
});

test('the frame probe sees the light frames of a bare WebKitGTK window', async () => {
  const frames = join(mkdtempSync(join(tmpdir(), 'quillmar-frames-')), 'frames.jsonl');
  const bare = spawn(probe, ['--out', frames, '--stop-at-content', '--', join(buildDir, 'bin', 'quillmar-bare-window')], {
    stdio: 'ignore',
    env: { ...process.env, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' },
  });
  try {
    await until('the bare window', async () => recordedFrames(frames).end, 60000);
    const { frames: shown, end } = recordedFrames(frames);
    assert.equal(end.end, 'content', JSON.stringify(shown));
    const light = (hex) => parseInt(hex.slice(1, 3), 16) > 0x80;
    assert.ok(shown.slice(0, -1).some((frame) => light(frame.colour)), `a light frame first: ${JSON.stringify(shown)}`);
  } finally {
    bare.kill('SIGKILL');
  }
});

test('the shell operations reach the window through the bridge', async () => {
  const s = await new Session().start();
  try {
    const call = (operation, args = {}) =>
      s.wd('POST', `/session/${s.id}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          window.webkit.messageHandlers.quillmar.postMessage({ shell: arguments[0], args: arguments[1] })
            .then((reply) => done({ reply: JSON.parse(reply) }), (error) => done({ thrown: String(error) }));`,
        args: [operation, args],
      }).then((answer) => answer.reply ?? answer);
    assert.deepEqual(await call('app.getVersion'), { ok: true, result: '0.4.0-alpha.2' });
    assert.deepEqual(await call('clipboard.writeText', { text: 'from the page' }), { ok: true, result: null });
    assert.deepEqual(await call('window.destroy'), { ok: false, error: 'The shell does not offer the operation window.destroy.' });
    s.windowId();
    assert.deepEqual(await call('window.hide'), { ok: true, result: null });
    await until('the window to hide', async () => !hasVisibleWindow(s.pid));
    assert.deepEqual(await call('window.show'), { ok: true, result: null });
    s.windowId();
    assert.ok(s.running());
  } finally {
    await s.stop();
  }
});

test('nothing foreign loads or reaches the bridge', async () => {
  const requests = [];
  const foreign = createServer((req, res) => {
    requests.push(req.url);
    res.setHeader('Content-Type', 'text/html');
    res.end(`<script>window.webkit.messageHandlers.quillmar.postMessage({command:'confirm_desktop_quit',args:{}})</script>`);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${foreign.address().port}/`;
  const s = await new Session().start();
  try {
    await s.script(
      `const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);
       window.__opened = window.open(arguments[0]);`,
      [url],
    );
    await s.script(`location.href = arguments[0];`, [url]).catch(() => {});
    await sleep(1500);
    assert.deepEqual(requests, []);
    assert.equal(await s.wd('GET', `/session/${s.id}/url`), 'quillmar://app/index.html');
    assert.equal(await s.script(`return window.__opened === null`), true);
    assert.ok(s.running(), 'the foreign page made the application quit');
  } finally {
    await s.stop();
    foreign.close();
  }
});

test('our page records from the microphone', async () => {
  const s = await new Session().start();
  try {
    // WebDriver sessions grant capture requests themselves without asking
    // the shell, so the shell's refusals are tested in media_permission_test.
    // Results land in a global, polled with sync scripts (each call is short).
    await s.script(`
      window.__mic = null;
      (async () => {
        let step = 'getUserMedia';
        try {
          const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
          const track = stream.getAudioTracks()[0];
          step = 'MediaRecorder';
          const recorder = new MediaRecorder(stream);
          const parts = [];
          recorder.ondataavailable = (e) => parts.push(e.data);
          const stopped = new Promise((resolve) => (recorder.onstop = resolve));
          recorder.start();
          await new Promise((r) => setTimeout(r, 800));
          recorder.stop();
          await stopped;
          const size = parts.reduce((n, p) => n + p.size, 0);
          window.__mic = { kind: track.kind, live: track.readyState === 'live', video: stream.getVideoTracks().length, size };
          stream.getTracks().forEach((t) => t.stop());
        } catch (e) {
          // Not "error": the driver helper reads that member as its own.
          window.__mic = { failure: step + ': ' + (e && e.name) + ' ' + (e && e.message) };
        }
      })();`);
    await until('the recording', async () => (await s.script(`return window.__mic`)) !== null);
    const mic = await s.script(`return window.__mic`);
    assert.equal(mic.failure, undefined, mic.failure);
    assert.equal(mic.kind, 'audio');
    assert.equal(mic.live, true);
    assert.equal(mic.video, 0);
    assert.ok(mic.size > 0, 'the recorder gave an empty blob');
  } finally {
    await s.stop();
  }
});

test('Ctrl+Q asks the page, which quits at once while no agent works', async () => {
  const s = await new Session().start();
  try {
    await s.watchEvents();
    await s.pageStarted();
    const win = s.windowId();
    xdotool('windowactivate', '--sync', win);
    await until('the focus', async () => xdotool('getactivewindow') === win);
    xdotool('key', 'ctrl+q');
    await until('the exit', async () => !s.running());
  } finally {
    await s.stop();
  }
});

test('Ctrl+Q whose drafts cannot be saved keeps the window with the reason, and the next Ctrl+Q asks again', async () => {
  const s = await new Session().start({ prepare: preparedHome });
  try {
    await s.watchEvents();
    await s.pageStarted();
    const input = 'textarea[aria-label="Natural-language intention"]';
    await until('the Composer', async () => s.script(`return !!document.querySelector(arguments[0])`, [input]), 60000);
    const el = await s.wd('POST', `/session/${s.id}/element`, { using: 'css selector', value: input });
    await s.wd('POST', `/session/${s.id}/element/${Object.values(el)[0]}/value`, { text: 'A draft that cannot be saved' });
    // A folder where the drafts file goes: every save of the drafts fails.
    const homes = join(s.appData, 'homes');
    mkdirSync(join(homes, readdirSync(homes)[0], 'composer-drafts.json'));
    const win = s.windowId();
    xdotool('windowactivate', '--sync', win);
    await until('the focus', async () => xdotool('getactivewindow') === win);
    const reason = () => s.script(`return document.querySelector('[role="alertdialog"] [role="alert"]')?.textContent ?? ''`);
    xdotool('key', 'ctrl+q');
    await until('the reason', async () => /^Could not quit Quillmar: /u.test(await reason()), 30000);
    const png = await s.wd('GET', `/session/${s.id}/screenshot`);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'quillmar-window-quit-failed.png'), Buffer.from(png, 'base64'));
    // The second Ctrl+Q asks the page again; it does not exit with the draft unsaved.
    assert.equal(await s.seen('solvan-desktop-quit-requested'), 1);
    xdotool('key', 'ctrl+q');
    await until('the page asked again', async () => (await s.seen('solvan-desktop-quit-requested')) === 2, 30000);
    await until('the reason again', async () => /^Could not quit Quillmar: /u.test(await reason()), 30000);
    assert.ok(s.running(), 'the application is still running');
  } finally {
    await s.stop();
  }
});

test('a send after the bound home folder was removed brings back the setup screen, which says why', async () => {
  const s = await new Session().start({ prepare: preparedHome });
  try {
    await s.pageStarted();
    const input = 'textarea[aria-label="Natural-language intention"]';
    await until('the Composer', async () => s.script(`return !!document.querySelector(arguments[0])`, [input]), 60000);
    const el = await s.wd('POST', `/session/${s.id}/element`, { using: 'css selector', value: input });
    const field = `/session/${s.id}/element/${Object.values(el)[0]}/value`;
    await s.wd('POST', field, { text: 'Hello' });
    rmSync(join(s.home, 'homes'), { recursive: true, force: true });
    // Enter sends, unless a command of the page met the missing home first
    // and the Composer is already gone.
    await s.wd('POST', field, { text: '\uE007' }).catch(() => {});
    await until('the home screen', async () => (await s.text('h1').catch(() => '')) === 'Create your Solvan', 30000);
    const note = await s.script(`return document.querySelector('.runtime-onboarding-shell')?.textContent ?? ''`);
    assert.match(note, /The Solvan home this app opened before can no longer be opened: .+ Create a new one, or open another\./u);
    const png = await s.wd('GET', `/session/${s.id}/screenshot`);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'quillmar-window-home-removed.png'), Buffer.from(png, 'base64'));
  } finally {
    await s.stop();
  }
});

test('closing the window is left to the page, which hides it; moves and resizes are recorded', async () => {
  const s = await new Session().start();
  try {
    await s.watchEvents();
    const win = s.windowId();
    // The window manager may take a moment to bind its keys: a repeated
    // close request is harmless, so ask again until one arrives.
    await until('the close request', async () => {
      if ((await s.seen('window-close-requested')) >= 1) return true;
      xdotool('windowactivate', '--sync', win);
      xdotool('key', 'alt+F4');
      await sleep(1000);
      return (await s.seen('window-close-requested')) >= 1;
    });
    assert.ok(s.running());
    // The page flushes its drafts and hides the window; it comes back on show.
    await until('the page to hide the window', async () => !hasVisibleWindow(s.pid));
    await s.script(`window.webkit.messageHandlers.quillmar.postMessage({ shell: 'window.show', args: {} })`);
    const shown = s.windowId();
    assert.equal(shown, win);

    xdotool('windowsize', '--sync', win, '1200', '800');
    xdotool('windowmove', '--sync', win, '40', '30');
    const file = join(s.appData, 'window-geometry.json');
    await until('the geometry file', async () => existsSync(file));
    await sleep(500);
    xdotool('windowmove', '--sync', win, '60', '50');
    await until('the latest geometry', async () => {
      const saved = JSON.parse(readFileSync(file, 'utf8'));
      return saved.window.width === 1200 && saved.window.height === 800 && saved.window.x === 60;
    });

    // Minimised: nothing is recorded.
    const before = readFileSync(file, 'utf8');
    xdotool('windowminimize', '--sync', win);
    await sleep(600);
    execFileSync('xdotool', ['windowmove', win, '300', '300']);
    await sleep(600);
    assert.equal(readFileSync(file, 'utf8'), before);
  } finally {
    await s.stop();
  }
});

test('the saved geometry is applied before the window is shown', async () => {
  const s = await new Session().start({ geometry: { height: 700, width: 1000, x: 120, y: 90 } });
  try {
    const rect = await s.wd('GET', `/session/${s.id}/window/rect`);
    assert.deepEqual([rect.width, rect.height], [1000, 700]);
    assert.deepEqual([rect.x, rect.y], [120, 90]);
  } finally {
    await s.stop();
  }
});

test('SIGTERM is an exit request: the page is asked and quits while no agent works', async () => {
  const s = await new Session().start();
  try {
    await s.watchEvents();
    await s.pageStarted();
    process.kill(s.pid, 'SIGTERM');
    // The page is asked first; a loaded machine takes its time to answer.
    await until('the exit', async () => !s.running(), 45000);
  } finally {
    await s.stop();
  }
});

test('a second launch hands over to the running instance', { skip: !process.env.DBUS_SESSION_BUS_ADDRESS }, async () => {
  const s = await new Session().start();
  try {
    // The running instance owns its bundle identifier on the session bus.
    const bus = ['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus'];
    const method = ['--method', 'org.freedesktop.DBus.NameHasOwner', identifier];
    const owned = execFileSync('gdbus', ['call', '--session', ...bus, ...method], { encoding: 'utf8', timeout: 10000 });
    assert.equal(owned.trim(), '(true,)');
    const second = spawn(binary, [], { stdio: 'ignore', env: s.env });
    const code = await new Promise((resolve) => second.on('exit', resolve));
    assert.equal(code, 0);
    assert.ok(s.running());
    assert.equal(xdotool('search', '--onlyvisible', '--name', '^Quillmar for Solvan$').split('\n').length, 1);
  } finally {
    await s.stop();
  }
});

// Updates against a loopback HTTPS server signing with the stand-ins' test
// key: the installed version's reading until "Got it", an offer with its
// reading, a reading whose hash fails, a package whose signature fails, and
// an install that writes the drafts before the restart.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, startTlsServer, until, WAIT_MS, writeText } from './fixture.mjs';
import { publicKeyFile, signatureFile } from '../../stand-ins/update-key/sign.mjs';

after(closeBrowser);

const RUNNING = '0.4.0-alpha.2';

function reading(version, { tamper = false } = {}) {
  const body = `## Quillmar ${version}\n\n- Faster starts\n- Steadier streams\n`;
  return {
    schema_version: '1.0.0',
    product: 'Solvan Desktop',
    version,
    title: `Quillmar ${version}: steadier streams`,
    digest: 'Faster starts and steadier streams.',
    body: tamper ? `${body}(altered)` : body,
    body_sha256: crypto.createHash('sha256').update(body).digest('hex'),
    release_notes_url: `https://releases.example/quillmar/releases/v${version}.md`,
    highlights: ['Faster starts', 'Steadier streams', 'Clearer errors', 'Not shown'],
  };
}

const camel = (r) => ({
  schemaVersion: r.schema_version,
  product: r.product,
  version: r.version,
  title: r.title,
  digest: r.digest,
  highlights: r.highlights,
  body: r.body,
  bodySha256: r.body_sha256,
  releaseNotesUrl: r.release_notes_url,
});

test('the update chip shows what is new, offers a signed update, refuses a bad signature and installs a verified one', async () => {
  const harness = await Harness.start();
  let server;
  try {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    server = await startTlsServer(path.join(harness.root, 'tls'));
    const packageFile = path.join(harness.root, 'package.bin');
    const packageBytes = Buffer.from(`#!/bin/sh\necho quillmar 0.5.0\n${'#'.repeat(200_000)}\n`);
    await writeFile(packageFile, packageBytes);
    const installed = path.join(harness.root, 'installed', 'quillmar');
    await writeText(installed, 'the old executable');
    await harness.control('updater', {
      endpoint: `${server.base}/quillmar/{{target}}/{{current_version}}/latest.json`,
      publicKey: publicKeyFile(),
      caFile: server.caFile,
      installPath: installed,
    });
    const manifestPath = `/quillmar/linux-x86_64/${RUNNING}/latest.json`;
    const offer = (signed, readingOptions) => ({
      [manifestPath]: {
        body: JSON.stringify({
          version: '0.5.0',
          notes: 'Release notes',
          pub_date: '2026-12-01T00:00:00Z',
          platforms: { 'linux-x86_64': { url: `${server.base}/package.bin`, signature: signatureFile(signed) } },
          release_reading: reading('0.5.0', readingOptions),
        }),
      },
      '/package.bin': { bodyFile: packageFile, pieces: 6, pieceDelayMs: 250 },
    });

    // The running version's pending reading becomes the installed one: ✦.
    await harness.result('save_whats_new_state', { payload: JSON.stringify({ schemaVersion: '1.0.0', pending: camel(reading(RUNNING)) }) });
    await server.routes({ [manifestPath]: { body: JSON.stringify({ version: RUNNING, platforms: {} }) } });
    let page = await harness.openPage();
    await Harness.savedStateLoaded(page);
    const chip = () => page.locator('.update-chip-button');
    // It comes after the start's durable save of the What's New record, slow on a loaded machine.
    await page.getByRole('img', { name: 'Unread release notes' }).waitFor({ timeout: 3 * WAIT_MS });
    assert.equal(await chip().getAttribute('title'), `What's New in Quillmar ${RUNNING}`);
    await chip().click();
    const popover = page.getByRole('dialog', { name: 'Quillmar update' });
    await popover.getByText('What\'s New in Quillmar 0.4.0-a2').waitFor();
    await popover.getByRole('button', { name: 'Got it' }).click();
    await until('the reminder to go', async () => (await page.getByRole('img', { name: 'Unread release notes' }).count()) === 0);
    const stored = JSON.parse(await harness.result('load_whats_new_state'));
    assert.equal(stored.acknowledgedVersion, RUNNING);
    assert.equal(stored.pending, undefined);

    // A reading whose body does not hash to its digest is not shown.
    await server.routes(offer(packageBytes, { tamper: true }));
    await page.context().close();
    page = await harness.openPage();
    await Harness.savedStateLoaded(page);
    await page.getByRole('img', { name: 'Update available' }).waitFor();
    await chip().click();
    await page.getByRole('dialog', { name: 'Quillmar update' }).getByText("What's New details are unavailable for this release.").waitFor();

    // An offer whose package is signed over other bytes is refused.
    await server.routes(offer(Buffer.from('other bytes')));
    await page.context().close();
    page = await harness.openPage();
    await Harness.savedStateLoaded(page);
    await page.getByRole('img', { name: 'Update available' }).waitFor();
    assert.equal(await chip().getAttribute('title'), 'Quillmar 0.5.0 is available');
    await chip().click();
    let dialog = page.getByRole('dialog', { name: 'Quillmar update' });
    await dialog.getByText('Quillmar 0.5.0: steadier streams').waitFor();
    await dialog.getByText('Clearer errors').waitFor();
    assert.equal(await dialog.getByText('Not shown').count(), 0, 'three highlights');
    await screenshot(page, 'update-popover');
    await dialog.getByRole('button', { name: 'Update', exact: true }).click();
    await dialog.getByText('The update signature does not match the package.').waitFor({ timeout: 30_000 });
    assert.equal(await readFile(installed, 'utf8'), 'the old executable');

    // A verified package: progress, the drafts written, then the restart.
    await server.routes(offer(packageBytes));
    await page.context().close();
    page = await harness.openPage();
    const order = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/invoke/save_composer_drafts' || url.pathname === '/shell/process.restart') order.push(url.pathname);
    });
    await Harness.savedStateLoaded(page);
    await page.getByRole('img', { name: 'Update available' }).waitFor();
    await page.getByLabel('Natural-language intention', { exact: true }).fill('A draft typed just before updating');
    await chip().click();
    dialog = page.getByRole('dialog', { name: 'Quillmar update' });
    await dialog.getByRole('button', { name: 'Update', exact: true }).click();
    await dialog.getByText(/Downloading verified update… \d+%/u).waitFor();
    await until('the restart', async () => (await harness.shellCalls()).some((c) => c.operation === 'process.restart'), 30_000);
    // The browser reports its requests to the test on its own schedule.
    await until('the restart request to be reported', async () => order.includes('/shell/process.restart'));
    assert.deepEqual(order.slice(-2), ['/invoke/save_composer_drafts', '/shell/process.restart']);
    const drafts = await harness.result('load_composer_drafts');
    assert.ok(JSON.stringify(drafts).includes('A draft typed just before updating'));
    assert.deepEqual(await readFile(installed), packageBytes);
    const pending = JSON.parse(await harness.result('load_whats_new_state')).pending;
    assert.equal(pending.version, '0.5.0');
    assert.deepEqual(page.pageErrors, []);
  } catch (error) {
    for (const open of harness.contexts ?? []) {
      for (const p of open.pages()) {
        await screenshot(p, 'update-failure').catch(() => {});
        error.message += `\npage errors: ${p.pageErrors?.join(' | ')}\nconsole:\n${p.consoleLines?.join('\n')}`;
      }
    }
    error.message += harness.diagnostics();
    throw error;
  } finally {
    server?.stop();
    await harness.stop();
  }
});

test('the Settings card checks and offers the update with its reading, and no Update runs while a turn streams', async () => {
  const harness = await Harness.start({ pi: true });
  let server;
  let provider;
  try {
    await harness.createHome();
    provider = await startFakeProvider(path.join(harness.root, 'provider'), [{ when: 'Take your time', text: 'Done at last.', delayMs: 20_000 }], harness.home);
    await harness.startThread('home', 'Home');
    server = await startTlsServer(path.join(harness.root, 'tls'));
    await writeText(path.join(harness.root, 'package.bin'), 'a package');
    await harness.control('updater', {
      endpoint: `${server.base}/quillmar/{{target}}/{{current_version}}/latest.json`,
      publicKey: publicKeyFile(),
      caFile: server.caFile,
      installPath: path.join(harness.root, 'installed', 'quillmar'),
    });
    await server.routes({
      [`/quillmar/linux-x86_64/${RUNNING}/latest.json`]: {
        body: JSON.stringify({
          version: '0.5.0',
          pub_date: '2026-12-01T00:00:00Z',
          platforms: { 'linux-x86_64': { url: `${server.base}/package.bin`, signature: signatureFile(Buffer.from('a package')) } },
          release_reading: reading('0.5.0'),
        }),
      },
    });
    const page = await harness.openPage({ viewport: { width: 1200, height: 860 } });
    await Harness.savedStateLoaded(page);
    await page.getByRole('img', { name: 'Update available' }).waitFor();

    // The card's own check, with the whole reading.
    await page.getByRole('button', { name: 'Open settings' }).click();
    await page.getByRole('tab', { name: 'Updates' }).click();
    const card = page.getByRole('region', { name: 'Trusted self-update' });
    await card.getByRole('button', { name: 'Check for updates' }).click();
    await card.getByText('Version 0.5.0 is available.').waitFor();
    await card.getByRole('heading', { name: "What's New in Quillmar 0.5.0" }).waitFor();
    await card.getByRole('heading', { name: 'Quillmar 0.5.0', exact: true }).waitFor();
    await card.getByText('Published').waitFor();
    assert.equal(await card.getByRole('button', { name: 'Update', exact: true }).isDisabled(), false);
    await screenshot(page, 'update-settings-card');
    await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Close', exact: true }).click();
    await card.waitFor({ state: 'detached' });

    // While a turn streams neither the chip nor the card offers to install.
    const intention = page.getByLabel('Natural-language intention', { exact: true });
    await intention.fill('Take your time');
    await intention.press('Enter');
    await page.getByRole('status').filter({ hasText: 'Working' }).waitFor();
    await page.locator('.update-chip-button').click();
    const dialog = page.getByRole('dialog', { name: 'Quillmar update' });
    await dialog.getByText('Finish the active runtime operation before updating.').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Update', exact: true }).isDisabled(), true);
    await screenshot(page, 'update-busy');
    await dialog.getByRole('button', { name: 'Details' }).click();
    await card.getByText('Finish the active runtime operation before updating.').waitFor();
    assert.equal(await card.getByRole('button', { name: 'Update', exact: true }).isDisabled(), true);
    assert.ok(!(await harness.shellCalls()).some((c) => c.operation === 'updater.downloadAndInstall'), 'nothing installed');
    assert.deepEqual(page.pageErrors, []);
  } catch (error) {
    for (const open of harness.contexts ?? []) {
      for (const p of open.pages()) {
        await screenshot(p, 'update-card-failure').catch(() => {});
        error.message += `\npage errors: ${p.pageErrors?.join(' | ')}\ncommands: ${p.commands.join(', ')}\nconsole:\n${p.consoleLines?.join('\n')}`;
      }
    }
    error.message += harness.diagnostics();
    throw error;
  } finally {
    provider?.child.kill();
    server?.stop();
    await harness.stop();
  }
});

// The operational surfaces against the real core: the Agent Field's
// workspace browser over a fixture project folder, a conversation link into
// it, the context admission map after a real turn in which Pi read a file,
// and the Agent Canvas with its requests written into the Composer.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, withHarness, writeText } from './fixture.mjs';

after(closeBrowser);

const TURN_MS = 90_000;

async function fixtureProject(root) {
  const project = path.join(root, 'atlas');
  await writeText(path.join(project, 'docs', 'plan.md'), '# The plan\n\n## Steps\n\n| Step | Owner |\n| :--- | ---: |\n| Map | Ada |\n\nInline <img src=x onerror=alert(1)> stays text.\n');
  await writeText(path.join(project, 'docs', 'deep', 'notes.md'), 'Deep notes.\n');
  await writeText(path.join(project, 'Zeta.md'), '# Zeta\n');
  await writeText(path.join(project, 'big.md'), `# Big\n${'x'.repeat(2 * 1024 * 1024)}\n`);
  await writeText(path.join(project, 'alpha', 'readme.txt'), 'alpha\n');
  return project;
}

const REPLIES = (project) => [
  { when: 'Read the plan', role: 'user', text: 'Reading it.', toolCall: { name: 'read', arguments: { path: path.join(project, 'docs', 'plan.md') } } },
  { role: 'tool', text: 'The plan is in docs/plan.md and has one step.' },
];

test('the Agent Field browses the workspace, follows a link, and maps what the agent read; the canvas writes its requests into the Composer', async () => {
  await withHarness({ pi: true }, async (harness, open, onStop) => {
    await harness.createHome();
    const project = await fixtureProject(harness.root);
    const provider = await startFakeProvider(path.join(harness.root, 'provider'), REPLIES(project), harness.home);
    onStop(() => provider.child.kill());
    await harness.addJourneys([{ slug: 'atlas', name: 'Atlas', description: 'Mapas e planos do projeto Atlas', projectPath: project }]);
    await harness.startThread('atlas', 'Atlas');
    const page = await open({ viewport: { width: 1280, height: 860 } });
    await Harness.savedStateLoaded(page);
    await page.getByRole('button', { name: 'Show Journey tree' }).click();
    await page.getByRole('button', { name: /^Atlas/u }).first().click();
    await page.getByRole('heading', { name: 'Atlas', level: 1 }).waitFor();
    assert.equal(await page.getByRole('tablist', { name: 'Operational workspace' }).count(), 0, 'no switch with one surface');

    await page.getByRole('button', { name: 'Open settings' }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('tab', { name: 'Extensions' }).click();
    await settings.getByRole('button', { name: 'Agent Field: Off' }).click();
    await settings.getByRole('button', { name: 'Agent Canvas: Off' }).click();
    await settings.getByRole('button', { name: 'Close', exact: true }).click();

    // The switch, by keyboard.
    const tabs = page.getByRole('tablist', { name: 'Operational workspace' });
    assert.deepEqual((await tabs.getByRole('tab').allTextContents()).map((t) => t.trim()), ['◌ Conversation', '▱ Agent Field', '▤ Agent Canvas']);
    await until('the projections to be read', async () => tabs.getByRole('tab', { name: /Agent Field/u }).isEnabled());
    await tabs.getByRole('tab', { name: /Conversation/u }).focus();
    await page.keyboard.press('ArrowRight');
    const browser = page.getByRole('region', { name: 'Journey workspace browser' });
    await browser.waitFor();
    assert.equal(await page.getByLabel('Natural-language intention', { exact: true }).count(), 0, 'no Composer beside the Agent Field');

    // Folders before files; a folder's level is listed when it opens.
    const tree = browser.getByRole('list', { name: 'Journey workspace' });
    await tree.waitFor();
    assert.deepEqual(await tree.locator(':scope > li .tree-name').allTextContents(), ['alpha', 'docs', 'big.md', 'Zeta.md']);
    // The folder's listing is held until its loading line has been seen.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/invoke/list_journey_documentation', async (route) => {
      await held;
      await route.continue();
    });
    await browser.getByRole('button', { name: 'Expand docs' }).click();
    await browser.getByText('Loading docs…').waitFor();
    release();
    await browser.getByTitle('docs/plan.md').waitFor();
    await page.unroute('**/invoke/list_journey_documentation');

    await browser.getByTitle('docs/plan.md').click();
    const viewer = browser.getByRole('article', { name: 'Artifact content' });
    await viewer.getByRole('heading', { name: 'Steps', level: 2 }).waitFor();
    await viewer.getByRole('heading', { name: 'The plan', level: 3 }).waitFor();
    assert.equal(await viewer.getByRole('columnheader', { name: 'Owner' }).getAttribute('style'), 'text-align: right;');
    await viewer.getByText('Inline <img src=x onerror=alert(1)> stays text.').waitFor();
    assert.equal(await viewer.locator('img, script').count(), 0);
    await screenshot(page, 'workspace-browser-preview');

    // The oversized file: its reason, metadata and the system's opener.
    await browser.getByTitle('big.md').click();
    const details = browser.getByRole('article', { name: 'Details and metadata' });
    await details.getByText('This document exceeds the 1 MiB preview limit.').waitFor();
    assert.equal(await details.getByRole('definition').nth(2).textContent(), '2.0 MB');
    await details.getByRole('button', { name: 'Open file' }).click();
    // The two commands may be answered in either order: the open is seen first.
    await until('the opener to see the open', async () => (await harness.request('GET', '/control/opened')).length >= 1);
    await browser.getByTitle('big.md').press('Shift+F10');
    await page.getByRole('menu', { name: 'big.md options' }).getByRole('menuitem', { name: 'Reveal File...' }).press('Enter');
    const opened = await until('the opener to see both', async () => {
      const list = await harness.request('GET', '/control/opened');
      return list.length >= 2 ? list : null;
    });
    assert.deepEqual(opened.map((o) => o.kind), ['open', 'reveal'], JSON.stringify(opened));
    assert.ok(opened.every((o) => o.target.endsWith('/atlas/big.md')), JSON.stringify(opened));

    // A reload after the selected file is gone.
    await rm(path.join(project, 'big.md'));
    await browser.getByRole('button', { name: 'Reload workspace' }).click();
    await browser.getByText('The previously selected artifact is no longer present.').waitFor();
    await browser.getByTitle('docs/plan.md').waitFor();

    // The canvas: undrawn, then the teach request written into the Composer.
    await tabs.getByRole('tab', { name: /Agent Canvas/u }).click();
    const canvas = page.getByRole('region', { name: 'Canvas' });
    await canvas.getByText("This Journey's agent has not drawn a canvas").waitFor();
    await page.getByRole('tab', { name: /Conversation/u }).click();
    await page.getByLabel('Natural-language intention', { exact: true }).fill('An earlier draft');
    await tabs.getByRole('tab', { name: /Agent Canvas/u }).click();
    const before = page.commands.length;
    await canvas.getByRole('button', { name: 'Teach the agent to draw on the canvas' }).click();
    const composer = page.getByLabel('Natural-language intention', { exact: true });
    await composer.waitFor();
    const taught = await composer.inputValue();
    assert.match(taught, /^I want this Journey, Atlas, to keep a durable drawing/u);
    assert.ok(taught.includes('> Mapas e planos do projeto Atlas\n'), 'the language paragraph quotes the description');
    await until('the Composer to take the focus', async () => (await page.evaluate(() => document.activeElement?.id)) === 'composer-input');
    assert.ok(!page.commands.slice(before).includes('start_pi_invocation'), 'nothing is sent');

    await writeFile(path.join(project, 'canvas.md'), '# Atlas now\n\n- Plan: see [the plan](https://example.org/plan)\n');
    await tabs.getByRole('tab', { name: /Agent Canvas/u }).click();
    await canvas.getByText(/^Drawn /u).waitFor();
    await canvas.getByText('Plan: see [the plan](https://example.org/plan)').waitFor();
    assert.equal(await canvas.locator('a').count(), 0);
    await canvas.getByRole('button', { name: 'Ask the agent to redraw the canvas' }).waitFor();
    await canvas.getByRole('button', { name: 'Teach the agent to draw on the canvas' }).waitFor();
    await screenshot(page, 'workspace-canvas');

    // A real turn: Pi reads docs/plan.md; the user attached docs/deep/notes.md.
    await page.getByRole('tab', { name: /Conversation/u }).click();
    await harness.control('dialog-answers', { answers: [[path.join(project, 'docs', 'deep', 'notes.md')]] });
    await page.getByRole('button', { name: 'Anexar arquivos' }).click();
    await page.getByRole('region', { name: 'Files selected for the next message' }).waitFor();
    await composer.fill('Read the plan');
    await composer.press('Enter');
    const link = page.locator('.inline-local-path', { hasText: 'docs/plan.md' });
    await link.waitFor({ timeout: TURN_MS });
    await until('the turn to end', async () => (await page.getByRole('status').filter({ hasText: /^\s*(Working|Finishing)/u }).count()) === 0, TURN_MS);

    // Following the link opens the file in a fresh Agent Field.
    await link.click();
    await browser.waitFor();
    await browser.getByRole('article', { name: 'Artifact content' }).getByRole('heading', { name: 'The plan' }).waitFor();
    assert.equal(await browser.getByRole('button', { name: 'Show workspace tree' }).getAttribute('aria-pressed'), 'true');
    await browser.getByRole('button', { name: 'Show workspace tree' }).click();

    // The admission map of the turn.
    await browser.getByText('1 item evidenced present now').waitFor();
    await browser.getByText('This Conversation has not been compacted, so everything seen is still present.').waitFor();
    const field = browser.getByRole('group', { name: 'Admitted context' });
    await field.getByRole('button', { name: /Sources/u }).getByText('0 of 1 read').waitFor();
    assert.equal(await browser.getByTitle('docs/plan.md').getByRole('img').getAttribute('aria-label'), 'Present now');
    assert.equal(await browser.getByTitle('docs/plan.md').getByRole('img').textContent(), '◉');
    const panel = browser.getByRole('region', { name: 'Context presence' });
    await panel.getByText('Read during turn “Read the plan”').waitFor();
    await field.getByRole('button', { name: /Sources/u }).click();
    await browser.getByRole('article', { name: 'Admission detail' }).getByText('Referenced').waitFor();
    await screenshot(page, 'workspace-admission-map');

    // A Desktop Conversation selected: the map is of it, by name.
    await harness.result('create_desktop_conversation', {
      journeyId: 'atlas', journeyName: 'Atlas', title: 'Side quest', sourceConversationId: null, sourceMessageLimit: null,
    });
    await page.getByRole('tab', { name: /Conversation/u }).click();
    await page.getByRole('button', { name: 'Expand conversations for Atlas' }).click();
    await page.getByRole('region', { name: 'Atlas conversations' }).getByText('Side quest').click();
    await page.locator('.desktop-conversation-header').getByRole('heading', { name: 'Side quest' }).waitFor();
    await tabs.getByRole('tab', { name: /Agent Field/u }).click();
    await browser.getByText('Partial context of Conversation “Side quest”').waitFor();
    await until('the map of the new conversation', async () => (await browser.getByText('1 item evidenced present now').count()) === 0);
    await screenshot(page, 'workspace-admission-map-desktop');
    assert.deepEqual(page.pageErrors, []);
  });
});

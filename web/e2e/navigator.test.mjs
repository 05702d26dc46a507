// The Journey navigator and the administration of the tree against the
// real core and our host program. Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, Harness, screenshot, until, withHarness } from './fixture.mjs';

after(closeBrowser);

const DESCRIPTION = 'A Journey made for the navigator test.';

const journeys = [
  { slug: 'alpha', name: 'Alpha', description: DESCRIPTION },
  { slug: 'alps', name: 'Alps', description: DESCRIPTION, parentId: 'alpha' },
  { slug: 'beta', name: 'Beta', description: DESCRIPTION },
  { slug: 'gamma', name: 'Gamma', description: DESCRIPTION },
  { slug: 'delta', name: 'Delta', description: DESCRIPTION },
];

const rowNames = (page) => page.locator('.journey-list .journey-name').allTextContents().then((names) => names.map((n) => n.replace('◆', '').trim()));
const row = (page, name) => page.locator('.journey-row', { has: page.locator('.journey-name', { hasText: new RegExp(`^${name}`) }) });

test('the navigator: views, search, keyboard, row menu, width and compact mode', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.addJourneys(journeys);
    const page = await open({ viewport: { width: 1200, height: 800 } });
    await Harness.savedStateLoaded(page);
    const nav = page.getByRole('navigation', { name: 'Journey navigator' });

    await nav.getByRole('button', { name: 'Show Journey tree' }).click();
    await until('the tree', async () => (await rowNames(page)).includes('Alps'));
    const names = await rowNames(page);
    assert.equal(names.indexOf('Alps'), names.indexOf('Alpha') + 1, `a child follows its parent: ${names.join(', ')}`);
    await nav.getByRole('button', { name: 'Collapse Alpha' }).click();
    assert.ok(!(await rowNames(page)).includes('Alps'), 'a collapsed node hides its children');
    await screenshot(page, 'navigator-tree');

    // Enter selects a row; Space too.
    await row(page, 'Beta').focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { level: 1, name: 'Beta' }).waitFor();
    await row(page, 'Gamma').focus();
    await page.keyboard.press(' ');
    await page.getByRole('heading', { level: 1, name: 'Gamma' }).waitFor();

    // The row menu by Shift+F10 and the ContextMenu key; Escape returns focus.
    await row(page, 'Beta').focus();
    await page.keyboard.press('Shift+F10');
    const menu = page.getByRole('menu', { name: 'Journey options' });
    await menu.waitFor();
    await menu.getByRole('menuitemcheckbox', { name: 'Pin Journey' }).click();
    await row(page, 'Beta').focus();
    await page.keyboard.press('ContextMenu');
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await row(page, 'Beta').evaluate((el) => el === document.activeElement), true, 'focus returns to the row');

    await nav.getByRole('button', { name: 'Show Pinned Journeys' }).click();
    await until('only the pinned row', async () => JSON.stringify(await rowNames(page)) === JSON.stringify(['Beta']));
    await screenshot(page, 'navigator-pinned');
    await nav.getByRole('button', { name: 'Show Recent Journeys' }).click();
    await screenshot(page, 'navigator-recent');

    // Search: names and breadcrumbs; Escape clears.
    const search = nav.getByLabel('Search journeys');
    await search.fill('al');
    await nav.getByText('2 Journeys for “al”').waitFor();
    await search.press('Escape');
    assert.equal(await search.inputValue(), '');

    // Chips carry their spoken labels.
    await nav.getByRole('img', { name: 'Beta agent is idle' }).waitFor();

    // The width handle and the compact toggle.
    const handle = nav.getByRole('separator', { name: 'Resize Journey sidebar' });
    const width = async () => Math.round((await nav.boundingBox()).width);
    assert.equal(await width(), 292);
    await handle.focus();
    await page.keyboard.press('ArrowLeft');
    await until('8 px narrower', async () => (await width()) === 284);
    await page.keyboard.press('Home');
    await until('the minimum', async () => (await width()) === 240);
    await page.keyboard.press('End');
    await until('the maximum', async () => (await width()) === 420);
    await nav.getByRole('button', { name: 'Collapse Journey sidebar' }).click();
    await until('the compact width', async () => (await width()) === 72);
    await nav.getByRole('button', { name: 'Expand Journey sidebar' }).click();
    await until('the stored width back', async () => (await width()) === 420);
    assert.deepEqual(page.pageErrors, []);

    // A second launch, once the first page's choices are stored (its saves
    // wait behind its catalog runs on a loaded machine): the first page goes,
    // so its calls do not hold the command lock while the second loads.
    await until(
      "the first page's choices stored",
      async () => {
        const { preferences } = await harness.storedPreferences();
        return preferences.activeJourneyId === 'gamma' && preferences.pinnedJourneyIds?.includes('beta');
      },
      60_000,
    );
    await page.context().close();

    // A run in one of Beta's Desktop Conversations, as the core's registry
    // would report it: Beta's chip goes to that conversation.
    await harness.startThread('beta', 'Beta');
    const created = await harness.result('create_desktop_conversation', {
      journeyId: 'beta', journeyName: 'Beta', title: 'Side quest', sourceConversationId: null, sourceMessageLimit: null,
    });
    const g = created.authority.generations[0];
    const lease = {
      authority: {
        schemaVersion: '0.1.0', journeyId: 'beta', runId: 'run-side-quest', turnId: 'turn-side-quest', threadId: created.threadId,
        generation: 1, piSessionId: g.piSessionId, solvanConversationId: g.solvanConversationId,
        harnessUserMessageId: 'user-side-quest', harnessAssistantMessageId: 'assistant-side-quest',
      },
      leasePhase: 'running', processCapacityState: 'running', cancellationState: 'none', terminalState: 'open',
    };
    const working = await open({
      viewport: { width: 1200, height: 800 },
      beforeGoto: (p) =>
        p.route('**/invoke/inspect_pi_invocations', (route) =>
          route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify({ ok: true, result: { schemaVersion: '0.1.0', limit: 2, journeyWorkspaceShare: 1, processCapacityInUse: 1, entries: [lease] } }),
          }),
        ),
    });
    await Harness.savedStateLoaded(working);
    const go = working.getByRole('button', { name: 'Go to the conversation working in Beta' });
    await go.waitFor({ timeout: 60_000 });
    assert.equal(await go.getAttribute('title'), 'Agent working in a conversation — go to it');
    await screenshot(working, 'navigator-working-in-conversation');
    await go.click();
    await working.locator('.desktop-conversation-header').getByRole('heading', { name: 'Side quest' }).waitFor();
    await working.getByRole('heading', { level: 1, name: 'Beta' }).waitFor();
    await screenshot(working, 'navigator-went-to-conversation');
  });
});

test('administration through our host program: create, edit, move by drop, a stale creation rebased, delete the active Journey', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.addJourneys(journeys);
    const page = await open({ viewport: { width: 1200, height: 860 } });
    await Harness.savedStateLoaded(page);
    page.mutations = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/invoke/mutate_journey_registry') page.mutations.push(JSON.parse(JSON.parse(request.postData()).requestJson));
    });
    const nav = page.getByRole('navigation', { name: 'Journey navigator' });
    await nav.getByRole('button', { name: 'Show Journey tree' }).click();
    const dialog = page.getByRole('dialog', { name: 'Journey administration' });

    // Create from the footer: the slug follows the name.
    await nav.getByRole('button', { name: 'Create new Journey' }).click();
    await dialog.getByLabel('Name').fill('Field Notes');
    assert.equal(await dialog.getByLabel('Slug').inputValue(), 'field-notes');
    await dialog.getByLabel('Description').fill('Notes taken in the field, day by day.');
    await dialog.getByLabel('Parent').selectOption('');
    await screenshot(page, 'administration-create');
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row(page, 'Field Notes').waitFor();
    assert.equal(page.mutations[0].schemaVersion, 'solvan.journey-mutation@1.0');
    assert.equal(page.mutations[0].operation, 'create_journey');

    // Edit the name and the project path: update, then set the path.
    await row(page, 'Gamma').click({ button: 'right' });
    await page.getByRole('menu', { name: 'Journey options' }).getByRole('menuitem', { name: 'Edit Journey…' }).click();
    await dialog.getByLabel('Name').fill('Gamma Ray');
    await dialog.getByLabel('Project path').fill(harness.root);
    await dialog.getByRole('button', { name: 'Save changes' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row(page, 'Gamma Ray').waitFor();
    assert.deepEqual(page.mutations.slice(1).map((m) => m.operation), ['update_journey', 'set_project_path']);

    // Drag Delta onto Beta: Delta becomes Beta's child. The edit's status
    // line above the list goes after a few seconds and moves every row up:
    // wait for it, so the drag does not start on one row and end on another.
    await page.locator('.navigator-status').waitFor({ state: 'detached' });
    await row(page, 'Delta').dragTo(row(page, 'Beta'));
    await until('the move', async () => page.mutations.at(-1)?.operation === 'move_journey');
    assert.deepEqual(page.mutations.at(-1).payload, { journeyId: 'delta', parentId: 'beta', position: 0 });
    await until('Delta under Beta', async () => (await row(page, 'Delta').locator('.journey-context').textContent()) === 'Beta');

    // A creation under Alpha after Alps was removed in Solvan meanwhile.
    await row(page, 'Alpha').click({ button: 'right' });
    await page.getByRole('menu', { name: 'Journey options' }).getByRole('menuitem', { name: 'Create Journey…' }).click();
    await dialog.getByLabel('Name').fill('Late Idea');
    await dialog.getByLabel('Description').fill('An idea that came late in the day.');
    await harness.hostCalls('deleteJourney', [{ journeyId: 'alps' }]);
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    await dialog.getByText('Journeys changed in Solvan while you were editing. “late-idea” can still be created under alpha; confirm again to create it.').waitFor();
    const stale = page.mutations.at(-1);
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    await dialog.waitFor({ state: 'detached' });
    const rebased = page.mutations.at(-1);
    assert.equal(rebased.payload.position, 0);
    assert.notEqual(rebased.requestId, stale.requestId);

    // Delete the active Journey: its parent is selected.
    await row(page, 'Late Idea').click();
    await page.getByRole('heading', { level: 1, name: 'Late Idea' }).waitFor();
    await row(page, 'Late Idea').click({ button: 'right' });
    await page.getByRole('menu', { name: 'Journey options' }).getByRole('menuitem', { name: 'Delete Journey…' }).click();
    await dialog.getByText(/The active Journey will change to Alpha\./u).waitFor();
    await screenshot(page, 'administration-delete');
    await dialog.getByRole('button', { name: 'Delete Journey' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('heading', { level: 1, name: 'Alpha' }).waitFor();
    assert.deepEqual(page.pageErrors, []);
  });
});

test('a created Journey is selected and leads the recent list, here and after a reload', async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.addJourneys(journeys);
    const page = await open({ viewport: { width: 1200, height: 860 } });
    await Harness.savedStateLoaded(page);
    const nav = page.getByRole('navigation', { name: 'Journey navigator' });
    const dialog = page.getByRole('dialog', { name: 'Journey administration' });
    await nav.getByRole('button', { name: 'Show Journey tree' }).click();
    await row(page, 'Beta').click();
    await page.getByRole('heading', { level: 1, name: 'Beta' }).waitFor();
    await nav.getByRole('button', { name: 'Show Recent Journeys' }).click();

    // From the recent view, under the root.
    await nav.getByRole('button', { name: 'Create new Journey' }).click();
    await dialog.getByLabel('Name').fill('Field Notes');
    await dialog.getByLabel('Description').fill('Notes taken in the field, day by day.');
    await dialog.getByLabel('Parent').selectOption('');
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('heading', { level: 1, name: 'Field Notes' }).waitFor();
    await row(page, 'Field Notes').waitFor();
    await screenshot(page, 'administration-created-selected');
    await until('the stored preferences', async () => {
      const stored = (await harness.storedPreferences()).preferences;
      return stored.activeJourneyId === 'field-notes' && stored.recentJourneyIds[0] === 'field-notes';
    });

    // Still there when another Journey is chosen and the page starts again.
    await nav.getByRole('button', { name: 'Show Journey tree' }).click();
    await row(page, 'Gamma').click();
    await page.getByRole('heading', { level: 1, name: 'Gamma' }).waitFor();
    await nav.getByRole('button', { name: 'Show Recent Journeys' }).click();
    await until('Gamma stored', async () => (await harness.storedPreferences()).preferences.activeJourneyId === 'gamma');
    const again = await open({ viewport: { width: 1200, height: 860 } });
    await Harness.savedStateLoaded(again);
    await row(again, 'Field Notes').waitFor();
    assert.deepEqual(page.pageErrors, []);
  });
});

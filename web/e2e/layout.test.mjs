// What a person sees at the window's smallest size (860 × 620) and at a
// large one (1440 × 900), against the real core: a long Journey
// description in the header, a long unbroken token in an expanded
// reasoning block, "Back to latest" over the conversation, and the notice
// of a closed chapter over the Composer.
// Screenshots of each go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { closeBrowser, Harness, screenshot, startFakeProvider, until, withHarness, writeText } from './fixture.mjs';
import { fillSession, sessionFileOf } from './longSession.mjs';

after(closeBrowser);

const SLOW_MS = 90_000;
const VIEWPORTS = [
  { width: 860, height: 620 },
  { width: 1440, height: 900 },
];
const DESCRIPTION = Array.from({ length: 60 }, (_, i) => `field note ${i + 1}`).join(', ') + '; the whole of it is kept as written.';
const TOKEN = `sha256-${'0123456789abcdef'.repeat(24)}`;
const TURNS = 24;

// Turns as Pi writes them; the last answer thinks aloud with one long token.
function fillNotes(file) {
  return fillSession(file, TURNS * 2, {
    question: (i) => `Question ${i} about the field notes`,
    answer: (i) => [
      ...(i === TURNS * 2 - 1 ? [{ type: 'thinking', thinking: `Checking the digest ${TOKEN} against the notes.` }] : []),
      { type: 'text', text: `Answer ${i}: the notes are read and a paragraph of text follows here, long enough to wrap once.` },
    ],
  });
}

// Rectangles that overlap by more than a pixel.
const overlaps = (a, b) => a.x + 1 < b.x + b.width && b.x + 1 < a.x + a.width && a.y + 1 < b.y + b.height && b.y + 1 < a.y + a.height;

test('the header, an expanded reasoning block and "Back to latest" keep to their places at 860 × 620 and 1440 × 900', { timeout: 600_000 }, async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.addJourneys([{ slug: 'field-notes', name: 'Field Notes', description: DESCRIPTION }]);
    await harness.startThread('field-notes', 'Field Notes');
    await fillNotes(await sessionFileOf(harness, 'field-notes'));
    await writeFile(
      await harness.perHomeFile('journey-preferences.json'),
      JSON.stringify({
        schemaVersion: '0.1.0',
        savedAt: '2026-01-01T00:00:00.000Z',
        preferences: {
          pinnedJourneyIds: [],
          recentJourneyIds: ['field-notes'],
          journeyListOrder: 'recent',
          activeJourneyId: 'field-notes',
          // Both extensions on: their tabs join the header.
          extensions: { agentField: true, agentCanvas: true },
        },
      }),
    );
    for (const viewport of VIEWPORTS) {
      const size = `${viewport.width}x${viewport.height}`;
      const page = await open({ viewport });
      await Harness.savedStateLoaded(page);
      await page.getByText(`Answer ${TURNS * 2 - 1}:`).waitFor({ timeout: SLOW_MS });

      // The description keeps to two lines, the tabs to one; the rest of it is a press away.
      const header = page.locator('.conversation-header');
      const description = header.locator('.journey-description');
      await screenshot(page, `layout-header-${size}`);
      const lines = await description.evaluate((p) => Math.round(p.getBoundingClientRect().height / parseFloat(getComputedStyle(p).lineHeight)));
      assert.ok(lines <= 2, `${size}: the description takes ${lines} lines`);
      const tabTops = await header.getByRole('tab').evaluateAll((tabs) => [...new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top)))]);
      assert.ok(tabTops.length <= 1, `${size}: the surface tabs sit on ${tabTops.length} lines`);
      const headerBottom = await header.evaluate((h) => h.getBoundingClientRect().bottom);
      assert.ok(headerBottom <= viewport.height / 3, `${size}: the header ends at ${headerBottom} px`);
      await header.getByRole('button', { name: 'Show the whole description' }).click();
      assert.ok(
        (await description.evaluate((p) => p.getBoundingClientRect().height / parseFloat(getComputedStyle(p).lineHeight))) > 2.5,
        `${size}: the whole description shows`,
      );
      await screenshot(page, `layout-header-open-${size}`);
      await header.getByRole('button', { name: 'Show less of the description' }).click();

      // The expanded reasoning keeps within its card.
      const thinking = page.locator('details.activity-group.reasoning').last();
      await thinking.locator('summary').click();
      await thinking.getByText(TOKEN, { exact: false }).waitFor();
      // How far its text reaches past the card's edge (text past its own box counts).
      const spill = await thinking.evaluate((details) => {
        const edge = details.closest('.message').getBoundingClientRect().right;
        const text = document.createRange();
        text.selectNodeContents(details);
        return Math.max(0, ...[...text.getClientRects()].map((r) => r.right - edge));
      });
      assert.ok(spill <= 1, `${size}: the reasoning runs ${spill} px past its card`);
      await thinking.scrollIntoViewIfNeeded();
      await screenshot(page, `layout-reasoning-${size}`);

      // Scrolled back, "Back to latest" covers no message.
      await page.locator('.conversation-scroll').evaluate((column) => column.scrollBy(0, -column.clientHeight * 1.5));
      const back = page.getByRole('button', { name: 'Return to the latest turn' });
      await back.waitFor();
      for (const step of [0, 1, 2, 3]) {
        // Each message as far as it shows: clipped to the scrolled column.
        const rects = await page.locator('.message').evaluateAll((messages) => {
          const view = messages[0].closest('.conversation-scroll').getBoundingClientRect();
          return messages
            .map((m) => m.getBoundingClientRect())
            .map((r) => {
              const top = Math.max(r.top, view.top);
              const bottom = Math.min(r.bottom, view.bottom);
              return { x: r.x, y: top, width: r.width, height: bottom - top };
            })
            .filter((r) => r.height > 0);
        });
        const box = await back.boundingBox();
        const covered = rects.filter((r) => overlaps(r, box));
        assert.deepEqual(covered, [], `${size}: "Back to latest" at ${JSON.stringify(box)} covers messages (scroll step ${step})`);
        await page.locator('.conversation-scroll').evaluate((column) => column.scrollBy(0, -97));
      }
      await screenshot(page, `layout-back-to-latest-${size}`);
      await page.close();
    }
  });
});

test('the notice of a closed chapter is as wide as the Composer at 860 × 620 and 1440 × 900', { timeout: 600_000 }, async () => {
  await withHarness({ pi: true }, async (harness, open, onStop) => {
    await harness.createHome();
    const provider = await startFakeProvider(path.join(harness.root, 'provider'), [
      { when: 'checkpoint', text: '## Goal\nGreet the fake model\n\n## Progress\nOne greeting so far.' },
      { when: 'Hello', text: 'Hello from the fake model.' },
    ], harness.home);
    onStop(() => provider.child.kill());
    // Pi compacts even a short session.
    await writeText(path.join(harness.home, '.pi', 'agent', 'settings.json'), JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
    await harness.useFakeModel();
    await harness.startThread('home', 'Home');
    const page = await open({ viewport: VIEWPORTS[1] });
    await Harness.savedStateLoaded(page);
    const input = page.getByLabel('Natural-language intention', { exact: true });
    await input.fill('Hello');
    const send = page.getByRole('button', { name: 'Send message' });
    await until('Send', async () => !(await send.isDisabled()), SLOW_MS);
    await send.click();
    await page.getByText('Hello from the fake model.').waitFor({ timeout: SLOW_MS });
    const gauge = page.getByRole('button', { name: 'Context window actions' });
    const item = page.getByRole('menu', { name: 'Context window actions' }).getByRole('menuitem', { name: /Compact now/u });
    await until('Compact now to be offered', async () => {
      if (!(await item.isVisible())) await gauge.click();
      return (await item.getAttribute('aria-disabled')) === 'false';
    }, SLOW_MS);
    await item.click();
    const notice = page.locator('.compaction-notice');
    await notice.getByText('Chapter closed: Greet the fake model').waitFor({ timeout: SLOW_MS });
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      const size = `${viewport.width}x${viewport.height}`;
      const [line, box] = [await notice.boundingBox(), await page.locator('.composer-box').boundingBox()];
      assert.ok(
        line.x >= box.x - 1 && line.x + line.width <= box.x + box.width + 1,
        `${size}: the notice spans ${line.x}-${line.x + line.width}, the Composer ${box.x}-${box.x + box.width}`,
      );
      await screenshot(page, `layout-compaction-notice-${size}`);
    }
  });
});

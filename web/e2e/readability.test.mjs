// Every control of the main screens is readable in each theme: the text
// colour Chromium computes for a field, a select and its options, a text
// area or a button, against the colours it may be painted on (its own
// background and those under it, gradients by their stops, and for a
// select that the engine draws itself the system's field colour), has a
// contrast ratio of at least 4.5. Screenshots go to QUILLMAR_ARTIFACTS_DIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, Harness, screenshot, withHarness } from './fixture.mjs';

after(closeBrowser);

const SLOW_MS = 90_000;
const MINIMUM = 4.5;
const THEMES = [
  ['channel', 'Default'],
  ['tide', 'Tide'],
  ['violet', 'Violet'],
  ['ember', 'Ember'],
  ['forest', 'Forest'],
  ['slate', 'Slate'],
  ['daylight', 'Daylight'],
  ['mist', 'Mist'],
  ['parchment', 'Parchment'],
];
const SETTINGS_TABS = ['Models', 'Solvan', 'You', 'Sound & Voice', 'Extensions', 'Updates', 'Diagnostics'];

// In the page: each enabled, shown control under `rootSelector` (the page
// when null) whose contrast is under `minimum`, as
// {control, ratio, text, background}.
function unreadable([rootSelector, minimum]) {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  // Any CSS colour as [r, g, b, a] (0-255, alpha 0-1), through the canvas.
  const rgba = (text) => {
    context.clearRect(0, 0, 1, 1);
    context.fillStyle = 'rgba(0, 0, 0, 0)';
    context.fillStyle = text;
    context.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
  const channel = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const contrast = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = ([r, g, b]) => `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;
  // The colours an element's box may show: its background colour and the
  // stops of its gradients painted over what lies under it.
  const painted = (element, under) => {
    const style = getComputedStyle(element);
    let colours = under.map((c) => over(rgba(style.backgroundColor), c));
    const layers = [];
    let depth = 0;
    let layer = '';
    for (const ch of style.backgroundImage === 'none' ? '' : style.backgroundImage) {
      if (ch === ',' && depth === 0) {
        layers.unshift(layer);
        layer = '';
        continue;
      }
      if (ch === '(') depth += 1;
      if (ch === ')') depth -= 1;
      layer += ch;
    }
    if (layer) layers.unshift(layer);
    // A layer of a few pixels (a select's arrow) is an ornament, not what text lies on.
    const sizes = style.backgroundSize.split(',').map((size) => size.trim());
    const box = element.getBoundingClientRect();
    const small = (index) => {
      const [w, h] = (sizes[index % sizes.length] ?? 'auto').split(/\s+/u);
      const px = (v, whole) => (v?.endsWith('px') ? parseFloat(v) : v?.endsWith('%') ? (parseFloat(v) / 100) * whole : whole);
      return px(w, box.width) < box.width / 2 && px(h ?? w, box.height) < box.height / 2;
    };
    for (const [index, layer] of layers.entries()) {
      if (!/gradient\(/u.test(layer) || small(layers.length - 1 - index)) continue;
      const stops = layer.match(/rgba?\([^)]*\)|transparent|#[0-9a-f]{3,8}\b/giu) ?? [];
      const next = [];
      for (const stop of stops) for (const c of colours) next.push(over(rgba(stop), c));
      colours = next.length > 0 ? next : colours;
    }
    const seen = new Map(colours.map((c) => [hex(c), c]));
    return [...seen.values()];
  };
  const backgrounds = (element) => {
    const chain = [];
    for (let at = element; at; at = at.parentElement) chain.unshift(at);
    let colours = [[255, 255, 255, 1]];
    for (const at of chain) colours = painted(at, colours);
    return colours;
  };
  const fieldColour = (element, style) => {
    const probe = document.createElement('span');
    probe.style.cssText = `position: absolute; background-color: Field; color-scheme: ${style.colorScheme}`;
    element.parentElement.appendChild(probe);
    const colour = rgba(getComputedStyle(probe).backgroundColor);
    probe.remove();
    return colour;
  };
  const root = rootSelector ? document.querySelector(rootSelector) : document.body;
  if (!root) return [{ control: `no ${rootSelector}`, ratio: 0, text: '', background: '' }];
  const label = (element) =>
    element.getAttribute('aria-label') ||
    element.closest('label')?.querySelector('span')?.textContent?.trim() ||
    (element.id && document.querySelector(`label[for="${element.id}"]`)?.textContent?.trim()) ||
    (element.tagName === 'BUTTON' && element.textContent.trim().slice(0, 40)) ||
    element.getAttribute('placeholder') ||
    element.getAttribute('name') ||
    '';
  // The lowest contrast of `element`'s text on any of `colours`.
  const worst = (element, colours) => {
    const text = rgba(getComputedStyle(element).color);
    let low = null;
    for (const background of colours) {
      const ratio = contrast(over(text, background), background);
      if (!low || ratio < low.ratio) low = { ratio, text: hex(over(text, background)), background: hex(background) };
    }
    return low;
  };
  const found = [];
  const report = (what, low) => {
    if (low.ratio < minimum) found.push({ control: what, ratio: Math.round(low.ratio * 100) / 100, text: low.text, background: low.background });
  };
  for (const element of root.querySelectorAll('input, select, textarea, button')) {
    if (element.disabled || element.closest('[inert], [aria-hidden="true"]')) continue;
    if (element.tagName === 'INPUT' && ['radio', 'checkbox', 'range', 'color', 'file', 'hidden'].includes(element.type)) continue;
    const rect = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    if (rect.width < 4 || rect.height < 4 || style.visibility === 'hidden' || style.opacity === '0') continue;
    const what = `${element.tagName.toLowerCase()}${element.className ? `.${String(element.className).split(' ')[0]}` : ''} "${label(element)}"`;
    const under = backgrounds(element);
    // WebKit draws a select of native appearance in the system's field
    // colour of its colour scheme, whatever background it is given.
    if (element.tagName === 'SELECT' && style.appearance !== 'none') under.push(fieldColour(element, style));
    report(what, worst(element, under));
    if (element.tagName !== 'SELECT') continue;
    let options = null;
    for (const option of element.options) {
      if (option.disabled) continue;
      const low = worst(option, painted(option, under));
      if (!options || low.ratio < options.ratio) options = low;
    }
    if (options) report(`${what}'s options`, options);
  }
  return found;
}

test('every control of the main screens is readable in each of the nine themes', { timeout: 900_000 }, async () => {
  await withHarness({ pi: true }, async (harness, open) => {
    await harness.createHome();
    await harness.startThread('home', 'Home');
    const page = await open({ viewport: { width: 1200, height: 860 } });
    await Harness.savedStateLoaded(page);
    const failures = [];
    const check = async (theme, screen, rootSelector = null) => {
      for (const found of await page.evaluate(unreadable, [rootSelector, MINIMUM])) {
        failures.push(`${theme} · ${screen}: ${found.control} ${found.ratio} (${found.text} on ${found.background})`);
      }
    };
    const nav = page.getByRole('navigation', { name: 'Journey navigator' });
    const list = page.getByRole('region', { name: 'Home conversations' });
    await page.getByRole('button', { name: 'Expand conversations for Home' }).click();
    await list.getByText('No additional conversations yet.').waitFor({ timeout: SLOW_MS });
    await nav.getByRole('button', { name: 'Show Journey tree' }).click();

    for (const [id, label] of THEMES) {
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await page.getByRole('button', { name: 'Open settings' }).click();
      await settings.getByRole('tab', { name: 'You' }).click();
      await settings.getByRole('radio', { name: label }).check();
      await page.locator(`.app-shell[data-application-theme="${id}"]`).waitFor();
      for (const tab of SETTINGS_TABS) {
        await settings.getByRole('tab', { name: tab }).click();
        await check(label, `Settings → ${tab}`, '[role="dialog"]');
      }
      await settings.getByRole('button', { name: 'Close' }).click();
      await settings.waitFor({ state: 'detached' });
      await check(label, 'workspace');

      await nav.getByRole('button', { name: 'Create new Journey' }).click();
      const admin = page.getByRole('dialog', { name: 'Journey administration' });
      await admin.getByLabel('Parent').waitFor();
      await check(label, 'Create Journey', '[role="dialog"]');
      if (id === 'channel' || id === 'daylight') await screenshot(page, `readability-create-journey-${id}`);
      await admin.getByRole('button', { name: 'Cancel' }).click();
      await admin.waitFor({ state: 'detached' });

      await list.getByRole('button', { name: 'Create new conversation in Home' }).click();
      const create = page.getByRole('dialog', { name: 'Create Desktop Conversation' });
      await create.getByLabel('Conversation title').waitFor();
      await check(label, 'New Conversation', '[role="dialog"]');
      if (id === 'channel' || id === 'daylight') await screenshot(page, `readability-new-conversation-${id}`);
      await create.getByRole('button', { name: 'Cancel' }).click();
      await create.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: /^Choose model/u }).click();
      await page.getByRole('menuitem', { name: 'Open full selector…' }).click();
      const selector = page.getByRole('dialog', { name: 'Choose agent profile' });
      await selector.getByLabel('Provider and model').waitFor();
      await check(label, 'Choose agent profile', '[role="dialog"]');
      await page.keyboard.press('Escape');
      await selector.waitFor({ state: 'detached' });
    }
    assert.deepEqual(failures, [], `controls under a contrast of ${MINIMUM}:\n${failures.join('\n')}`);
  });
});

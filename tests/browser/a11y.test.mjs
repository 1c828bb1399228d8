// axe-core over the window's main states, at a desktop and a phone size:
// nothing serious or critical in the window's own markup (names that differ
// from what a control shows, text under the contrast minimum, ...). And on a
// phone the auto-approve dialog's enabling control is in view without
// scrolling.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { start, scaled } from '../blackbox/harness.mjs';
import { openBrowser, cleanConsole, workbench, mod } from './browser.mjs';
import { gitRepo, program, ask } from './fixture.mjs';

const AXE = fs.readFileSync(path.join(process.env.BROWSER_MODULES, 'axe-core', 'axe.min.js'), 'utf8');

const RULES = { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] }, resultTypes: ['violations'] };

const FILES = {
  'README.md': '# Notes\n',
  'main.py': 'def first():\n    return 1\n\n\ndef second():\n    return 2\n',
  'src/app.py': 'a = 1\nb = 2\n',
};
const DIRTY = { 'README.md': '# Notes\n\nMore.\n', 'src/app.py': 'a = 1\nb = 3\n' };
const EDIT = { path: 'src/app.py', old_string: 'a = 1', new_string: 'a = 10', why: 'Bump a to ten' };

// settled waits until every finite animation and transition has run, so
// that colours are measured as they rest.
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
  .map((a) => a.finished.catch(() => {}))));

// audit runs axe over the page and answers its serious and critical
// findings, one line per node.
async function audit(page, state) {
  await settled(page);
  // Evaluated rather than added as a script tag, which the page's content
  // policy refuses.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE);
  const found = await page.evaluate(async (rules) => {
    const res = await window.axe.run(document, rules);
    return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}) at ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`));
  }, RULES);
  return [...found.map((f) => state + ': ' + f), ...await misnamed(page, state)];
}

// The controls whose names are built from parts of what they show; each
// name must begin with the words the control shows, in their order.
const COUNTED = '.git-open, .btab, .mnav-btn';
const words = (text) => text.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
const begins = (name, shown) => words(shown).every((w, i) => words(name)[i] === w);

// misnamed answers a line for each rendered counted control whose name, as
// the browser computes it, does not begin with the text it shows (text
// drawn on screen, outside icons and visually hidden parts).
async function misnamed(page, state) {
  const shown = await page.evaluate((sel) => Array.from(document.querySelectorAll(sel))
    .filter((el) => el.getClientRects().length)
    .map((el) => {
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const parts = [];
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const p = n.parentElement;
        if (p.closest('.sr-only, [aria-hidden="true"]') || !p.getClientRects().length) continue;
        parts.push(n.nodeValue);
      }
      return { fk: el.dataset.fk, text: parts.join(' ') };
    }), COUNTED);
  const cdp = await page.context().newCDPSession(page);
  const out = [];
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    for (const c of shown) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-fk="${c.fk}"]` });
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
      const name = (nodes[0] && nodes[0].name && nodes[0].name.value) || '';
      if (!begins(name, c.text)) out.push(`${state}: ${c.fk} shows "${c.text.trim().replace(/\s+/g, ' ')}" but is named "${name}"`);
    }
  } finally {
    await cdp.detach();
  }
  return out;
}

const narrowOf = (viewport) => viewport.width < 1024;

// surface brings a surface of the narrow layout forward; the wide layout
// shows them all.
async function surface(page, viewport, name) {
  if (!narrowOf(viewport)) return;
  await page.locator(`[data-fk="mnav:${name}"]`).click();
  await page.waitForFunction((s) => document.body.dataset.mview === s, name);
}

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
  const size = viewport.width + 'x' + viewport.height;
  test(`axe finds nothing serious in eleven states of the window at ${size}`, async (t) => {
    const s = await program(t, gitRepo(t, FILES, DIRTY));
    const { page, problems } = await openBrowser(t, viewport);
    const found = [];

    await page.goto(s.srv.base + '/');
    await page.getByRole('heading', { name: 'Connect to your Torvex daemon' }).waitFor();
    found.push(...await audit(page, 'sign-in'));

    await page.getByLabel('Session token').fill(s.srv.token);
    await page.getByRole('button', { name: 'Connect' }).click();
    await workbench(page);
    await page.waitForFunction(() => window.TQX && window.TQX.ED.ED.state === 'ready', null, { timeout: scaled(15000) });
    await page.locator('[data-fk="tree:main.py"]').waitFor();
    found.push(...await audit(page, 'first screen'));

    // A keyword under the cursor: the editor highlights its other
    // occurrence.
    await page.locator('[data-fk="tree:main.py"]').dblclick();
    const code = page.locator('.elayer-code:not([hidden]) .view-lines');
    await page.waitForFunction(() => {
      const el = document.querySelector('.elayer-code:not([hidden]) .view-lines');
      return el && el.innerText.replace(/\u00a0/g, ' ').includes('def second');
    });
    await code.click();
    await page.keyboard.press('Control+Home');
    await page.locator('.elayer-code:not([hidden]) .cdr[class*="wordHighlight"]').first().waitFor();
    found.push(...await audit(page, 'a file in the editor'));

    await surface(page, viewport, 'side');
    await page.locator('[data-fk="rail:git"]').click();
    await page.locator('[data-fk="open:false:README.md"]').waitFor();
    await page.locator('[data-fk="open:false:src/app.py"]').waitFor();
    found.push(...await audit(page, 'git'));

    await surface(page, viewport, 'panel');
    await page.locator('[data-fk="btab:terminal"]').click();
    await page.waitForFunction(() => {
      const rows = document.querySelector('.xterm-rows');
      return rows && rows.textContent.trim() !== '';
    }, null, { timeout: scaled(15000) });
    found.push(...await audit(page, 'terminal'));

    await page.keyboard.press(mod + '+k');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor();
    found.push(...await audit(page, 'palette'));
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });

    // A proposed edit waits; the Agents view shows the running bot and the
    // request.
    await ask(s, 'propose_edit', EDIT);
    await page.locator('[data-fk="top:bell"][aria-label="1 approval waiting"]').waitFor({ timeout: scaled(20000) });
    await surface(page, viewport, 'side');
    await page.locator('[data-fk="rail:agents"]').click();
    await page.locator('.bot.on .pill-info').waitFor();
    await page.locator('.side .card.appr').first().waitFor();
    found.push(...await audit(page, 'a pending approval'));

    await surface(page, viewport, 'room');
    const review = room(page).getByRole('button', { name: /^Review Edit src\/app\.py/ });
    await review.waitFor();
    found.push(...await audit(page, 'the Control Room'));

    await review.click();
    const drawer = page.getByRole('dialog', { name: 'Edit src/app.py' });
    await drawer.waitFor();
    await drawer.getByText('Medium risk', { exact: true }).waitFor();
    found.push(...await audit(page, 'the review drawer'));
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: /preferences/ }).click();
    const prefs = page.getByRole('dialog', { name: 'Preferences' });
    await prefs.waitFor();
    found.push(...await audit(page, 'preferences'));
    await page.keyboard.press('Escape');
    await prefs.waitFor({ state: 'detached' });

    await room(page).getByRole('button', { name: /^Model: .*connected\. Change model$/ }).click();
    const models = page.locator('.model-pop');
    await models.waitFor();
    found.push(...await audit(page, 'the model panel'));

    assert.deepEqual(found, []);
    cleanConsole(problems);
  });
}

test('on a phone the auto-approve dialog shows its enabling control and its help without scrolling', async (t) => {
  const srv = await start(t);
  const { page, problems } = await openBrowser(t, { width: 390, height: 844 });
  await page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(page);
  await page.getByRole('button', { name: 'Honey Torvex Mode\u2026' }).click();
  const dialog = page.getByRole('dialog', { name: 'Honey Torvex Mode' });
  await dialog.waitFor();
  await settled(page);
  // Each is on screen and is what a press at its centre reaches.
  const seen = await page.evaluate(() => ['[data-fk="hqv:hold"]', '#hqv-hint', '[data-fk="hqv:cancel"]'].map((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { sel, inView: r.top >= 0 && r.bottom <= window.innerHeight, reached: Boolean(hit && el.contains(hit)) };
  }));
  assert.deepEqual(seen, [
    { sel: '[data-fk="hqv:hold"]', inView: true, reached: true },
    { sel: '#hqv-hint', inView: true, reached: true },
    { sel: '[data-fk="hqv:cancel"]', inView: true, reached: true },
  ]);
  // The first focus stays on the chosen length, which is in view too.
  const first = await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return { fk: document.activeElement.dataset.fk, inView: r.top >= 0 && r.bottom <= window.innerHeight };
  });
  assert.deepEqual(first, { fk: 'hqv:dur:30', inView: true });
  cleanConsole(problems);
});

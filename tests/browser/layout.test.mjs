// The medium layout across its widths, the narrow layout in a short window,
// keyboard focus kept on the pressed control when a view or surface changes
// and when the regions re-render, and moved to the surface brought forward
// when the one it was on goes away.

import test from 'node:test';
import assert from 'node:assert/strict';

import { start, waitFor, scaled } from '../blackbox/harness.mjs';
import { openBrowser, cleanConsole, workbench } from './browser.mjs';
import { gitRepo, program, openWindow, read } from './fixture.mjs';

async function signedIn(t, srv, viewport) {
  const b = await openBrowser(t, viewport);
  await b.page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(b.page);
  return b;
}

const focusKey = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.fk);

test('the medium layout keeps five columns within their ranges at every width, without sideways scrolling', async (t) => {
  const srv = await start(t);
  // One window, resized: the layout follows the width at every moment.
  const { page, problems } = await signedIn(t, srv, { width: 1024, height: 800 });
  await page.locator('.tb-ws').waitFor();
  for (const width of [1024, 1100, 1200, 1279]) {
    await page.setViewportSize({ width, height: 800 });
    await page.waitForFunction((w) => window.innerWidth === w, width);
    const got = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
      return {
        narrow: document.body.classList.contains('narrow'),
        columns: getComputedStyle(document.querySelector('.main')).gridTemplateColumns.split(' ').map((v) => parseFloat(v)),
        rail: box('.rail').width,
        side: box('.side').width,
        room: box('.room').width,
        ws: box('.tb-ws').width,
        cmd: box('.cmdbox').width,
        by: shown('.wm-by'),
        profileName: shown('.profile-name'),
        status: shown('.status'),
        scrollX: document.documentElement.scrollWidth > window.innerWidth,
        right: Math.max(box('.room').right, box('.top').right),
      };
    });
    const w = String(width);
    assert.equal(got.narrow, false, w);
    assert.equal(got.columns.length, 5, w);
    assert.equal(Math.round(got.rail), 56, w);
    assert.ok(got.side >= 200 - 0.5 && got.side <= Math.max(200, Math.min(272, width * 0.2)) + 0.5, `${w}: side ${got.side}`);
    assert.ok(got.room >= 300 - 0.5 && got.room <= Math.max(300, Math.min(420, width * 0.34)) + 0.5, `${w}: room ${got.room}`);
    assert.ok(got.ws <= 220.5, `${w}: workspace button ${got.ws}`);
    assert.ok(got.cmd >= 119.5, `${w}: command box ${got.cmd}`);
    assert.deepEqual([got.by, got.profileName, got.status, got.scrollX], [false, false, true, false], w);
    assert.ok(got.right <= width + 0.5, `${w}: ends at ${got.right}`);
  }
  cleanConsole(problems);
});

test('a narrow, short window uses the short rows and keeps the surface bar on screen', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, { width: 800, height: 400 });
  for (const viewport of [{ width: 800, height: 400 }, { width: 390, height: 460 }]) {
    await page.setViewportSize(viewport);
    const what = viewport.width + 'x' + viewport.height;
    await page.waitForFunction((v) => window.innerWidth === v.width && window.innerHeight === v.height &&
      document.body.classList.contains('short') && document.body.classList.contains('narrow'), viewport);
    const got = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      return {
        top: box('.top').height,
        rail: box('.main > .rail').height,
        buttons: Array.from(document.querySelectorAll('.mnav-btn')).map((b) => b.getBoundingClientRect().height),
        barBottom: box('.mnav').bottom,
        side: box('.side').height,
        scrollX: document.documentElement.scrollWidth > window.innerWidth,
        scrollY: document.documentElement.scrollHeight > window.innerHeight,
      };
    });
    assert.equal(Math.round(got.top), 48, what);
    assert.equal(Math.round(got.rail), 44, what);
    assert.deepEqual(got.buttons.map(Math.round), [44, 44, 44, 44], what);
    assert.ok(got.barBottom <= viewport.height + 0.5, `${what}: surface bar ends at ${got.barBottom}`);
    assert.ok(got.side > 0, what);
    assert.deepEqual([got.scrollX, got.scrollY], [false, false], what);
  }
  cleanConsole(problems);
});

const RAIL = ['search', 'git', 'issues', 'agents', 'plans', 'explorer'];

test('a rail view chosen from the keyboard keeps focus on its button, also when every region re-renders', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, { width: 1440, height: 900 });
  for (const view of RAIL) {
    const button = page.locator(`[data-fk="rail:${view}"]`);
    await button.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((v) => document.querySelector(`[data-fk="rail:${v}"]`).getAttribute('aria-pressed') === 'true', view);
    assert.equal(await focusKey(page), 'rail:' + view, view);
    await page.evaluate(() => window.TQX.emit('all', 'conn'));
    assert.equal(await focusKey(page), 'rail:' + view, view + ' after a full re-render');
  }
  // Space works like Enter, and the palette button keeps focus too.
  await page.locator('[data-fk="rail:git"]').focus();
  await page.keyboard.press('Space');
  assert.equal(await page.locator('[data-fk="rail:git"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await focusKey(page), 'rail:git');
  cleanConsole(problems);
});

test('a click on the rail lands though the regions re-render between the press and the release', async (t) => {
  // The start re-renders every region many times; a click whose press and
  // release fall on either side of one must still choose the view.
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, { width: 1440, height: 900 });
  for (const view of ['git', 'agents']) {
    const box = await page.locator(`[data-fk="rail:${view}"]`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => window.TQX.emit('all', 'waits', 'git', 'conn'));
    await page.mouse.up();
    await page.waitForFunction((v) => document.querySelector(`[data-fk="rail:${v}"]`).getAttribute('aria-pressed') === 'true',
      view, { timeout: scaled(5000) });
  }
  cleanConsole(problems);
});

test('in the narrow layout the surface buttons and the flat rail keep focus as surfaces change', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, { width: 800, height: 900 });
  // The debug handle comes last in the start-up, after the first reload.
  await page.waitForFunction(() => window.TQX);
  for (const surface of ['editor', 'panel', 'room', 'side']) {
    await page.locator(`[data-fk="mnav:${surface}"]`).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((s) => document.body.dataset.mview === s, surface);
    assert.equal(await focusKey(page), 'mnav:' + surface, surface);
    assert.equal(await page.locator(`[data-fk="mnav:${surface}"]`).getAttribute('aria-current'), 'page');
    await page.evaluate(() => window.TQX.emit('all', 'waits', 'conn'));
    assert.equal(await focusKey(page), 'mnav:' + surface, surface + ' after a re-render');
  }
  // On the side surface the flat rail switches views and keeps its focus;
  // the surface bar's side button follows the view's name.
  for (const view of ['git', 'agents']) {
    await page.locator(`[data-fk="rail:${view}"]`).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((v) => document.querySelector(`[data-fk="rail:${v}"]`).getAttribute('aria-pressed') === 'true', view);
    assert.equal(await focusKey(page), 'rail:' + view, view);
    assert.equal(await page.evaluate(() => document.body.dataset.mview), 'side');
  }
  assert.equal(await page.locator('[data-fk="mnav:side"] .mnav-label').textContent(), 'Agents');
  // Surfaces asked for from elsewhere come forward without taking focus
  // from the page body's control that asked.
  await page.locator('[data-fk="top:bell"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.mview === 'room');
  assert.equal(await focusKey(page), 'top:bell');
  cleanConsole(problems);
});

test('in the narrow layout focus on a surface that goes away moves to the one brought forward: a file opened with Enter takes the typing', async (t) => {
  const repo = gitRepo(t, { 'notes.md': 'first\n' });
  const srv = await start(t, { workspace: repo });
  const { page, problems } = await signedIn(t, srv, { width: 800, height: 900 });
  await page.waitForFunction(() => window.TQX && window.TQX.ED.ED.state === 'ready');
  await page.locator('[data-fk="mnav:side"]').click();
  await page.locator('[data-fk="tree:notes.md"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.mview === 'editor');
  await page.waitForFunction(() => document.activeElement && !!document.activeElement.closest('.elayer-code'));
  await page.keyboard.type('typed ');
  await page.keyboard.press('Control+s');
  await waitFor(() => read(repo, 'notes.md') === 'typed first\n', 'the typed text saved');

  // Without an editor to take it, focus goes to the surface's button.
  await page.locator('[data-fk="mnav:side"]').click();
  await page.locator('[data-fk="tree:notes.md"]').focus();
  await page.evaluate(() => window.TQX.setBottom('checks'));
  await page.waitForFunction(() => document.body.dataset.mview === 'panel');
  assert.equal(await focusKey(page), 'mnav:panel');
  cleanConsole(problems);
});

test('a toast stands in the editor column, and in the narrow layout on screen above the surface bar whatever surface is shown', async (t) => {
  const srv = await start(t);
  const text = 'Edited src/some/longer/path/name.go · approved by you';
  const place = (page) => page.evaluate((words) => {
    window.TQX.toast(words, 'ok');
    const box = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    return { toast: box('.toast'), center: box('.center'), bar: document.querySelector('.mnav').getClientRects().length ? box('.mnav') : null, width: innerWidth };
  }, text);
  for (const [width, surfaces] of [[1440, [null]], [390, ['editor', 'room', 'side', 'panel']]]) {
    const { page, problems } = await signedIn(t, srv, { width, height: 800 });
    await page.waitForFunction(() => window.TQX);
    for (const surface of surfaces) {
      if (surface) {
        await page.locator(`[data-fk="mnav:${surface}"]`).click();
        await page.waitForFunction((s) => document.body.dataset.mview === s, surface);
      }
      const at = await place(page);
      const where = `${width} px, ${surface || 'wide'}: ${JSON.stringify(at)}`;
      assert.ok(at.toast.left >= 0 && at.toast.right <= at.width, 'on screen sideways, ' + where);
      // One line of text: the toast is not squeezed into a column of words.
      assert.ok(at.toast.height < 60, 'one line, ' + where);
      if (at.bar) assert.ok(at.toast.bottom <= at.bar.top, 'above the surface bar, ' + where);
      else assert.equal(Math.round(at.toast.left), Math.round(at.center.left + 12), 'in the editor column, ' + where);
    }
    cleanConsole(problems);
  }
});

test('a narrow, tall window: typing in the message box keeps the Agents view whole; only a short one steps the rail aside', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, { width: 390, height: 844 });
  await page.waitForFunction(() => document.body.classList.contains('narrow') && !document.body.classList.contains('short'));
  await page.getByRole('navigation', { name: 'Primary' }).getByRole('button', { name: /^Agents/ }).click();
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.click();
  await page.keyboard.type('hello');
  await page.waitForFunction(() => document.body.classList.contains('composing'));
  const shown = () => page.evaluate(() => {
    const seen = (sel) => {
      const el = document.querySelector(sel);
      if (!el) return false;
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.width > 0 && r.bottom <= window.innerHeight + 0.5;
    };
    return {
      rail: seen('.main > .rail'), bar: seen('.mnav'), bots: seen('.bots'), log: seen('.convo'), send: seen('[data-fk="send"]'),
      side: Math.round(document.querySelector('.side').getBoundingClientRect().height),
    };
  });
  const tall = await shown();
  if (process.env.TORVEX_SHOTS) await page.screenshot({ path: process.env.TORVEX_SHOTS + '/narrow-composer.png' });
  assert.deepEqual({ ...tall, side: tall.side > 300 }, { rail: true, bar: true, bots: true, log: true, send: true, side: true });
  assert.equal(await box.inputValue(), 'hello');

  // A keyboard's worth of height gone: the rail, the bar and the bot list
  // step aside, the composer and Send stay.
  await page.setViewportSize({ width: 390, height: 420 });
  await page.waitForFunction(() => document.body.classList.contains('short'));
  await box.focus();
  const short = await shown();
  assert.deepEqual({ rail: short.rail, bar: short.bar, bots: short.bots, send: short.send }, { rail: false, bar: false, bots: false, send: true });
  cleanConsole(problems);
});

test('at 1440 px the pane title and the model chip stay on one line, and the search box stays inside the side panel', async (t) => {
  const long = 'src/' + 'deeply_nested_folder_name/'.repeat(4) + 'with_a_long_file_name_indeed.txt';
  const s = await program(t, gitRepo(t, { [long]: 'needle\n', 'a.txt': 'needle\n' }));
  const { page, problems } = await openWindow(t, s.srv, { width: 1440, height: 900 });
  const room = page.getByRole('complementary', { name: 'MR² Control Room' });
  const chip = room.getByRole('button', { name: /^Model: .*connected\. Change model$/ });
  await chip.waitFor();
  const lines = await page.evaluate(() => {
    const one = (el) => {
      const lh = parseFloat(getComputedStyle(el).lineHeight) || 20;
      return el.getBoundingClientRect().height < lh * 1.5;
    };
    const c = document.querySelector('.room-header .mchip');
    const tops = Array.from(c.children).map((n) => Math.round(n.getBoundingClientRect().top + n.getBoundingClientRect().height / 2));
    return { title: one(document.querySelector('.room-title')), sub: one(document.querySelector('.room-sub')), chip: Math.max(...tops) - Math.min(...tops) <= 2 && c.getBoundingClientRect().height <= 26 };
  });
  assert.deepEqual(lines, { title: true, sub: true, chip: true });

  await page.getByRole('navigation', { name: 'Primary' }).getByRole('button', { name: 'Search' }).click();
  await page.getByRole('textbox', { name: 'Search text' }).fill('needle');
  await page.getByText('2 results in 2 files').waitFor();
  const fit = await page.evaluate(() => {
    const side = document.querySelector('.side').getBoundingClientRect();
    const q = document.querySelector('.search-q').getBoundingClientRect();
    const body = document.querySelector('.side .side-body');
    return { inside: q.left >= side.left && q.right <= side.right, scroll: body.scrollWidth > body.clientWidth + 1 };
  });
  assert.deepEqual(fit, { inside: true, scroll: false });
  cleanConsole(problems);
});

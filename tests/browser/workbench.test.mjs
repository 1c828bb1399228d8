// The workbench shell: hostile text stays text, the start-up's order and
// reads, the stream's back-off and reloads, the three layouts, the splitters
// and focus.

import test from 'node:test';
import assert from 'node:assert/strict';

import { start, api, waitFor, scaled } from '../blackbox/harness.mjs';
import { signIn, cleanConsole, workbench } from './browser.mjs';

const signedIn = signIn;

test('hostile names render as text, hidden characters as their tokens', async (t) => {
  const srv = await start(t);
  const name = '<img src=x onerror=alert(1)>ev\u202Eil';
  await api(srv, 'POST', '/api/bots', { name });
  const { page, problems } = await signedIn(t, srv);
  await page.getByRole('button', { name: /^Agents/ }).click();
  const row = page.locator('.bot-row', { hasText: '<img src=x' });
  await row.waitFor();
  // The only image the side panel may hold is the mascot's own head art.
  assert.equal(await page.locator('.side img:not(.tvx-body > img)').count(), 0);
  assert.equal(await row.locator('.hidchar').textContent(), '\u27E8U+202E\u27E9');
  assert.equal(await row.textContent(), '<E<img src=x onerror=alert(1)>ev\u27E8U+202E\u27E9il'.replace('<E', 'ÏE').slice(2).replace(/^/, (await row.locator('.avatar').textContent())));
  cleanConsole(problems);
});

test('every icon holds its own shapes, and an unknown name, also one of an object\'s own, an empty icon', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv);
  const wrong = await page.evaluate(async () => {
    const { P, icon } = await import('/js/icons.js');
    // The shapes of one name, parsed alone and written out as the page writes them.
    const alone = (markup) => {
      const doc = new DOMParser().parseFromString('<svg xmlns="http://www.w3.org/2000/svg">' + markup + '</svg>', 'image/svg+xml');
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      for (const node of doc.documentElement.childNodes) svg.appendChild(document.importNode(node, true));
      return svg.innerHTML;
    };
    const out = Object.keys(P).filter((name) => icon(name).innerHTML !== alone(P[name]) || !icon(name).childElementCount);
    for (const name of ['nosuch', 'constructor', 'toString', '__proto__']) if (icon(name).childNodes.length) out.push(name);
    return out;
  });
  assert.deepEqual(wrong, []);
  cleanConsole(problems);
});

test('start-up asks for the editor library at once and reads each route once, also when the stream first opens', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, undefined, (p) => p.addInitScript(() => {
    // Every request the client makes goes through fetch: note each one as it
    // is made, and when the stream's first answer arrived.
    const plain = window.fetch.bind(window);
    window.__reads = [];
    window.__streamAnswered = false;
    window.fetch = (input, init) => {
      const url = new URL(typeof input === 'string' ? input : input.url, location.href);
      const answer = plain(input, init);
      if (url.pathname === '/api/events') answer.then(() => { window.__streamAnswered = true; }, () => {});
      else window.__reads.push(((init && init.method) || 'GET') + ' ' + url.pathname + url.search);
      return answer;
    };
  }));
  // The debug handle comes once the start-up's reads are done. The client
  // handles the stream's answer in the same turn as it arrives, so a reload
  // it started would be under way by the time this sees the answer.
  await page.waitForFunction(() => window.TQX && window.__streamAnswered, undefined, { timeout: scaled(30000) });
  const reads = await page.evaluate(() => window.__reads);
  const counts = {};
  for (const r of reads) counts[r] = (counts[r] || 0) + 1;
  for (const want of ['GET /api/me', 'GET /api/studio/info', 'GET /api/bots', 'GET /api/waits', 'GET /api/plans', 'GET /api/studio/settings']) {
    assert.equal(counts[want], 1, want + ' in ' + JSON.stringify(reads));
  }
  assert.deepEqual(Object.entries(counts).filter(([, n]) => n > 1), [], JSON.stringify(reads));
  // The editor library is asked for before the start-up's first read.
  const order = await page.evaluate(() => {
    const entries = performance.getEntriesByType('resource');
    const first = (part) => entries.find((e) => e.name.includes(part));
    return { editor: first('/vendor/monaco-vs/editor/editor.main.js').startTime, me: first('/api/me').startTime };
  });
  assert.ok(order.editor < order.me, JSON.stringify(order));
  // Each script and style sheet is fetched once, also the editor's style
  // sheet, which the library's loader would otherwise link again once the
  // library runs, and wait for.
  await page.waitForFunction(() => window.TQX.ED.ED.state === 'ready', undefined, { timeout: scaled(15000) });
  const files = await page.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => new URL(e.name).pathname).filter((p) => /\.(js|css)$/.test(p)));
  assert.ok(files.includes('/vendor/monaco-vs/editor/editor.main.css'), JSON.stringify(files));
  assert.deepEqual(files.filter((f, i) => files.indexOf(f) !== i), [], JSON.stringify(files));
  cleanConsole(problems);
});

test('a stream that cannot open shows Reconnecting, retries after 1, 2 and 4 s, and reloads everything once it opens', async (t) => {
  const srv = await start(t);
  let refused = 0;
  let botLoads = 0;
  const { page, problems } = await signedIn(t, srv, undefined, async (p) => {
    p.on('request', (r) => {
      if (r.url().endsWith('/api/bots')) botLoads += 1;
    });
    // The page notes when each stream attempt starts and when its answer
    // arrives, so the gaps measure the client's back-off and not how long
    // the test's interception took to answer.
    await p.addInitScript(() => {
      const plain = window.fetch.bind(window);
      window.__streamTries = [];
      window.fetch = (input, init) => {
        const url = typeof input === 'string' ? input : input.url;
        if (!url.endsWith('/api/events')) return plain(input, init);
        const rec = { start: performance.now(), end: null };
        window.__streamTries.push(rec);
        const answer = plain(input, init);
        answer.then(() => { rec.end = performance.now(); }, () => { rec.end = performance.now(); });
        return answer;
      };
    });
    await p.route('**/api/events', (route) => {
      refused += 1;
      return route.fulfill({ status: 503, body: 'down' });
    });
  });
  await page.locator('.conn', { hasText: 'Reconnecting' }).waitFor({ timeout: scaled(15000) });
  assert.equal(await page.locator('.banner.show').count(), 1);
  assert.equal(await page.locator('.banner').textContent(), 'Reconnecting to the Torvex daemon… Approvals and workspace changes are paused; nothing is sent until it answers.');
  // What a screen reader finds: the status while the stream is down, and
  // nothing of it once the stream is back.
  const told = /status: Reconnecting to the Torvex daemon…/;
  await waitFor(async () => told.test(await page.locator('body').ariaSnapshot()), 'the banner in the accessibility tree', 10000);
  assert.equal(await page.getByRole('contentinfo').getByText('Reconnecting').count(), 1);
  await page.waitForFunction(() => window.__streamTries.length >= 4, undefined, { timeout: scaled(30000) });
  const tries = await page.evaluate(() => window.__streamTries.slice(0, 4));
  // The page notes an attempt before the interception sees it.
  await waitFor(() => refused >= 4, 'four refused attempts', 10000);
  const gaps = [1, 2, 3].map((i) => tries[i].start - tries[i - 1].end);
  for (const [i, want] of [1000, 2000, 4000].entries()) {
    // Never sooner than the back-off; a loaded machine may be late.
    assert.ok(gaps[i] >= want * 0.9 && gaps[i] < want * 2 + 1000, `gap ${i}: ${Math.round(gaps[i])} ms, want about ${want}`);
  }
  const before = botLoads;
  await page.unroute('**/api/events');
  await page.locator('.conn', { hasText: 'Connected' }).waitFor({ timeout: scaled(15000) });
  await waitFor(() => botLoads > before, 'a full reload after reconnecting', 10000);
  assert.equal(await page.locator('.banner.show').count(), 0);
  await waitFor(async () => !/Reconnecting to the Torvex daemon/.test(await page.locator('body').ariaSnapshot()),
    'the collapsed banner out of the accessibility tree', 10000);
  cleanConsole(problems, [[503, '/api/events']]);
});

test('a stream refused with 401 again and again says the session ended, not that it is reconnecting', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, undefined, (p) =>
    p.route('**/api/events', (route) =>
      route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"unauthorized: valid bearer token required"}' })));
  await page.locator('.banner', { hasText: 'The session has ended' }).waitFor({ timeout: scaled(15000) });
  assert.equal(await page.locator('.conn', { hasText: 'Session ended' }).count(), 1);
  assert.equal(await page.locator('.conn', { hasText: 'Reconnecting' }).count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Connect to your Torvex daemon' }).count(), 0);
  cleanConsole(problems, [[401, '/api/events']]);
});

test('the three layouts follow the width', async (t) => {
  const srv = await start(t);
  const cases = [
    { width: 1023, narrow: true, columns: 1 },
    { width: 1024, narrow: false, columns: 5 },
    { width: 1280, narrow: false, columns: 5 },
  ];
  for (const c of cases) {
    const { page, problems } = await signedIn(t, srv, { width: c.width, height: 800 });
    const got = await page.evaluate(() => ({
      narrow: document.body.classList.contains('narrow'),
      columns: getComputedStyle(document.querySelector('.main')).gridTemplateColumns.split(' ').length,
      mnav: getComputedStyle(document.querySelector('.mnav')).display !== 'none',
      status: getComputedStyle(document.querySelector('.status')).display !== 'none',
      scrollX: document.documentElement.scrollWidth > window.innerWidth,
    }));
    assert.deepEqual(got, { narrow: c.narrow, columns: c.columns, mnav: c.narrow, status: !c.narrow, scrollX: false }, String(c.width));
    if (c.narrow) {
      // The surface bar switches surfaces and keeps focus on the pressed button.
      const room = page.getByRole('button', { name: 'Control Room' });
      await room.click();
      assert.equal(await page.evaluate(() => document.body.dataset.mview), 'room');
      assert.equal(await room.getAttribute('aria-current'), 'page');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.fk), 'mnav:room');
      assert.ok(await page.locator('.room').isVisible());
      assert.ok(!(await page.locator('.side').isVisible()));
    } else {
      assert.ok(await page.getByRole('navigation', { name: 'Primary' }).isVisible());
      // The status bar says Connected once the event stream opens.
      await page.getByRole('contentinfo').getByText('Connected').waitFor({ state: 'visible' });
      await page.getByRole('contentinfo').getByText('0 problems').waitFor({ state: 'visible' });
    }
    cleanConsole(problems);
  }
});

test('the splitters move by 12 and 40 px within their range, and the rail keeps focus', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signedIn(t, srv, { width: 1440, height: 900 });
  const pane = page.getByRole('separator', { name: 'Resize Control Room width' });
  await pane.focus();
  const value = () => pane.getAttribute('aria-valuenow');
  assert.equal(await value(), '420');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await value(), '384');
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal(await value(), '360');
  assert.equal(await pane.getAttribute('aria-valuetext'), '360 pixels');
  for (let i = 0; i < 7; i++) await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await value(), '620');
  const width = await page.locator('.room').evaluate((el) => el.getBoundingClientRect().width);
  assert.equal(Math.round(width), 620);

  const bottom = page.getByRole('separator', { name: 'Resize panel height' });
  await bottom.focus();
  assert.equal(await bottom.getAttribute('aria-valuenow'), '236');
  for (let i = 0; i < 10; i++) await page.keyboard.press('Shift+ArrowDown');
  assert.equal(await bottom.getAttribute('aria-valuenow'), '140');

  // A view change re-renders the rail; focus stays on the pressed button.
  const git = page.getByRole('button', { name: /^Source control/ });
  await git.focus();
  await page.keyboard.press('Enter');
  assert.equal(await git.getAttribute('aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.fk), 'rail:git');

  await page.reload();
  await workbench(page);
  assert.equal(await page.getByRole('separator', { name: 'Resize Control Room width' }).getAttribute('aria-valuenow'), '420');
  cleanConsole(problems);
});

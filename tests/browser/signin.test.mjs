// Signing in from the browser: the one-time launch code, malformed codes, an
// unreachable daemon, a pasted token and a kept session.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { start, startWithLaunchCode, scaled } from '../blackbox/harness.mjs';
import { openBrowser, cleanConsole, workbench } from './browser.mjs';

const USED = 'This launch link was already used or has expired.';
const BAD = 'That launch link isn\u2019t valid.';
const OFFLINE = 'Couldn\u2019t reach the Torvex daemon to use the launch link.';

test('a launch code signs in once; the fragment leaves the address at once and a second use says it was used', async (t) => {
  // Started without -no-open: the program opened its launch URL through the
  // fake browser first on PATH, which recorded it; the test visits it.
  const srv = await startWithLaunchCode(t);
  assert.equal(srv.call.program, path.join(srv.box.browser.bin, 'chromium'));
  assert.match(srv.url, /^http:\/\/127\.0\.0\.1:\d+\/#c=[0-9a-f]{64}$/);
  const first = await openBrowser(t);
  await first.page.goto(srv.url);
  await workbench(first.page);
  assert.equal(await first.page.evaluate(() => location.hash), '');
  assert.equal(await first.page.evaluate(() => sessionStorage.getItem('tqx_token')), srv.token);
  cleanConsole(first.problems);

  const second = await openBrowser(t);
  await second.page.goto(srv.url);
  await second.page.getByRole('alert').filter({ hasText: USED }).waitFor();
  assert.equal(await second.page.evaluate(() => location.hash), '');
  assert.equal(await second.page.locator('#login-token').getAttribute('aria-invalid'), 'true');
  assert.equal(await second.page.evaluate(() => document.activeElement.id), 'login-token');
  cleanConsole(second.problems, [[401, '/api/session/launch']]);
});

test('the launch page the window is given leads a real browser in, and goes once it did', async (t) => {
  const srv = await startWithLaunchCode(t);
  assert.match(srv.pageURL, /^file:\/\//);
  const { page, problems } = await openBrowser(t);
  await page.goto(srv.pageURL);
  await workbench(page);
  assert.equal(await page.evaluate(() => location.origin), srv.base);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tqx_token')), srv.token);
  assert.equal(fs.existsSync(srv.pagePath), false, 'the page went with its code');
  cleanConsole(problems);
});

test('a malformed launch code is refused without any request and still leaves the address', async (t) => {
  const srv = await start(t);
  const hex = 'a'.repeat(64);
  const cases = [
    { what: '63 digits', frag: '#c=' + 'a'.repeat(63) },
    { what: 'upper-case digits', frag: '#c=' + 'A'.repeat(64) },
    { what: 'trailing junk before &', frag: '#c=' + hex + 'x&y=1' },
    { what: 'empty', frag: '#c=' },
  ];
  const { page, problems } = await openBrowser(t);
  const launches = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/session/launch')) launches.push(r.url());
  });
  for (const c of cases) {
    await page.goto(srv.base + '/?x=1' + c.frag);
    await page.getByRole('alert').filter({ hasText: BAD }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '', c.what);
    assert.equal(await page.evaluate(() => location.search), '?x=1', c.what);
  }
  assert.deepEqual(launches, []);
  cleanConsole(problems);
});

test('a launch link the daemon cannot be reached for says so', async (t) => {
  const srv = await start(t);
  const { page, problems } = await openBrowser(t);
  await page.route('**/api/session/launch', (route) => route.abort('connectionrefused'));
  await page.goto(srv.base + '/#c=' + 'b'.repeat(64));
  await page.getByRole('alert').filter({ hasText: OFFLINE }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '');
  cleanConsole(problems.filter((p) => !p.text.includes('ERR_CONNECTION_REFUSED')));
});

test('a pasted token signs in, a refused one says so, and a reload keeps the session', async (t) => {
  const srv = await start(t);
  const { page, problems } = await openBrowser(t);
  await page.goto(srv.base + '/');
  await page.getByRole('heading', { name: 'Connect to your Torvex daemon' }).waitFor();
  assert.equal(await page.getByRole('alert').count(), 0);

  await page.getByLabel('Session token').fill('not-the-token');
  await page.getByRole('button', { name: 'Connect' }).click();
  const refusal = page.getByRole('alert').filter({ hasText: 'did not accept that session token' });
  await refusal.waitFor();
  // Where a token comes from, as the help says: the token file, never the
  // daemon's output.
  assert.match(await refusal.textContent(), /Paste the token from the file it wrote with -token-file/);
  assert.doesNotMatch(await refusal.textContent(), /printed/);
  // The editor library fetched for the sign-in under way is no preload of
  // this screen, which the browser would warn of as unused.
  assert.equal(await page.locator('link[rel="preload"][as="script"]').count(), 0);

  await page.getByLabel('Session token').fill('  ' + srv.token + '  ');
  await page.getByRole('button', { name: 'Connect' }).click();
  await workbench(page);
  await page.reload();
  await workbench(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('tqx_token')), null);
  cleanConsole(problems, [[401, '/api/me']]);
});

test('a refused token in the address leaves the sign-in screen with no editor preload', async (t) => {
  const srv = await start(t);
  const { page, problems } = await openBrowser(t);
  await page.goto(srv.base + '/#t=' + 'f'.repeat(64));
  await page.getByRole('alert').filter({ hasText: 'did not accept that session token' }).waitFor();
  assert.equal(await page.locator('link[rel="preload"][as="script"]').count(), 0);
  assert.equal(await page.evaluate(() => location.href), srv.base + '/');
  cleanConsole(problems, [[401, '/api/me']]);
});

test('a token in the fragment signs in and leaves the address', async (t) => {
  const srv = await start(t);
  const { page, problems } = await openBrowser(t);
  await page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(page);
  assert.equal(await page.evaluate(() => location.href), srv.base + '/');
  cleanConsole(problems);
});

test('the sign-in screen fetches no editor library, so the console has no preload warning; the token submitted fetches it', async (t) => {
  const srv = await start(t);
  const { page, problems } = await openBrowser(t);
  const warnings = [];
  page.on('console', (msg) => { if (msg.type() === 'warning') warnings.push(msg.text()); });
  const editorFetches = [];
  page.on('request', (r) => { if (r.url().includes('/vendor/monaco-vs/editor/editor.main.js')) editorFetches.push(r.url()); });
  await page.goto(srv.base + '/', { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Connect to your Torvex daemon' }).waitFor();
  assert.equal(await page.locator('link[rel="preload"][as="script"]').count(), 0);
  assert.deepEqual(editorFetches, []);
  assert.deepEqual(await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('monaco-vs/editor'))
    .filter((n) => !n.endsWith('.css'))), []);

  await page.getByLabel('Session token').fill(srv.token);
  await page.getByRole('button', { name: 'Connect' }).click();
  await workbench(page);
  await page.waitForFunction(() => window.TQX && window.TQX.ED.ED.state === 'ready', null, { timeout: scaled(15000) });
  assert.ok(editorFetches.length >= 1);
  assert.deepEqual(warnings.filter((w) => /preload/i.test(w)), []);
  cleanConsole(problems);
});

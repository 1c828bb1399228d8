// Opens the distribution's Chromium (headless, fresh profile, no network
// beyond 127.0.0.1) on the real program's page, and keeps every console error
// and page failure so that a test can require a clean console, which also
// holds every refusal by the page's security policy.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { scaled } from '../blackbox/harness.mjs';

const require = createRequire(import.meta.url);
const modules = process.env.BROWSER_MODULES;
if (!modules) throw new Error('BROWSER_MODULES is not set: run the browser tests through run.sh');
const { chromium } = require(path.join(modules, 'playwright-core'));

export const CHROMIUM = process.env.TORVEX_CHROMIUM || '/usr/bin/chromium';

const ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// openBrowser starts a browser with a profile of its own, closed and removed
// when the test ends. options: width, height, and the page's timezoneId,
// locale and reducedMotion. Answers {context, page, problems} where problems
// lists console errors and uncaught page errors.
export async function openBrowser(t, { width = 1440, height = 900, timezoneId, locale, reducedMotion } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvex-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: ARGS, viewport: { width, height }, timezoneId, locale, reducedMotion,
    timeout: scaled(30_000),
  });
  t.after(async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  });
  // Every wait and action without a time-out of its own gets one scaled for
  // the build and the machine.
  context.setDefaultTimeout(scaled(15_000));
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push({ text: msg.text(), url: msg.location().url || '' });
  });
  page.on('pageerror', (err) => problems.push({ text: 'page error: ' + err.message, url: '' }));
  return { context, page, problems };
}

// A failed request that the browser reports on its console: allowed only
// when the test expects it (an answer status for a path).
function expected(problem, allowed) {
  return allowed.some(([status, pathPart]) =>
    problem.text.includes('status of ' + status) && problem.url.includes(pathPart));
}

// A server part that is not on this build answers 404 (405 for a POST or
// PUT, which falls to the page's GET route); its regions show their empty
// state and the console notes the failed load.
const ABSENT_PARTS = [[404, '/api/studio/'], [405, '/api/studio/']];

// assertCleanConsole fails on any console error or page error but the
// expected failed loads, so a script or style refused by the security
// policy, or any uncaught failure, fails the test.
export function cleanConsole(problems, allowed = []) {
  const left = problems.filter((p) => !expected(p, [...ABSENT_PARTS, ...allowed]));
  if (left.length) throw new Error('console errors:\n' + left.map((p) => p.text + (p.url ? ' (' + p.url + ')' : '')).join('\n'));
}

export const HEADING = 'Code Torvex workbench';

// The modifier of the window's shortcuts on this platform.
export const mod = process.platform === 'darwin' ? 'Meta' : 'Control';

// paletteRun opens the command palette, runs the first command the query
// finds, and waits for the palette to close.
export async function paletteRun(page, query) {
  await page.keyboard.press(mod + '+k');
  const input = page.getByRole('combobox', { name: 'Command palette' });
  await input.waitFor();
  await input.fill(query);
  await input.press('Enter');
  await page.getByRole('dialog', { name: 'Command palette' }).waitFor({ state: 'detached' });
}

// workbench waits for the workbench's heading.
export async function workbench(page) {
  await page.getByRole('heading', { name: HEADING }).waitFor({ state: 'attached', timeout: scaled(15000) });
}

// signIn opens a browser on the workbench signed in with the server's token
// (through the address fragment) and waits for the workbench. before runs
// on the page first (to route or watch requests).
export async function signIn(t, srv, viewport, before) {
  const b = await openBrowser(t, viewport);
  if (before) await before(b.page);
  await b.page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(b.page);
  return b;
}

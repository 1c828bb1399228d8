// The review drawer is true to the wait it shows: when the wait ends by
// itself, what approving the echo driver's demonstration does, and, once
// nobody decided in time, that the request timed out.

import test from 'node:test';
import assert from 'node:assert/strict';

import { start, api, apiOk, scaled } from '../blackbox/harness.mjs';
import { signIn, cleanConsole, mod, paletteRun } from './browser.mjs';

const BOT = 'bot_torvex_ide';

test('the drawer tells when the wait ends, what approving runs, and that nobody decided in time', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  // Long enough to open the drawer and read it on a loaded machine; the
  // test then waits it out.
  const seconds = Math.ceil(scaled(6000) / 1000);
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: 'manual', approvalTimeout: seconds });
  const { page, problems } = await signIn(t, srv);

  await page.getByRole('button', { name: /^Agents/ }).click();
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('touch nothing');
  await box.press(mod + '+Enter');
  await page.getByRole('button', { name: 'Torvex: 1 approval needs you. Open Today.', exact: true }).waitFor();
  await paletteRun(page, 'review approval');
  const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
  await drawer.waitFor();

  // What approving does: the command is shown, never run.
  await drawer.locator('.rv-risk').getByText('Low risk').waitFor();
  await drawer.locator('.rv-risk').getByText('A demonstration: approving runs nothing, and the agent then sends its canned reply').waitFor();

  // When the wait ends: the server's moment, as the window writes times.
  const [w] = (await api(srv, 'GET', '/api/waits')).json;
  const review = await apiOk(srv, 200, 'GET', `/api/studio/waits/${encodeURIComponent(w.requestId)}/review`);
  assert.notEqual(review.expiresAt, null);
  const wantClock = await page.evaluate(async (at) => (await import('/js/dom.js')).clock(at), review.expiresAt);
  const expires = drawer.locator('dt', { hasText: 'Expires' }).locator('xpath=following-sibling::dd[1]');
  assert.equal(await expires.textContent(), wantClock);
  assert.match(wantClock, /\d/);

  // Nobody decides: the drawer says the request timed out, not that
  // someone decided it.
  await drawer.getByText('Timed out', { exact: true }).waitFor({ timeout: scaled(seconds * 1000 + 10_000) });
  await drawer.getByText('Timed out \u00B7 nobody decided in time, so nothing was approved').waitFor();
  assert.equal(await drawer.getByText('Already decided').count(), 0);
  assert.equal(await drawer.getByRole('button', { name: 'Approve' }).count(), 0);
  const trail = await apiOk(srv, 200, 'GET', '/api/audit?limit=1000');
  assert.ok(trail.some((e) => e.action === 'approval.timeout' && e.details.startsWith(`Approval request ${w.requestId} timed out`)),
    'the time-out is in the audit trail');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  cleanConsole(problems);
});

// The work-package pane against the real program: off without the gateway's
// URL, and against the scripted gateway issuing a package through a failure
// and a retry, then following its delivery and its event timeline.

import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { apiOk, sandbox, start, waitFor, scaled } from '../blackbox/harness.mjs';
import { startGateway } from '../blackbox/qarvo_server.mjs';
import { openBrowser, cleanConsole, workbench } from './browser.mjs';

const GOEP = '0b7c6a1e-2d3f-4a5b-8c9d-0e1f2a3b4c5d';
const PROMPT = 'Build the thing.\n';
const SHA = crypto.createHash('sha256').update(PROMPT).digest('hex');
const ZONE = 'Australia/Brisbane'; // AEST all year
// 61 s after the scripted gateway's event time (03:04:05 UTC, 13:04 AEST).
const NOW = new Date('2026-01-02T03:05:06Z');

function workspaceWithPackage(t) {
  const box = sandbox(t);
  const workspace = path.join(box.root, 'workspace');
  fs.mkdirSync(path.join(workspace, '.torvex'), { recursive: true });
  fs.writeFileSync(path.join(workspace, 'prompt.md'), PROMPT);
  fs.writeFileSync(path.join(workspace, '.torvex', 'goeps.json'),
    JSON.stringify({ goeps: [{ goep_id: GOEP, title: 'Ship it', prompt_file: 'prompt.md', prompt_revision: 3 }] }));
  return { box, workspace };
}

async function signedIn(t, srv) {
  const b = await openBrowser(t, { timezoneId: ZONE, locale: 'en-GB' });
  await b.page.clock.setFixedTime(NOW);
  await b.page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(b.page);
  await b.page.getByRole('contentinfo').getByText('Connected', { exact: true }).waitFor();
  return b;
}

const focusKey = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.fk);
const outputs = (page) => page.evaluate(() => window.TQX.S.outputs.map((o) => o.text));

test('without the gateway the pane is off: no chip and no card, though packages are listed', async (t) => {
  const { box, workspace } = workspaceWithPackage(t);
  const srv = await start(t, { box, workspace });
  assert.equal((await apiOk(srv, 200, 'GET', '/api/qarvo')).packages.length, 1);
  const { page, problems } = await signedIn(t, srv);
  await page.getByRole('contentinfo').getByText('0 problems').waitFor();
  await page.waitForFunction(() => window.TQX && window.TQX.S.qarvo.packages.length === 1);
  assert.equal(await page.locator('.qarvo-chip').count(), 0);
  assert.equal(await page.getByRole('region', { name: 'Hand out work through QARVO' }).count(), 0);
  cleanConsole(problems);
});

test('a package is issued through a failure and a retry, and its delivery and events are followed', async (t) => {
  const gw = await startGateway(t);
  const { box, workspace } = workspaceWithPackage(t);
  const srv = await start(t, { box, workspace, env: { TORVEX_QARVO_URL: gw.url, TORVEX_QARVO_TOKEN: 'secret-token' } });
  const { page, problems } = await signedIn(t, srv);

  const chip = page.getByRole('button', { name: 'QARVO connected. Show work packages' });
  await chip.waitFor();
  assert.equal(await chip.getAttribute('title'), 'Connected to ' + gw.url);
  const card = page.getByRole('region', { name: 'Hand out work through QARVO' });
  await card.getByRole('heading', { name: 'Work packages \u00B7 1' }).waitFor();
  await card.getByText('0 of 1 issued').waitFor();
  await card.getByText(GOEP.slice(0, 8) + ' \u00B7 rev 3 \u00B7 ' + SHA.slice(0, 12)).waitFor();
  assert.equal(await page.content().then((html) => html.includes('secret-token')), false);

  // Four 503s: the program's client gives up and the record says why.
  for (let i = 0; i < 4; i++) gw.script.issue.push({ status: 503, body: '' });
  const issue = card.getByRole('button', { name: 'Issue to QARVO\u2026' });
  await issue.click();
  const drawer = page.getByRole('dialog', { name: 'Issue \u201cShip it\u201d to QARVO?' });
  await drawer.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'qarvo-dlg-title');
  const facts = await drawer.locator('.qarvo-facts').innerText();
  assert.ok(facts.includes(GOEP) && facts.includes(SHA) && facts.includes('prompt.md'), facts);
  // Tab cycles inside the drawer.
  await drawer.getByRole('button', { name: 'Cancel' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close');

  await drawer.getByRole('button', { name: 'Issue to QARVO', exact: true }).click();
  await drawer.getByRole('button', { name: 'Issuing\u2026' }).waitFor();
  await drawer.waitFor({ state: 'detached', timeout: scaled(20_000) });
  const record = card.locator(`[data-fk="qarvo:ev:${GOEP}"]`);
  await waitFor(async () => (await focusKey(page)) === 'qarvo:ev:' + GOEP, 'focus on the record');
  assert.equal(await record.getAttribute('aria-label'), 'QARVO Unavailable');
  await record.getByText("QARVO's database is unavailable. Retrying uses the same key, so it can't issue twice.").waitFor();
  assert.ok((await outputs(page)).includes('QARVO didn\u2019t issue Ship it: Unavailable'));

  await card.getByRole('button', { name: 'Try again\u2026' }).click();
  const retry = page.getByRole('dialog', { name: 'Issue \u201cShip it\u201d to QARVO?' });
  await retry.getByRole('button', { name: 'Try again', exact: true }).click();
  await retry.waitFor({ state: 'detached', timeout: scaled(20_000) });
  await waitFor(async () => (await record.getAttribute('aria-label')) === 'Issued to QARVO, Pending delivery', 'the pending record');
  const snap = await apiOk(srv, 200, 'GET', '/api/qarvo');
  const eventId = snap.packages[0].issues[0].eventId;
  const issues = gw.requests.filter((r) => r.url.endsWith('/issue'));
  assert.equal(new Set(issues.map((r) => r.headers['idempotency-key'])).size, 1, 'the retry reused the key');
  await record.getByText('rev 3 \u00B7 Waiting for QARVO to deliver \u00B7 1 min').waitFor();
  await record.getByText('13:04 AEST').waitFor();
  await record.locator('code', { hasText: eventId }).waitFor();
  await card.getByText('1 of 1 issued').waitFor();
  assert.ok((await outputs(page)).includes('Issued Ship it to QARVO (event ' + eventId.slice(0, 8) + ')'));

  // The gateway publishes; the program's poll brings it to the window.
  gw.publish(eventId);
  await waitFor(async () => (await record.getAttribute('aria-label')) === 'Issued to QARVO, Published', 'the published record', 20_000);
  await record.getByText('rev 3 \u00B7 published 13:04 AEST').waitFor();
  await card.getByRole('status').filter({ hasText: 'Ship it: Issued to QARVO \u00B7 Published' }).waitFor({ state: 'attached' });
  assert.ok((await outputs(page)).includes('QARVO published Ship it (event ' + eventId.slice(0, 8) + ')'));
  assert.equal(await card.getByRole('button', { name: /^Issue/ }).count(), 0, 'an issued package offers no issue');

  const events = card.getByRole('button', { name: 'Events for Ship it' });
  await events.click();
  const tl = page.getByRole('dialog', { name: 'Events \u00B7 Ship it' });
  await tl.getByText('From QARVO, oldest first. Times in AEST.', { exact: false }).waitFor();
  const list = tl.getByRole('list', { name: 'QARVO events' });
  await list.waitFor();
  const item = list.getByRole('listitem');
  assert.equal(await item.count(), 1);
  assert.match(await item.innerText(), /Issued · issued\s+Published/);
  assert.match(await item.innerText(), new RegExp(`13:04 AEST · rev 3 · event ${eventId.slice(0, 8)} · by u-1 · 2 attempts`));
  await page.keyboard.press('Escape');
  await tl.waitFor({ state: 'detached' });
  assert.equal(await focusKey(page), 'qarvo:events:' + GOEP);
  cleanConsole(problems);
});

// The review drawer of a proposed edit as a keyboard user meets it: Tab
// reaches every control and stays inside, "Open in editor" lands in the
// diff, and a request decided while the stream was down reads "Already
// decided" once the stream is back, with every pill "Last known" meanwhile.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { api, apiOk, waitFor, scaled } from '../blackbox/harness.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, ask, openWindow, streamDown, streamUp } from './fixture.mjs';

const FILES = { 'src/app.py': 'a = 1\nb = 2\n' };
const EDIT = { path: 'src/app.py', old_string: 'a = 1', new_string: 'a = 10', why: 'Bump a to ten' };
const SHOTS = process.env.TORVEX_SHOTS || '';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

// focused names the focused control: its drawer name, else its role and label.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a.getAttribute('data-rk') || (a.classList.contains('dv') ? 'diff' : a.tagName.toLowerCase() + ':' + (a.getAttribute('aria-label') || a.textContent));
});

async function openDrawer(page) {
  await room(page).getByRole('button', { name: /^Review Edit src\/app\.py/ }).click();
  const drawer = page.getByRole('dialog', { name: 'Edit src/app.py' });
  await drawer.waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'review-title');
  return drawer;
}

test('the review drawer: Tab and Shift+Tab cycle every control, the diff included, and Open in editor focuses the diff', async (t) => {
  const s = await program(t, gitRepo(t, FILES));
  const { page, problems } = await openWindow(t, s.srv);
  await ask(s, 'propose_edit', EDIT);
  await openDrawer(page);

  const forward = [];
  for (let i = 0; i < 9; i++) {
    await page.keyboard.press('Tab');
    forward.push(await focused(page));
  }
  // From the heading: every control in order, then round again.
  assert.deepEqual(forward, ['x', 'open', 'diff', 'note', 'approve', 'deny', 'cancel', 'x', 'open']);
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'drawer-focus-cycle.png') });
  const back = [];
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Shift+Tab');
    back.push(await focused(page));
  }
  assert.deepEqual(back, ['x', 'cancel', 'deny', 'approve', 'note', 'diff', 'open', 'x']);

  await page.getByRole('dialog').getByRole('button', { name: 'Open in editor' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.locator('.elayer-diff[data-ready]').waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.elayer-diff .modified-in-monaco-diff-editor, .elayer-diff .editor.modified'));
  cleanConsole(problems);
});

test('a drawer whose request was decided while the stream was down reads Already decided once it is back; offline its pills say Last known', async (t) => {
  const s = await program(t, gitRepo(t, FILES));
  const { page, problems } = await openWindow(t, s.srv, undefined, { stream: true });
  await ask(s, 'propose_edit', EDIT);
  await room(page).getByRole('button', { name: /^Model: .*connected\. Change model$/ }).waitFor();
  const drawer = await openDrawer(page);
  await drawer.getByText('Medium risk', { exact: true }).waitFor();

  await streamDown(page);
  await drawer.getByText('Last known: Medium risk', { exact: true }).waitFor();
  await drawer.getByText('Last known: Waiting for your approval', { exact: true }).waitFor();
  assert.equal(await drawer.getByRole('button', { name: 'Approve edit' }).isDisabled(), true);
  await room(page).getByRole('button', { name: /last known connected\. Change model$/ }).waitFor();
  const live = await room(page).locator('.pill').evaluateAll((ps) => ps.map((p) => p.textContent).filter((x) => !/^Last known/.test(x)));
  assert.deepEqual(live, []);
  assert.equal(await room(page).locator('.mchip', { hasText: '· Connected' }).count(), 0);

  const [w] = (await api(s.srv, 'GET', '/api/waits')).json;
  await apiOk(s.srv, 200, 'POST', '/api/waits/' + encodeURIComponent(w.requestId) + '/resolve', { behavior: 'deny' });
  await waitFor(async () => (await api(s.srv, 'GET', '/api/waits')).json.length === 0, 'the request gone on the server');
  await streamUp(page);
  const done = page.getByRole('dialog', { name: 'Edit src/app.py' });
  await done.getByText('Already decided', { exact: true }).waitFor({ timeout: scaled(15000) });
  assert.equal(await done.getByRole('button', { name: 'Approve edit' }).count(), 0);
  assert.equal(await done.getByRole('button', { name: 'Close' }).count(), 1);
  cleanConsole(problems);
});

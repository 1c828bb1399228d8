// An agent plan on a fixture git repository: its diff opened at start with
// the plan card (its layout flipped from the palette), approval requested and
// reviewed in the drawer, and applied, with the checks run after it and one
// row in the Decisions feed.

import test from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, api, scaled } from '../blackbox/harness.mjs';
import { cleanConsole, paletteRun } from './browser.mjs';
import { gitRepo, program, openWindow, read, THREAD } from './fixture.mjs';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

test('an agent plan: its diff opens at start with the plan card, approval is requested and reviewed, and Approve applies it and runs the checks', async (t) => {
  const repo = gitRepo(t, {
    'a.txt': 'alpha\nbeta\n',
    '.torvex/checks.json': JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]),
  });
  const s = await program(t, repo);
  const plan = (await api(s.srv, 'POST', '/api/plans', {
    threadId: THREAD, title: 'Louder alpha', summary: 'Shout the first letter',
    steps: [{ id: 's1', title: 'Edit a.txt', description: 'Alpha should be upper-case' }],
  })).json;
  const diff = await api(s.srv, 'POST', `/api/plans/${plan.id}/diffs`, { stepId: 's1', path: 'a.txt', oldText: 'alpha\nbeta\n', newText: 'ALPHA\nbeta\n' });
  assert.equal(diff.status, 200, diff.text);
  const { page, problems } = await openWindow(t, s.srv);

  // At start the active plan's first file opens as a diff, with its card.
  await page.getByRole('tab', { name: /^a\.txt\s*plan/ }).waitFor();
  await page.locator('.elayer-diff .agent-note', { hasText: 'Alpha should be upper-case' }).waitFor();
  // The palette's layout command flips the diff between inline and side by
  // side, as the toolbar's button does.
  const split = page.locator('[data-fk="et:split"]');
  assert.equal(await split.getAttribute('aria-pressed'), 'false');
  for (const [pressed, label, sideBySide] of [['true', 'Inline', 1], ['false', 'Side by side', 0]]) {
    await paletteRun(page, 'toggle inline');
    await page.locator('[data-fk="et:split"][aria-pressed="' + pressed + '"]', { hasText: label }).waitFor();
    await page.locator('.elayer-diff .monaco-diff-editor' + (sideBySide ? '.side-by-side' : ':not(.side-by-side)')).waitFor();
  }
  const card = page.getByRole('region', { name: 'Agent plan' });
  await card.getByText('Louder alpha').waitFor();
  await card.getByRole('button', { name: 'Request approval' }).click();
  await card.getByRole('button', { name: 'Review the plan' }).click();
  const drawer = page.getByRole('dialog');
  await drawer.getByRole('heading', { name: 'Apply plan: Louder alpha' }).waitFor();
  // The server marks the plan approved when its waiter wakes, a moment
  // after the decision's own answer; here the first read of the plan still
  // says it awaits, as it does when that moment is long. The window applies
  // once, after the plan reads approved, and is never refused.
  const seen = [];
  let late = true;
  await page.route(`**/api/plans/${plan.id}`, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    if (late) body.status = 'awaiting_approval';
    late = false;
    seen.push(`read ${body.status}`);
    await route.fulfill({ response: res, json: body });
  });
  page.on('response', (res) => {
    if (res.url().endsWith(`/api/studio/plans/${plan.id}/apply`)) seen.push(`apply ${res.status()}`);
  });
  await drawer.getByRole('button', { name: 'Approve' }).click();

  await waitFor(() => read(repo, 'a.txt') === 'ALPHA\nbeta\n', 'the plan applied on disk');
  await page.locator('.toast', { hasText: 'Applied 1 file. Running acceptance checks…' }).waitFor();
  assert.equal(seen[0], 'read awaiting_approval', seen.join(', '));
  assert.deepEqual(seen.filter((e) => e.startsWith('apply')), ['apply 200'], seen.join(', '));
  assert.ok(seen.indexOf('read approved') !== -1 && seen.indexOf('read approved') < seen.indexOf('apply 200'), seen.join(', '));
  await card.getByText('Verified').first().waitFor({ timeout: scaled(20000) });
  await card.getByRole('button', { name: 'Re-run checks' }).waitFor();
  await room(page).getByRole('tab', { name: 'Decisions' }).click();
  const decided = room(page).locator('.feed-item', { hasText: 'Louder alpha' });
  await decided.first().waitFor();
  assert.equal(await decided.count(), 1, 'one row for the applied plan');
  assert.match(await decided.textContent(), /^Approved · Louder alpha · 1 file · verified by You /);
  cleanConsole(problems);
});

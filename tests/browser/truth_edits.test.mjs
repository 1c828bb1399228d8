// What the window shows stays true after the workspace changes: an approved
// write of the agent's plain file tools reaches an open editor tab, the
// changed-on-disk prompt never offers overwriting as its primary choice, and
// a checks run from before the latest changes is no longer shown as proof.

import test from 'node:test';
import assert from 'node:assert/strict';

import { apiOk, start, scaled } from '../blackbox/harness.mjs';
import { answer, startChatServer, toolCalls } from '../blackbox/chat_server.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, ask, openWindow, read, write, BOT, THREAD } from './fixture.mjs';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

// tabText is the text of a file's editor tab, or null when none is open.
const tabText = (page, p) => page.evaluate((id) => {
  const tab = window.TQX.S.tabs.find((x) => x.id === id);
  return tab && tab.model ? tab.model.getValue() : null;
}, 'f:' + p);

async function openClean(page, name, p) {
  await page.getByRole('treeitem', { name }).dblclick();
  await page.waitForFunction((id) => window.TQX.S.active === id, 'f:' + p);
  await page.locator('.elayer-code:not([hidden]) .view-line').first().waitFor();
}

test('an approved write_file or search_replace of the Chat Completions driver refreshes the open clean tab; the changed-on-disk prompt does not put Overwrite first', async (t) => {
  const repo = gitRepo(t, { 'math.js': 'export const add = (a, b) => a - b;\n' });
  const chat = await startChatServer(t);
  const srv = await start(t, { workspace: repo, args: ['-driver', 'llm', '-llm-url', chat.url] });
  const { page, problems } = await openWindow(t, srv);
  await openClean(page, /math\.js/, 'math.js');
  assert.equal(await tabText(page, 'math.js'), 'export const add = (a, b) => a - b;\n');

  const rounds = [
    { tool: 'search_replace', args: { path: 'math.js', old_string: 'a - b', new_string: 'a + b' }, want: 'export const add = (a, b) => a + b;\n' },
    { tool: 'write_file', args: { path: 'math.js', content: 'export const add = (a, b) => b + a;\n' }, want: 'export const add = (a, b) => b + a;\n' },
  ];
  for (const r of rounds) {
    chat.script(toolCalls([{ id: 'call_' + r.tool, name: r.tool, arguments: r.args }]), answer('Fixed.'));
    await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'fix the sum' });
    await room(page).getByRole('button', { name: /^Review/ }).click();
    await page.getByRole('dialog').getByRole('button', { name: /^Approve/ }).click();
    await page.waitForFunction(({ id, want }) => {
      const tab = window.TQX.S.tabs.find((x) => x.id === id);
      return tab && tab.model && tab.model.getValue() === want && !tab.dirty;
    }, { id: 'f:math.js', want: r.want }, { timeout: scaled(15000) });
    assert.equal(read(repo, 'math.js'), r.want, r.tool);
  }

  // Unsaved text in the tab, and the file changed by someone else: the
  // prompt's filled, primary choice loses nothing, and Overwrite is plain.
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('// mine');
  await page.getByRole('tab', { name: /math\.js.*unsaved changes/ }).waitFor();
  write(repo, { 'math.js': 'export const add = (a, b) => a + b; // theirs\n' });
  await page.keyboard.press('Control+s');
  const prompt = page.getByRole('alertdialog', { name: 'math.js changed on disk' });
  await prompt.waitFor();
  const overwrite = prompt.getByRole('button', { name: 'Overwrite' });
  assert.doesNotMatch(await overwrite.getAttribute('class'), /btn-primary/);
  const primary = prompt.locator('.btn-primary');
  assert.equal(await primary.count(), 1);
  assert.equal((await primary.innerText()).trim(), 'Compare');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.textContent.trim()), 'math.js changed on disk');
  // Enter where focus lands writes nothing over the other change.
  await page.keyboard.press('Enter');
  assert.equal(read(repo, 'math.js'), 'export const add = (a, b) => a + b; // theirs\n');
  cleanConsole(problems, [[409, '/api/studio/file']]);
});

test('after a passing run, a save makes the Control Room, the approval card and the evidence say the run is from before the latest changes, without Verified, until the checks run again', async (t) => {
  const repo = gitRepo(t, {
    'a.js': 'export const a = 1;\n',
    'b.txt': 'beta\n',
    '.torvex/checks.json': JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]),
  });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await room(page).getByRole('tab', { name: 'Work' }).click();
  await room(page).getByRole('button', { name: 'Run checks' }).click();
  await room(page).getByRole('tab', { name: 'Today' }).click();
  const card = room(page).getByRole('region', { name: 'Verify after edit' });
  await card.getByText('Verified', { exact: true }).waitFor({ timeout: scaled(20000) });

  // A save of a file the checks cover.
  await openClean(page, /a\.js/, 'a.js');
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('export const b = 2;');
  await page.keyboard.press('Control+s');
  await page.locator('.toast', { hasText: 'Saved a.js' }).waitFor();

  await card.getByRole('heading', { name: 'Checks ran before the latest changes' }).waitFor({ timeout: scaled(15000) });
  await card.getByText('1 of 1 check passed before the latest changes · run them again to verify', { exact: false }).waitFor();
  assert.equal(await room(page).getByText('Verified', { exact: true }).count(), 0, 'no Verified in the Control Room');
  const panel = page.getByRole('region', { name: 'Panel' });
  await panel.getByText('1 of 1 checks passed before the latest changes', { exact: true }).waitFor();

  // The next approval card and its evidence say the same.
  await ask(s, 'propose_edit', { path: 'b.txt', old_string: 'beta', new_string: 'Beta' });
  const appr = room(page).getByRole('region', { name: /^Approval request: Edit b\.txt/ });
  await appr.getByText(/^1 of 1 checks passed before the latest changes · nothing is written until you approve/).waitFor({ timeout: scaled(15000) });
  await appr.getByRole('button', { name: /^Review/ }).click();
  const drawer = page.getByRole('dialog', { name: 'Edit b.txt' });
  await drawer.getByText('1 of 1 checks passed before the latest changes', { exact: true }).waitFor();
  await drawer.getByText(/Files changed after these checks ran, so they say nothing about the code as it is now/).waitFor();
  const evidence = drawer.locator('.ev-list');
  await evidence.getByText('Passed before the latest changes').waitFor();
  assert.equal(await evidence.getByText('Passed', { exact: true }).count(), 0, 'no bare Passed in the evidence');
  await drawer.getByRole('button', { name: 'Cancel' }).click();

  // Run again: verified once more, for the workspace as it is.
  await card.getByRole('button', { name: 'Run checks again' }).click();
  await card.getByText('Verified', { exact: true }).waitFor({ timeout: scaled(20000) });
  await appr.getByText(/^1 of 1 checks passed · nothing is written/).waitFor();
  cleanConsole(problems);
});

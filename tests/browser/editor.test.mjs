// The editor on a fixture git repository: a file opened, edited, undone and
// saved; an agent's proposed edit in its diff tab with the agent's note,
// approved while the same file has unsaved changes (which stay), and denied.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { waitFor } from '../blackbox/harness.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, ask, openWindow, read, write } from './fixture.mjs';

const FILES = { 'notes.md': '# Notes\n\nfirst\n', 'src/app.py': 'a = 1\nb = 2\n', 'conf.json': '{"a": 1}\n' };
const DIRTY = { 'notes.md': '# Notes\n\nfirst\nsecond\n', 'src/app.py': 'a = 1\nb = 2\nc = 3\n', 'conf.json': '{"a": 2}\n' };

const codeText = async (page) => (await page.locator('.elayer-code .view-lines').innerText()).replace(/\u00a0/g, ' ');

async function openChanged(page, path) {
  await page.locator('.eempty a', { hasText: path }).click();
  await page.getByRole('tab', { name: new RegExp('^' + path.split('/').pop()) }).waitFor();
  await page.locator('.elayer-code:not([hidden]) .view-line').first().waitFor();
}

test('a file opens from the changed list, edits mark it unsaved, undo clears that, and Ctrl+S saves it', async (t) => {
  const repo = gitRepo(t, FILES, DIRTY);
  const { srv } = await program(t, repo);
  const { page, problems } = await openWindow(t, srv);

  // The language worker runs under the page's policy: broken JSON reaches
  // the Problems tab as the editor's marker.
  await openChanged(page, 'conf.json');
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(',,');
  await page.getByRole('button', { name: /^[1-9]\d* problems?$/ }).click();
  const problem = page.locator('.probs .prob-row', { hasText: 'conf.json:' }).first();
  await problem.waitFor();
  assert.match(await problem.innerText(), /Error[\s\S]*editor/);
  assert.ok(page.workers().some((w) => w.url().endsWith('/js/monaco-worker.js')), 'the editor runs its workers');

  // Closing it with unsaved changes asks first; declined, the tab stays with
  // focus on it; accepted, it goes.
  const conf = page.getByRole('tab', { name: /^conf\.json/ });
  page.once('dialog', (d) => d.dismiss());
  await conf.focus();
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-fk') === 'tab:f:conf.json');
  page.once('dialog', (d) => {
    assert.equal(d.message(), 'conf.json has unsaved changes. Close without saving?');
    d.accept();
  });
  await page.keyboard.press('Delete');
  await conf.waitFor({ state: 'detached' });

  await openChanged(page, 'notes.md');
  const tab = page.getByRole('tab', { name: /^notes\.md/ });
  assert.equal(await tab.getAttribute('aria-selected'), 'true');
  await page.locator('.status', { hasText: 'markdown' }).waitFor();

  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('third');
  await page.getByRole('tab', { name: /notes\.md.*unsaved changes/ }).waitFor();
  const save = page.getByRole('toolbar', { name: 'Editor actions' }).getByRole('button', { name: 'Save' });
  assert.equal(await save.isDisabled(), false);
  // Undoing back to the saved text clears the unsaved mark.
  for (let i = 0; i < 5; i++) await page.keyboard.press('Control+z');
  await page.waitForFunction(() => !document.querySelector('.etab .dirty-dot'));
  assert.equal(await save.isDisabled(), true);

  await page.keyboard.type('third');
  await page.getByRole('tab', { name: /unsaved changes/ }).waitFor();
  await page.keyboard.press('Control+s');
  await page.locator('.toast', { hasText: 'Saved notes.md' }).waitFor();
  await waitFor(() => read(repo, 'notes.md') === '# Notes\n\nfirst\nsecond\nthird', 'the saved text on disk');
  await page.waitForFunction(() => !document.querySelector('.etab .dirty-dot'));
  // A save is logged in the Output tab.
  await page.getByRole('tab', { name: 'Output' }).click();
  await page.locator('.list-view', { hasText: '[save]  Saved notes.md' }).waitFor();
  cleanConsole(problems);
});

test('a proposed edit: its diff tab with the agent\'s note; approved, a dirty tab of that file is left alone; denied, the file is untouched', async (t) => {
  const repo = gitRepo(t, FILES, DIRTY);
  const s = await program(t, repo);
  // A wide window: the editor column is over 719 px, so the note and the
  // actions stand in the breadcrumbs and the toolbar.
  const { page, problems } = await openWindow(t, s.srv, { width: 1920, height: 1000 });
  await openChanged(page, 'src/app.py');
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('// mine\n');
  await page.getByRole('tab', { name: /app\.py.*unsaved changes/ }).waitFor();

  await ask(s, 'propose_edit', { path: 'src/app.py', old_string: 'a = 1', new_string: 'a = 10\na2 = 20', why: 'Bump a to ten' });
  const room = page.getByRole('complementary', { name: 'MR² Control Room' });
  await room.getByRole('button', { name: /^Review Edit src\/app\.py/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Open in editor' }).click();
  const diffTab = page.getByRole('tab', { name: /^app\.py\s*diff/ });
  await diffTab.waitFor();
  await page.locator('.elayer-diff[data-ready]').waitFor();
  const note = page.locator('.elayer-diff .agent-note');
  await note.waitFor();
  assert.match(await note.innerText(), /Agent says\s*Torvex IDE · Bump a to ten/);
  // The note sits between code lines, never over them.
  const overlap = await page.evaluate(() => {
    const n = document.querySelector('.elayer-diff .agent-note').getBoundingClientRect();
    return Array.from(document.querySelectorAll('.elayer-diff .modified-in-monaco-diff-editor .view-line, .elayer-diff .editor.modified .view-line'))
      .map((l) => l.getBoundingClientRect()).filter((r) => r.height && r.bottom > n.top + 1 && r.top < n.bottom - 1).length;
  });
  assert.equal(overlap, 0, 'no code line under the note');
  const editor = page.getByRole('toolbar', { name: 'Editor actions' });
  const row = page.locator('.crumbs');
  await row.getByText('Torvex IDE proposed this · waiting for you').waitFor();
  assert.equal(await page.getByRole('group', { name: 'Proposed edit' }).isVisible(), false);

  await editor.getByRole('button', { name: 'Approve edit' }).click();
  await waitFor(() => read(repo, 'src/app.py').startsWith('a = 10\na2 = 20\n'), 'the approved edit on disk');
  await diffTab.waitFor({ state: 'detached' });
  await page.locator('.toast', { hasText: 'Edited src/app.py · approved by you' }).waitFor();
  // The open tab kept the operator's unsaved text, not the agent's.
  await page.getByRole('tab', { name: /app\.py.*unsaved changes/ }).waitFor();
  const text = await codeText(page);
  assert.match(text, /\/\/ mine/);
  assert.doesNotMatch(text, /a = 10/);

  await ask(s, 'propose_edit', { path: 'notes.md', old_string: 'first', new_string: 'FIRST', why: 'Shout' });
  await room.getByRole('button', { name: /^Review Edit notes\.md/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Open in editor' }).click();
  await page.locator('.elayer-diff[data-ready]').waitFor();
  await editor.getByRole('button', { name: 'Deny' }).click();
  await row.getByText('Not applied · denied').waitFor();
  assert.equal(await page.getByRole('tab', { name: /^notes\.md\s*diff/ }).count(), 1, 'the denied tab stays');
  await page.waitForFunction(() => document.activeElement && document.activeElement.matches('[data-fk$=":note"]'));
  assert.equal(read(repo, 'notes.md'), DIRTY['notes.md']);
  cleanConsole(problems);
});

test('a double-click on a file opens it for good though the tree re-renders under the clicks', async (t) => {
  // Opening a file re-renders the tree (the row becomes the selected one);
  // a re-render between the press and the release of the second click
  // must not lose the double-click.
  const repo = gitRepo(t, FILES);
  const { srv } = await program(t, repo);
  const { page, problems } = await openWindow(t, srv);
  const row = page.getByRole('treeitem', { name: /notes\.md/ });
  const box = await row.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  const notes = page.getByRole('tab', { name: /^notes\.md/ });
  await notes.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-fk="tree:notes.md"]').getAttribute('aria-selected') === 'true');
  await page.mouse.down({ clickCount: 2 });
  await page.evaluate(() => window.TQX.emit('tree', 'git'));
  await page.mouse.up({ clickCount: 2 });
  await page.waitForFunction(() => {
    const tab = [...document.querySelectorAll('.etab')].find((e) => e.textContent.includes('notes.md'));
    return tab && !tab.classList.contains('preview');
  });
  assert.equal(await page.getByRole('tab', { name: /^notes\.md/ }).count(), 1);
  cleanConsole(problems);
});

test('no edit is lost: a file just opened is clean, the tab shows its type and its own cursor, a save over a change on disk asks, and leaving with unsaved text asks', async (t) => {
  const repo = gitRepo(t, FILES);
  const { srv } = await program(t, repo);
  const { page, problems } = await openWindow(t, srv);

  // Both clicks of a double-click open the file; the tab stays clean.
  await page.getByRole('treeitem', { name: /notes\.md/ }).dblclick();
  const notes = page.getByRole('tab', { name: /^notes\.md/ });
  await notes.waitFor();
  await page.locator('.elayer-code:not([hidden]) .view-line').first().waitFor();
  assert.equal(await page.locator('.etab .dirty-dot').count(), 0);
  assert.doesNotMatch(await notes.getAttribute('class'), /preview/);
  assert.equal(await notes.locator('.ftype').innerText(), 'M\u2193');

  // The status bar follows the tab shown, not the last cursor moved.
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.getByRole('contentinfo').getByText('Ln 4, Col 1').waitFor();
  await page.getByRole('treeitem', { name: /conf\.json/ }).dblclick();
  await page.getByRole('tab', { name: /^conf\.json/ }).waitFor();
  await page.getByRole('contentinfo').getByText('Ln 1, Col 1').waitFor();
  await notes.click();
  await page.getByRole('contentinfo').getByText('Ln 4, Col 1').waitFor();

  // Another writer changes the file while the tab holds unsaved text.
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('mine');
  await page.getByRole('tab', { name: /notes\.md.*unsaved changes/ }).waitFor();
  write(repo, { 'notes.md': '# Notes\n\ntheirs\n' });
  await page.keyboard.press('Control+s');
  const prompt = page.getByRole('alertdialog', { name: 'notes.md changed on disk' });
  await prompt.waitFor();
  if (process.env.TORVEX_SHOTS) await page.screenshot({ path: path.join(process.env.TORVEX_SHOTS, 'conflict-prompt.png') });
  assert.equal(read(repo, 'notes.md'), '# Notes\n\ntheirs\n', 'nothing written over the other change');
  assert.ok(await prompt.getByRole('button', { name: 'Overwrite' }).isVisible());

  // Compare: the disk's text beside the tab's, the unsaved text kept.
  await prompt.getByRole('button', { name: 'Compare' }).click();
  await page.getByRole('tab', { name: /^notes\.md\s*diff/ }).waitFor();
  await page.locator('.crumbs', { hasText: 'On disk' }).waitFor();
  await page.locator('.elayer-diff[data-ready]').waitFor();
  assert.match(await page.locator('.elayer-diff').innerText(), /theirs[\s\S]*mine|mine[\s\S]*theirs/);
  await page.getByRole('tab', { name: /notes\.md.*unsaved changes/ }).click();

  // Leaving the page asks while a tab holds unsaved text.
  const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
  await page.evaluate(() => { location.href = '/?left'; });
  assert.equal(await asked, 'beforeunload');
  assert.doesNotMatch(page.url(), /left/);

  // Overwrite: the tab's text replaces the other change, and the next save
  // starts from it.
  await page.keyboard.press('Control+s');
  await prompt.getByRole('button', { name: 'Overwrite' }).click();
  await page.locator('.toast', { hasText: 'Saved notes.md' }).waitFor();
  await waitFor(() => read(repo, 'notes.md') === '# Notes\n\nfirst\nmine', 'the overwrite on disk');
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.elayer-code'));
  await page.keyboard.type('!');
  await page.keyboard.press('Control+s');
  await waitFor(() => read(repo, 'notes.md') === '# Notes\n\nfirst\nmine!', 'the next save on disk');

  // Reload: the disk's text replaces the tab's unsaved text.
  await page.keyboard.type('?');
  write(repo, { 'notes.md': 'fresh\n' });
  await page.keyboard.press('Control+s');
  await prompt.getByRole('button', { name: 'Reload from disk' }).click();
  await page.waitForFunction(() => !document.querySelector('.etab .dirty-dot'));
  // The editor draws the reloaded text in a later frame than the tab's mark.
  await waitFor(async () => /^fresh\s*$/.test(await codeText(page)), 'the reloaded text in the editor');
  assert.equal(read(repo, 'notes.md'), 'fresh\n');
  cleanConsole(problems, [[409, '/api/studio/file']]);
});

// The editor keeps typed text until it is on disk or the person lets it go:
// a file deleted under its tab can be saved again, a file as large as a read
// gives is saved back, the tab strip keeps the active tab in sight, and a
// clean tab follows its file on disk.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { start } from '../blackbox/harness.mjs';
import { cleanConsole, mod } from './browser.mjs';
import { gitRepo, openWindow, program, ask, read, write } from './fixture.mjs';

async function openTab(page, name, p) {
  await page.getByRole('treeitem', { name }).dblclick();
  await page.waitForFunction((id) => window.TQX.S.active === id, 'f:' + p);
  await page.locator('.elayer-code:not([hidden]) .view-line').first().waitFor();
}

async function typeAtEnd(page, text) {
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

const unsavedTab = (page, name) => page.getByRole('tab', { name: new RegExp(name + '.*unsaved changes') });

// closeAsks presses Delete on the file's tab and answers the question the
// close asks with accept; it gives the question's text.
async function closeAsks(page, name, accept) {
  const asked = new Promise((resolve) => page.once('dialog', async (d) => {
    const text = d.message();
    await (accept ? d.accept() : d.dismiss());
    resolve(text);
  }));
  await page.getByRole('tab', { name }).focus();
  await page.keyboard.press('Delete');
  return asked;
}

test('an edit typed into a file deleted on disk: the prompt says it was deleted, Save again writes it back, and until then the tab stays unsaved and closing it asks', async (t) => {
  const repo = gitRepo(t, { 'notes/a.md': 'first\n', 'keep.txt': 'k\n' });
  const srv = await start(t, { workspace: repo, args: ['-driver', 'echo'] });
  const { page, problems } = await openWindow(t, srv);
  await page.getByRole('treeitem', { name: /notes/ }).click();
  await openTab(page, /a\.md/, 'notes/a.md');

  fs.rmSync(path.join(repo, 'notes', 'a.md'));
  await typeAtEnd(page, 'typed line');
  await page.keyboard.press(mod + '+s');
  const prompt = page.getByRole('alertdialog', { name: 'notes/a.md was deleted on disk' });
  await prompt.waitFor();
  await prompt.getByText('The file was deleted on disk after you opened it, so nothing was saved.', { exact: false }).waitFor();
  assert.equal((await prompt.locator('.btn-primary').innerText()).trim(), 'Save again');
  await prompt.getByRole('button', { name: 'Discard changes' }).waitFor();

  // Put aside: the text is kept, still unsaved, and closing the tab asks.
  await page.keyboard.press('Escape');
  await prompt.waitFor({ state: 'detached' });
  await unsavedTab(page, 'a\\.md').waitFor();
  assert.match(await closeAsks(page, /a\.md/, false), /a\.md has unsaved changes/);
  await unsavedTab(page, 'a\\.md').waitFor();

  // Save again: the file is back with the typed text, and the tab is clean.
  await page.keyboard.press(mod + '+s');
  await prompt.getByRole('button', { name: 'Save again' }).click();
  await page.locator('.toast', { hasText: 'Saved notes/a.md' }).waitFor();
  assert.equal(read(repo, 'notes/a.md'), 'first\ntyped line');
  await page.waitForFunction(() => window.TQX.S.tabs.some((x) => x.id === 'f:notes/a.md' && !x.dirty));
  assert.equal(await unsavedTab(page, 'a\\.md').count(), 0);

  // Changed on disk, then deleted before "Reload from disk": nothing marks
  // the tab clean; the prompt now says the file was deleted.
  await typeAtEnd(page, ' more');
  write(repo, { 'notes/a.md': 'theirs\n' });
  await page.keyboard.press(mod + '+s');
  const changed = page.getByRole('alertdialog', { name: 'notes/a.md changed on disk' });
  await changed.waitFor();
  fs.rmSync(path.join(repo, 'notes', 'a.md'));
  await changed.getByRole('button', { name: 'Reload from disk' }).click();
  await prompt.waitFor();
  await unsavedTab(page, 'a\\.md').waitFor();
  assert.equal(await page.evaluate(() => window.TQX.S.tabs.find((x) => x.id === 'f:notes/a.md').model.getValue()), 'first\ntyped line more');

  // Discard: the person lets the text go, and the tab closes without asking.
  await prompt.getByRole('button', { name: 'Discard changes' }).click();
  await page.waitForFunction(() => !window.TQX.S.tabs.some((x) => x.id === 'f:notes/a.md'));
  assert.equal(fs.existsSync(path.join(repo, 'notes', 'a.md')), false);
  cleanConsole(problems, [[409, '/api/studio/file']]);
});

test('a file as large as a read gives is saved back, and a text past it is refused in words the window shows', async (t) => {
  const limit = 4 * 1024 * 1024;
  const line = 'x'.repeat(63) + '\n';
  // Four bytes short of the limit, so that four typed letters reach it.
  const text = line.repeat(Math.floor((limit - 4) / line.length)) + 'y'.repeat((limit - 4) % line.length);
  const repo = gitRepo(t, { 'big.txt': text });
  const srv = await start(t, { workspace: repo, args: ['-driver', 'echo'] });
  const { page, problems } = await openWindow(t, srv);
  await openTab(page, /big\.txt/, 'big.txt');
  await typeAtEnd(page, 'abcd');
  await page.keyboard.press(mod + '+s');
  await page.locator('.toast', { hasText: 'Saved big.txt' }).waitFor();
  assert.equal(fs.statSync(path.join(repo, 'big.txt')).size, limit);

  await page.keyboard.type('e');
  await page.keyboard.press(mod + '+s');
  await page.locator('.toast', { hasText: 'Save failed: file is larger than 4 MB' }).waitFor();
  await unsavedTab(page, 'big\\.txt').waitFor();
  assert.equal(fs.statSync(path.join(repo, 'big.txt')).size, limit);
  cleanConsole(problems, [[413, '/api/studio/file']]);
});

test('the tab strip scrolls the active tab into view: seven tabs and a diff tab at 1440 px', async (t) => {
  const files = {};
  for (let i = 1; i <= 7; i++) files[`module-with-a-long-name-${i}.js`] = `export const n${i} = ${i};\n`;
  const repo = gitRepo(t, files, { 'module-with-a-long-name-1.js': 'export const n1 = 100;\n' });
  const srv = await start(t, { workspace: repo, args: ['-driver', 'echo'] });
  const { page, problems } = await openWindow(t, srv, { width: 1440, height: 900 });

  // The active tab lies wholly within the strip's visible part.
  const inView = () => page.evaluate(() => {
    const strip = document.querySelector('.etabs');
    const on = strip.querySelector('.etab-wrap.on');
    const s = strip.getBoundingClientRect();
    const r = on.getBoundingClientRect();
    return { ok: r.left >= s.left - 1 && r.right <= s.right + 1, strip: [s.left, s.right], tab: [r.left, r.right], overflow: strip.scrollWidth > strip.clientWidth };
  });
  for (let i = 1; i <= 7; i++) {
    await openTab(page, new RegExp(`long-name-${i}\\.js`), `module-with-a-long-name-${i}.js`);
    const v = await inView();
    assert.ok(v.ok, `tab ${i}: ${JSON.stringify(v)}`);
  }
  assert.ok((await inView()).overflow, 'the seven tabs overflow the strip');

  // Back to the first tab, then its working-tree diff, opened at the end.
  await page.getByRole('tab', { name: /long-name-1\.js/ }).first().click();
  await page.waitForFunction(() => window.TQX.S.active === 'f:module-with-a-long-name-1.js');
  let v = await inView();
  assert.ok(v.ok, `first tab again: ${JSON.stringify(v)}`);
  await page.locator('[data-fk="et:diff"]').click();
  await page.waitForFunction(() => window.TQX.S.active === 'g:module-with-a-long-name-1.js');
  v = await inView();
  assert.ok(v.ok, `diff tab: ${JSON.stringify(v)}`);
  cleanConsole(problems);
});

test('agent edits that land on open files leave no uncaught error, and a tab of a file deleted since is focused without a refusal', async (t) => {
  const repo = gitRepo(t, { 'a.txt': 'alpha\n', 'b.txt': 'beta\n', 'c.txt': 'gamma\n' });
  const s = await program(t, repo);
  // Wide enough that the edit's actions stand in the editor's toolbar.
  const { page, problems } = await openWindow(t, s.srv, { width: 1920, height: 1000 });
  for (const n of ['a', 'b', 'c']) await openTab(page, new RegExp(`${n}\\.txt`), `${n}.txt`);
  const room = page.getByRole('complementary', { name: 'MR² Control Room' });
  const editor = page.getByRole('toolbar', { name: 'Editor actions' });
  for (const [p, from, to] of [['a.txt', 'alpha', 'Alpha'], ['b.txt', 'beta', 'Beta'], ['c.txt', 'gamma', 'Gamma']]) {
    await ask(s, 'propose_edit', { path: p, old_string: from, new_string: to });
    await room.getByRole('button', { name: new RegExp(`^Review Edit ${p.replace('.', '\\.')}`) }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Open in editor' }).click();
    await page.locator('.elayer-diff[data-ready]').waitFor();
    await editor.getByRole('button', { name: 'Approve edit' }).click();
    await page.waitForFunction(({ id, want }) => {
      const tab = window.TQX.S.tabs.find((x) => x.id === id);
      return tab && tab.model && tab.model.getValue() === want;
    }, { id: 'f:' + p, want: to + '\n' });
  }
  // The last edited file is deleted on disk; its tab, made active again,
  // reports its focus and is answered without a refusal.
  fs.rmSync(path.join(repo, 'b.txt'));
  const focus = page.waitForResponse((r) => r.url().includes('/api/studio/focus') && r.request().postData().includes('b.txt'));
  await page.getByRole('tab', { name: /b\.txt/ }).click();
  assert.equal((await focus).status(), 204);
  cleanConsole(problems);
});

test('a diff tab filled again or closed while its diff is computed leaves no uncaught error of the editor library', async (t) => {
  const repo = gitRepo(t, { 'a.js': 'const alpha = 1;\n' });
  const srv = await start(t, { workspace: repo, args: ['-driver', 'echo'] });
  const { page, problems } = await openWindow(t, srv);
  await openTab(page, /a\.js/, 'a.js');
  // What an agent's edits landing in quick succession do to a review's
  // diff tab: its texts are replaced, then the tab closes, each before the
  // library's worker has answered for the texts before.
  await page.evaluate(() => {
    const ED = window.TQX.ED;
    ED.openDiff({ id: 'e:1', path: 'a.js', label: 'Proposed', original: 'const alpha = 1;\n', modified: 'const alpha = 2;\n' });
    ED.openDiff({ id: 'e:1', path: 'a.js', label: 'Proposed', original: 'const alpha = 2;\n', modified: 'const alpha = 3;\n' });
    ED.openDiff({ id: 'e:2', path: 'a.js', label: 'Proposed', original: 'const alpha = 3;\n', modified: 'const alpha = 4;\n' });
    ED.closeTab('e:2');
    ED.closeTab('e:1');
  });
  // The worker answers in order: once a later diff is shown, every diff
  // asked for before has ended, and its failure would have been reported.
  await page.evaluate(() => window.TQX.ED.openDiff({ id: 'e:3', path: 'a.js', label: 'Proposed', original: 'x\n', modified: 'y\n' }));
  await page.locator('.elayer-diff[data-ready="e:3"]').waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  cleanConsole(problems);
});

test('a clean tab shows its file’s new text once the window learns the workspace changed; a tab with unsaved edits keeps them', async (t) => {
  const repo = gitRepo(t, { 'util.py': 'def one():\n    return 1\n', 'calc.go': 'package calc\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await openTab(page, /util\.py/, 'util.py');
  await openTab(page, /calc\.go/, 'calc.go');
  await typeAtEnd(page, '// mine\n');
  await unsavedTab(page, 'calc.go').waitFor();

  // Both files rewritten outside the window (a terminal, a command), then
  // the window's return, which reads the workspace again.
  fs.writeFileSync(path.join(repo, 'util.py'), 'def one():\n    return 2\n');
  fs.writeFileSync(path.join(repo, 'calc.go'), 'package other\n');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => {
    const tab = window.TQX.S.tabs.find((x) => x.id === 'f:util.py');
    return tab && tab.model && tab.model.getValue() === 'def one():\n    return 2\n' && !tab.dirty;
  });
  const calc = await page.evaluate(() => {
    const tab = window.TQX.S.tabs.find((x) => x.id === 'f:calc.go');
    return { text: tab.model.getValue(), dirty: tab.dirty };
  });
  assert.deepEqual(calc, { text: 'package calc\n// mine\n', dirty: true });
  cleanConsole(problems);
});

// The Explorer, Search and Source control views against a real git
// repository in the workspace.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import { start, tempDir } from '../blackbox/harness.mjs';
import { signIn, cleanConsole, mod } from './browser.mjs';

function repo(t) {
  const ws = tempDir(t, 'torvex-side-');
  const git = (...args) => execFileSync('git', args, { cwd: ws, env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_SYSTEM: '/dev/null' } });
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 'dev@example.test');
  git('config', 'user.name', 'Dev');
  fs.mkdirSync(path.join(ws, 'a/b/c'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'a/b/c/deep.txt'), 'one\n');
  fs.writeFileSync(path.join(ws, 'notes.md'), 'Call Foo first.\nnothing here\n');
  fs.mkdirSync(path.join(ws, '.torvex'));
  fs.writeFileSync(path.join(ws, '.torvex', 'checks.json'), JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]));
  git('add', '-A');
  git('commit', '-q', '-m', 'start');
  fs.writeFileSync(path.join(ws, 'a/b/c/deep.txt'), 'one\ntwo\n');
  fs.writeFileSync(path.join(ws, 'fresh.txt'), 'new file\n');
  return { ws, git };
}

test('Explorer marks changed folders, Search highlights, Source control stages and commits with focus kept; checks celebrate', async (t) => {
  const { ws, git } = repo(t);
  const srv = await start(t, { workspace: ws });
  const { page, problems } = await signIn(t, srv);

  await t.test('a change three folders deep marks every folder on its way', async () => {
    const tree = page.getByRole('tree', { name: 'Files' });
    await tree.waitFor();
    for (const dir of ['a', 'a/b', 'a/b/c']) {
      const row = page.locator('[data-fk="tree:' + dir + '"]');
      // The tree can come before the git status that marks it.
      await row.locator('[title="Contains changes"]').waitFor();
      assert.equal(await row.locator('[title="Contains changes"]').count(), 1, dir);
      if ((await row.getAttribute('aria-expanded')) === 'false') await row.click();
    }
    const file = page.locator('[data-fk="tree:a/b/c/deep.txt"]');
    await file.locator('.git-l').waitFor();
    assert.equal(await file.locator('.git-l').textContent(), 'M');
    assert.equal(await file.locator('.git-l').getAttribute('title'), 'Modified');
    // A folder inside a collapsed folder keeps its open state.
    await page.locator('[data-fk="tree:a"]').click();
    await page.locator('[data-fk="tree:a/b"]').waitFor({ state: 'detached' });
    await page.locator('[data-fk="tree:a"]').click();
    await file.waitFor();
  });

  await t.test('Search waits for a pause, highlights case-insensitively and clears to its help line', async () => {
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const box = page.getByRole('textbox', { name: 'Search text' });
    await box.fill('foo');
    await page.getByText('1 result in 1 file').waitFor();
    const hit = page.locator('[data-fk="hit:notes.md:1"]');
    assert.equal(await hit.locator('mark').textContent(), 'Foo');
    assert.equal((await page.evaluate(() => document.activeElement.dataset.fk)), 'search:q');
    await box.fill('');
    await page.getByText('Ripgrep over the workspace. Case-smart, literal.').waitFor();
    assert.equal(await page.locator('.hit').count(), 0);
    await box.fill('zzzznotthere');
    await page.getByText('No matches').waitFor();
  });

  await t.test('Source control: stage keeps focus, commit needs a message and commits locally', async () => {
    await page.getByRole('button', { name: /^Source control/ }).first().click();
    await page.getByRole('heading', { name: 'Source control' }).waitFor();
    const commit = page.locator('[data-fk="commit"]');
    assert.equal(await commit.isDisabled(), true);
    assert.equal(await page.locator('#commit-hint').textContent(), 'Stage changes to commit');
    const stage = page.getByRole('button', { name: 'Stage a/b/c/deep.txt' });
    await stage.focus();
    await page.keyboard.press('Enter');
    await page.getByText('Staged \u00B7 1').waitFor();
    // The row moved to Staged, so focus is on the first row's action.
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('icon-btn') && !!document.activeElement.closest('.git-row'));
    assert.equal(await page.locator('#commit-hint').textContent(), 'Write a commit message');
    const msg = page.getByRole('textbox', { name: 'Commit message' });
    await msg.fill('Second line');
    await page.waitForFunction(() => document.querySelector('[data-fk="commit"]').textContent.includes('Commit 1 file'));
    assert.equal(await page.locator('#commit-hint').textContent(), 'Commits to main locally. Nothing is pushed.');
    await msg.press(mod + '+Enter');
    await page.getByText(/^Committed [0-9a-f]{7} · Second line$/).first().waitFor();
    assert.equal(git('log', '-1', '--format=%s').toString().trim(), 'Second line');
    assert.equal(await msg.inputValue(), '');
    await page.locator('.git-log', { hasText: 'Second line' }).waitFor();
  });
  await t.test('checks run from the palette: the mascot celebrates a verified run, then rests', async () => {
    await page.keyboard.press(mod + '+k');
    await page.getByRole('combobox', { name: 'Command palette' }).fill('run acceptance');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Torvex: done. Open Today.', exact: true }).waitFor();
    assert.equal(await page.locator('.brand .tvx .tvx-tick.ok').count(), 1, 'green: verified evidence');
    await page.getByRole('button', { name: 'Torvex: agents idle. Open Today.', exact: true }).waitFor();
    assert.equal(await page.locator('.brand .tvx.is-idle').count(), 1);
  });
  cleanConsole(problems);
});

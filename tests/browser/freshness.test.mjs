// What the window shows keeps up with what happened since it was drawn: an
// open working-tree diff after a commit, a run_checks card whose checks file
// changed, the ages of the activity feed and of the side views as time
// passes, and git and the files after work in a terminal or outside.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { apiOk, scaled } from '../blackbox/harness.mjs';
import { cleanConsole, mod } from './browser.mjs';
import { gitRepo, gitOut, program, ask, openWindow, write } from './fixture.mjs';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

// The text of one side of an open diff tab's models.
const side = (page, id, which) => page.evaluate(([i, w]) => {
  const tab = window.TQX.S.tabs.find((x) => x.id === i);
  return tab && tab[w] ? tab[w].getValue() : null;
}, [id, which]);

// awayWhile takes the window's focus away (another page in front of it),
// makes the change meanwhile, and brings the window to the front again;
// it answers the other page, for the caller to close. Headless pages all
// count as focused unless told otherwise: then a page brought to the front
// takes the focus as a window does.
async function awayWhile(context, page, change) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  const other = await context.newPage();
  await other.bringToFront();
  await page.waitForFunction(() => !document.hasFocus());
  change();
  await page.bringToFront();
  return other;
}

test('an open working-tree diff follows a commit from the window and one the window only hears of', async (t) => {
  const repo = gitRepo(t, { 'a.txt': 'one\n', 'b.txt': 'uno\n' }, { 'a.txt': 'one\ntwo\n', 'b.txt': 'uno\ndos\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await page.getByRole('button', { name: /^Source control/ }).first().click();
  await page.getByRole('heading', { name: 'Source control' }).waitFor();
  for (const p of ['a.txt', 'b.txt']) {
    await page.locator('[data-fk="open:false:' + p + '"]').click();
    await page.waitForFunction((id) => window.TQX.S.active === id, 'g:' + p);
  }
  assert.equal(await side(page, 'g:a.txt', 'orig'), 'one\n');

  // Committed from the window's Source control view.
  await page.getByRole('button', { name: 'Stage a.txt' }).click();
  await page.getByText('Staged \u00B7 1').waitFor();
  const msg = page.getByRole('textbox', { name: 'Commit message' });
  await msg.fill('Second line');
  await page.waitForFunction(() => document.querySelector('[data-fk="commit"]').textContent.includes('Commit 1 file'));
  await msg.press(mod + '+Enter');
  await page.waitForFunction(() => window.TQX.S.tabs.find((x) => x.id === 'g:a.txt').orig.getValue() === 'one\ntwo\n', null, { timeout: scaled(15000) });
  assert.equal(await side(page, 'g:a.txt', 'mod'), 'one\ntwo\n');
  // The tab shown was not switched by the refresh.
  assert.equal(await page.evaluate(() => window.TQX.S.active), 'g:b.txt');

  // Committed by another client: the window hears only git's change event.
  await apiOk(s.srv, 200, 'POST', '/api/studio/git/stage', { paths: ['b.txt'] });
  await apiOk(s.srv, 200, 'POST', '/api/studio/git/commit', { message: 'Dos' });
  await page.waitForFunction(() => window.TQX.S.tabs.find((x) => x.id === 'g:b.txt').orig.getValue() === 'uno\ndos\n', null, { timeout: scaled(15000) });
  cleanConsole(problems);
});

test('a run_checks card counts the commands it lists, also after the checks file changed', async (t) => {
  const repo = gitRepo(t, { 'x.txt': 'x\n', '.torvex/checks.json': JSON.stringify([{ id: 'a', title: 'First', command: 'true' }]) });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await room(page).getByText('Nothing needs you right now').waitFor();
  write(repo, { '.torvex/checks.json': JSON.stringify([{ id: 'a', title: 'First', command: 'true' }, { id: 'b', title: 'Second', command: 'echo second' }]) });
  await ask(s, 'run_checks', {});
  const card = room(page).getByRole('region', { name: /^Approval request: Run/ });
  await card.getByRole('list', { name: 'Commands' }).getByText('$ echo second').waitFor({ timeout: scaled(15000) });
  assert.equal(await card.getByRole('list', { name: 'Commands' }).getByRole('listitem').count(), 2);
  await card.getByText(/^2 checks configured · not run yet/).waitFor();
  cleanConsole(problems);
});

test('the activity feed\'s ages advance on their own, without redrawing the pane or moving focus', async (t) => {
  const repo = gitRepo(t, { 'calc.go': 'package calc\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv, undefined, { before: (p) => p.clock.install() });
  await apiOk(s.srv, 200, 'PUT', '/api/studio/file', { path: 'calc.go', content: 'package calc\n\nfunc One() int { return 1 }\n' });
  const item = room(page).locator('.feed-item', { hasText: 'Saved calc.go' });
  await item.getByText('just now').waitFor();
  // Marks on the feed and on the focused tab tell a redrawn element from one kept.
  await item.evaluate((el) => { el.dataset.kept = '1'; });
  const today = room(page).getByRole('tab', { name: 'Today' });
  await today.focus();
  await page.clock.fastForward(80_000);
  await item.getByText('1m ago').waitFor();
  assert.equal(await item.evaluate((el) => el.dataset.kept), '1');
  assert.equal(await today.evaluate((el) => el === document.activeElement), true);
  await page.clock.fastForward(3 * 60_000);
  await item.getByText('4m ago').waitFor();
  cleanConsole(problems);
});

test('the ages inside the side views\' longer lines advance too: Source control\'s recent commits', async (t) => {
  const repo = gitRepo(t, { 'a.txt': 'one\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv, undefined, { before: (p) => p.clock.install() });
  await page.getByRole('button', { name: /^Source control/ }).first().click();
  await page.getByRole('heading', { name: 'Source control' }).waitFor();
  // The commit was made before the window opened: under a minute ago by
  // the time it shows, however long that took.
  const commit = page.locator('.git-log li').first();
  await commit.getByText(/ · (just now|\d+s ago)$/).waitFor();
  await commit.evaluate((el) => { el.dataset.kept = '1'; });
  await page.clock.fastForward(180_000);
  await commit.getByText(/ · 3m ago$/).waitFor();
  assert.equal(await commit.evaluate((el) => el.dataset.kept), '1');
  cleanConsole(problems);
});

test('git and the files follow a commit in the terminal, a commit outside and a file made on disk', async (t) => {
  const repo = gitRepo(t, { 'notes/todo.md': 'one\n' });
  const s = await program(t, repo);
  const { page, context, problems } = await openWindow(t, s.srv);
  const commits = page.locator('.git-log li');
  const openView = async (name, heading) => {
    await page.getByRole('button', { name }).first().click();
    await page.getByRole('heading', { name: heading }).waitFor();
  };

  // A commit in the program's own terminal shows in Source control when
  // the command ends, with no other step.
  await openView(/^Source control/, 'Source control');
  await commits.first().getByText('Initial').waitFor();
  const screen = page.locator('.term-box:not([hidden]) .xterm-rows');
  await screen.filter({ hasText: /\S/ }).waitFor({ timeout: scaled(15000) });
  await page.locator('.term-box:not([hidden]) .xterm').click();
  await page.keyboard.type('echo two >> notes/todo.md && git commit -qam "From the terminal"\n');
  await commits.first().getByText('From the terminal').waitFor();

  // A commit made outside shows once the view is opened again.
  await openView('Explorer', 'Explorer');
  write(repo, { 'notes/todo.md': 'one\ntwo\nthree\n' });
  gitOut(repo, 'commit', '-qam', 'From outside');
  await openView(/^Source control/, 'Source control');
  await commits.first().getByText('From outside').waitFor();

  // A file made on disk shows in the open Explorer once the window has the
  // focus again (another window held it meanwhile), not before: the read
  // of the view's opening is over first.
  const opened = page.waitForResponse((r) => r.url().includes('/api/workspace/tree'));
  await openView('Explorer', 'Explorer');
  await opened;
  const other = await awayWhile(context, page, () => write(repo, { 'fresh.md': 'new\n' }));
  await page.getByRole('tree', { name: 'Files' }).getByRole('treeitem', { name: /fresh\.md/ }).waitFor();
  await other.close();
  cleanConsole(problems);
});

test('in a window 390 px wide, Source control opened again by keyboard shows a commit made outside, and the Explorer a file made on disk once the window has the focus again', async (t) => {
  const repo = gitRepo(t, { 'notes/todo.md': 'one\n' });
  const s = await program(t, repo);
  const { page, context, problems } = await openWindow(t, s.srv, { width: 390, height: 844 });
  const press = async (fk) => {
    await page.locator(`[data-fk="${fk}"]`).focus();
    await page.keyboard.press('Enter');
  };
  await press('mnav:side');
  await page.waitForFunction(() => document.body.dataset.mview === 'side');
  await press('rail:git');
  const commits = page.locator('.git-log li');
  await commits.first().getByText('Initial').waitFor();

  await press('rail:explorer');
  await page.getByRole('heading', { name: 'Explorer' }).waitFor();
  write(repo, { 'notes/todo.md': 'one\ntwo\n' });
  gitOut(repo, 'commit', '-qam', 'From outside');
  await press('rail:git');
  await commits.first().getByText('From outside').waitFor();
  if (process.env.TORVEX_SHOTS) await page.screenshot({ path: path.join(process.env.TORVEX_SHOTS, 'narrow-git.png') });

  await press('rail:explorer');
  await page.getByRole('heading', { name: 'Explorer' }).waitFor();
  // A click gives the page the window's focus, as a person's would; then
  // another page takes it, and the file is made meanwhile.
  await page.getByRole('heading', { name: 'Explorer' }).click();
  const other = await awayWhile(context, page, () => write(repo, { 'fresh.md': 'new\n' }));
  await page.getByRole('tree', { name: 'Files' }).getByRole('treeitem', { name: /fresh\.md/ }).waitFor();
  if (process.env.TORVEX_SHOTS) await page.screenshot({ path: path.join(process.env.TORVEX_SHOTS, 'narrow-tree.png') });
  await other.close();
  cleanConsole(problems);
});

// The window from the keyboard: the first focus and Escape on the first-run
// greeting, the keys of the terminal and of Search, the branch named by its
// name, a Control Room title that keeps its focus through re-renders, a
// failed first load whose Retry stays to be pressed, and a file opened from
// the palette that takes the keys typed next, and Ctrl+K taken from the code
// editor before it can start a chord of its own.

import test from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from '../blackbox/harness.mjs';
import { cleanConsole, mod } from './browser.mjs';
import { gitRepo, gitOut, program, openWindow } from './fixture.mjs';

const fk = (page) => page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-fk'));

test('first run: the greeting takes the first focus and Escape dismisses it; the branch shows by name, the hash only when detached; Ctrl+Shift+F and Ctrl+Shift+` work', async (t) => {
  const repo = gitRepo(t, { 'a.txt': 'needle\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv, undefined, { first: true });
  await page.getByRole('heading', { name: /^G’day/ }).waitFor();
  await waitFor(async () => (await fk(page)) === 'empty:open', 'the greeting’s “Open file…” focused at start-up', 15000);

  const head = (await gitOut(repo, 'rev-parse', '--short=7', 'HEAD')).trim();
  const top = page.getByRole('banner');
  const status = page.getByRole('contentinfo');
  await top.getByRole('button', { name: 'main' }).waitFor();
  await status.locator('.st-branch', { hasText: 'main' }).waitFor();
  await page.locator('.eempty').getByText('main', { exact: true }).waitFor();
  for (const where of [top, status, page.locator('.eempty')]) assert.equal(await where.getByText(head).count(), 0, 'no commit hash while on a branch');

  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: 'Ready when you are' }).waitFor();
  assert.equal(await fk(page), 'empty:open');
  assert.notEqual(await page.evaluate(() => localStorage.getItem('tqx.greeted')), null);

  await page.keyboard.press('Control+Shift+F');
  await waitFor(async () => (await fk(page)) === 'search:q', 'the Search input focused');
  const sessions = page.getByRole('group', { name: 'Terminal sessions' });
  await sessions.getByRole('button', { name: /^[\w.-]+ · workspace/ }).waitFor();
  await page.keyboard.press('Control+Shift+`');
  await sessions.getByRole('button', { name: /^shell 2/ }).waitFor();

  gitOut(repo, 'checkout', '-q', '--detach');
  await page.evaluate(() => window.TQX.emit('reloadfs'));
  await top.getByRole('button', { name: head }).waitFor();
  await status.locator('.st-branch', { hasText: head }).waitFor();
  cleanConsole(problems);
});

test('the Control Room title keeps its focus through re-renders without being focused again', async (t) => {
  const s = await program(t, gitRepo(t, { 'a.txt': 'a\n' }));
  const { page, problems } = await openWindow(t, s.srv);
  const title = page.getByRole('complementary', { name: 'MR² Control Room' }).getByRole('heading', { name: 'Control Room' });
  await title.focus();
  const moves = await page.evaluate(() => {
    const el = document.activeElement;
    let n = 0;
    document.addEventListener('focusin', () => { n += 1; }, true);
    for (let i = 0; i < 20; i++) window.TQX.emit('pane', 'all', 'waits', 'checks');
    return { n, same: document.activeElement === el };
  });
  assert.deepEqual(moves, { n: 0, same: true });
  cleanConsole(problems);
});

test('a failed first load keeps its panel and Retry until a load succeeds', async (t) => {
  const s = await program(t, gitRepo(t, { 'a.txt': 'a\n' }));
  let plans = 0;
  let refuse = true;
  const { page, problems } = await openWindow(t, s.srv, undefined, {
    before: (p) => p.route('**/api/plans', (route) => {
      plans += 1;
      return refuse ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"plans are broken"}' }) : route.continue();
    }),
  });
  const panel = page.getByRole('alert').filter({ hasText: 'Couldn’t load the workspace' });
  await panel.getByText('plans are broken').waitFor();
  // The editor has rendered; the start-up's failed reads were the stream's
  // first reload, so nothing reloads by itself.
  await page.waitForFunction(() => document.body && window.TQX && window.TQX.ED.ED.state !== 'loading');
  assert.equal(plans, 1);
  await page.evaluate(() => window.TQX.emit('all', 'tabs', 'git'));
  assert.equal(await panel.isVisible(), true);
  refuse = false;
  await panel.getByRole('button', { name: 'Retry' }).click();
  await panel.waitFor({ state: 'detached' });
  await page.getByRole('heading', { name: 'Ready when you are' }).waitFor();
  cleanConsole(problems, [[500, '/api/plans']]);
});

test('a file opened from the palette takes the keys typed next; Escape hands focus back to the commit message', async (t) => {
  const repo = gitRepo(t, { 'notes/a.md': 'alpha\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await page.getByRole('button', { name: /^Source control/ }).first().click();
  const message = page.getByRole('textbox', { name: 'Commit message' });
  const combo = page.getByRole('combobox', { name: 'Command palette' });
  const palette = page.getByRole('dialog', { name: 'Command palette' });

  // Escape: the palette closes and the commit message has the focus again.
  await message.click();
  await page.keyboard.press(mod + '+k');
  await combo.waitFor();
  await page.keyboard.press('Escape');
  await palette.waitFor({ state: 'detached' });
  await waitFor(() => message.evaluate((el) => el === document.activeElement), 'the commit message focused again after Escape');

  // Enter on a file: the file is the active tab and its editor has the focus,
  // so what is typed next goes into the file, none of it into the message.
  await message.click();
  await page.keyboard.press(mod + '+k');
  await combo.fill('notes/a.md');
  await combo.press('Enter');
  await palette.waitFor({ state: 'detached' });
  await page.waitForFunction(() => window.TQX.S.active === 'f:notes/a.md');
  await waitFor(() => page.evaluate(() => !!document.activeElement && !!document.activeElement.closest('.elayer-code')),
    'the opened file’s editor focused');
  await page.keyboard.type('typed ');
  await page.waitForFunction(() => {
    const tab = window.TQX.S.tabs.find((x) => x.id === 'f:notes/a.md');
    return tab && tab.model && tab.model.getValue() === 'typed alpha\n';
  });
  assert.equal(await message.inputValue(), '');
  cleanConsole(problems);
});

test('Ctrl+K in the code editor opens the palette and starts none of the editor’s own chords', async (t) => {
  const repo = gitRepo(t, { 'calc.go': 'package calc\n\nfunc Add(a, b int) int {\n\treturn a + b\n}\n', 'notes/a.md': 'alpha\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  const combo = page.getByRole('combobox', { name: 'Command palette' });
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  const tab = (id) => page.evaluate((x) => {
    const found = window.TQX.S.tabs.find((y) => y.id === x);
    return found && found.model ? { text: found.model.getValue(), dirty: !!found.dirty } : null;
  }, id);
  const openFile = async (name) => {
    await page.keyboard.press(mod + '+k');
    await combo.fill(name);
    await combo.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await page.waitForFunction((id) => window.TQX.S.active === id, 'f:' + name);
    await waitFor(() => page.evaluate(() => !!document.activeElement && !!document.activeElement.closest('.elayer-code')),
      `the editor of ${name} focused`);
  };

  await openFile('calc.go');
  // The caret on the return line, then Ctrl+K from inside the editor: had
  // the editor taken it as the first key of a chord, Ctrl+C next would
  // comment the line out (Ctrl+K Ctrl+C).
  await page.keyboard.press(mod + '+End');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press(mod + '+k');
  await combo.waitFor();
  await page.keyboard.press('Escape');
  await palette.waitFor({ state: 'detached' });
  await page.keyboard.press(mod + '+c');
  assert.deepEqual(await tab('f:calc.go'), { text: 'package calc\n\nfunc Add(a, b int) int {\n\treturn a + b\n}\n', dirty: false });

  // Ctrl+K from the editor, a file chosen with Enter: the next letter typed
  // reaches the file, none is swallowed as a chord's second key.
  await openFile('notes/a.md');
  await page.keyboard.type('x');
  await page.waitForFunction(() => {
    const found = window.TQX.S.tabs.find((y) => y.id === 'f:notes/a.md');
    return found && found.model && found.model.getValue() === 'xalpha\n';
  });
  cleanConsole(problems);
});

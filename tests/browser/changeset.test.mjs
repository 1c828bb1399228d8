// Change-set review against the real program on a fixture git repository:
// three files reviewed in the drawer, one left out with a note, the rest
// applied, verified by the checks the agent asks to run, and committed from
// the commit review; and the stale case, shown in the file's diff tab.

import test from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, api, scaled } from '../blackbox/harness.mjs';
import { cleanConsole, mod } from './browser.mjs';
import { calls } from '../blackbox/gemini_server.mjs';
import { gitRepo, program, ask, openWindow, read, write, gitOut } from './fixture.mjs';

const FILES = {
  'a.txt': 'alpha\n', 'b.txt': 'beta\n', 'c.txt': 'gamma\n', 'd.txt': 'delta\n',
  '.torvex/checks.json': JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]),
};

const EDITS = {
  title: 'Capitalise the greek letters',
  why: 'Names read better capitalised',
  edits: [
    { path: 'a.txt', old_string: 'alpha', new_string: 'Alpha', why: 'first letter' },
    { path: 'b.txt', old_string: 'beta', new_string: 'Beta', why: 'second letter' },
    { path: 'c.txt', old_string: 'gamma', new_string: 'Gamma', why: 'third letter' },
  ],
};

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

async function review(page) {
  // The card's button names the change set's title; the drawer is named by its heading, the tool title.
  await room(page).getByRole('button', { name: /^Review Capitalise/ }).click();
  const drawer = page.getByRole('dialog', { name: /^Change 3 files: Capitalise/ });
  await drawer.getByRole('list', { name: 'Files in this change set' }).waitFor();
  return drawer;
}

// proposed opens the window on repo and has the agent propose EDITS, whose
// review drawer it answers open.
async function proposed(t, repo) {
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await ask(s, 'propose_change_set', EDITS);
  return { repo, s, page, problems, drawer: await review(page) };
}

test('a change set of three files: two accepted, one left out with a note, applied, verified and committed', async (t) => {
  const repo = gitRepo(t, FILES, { 'd.txt': 'Delta\n' });
  gitOut(repo, 'add', 'd.txt');
  const { s, page, problems, drawer } = await proposed(t, repo);

  // Nothing picked: the primary writes every file; the other apply button
  // cannot act and says why.
  await drawer.getByRole('button', { name: 'Approve all 3' }).waitFor();
  const inert = drawer.getByRole('button', { name: 'Apply accepted' });
  assert.equal(await inert.getAttribute('aria-disabled'), 'true');
  await drawer.getByText('Accept or reject files to apply only some of them.').waitFor();

  const decide = (path) => drawer.getByRole('group', { name: 'Decide ' + path });
  await decide('a.txt').getByRole('button', { name: /^Accept/ }).click();
  // A second press returns the file to undecided.
  await decide('a.txt').getByRole('button', { name: /^Accept/ }).click();
  await drawer.getByText('0 accepted · 0 rejected · 3 to decide.').waitFor();
  await decide('a.txt').getByRole('button', { name: /^Accept/ }).click();
  await decide('b.txt').getByRole('button', { name: /^Accept/ }).click();
  await decide('c.txt').getByRole('button', { name: /^Reject/ }).click();
  await drawer.getByText('2 accepted · 1 rejected · 0 to decide. Only the 2 accepted files will be written.').waitFor();
  await drawer.getByRole('textbox', { name: 'Note' }).fill('c.txt stays lower-case');

  const sent = page.waitForRequest((r) => r.url().includes('/resolve') && r.method() === 'POST');
  await drawer.getByRole('button', { name: 'Apply 2 accepted' }).click();
  const body = (await sent).postDataJSON();
  assert.equal(body.behavior, 'allow');
  assert.deepEqual(JSON.parse(body.answer), { accept: ['a.txt', 'b.txt'], reject: ['c.txt'], note: 'c.txt stays lower-case' });

  await page.locator('.toast', { hasText: 'Changed 2 of 3 files' }).waitFor();
  assert.deepEqual(['a.txt', 'b.txt', 'c.txt'].map((p) => read(repo, p)), ['Alpha\n', 'Beta\n', 'gamma\n']);
  const card = room(page).getByRole('region', { name: 'Change set: Capitalise the greek letters' });
  await card.getByText('Applied · not verified yet').waitFor();
  await card.getByText('Not applied · rejected').waitFor();

  // Run checks asks the agent, whose run is an approval of its own.
  s.vertex.script(calls({ name: 'run_checks', args: {} }));
  await card.getByRole('button', { name: 'Run checks' }).click();
  await room(page).getByRole('button', { name: /^Review Run the checks/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Approve' }).click();
  await card.getByText('Verified · 1 of 1 checks passed').waitFor({ timeout: scaled(20000) });

  await card.getByRole('button', { name: 'Review commit…' }).click();
  const commit = page.getByRole('dialog', { name: 'Capitalise the greek letters' });
  const message = commit.getByRole('textbox', { name: 'Commit message' });
  assert.equal(await message.inputValue(),
    'Capitalise the greek letters\n\nNames read better capitalised\n\n- a.txt (+1 −1)\n- b.txt (+1 −1)\n\nChecks: 1 of 1 passed.');
  // A file git already has staged goes into the same commit, and says so.
  await commit.getByText('already staged · included').waitFor();
  await message.fill('  ');
  await commit.getByRole('button', { name: 'Commit 3 files' }).click();
  await commit.getByText('Write a commit message first.').waitFor();
  await message.fill('Capitalise alpha and beta');
  await commit.getByRole('button', { name: 'Commit 3 files' }).click();
  await page.locator('.toast', { hasText: /^Committed 3 files · [0-9a-f]{7,} · local only, nothing pushed$/ }).waitFor();
  await card.getByText(/^Committed · [0-9a-f]{7,}$/).waitFor();
  assert.equal(gitOut(repo, 'log', '-1', '--format=%s').trim(), 'Capitalise alpha and beta');
  assert.deepEqual(gitOut(repo, 'show', '--name-only', '--format=', 'HEAD').trim().split('\n').sort(), ['a.txt', 'b.txt', 'd.txt']);
  assert.equal(gitOut(repo, 'status', '--porcelain').trim(), '');
  cleanConsole(problems);
});

test('a change set whose file changed after it was proposed: the others apply and that file\'s tab says it was not applied', async (t) => {
  const { repo, s, page, problems, drawer } = await proposed(t, gitRepo(t, FILES));
  await drawer.getByRole('listitem').filter({ hasText: 'c.txt' }).getByRole('button', { name: 'Open in editor' }).click();
  // The editor column is under 720 px here: the tab's note and actions stand
  // in the proposed-edit row.
  const editor = page.getByRole('group', { name: 'Proposed edit' });
  await editor.getByText('Change set · file 3 of 3 · waiting for you').waitFor();
  await page.locator('.elayer-diff .agent-note', { hasText: 'third letter' }).waitFor();
  write(repo, { 'c.txt': 'GAMMA, changed by hand\n' });
  await editor.getByRole('button', { name: 'Approve all 3' }).click();
  await page.locator('.toast', { hasText: 'Changed 2 of 3 files · 1 not applied, changed after it was proposed' }).waitFor();
  await editor.getByText('Not applied · file changed').waitFor();
  assert.deepEqual(['a.txt', 'b.txt', 'c.txt'].map((p) => read(repo, p)), ['Alpha\n', 'Beta\n', 'GAMMA, changed by hand\n']);
  const card = room(page).getByRole('region', { name: 'Change set: Capitalise the greek letters' });
  await card.getByText('2 of 3 files applied ·').waitFor();
  await card.getByText('Not applied · file changed').waitFor();
  // The record survives a reload: the window still offers Run checks.
  await page.reload();
  await card.getByRole('button', { name: 'Run checks' }).waitFor();
  const waits = await api(s.srv, 'GET', '/api/waits');
  assert.equal(waits.text.trim(), '[]');
  cleanConsole(problems);
});

test('the commit review tells what is committed: a file changed on disk after it was applied shows its real counts and is marked', async (t) => {
  const { repo, s, page, problems, drawer } = await proposed(t, gitRepo(t, FILES));
  await drawer.getByRole('button', { name: 'Approve all 3' }).click();
  await page.locator('.toast', { hasText: 'Changed 3 of 3 files' }).waitFor();
  const card = room(page).getByRole('region', { name: 'Change set: Capitalise the greek letters' });
  s.vertex.script(calls({ name: 'run_checks', args: {} }));
  await card.getByRole('button', { name: 'Run checks' }).click();
  await room(page).getByRole('button', { name: /^Review Run the checks/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Approve' }).click();
  await card.getByText('Verified · 1 of 1 checks passed').waitFor({ timeout: scaled(20000) });

  // Three lines nobody reviewed, written by hand after the change set. The
  // run verified the text before them: once the window sees the change,
  // the set is no longer verified until the checks run again.
  write(repo, { 'a.txt': 'Alpha\none\ntwo\nthree\n' });
  await page.evaluate(() => window.TQX.loadAll());
  await card.getByText('Applied · not verified yet').waitFor();
  s.vertex.script(calls({ name: 'run_checks', args: {} }));
  await card.getByRole('button', { name: 'Run checks' }).click();
  await room(page).getByRole('button', { name: /^Review Run the checks/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Approve' }).click();
  await card.getByText('Verified · 1 of 1 checks passed').waitFor({ timeout: scaled(20000) });
  await card.getByRole('button', { name: 'Review commit…' }).click();
  const commit = page.getByRole('dialog', { name: 'Capitalise the greek letters' });
  const message = commit.getByRole('textbox', { name: 'Commit message' });
  await message.waitFor();
  assert.equal(await message.inputValue(),
    'Capitalise the greek letters\n\nNames read better capitalised\n\n- a.txt (+4 −1)\n- b.txt (+1 −1)\n- c.txt (+1 −1)\n\nChecks: 1 of 1 passed.');
  const rows = (await commit.locator('.cs-follow-files li').allInnerTexts()).map((x) => x.replace(/\s+/g, ' ').trim());
  assert.equal(rows.length, 3);
  assert.match(rows[0], /^a\.txt \+4 −1 ?changed since applied · not reviewed$/);
  assert.deepEqual(rows.slice(1), ['b.txt +1 −1', 'c.txt +1 −1']);
  // The message box: eight rows in code type.
  const box = await message.evaluate((el) => {
    const cs = getComputedStyle(el);
    return { height: el.clientHeight, line: parseFloat(cs.lineHeight), font: cs.fontFamily, rows: el.rows };
  });
  assert.equal(box.rows, 8);
  assert.ok(box.height >= 8 * box.line, `the message box is ${box.height} px high for 8 rows of ${box.line} px`);
  assert.match(box.font, /Mono/);
  if (process.env.TORVEX_SHOTS) await page.screenshot({ path: process.env.TORVEX_SHOTS + '/commit-review-changed.png' });

  // The same paths are staged, so the commit holds what the review now says.
  await message.press(mod + '+Enter');
  await card.getByText(/^Committed · [0-9a-f]{7,}$/).waitFor();
  assert.equal(gitOut(repo, 'show', 'HEAD:a.txt'), 'Alpha\none\ntwo\nthree\n');
  assert.match(gitOut(repo, 'log', '-1', '--format=%B'), /- a\.txt \(\+4 −1\)/);
  cleanConsole(problems);
});

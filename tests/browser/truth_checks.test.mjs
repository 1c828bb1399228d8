// What the window says of the acceptance checks is what ran: each check of
// a run_checks request as its own line, whole and counted as configured;
// a run over uncommitted changes named so; a run from before the latest
// changes claiming no pass; a change set verified only by a run that
// found its files there; and default checks that stand in for a checks file
// the program could not use, with the reason.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { api, apiOk, authed, request, scaled, waitFor } from '../blackbox/harness.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, gitOut, program, ask, openWindow, write } from './fixture.mjs';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

// A check holding "&&", "||" and a run of spaces: joined to the next check
// with " && " it reads to a shell as something else than the two that run.
const FIRST = "grep -q 'return a + b' calc.go && echo 'PASS TestAdd' || { echo '    calc_test.go:7'; exit 1; }";
const CHECKS = JSON.stringify([
  { id: 'add', title: 'Add works', command: FIRST },
  { id: 'ws', title: 'Whitespace', command: 'git diff --check' },
]);
const BUGGY = 'package calc\n\nfunc Add(a, b int) int { return a - b }\n';
const FIXED = 'package calc\n\nfunc Add(a, b int) int { return a + b }\n';

// A region's text as drawn: runs of spaces collapse here unless kept.
const drawn = (loc) => loc.evaluate((el) => el.innerText);

async function runDone(page) {
  await page.waitForFunction(() => window.TQX.S.checks && window.TQX.S.checks.id && window.TQX.S.checks.done, null, { timeout: scaled(30000) });
}

test('a run_checks request shows each check on its own line, its spaces kept, and counts what is configured', async (t) => {
  const repo = gitRepo(t, { 'calc.go': FIXED, '.torvex/checks.json': CHECKS });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  // Before any run nothing passed: the tile says so.
  const tile = room(page).locator('[data-fk="stat:checks"]');
  await tile.getByText('Checks not run yet').waitFor();
  assert.doesNotMatch(await drawn(tile), /0\s*of\s*2/);

  await ask(s, 'run_checks', {});
  const card = room(page).getByRole('region', { name: /^Approval request: Run the checks/ });
  const cmds = card.getByRole('list', { name: 'Commands' });
  await cmds.waitFor({ timeout: scaled(15000) });
  assert.deepEqual(await cmds.getByRole('listitem').allInnerTexts(), ['$ ' + FIRST, '$ git diff --check']);
  await card.getByText(/^2 checks configured · not run yet/).waitFor();
  const checks = room(page).getByRole('region', { name: 'Verify after edit' });
  await checks.getByText('Asked to run 2 checks', { exact: false }).waitFor();
  assert.deepEqual(await checks.getByRole('list', { name: 'Commands' }).getByRole('listitem').allInnerTexts(), ['$ ' + FIRST, '$ git diff --check']);
  assert.doesNotMatch(await drawn(checks), /git diff --check.*&&|\|\| \{[^}]*\} &&/s);

  await card.getByRole('button', { name: /^Review/ }).click();
  const drawer = page.getByRole('dialog', { name: 'Run the checks' });
  const lines = drawer.getByRole('list', { name: 'Commands' }).getByRole('listitem');
  await lines.first().waitFor();
  assert.deepEqual(await lines.allInnerTexts(), [FIRST, 'git diff --check']);
  await drawer.getByText(/It runs the project's checks \(2 commands, each on its own, listed below\)/).waitFor();
  assert.doesNotMatch(await drawn(drawer), /exit 1; \} && git diff/);
  await drawer.getByRole('button', { name: 'Deny' }).click();
  await page.waitForFunction(() => !window.TQX.S.waits.length, null, { timeout: scaled(15000) });
  cleanConsole(problems);
});

test('a run over uncommitted changes says so, and once files change its passes are out of date everywhere', async (t) => {
  // HEAD still holds the bug; the fix is only in the working tree.
  const repo = gitRepo(t, { 'calc.go': BUGGY, '.torvex/checks.json': CHECKS }, { 'calc.go': FIXED });
  const head = gitOut(repo, 'rev-parse', '--short', 'HEAD').trim();
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await apiOk(s.srv, 202, 'POST', '/api/studio/checks/run');
  await runDone(page);
  const checks = room(page).getByRole('region', { name: 'Verify after edit' });
  await checks.getByText('2 of 2 checks passed', { exact: false }).waitFor();
  assert.match(await drawn(checks), new RegExp('on uncommitted changes over ' + head));
  await room(page).locator('[data-fk="stat:checks"]').click();
  const panel = page.locator('.chk-sum');
  await panel.waitFor();
  assert.match(await drawn(panel), new RegExp('Run by .* on uncommitted changes over ' + head));
  const tab = page.locator('[data-fk="btab:checks"]');
  await tab.getByText('2/2').waitFor();
  // Each check's command as it runs, its spaces kept.
  assert.match(await drawn(page.locator('[data-fk="chk:add"]')), /'    calc_test\.go:7'/);

  // The bug back in the working tree (as an undo would put it): the run
  // says nothing of the code now.
  await apiOk(s.srv, 200, 'PUT', '/api/studio/file', { path: 'calc.go', content: BUGGY });
  await page.waitForFunction(() => window.TQX.S.checks && window.TQX.S.checks.stale, null, { timeout: scaled(15000) });
  await tab.getByText('out of date').waitFor();
  assert.doesNotMatch(await drawn(tab), /2\/2/);
  const rows = page.locator('.chk-rows');
  await rows.getByText('Passed before the latest changes').first().waitFor();
  assert.equal(await rows.locator('.pill-success').count(), 0, 'no green pill under an out-of-date run');
  cleanConsole(problems);
});

test('a checks file that is not used says why on the tile, the Checks panel and the checks card', async (t) => {
  const repo = gitRepo(t, { 'calc.go': FIXED, '.torvex/checks.json': '[{"id": "add", "command": "true"},]' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  const why = /^Using the default checks: \.torvex\/checks\.json is not valid JSON: \[json\.exception\.parse_error\.101\] parse error at line 1, column \d+: syntax error/;
  // Before any run: the tile, and the Checks panel it opens.
  const tile = room(page).locator('[data-fk="stat:checks"]');
  await tile.getByText('checks.json not read').waitFor();
  assert.match(await tile.locator('.tile-note').getAttribute('title'), /^\.torvex\/checks\.json is not valid JSON: /);
  await tile.click();
  const panelNote = page.locator('.list-view .cc-file');
  await panelNote.waitFor();
  assert.match(await drawn(panelNote), why);
  assert.equal(await page.locator('[data-fk="chk:status"]').count(), 1, 'the default check is what is listed');

  // A run of the defaults: its card says so.
  await apiOk(s.srv, 202, 'POST', '/api/studio/checks/run');
  await runDone(page);
  const card = room(page).getByRole('region', { name: 'Verify after edit' });
  await card.getByText('1 of 1 check passed', { exact: false }).waitFor();
  assert.match(await drawn(card.locator('.cc-file')), why);
  assert.match(await drawn(page.getByRole('region', { name: 'Last checks run' }).locator('.cc-file')), why);

  // Once the file is used, a new run says nothing of it.
  write(repo, { '.torvex/checks.json': JSON.stringify([{ id: 'add', title: 'Add works', command: 'true' }]) });
  await apiOk(s.srv, 202, 'POST', '/api/studio/checks/run');
  await page.waitForFunction(() => window.TQX.S.checks && window.TQX.S.checks.done && window.TQX.S.checks.checks[0].id === 'add', null, { timeout: scaled(30000) });
  await card.getByText('1 of 1 check passed', { exact: false }).waitFor();
  assert.equal(await page.locator('.cc-file').count(), 0);
  assert.equal(await tile.locator('.tile-note').count(), 0);
  cleanConsole(problems);
});

test('a change set reverted before a run is not verified by it', async (t) => {
  const repo = gitRepo(t, { 'calc.go': BUGGY, '.torvex/checks.json': JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]) });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await ask(s, 'propose_change_set', {
    title: 'Fix Add',
    why: 'Add subtracted',
    edits: [
      { path: 'calc.go', old_string: 'a - b', new_string: 'a + b', why: 'the fix' },
      { path: 'CHANGELOG.md', old_string: '', new_string: '# Changes\n\n- Add adds\n', why: 'note it' },
    ],
  });
  await room(page).getByRole('button', { name: /^Review Fix Add/ }).click();
  const drawer = page.getByRole('dialog', { name: /^Change 2 files: Fix Add/ });
  await drawer.getByRole('button', { name: 'Approve all 2' }).click();
  const card = room(page).getByRole('region', { name: 'Change set: Fix Add' });
  await card.getByText('Applied · not verified yet').waitFor({ timeout: scaled(15000) });

  // Reverted behind the window's back: no event tells it.
  gitOut(repo, 'checkout', '--', 'calc.go');
  fs.rmSync(path.join(repo, 'CHANGELOG.md'));
  const res = await api(s.srv, 'POST', '/api/studio/checks/run');
  assert.equal(res.status, 202, res.text);
  await runDone(page);
  await room(page).getByRole('region', { name: 'Verify after edit' }).getByText('1 of 1 check passed', { exact: false }).waitFor();
  await card.getByText('Applied · not verified yet').waitFor();
  assert.doesNotMatch(await drawn(card), /Verified/);
  cleanConsole(problems);
});

test('the recap shows a command that ran with its spaces kept', async (t) => {
  const repo = gitRepo(t, { 'calc.go': FIXED });
  const s = await program(t, repo);
  // The window is open first: the program ends a run that no window watches.
  const { page, problems } = await openWindow(t, s.srv);
  const started = await request(s.srv.port, {
    method: 'POST', path: '/api/hunt/start', headers: authed(s.srv.token, { 'Content-Type': 'application/json' }), body: JSON.stringify({ minutes: 15 }),
  });
  assert.equal(started.status, 200, started.body);
  await page.getByRole('region', { name: 'Honey Torvex Mode is on' }).waitFor();
  const command = "echo 'PASS TestAdd' || echo '    calc_test.go:7'";
  await ask(s, 'bash', { command });
  // Not one the mode can tell is read-only: it asks, and a person approves.
  await room(page).getByRole('button', { name: /^Review Run a shell command/ }).click({ timeout: scaled(15000) });
  await page.getByRole('dialog', { name: 'Run a shell command' }).getByRole('button', { name: 'Approve' }).click();
  await waitFor(async () => ((await apiOk(s.srv, 200, 'GET', '/api/hunt')).batch.ran || []).length === 1, 'the approved command to run', 20000);
  await page.keyboard.press('Shift+Escape');
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.getByText('What ran 1 command').waitFor();
  assert.match(await drawn(recap.locator('.hqv-ran li')), /'    calc_test\.go:7'/);
  cleanConsole(problems);
});


// Honey Torvex Mode in the window against the real program: the dialog and
// its hold, the band counting down under the page's controlled clock, an
// action the mode approved and one that still asked, the recap with Keep,
// with Undo of the agent's writes (a file changed since is left, an open tab
// re-read, the change set marked undone), and the
// recap that a reload during a run brings.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { api, apiOk, authed, request, start, waitFor } from '../blackbox/harness.mjs';
import { answer, startChatServer, toolCalls } from '../blackbox/chat_server.mjs';
import { openBrowser, cleanConsole, workbench } from './browser.mjs';
import { gitRepo, program, ask, openWindow, read, BOT, THREAD } from './fixture.mjs';

const ZONE = 'Australia/Brisbane'; // AEST all year: no daylight saving
const CLOCK = new Date('2026-06-01T02:00:00Z');

async function signedIn(t, srv, { clock = true, reducedMotion } = {}) {
  const b = await openBrowser(t, { timezoneId: ZONE, locale: 'en-AU', reducedMotion });
  if (clock) await b.page.clock.install({ time: CLOCK });
  await b.page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(b.page);
  await b.page.locator('[data-fk="top:hunt"]').waitFor();
  return b;
}

// hhmm writes a server time as the recap must: two-digit 24-hour time in the
// page's zone.
const hhmm = (iso) => new Intl.DateTimeFormat('en-AU', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZone: ZONE }).format(new Date(iso));

// startMode starts the mode through its route, which takes JSON only.
async function startMode(srv, minutes) {
  const res = await request(srv.port, {
    method: 'POST', path: '/api/hunt/start', headers: authed(srv.token, { 'Content-Type': 'application/json' }), body: JSON.stringify({ minutes }),
  });
  assert.equal(res.status, 200, res.body);
}

// pauseSoon stops the page's clock a moment ahead of the page's present.
// On a loaded machine that moment may pass before the pause arrives, which
// the clock refuses as going back; then it tries again from the new present.
async function pauseSoon(page) {
  for (let tries = 1; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(new Date(now + 200));
      return;
    } catch (err) {
      if (tries >= 10 || !/to the past/.test(String(err && err.message))) throw err;
    }
  }
}

const focusKey = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.fk);
const live = (page, text) => page.waitForFunction((want) => {
  const el = document.querySelector('.hqv-live');
  return el && el.textContent === want;
}, text);

// codeShows waits until the editor's visible code holds `has` and not `lacks`.
const codeShows = (page, has, lacks = null) => page.waitForFunction(([want, not]) => {
  const el = document.querySelector('.elayer-code:not([hidden]) .view-lines');
  const text = el ? el.innerText.replace(/\u00a0/g, ' ') : '';
  return text.includes(want) && (not === null || !text.includes(not));
}, [has, lacks]);

const SIMULATED = ['-driver', 'gemini', '-gemini-simulate', 'code', '-gemini-project', 'demo'];

test('the mode starts for the chosen length, counts down with the clock, shows what it skipped and what asked, and Keep ends the recap', async (t) => {
  const srv = await start(t, { args: SIMULATED });
  const { page, problems } = await signedIn(t, srv);

  await page.getByRole('button', { name: 'Honey Torvex Mode\u2026' }).click();
  const dialog = page.getByRole('dialog', { name: 'Honey Torvex Mode' });
  await dialog.waitFor();
  // The default length has focus, never the enabling control.
  assert.equal(await focusKey(page), 'hqv:dur:30');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focusKey(page), 'hqv:dur:15');
  assert.equal(await dialog.getByRole('radio', { name: '15 min' }).getAttribute('aria-checked'), 'true');
  await page.keyboard.press('Enter');
  await page.locator('[data-fk="hqv:hold"]').focus();
  await page.keyboard.press('Enter');
  assert.equal((await apiOk(srv, 200, 'GET', '/api/hunt')).on, false, 'Enter enabled the mode');

  // A hold released at 1.9 s on the page's clock sends nothing and re-arms.
  const starts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/hunt/start')) starts.push(r.url()); });
  await pauseSoon(page);
  await page.keyboard.down(' ');
  await page.clock.runFor(1900);
  await dialog.getByRole('button', { name: /Keep holding/ }).waitFor();
  await page.keyboard.up(' ');
  await dialog.getByRole('button', { name: /^Hold to enable/ }).waitFor();
  assert.deepEqual(starts, []);
  await page.keyboard.down(' ');
  await page.clock.runFor(2100);
  await page.clock.resume();
  const band = page.getByRole('region', { name: 'Honey Torvex Mode is on' });
  await band.waitFor();
  await page.keyboard.up(' ');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await focusKey(page), 'hqv:stop');
  const st = await apiOk(srv, 200, 'GET', '/api/hunt');
  assert.equal(st.on, true, 'releasing Space on Stop now stopped the mode');
  assert.equal(st.minutes, 15);
  assert.equal(starts.length, 1);
  await live(page, 'Honey Torvex Mode on for workspace. 15 minutes. Stop now is in the top bar. Shortcut Shift Escape.');
  assert.equal(await page.locator('[data-fk="top:hunt"]').getAttribute('aria-label'), 'Honey Torvex Mode is on: go to Stop now');

  // The page's clock stands still; the band moves only with it.
  await pauseSoon(page);
  const clockText = () => band.locator('.hqv-clock').textContent();
  const first = await clockText();
  assert.match(first, /^1[45]:[0-5]\d$/);
  const secs = (mmss) => Number(mmss.slice(0, 2)) * 60 + Number(mmss.slice(3));
  await page.clock.fastForward(60_000);
  assert.equal(secs(await clockText()), secs(first) - 60);
  assert.equal(await page.getByRole('contentinfo').locator('.st-hunt-text').textContent(), 'Honey Torvex \u00B7 ' + (await clockText()) + ' left');
  await page.clock.fastForward((secs(first) - 60 - 5 * 60 + 1) * 1000);
  await page.clock.runFor(100);
  await live(page, 'Honey Torvex Mode. 5 minutes left.');
  const atFive = secs(await clockText());
  assert.ok(atFive <= 300 && atFive >= 298, String(atFive));
  await page.clock.resume();

  // The scripted model's listing passes on its own; its push still asks.
  const room = page.getByRole('region', { name: 'Honey Torvex Mode', exact: true });
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content: 'list the files' });
  await room.getByRole('list', { name: 'Hunt activity' }).getByText('Skipped').waitFor();
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content: 'push it' });
  await room.getByText('1 skipped so far. 1 action still needs you.').waitFor();
  await room.getByRole('list', { name: 'Hunt activity' }).getByText('Waiting').waitFor();

  // Shift+Escape stops it from anywhere; the recap opens and Escape does nothing.
  await page.locator('[data-fk="top:bell"]').focus();
  await page.keyboard.press('Shift+Escape');
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.waitFor();
  await band.waitFor({ state: 'detached' });
  assert.equal(await focusKey(page), 'hqvr:head');
  const batch = (await apiOk(srv, 200, 'GET', '/api/hunt')).batch;
  assert.equal(batch.reason, 'stopped');
  assert.equal(await recap.locator('#hqvr-sum').textContent(),
    `Stopped by you \u00B7 1 minute on workspace \u00B7 ${hhmm(batch.startedAt)}\u2013${hhmm(batch.endedAt)} AEST`);
  await recap.getByText('What ran 1 command').waitFor();
  await recap.getByText('Still asked \u00B7 not decided').waitFor();
  assert.equal(await recap.getByRole('button', { name: 'Undo this batch' }).count(), 0);
  assert.match(await recap.locator('.hqv-hint').textContent(), /^Files changed by commands .* Keep doesn’t approve anything still waiting; it stays in your approvals\./);
  await page.keyboard.press('Escape');
  assert.equal(await recap.isVisible(), true);
  assert.equal((await apiOk(srv, 200, 'GET', '/api/hunt')).recap, true);

  await page.keyboard.press('Control+Enter');
  await recap.waitFor({ state: 'detached' });
  await page.getByRole('status').filter({ hasText: 'Kept the batch \u00B7 0 files stay as they are' }).waitFor();
  const kept = page.getByRole('region', { name: 'Honey Torvex batch' });
  await kept.getByRole('heading', { name: 'Kept \u00B7 0 files changed' }).waitFor();
  assert.equal((await apiOk(srv, 200, 'GET', '/api/hunt')).batch.decision, 'kept');
  await waitFor(() => page.evaluate(() => document.activeElement.dataset.fk === 'hqv:room'), 'focus on the Room card');
  cleanConsole(problems);
});

test('Undo restores what the agent wrote and leaves a file changed since as it is', async (t) => {
  // The scripted Gemini model proposes a change set of three files, which
  // the mode approves on its own and the program writes.
  const srv = await start(t, { args: SIMULATED });
  const ws = srv.workspace;
  const file = (name) => path.join(ws, name);
  const calc = 'package calc\n\n// Add adds two numbers.\nfunc Add(a, b int) int {\n\treturn a + b + 1\n}\n';
  fs.writeFileSync(file('calc.go'), calc);
  fs.writeFileSync(file('README.md'), '# calc\n\nA tiny package.\n`Add` has a deliberate off-by-one bug.\n');
  // The window is open first: the program ends a run that no window watches.
  const { page, problems } = await signedIn(t, srv, { clock: false });
  await startMode(srv, 15);
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content: 'make a change set' });
  await waitFor(() => fs.existsSync(file('CHANGELOG.md')), 'the agent to write the change set', 15_000);
  await waitFor(async () => (await apiOk(srv, 200, 'GET', '/api/hunt')).batch.files.length === 3, 'the batch to hold three files');
  // The agent's calc.go is open in the editor when the batch is undone.
  await page.locator('[data-fk="top:ws"]').click();
  await page.locator('[data-fk="tree:calc.go"]').click();
  await page.getByRole('tab', { name: /^calc\.go/ }).waitFor();
  await codeShows(page, 'func Add', 'a + b + 1');
  fs.writeFileSync(file('README.md'), 'mine now\n');
  await page.getByRole('button', { name: 'Stop now', exact: true }).click();
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.waitFor();
  const files = recap.getByRole('list', { name: 'Files the run wrote' });
  await files.getByText('CHANGELOG.md').waitFor();
  const changed = recap.getByRole('group', { name: 'README.md changed after the run' });
  assert.equal(await changed.getByRole('button', { name: 'Leave as is' }).getAttribute('aria-pressed'), 'true');
  assert.match(await recap.locator('.hqv-hint').textContent(),
    /^Undo restores 2 of the 3 files the agent edited; the one changed since is left as it is\. Files changed by commands/);
  await changed.getByRole('button', { name: 'Restore anyway' }).click();
  assert.equal(await focusKey(page), 'hqvr:restore:README.md');
  assert.match(await recap.locator('.hqv-hint').textContent(), /^Undo restores the 3 files the agent edited\./);
  await changed.getByRole('button', { name: 'Leave as is' }).click();
  assert.equal(await focusKey(page), 'hqvr:skip:README.md');

  const undo = page.waitForRequest((r) => r.url().endsWith('/api/hunt/undo'));
  await recap.getByRole('button', { name: 'Undo this batch' }).click();
  assert.deepEqual(JSON.parse((await undo).postData()), { restore: [] });
  await recap.waitFor({ state: 'detached' });
  await page.getByRole('status').filter({ hasText: 'Undid the batch \u00B7 restored 2 files to before the run \u00B7 left 1 as it is (changed since)' }).waitFor();
  assert.equal(fs.existsSync(file('CHANGELOG.md')), false);
  assert.equal(fs.readFileSync(file('calc.go'), 'utf8'), calc);
  assert.equal(fs.readFileSync(file('README.md'), 'utf8'), 'mine now\n');
  // The open tab was re-read: it shows calc.go as restored.
  await codeShows(page, 'return a + b + 1');
  // The change set the batch applied is undone too.
  await page.waitForFunction(() => Object.values(JSON.parse(localStorage.getItem('tqx.changesets') || '{}')).some((r) => r && r.undone));
  const card = page.getByRole('region', { name: 'Honey Torvex batch' });
  await card.getByRole('heading', { name: 'Undone \u00B7 2 files restored to before the run' }).waitFor();
  await card.getByText('Left as it is (changed after the run): README.md').waitFor();
  cleanConsole(problems);
});

test('with reduced motion a ticked box and Enable start the mode; a reload while it runs ends it, and the recap is there at once', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const { page, problems } = await signedIn(t, srv, { clock: false, reducedMotion: 'reduce' });
  await page.getByRole('button', { name: 'Honey Torvex Mode\u2026' }).click();
  const dialog = page.getByRole('dialog', { name: 'Honey Torvex Mode' });
  await dialog.getByText('Check the box, then choose Enable. Enter does nothing.').waitFor();
  const enable = dialog.getByRole('button', { name: 'Enable', exact: true });
  assert.equal(await enable.isDisabled(), true);
  await dialog.getByRole('checkbox', { name: 'I understand this skips routine approvals.' }).check();
  await enable.focus();
  await page.keyboard.press('Enter');
  assert.equal((await apiOk(srv, 200, 'GET', '/api/hunt')).on, false, 'Enter enabled the mode');
  await page.keyboard.press(' ');
  await page.getByRole('region', { name: 'Honey Torvex Mode is on' }).waitFor();
  assert.equal((await apiOk(srv, 200, 'GET', '/api/hunt')).minutes, 30);
  await page.reload();
  await workbench(page);
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.waitFor();
  await recap.locator('#hqvr-sum').getByText('App closed or reloaded').waitFor();
  assert.equal((await apiOk(srv, 200, 'GET', '/api/hunt')).batch.reason, 'app_closed');
  // Only Keep or Undo leaves it; the workbench behind stays inert.
  assert.equal(await page.evaluate(() => document.getElementById('root').inert), true);
  await recap.getByRole('button', { name: 'Keep' }).click();
  await recap.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.getElementById('root').inert), false);
  const res = await api(srv, 'GET', '/api/hunt');
  assert.equal(res.json.recap, false);
  cleanConsole(problems);
});

const controlRoom = (page) => page.getByRole('complementary', { name: 'MR\u00B2 Control Room' });

test('writes a person approves while the mode is on are told apart from the batch\u2019s own, counted under the tool that wrote them, and not as commands', async (t) => {
  // The Chat Completions driver's agent writes with write_file, which asks
  // even under the mode.
  const repo = gitRepo(t, { 'notes/todo.md': 'one\n' });
  const chat = await startChatServer(t);
  const srv = await start(t, { workspace: repo, args: ['-driver', 'llm', '-llm-url', chat.url] });
  const { page, problems } = await openWindow(t, srv, { reducedMotion: 'reduce' });

  // The mode on, by keyboard.
  await page.locator('[data-fk="top:hunt"]').focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Honey Torvex Mode' });
  await dialog.waitFor();
  await dialog.getByRole('checkbox', { name: 'I understand this skips routine approvals.' }).focus();
  await page.keyboard.press(' ');
  await dialog.getByRole('button', { name: 'Enable', exact: true }).focus();
  await page.keyboard.press(' ');
  await page.getByRole('region', { name: 'Honey Torvex Mode is on' }).waitFor();

  const writes = [
    ['notes/a.md', 'alpha\nbeta\n'], // new, +2
    ['notes/b.md', 'gamma\n'], // new, +1
    ['notes/todo.md', 'one\ntwo\nthree\n'], // +2
  ];
  const card = page.getByRole('region', { name: 'Honey Torvex Mode', exact: true });
  for (const [i, [p, content]] of writes.entries()) {
    chat.script(toolCalls([{ id: 'call_' + i, name: 'write_file', arguments: { path: p, content } }]), answer('Written.'));
    await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'write ' + p });
    await controlRoom(page).getByRole('button', { name: /^Review/ }).click();
    await page.getByRole('dialog').getByRole('button', { name: /^Approve/ }).click();
    await waitFor(() => { try { return read(repo, p) === content; } catch { return false; } }, 'the approved write of ' + p);
    await card.getByText((i + 1 === 1 ? '1 file' : (i + 1) + ' files') + ' written by write_file after you approved.').waitFor();
  }

  await page.getByRole('button', { name: 'Stop now', exact: true }).click();
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.waitFor();
  const fig = recap.locator('.hqv-fig').first();
  assert.equal((await fig.innerText()).replace(/\s+/g, ' ').trim(),
    'FILES CHANGED 0 +0 \u22120 Approved by you: 3 files by write_file \u00B7 +5 \u22120');
  await recap.getByText('No files were written through skipped approvals.').waitFor();
  assert.equal(await recap.getByText('No files were written.', { exact: true }).count(), 0);
  const mine = recap.getByRole('list', { name: 'Files written after you approved' });
  assert.deepEqual((await mine.getByRole('listitem').allInnerTexts()).map((x) => x.replace(/\s+/g, ' ').trim()),
    ['notes/a.md new +2 by write_file', 'notes/b.md new +1 by write_file', 'notes/todo.md +2 by write_file']);
  // Not told again as files that commands changed.
  assert.equal(await recap.getByRole('list', { name: 'Other files changed during the run' }).count(), 0);
  assert.match(await recap.locator('.hqv-hint').textContent(), /The 3 files written after you approved stay as they are\./);
  assert.equal(await recap.getByRole('button', { name: 'Undo this batch' }).count(), 0);

  await page.keyboard.press('Control+Enter');
  await recap.waitFor({ state: 'detached' });
  const kept = page.getByRole('region', { name: 'Honey Torvex batch' });
  await kept.getByRole('heading', { name: 'Kept \u00B7 0 files changed' }).waitFor();
  await kept.getByText('3 files written by write_file after you approved \u00B7 not covered by Undo').waitFor();
  assert.equal(await kept.getByText(/changed by commands/).count(), 0);
  cleanConsole(problems);
});

test('the recap counts the lines of the agent\u2019s own edit, not a line the person typed into the file after it', async (t) => {
  const repo = gitRepo(t, { 'notes/todo.md': 'one\n' });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await startMode(s.srv, 15);
  await page.getByRole('region', { name: 'Honey Torvex Mode is on' }).waitFor();
  // The mode lets the agent's edit of two lines pass on its own.
  await ask(s, 'propose_edit', { path: 'notes/todo.md', old_string: 'one', new_string: 'one\ntwo\nthree' });
  await waitFor(() => read(repo, 'notes/todo.md') === 'one\ntwo\nthree\n', 'the agent\u2019s edit on disk', 15_000);

  // The person types a line after it and saves.
  await page.getByRole('treeitem', { name: /^notes/ }).click();
  await page.getByRole('treeitem', { name: /todo\.md/ }).dblclick();
  await page.waitForFunction(() => window.TQX.S.active === 'f:notes/todo.md');
  await codeShows(page, 'three');
  await page.locator('.elayer-code:not([hidden]) .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('mine\n');
  await page.keyboard.press('Control+s');
  await waitFor(() => read(repo, 'notes/todo.md') === 'one\ntwo\nthree\nmine\n', 'the person\u2019s save');

  await page.getByRole('button', { name: 'Stop now', exact: true }).click();
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.waitFor();
  const row = recap.getByRole('list', { name: 'Files the run wrote' }).getByRole('listitem');
  await row.getByText('Changed after the run').waitFor();
  assert.match((await row.innerText()).replace(/\s+/g, ' '), /^notes\/todo\.md \+2 Changed after the run/);
  assert.equal((await recap.locator('.hqv-fig').first().innerText()).replace(/\s+/g, ' ').trim(), 'FILES CHANGED 1 +2 \u22120');
  cleanConsole(problems);
});

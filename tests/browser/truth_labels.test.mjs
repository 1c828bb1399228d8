// What the window says is what happens: the working row follows the
// mascot's presence mid-turn, the band tells plainly that a restarted daemon
// ended the session, a deny's note reaches the agent and the audit, the
// bot's approval line, the model picker and a routine's pill say what the
// program does, each message names its author to assistive technology, a
// request the auto-approve mode does not count as routine says why, the
// recap counts the checks and commands that ran, a dialog that opens over
// the palette closes it first, the trail of decisions keeps a deny's note,
// the sign-in screen, the first terminal's name and the mode dialog
// describe this program, a write that changes nothing says so, and a shell
// command shows as the shell runs it, with its stop-list reason in words.

import test from 'node:test';
import assert from 'node:assert/strict';

import { apiOk, authed, request, start, waitFor, scaled } from '../blackbox/harness.mjs';
import { answer, startChatServer, toolCalls } from '../blackbox/chat_server.mjs';
import fs from 'node:fs';

import { cleanConsole, mod, openBrowser, paletteRun, signIn } from './browser.mjs';
import { gitRepo, program, ask, openWindow, BOT, THREAD } from './fixture.mjs';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });
const palette = (page) => page.getByRole('dialog', { name: 'Command palette' });

async function openAgents(page) {
  await page.getByRole('navigation', { name: 'Primary' }).getByRole('button', { name: /^Agents/ }).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
}

// What the working row's mascot is: absent, or its classes, whether it
// carries the spinner and whether its body is animated.
const workingMascot = (page) => page.evaluate(() => {
  // A page without focus pauses every mascot; the test asks for the look
  // of a page in use.
  document.body.classList.remove('tvx-paused');
  const row = document.querySelector('.convo .working');
  if (!row) return { row: false };
  const m = row.querySelector('.tvx');
  if (!m) return { row: true, mascot: false };
  const body = m.querySelector('.tvx-body');
  return {
    row: true, mascot: true, quiet: m.classList.contains('is-quiet'), spin: !!m.querySelector('.tvx-spin'),
    moving: getComputedStyle(body).animationName !== 'none',
  };
});

test('the working row follows the presence while the turn runs: Off shows no mascot, Quiet a still one', async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url] });
  const { page, problems } = await openWindow(t, srv);
  await openAgents(page);
  // The endpoint holds its answer: the turn runs until the test ends.
  chat.script({ hold: true });
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'think hard' });
  await page.locator('.convo .working', { hasText: 'Torvex IDE is working\u2026' }).waitFor();
  await waitFor(async () => (await workingMascot(page)).moving === true, 'the digging mascot');
  assert.equal((await workingMascot(page)).spin, true);

  for (const [label, want] of [
    ['Off', { row: true, mascot: false }],
    ['Quiet', { row: true, mascot: true, quiet: true, spin: false, moving: false }],
    ['Present', { row: true, mascot: true, quiet: false, spin: true, moving: true }],
  ]) {
    await paletteRun(page, 'Torvex: ' + label);
    await waitFor(async () => JSON.stringify(await workingMascot(page)) === JSON.stringify(want),
      'the working row under ' + label + ': ' + JSON.stringify(want), 10000).catch(async (err) => {
      throw new Error(err.message + ', got ' + JSON.stringify(await workingMascot(page)));
    });
    await page.locator('.convo .working', { hasText: 'Torvex IDE is working\u2026' }).waitFor();
  }
  cleanConsole(problems);
});

test('after the daemon refused the stream twice the band says the session ended and that the window shows the old one', async (t) => {
  const srv = await start(t);
  const { page, problems } = await signIn(t, srv, undefined, (p) =>
    p.route('**/api/events', (route) =>
      route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"unauthorized: valid bearer token required"}' })));
  const banner = page.locator('.banner');
  await banner.filter({ hasText: 'The session has ended' }).waitFor({ timeout: scaled(15000) });
  const text = await banner.textContent();
  assert.match(text, /^The session has ended on the daemon \(it was restarted\)\. This window still shows the old session/);
  assert.doesNotMatch(text, /Nothing is lost|Reconnecting/);
  assert.equal(await page.locator('.conn').textContent(), 'Session ended');
  assert.equal(await page.getByRole('contentinfo').getByText('Reconnecting').count(), 0);
  await page.getByRole('contentinfo').getByText('Session ended').waitFor();
  await page.getByRole('button', { name: 'Torvex: offline, the session ended. Open Today.', exact: true }).waitFor();
  cleanConsole(problems, [[401, '/api/events']]);
});

test('a deny\'s note reaches the agent and the audit; the approval line, the picker, the routines and the authors say what happens', async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url] });
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: 'auto' });
  await apiOk(srv, 201, 'POST', `/api/bots/${BOT}/routines`, { name: 'Nightly', instruction: 'tidy up', scheduleCron: '* * * * *', scheduleText: 'every minute' });
  const { page, problems } = await openWindow(t, srv);

  // A routine runs when asked: its pill says so, not "Scheduled".
  await room(page).getByRole('tab', { name: 'Work' }).click();
  const routine = room(page).locator('.card', { hasText: 'Nightly' });
  await routine.getByText('Runs when asked, not on a schedule').waitFor();
  assert.equal(await routine.getByText('Scheduled', { exact: true }).count(), 0);

  // In auto mode only reads pass; the bot's line says so.
  await openAgents(page);
  await page.locator('.bot-line', { hasText: 'grok-code-fast-1 \u00B7 auto approvals \u00B7 reads pass, edits and commands ask' }).waitFor();

  // The model picker names the model the driver sends.
  await paletteRun(page, 'choose agent model');
  const picker = page.getByRole('dialog', { name: 'Agent model' });
  await picker.getByText(/Each request names the agent\u2019s own model \(Torvex IDE: grok-code-fast-1\)/).waitFor();
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });

  // Even ls asks; denied with a note, the model reads the note.
  chat.script(toolCalls([{ id: 'call_ls', name: 'bash', arguments: { command: 'ls' } }]), answer('Understood, I will use rg.'));
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'look around' });
  await room(page).getByRole('tab', { name: 'Today' }).click();
  await room(page).getByRole('button', { name: /^Review Run a shell command/ }).click();
  const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
  await drawer.getByRole('textbox', { name: 'Note' }).fill('use rg instead');
  await drawer.getByRole('button', { name: 'Deny' }).click();
  await waitFor(() => chat.requests.length >= 2, 'the model asked again after the denial');
  const toolMsg = chat.requests[1].json.messages.find((m) => m.role === 'tool');
  assert.match(toolMsg.content, /tool "bash" denied by operator; the operator's note: use rg instead/);
  const entry = (await apiOk(srv, 200, 'GET', '/api/audit')).find((e) => e.action === 'approval.deny');
  assert.match(entry.details, /^Approval request (\S+) resolved with (\w+) by .+ · Note: use rg instead$/);
  // The Decisions feed still reads the entry.
  await room(page).getByRole('tab', { name: 'Decisions' }).click();
  await room(page).getByText(/^Denied/).first().waitFor();
  // The window's trail of decisions carries the note too.
  await room(page).locator('.feed-item', { hasText: /^Denied · .* · Note: use rg instead by / }).waitFor();

  // Each message names its author to assistive technology only.
  const reply = page.locator('.msg-bot', { hasText: 'Understood, I will use rg.' });
  await reply.waitFor();
  assert.equal(await page.locator('.msg-user', { hasText: 'look around' }).textContent(), 'You said: look around');
  assert.equal(await reply.textContent(), 'Torvex IDE (AI agent) said: Understood, I will use rg.');
  assert.match(await page.getByRole('log', { name: 'Conversation' }).ariaSnapshot(), /You said:/);
  // Unseen: each author's words take no room in the bubble.
  const sizes = await page.evaluate(() => [...document.querySelectorAll('.convo .msg > .sr-only')].map((n) => {
    const r = n.getBoundingClientRect();
    return r.width <= 1 && r.height <= 1;
  }));
  assert.ok(sizes.length >= 2 && sizes.every(Boolean), JSON.stringify(sizes));
  cleanConsole(problems);
});

// startMode starts the auto-approve mode through its route, which takes JSON only.
async function startMode(srv, minutes) {
  const res = await request(srv.port, {
    method: 'POST', path: '/api/hunt/start', headers: authed(srv.token, { 'Content-Type': 'application/json' }), body: JSON.stringify({ minutes }),
  });
  assert.equal(res.status, 200, res.body);
}

// replies waits until the main thread holds n replies of the agent: the
// turn before the next scripted call has ended, so that it cannot take
// that call for itself.
const replies = (s, n) => waitFor(async () =>
  (await apiOk(s.srv, 200, 'GET', `/api/threads/${THREAD}/messages`)).filter((m) => m.role === 'assistant').length >= n,
`${n} replies of the agent`, 20000);

const FILES = {
  'a.txt': 'alpha\n',
  '.torvex/checks.json': JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]),
};

test('under the auto-approve mode a request it does not count as routine says why, and the recap counts the checks that ran; dialogs close the palette', async (t) => {
  const s = await program(t, gitRepo(t, FILES));
  // The window is open first: the program ends a run that no window watches.
  const { page, problems } = await openWindow(t, s.srv);
  await startMode(s.srv, 15);
  await page.getByRole('region', { name: 'Honey Torvex Mode is on' }).waitFor();
  await ask(s, 'propose_edit', { path: 'a.txt', old_string: 'alpha', new_string: 'Alpha' });
  await waitFor(async () => (await apiOk(s.srv, 200, 'GET', '/api/hunt')).batch.files.length === 1, 'the routine edit to pass');
  await replies(s, 1);

  // A command that is not read-only asks, and its card says why.
  await ask(s, 'bash', { command: 'touch made.txt' });
  const card = room(page).getByRole('region', { name: /^Approval request: Run a shell command/ });
  await card.getByText('Not a routine step').waitFor();
  await card.getByText('Honey Torvex Mode skips only commands it can tell are read-only; it can\u2019t tell for this one, so it asks.').waitFor();

  // A review that opens while the palette is open closes the palette.
  await page.keyboard.press(mod + '+k');
  await palette(page).waitFor();
  await page.evaluate(() => window.TQX.openReview(window.TQX.S.waits[0]));
  const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
  await drawer.getByText('Honey Torvex Mode skips only commands it can tell are read-only; it can\u2019t tell for this one, so it asks.').waitFor();
  assert.equal(await palette(page).count(), 0);
  await drawer.getByRole('button', { name: 'Deny' }).click();
  await drawer.waitFor({ state: 'detached' });
  await replies(s, 2);

  // The checks ask (code was written) and a person approves them: they are
  // runs of the batch too.
  await ask(s, 'run_checks', {});
  await room(page).getByRole('button', { name: /^Review Run the checks/ }).click();
  await page.getByRole('dialog', { name: 'Run the checks' }).getByRole('button', { name: 'Approve' }).click();
  await waitFor(async () => ((await apiOk(s.srv, 200, 'GET', '/api/hunt')).batch.ran || []).length === 1, 'the approved checks run in the batch', 20000);

  // Shift+Escape with the palette open: the palette closes, the recap opens.
  await page.keyboard.press(mod + '+k');
  await palette(page).waitFor();
  await page.keyboard.press('Shift+Escape');
  const recap = page.getByRole('dialog', { name: 'Honey Torvex Mode ended' });
  await recap.waitFor();
  assert.equal(await palette(page).count(), 0);
  const checks = recap.locator('.hqv-fig', { hasText: 'Checks passed' });
  await checks.getByText('1 of 1').waitFor();
  await checks.getByText('Verified').waitFor();
  await recap.getByText('What ran 1 command').waitFor();
  assert.equal(await recap.locator('.hqv-fig', { hasText: 'Commands run' }).locator('strong').textContent(), '1');
  const ended = (await apiOk(s.srv, 200, 'GET', '/api/audit')).find((e) => e.action === 'hunt.ended');
  assert.equal(ended.details, 'Honey Torvex Mode ended (stopped) · 1 skipped · 1 file · 1 command');

  // After Keep nothing is left over what has focus: a click lands on it.
  await recap.getByRole('button', { name: 'Keep' }).click();
  await recap.waitFor({ state: 'detached' });
  await waitFor(() => page.evaluate(() => document.activeElement.dataset.fk === 'hqv:room'), 'focus on the Room card');
  const onTop = await page.evaluate(() => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 10));
    return { scrims: document.querySelectorAll('.scrim, .hqv-layer').length, hit: !!hit && (hit === a || a.contains(hit)) };
  });
  assert.deepEqual(onTop, { scrims: 0, hit: true });
  cleanConsole(problems);
});

test('the sign-in screen says where a token comes from, the explorer counts lines of text files only, the first terminal is named after the shell it runs, and the mode dialog shows the name of what still asks', async (t) => {
  const repo = gitRepo(t, { 'a.txt': 'a\n' });
  // Untracked beside it: two lines of text, an image whose bytes hold line
  // breaks, and a log too large to read for its count.
  fs.writeFileSync(repo + '/notes.txt', 'one\ntwo\n');
  fs.writeFileSync(repo + '/logo.png', Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n\0\0\0\rIHDR'), Buffer.alloc(64, '\n')]));
  fs.writeFileSync(repo + '/big.log', 'a log line\n'.repeat(300000));
  const s = await program(t, repo);

  const signin = await openBrowser(t);
  await signin.page.goto(s.srv.base + '/');
  const help = signin.page.locator('#login-help');
  await help.waitFor();
  assert.match(await help.textContent(), /token file the daemon writes when started with -token-file FILE; it never prints the token\.$/);
  cleanConsole(signin.problems);

  const { page, problems } = await openWindow(t, s.srv);
  await paletteRun(page, 'Show Explorer');
  await page.locator('.exp-foot').getByText('3 changed \u00B7 +2 \u22120 \u00B7 1 file too large to count', { exact: true }).waitFor();

  const sessions = page.getByRole('group', { name: 'Terminal sessions' });
  await sessions.getByTitle('Running').waitFor();
  const screen = page.locator('.term-box:not([hidden]) .xterm-rows');
  await screen.filter({ hasText: /\S/ }).waitFor({ timeout: scaled(15000) });
  await page.locator('.term-box:not([hidden]) .xterm').click();
  await page.keyboard.type('echo "pid=$$"\n');
  await screen.getByText(/^pid=\d+/).waitFor();
  const pid = Number(/pid=(\d+)/.exec(await screen.getByText(/^pid=\d+/).innerText())[1]);
  const shell = fs.readFileSync('/proc/' + pid + '/comm', 'utf8').trim();
  await sessions.getByText(shell + ' \u00B7 workspace', { exact: true }).waitFor();

  await page.getByRole('button', { name: 'Honey Torvex Mode\u2026' }).click();
  const dialog = page.getByRole('dialog', { name: 'Honey Torvex Mode' });
  const asks = dialog.getByRole('list', { name: 'Still asks you' });
  await asks.waitFor();
  assert.ok(await dialog.getByText('Still asks you', { exact: true }).isVisible(), 'the list\u2019s name is shown');
  cleanConsole(problems);
});

test('a write that changes nothing says so, and a shell command shows as the shell runs it with its stop-list reason in words', async (t) => {
  const repo = gitRepo(t, { 'notes.txt': 'same\n' });
  const chat = await startChatServer(t);
  const srv = await start(t, { workspace: repo, args: ['-driver', 'llm', '-llm-url', chat.url] });
  const { page, problems } = await openWindow(t, srv);

  chat.script(toolCalls([{ id: 'call_w', name: 'write_file', arguments: { path: 'notes.txt', content: 'same\n' } }]), answer('Done.'));
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'write it' });
  await room(page).getByRole('button', { name: /^Review Write a file/ }).click();
  const write = page.getByRole('dialog', { name: 'Write a file' });
  await write.getByText(/^It changes nothing: notes\.txt in \S+ already holds this text\.$/).waitFor();
  assert.equal(await write.getByText(/^It changes notes\.txt/).count(), 0);
  await write.getByRole('button', { name: 'Deny' }).click();
  await write.waitFor({ state: 'detached' });
  await waitFor(() => chat.requests.length >= 2, 'the model told of the denial');

  chat.script(toolCalls([{ id: 'call_rm', name: 'bash', arguments: { command: 'rm -rf src' } }]), answer('Done.'));
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'clean up' });
  const card = room(page).getByRole('region', { name: /^Approval request: Run a shell command/ });
  assert.equal(await card.getByRole('region', { name: 'Command' }).textContent(), '$ rm -rf src');
  await card.getByRole('button', { name: /^Review/ }).click();
  const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
  await drawer.getByText('On the stop-list: it deletes files recursively (rm -r)').waitFor();
  assert.equal(await drawer.locator('.rv-cmd').textContent(), 'rm -rf src');
  assert.equal(await drawer.getByText(/\(\?i\)/).count(), 0, 'no pattern shown');
  cleanConsole(problems);
});

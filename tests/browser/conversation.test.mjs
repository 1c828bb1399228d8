// The agent conversation, approval review, the palette, preferences and the
// mascot, in the real program with the echo driver and the simulated Gemini.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { start, api, apiOk, tempDir, scaled } from '../blackbox/harness.mjs';
import { signIn, cleanConsole, workbench, mod, paletteRun } from './browser.mjs';

// What holds focus: its focus key or drawer key, its text, whether it is a
// control that decides, and which region it sits in.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return {
    fk: a.getAttribute('data-fk') || a.getAttribute('data-rk') || '',
    tag: a.tagName,
    text: (a.textContent || '').trim().slice(0, 80),
    decision: a.matches('[data-decision], [data-rk="approve"], [data-rk="deny"], [data-fk^="approve:"], [data-fk^="deny:"]'),
    room: !!a.closest('.room'),
    body: a === document.body,
  };
});

// notOnDecision: focus after a decision rests on a heading of the Control
// Room, never on the page body or another approve or deny control.
async function assertFocusInRoom(page) {
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.room'));
  const f = await focused(page);
  assert.equal(f.decision, false, JSON.stringify(f));
  assert.equal(f.room, true, JSON.stringify(f));
}

async function openAgents(page) {
  await page.getByRole('button', { name: /^Agents/ }).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
}

async function send(page, text) {
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill(text);
  await box.press(mod + '+Enter');
}

const mascot = (page, label) => page.getByRole('button', { name: label, exact: true });

test('echo driver: the manual bot\'s demonstration request reviewed, allowed and denied; palette, preferences and mascot', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Manual Mo', approvalMode: 'manual', cwd: srv.workspace });
  const { page, problems } = await signIn(t, srv);
  // Routes of the studio this build may lack answer 404, or 405 for a PUT.
  const studioMissing = [[404, '/api/studio/'], [405, '/api/studio/settings']];

  await t.test('the mascot is idle and says so', async () => {
    await mascot(page, 'Torvex: agents idle. Open Today.').waitFor();
    assert.equal(await page.locator('.brand .tvx.is-idle').count(), 1);
  });

  await t.test('the palette: its keys, commands, file mode, and where focus goes', async () => {
    const bell = page.getByRole('button', { name: 'No approvals waiting' });
    await bell.focus();
    await page.keyboard.press(mod + '+k');
    const input = page.getByRole('combobox', { name: 'Command palette' });
    await input.waitFor();
    assert.equal(await input.getAttribute('placeholder'), 'Type a command, file or agent\u2026');
    // No query: at most ten commands, every one listed under its group.
    const commands = await page.locator('.pal-opt').count();
    assert.ok(commands >= 10 && commands <= 10 + 5 + 4, String(commands));
    await input.press('Escape');
    await page.getByRole('dialog', { name: 'Command palette' }).waitFor({ state: 'detached' });
    assert.equal((await focused(page)).fk, 'top:bell', 'Escape gives focus back');

    await page.keyboard.press(mod + '+p');
    await input.waitFor();
    assert.equal(await input.getAttribute('placeholder'), 'Go to file\u2026');
    await input.fill('zzzqqq');
    await page.getByText('No results').waitFor();
    await input.press('Escape');

    await paletteRun(page, 'show source');
    await page.getByRole('heading', { name: 'Source control' }).waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.side'));

    await paletteRun(page, 'panel: output');
    await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.fk === 'btab:output');

    // Choosing an agent shows that agent's own conversation.
    await paletteRun(page, 'Manual Mo');
    await page.getByRole('heading', { name: 'Start a thread with Manual Mo' }).waitFor();
    assert.equal(await page.locator('.bot.on .bot-name').textContent(), 'Manual Mo');
  });

  await t.test('allowed: reviewed in the drawer, then the canned reply streams', async () => {
    await send(page, 'hello demo');
    await mascot(page, 'Torvex: 1 approval needs you. Open Today.').waitFor();
    assert.equal(await page.locator('.brand .tvx.is-needs').count(), 1);
    await paletteRun(page, 'review approval');
    const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
    await drawer.waitFor();
    // A fresh review focuses its heading, never Approve.
    assert.equal((await focused(page)).fk, 'head');
    await page.keyboard.press('Enter');
    assert.equal((await api(srv, 'GET', '/api/waits')).json.length, 1, 'Enter on the heading approves nothing');
    assert.equal(await drawer.locator('pre').textContent(), "echo 'turn executed for: hello demo'");
    await drawer.getByText('It runs a shell command in').waitFor();
    await drawer.getByRole('button', { name: 'Approve' }).click();
    await drawer.waitFor({ state: 'detached' });
    await assertFocusInRoom(page);
    const reply = page.locator('.msg-bot', { hasText: 'Torvex IDE received your message: hello demo' });
    await reply.waitFor();
    assert.equal(await reply.locator('.chip-canned').textContent(), 'Canned reply \u00B7 not AI');
    await page.getByText('No model is connected, so replies are canned, not AI.').waitFor();
    assert.equal((await api(srv, 'GET', '/api/waits')).json.length, 0);
  });

  await t.test('denied: the turn fails and says so where the reply would be', async () => {
    await send(page, 'second try');
    await mascot(page, 'Torvex: 1 approval needs you. Open Today.').waitFor();
    await paletteRun(page, 'review approval');
    const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
    await drawer.waitFor();
    await drawer.getByRole('textbox', { name: 'Note' }).fill('not now');
    await drawer.getByRole('button', { name: 'Deny' }).click();
    await drawer.waitFor({ state: 'detached' });
    await assertFocusInRoom(page);
    const card = page.getByRole('alert').filter({ hasText: 'The agent couldn\u2019t answer' });
    await card.waitFor();
    await card.getByText('action was denied by user').waitFor();
    await card.getByRole('button', { name: 'Try again' }).waitFor();
    await mascot(page, 'Torvex: agents idle. Open Today.').waitFor();
  });

  await t.test('hidden characters in a command show as tokens; decided elsewhere, the drawer says so', async () => {
    await send(page, 'evil\u202Etxt');
    await mascot(page, 'Torvex: 1 approval needs you. Open Today.').waitFor();
    await paletteRun(page, 'review approval');
    const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
    await drawer.waitFor();
    await drawer.getByText('Contains hidden text-direction characters').waitFor();
    assert.equal(await drawer.locator('pre .hidchar').textContent(), '\u27E8U+202E\u27E9');
    assert.equal(await drawer.locator('pre').textContent(), "echo 'turn executed for: evil\u27E8U+202E\u27E9txt'");
    // Another window decides it.
    const [w] = (await api(srv, 'GET', '/api/waits')).json;
    await apiOk(srv, 200, 'POST', '/api/waits/' + encodeURIComponent(w.requestId) + '/resolve', { behavior: 'deny' });
    const done = page.getByRole('dialog', { name: 'Run a shell command' });
    await done.getByText('Already decided').waitFor();
    await done.getByText('Decided in another window, or timed out. Nothing more to do here.').waitFor();
    assert.equal(await done.getByRole('button', { name: 'Approve' }).count(), 0);
    assert.equal((await focused(page)).fk, 'head');
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).fk, 'close');
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).fk, 'head');
    await page.keyboard.press('Escape');
    await done.waitFor({ state: 'detached' });
    await page.getByRole('alert').filter({ hasText: 'action was denied by user' }).last().waitFor();
  });

  await t.test('presence: chosen in Preferences, and kept across a reload when the server keeps it', async () => {
    const settings = await api(srv, 'GET', '/api/studio/settings');
    await page.getByRole('button', { name: /preferences/ }).click();
    const prefs = page.getByRole('dialog', { name: 'Preferences' });
    await prefs.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.value), 'present', 'the current presence takes focus');
    await prefs.getByRole('radio', { name: /^Off/ }).check();
    if (settings.status !== 200) {
      // Without the settings route nothing is kept: the choice rolls back.
      await page.getByText(/^Couldn't save the torvex setting: /).waitFor();
      await mascot(page, 'Torvex: agents idle. Open Today.').waitFor();
      return;
    }
    await page.locator('.brand.nomark img.brand-mark').waitFor();
    assert.equal(await page.locator('.tvx').count(), 0, 'no mascot anywhere');
    await page.getByText('Torvex: Off').waitFor();
    await page.reload();
    await workbench(page);
    await page.locator('.brand.nomark img.brand-mark').waitFor();
    assert.equal(await page.locator('.tvxbtn').count(), 0);
    await paletteRun(page, 'torvex: present');
    await mascot(page, 'Torvex: agents idle. Open Today.').waitFor();
  });

  await t.test('stopped before any reply: the Stop button withdraws the wait and says so', async () => {
    await openAgents(page);
    await send(page, 'never mind');
    await mascot(page, 'Torvex: 1 approval needs you. Open Today.').waitFor();
    await page.getByRole('button', { name: 'Stop the reply (Esc)' }).click();
    await page.getByText('Stopped before any reply arrived.').waitFor();
    await mascot(page, 'Torvex: agents idle. Open Today.').waitFor();
    assert.equal((await api(srv, 'GET', '/api/waits')).json.length, 0);
    assert.equal(await page.locator('.msg-bot', { hasText: 'never mind' }).count(), 0, 'nothing was stored');
  });

  await t.test('narrow: opening a review brings the Control Room surface forward', async () => {
    await openAgents(page);
    await send(page, 'narrow one');
    await mascot(page, 'Torvex: 1 approval needs you. Open Today.').waitFor();
    await page.setViewportSize({ width: 420, height: 800 });
    await page.waitForFunction(() => document.body.classList.contains('narrow'));
    await paletteRun(page, 'review approval');
    await page.getByRole('dialog', { name: 'Run a shell command' }).waitFor();
    assert.equal(await page.evaluate(() => document.body.dataset.mview), 'room');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Run a shell command' }).waitFor({ state: 'detached' });
    const [w] = (await api(srv, 'GET', '/api/waits')).json;
    await apiOk(srv, 200, 'POST', '/api/waits/' + encodeURIComponent(w.requestId) + '/resolve', { behavior: 'deny' });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.waitForFunction(() => !document.body.classList.contains('narrow'));
    await mascot(page, 'Torvex: agents idle. Open Today.').waitFor();
  });

  await t.test('offline: every decision control is disabled with the paused line, nothing is sent', async () => {
    await openAgents(page);
    await send(page, 'third');
    await mascot(page, 'Torvex: 1 approval needs you. Open Today.').waitFor();
    await paletteRun(page, 'review approval');
    const drawer = page.getByRole('dialog', { name: 'Run a shell command' });
    await drawer.waitFor();
    await srv.proc.kill();
    await mascot(page, 'Torvex: offline, reconnecting. Open Today.').waitFor({ timeout: scaled(15000) });
    const approve = page.getByRole('dialog').getByRole('button', { name: 'Approve' });
    await page.waitForFunction(() => document.querySelector('.drawer [data-rk="approve"]')?.disabled === true);
    assert.equal(await approve.isDisabled(), true);
    assert.equal(await page.getByRole('dialog').getByRole('button', { name: 'Deny' }).isDisabled(), true);
    await page.getByRole('dialog').getByText('Paused while reconnecting. Nothing was sent.').waitFor();
    // Ctrl+Enter sends nothing either.
    let posts = 0;
    page.on('request', (r) => { if (r.method() === 'POST') posts += 1; });
    await page.getByRole('dialog').getByRole('textbox', { name: 'Note' }).press(mod + '+Enter');
    assert.equal(await approve.isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);
    await page.getByRole('dialog', { name: 'Run a shell command' }).waitFor();
    assert.equal(posts, 0);
  });

  // The server was stopped on purpose; its refused reconnections are expected.
  cleanConsole(problems.filter((p) => !/ERR_CONNECTION_REFUSED|Failed to fetch|net::/.test(p.text)), studioMissing);
});

test('simulated Gemini "slow": a reply streams in chunks and is stopped midway', async (t) => {
  const srv = await start(t, { args: ['-driver', 'gemini', '-gemini-simulate', 'slow', '-gemini-project', 'demo'] });
  const { page, problems } = await signIn(t, srv);
  await openAgents(page);
  await send(page, 'explain the boundary');
  await mascot(page, 'Torvex: 1 agent working. Open Today.').waitFor();
  const stream = page.locator('.msg-stream');
  await stream.waitFor();
  await page.waitForFunction(() => Number(document.querySelector('.msg-stream')?.dataset.chunks) >= 3);
  // Typing meanwhile: the composer keeps focus and text through every chunk.
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.focus();
  await box.pressSequentially('draft kept');
  await page.waitForFunction(() => Number(document.querySelector('.msg-stream')?.dataset.chunks) >= 5);
  assert.equal((await focused(page)).fk, 'chat:msg');
  assert.equal(await box.inputValue(), 'draft kept');
  let stops = 0;
  page.on('request', (r) => { if (r.url().endsWith('/stop')) stops += 1; });
  await box.press('Escape');
  const partial = page.locator('.msg-bot', { hasText: 'Stopped \u00B7 partial reply' });
  await partial.waitFor();
  assert.equal(stops, 1);
  const text = await partial.locator('.msg-text').textContent();
  assert.ok(text.startsWith('Here is how Code Torvex keeps tools inside the workspace'), text);
  assert.ok(text.length < 935, 'stopped before the whole reply: ' + text.length);
  assert.equal(await partial.locator('.chip-canned').textContent(), 'Scripted reply \u00B7 not AI');
  assert.equal(await page.locator('.msg-stream').count(), 0);
  assert.equal(await box.inputValue(), 'draft kept');
  await page.getByRole('button', { name: 'Stop the reply (Esc)' }).waitFor({ state: 'detached' });
  cleanConsole(problems);
});

function calcWorkspace(t) {
  const ws = tempDir(t, 'torvex-calc-');
  fs.writeFileSync(path.join(ws, 'calc.go'), 'package calc\n\nfunc Add(a, b int) int {\n\treturn a + b + 1\n}\n');
  fs.writeFileSync(path.join(ws, 'README.md'), '# calc\n\nA tiny package.\n`Add` has a deliberate off-by-one bug.\n');
  return ws;
}

test('simulated Gemini "code": an edit\'s diff reviewed, denied then allowed; tool notes and refusals', async (t) => {
  const ws = calcWorkspace(t);
  const srv = await start(t, { workspace: ws, args: ['-driver', 'gemini', '-gemini-simulate', 'code', '-gemini-project', 'demo'] });
  const { page, problems } = await signIn(t, srv);
  await openAgents(page);
  const before = fs.readFileSync(path.join(ws, 'README.md'), 'utf8');

  await t.test('denied from the review drawer', async () => {
    await send(page, 'please edit the readme');
    const card = page.getByRole('region', { name: 'Approval request: Edit README.md \u00B7 in this thread' });
    await card.waitFor({ timeout: scaled(15000) });
    await page.locator('.tool-line', { hasText: 'Read README.md' }).waitFor();
    const diff = card.getByRole('group', { name: 'Proposed changes to README.md: 2 lines added, 0 lines removed' });
    await diff.getByText('Code Torvex: every tool path is resolved inside the workspace first', { exact: false }).waitFor();
    // The card decides nothing: its one action opens the review.
    assert.deepEqual(await card.getByRole('button').allTextContents(), ['Review Edit README.md']);
    await card.getByRole('button', { name: /^Review/ }).click();
    const drawer = page.getByRole('dialog', { name: 'Edit README.md' });
    await drawer.waitFor();
    assert.equal((await focused(page)).fk, 'head');
    await drawer.getByText('Changes \u00B7 README.md').waitFor();
    assert.ok(await drawer.locator('.dv-add').count() >= 1);
    await drawer.getByRole('button', { name: 'Deny' }).click();
    await drawer.waitFor({ state: 'detached' });
    await page.locator('.tool-line', { hasText: 'Didn\'t edit README.md \u00B7 denied by you' }).waitFor();
    await assertFocusInRoom(page);
    await page.locator('.msg-bot', { hasText: 'Understood. I left README.md exactly as it was.' }).waitFor();
    assert.equal(fs.readFileSync(path.join(ws, 'README.md'), 'utf8'), before);
  });

  await t.test('allowed from the review drawer: the file is written', async () => {
    await send(page, 'add a comment to the readme');
    const card = page.getByRole('region', { name: 'Approval request: Edit README.md \u00B7 in this thread' });
    await card.waitFor({ timeout: scaled(15000) });
    await card.getByRole('button', { name: /^Review/ }).click();
    const drawer = page.getByRole('dialog', { name: 'Edit README.md' });
    await drawer.waitFor();
    await drawer.getByRole('button', { name: 'Approve edit' }).click();
    await drawer.waitFor({ state: 'detached' });
    const f = await focused(page);
    assert.equal(f.decision, false, JSON.stringify(f));
    assert.equal(f.body, false, JSON.stringify(f));
    await page.locator('.tool-line', { hasText: 'Edited README.md \u00B7 approved by you' }).waitFor();
    assert.match(fs.readFileSync(path.join(ws, 'README.md'), 'utf8'), /^# calc\n\n<!-- Code Torvex: every tool path/);
    // The card goes with the wait's own event, which may come after the
    // tool line's on a loaded machine.
    await card.waitFor({ state: 'detached', timeout: scaled(5000) });
  });

  await t.test('refusals outside the workspace are tool notes, shown muted with the shield', async () => {
    await send(page, 'read something outside');
    const read = page.locator('.tool-line', { hasText: 'Couldn\'t read ../../etc/passwd \u00B7 outside the workspace, refused' });
    await read.waitFor({ timeout: scaled(15000) });
    assert.equal(await read.evaluate((el) => el.classList.contains('tool-muted')), true);
    assert.equal(await read.locator('code').textContent(), '../../etc/passwd');
    await page.locator('.tool-line', { hasText: 'Didn\'t edit ../escape.txt \u00B7 outside the workspace, refused' }).waitFor();
    await page.locator('.msg-bot', { hasText: 'I can\'t do either: both paths are outside the workspace' }).waitFor();
  });
  cleanConsole(problems);
});

test('simulated Gemini "signin" and "quota": canned fallback marked, failed turns shown with Try again', async (t) => {
  await t.test('signin: the first check fails, so the reply is the canned fallback', async (tt) => {
    // The start-up check fails; no turn may check again before the fallback
    // is seen, however long the browser takes to start.
    const srv = await start(tt, {
      args: ['-driver', 'gemini', '-gemini-simulate', 'signin', '-gemini-project', 'demo'],
      env: { TORVEX_GEMINI_RECHECK_MS: '3600000' },
    });
    const { page, problems } = await signIn(tt, srv);
    await openAgents(page);
    await send(page, 'hi there');
    const reply = page.locator('.msg-bot', { hasText: 'Torvex IDE received your message: hi there' });
    await reply.waitFor({ timeout: scaled(15000) });
    assert.equal(await reply.locator('.chip-canned').textContent(), 'Canned reply \u00B7 not AI');
    if ((await api(srv, 'GET', '/api/studio/model')).status !== 200) {
      cleanConsole(problems); // a build without the model routes
      return;
    }
    // Signing in again is the fix: the notice offers it, the picker re-checks.
    const notice = page.locator('.canned', { hasText: 'Gemini is unavailable, so replies are canned, not AI.' });
    await notice.waitFor();
    await notice.getByRole('button', { name: 'Fix' }).click();
    const picker = page.getByRole('dialog', { name: 'Agent model' });
    await picker.waitFor();
    await picker.getByRole('alert').waitFor();
    await picker.getByRole('button', { name: 'Retry' }).click();
    await page.getByText(/^Gemini connected · /).waitFor();
    await notice.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    await send(page, 'again please');
    const real = page.locator('.msg-bot', { hasText: 'Signed in again, so this answer comes from the (simulated) model' });
    await real.waitFor({ timeout: scaled(15000) });
    assert.equal(await real.locator('.chip-canned').textContent(), 'Scripted reply \u00B7 not AI');
    cleanConsole(problems);
  });
  await t.test('quota: every turn fails; Try again sends the message once more', async (tt) => {
    const srv = await start(tt, { args: ['-driver', 'gemini', '-gemini-simulate', 'quota', '-gemini-project', 'demo'] });
    const { page, problems } = await signIn(tt, srv);
    await openAgents(page);
    await send(page, 'hi quota');
    const card = page.getByRole('alert').filter({ hasText: 'The agent couldn\u2019t answer' });
    await card.waitFor({ timeout: scaled(15000) });
    assert.match(await card.textContent(), /[Qq]uota/);
    let posts = 0;
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/messages')) posts += 1; });
    await card.getByRole('button', { name: 'Try again' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.msg-user').length === 2);
    await page.getByRole('alert').filter({ hasText: 'The agent couldn\u2019t answer' }).waitFor({ timeout: scaled(15000) });
    assert.equal(posts, 1);
    cleanConsole(problems);
  });
});

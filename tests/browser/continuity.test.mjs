// What a window shows after it lost its view of the daemon: reloaded while a
// turn runs, it shows the agent working, with Stop; behind a daemon that was
// started again, the band says the session ended from the stream's second
// refusal on.

import test from 'node:test';
import assert from 'node:assert/strict';

import { apiOk, start, scaled } from '../blackbox/harness.mjs';
import { startChatServer } from '../blackbox/chat_server.mjs';
import { cleanConsole, workbench } from './browser.mjs';
import { gitRepo, openWindow, streamDown, BOT, THREAD } from './fixture.mjs';

const status = (page) => page.getByRole('contentinfo');

async function openAgents(page) {
  await page.getByRole('navigation', { name: 'Primary' }).getByRole('button', { name: /^Agents/ }).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
}

test('a window reloaded while a turn runs shows the agent working, with Stop, and Stop ends the turn', async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url] });
  const { page, problems } = await openWindow(t, srv);
  // The endpoint holds its answer: the turn runs until it is stopped.
  chat.script({ hold: true });
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'think hard' });
  await chat.waitRequests(1);
  await status(page).getByText('1 agent working').waitFor();

  await page.reload();
  await workbench(page);
  await status(page).getByText('1 agent working').waitFor();
  assert.equal(await status(page).getByText('Agents idle').count(), 0);
  await page.getByRole('complementary', { name: 'MR² Control Room' }).getByText('Agents running').waitFor();
  await openAgents(page);
  await page.locator('.convo .working', { hasText: 'Torvex IDE is working\u2026' }).waitFor();
  await page.locator('.bot', { hasText: 'Torvex IDE' }).getByText('Running', { exact: true }).waitFor();

  await page.getByRole('button', { name: 'Stop the reply (Esc)' }).click();
  await status(page).getByText('Agents idle').waitFor();
  await page.locator('.convo .working').waitFor({ state: 'detached' });
  // What the window shows is what the daemon has: no turn is left running.
  const turns = await apiOk(srv, 200, 'GET', '/api/turns');
  assert.deepEqual(turns, []);
  // Stopped before the model answered: the thread says so, also once the
  // window is opened again and no longer saw the turn end.
  const stopped = page.locator('.convo .stopped-note', { hasText: 'Stopped before any reply arrived.' });
  await stopped.waitFor();
  await page.reload();
  await workbench(page);
  await openAgents(page);
  await page.locator('.convo').getByText('think hard').waitFor();
  await stopped.waitFor();
  cleanConsole(problems);
});

// restartBehind stops the window's daemon as a restart does (SIGTERM, on
// which it ends its open streams with their last chunk) and starts a new one
// on the same port, workspace and token file; the new one minted a token of
// its own.
async function restartBehind(t, first) {
  first.proc.signal('SIGTERM');
  await first.proc.waitExit();
  const again = await start(t, { box: first.box, workspace: first.workspace, tokenFile: first.tokenFile, args: ['-port', String(first.port)] });
  assert.notEqual(again.token, first.token);
  return again;
}

// whileDown leaves out the failed loads of a daemon that is stopping or not
// running: a terminal that reconnects while the daemon ends has its socket
// closed before the handshake is answered.
const whileDown = (problems) => problems.filter((p) => !/net::ERR_(CONNECTION_REFUSED|SOCKET_NOT_CONNECTED|CONNECTION_RESET|EMPTY_RESPONSE)\b|^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/ws\/term\?[^']*' failed: Connection closed before receiving a handshake response$/.test(p.text));

// refused collects the page's requests that the daemon answered 401, by
// path.
function refused(page) {
  const seen = [];
  page.on('response', (res) => {
    if (res.status() === 401) seen.push(new URL(res.url()).pathname);
  });
  return seen;
}

// saysEnded checks that every pane the person sees tells the same thing
// once the session ended: the composer's and the Control Room's reasons
// too, none of them that the daemon will be back or that nothing is lost.
async function saysEnded(page) {
  await openAgents(page);
  await page.getByText('The session ended on the daemon. Nothing was sent.').first().waitFor();
  await page.getByText('The session ended on the daemon', { exact: true }).first().waitFor();
  const shown = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(shown, /Paused while reconnecting|as soon as the Torvex daemon is back|Nothing is lost|Reconnecting/);
}

test('a daemon started again behind the window: from the stream\'s second refusal on the band says the session ended', async (t) => {
  const first = await start(t);
  let seen;
  const { page, problems } = await openWindow(t, first, undefined, { before: (p) => { seen = refused(p); } });
  const banner = page.locator('.banner');
  await page.getByRole('contentinfo').getByText('Agents idle').waitFor();
  await restartBehind(t, first);
  await page.waitForFunction(() => document.body.classList.contains('offline'));
  await banner.filter({ hasText: 'The session has ended' }).waitFor({ timeout: scaled(40000) });
  // The back-off waits 4 s or more before a third attempt: the band turned
  // at the second refusal, not later.
  assert.deepEqual(seen, ['/api/events', '/api/events']);
  assert.doesNotMatch(await banner.textContent(), /Nothing is lost|Reconnecting/);
  await status(page).getByText('Session ended').waitFor();
  await saysEnded(page);
  cleanConsole(whileDown(problems), [[401, '/api/events']]);
});

test('behind a daemon started again, the refusals of what the person asks for count: the band says the session ended without waiting for the stream', async (t) => {
  const workspace = gitRepo(t, { 'a.md': 'a\n' });
  const first = await start(t, { workspace });
  let seen;
  const { page, problems } = await openWindow(t, first, undefined, { stream: true, before: (p) => { seen = refused(p); } });
  const banner = page.locator('.banner');
  // The stream stays out of reach: only what the person opens meets the new
  // daemon, whose back-off would otherwise bring the stream round every 8 s.
  await streamDown(page);
  await restartBehind(t, first);
  // Out of reach, the daemon may have lost what it held: nothing promises
  // otherwise.
  assert.match(await banner.textContent(), /Reconnecting to the Torvex daemon/);
  assert.doesNotMatch(await banner.textContent(), /Nothing is lost/);

  // Opening a file reads it (more than once: the single click previews it).
  await page.getByRole('treeitem', { name: /a\.md/ }).dblclick();
  await banner.filter({ hasText: 'The session has ended' }).waitFor();
  assert.ok(seen.length >= 2, seen.join(', '));
  assert.ok(!seen.includes('/api/events'), seen.join(', '));
  assert.doesNotMatch(await banner.textContent(), /Nothing is lost|Reconnecting/);
  await status(page).getByText('Session ended').waitFor();
  cleanConsole(whileDown(problems), [[401, '/api/']]);
});

test('a plan made through the API appears in the open Plans view and the Control Room without a reload, credited to the person who made it', async (t) => {
  const srv = await start(t, { workspace: gitRepo(t, { 'notes.md': 'a\n' }) });
  const { page, problems } = await openWindow(t, srv);
  await page.getByRole('navigation', { name: 'Primary' }).getByRole('button', { name: /^Plans/ }).click();
  await page.getByRole('heading', { name: 'No plans yet' }).waitFor();
  let reloads = 0;
  page.on('framenavigated', () => { reloads += 1; });

  const plan = await apiOk(srv, 201, 'POST', '/api/plans', {
    threadId: THREAD, title: 'Tidy the notes', steps: [{ id: 's1', title: 'Edit notes.md' }],
  });
  const item = page.locator('.plan-item', { hasText: 'Tidy the notes' });
  await item.waitFor();
  assert.match(await item.textContent(), /Draft.*0 of 1 steps done/);
  await page.getByRole('complementary', { name: 'MR² Control Room' }).getByText('Tidy the notes').first().waitFor();
  assert.equal(await page.getByRole('heading', { name: 'No plans yet' }).count(), 0);
  assert.equal(reloads, 0);
  assert.deepEqual(await page.evaluate(() => window.TQX.S.plans.map((p) => p.id)), [plan.id]);

  // The operator made it: the window says so, not that an agent proposed it.
  const room = page.getByRole('complementary', { name: 'MR² Control Room' });
  await room.getByRole('tab', { name: 'Work' }).click();
  const row = room.locator('.plan-row', { hasText: 'Tidy the notes' });
  await row.getByText('0 of 1 steps \u00B7 You').waitFor();
  assert.equal(await row.getByText(/Torvex IDE/).count(), 0);
  // The welcome offers it as the operator's own plan, not an agent's.
  await page.getByRole('button', { name: 'Review your plan', exact: true }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Review agent plan' }).count(), 0);
  assert.match(await page.locator('.empty-state').innerText(), /review your plan, or open a terminal/);
  cleanConsole(problems);
});

test('the diff of a plan the operator made says that they proposed it', async (t) => {
  const srv = await start(t, { workspace: gitRepo(t, { 'notes.md': 'a\n' }) });
  const plan = await apiOk(srv, 201, 'POST', '/api/plans', { threadId: THREAD, title: 'Tidy', steps: [{ id: 's1', title: 'Edit notes.md' }] });
  await apiOk(srv, 200, 'POST', `/api/plans/${plan.id}/diffs`, { stepId: 's1', path: 'notes.md', oldText: 'a\n', newText: 'b\n' });
  const { page, problems } = await openWindow(t, srv);
  // At start the active plan's first file opens as a diff.
  await page.getByRole('tab', { name: /^notes\.md/ }).waitFor();
  await page.getByText('You proposed these changes', { exact: true }).waitFor();
  assert.equal(await page.getByText('Torvex IDE proposed these changes').count(), 0);
  cleanConsole(problems);
});

test('an approval the operator asked for through the API is credited to them, on its card and in the review', async (t) => {
  const srv = await start(t, { workspace: gitRepo(t, { 'notes.md': 'a\n' }) });
  const plan = await apiOk(srv, 201, 'POST', '/api/plans', { threadId: THREAD, title: 'Tidy', steps: [{ id: 's1', title: 'Edit notes.md' }] });
  await apiOk(srv, 200, 'POST', `/api/plans/${plan.id}/diffs`, { stepId: 's1', path: 'notes.md', oldText: 'a\n', newText: 'b\n' });
  const { page, problems } = await openWindow(t, srv);
  await apiOk(srv, 200, 'POST', `/api/studio/plans/${plan.id}/request-approval`, { botId: BOT, threadId: THREAD });

  const room = page.getByRole('complementary', { name: 'MR² Control Room' });
  const card = room.getByRole('region', { name: /^Approval request: .* · You$/ });
  await card.waitFor();
  assert.match((await card.locator('.appr-who').innerText()).replace(/\s+/g, ' '), /^Asked by You · /);
  assert.equal(await card.locator('.appr-who .chip-ai').count(), 0);
  await card.getByRole('button', { name: /^Review/ }).click();
  const who = page.getByRole('dialog').locator('.rv-who');
  await who.waitFor();
  assert.match((await who.innerText()).replace(/\s+/g, ' '), /^Y You asked /);
  assert.equal(await who.locator('.chip-ai').count(), 0);
  assert.equal(await page.getByRole('dialog').getByText(/Torvex IDE/).count(), 0);
  cleanConsole(problems);
});

// Where focus goes after a decision made in the review drawer, what the
// conversation shows of an applied change set, and what the window says
// when an approved call could not do what was approved.

import test from 'node:test';
import assert from 'node:assert/strict';

import { api, apiOk, start, waitFor, scaled } from '../blackbox/harness.mjs';
import { answer, startChatServer, toolCalls } from '../blackbox/chat_server.mjs';
import { calls } from '../blackbox/gemini_server.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, ask, openWindow, read, write, BOT, THREAD } from './fixture.mjs';

const FILES = {
  'a.txt': 'alpha\n', 'b.txt': 'beta\n',
  '.torvex/checks.json': JSON.stringify([{ id: 'ok', title: 'Passes', command: 'true' }]),
};

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });
const fk = (page) => page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-fk'));
const focusOn = (page, test, what) => waitFor(async () => test(await fk(page) || ''), what, 15000);

test('focus after decisions in the drawer: a subset applied reaches its follow-up card, run_checks approved stays on the checks heading, one of two denied reaches the other card', async (t) => {
  const s = await program(t, gitRepo(t, FILES));
  const { page, problems } = await openWindow(t, s.srv);
  await ask(s, 'propose_change_set', {
    title: 'Capitalise', why: 'Reads better',
    edits: [{ path: 'a.txt', old_string: 'alpha', new_string: 'Alpha' }, { path: 'b.txt', old_string: 'beta', new_string: 'Beta' }],
  });
  await room(page).getByRole('button', { name: /^Review Capitalise/ }).click();
  const drawer = page.getByRole('dialog', { name: /^Change 2 files: Capitalise/ });
  await drawer.getByRole('group', { name: 'Decide a.txt' }).getByRole('button', { name: /^Accept/ }).click();
  await drawer.getByRole('button', { name: 'Apply 1 accepted' }).click();
  await focusOn(page, (k) => k.startsWith('csfroom:head:'), 'focus on the change set’s follow-up card');
  assert.deepEqual([read(s.srv.workspace, 'a.txt'), read(s.srv.workspace, 'b.txt')], ['Alpha\n', 'beta\n']);

  // The conversation of the open thread shows the applied set too.
  await page.getByRole('navigation', { name: 'Primary' }).getByRole('button', { name: /^Agents/ }).click();
  const inline = page.getByRole('region', { name: 'Change set: Capitalise · in this thread' });
  await inline.getByText('Applied · not verified yet').waitFor();

  // Run checks, approved in the drawer: focus waits on the checks heading
  // while the card goes idle and comes back with the run.
  s.vertex.script(calls({ name: 'run_checks', args: {} }));
  await room(page).getByRole('region', { name: 'Change set: Capitalise' }).getByRole('button', { name: 'Run checks' }).click();
  await room(page).getByRole('button', { name: /^Review Run the checks/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Approve' }).click();
  await room(page).getByRole('heading', { name: /^Ran checks/ }).waitFor({ timeout: scaled(20000) });
  await focusOn(page, (k) => k === 'ccroom:head', 'focus on the checks heading once the run is back');

  // Two requests of two threads; denying one leaves focus on the other's card.
  const other = (await apiOk(s.srv, 201, 'POST', `/api/bots/${BOT}/threads`, { title: 'Second' })).id;
  for (const [thread, word] of [[THREAD, 'one'], [other, 'two']]) {
    s.vertex.script(calls({ name: 'bash', args: { command: 'echo ' + word } }));
    await apiOk(s.srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: thread, content: 'run ' + word });
    await waitFor(async () => (await api(s.srv, 'GET', '/api/waits')).json.some((w) => w.threadId === thread), 'the request of ' + word);
  }
  const waits = (await api(s.srv, 'GET', '/api/waits')).json;
  await room(page).getByRole('tab', { name: 'Today' }).click();
  await room(page).getByRole('region', { name: /^Approval request 1 of 2/ }).getByRole('button', { name: /^Review/ }).click();
  const shell = page.getByRole('dialog', { name: 'Run a shell command' });
  const shown = await shell.locator('pre.rv-cmd').innerText();
  // The drawer shows the command as the shell runs it, without the tool's label.
  const kept = waits.find((w) => shown !== w.command.command.replace(/^bash: /, ''));
  await shell.getByRole('button', { name: 'Deny' }).click();
  await focusOn(page, (k) => k === 'whead:' + kept.requestId, 'focus on the remaining card’s heading');
  await room(page).getByRole('region', { name: /^Approval request: Run a shell command/ }).waitFor();
  assert.equal(await fk(page), 'whead:' + kept.requestId);
  cleanConsole(problems);
});

test('an approved write whose file changed meanwhile says what the tool reported, not that it is applying the edit', async (t) => {
  const repo = gitRepo(t, FILES);
  const chat = await startChatServer(t);
  const srv = await start(t, { workspace: repo, args: ['-driver', 'llm', '-llm-url', chat.url] });
  const { page, problems } = await openWindow(t, srv);
  chat.script(toolCalls([{ id: 'call_w', name: 'write_file', arguments: { path: 'a.txt', content: 'mine\n' } }]), answer('ok'));
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'write it' });
  await room(page).getByRole('button', { name: /^Review/ }).click();
  const drawer = page.getByRole('dialog');
  await drawer.getByRole('button', { name: /^Approve/ }).waitFor();
  write(repo, { 'a.txt': 'theirs\n' });
  await drawer.getByRole('button', { name: /^Approve/ }).click();
  const failed = page.locator('.toast', { hasText: 'did not go through after your approval: ' });
  await failed.waitFor({ timeout: scaled(15000) });
  assert.match(await failed.innerText(), /^Write a file did not go through after your approval: \S/);
  assert.equal(read(repo, 'a.txt'), 'theirs\n');
  await page.getByRole('tab', { name: 'Output' }).click();
  await page.locator('.list-view', { hasText: 'Approved but failed: Write a file' }).waitFor();
  cleanConsole(problems);
});

test('an approved edit of a file whose tab holds unsaved text says the text is kept', async (t) => {
  const s = await program(t, gitRepo(t, FILES));
  const { page, problems } = await openWindow(t, s.srv);
  await page.getByRole('treeitem', { name: /b\.txt/ }).dblclick();
  await page.locator('.elayer-code:not([hidden]) .view-line').first().waitFor();
  await page.locator('.elayer-code .view-lines').click();
  await page.keyboard.type('mine ');
  await page.getByRole('tab', { name: /b\.txt.*unsaved changes/ }).waitFor();
  await ask(s, 'propose_edit', { path: 'b.txt', old_string: 'beta', new_string: 'Beta' });
  await room(page).getByRole('button', { name: /^Review Edit b\.txt/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Approve edit' }).click();
  await page.locator('.toast', { hasText: 'Edited b.txt · approved by you · your unsaved changes in its tab are kept, not in the file' }).waitFor();
  assert.equal(read(s.srv.workspace, 'b.txt'), 'Beta\n');
  cleanConsole(problems);
});

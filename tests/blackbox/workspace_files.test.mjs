// The agent's file tools in the real program, driven through the Chat
// Completions driver (-driver llm) and the scripted server of
// chat_server.mjs: what read_file sends back to the model stays bounded
// whatever the file, and an approved write_file never changes a file
// outside the workspace that the target shares a hard link with.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { answer, startChatServer, toolCalls } from './chat_server.mjs';
import { apiOk, frameStream, isEvent, start } from './harness.mjs';

async function setup(t, approvalMode) {
  const chat = await startChatServer(t);
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url] });
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', {
    name: `Files ${approvalMode}`,
    approvalMode,
    cwd: srv.workspace,
    model: { model: 'test-model' },
  });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'T' });
  return { chat, srv, events, bot, thread };
}

test('read_file of a file with one huge line sends the model a bounded, marked cut', async (t) => {
  const { chat, srv, events, bot, thread } = await setup(t, 'auto');
  fs.writeFileSync(path.join(srv.workspace, 'huge.txt'), `head\n${'x'.repeat(8 << 20)}\ntail\n`);
  chat.script(toolCalls([{ id: 'call_r', name: 'read_file', arguments: { path: 'huge.txt' } }]), answer('ok'));
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'read it' });
  await events.waitFrame(isEvent('turn.completed', thread.id), 'turn.completed', 15_000, from);

  assert.equal(chat.requests.length, 2);
  const toolMsg = chat.requests[1].json.messages.at(-1);
  assert.equal(toolMsg.role, 'tool');
  assert.ok(toolMsg.content.length < 64 << 10, `the tool result holds ${toolMsg.content.length} characters`);
  assert.ok(toolMsg.content.startsWith(`1: head\n2: ${'x'.repeat(100)}`), toolMsg.content.slice(0, 40));
  assert.ok(toolMsg.content.includes('\u2026 [line truncated]\n3: tail\n'));
});

test('an approved write_file to a hard link leaves the linked file outside the workspace as it was', async (t) => {
  const { chat, srv, events, bot, thread } = await setup(t, 'manual');
  const outsideDir = fs.mkdtempSync(path.join(path.dirname(srv.workspace), 'outside-'));
  const outside = path.join(outsideDir, 'secret.txt');
  fs.writeFileSync(outside, 'outside text\n', { mode: 0o640 });
  const inside = path.join(srv.workspace, 'notes.txt');
  fs.linkSync(outside, inside);

  chat.script(
    toolCalls([{ id: 'call_w', name: 'write_file', arguments: { path: 'notes.txt', content: 'agent text\n' } }]),
    answer('ok'),
  );
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'write it' });
  const opened = await events.waitFrame(isEvent('request.opened', thread.id), 'request.opened', 10_000, from);
  assert.equal(opened.event.request.tool, 'write_file');
  // The agent asked, not a person: the request names no one but its bot.
  assert.equal(opened.event.request.requestedBy, undefined);
  await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
  const done = await events.waitFrame(isEvent('item.completed', thread.id), 'item.completed', 10_000, from);
  await events.waitFrame(isEvent('turn.completed', thread.id), 'turn.completed', 10_000, from);

  assert.equal(done.event.ok, true, done.event.output);
  assert.equal(fs.readFileSync(inside, 'utf8'), 'agent text\n');
  assert.equal(fs.readFileSync(outside, 'utf8'), 'outside text\n');
  assert.equal(fs.statSync(inside).mode & 0o777, 0o640);
  assert.equal(fs.statSync(outside).nlink, 1);
});

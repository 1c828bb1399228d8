// The workspace file routes while another process swaps a bot's folder for
// a link to a folder outside the workspace, over and over: no answer may
// carry the outside folder's text or name it, whatever the moment of the
// swap.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { answer, startChatServer, toolCalls } from './chat_server.mjs';
import { api, apiOk, frameStream, start, tempDir } from './harness.mjs';

const q = encodeURIComponent;

// The swapper: the folder and the link trade places by renames until told
// to stop, counting whole rounds; it leaves the folder at its name.
const SWAPPER = `
const { workerData } = require('node:worker_threads');
const fs = require('node:fs');
const { sub, link, aside, flag } = workerData;
while (Atomics.load(flag, 0) === 0) {
  try {
    fs.renameSync(sub, aside);
    fs.renameSync(link, sub);
    fs.renameSync(sub, link);
    fs.renameSync(aside, sub);
    Atomics.add(flag, 1, 1);
  } catch {}
}
`;

// prepare lays out the bot's folder sub and a folder outside with the same
// names but other texts, and the link swap to the outside one.
function prepare(t, srv) {
  const outside = tempDir(t);
  const sub = path.join(srv.workspace, 'sub');
  fs.mkdirSync(path.join(sub, 'd'), { recursive: true });
  fs.writeFileSync(path.join(sub, 'f.txt'), 'inside');
  fs.writeFileSync(path.join(sub, 'd', 'g.txt'), 'inside');
  fs.mkdirSync(path.join(outside, 'd'));
  fs.writeFileSync(path.join(outside, 'f.txt'), 'OUTSIDE');
  fs.writeFileSync(path.join(outside, 'd', 'g.txt'), 'OUTSIDE');
  fs.writeFileSync(path.join(outside, 'only-outside.txt'), 'OUTSIDE');
  fs.symlinkSync(outside, path.join(srv.workspace, 'swap'));
  return sub;
}

// swapping starts the swapper on sub; stop() ends it and answers how many
// rounds it made.
function swapping(t, srv, sub) {
  const flag = new Int32Array(new SharedArrayBuffer(8));
  const link = path.join(srv.workspace, 'swap');
  const worker = new Worker(SWAPPER, { eval: true, workerData: { sub, link, aside: `${sub}.aside`, flag } });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const stop = async () => {
    Atomics.store(flag, 0, 1);
    await exited;
    return Atomics.load(flag, 1);
  };
  t.after(stop);
  return stop;
}

const leaksIn = (text) => text.includes('OUTSIDE') || text.includes('only-outside');

test('a bot folder swapped for a link to outside while it is used gives no outside text or name', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const sub = prepare(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Sub', cwd: 'sub' });
  const stop = swapping(t, srv, sub);

  // Bounded by requests, not time: each round asks for two files and the
  // tree while the swaps go on.
  const rounds = 150;
  let answered = 0;
  const leaks = [];
  for (let i = 0; i < rounds; i++) {
    const asks = [
      api(srv, 'GET', `/api/workspace/file?botId=${q(bot.id)}&path=f.txt`),
      api(srv, 'GET', `/api/workspace/file?botId=${q(bot.id)}&path=${q('d/g.txt')}`),
      api(srv, 'GET', `/api/workspace/tree?botId=${q(bot.id)}`),
    ];
    for (const res of await Promise.all(asks)) {
      if (res.status === 200) answered++;
      if (leaksIn(res.text)) leaks.push(res.text);
    }
  }
  assert.ok((await stop()) > 0, 'the folder was swapped');
  assert.ok(answered > 0, 'some answers came while the folder was swapped back and forth');
  assert.deepEqual(leaks, []);
  assert.equal(fs.readFileSync(path.join(sub, 'f.txt'), 'utf8'), 'inside');
});

test("an agent's tools in a bot folder swapped for a link to outside send the model nothing from outside", async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url] });
  const events = await frameStream(t, srv);
  const sub = prepare(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Sub', cwd: 'sub', approvalMode: 'auto', model: { model: 'test-model' } });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'T' });
  const stop = swapping(t, srv, sub);

  const turns = 30;
  for (let i = 0; i < turns; i++) {
    chat.script(
      toolCalls([
        { id: `r${i}a`, name: 'read_file', arguments: { path: 'f.txt' } },
        { id: `r${i}b`, name: 'read_file', arguments: { path: 'd/g.txt' } },
        { id: `l${i}`, name: 'list_files', arguments: {} },
        { id: `g${i}`, name: 'grep', arguments: { pattern: 'OUT|in' } },
      ]),
      answer('read'),
    );
    const from = events.frames().length;
    await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: `turn ${i}` });
    // A turn that starts while the link is in place is refused; either way it ends.
    await events.waitFrame(
      (f) => f.kind === 'runtime' && f.event.threadId === thread.id && ['turn.completed', 'runtime.error'].includes(f.event.type),
      `the end of turn ${i}`,
      15_000,
      from,
    );
  }
  assert.ok((await stop()) > 0, 'the folder was swapped');
  const toolResults = chat.requests.flatMap((r) => (r.json?.messages ?? []).filter((m) => m.role === 'tool'));
  assert.ok(toolResults.length > 0, 'some tools ran');
  assert.deepEqual(toolResults.filter((m) => leaksIn(m.content)).map((m) => m.content), []);
});

// The workspace file routes while another process swaps a bot's folder for
// a link to a folder outside the workspace, over and over: no answer may
// carry the outside folder's text or name it, whatever the moment of the
// swap.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { api, apiOk, start, tempDir } from './harness.mjs';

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

test('a bot folder swapped for a link to outside while it is used gives no outside text or name', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const outside = tempDir(t);
  const sub = path.join(srv.workspace, 'sub');
  fs.mkdirSync(path.join(sub, 'd'), { recursive: true });
  fs.writeFileSync(path.join(sub, 'f.txt'), 'inside');
  fs.writeFileSync(path.join(sub, 'd', 'g.txt'), 'inside');
  fs.mkdirSync(path.join(outside, 'd'));
  fs.writeFileSync(path.join(outside, 'f.txt'), 'OUTSIDE');
  fs.writeFileSync(path.join(outside, 'd', 'g.txt'), 'OUTSIDE');
  fs.writeFileSync(path.join(outside, 'only-outside.txt'), 'OUTSIDE');
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Sub', cwd: 'sub' });
  const link = path.join(srv.workspace, 'swap');
  fs.symlinkSync(outside, link);

  const flag = new Int32Array(new SharedArrayBuffer(8));
  const worker = new Worker(SWAPPER, { eval: true, workerData: { sub, link, aside: `${sub}.aside`, flag } });
  const stopped = new Promise((resolve) => worker.once('exit', resolve));
  t.after(async () => {
    Atomics.store(flag, 0, 1);
    await stopped;
  });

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
      if (res.text.includes('OUTSIDE') || res.text.includes('only-outside')) leaks.push(res.text);
    }
  }
  Atomics.store(flag, 0, 1);
  await stopped;
  assert.ok(Atomics.load(flag, 1) > 0, 'the folder was swapped');
  assert.ok(answered > 0, 'some answers came while the folder was swapped back and forth');
  assert.deepEqual(leaks, []);
  assert.equal(fs.readFileSync(path.join(sub, 'f.txt'), 'utf8'), 'inside');
});

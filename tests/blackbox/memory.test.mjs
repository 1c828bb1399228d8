// What memory a burst costs: an answer held for a client that does not
// read is one copy of it, as the allocator counts its blocks in use, also
// at the burst's peak while the handlers build their answers, and what the
// burst freed goes back to the system (VmRSS) once it is over.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import {
  HEAP_ROUTE_ENV,
  answerSize,
  answering,
  backToRest,
  bigSourceFile,
  heapInUse,
  heapPeak,
  rest,
  resetHeapPeak,
  resetPeak,
  stallCrowd,
  startAtRest,
} from './crowds.mjs';
import { api, procStats, request, start, waitFor } from './harness.mjs';

const MiB = 1024; // in KiB

test('stalled readers of a 4 MB file hold one copy of its answer each, at the peak too, and memory goes back once they close', async (t) => {
  const srv = await startAtRest(t, { env: HEAP_ROUTE_ENV });
  const pid = srv.proc.child.pid;
  // 4 MB of source-like text with characters the JSON answer escapes, so
  // that the answer grows past the file while it is built.
  const size = 4_000_000;
  const get = bigSourceFile(srv, 'big.c', size);
  const answer = await answerSize(srv.port, get);
  assert.match(answer.head, /^HTTP\/1\.1 200 /);
  assert.ok(answer.bytes > size, `the answer is ${answer.bytes} bytes`);
  // A few bursts first, as a session has had by the time one comes: the
  // baseline is a server that has served large answers before.
  for (let i = 0; i < 3; i++) await answerSize(srv.port, get);
  const base = await rest(srv);
  const baseHeap = await heapInUse(srv);
  resetPeak(pid);
  const peakFrom = await resetHeapPeak(srv);

  const count = 100;
  const crowd = stallCrowd(t, srv.port, count, get, { rcvbuf: 4096 });
  assert.deepEqual(await crowd.sent(), { whole: count, cut: 0 });
  await waitFor(() => crowd.failed() || crowd.readable.size === count, 'every stalled answer to begin', 60_000);
  // Every answer was handed to its connection; the burst is over once the
  // threads its handlers ran on have ended too (a thread ends a moment after
  // its last job), for a handler still running holds the file's text twice
  // besides the answer.
  const held = await waitFor(() => {
    const s = procStats(pid);
    return s.threads <= base.threads ? s : null;
  }, 'the threads of the burst to end');
  // The readers the server let go of (it does after half a minute without
  // progress, which a slow enough machine reaches) hold nothing, so the
  // share is of those it still holds, counted while no other request is
  // on its way.
  const holding = answering(srv.port);
  const heap = await heapInUse(srv);
  // The highest the blocks in use reached while the answers were built:
  // each handler's own copies of the file's text add to the answers already
  // queued, as many at once as handlers run at once.
  const peak = await heapPeak(srv);
  assert.ok(
    holding >= count / 2,
    `the server let go of ${count - holding} of the ${count} stalled readers before the burst was over`,
  );

  // Both figures are checked, so that a failure tells each.
  await crowd.stop();
  const problems = [];
  try {
    await backToRest(srv, base, 'the stalled readers closed', { rssSlackKiB: 64 * MiB });
  } catch (e) {
    problems.push(e.message);
  }
  // At rest before the crowd and after it: the lesser is the one that a
  // handler of an earlier burst, still ending, adds least to.
  const restHeap = Math.min(baseHeap, peakFrom, await heapInUse(srv));
  const eachBytes = (heap - restHeap) / holding;
  const copies = eachBytes / answer.bytes;
  // Shared by the readers still held at the end: those let go of earlier
  // held their answer at the peak too, so the share is if anything high.
  const peakEachBytes = (peak - restHeap) / holding;
  const peakCopies = peakEachBytes / answer.bytes;
  const MB = (bytes) => (bytes / 1e6).toFixed(1);
  t.diagnostic(
    `heap in use ${MB(restHeap)} MB at rest, ${MB(heap)} MB held by ${holding} readers ` +
      `(${copies.toFixed(2)} answers each), ${MB(peak)} MB at the peak (${peakCopies.toFixed(2)} answers each); ` +
      `resident ${base.rssKiB} KiB at rest, ${held.rssKiB} KiB held, ` +
      `peak ${held.hwmKiB} KiB, ${procStats(pid).rssKiB} KiB after`,
  );
  if (copies > 1.2) {
    problems.push(
      `${holding} stalled readers of a ${answer.bytes}-byte answer hold ${Math.round(eachBytes)} bytes each ` +
        `(${copies.toFixed(2)} copies): heap in use ${restHeap} bytes at rest, ${heap} bytes held`,
    );
  }
  if (peakCopies > 1.2) {
    problems.push(
      `${holding} stalled readers of a ${answer.bytes}-byte answer took ${Math.round(peakEachBytes)} bytes each ` +
        `at the peak (${peakCopies.toFixed(2)} copies): heap in use ${restHeap} bytes at rest, ${peak} bytes at the peak`,
    );
  }
  assert.deepEqual(problems, []);
});

test('the heap figure is answered only when the environment asks for it, and only with the token', async (t) => {
  const plain = await start(t);
  const off = await api(plain, 'GET', '/api/test/heap');
  assert.equal(off.status, 404, off.text);
  const srv = await start(t, { env: HEAP_ROUTE_ENV });
  const anonymous = await request(srv.port, { path: '/api/test/heap' });
  assert.equal(anonymous.status, 401, anonymous.body);
  const inUse = await heapInUse(srv);
  assert.ok(Number.isSafeInteger(inUse) && inUse > 0, `inUse ${inUse}`);
});

test('300 reopening clients sending 1 MiB launch bodies without the token raise peak memory by under 256 MiB, given back once they leave', async (t) => {
  const srv = await startAtRest(t);
  const pid = srv.proc.child.pid;
  const base = await rest(srv);
  const body = Buffer.alloc(1024 * 1024 - 1, 'a');
  const head = Buffer.from(
    `POST /api/session/launch HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`,
    'latin1',
  );
  resetPeak(pid);
  const from = procStats(pid).rssKiB;
  // Each client sends its whole request and is opened anew once the server
  // ends it, for 20 s.
  const socks = new Set();
  let stopped = false;
  let answered = 0;
  const open = () => {
    const sock = net.connect({ host: '127.0.0.1', port: srv.port });
    sock.on('error', () => {});
    sock.on('data', () => {});
    sock.on('connect', () => {
      sock.write(head);
      sock.write(body);
    });
    sock.on('close', () => {
      socks.delete(sock);
      answered++;
      if (!stopped) open();
    });
    socks.add(sock);
  };
  const stop = () => {
    stopped = true;
    for (const s of socks) s.destroy();
  };
  t.after(stop);
  for (let i = 0; i < 300; i++) open();
  const until = Date.now() + 20_000;
  await waitFor(() => Date.now() >= until || null, 'the churn to run its 20 s', 30_000);
  stop();
  const peak = procStats(pid).hwmKiB - from;
  t.diagnostic(`baseline ${base.rssKiB} KiB, peak +${peak} KiB, ${answered} connections ended`);
  assert.ok(answered >= 300, `only ${answered} connections were ended by the server in 20 s`);
  assert.ok(peak < 256 * MiB, `the churn raised peak memory by ${peak} KiB`);
  await backToRest(srv, base, 'the churn', { rssSlackKiB: 64 * MiB, timeoutMs: 15_000 });
});

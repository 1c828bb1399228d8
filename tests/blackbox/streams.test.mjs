// Event streams in crowds: past the stream writer's bound a stream is
// refused at once rather than served on a thread of its own, clients
// resuming over a full ring share one copy of its frames rather than each
// holding its own, and a client that takes a little of its stream in every
// stall time-out keeps it while one that takes nothing is reset.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { eventStream, fillRing, resetPeak, rest, stallCrowd, startAtRest } from './crowds.mjs';
import { apiOk, authed, openStream, procStats, request, scaled, start, waitFor } from './harness.mjs';

// The most event streams the program holds at once.
const MAX_STREAMS = 1024;

// The soft limit of open descriptors of this process.
function descriptorLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const soft = line.trim().split(/\s+/)[3];
  return soft === 'unlimited' ? Infinity : Number(soft);
}

// timed sends one request that must answer 200 within 2 s (scaled).
async function answersPromptly(port, req) {
  const began = performance.now();
  const res = await request(port, { ...req, timeoutMs: 2_000 }).catch((e) => {
    throw new Error(`${req.path}: no answer within ${scaled(2_000)} ms (${e.message})`);
  });
  const took = performance.now() - began;
  assert.equal(res.status, 200, `${req.path}: ${res.body}`);
  assert.ok(took < scaled(2_000), `${req.path} took ${took.toFixed(0)} ms`);
}

test('streams past the bound are refused at once, and the status and the page answer beside 1,300 open streams', async (t) => {
  // This process holds one descriptor a stream; the program raises its own
  // limit to the hard one at start.
  const need = 1_300 + 200;
  if (descriptorLimit() < need) {
    t.skip(`needs ${need} open descriptors, the limit is ${descriptorLimit()} (raise ulimit -n)`);
    return;
  }
  const srv = await start(t);
  const streams = Array.from({ length: 1_300 }, () => eventStream(t, srv));
  let answered;
  await waitFor(
    () => {
      answered = streams.filter((s) => s.status() !== 0).length;
      return answered === streams.length;
    },
    `every stream to be answered (${answered} were)`,
    30_000,
  ).catch((e) => {
    throw new Error(`${e.message}: ${answered} of ${streams.length} answered`);
  });
  const open = streams.filter((s) => s.status() === 200);
  const refused = streams.filter((s) => s.status() !== 200);
  assert.equal(open.length, MAX_STREAMS, 'streams served');
  for (const s of refused) {
    assert.equal(s.status(), 503, s.text());
    assert.ok(s.answeredIn() < scaled(2_000), `a refusal took ${s.answeredIn().toFixed(0)} ms`);
  }
  await waitFor(() => refused.every((s) => s.text().endsWith('too many event streams\n')), 'the refusals\' text');

  // The crowd is open and read while the operator's requests answer.
  await answersPromptly(srv.port, { path: '/api/status', headers: authed(srv.token) });
  await answersPromptly(srv.port, { path: '/' });
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Heard' });
  await waitFor(
    () => open.every((s) => s.text().includes(`"id":"${bot.id}"`)),
    'every open stream to get the new bot',
    20_000,
  );
  await answersPromptly(srv.port, { path: '/api/status', headers: authed(srv.token) });
});

test('twenty clients resuming over a ring of 100 MB that read nothing share its frames', async (t) => {
  // The ring keeps 32 MiB unless told otherwise.
  const srv = await startAtRest(t, { env: { TORVEX_TEST_RING_MIB: '128' } });
  const pid = srv.proc.child.pid;
  // A full ring of 1,000 frames of about 100 KiB each.
  const ringBytes = await fillRing(t, srv);
  assert.ok(ringBytes > 100e6, `the ring holds ${ringBytes} bytes`);

  const base = await rest(srv);
  resetPeak(pid);
  // Each takes the start of its replay, so that the server is known to
  // have it on its way, then reads no more.
  const stalled = Array.from({ length: 20 }, () =>
    eventStream(t, srv, { path: '/api/events?since=run:0', pauseAfter: 256 * 1024 }),
  );
  await waitFor(() => stalled.every((s) => s.paused()), 'every resuming stream to take the start of its replay', 20_000);
  const peak = procStats(pid).hwmKiB;
  const grown = (peak - base.rssKiB) * 1024;
  t.diagnostic(
    `a ring of ${(ringBytes / 1e6).toFixed(0)} MB replayed to 20 readers raised peak memory by ` +
      `${(grown / 1e6).toFixed(0)} MB (${(grown / ringBytes).toFixed(2)} rings)`,
  );
  assert.ok(
    grown < 1.5 * ringBytes,
    `20 replays of a ring of ${(ringBytes / 1e6).toFixed(0)} MB raised peak memory by ${(grown / 1e6).toFixed(0)} MB`,
  );
  for (const s of stalled) s.sock.destroy();
  await apiOk(srv, 200, 'GET', '/api/status');
});

test('the ring keeps the newest frames that fit in 32 MiB: a resuming client gets those, in order', async (t) => {
  const srv = await start(t);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Loud' });
  const pad = 'x'.repeat(1 << 20);
  for (let i = 0; i < 40; i++) await apiOk(srv, 200, 'PATCH', `/api/bots/${bot.id}`, { systemPrompt: `${i} ${pad}` });
  // Frames 1 (the creation) to 41, the last 40 of a little over 1 MiB.
  const reader = await openStream(srv.port, { path: '/api/events?since=run:0', headers: authed(srv.token) });
  t.after(() => reader.close());
  assert.equal(reader.status, 200);
  // The hello carries the current cursor too: the replay is whole once the
  // frame of that number follows it.
  const whole = () => {
    const text = reader.text();
    return text.endsWith('\n\n') && text.lastIndexOf('"cursor":"run:41"') > text.indexOf('\n\n');
  };
  await waitFor(whole, 'the whole replay', 30_000);
  reader.close();
  const frames = reader.text().split('\n\n').filter((b) => b.startsWith('data: ')).map((b) => JSON.parse(b.slice(6)));
  assert.equal(frames[0].kind, 'hello');
  assert.equal(frames[0].cursor, 'run:41');
  const numbers = frames.slice(1).map((f) => Number(f.cursor.slice(4)));
  assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => 42 - numbers.length + i), 'the newest, oldest first');
  assert.ok(numbers.length >= 28 && numbers.length <= 31, `${numbers.length} frames of 1 MiB kept`);
});

test('a stream read 8 KiB in every fifth of the stall time-out outlives six of them; one read not at all is reset', async (t) => {
  const stallMs = 500;
  const srv = await start(t, { env: { TORVEX_TEST_STREAM_STALL_MS: String(stallMs) } });
  // A ring of 24 frames of 1 MiB: a replay far longer than the sockets
  // between the server and a client hold, so that both streams have bytes
  // waiting unsent for as long as the test lasts.
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Loud' });
  const pad = 'x'.repeat(1 << 20);
  for (let i = 0; i < 24; i++) await apiOk(srv, 200, 'PATCH', `/api/bots/${bot.id}`, { systemPrompt: `${i} ${pad}` });
  const text =
    `GET /api/events?since=run:0 HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
    `Authorization: Bearer ${srv.token}\r\n\r\n`;

  // Receive buffers of 4 KiB, set before connecting: the idle stream's
  // socket stops at once, and each of the steady one's sips reopens its
  // window, as it does on a network; on loopback a big buffer offers
  // nothing until 64 KiB of it are free.
  const openedAt = performance.now();
  const idle = stallCrowd(t, srv.port, 1, text, { rcvbuf: 4096 });
  const steady = stallCrowd(t, srv.port, 1, text, { rcvbuf: 4096 });
  const sipsPerStall = 5;
  steady.sip(stallMs / sipsPerStall, 8 << 10);
  const sips = 6 * sipsPerStall;

  // The idle stream's deadline, scaled, stays short of the 30 s a stream
  // is kept without the shortened clock.
  const [idleFor] = await Promise.all([
    waitFor(
      () => {
        idle.failed();
        return idle.closed.has(0) && performance.now() - openedAt;
      },
      'the stream read not at all to be reset',
      4_000,
    ),
    waitFor(
      () => {
        steady.failed();
        if (steady.closed.has(0)) throw new Error(`the steady stream was reset after ${steady.sipped(0).length} sips`);
        return steady.sipped(0).length >= sips;
      },
      `${sips} sips of the steady stream`,
      30_000,
    ),
  ]);
  assert.ok(idleFor >= stallMs, `the stream read not at all was reset ${idleFor.toFixed(0)} ms after it opened`);
  // Still open, and it took more in its last stall time-out.
  const got = steady.sipped(0);
  assert.ok(!steady.closed.has(0), `the steady stream was reset after ${got.length} sips`);
  assert.ok(
    got[sips - 1] > got[sips - 1 - sipsPerStall],
    `the steady stream had ${got[sips - 1 - sipsPerStall]} bytes, then ${got[sips - 1]} a stall time-out later`,
  );
});

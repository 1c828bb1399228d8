// Crowds that must not hold the server: event streams whose clients stop
// reading, and requests that wait for a person. However many there are,
// the operator's own requests answer at once, and what the crowd holds is
// let go of when it should be.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { backToRest, rest, startAtRest } from './crowds.mjs';
import { apiOk, authed, frameStream, procStats, request, start, timeScale, waitFor } from './harness.mjs';

// The ending grace of a stream whose reader the bus dropped.
const ENDING_GRACE_MS = 10_000;

// unreadStream opens GET path on a raw socket and stops reading once the
// hello frame is in: from then on the server's writes pile up in the
// socket. Answers the socket; sock.gone resolves when it closes.
function unreadStream(t, srv, path = '/api/events') {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port: srv.port });
    t.after(() => sock.destroy());
    let received = '';
    sock.gone = new Promise((done) => sock.on('close', done));
    sock.on('error', () => {});
    sock.on('connect', () =>
      sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n\r\n`),
    );
    const onData = (d) => {
      received += d.toString('latin1');
      if (!received.includes('data: {"kind":"hello"')) return;
      sock.off('data', onData);
      sock.pause();
      resolve(sock);
    };
    sock.on('data', onData);
    sock.once('close', () => reject(new Error(`stream closed before its hello: ${JSON.stringify(received)}`)));
  });
}

// broadcast has the server announce `count` bot frames of about `bytes`
// each, `parallel` requests at a time; answers the bot.
async function broadcast(srv, count, bytes, parallel = 8) {
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Loud' });
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      await apiOk(srv, 200, 'PATCH', `/api/bots/${bot.id}`, { systemPrompt: `${i} ${'x'.repeat(bytes)}` });
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  return bot;
}

// timed sends one request that must answer within ms; answers the response
// and how long it took.
async function timed(port, req, ms) {
  const began = performance.now();
  const res = await request(port, { ...req, timeoutMs: ms });
  return { res, took: performance.now() - began };
}

test('event streams that overflow while their clients read nothing end within the grace', async (t) => {
  const srv = await start(t);
  const pid = srv.proc.child.pid;
  // A reader that keeps up: it must get every frame whatever the others do.
  const reader = await frameStream(t, srv);
  await apiOk(srv, 200, 'GET', '/api/status');
  const base = procStats(pid);

  const stalled = [];
  for (let i = 0; i < 5; i++) stalled.push(await unreadStream(t, srv));
  // Each frame is bigger than a socket's buffers take in a few, so that
  // a queue of a hundred fills long before the last. One request at a
  // time: the reader that keeps up shares this process, and must not be
  // outrun by a burst the machine's load makes it late for.
  const bot = await broadcast(srv, 300, 64 * 1024, 1);
  const ended = Date.now();
  const last = `299 ${'x'.repeat(64 * 1024)}`;
  await reader.waitFrame((f) => f.kind === 'bot' && f.bot.systemPrompt === last, 'the last frame', 30_000);
  const seen = reader.frames().filter((f) => f.kind === 'bot' && f.bot.id === bot.id).length;
  assert.equal(seen, 301, 'the reader that keeps up missed frames');

  // The stalled ones were dropped before the last frame; within the grace
  // after that their streams must be gone, descriptors and all.
  let now;
  try {
    await waitFor(
      () => {
        now = procStats(pid);
        return now.fds <= base.fds;
      },
      'the dropped streams to end',
      // Only the slack is the machine's: the grace is the program's.
      ENDING_GRACE_MS / timeScale + 5_000,
    );
  } catch (e) {
    throw new Error(`${e.message}: ${base.fds} descriptors before the streams, ${now.fds} now, ${Date.now() - ended} ms after the last frame`);
  }
  // Their clients learn it once they look.
  for (const s of stalled) s.resume();
  await waitFor(() => stalled.every((s) => s.destroyed), 'the stalled clients to see their streams end');
  await apiOk(srv, 200, 'GET', '/api/status');
});

test('clients resuming over a full ring that read nothing hold no thread', async (t) => {
  const srv = await start(t);
  const pid = srv.proc.child.pid;
  // A full ring of frames of 8 KiB: a replay of 8 MB, more than the
  // sockets between server and client hold.
  await broadcast(srv, 1000, 8 * 1024);
  // The stream writer's own thread, started by the first stream.
  const first = await frameStream(t, srv);
  first.close();
  // Threads the burst left idle may still count here; they end soon after,
  // which only makes the bound below easier to keep.
  const base = procStats(pid).threads;

  const stalled = [];
  for (let i = 0; i < 30; i++) stalled.push(unreadStream(t, srv, '/api/events?since=run:0'));
  await Promise.all(stalled);

  for (const req of [{ path: '/api/status', headers: authed(srv.token) }, { path: '/' }]) {
    const { res, took } = await timed(srv.port, req, 2_000);
    assert.equal(res.status, 200, req.path);
    assert.ok(took < 2_000, `${req.path} took ${took.toFixed(0)} ms`);
  }
  let threads;
  try {
    await waitFor(
      () => {
        threads = procStats(pid).threads;
        return threads <= base + 10;
      },
      'the replays to hold no threads',
      10_000,
    );
  } catch (e) {
    throw new Error(`${e.message}: ${base} threads before 30 stalled replays, ${threads} with them`);
  }
});

test('three hundred waits for a person leave room for the status, the waits list, the page and a decision', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Careful', approvalMode: 'manual' });
  const calls = [];
  for (let i = 0; i < 300; i++) {
    const body = JSON.stringify({ app: 'tools', tool: `tool${i}`, arguments: {} });
    // A client that leaves ends its wait: these stay for as long as the test.
    const req = { method: 'POST', path: `/api/bots/${bot.id}/tools/call`, headers: authed(srv.token), body, timeoutMs: 600_000 };
    calls.push(request(srv.port, req).catch((e) => e));
  }
  // Every call waits for the operator, as the list the operator decides from shows.
  let last = 'no answer yet';
  let pending;
  try {
    pending = await waitFor(
      async () => {
        try {
          const res = await request(srv.port, { path: '/api/waits', headers: authed(srv.token), timeoutMs: 2_000 });
          const list = JSON.parse(res.body);
          last = `${list.length} listed`;
          return list.length === 300 ? list : null;
        } catch (e) {
          last = e.message;
          return null;
        }
      },
      'the waits list to show all 300 waits',
      30_000,
    );
  } catch (e) {
    throw new Error(`${e.message}; last: ${last}`);
  }

  const checks = [
    { what: 'the status', req: { path: '/api/status', headers: authed(srv.token) }, status: 200 },
    { what: 'the waits list', req: { path: '/api/waits', headers: authed(srv.token) }, status: 200 },
    { what: 'the page', req: { path: '/' }, status: 200 },
    {
      what: 'a decision',
      req: {
        method: 'POST',
        path: `/api/waits/${pending[0].requestId}/resolve`,
        headers: authed(srv.token),
        body: JSON.stringify({ behavior: 'deny' }),
      },
      status: 200,
    },
  ];
  for (const c of checks) {
    let answered;
    try {
      answered = await timed(srv.port, c.req, 2_000);
    } catch (e) {
      throw new Error(`${c.what} got no answer within 2 s under 300 waits: ${e.message}`);
    }
    assert.equal(answered.res.status, c.status, `${c.what}: ${answered.res.body}`);
    assert.ok(answered.took < 2_000, `${c.what} took ${answered.took.toFixed(0)} ms`);
  }
  // The decision reached its call, which answers at once.
  const denied = await Promise.race(calls.map(async (p) => (await p)));
  assert.ok(!(denied instanceof Error), `a call failed: ${denied.message}`);
  assert.equal(denied.status, 403, denied.body);
});

// waitingCall posts a tool call on a raw socket, which waits for the
// operator's decision; answers the socket, whose `got` holds what came.
function waitingCall(t, srv, botId, i) {
  const body = JSON.stringify({ app: 'tools', tool: `tool${i}`, arguments: {} });
  return waitingRequest(t, srv, 'POST', `/api/bots/${botId}/tools/call`, body);
}

// waitingRequest sends one request with a JSON body on a raw socket and
// leaves it waiting; answers the socket, whose `got` holds what came.
function waitingRequest(t, srv, method, target, body) {
  const sock = net.connect({ host: '127.0.0.1', port: srv.port });
  t.after(() => sock.destroy());
  sock.got = '';
  sock.on('error', () => {});
  sock.on('data', (d) => (sock.got += d.toString('latin1')));
  sock.on('connect', () =>
    sock.write(
      `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
        `Authorization: Bearer ${srv.token}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    ),
  );
  return sock;
}

test('three thousand waits for a person hold no thread each, and their memory goes back once they end', async (t) => {
  const srv = await startAtRest(t, { args: ['-driver', 'echo'] });
  const pid = srv.proc.child.pid;
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Careful', approvalMode: 'manual' });
  const listed = async () =>
    JSON.parse((await request(srv.port, { path: '/api/waits', headers: authed(srv.token), timeoutMs: 5_000 })).body);
  // One wait first, decided, so that what the first wait starts once (the
  // timer of the waits' time-outs) is in the baseline.
  const warm = waitingCall(t, srv, bot.id, 'warm');
  const [one] = await waitFor(async () => ((await listed().catch(() => [])).length === 1 ? listed() : null), 'a wait');
  await apiOk(srv, 200, 'POST', `/api/waits/${one.requestId}/resolve`, { behavior: 'deny' });
  await waitFor(() => warm.got.includes('\r\n\r\n{"error"'), 'the first wait to answer');
  warm.destroy();
  const base = await rest(srv);
  const kWaits = 3000;
  const socks = [];
  for (let i = 0; i < kWaits; i++) socks.push(waitingCall(t, srv, bot.id, i));
  const pending = await waitFor(
    async () => {
      const list = await listed().catch(() => []);
      return list.length === kWaits ? list : null;
    },
    `the waits list to show all ${kWaits} waits`,
    60_000,
  );
  const waiting = procStats(pid);
  assert.ok(waiting.threads < 64, `${waiting.threads} threads under ${kWaits} waits (${base.threads} before)`);

  // A decision reaches its call, which answers at once.
  const first = pending.find((p) => p.tool === 'tool0');
  await apiOk(srv, 200, 'POST', `/api/waits/${first.requestId}/resolve`, { behavior: 'deny' });
  await waitFor(() => socks[0].got.includes('\r\n\r\n{"error"'), 'the decided call to answer');
  assert.match(socks[0].got, /^HTTP\/1\.1 403 /);

  // Clients that leave end their waits, and what the waits held goes back.
  for (const s of socks) s.destroy();
  await waitFor(async () => (await listed().catch(() => [null])).length === 0, 'every wait to end with its client', 60_000);
  await backToRest(srv, base, `${kWaits} waits`, { rssSlackKiB: 64 * 1024, timeoutMs: 30_000 });
  t.diagnostic(
    `threads ${base.threads} before, ${waiting.threads} under ${kWaits} waits; RSS ${base.rssKiB} KiB before, ` +
      `${waiting.rssKiB} KiB under them, ${procStats(pid).rssKiB} KiB after`,
  );
});

test('plans waiting for their approval hold no thread each, and each is marked by its decision', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const pid = srv.proc.child.pid;
  const planIds = [];
  const kPlans = 300;
  for (let i = 0; i < kPlans; i++) {
    planIds.push((await apiOk(srv, 201, 'POST', '/api/plans', { threadId: 'th_ide_main', title: `Plan ${i}` })).id);
  }
  const base = procStats(pid);
  for (const id of planIds) {
    assert.deepEqual(await apiOk(srv, 200, 'POST', `/api/studio/plans/${id}/request-approval`), { requestId: `apply-${id}` });
  }
  const pending = await waitFor(async () => {
    const list = (await apiOk(srv, 200, 'GET', '/api/waits')).filter((w) => w.tool === 'apply_plan');
    return list.length === kPlans ? list : null;
  }, `the waits list to show all ${kPlans} plans`);
  const waiting = procStats(pid);
  assert.ok(waiting.threads < 64, `${waiting.threads} threads under ${kPlans} plan waits (${base.threads} before)`);

  // The decisions still reach their plans: an allow approves, a denial rejects.
  const planStatus = async (id) => (await apiOk(srv, 200, 'GET', `/api/plans/${id}`)).status;
  await apiOk(srv, 200, 'POST', `/api/waits/apply-${planIds[0]}/resolve`, { behavior: 'allow' });
  await apiOk(srv, 200, 'POST', `/api/waits/apply-${planIds[1]}/resolve`, { behavior: 'deny' });
  await waitFor(async () => (await planStatus(planIds[0])) === 'approved', 'the allowed plan to be approved');
  await waitFor(async () => (await planStatus(planIds[1])) === 'rejected', 'the denied plan to be rejected');
  assert.equal(await planStatus(planIds[2]), 'awaiting_approval');
  assert.equal(pending.length, kPlans);
  t.diagnostic(`threads ${base.threads} before, ${waiting.threads} under ${kPlans} plan waits`);
});

test('file writes waiting for the operator hold no thread each, and a decision still writes or refuses', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const pid = srv.proc.child.pid;
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Careful', cwd: srv.workspace, approvalMode: 'manual' });
  const base = procStats(pid);
  const kWrites = 300;
  const socks = [];
  for (let i = 0; i < kWrites; i++) {
    const body = JSON.stringify({ botId: bot.id, path: `f${i}.txt`, content: `file ${i}\n` });
    socks.push(waitingRequest(t, srv, 'PUT', '/api/workspace/file', body));
  }
  const pending = await waitFor(async () => {
    const list = (await apiOk(srv, 200, 'GET', '/api/waits')).filter((w) => w.tool === 'write_file');
    return list.length === kWrites ? list : null;
  }, `the waits list to show all ${kWrites} writes`, 60_000);
  const waiting = procStats(pid);
  assert.ok(waiting.threads < 64, `${waiting.threads} threads under ${kWrites} waiting writes (${base.threads} before)`);

  const of = (file) => pending.find((p) => p.edit.path === file).requestId;
  await apiOk(srv, 200, 'POST', `/api/waits/${of('f0.txt')}/resolve`, { behavior: 'allow' });
  await apiOk(srv, 200, 'POST', `/api/waits/${of('f1.txt')}/resolve`, { behavior: 'deny' });
  await waitFor(() => socks[0].got.includes('\r\n\r\n{'), 'the allowed write to answer');
  await waitFor(() => socks[1].got.includes('\r\n\r\n{'), 'the denied write to answer');
  assert.match(socks[0].got, /^HTTP\/1\.1 200 /);
  assert.match(socks[1].got, /^HTTP\/1\.1 403 [^]*\{"error":"write denied by operator"\}/);
  assert.equal(fs.readFileSync(path.join(srv.workspace, 'f0.txt'), 'utf8'), 'file 0\n');
  assert.ok(!fs.existsSync(path.join(srv.workspace, 'f1.txt')));

  // Clients that leave withdraw their writes.
  for (const s of socks) s.destroy();
  await waitFor(async () => (await apiOk(srv, 200, 'GET', '/api/waits')).length === 0, 'every write to be withdrawn', 60_000);
  assert.ok(!fs.existsSync(path.join(srv.workspace, 'f2.txt')));
  t.diagnostic(`threads ${base.threads} before, ${waiting.threads} under ${kWrites} waiting writes`);
});

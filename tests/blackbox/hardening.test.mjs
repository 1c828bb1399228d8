// A hostile local process against the HTTP layer: over-large headers and
// trailers, big and stalled bodies, crowds of stalled connections, objects
// of very many members, tricky origins and codings. After each batch the
// server must be alive and back at its resting memory, threads and open
// descriptors.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { atRestEnv, backToRest, operatorGetsIn, resetPeak, rest, startAtRest as start, trickleCrowd } from './crowds.mjs';
import {
  api,
  apiOk,
  authed,
  cpuScale,
  cpuSeconds,
  frameStream,
  procStats,
  rawRequest,
  request,
  startWithLaunchCode,
  timeScale,
  waitFor,
} from './harness.mjs';

// ---- raw clients ----

// connect opens a socket and writes text once connected; the socket keeps
// what it receives in sock.received and resolves sock.gone when it closes.
// It is destroyed when the test ends.
function connect(t, port, text) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    t.after(() => sock.destroy());
    sock.received = '';
    sock.gone = new Promise((done) => sock.on('close', done));
    sock.on('data', (d) => (sock.received += d.toString('latin1')));
    sock.on('error', () => resolve(sock));
    sock.on('connect', () => {
      if (text) sock.write(text);
      resolve(sock);
    });
  });
}

const statusOf = (sock) => Number(/^HTTP\/1\.1 (\d{3})/.exec(sock.received)?.[1] ?? 0);

// emptyFields answers header lines "e:" of about `bytes` in all.
const emptyFields = (bytes) => 'e:\r\n'.repeat(Math.floor((bytes - 256) / 4));

// ---- the batches ----

test('no header or trailer of any size ends the process; each is refused alone', async (t) => {
  const srv = await start(t);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'survivor' });
  const base = await rest(srv);
  const field = (n) => 'a'.repeat(n);
  const head = (extra) =>
    `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nConnection: close\r\n${extra}\r\n`;
  const chunked = (trailer) =>
    `POST /api/bots HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n` +
    `Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n` +
    `2\r\n{}\r\n0\r\n${trailer}\r\n`;
  const cases = [
    { name: 'a 64 KiB header value', text: head(`X-Big: ${field(64 << 10)}\r\n`), want: [431] },
    { name: 'a 200 KiB header value', text: head(`X-Big: ${field(200 << 10)}\r\n`), want: [431] },
    { name: 'a 64 KiB header name', text: head(`${field(64 << 10)}: 1\r\n`), want: [431] },
    { name: 'headers past 1 MiB in all', text: head(`X-Many: ${field(60 << 10)}\r\n`.repeat(20)), want: [431] },
    { name: 'about 1 MiB of empty fields', text: head(emptyFields(1 << 20)), want: [431] },
    { name: 'a 64 KiB trailer value', text: chunked(`X-Trailer: ${field(64 << 10)}\r\n`), want: [400, 431] },
    { name: 'a 64 KiB trailer name', text: chunked(`${field(64 << 10)}: 1\r\n`), want: [400, 431] },
    { name: 'trailers past 1 MiB in all', text: chunked(`X-T: ${field(60 << 10)}\r\n`.repeat(20)), want: [400, 431] },
  ];
  for (const c of cases) {
    const res = await rawRequest(srv.port, c.text).catch((e) => ({ status: 0, error: e.message }));
    assert.ok(c.want.includes(res.status), `${c.name}: answered ${res.status} ${res.error ?? ''}`);
    assert.equal(srv.proc.exit, null, `${c.name} ended the process:\n${srv.proc.stderr}`);
    const still = await api(srv, 'GET', `/api/bots/${bot.id}`);
    assert.equal(still.status, 200, `${c.name}: the bot made before is gone`);
  }
  await backToRest(srv, base, 'the over-large headers and trailers');
});

test('unauthenticated big bodies are refused unread, without memory growing', async (t) => {
  const srv = await start(t);
  const base = await rest(srv);
  const pid = srv.proc.child.pid;
  const socks = await Promise.all(
    Array.from({ length: 40 }, () =>
      connect(
        t,
        srv.port,
        `POST /api/bots HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nContent-Type: application/json\r\n` +
          `Content-Length: ${64 << 20}\r\n\r\n`,
      ),
    ),
  );
  // Each client sends until it is answered or has sent its 64 MiB, a piece
  // at a time: the next piece goes once the last one is with the kernel and
  // the event loop has read what came meanwhile. The server closes a refused
  // connection a moment after its answer, and a write still queued when the
  // close comes ends the socket before the answer in it is read.
  const piece = Buffer.alloc(64 << 10, 0x20);
  const nextPass = () => new Promise((resolve) => setImmediate(resolve));
  const flushed = (s) =>
    new Promise((resolve) => {
      const done = () => {
        s.off('close', done);
        resolve();
      };
      s.once('close', done);
      s.write(piece, done);
    });
  for (const s of socks) {
    (async () => {
      for (let sent = 0; sent < 64 << 20; sent += piece.length) {
        await nextPass();
        if (statusOf(s) !== 0 || s.destroyed) return;
        await flushed(s);
      }
    })();
  }
  await waitFor(() => socks.every((s) => statusOf(s) !== 0), 'an answer to every big body', 30_000);
  for (const s of socks) assert.equal(statusOf(s), 401);
  await Promise.all(socks.map((s) => s.gone));
  const after = procStats(pid);
  assert.ok(
    after.hwmKiB < base.hwmKiB + 256 * 1024,
    `peak memory grew from ${base.hwmKiB} KiB to ${after.hwmKiB} KiB for bodies never read`,
  );
  await backToRest(srv, base, 'the big unauthenticated bodies');
});

test('stalled connections are served a bounded number at a time, then let go', async (t) => {
  const srv = await start(t);
  const base = await rest(srv);
  const pid = srv.proc.child.pid;
  const stalled = [];
  let most = 0;
  const sample = () => (most = Math.max(most, procStats(pid).threads));
  // Half stop inside the header, half send a header whose body never comes.
  for (let i = 0; i < 3000; i++) {
    const text =
      i % 2 === 0
        ? `POST /api/bots HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nContent-Le`
        : `POST /api/bots HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nContent-Length: 1000\r\n\r\n{`;
    stalled.push(connect(t, srv.port, text));
    if (i % 100 === 0) sample();
  }
  const socks = await Promise.all(stalled);
  // Beyond the bound nothing gets a thread; the bodies are refused unread.
  await waitFor(() => {
    sample();
    return socks.filter((s, i) => i % 2 === 1).some((s) => statusOf(s) !== 0);
  }, 'an answer to a body that was never sent', 20_000);
  sample();
  assert.ok(most <= base.threads + 300, `threads rose from ${base.threads} to ${most} for 3000 stalled connections`);
  for (const s of socks) s.destroy();
  await backToRest(srv, base, 'the stalled connections');
});

test('an authenticated body that stops coming is given up after the idle time-out', async (t) => {
  const srv = await start(t);
  const base = await rest(srv);
  const sock = await connect(
    t,
    srv.port,
    `POST /api/bots HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n` +
      `Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"name":`,
  );
  const began = Date.now();
  let closed = false;
  sock.gone.then(() => (closed = true));
  await waitFor(() => closed, 'the server to close the stalled body', 20_000);
  const waited = Date.now() - began;
  assert.ok(waited >= 9_000, `closed after ${waited} ms, before the idle time-out`);
  await backToRest(srv, base, 'the stalled body');
});

test('an object of 160,000 unknown members decodes in linear time', async (t) => {
  const srv = await start(t);
  const base = await rest(srv);
  const pid = srv.proc.child.pid;
  const members = Array.from({ length: 160_000 }, (_, i) => `"m${i}":${i}`).join(',');
  const before = cpuSeconds(pid);
  const res = await request(srv.port, {
    method: 'POST',
    path: '/api/bots',
    headers: authed(srv.token, { 'Content-Type': 'application/json' }),
    body: `{${members},"name":"wide"}`,
    timeoutMs: 60_000,
  });
  const used = cpuSeconds(pid) - before;
  assert.equal(res.status, 201, res.body);
  assert.equal(JSON.parse(res.body).name, 'wide');
  // Linear, this is a fraction of a second; the square of it was 17 s (the
  // sanitized build is as much slower for both).
  assert.ok(used < 4 * cpuScale, `decoding took ${used} s of CPU`);
  await backToRest(srv, base, 'the wide object');
});

test('a body nested past the limit is refused at once on every route, without memory growing', async (t) => {
  const srv = await start(t);
  const base = await rest(srv);
  const pid = srv.proc.child.pid;
  const deep = '['.repeat(4 << 20); // 4 MiB of ever deeper arrays
  const cases = [
    { method: 'POST', path: '/api/bots', want: 'invalid request body' },
    { method: 'PATCH', path: '/api/bots/bot_torvex_ide', want: 'invalid request body' },
    { method: 'POST', path: '/api/bots/bot_torvex_ide/messages', want: 'invalid request body' },
    { method: 'POST', path: '/api/bots/bot_torvex_ide/threads', want: 'invalid request body' },
    { method: 'POST', path: '/api/waits/req_x/resolve', want: 'invalid request body' },
    // Deep inside an otherwise fine body.
    { method: 'POST', path: '/api/bots', body: `{"name":"deep","model":${'['.repeat(100_000)}`, want: 'invalid request body' },
  ];
  for (const c of cases) {
    const what = `${c.method} ${c.path}`;
    const began = Date.now();
    const res = await request(srv.port, {
      method: c.method,
      path: c.path,
      headers: authed(srv.token, { 'Content-Type': 'application/json' }),
      body: c.body ?? deep,
      timeoutMs: 30_000,
    });
    const took = Date.now() - began;
    assert.equal(res.status, 400, `${what}: ${res.body}`);
    assert.equal(JSON.parse(res.body).error, c.want, what);
    assert.ok(took < 2_000 * timeScale, `${what}: refused after ${took} ms`);
  }
  // The body itself is held while it is read; a decoder that built the
  // nesting would need hundreds of megabytes more.
  const peak = procStats(pid).hwmKiB - base.hwmKiB;
  assert.ok(peak < 64 * 1024, `the peak grew by ${peak} KiB`);
  assert.equal((await apiOk(srv, 200, 'GET', '/api/bots')).length, 1, 'nothing was created');
  await backToRest(srv, base, 'the deep bodies');
});

test('an origin with user information is foreign, whatever host follows it', async (t) => {
  const srv = await start(t);
  for (const origin of ['http://evil.example\\@127.0.0.1', 'http://a:80@127.0.0.1', 'http://u@localhost']) {
    const res = await request(srv.port, { path: '/api/status', headers: authed(srv.token, { Origin: origin }) });
    assert.equal(res.status, 200, origin);
    assert.equal(res.headers['access-control-allow-origin'], undefined, `${origin} was allowed`);
  }
  const ours = await request(srv.port, { path: '/api/status', headers: authed(srv.token, { Origin: 'http://127.0.0.1' }) });
  assert.equal(ours.headers['access-control-allow-origin'], 'http://127.0.0.1');
});

test('chunks under another transfer coding answer 501 like the coding alone', async (t) => {
  const srv = await start(t);
  for (const coding of ['gzip', 'gzip, chunked', 'chunked, chunked']) {
    const res = await rawRequest(
      srv.port,
      `POST /api/bots HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n` +
        `Content-Type: application/json\r\nTransfer-Encoding: ${coding}\r\n\r\n0\r\n\r\n`,
    );
    assert.equal(res.status, 501, coding);
    assert.equal(res.body, 'Unsupported transfer encoding');
  }
});

// What a local process without the token can send: a launch exchange whose
// body trickles, and a header that trickles.
function hostileCrowds(t, port, each) {
  const launch =
    `POST /api/session/launch HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
    `Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n`;
  return {
    bodies: trickleCrowd(t, port, each, launch, `{"code":"${'c'.repeat(200)}`),
    headers: trickleCrowd(t, port, each, '', `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ${'p'.repeat(200)}`),
  };
}

// probeStatus plays the operator beside a crowd: a status request with the
// token on a new connection every 25 ms for `ms`, and at each tick the call
// that alongside(tick) starts, if any. Answers, once every call ended, the
// status requests' latencies in ms (sorted) and every failure.
async function probeStatus(srv, ms, alongside = () => null) {
  const latencies = [];
  const failures = [];
  const calls = [];
  const began = Date.now();
  await new Promise((done) => {
    let ticks = 0;
    const timer = setInterval(() => {
      if (Date.now() - began >= ms) {
        clearInterval(timer);
        return done();
      }
      const sent = performance.now();
      calls.push(
        request(srv.port, { path: '/api/status', headers: authed(srv.token), timeoutMs: 5_000 }).then(
          (res) => {
            latencies.push(performance.now() - sent);
            if (res.status !== 200) failures.push(`status ${res.status}`);
          },
          (e) => failures.push(e.message),
        ),
      );
      const also = alongside(ticks++);
      if (also) calls.push(also.catch((e) => failures.push(e.message)));
    }, 25);
  });
  await Promise.all(calls);
  latencies.sort((a, b) => a - b);
  return { latencies, failures };
}

// assertAnsweredQuickly: every probe succeeded, 99% of the status requests
// within 300 ms (scaled).
function assertAnsweredQuickly({ latencies, failures }) {
  assert.deepEqual(failures.slice(0, 5), [], `${failures.length} of ${latencies.length + failures.length} failed`);
  const p99 = latencies[Math.floor(latencies.length * 0.99)];
  assert.ok(p99 < 300 * timeScale, `p99 of ${latencies.length} status requests was ${p99.toFixed(1)} ms`);
}

test('trickling clients without the token neither lock the operator out nor hold back events', async (t) => {
  const srv = await start(t);
  const events = await frameStream(t, srv);
  const crowds = hostileCrowds(t, srv.port, 600);
  const created = [];
  // The operator: a status request on a new connection every 25 ms, and a
  // bot every second, for 40 s.
  const probes = await probeStatus(srv, 40_000, (tick) =>
    tick % 40 === 0
      ? apiOk(srv, 201, 'POST', '/api/bots', { name: `crowded ${created.length}` }).then((bot) => created.push(bot.id))
      : null,
  );
  const reopened = { bodies: crowds.bodies.reopened(), headers: crowds.headers.reopened() };
  crowds.bodies.stop();
  crowds.headers.stop();
  assertAnsweredQuickly(probes);
  // Every trickler was cut off at its total time and came back.
  assert.ok(reopened.bodies >= 600 && reopened.headers >= 600, `reopened ${JSON.stringify(reopened)}`);
  assert.ok(created.length >= 10, `${created.length} bots`);
  await events.waitFrame((f) => f.kind === 'bot' && f.bot.id === created.at(-1), 'the last bot frame');
  const seen = events.frames().filter((f) => f.kind === 'bot').map((f) => f.bot.id);
  assert.deepEqual(seen, created);
});

test('callers without the token sending headers of many empty fields leave the operator answering', async (t) => {
  const srv = await startWithLaunchCode(t, { env: atRestEnv() });
  // Each caller sends about 1 MiB of empty fields, within the header's
  // bytes, and again as soon as its connection ends.
  const head = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nConnection: close\r\n${emptyFields(1 << 20)}\r\n`;
  const crowd = trickleCrowd(t, srv.port, 8, head, '');
  await waitFor(() => crowd.reopened() >= 16, 'the callers to send their headers again', 30_000);
  const from = crowd.reopened();
  // The operator: a status request on a new connection every 25 ms, for 10 s.
  const probes = await probeStatus(srv, 10_000);
  await operatorGetsIn(srv);
  const again = crowd.reopened() - from;
  crowd.stop();
  assertAnsweredQuickly(probes);
  assert.ok(again >= 16, `the callers sent only ${again} headers while the operator was served`);
});

test('headers of many empty fields whose bodies trickle raise peak memory by under 256 MiB', async (t) => {
  const srv = await start(t);
  const pid = srv.proc.child.pid;
  const base = await rest(srv);
  const head =
    `POST /api/session/launch HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: 100000\r\n${emptyFields(1 << 20)}\r\n`;
  resetPeak(pid);
  const from = procStats(pid).rssKiB;
  // Sixty such callers, each then sending a byte of its body a second,
  // until they are sent away, their bodies have trickled for 10 s, or
  // memory has grown past the bound.
  const crowd = trickleCrowd(t, srv.port, 60, head, `{"code":"${'c'.repeat(100)}`, 1000);
  const grown = () => procStats(pid).hwmKiB - from;
  await waitFor(
    () => crowd.reopened() >= 120 || crowd.least() >= 10 || grown() >= 256 * 1024,
    'the callers to be sent away, or their bodies to trickle',
    60_000,
  );
  const status = await request(srv.port, { path: '/api/status', headers: authed(srv.token), timeoutMs: 5_000 });
  const peak = grown();
  crowd.stop();
  assert.equal(status.status, 200);
  assert.ok(peak < 256 * 1024, `60 callers raised peak memory by ${peak} KiB`);
  await backToRest(srv, base, 'the many-field headers');
});

test('idle and trickling crowds hold no threads, and let go of everything after', async (t) => {
  const srv = await start(t);
  const base = await rest(srv);
  const pid = srv.proc.child.pid;
  let most = 0;
  const sample = () => (most = Math.max(most, procStats(pid).threads));
  const keepAlive =
    `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n\r\n`;
  const idle = [];
  for (let i = 0; i < 2000; i++) idle.push(connect(t, srv.port, keepAlive));
  const socks = await Promise.all(idle);
  await waitFor(() => {
    sample();
    return socks.every((s) => statusOf(s) === 200);
  }, 'an answer on each kept-alive connection', 30_000).catch((e) => {
    const left = socks.filter((s) => statusOf(s) !== 200);
    const seen = left.slice(0, 5).map((s) => ({ destroyed: s.destroyed, received: s.received.slice(0, 80) }));
    throw new Error(`${e.message}: ${left.length} of ${socks.length} unanswered, such as ${JSON.stringify(seen)}`);
  });
  const crowds = hostileCrowds(t, srv.port, 300);
  // Long enough for every trickler to be cut off and to come back once.
  await waitFor(
    () => {
      sample();
      return crowds.bodies.reopened() >= 300 && crowds.headers.reopened() >= 300;
    },
    'the tricklers to be let go once',
    30_000,
  );
  assert.ok(socks.every((s) => !s.destroyed), 'a kept-alive connection was closed');
  assert.ok(most < 64, `the server ran ${most} threads, ${base.threads} at rest`);
  crowds.bodies.stop();
  crowds.headers.stop();
  for (const s of socks) s.destroy();
  await backToRest(srv, base, 'the idle and trickling crowds');
});

// The HTTP core against clients that hold on: requests whose bodies never
// come must hold no handler, and answers that a client takes slowly but
// steadily must reach it whole.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { atRestEnv, rest, timed } from './crowds.mjs';
import { authed, hostRequest, procStats, request, scaled, start, startWithLaunchCode, waitFor } from './harness.mjs';

// headerCrowd keeps `count` connections that each send `head` and nothing
// more, opening a new one whenever the server closes one. sent() answers
// how many heads went out whole so far.
function headerCrowd(t, port, count, head) {
  const socks = new Set();
  let stopped = false;
  let sent = 0;
  const open = () => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.on('error', () => {});
    sock.on('data', () => {});
    sock.on('connect', () => sock.write(head, () => sent++));
    sock.on('close', () => {
      socks.delete(sock);
      if (!stopped) open();
    });
    socks.add(sock);
  };
  for (let i = 0; i < count; i++) open();
  t.after(() => {
    stopped = true;
    for (const s of socks) s.destroy();
  });
  return { sent: () => sent };
}

test('launch headers declaring a body past its limit, reopened as they close, hold no handler', async (t) => {
  const srv = await startWithLaunchCode(t, { env: atRestEnv() });
  const pid = srv.proc.child.pid;
  const base = await rest(srv);
  const launch = (code) => ({
    method: 'POST',
    path: '/api/session/launch',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  // More than the untrusted share of the 256 handlers, each declaring a
  // body past what the exchange reads and sending none of it.
  const cases = [
    { length: '1048577', code: srv.code, status: 200 },
    { length: '18446744073709551615', code: 'f'.repeat(64), status: 401 },
  ];
  for (const c of cases) {
    const head =
      `POST /api/session/launch HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${c.length}\r\n\r\n`;
    const crowd = headerCrowd(t, srv.port, 140, head);
    await waitFor(() => crowd.sent() >= 140, `140 launch headers declaring ${c.length} bytes to be sent`, 30_000);
    const [page, exchange] = await Promise.all([
      timed(srv.port, `GET / beside ${c.length}`, { path: '/' }, 200),
      timed(srv.port, `the launch exchange beside ${c.length}`, launch(c.code), c.status),
    ]);
    assert.match(page, /<html/i);
    if (c.status === 200) assert.equal(JSON.parse(exchange).token, srv.token);
    const during = procStats(pid);
    assert.ok(
      during.threads < base.threads + 32,
      `${during.threads} threads beside the crowd declaring ${c.length}, ${base.threads} at rest`,
    );
  }
});

// reader opens a connection that sends `text` and reads its answer
// `step` bytes every `everyMs` (0: only once drain is called), until the
// server ends it. done answers {bytes, end ("eof" or "reset")} once it
// ended; within timeoutMs (scaled), else it fails.
function reader(t, port, text, step, everyMs, timeoutMs) {
  const sock = net.connect({ host: '127.0.0.1', port });
  let bytes = 0;
  let owed = step;
  let draining = false;
  sock.pause();
  sock.on('connect', () => sock.write(text));
  sock.on('data', (d) => {
    bytes += d.length;
    owed -= d.length;
    if (owed <= 0 && !draining) sock.pause();
  });
  // The client's pace: each tick it takes its next step.
  const timer =
    everyMs > 0
      ? setInterval(() => {
          owed = step;
          sock.resume();
        }, everyMs)
      : null;
  const done = new Promise((resolve, reject) => {
    let end = 'eof';
    const deadline = setTimeout(
      () => reject(new Error(`the answer did not end within ${scaled(timeoutMs)} ms, ${bytes} bytes read`)),
      scaled(timeoutMs),
    );
    sock.on('error', () => (end = 'reset'));
    sock.on('close', () => {
      clearTimeout(deadline);
      if (timer) clearInterval(timer);
      resolve({ bytes, end });
    });
  });
  t.after(() => {
    if (timer) clearInterval(timer);
    sock.destroy();
  });
  const drain = () => {
    draining = true;
    sock.resume();
  };
  return { done, drain };
}

test('a reader taking part of a 24 MB answer in every write time-out gets all of it; one taking nothing is cut', async (t) => {
  // Scaled as the deadlines are: on a loaded machine the steady reader's
  // timer can lag its 100 ms by more than a bare 250 ms, and it would be
  // cut for the test's own pause, not the server's rule.
  const writeTimeoutMs = Math.min(scaled(250), 29_999);
  const srv = await start(t, { env: { TORVEX_TEST_WRITE_TIMEOUT_MS: String(writeTimeoutMs) } });
  // 4 MB of control characters, each six bytes in the JSON answer.
  fs.writeFileSync(path.join(srv.workspace, 'ctl.txt'), Buffer.alloc(4_000_000, 0x01));
  const text =
    `GET /api/studio/file?path=ctl.txt HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
    `Authorization: Bearer ${srv.token}\r\nConnection: close\r\n\r\n`;
  const whole = await request(srv.port, { path: '/api/studio/file?path=ctl.txt', headers: authed(srv.token) });
  assert.equal(whole.status, 200);
  const bodyBytes = Buffer.byteLength(whole.body);
  assert.ok(bodyBytes > 24_000_000, `the answer is ${bodyBytes} bytes`);

  const idle = reader(t, srv.port, text, 0, 0, 120_000);
  // 192 KiB every 100 ms: far less than a third of a send buffer of some
  // MiB in each write time-out, so that the socket stays unwritable for
  // many time-outs on end.
  const steady = reader(t, srv.port, text, 192 << 10, 100, 120_000);
  const got = await steady.done;
  // By now the one that took nothing has long been cut: what it finds when
  // it reads at last is the start of its answer.
  idle.drain();
  const cut = await idle.done;
  assert.ok(got.bytes > bodyBytes, `the steady reader got ${got.bytes} bytes of a ${bodyBytes}-byte body (${got.end})`);
  assert.ok(cut.bytes < bodyBytes, `the reader taking nothing got ${cut.bytes} bytes`);
});

test('only requests addressed to a loopback name are served, on every route', async (t) => {
  const srv = await startWithLaunchCode(t);
  const P = srv.port;
  const code = JSON.stringify({ code: srv.code });
  // Each route as a page of the given host would send it: the launch
  // exchange carries the real code and an Origin that agrees with the Host,
  // as a rebound page's does.
  const routes = [
    { what: 'GET /', req: () => ({ target: '/' }), own: 200 },
    { what: 'GET /api/status', req: () => ({ target: '/api/status', headers: authed(srv.token) }), own: 200 },
    {
      what: 'the launch exchange',
      req: (host) => ({
        method: 'POST',
        target: '/api/session/launch',
        headers: { 'Content-Type': 'application/json', Origin: `http://${host}` },
        body: code,
      }),
      own: null, // the code is spent once, below
    },
    {
      what: 'the terminal socket',
      req: () => ({
        target: '/ws/term?ticket=0000&cols=80&rows=24',
        headers: {
          Upgrade: 'websocket',
          Connection: 'Upgrade',
          'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
        },
      }),
      own: 401,
    },
  ];
  const refusal = 'misdirected request: this server answers only for 127.0.0.1, localhost and [::1]\n';
  const foreign = [
    'evil.example',
    `evil.example:${P}`,
    `127.0.0.2:${P}`,
    `127.0.0.1:`,
    `localhost.:${P}`,
    `0.0.0.0:${P}`,
  ];
  for (const r of routes) {
    for (const host of foreign) {
      const res = await hostRequest(P, { ...r.req(host), host });
      assert.equal(res.status, 421, `${r.what} for ${host}: ${res.text}`);
      assert.equal(res.body, refusal, `${r.what} for ${host}`);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
    }
    // An absolute target names the host it asks for, whatever the Host line says.
    const asked = r.req(`evil.example:${P}`);
    const target = `http://evil.example:${P}${asked.target}`;
    const absolute = await hostRequest(P, { ...asked, target, host: `127.0.0.1:${P}` });
    assert.equal(absolute.status, 421, `${r.what}, absolute target: ${absolute.text}`);
    const hostless = [
      { host: '', version: '1.1' },
      { host: null, version: '1.1' },
      { host: null, version: '1.0' },
    ];
    for (const { host, version } of hostless) {
      const res = await hostRequest(P, { ...r.req(''), host, version });
      assert.equal(res.status, 400, `${r.what}, Host ${JSON.stringify(host)} over HTTP/${version}: ${res.text}`);
      assert.match(res.body, /missing required Host header/);
    }
    if (r.own === null) continue;
    // Any port: a forward or a proxy in front of the listener has its own.
    for (const host of [`127.0.0.1:${P}`, `localhost:${P}`, `LOCALHOST:${P}`, `[::1]:${P}`, `127.0.0.1:${P + 1}`, 'localhost']) {
      const res = await hostRequest(P, { ...r.req(host), host });
      assert.equal(res.status, r.own, `${r.what} for ${host}: ${res.text}`);
    }
  }
  // None of the foreign exchanges reached the code: it still signs in, once,
  // from a loopback address.
  const own = await hostRequest(P, { ...routes[2].req(`127.0.0.1:${P}`), host: `127.0.0.1:${P}` });
  assert.equal(own.status, 200, own.text);
  assert.equal(JSON.parse(own.body).token, srv.token);
});

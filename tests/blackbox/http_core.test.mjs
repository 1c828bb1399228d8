// The HTTP core against clients that hold on: requests whose bodies never
// come must hold no handler, and answers that a client takes slowly but
// steadily must reach it whole.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { atRestEnv, rest } from './crowds.mjs';
import { procStats, request, scaled, startWithLaunchCode, waitFor } from './harness.mjs';

// timed sends one request that must answer `status` within 2 s (scaled)
// and answers its body.
async function timed(port, what, req, status) {
  const began = performance.now();
  const res = await request(port, { ...req, timeoutMs: 2_000 }).catch((e) => {
    throw new Error(`${what}: no answer within ${scaled(2_000)} ms (${e.message})`);
  });
  assert.equal(res.status, status, `${what} after ${Math.round(performance.now() - began)} ms: ${res.body}`);
  return res.body;
}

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

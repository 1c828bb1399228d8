// The event stream's opening and the program's shutdown on a signal, with
// and without a stream open.

import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';

import { authed, openStream, request, start, waitFor, scaled } from './harness.mjs';

test('GET /api/events opens with a hello frame that tells the current cursor', async (t) => {
  const srv = await start(t);
  const cases = [
    { query: '', hello: { kind: 'hello', cursor: 'run:0' } },
    { query: '?since=run:5', hello: { kind: 'hello', cursor: 'run:0', resumed: true } },
    { query: '?since=garbage', hello: { kind: 'hello', cursor: 'run:0', resumed: true } },
    { query: '?since=run:', hello: { kind: 'hello', cursor: 'run:0', resumed: true } },
    { query: '?since=', hello: { kind: 'hello', cursor: 'run:0' } },
    { query: '?since=run:0&since=x', hello: { kind: 'hello', cursor: 'run:0', resumed: true } },
  ];
  for (const c of cases) {
    const stream = await openStream(srv.port, { path: `/api/events${c.query}`, headers: authed(srv.token) });
    t.after(() => stream.close());
    assert.equal(stream.status, 200, c.query);
    assert.equal(stream.headers['content-type'], 'text/event-stream', c.query);
    assert.equal(stream.headers['cache-control'], 'no-cache', c.query);
    assert.equal(stream.headers['x-frame-options'], 'DENY', c.query);
    const first = await waitFor(() => {
      const text = stream.text();
      const end = text.indexOf('\n\n');
      return end >= 0 ? text.slice(0, end + 2) : null;
    }, `the hello frame for "${c.query}"`);
    assert.equal(first, `data: ${JSON.stringify(c.hello)}\n\n`, c.query);
    stream.close();
  }
});

test('GET /api/events without the token is refused', async (t) => {
  const srv = await start(t);
  const res = await request(srv.port, { path: '/api/events' });
  assert.equal(res.status, 401);
  assert.equal(res.body, '{"error":"unauthorized: valid bearer token required"}\n');
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} shuts down with status 0`, async (t) => {
    const srv = await start(t);
    srv.proc.signal(signal);
    const exit = await srv.proc.waitExit(7_000);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(srv.proc.logLines().at(-1), '[torvex-ide] Shutting down...');
  });
}

test('SIGTERM with an event stream open ends the process with status 0 within the grace', async (t) => {
  const srv = await start(t);
  const stream = await openStream(srv.port, { headers: authed(srv.token) });
  t.after(() => stream.close());
  await waitFor(() => stream.text().includes('\n\n'), 'the hello frame');
  // A second, idle connection must not hold shutdown up either.
  const idle = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
  assert.equal(idle.status, 200);

  const sentAt = Date.now();
  srv.proc.signal('SIGTERM');
  const exit = await srv.proc.waitExit(7_000);
  const took = Date.now() - sentAt;
  assert.deepEqual(exit, { code: 0, signal: null });
  // The grace is 5 s; past it, what the process still does at exit.
  assert.ok(took < 5_000 + scaled(1_500), `shutdown took ${took} ms`);
  assert.ok(srv.proc.logLines().includes('[torvex-ide] Shutting down...'), srv.proc.stderr);
  assert.ok(['end', 'close', 'error'].includes(await stream.ended), 'the stream is closed');
  // Nothing listens any more.
  await assert.rejects(request(srv.port, { path: '/api/status', timeoutMs: 2_000 }));
});

test('a second signal during shutdown neither cuts it short nor changes its status', async (t) => {
  const srv = await start(t);
  const stream = await openStream(srv.port, { headers: authed(srv.token) });
  t.after(() => stream.close());
  await waitFor(() => stream.text().includes('\n\n'), 'the hello frame');
  srv.proc.signal('SIGTERM');
  await waitFor(() => srv.proc.logLines().includes('[torvex-ide] Shutting down...') || srv.proc.exit, 'shutdown to begin');
  srv.proc.signal('SIGINT');
  const exit = await srv.proc.waitExit(7_000);
  assert.deepEqual(exit, { code: 0, signal: null });
});

test('a subscriber that reads keeps its stream and its frames through a burst of bot changes from 16 connections', async (t) => {
  const srv = await start(t);
  const bot = (await request(srv.port, {
    method: 'POST',
    path: '/api/bots',
    headers: authed(srv.token),
    body: JSON.stringify({ name: 'Burst' }),
  })).body;
  const id = JSON.parse(bot).id;
  const stream = await openStream(srv.port, { headers: authed(srv.token) });
  t.after(() => stream.close());
  assert.equal(stream.status, 200);
  await waitFor(() => stream.text().includes('"kind":"hello"'), 'the hello frame');
  let ended = false;
  stream.ended.then(() => (ended = true));

  // Each connection sends its next change as soon as the last is answered,
  // as fast as the server answers.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  t.after(() => agent.destroy());
  const patch = (description) =>
    new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port: srv.port, method: 'PATCH', path: `/api/bots/${id}`, headers: authed(srv.token), agent },
        (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        },
      );
      req.on('error', reject);
      req.end(JSON.stringify({ description }));
    });
  const perConnection = 1_000;
  let answered = 0;
  await Promise.all(
    Array.from({ length: 16 }, async (_, c) => {
      for (let i = 0; i < perConnection; i++) {
        assert.equal(await patch(`burst-${c}-${i}`), 200);
        answered++;
      }
    }),
  );
  assert.equal(answered, 16 * perConnection);

  // The change after the burst arrives, on the same stream.
  assert.equal(await patch('after-burst'), 200);
  await waitFor(() => ended || stream.text().includes('"description":"after-burst"'), 'the frame after the burst', 1_000);
  assert.equal(ended, false, 'the stream ended during the burst');
  assert.ok(stream.text().includes('"description":"after-burst"'), 'the frame after the burst arrived');
  const delivered = stream.text().match(/"description":"burst-\d+-\d+"/g)?.length ?? 0;
  assert.ok(delivered >= 0.95 * answered, `${delivered} of ${answered} changes reached the stream`);
});

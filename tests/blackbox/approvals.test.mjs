// Approval requests over HTTP, as the echo driver's demonstration request of
// a manual bot raises them: listing, allowing, every kind of refusal, the
// bot's time-out, and the resolve route's own answers.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, frameStream, isEvent, start, waitFor, scaled } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';
const DEFAULT_MODEL = 'grok-code-fast-1';

const startEcho = (t) => start(t, { args: ['-driver', 'echo'] });
const newThread = (srv, botId = DEFAULT_BOT) => apiOk(srv, 201, 'POST', `/api/bots/${botId}/threads`, {});
const post = (srv, botId, threadId, content) =>
  apiOk(srv, 200, 'POST', `/api/bots/${botId}/messages`, { threadId, content });
const waits = (srv) => apiOk(srv, 200, 'GET', '/api/waits');
const audit = (srv) => apiOk(srv, 200, 'GET', '/api/audit?limit=1000');

// raise posts a message to a manual bot and answers the turn's id and the
// request it opened.
async function raise(srv, events, threadId, botId = DEFAULT_BOT) {
  await post(srv, botId, threadId, 'please');
  const opened = await events.waitFrame(isEvent('request.opened', threadId), `request.opened in ${threadId}`);
  const started = events.frames().find(isEvent('turn.started', threadId));
  return { turnId: started.event.turnId, req: opened.event.request };
}

test('every behavior but "allow" is a refusal that fails the turn', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const cases = [
    { body: { behavior: 'deny' }, behavior: 'deny' },
    { body: { behavior: 'maybe' }, behavior: 'maybe' },
    { body: { behavior: 'Allow' }, behavior: 'Allow' },
    { body: { behavior: 'allow ' }, behavior: 'allow ' },
    { body: { behavior: '' }, behavior: '' },
    { body: {}, behavior: '' },
  ];
  for (const c of cases) {
    const what = JSON.stringify(c.body);
    const th = await newThread(srv);
    const { turnId, req } = await raise(srv, events, th.id);
    const res = await api(srv, 'POST', `/api/waits/${req.requestId}/resolve`, c.body);
    assert.equal(res.status, 200, what);
    assert.equal(res.text, '{"ok":true}\n', what);

    const failed = await events.waitFrame(isEvent('runtime.error', th.id), `runtime.error for ${what}`);
    assert.deepEqual(
      failed.event,
      {
        eventId: failed.event.eventId,
        provider: DEFAULT_MODEL,
        threadId: th.id,
        turnId,
        createdAt: failed.event.createdAt,
        type: 'runtime.error',
        message: 'action was denied by user',
        terminal: true,
      },
      what,
    );
    // The turn may report its end before the route announces the decision.
    const resolved = await events.waitFrame(
      (f) => isEvent('request.resolved')(f) && f.event.resolution.requestId === req.requestId,
      `request.resolved for ${what}`,
    );
    assert.deepEqual(resolved.event.resolution, { requestId: req.requestId, behavior: c.behavior, source: OPERATOR }, what);
    assert.ok(!events.frames().some((f) => f.event?.threadId === th.id && ['content.delta', 'turn.completed'].includes(f.event.type)), what);
    const stored = await apiOk(srv, 200, 'GET', `/api/threads/${th.id}/messages`);
    assert.deepEqual(stored.map((m) => m.role), ['user'], `${what}: a failed turn stores nothing`);

    const entry = (await audit(srv)).find((e) => e.details?.startsWith(`Approval request ${req.requestId} `));
    assert.ok(entry, `${what}: audited`);
    assert.equal(entry.action, `approval.${c.behavior}`, what);
    assert.equal(entry.actor, OPERATOR, what);
    assert.equal(entry.details, `Approval request ${req.requestId} resolved with ${c.behavior} by ${OPERATOR}`, what);
    assert.equal(entry.botId, undefined, what);
    assert.equal(entry.threadId, undefined, what);
  }
  assert.deepEqual(await waits(srv), []);
});

test('the body\'s keys match without regard to letter case', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const th = await newThread(srv);
  const { req } = await raise(srv, events, th.id);
  const res = await api(srv, 'POST', `/api/waits/${req.requestId}/resolve`, '{"BEHAVIOR":"allow"}');
  assert.equal(res.status, 200);
  const done = await events.waitFrame(isEvent('turn.completed', th.id), 'turn.completed');
  assert.equal(done.event.ok, true);
});

test('a bot\'s approval time-out ends the wait with "approval request timed out"', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Quick', approvalMode: 'manual', approvalTimeout: 1 });
  assert.equal(bot.approvalTimeout, 1);
  const th = await newThread(srv, bot.id);
  const postedAt = Date.now();
  const { turnId, req } = await raise(srv, events, th.id, bot.id);
  assert.deepEqual(await waits(srv), [req]);

  const failed = await events.waitFrame(isEvent('runtime.error', th.id), 'runtime.error', 10_000);
  const took = Date.now() - postedAt;
  assert.ok(took >= 1000, `timed out after ${took} ms, not 1 s`);
  assert.ok(took < scaled(5000), `timed out after ${took} ms`);
  assert.equal(failed.event.turnId, turnId);
  assert.equal(failed.event.terminal, true);
  assert.equal(failed.event.message, 'approval request failed or timed out: approval request timed out');
  assert.match(failed.event.message, /approval request timed out/);
  assert.deepEqual(await waits(srv), []);
  // Nobody decided: the withdrawal is announced, before the turn fails, as
  // what it is.
  const resolved = events.frames().filter(isEvent('request.resolved'));
  assert.equal(resolved.length, 1, 'the time-out is announced once');
  assert.deepEqual(resolved[0].event.resolution, { requestId: req.requestId, behavior: 'deny', source: 'timeout' });
  assert.equal(resolved[0].threadId, th.id);
  const seq = (f) => Number(f.cursor.slice('run:'.length));
  assert.ok(seq(resolved[0]) < seq(failed), 'announced before the turn failed');
  assert.ok(!events.frames().some(isEvent('turn.completed', th.id)));

  const late = await api(srv, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'allow' });
  assert.equal(late.status, 404);
  assert.equal(late.text, `{"error":"approval request not found: ${req.requestId}"}\n`);
  const trail = (await audit(srv)).filter((e) => e.action.startsWith('approval.'));
  assert.deepEqual(trail.map((e) => [e.action, e.actor, e.botId, e.threadId, e.details]), [
    ['approval.timeout', 'timeout', bot.id, th.id, `Approval request ${req.requestId} timed out after 1s without a decision`],
  ], 'the time-out is in the trail, and no decision is');
});

test('the review card tells when the wait ends, and that the demonstration runs nothing', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  for (const c of [{ timeout: 0, waits: 300 }, { timeout: 3600, waits: 3600 }]) {
    const what = `approvalTimeout ${c.timeout}`;
    const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: `Waits ${c.timeout}`, approvalMode: 'manual', approvalTimeout: c.timeout });
    const th = await newThread(srv, bot.id);
    const { req } = await raise(srv, events, th.id, bot.id);
    // The wait starts right after the request is announced.
    const review = await waitFor(async () => {
      const r = await apiOk(srv, 200, 'GET', `/api/studio/waits/${encodeURIComponent(req.requestId)}/review`);
      return r.expiresAt !== null && r;
    }, `${what}: the expiry`);
    const waited = Date.parse(review.expiresAt) - Date.parse(req.createdAt);
    assert.ok(waited >= c.waits * 1000 - 1000 && waited <= c.waits * 1000 + scaled(5000), `${what}: expires ${waited} ms after it was asked`);
    assert.deepEqual(
      [review.title, review.risk, review.riskWhy],
      ['Run a shell command', 'low', 'A demonstration: approving runs nothing, and the agent then sends its canned reply'],
      what,
    );
    assert.equal(review.revision, null, what);
    await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'deny' });
  }
});

test('several requests wait side by side and each decision reaches only its own turn', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  assert.equal((await api(srv, 'GET', '/api/waits')).text, '[]\n');
  const th1 = await newThread(srv);
  const th2 = await newThread(srv);
  const one = await raise(srv, events, th1.id);
  const two = await raise(srv, events, th2.id);
  const pending = await waits(srv);
  assert.deepEqual(
    pending.map((r) => r.requestId).sort(),
    [one.req.requestId, two.req.requestId].sort(),
  );

  await apiOk(srv, 200, 'POST', `/api/waits/${two.req.requestId}/resolve`, { behavior: 'allow' });
  const done = await events.waitFrame(isEvent('turn.completed', th2.id), 'the second thread\'s turn');
  assert.equal(done.event.ok, true);
  assert.deepEqual(await waits(srv), [one.req]);

  // A decision is taken once.
  const again = await api(srv, 'POST', `/api/waits/${two.req.requestId}/resolve`, { behavior: 'deny' });
  assert.equal(again.status, 404);
  assert.equal(again.text, `{"error":"approval request not found: ${two.req.requestId}"}\n`);

  await apiOk(srv, 200, 'POST', `/api/threads/${th1.id}/stop`);
  await events.waitFrame(isEvent('turn.completed', th1.id), 'the first thread\'s turn');
  assert.deepEqual(await waits(srv), []);
});

test('the resolve route refuses bodies that do not decode and ids that are not pending', async (t) => {
  const srv = await startEcho(t);
  const cases = [
    { id: 'req_1', body: '', status: 400, text: '{"error":"invalid request body"}\n' },
    { id: 'req_1', body: 'allow', status: 400, text: '{"error":"invalid request body"}\n' },
    { id: 'req_1', body: '"allow"', status: 400, text: '{"error":"invalid request body"}\n' },
    { id: 'req_1', body: '[{"behavior":"allow"}]', status: 400, text: '{"error":"invalid request body"}\n' },
    { id: 'req_1', body: '{"behavior":1}', status: 400, text: '{"error":"invalid request body"}\n' },
    { id: 'req_unknown', body: '{"behavior":"allow"}', status: 404, text: '{"error":"approval request not found: req_unknown"}\n' },
    // Whatever follows the first value is not read.
    { id: 'req_x', body: '{"behavior":"allow"} trailing', status: 404, text: '{"error":"approval request not found: req_x"}\n' },
  ];
  const events = await frameStream(t, srv);
  for (const c of cases) {
    const res = await api(srv, 'POST', `/api/waits/${c.id}/resolve`, c.body);
    assert.equal(res.status, c.status, c.body);
    assert.equal(res.text, c.text, c.body);
    assert.equal(res.headers['content-type'], 'application/json', c.body);
  }
  // A refused decision leaves no trace.
  assert.ok(!(await audit(srv)).some((e) => e.action.startsWith('approval.')));
  const marker = await apiOk(srv, 201, 'POST', `/api/bots/${DEFAULT_BOT}/threads`, { title: 'marker' });
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === marker.id, 'the marker frame');
  assert.deepEqual(events.frames().slice(1).map((f) => f.kind), ['thread']);
});

test('the resolver named in frames and audit is the signed-in operator', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'], env: { TORVEX_USER: 'Ada Lovelace' } });
  const events = await frameStream(t, srv);
  const th = await newThread(srv);
  const { req } = await raise(srv, events, th.id);
  await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'allow', source: 'Test Operator' });
  const resolved = await events.waitFrame(isEvent('request.resolved'), 'request.resolved');
  assert.equal(resolved.event.resolution.source, 'Ada Lovelace');
  await events.waitFrame(isEvent('turn.completed', th.id), 'turn.completed');
  const entries = await audit(srv);
  assert.equal(entries.find((e) => e.action === 'approval.allow').actor, 'Ada Lovelace');
  assert.equal(entries.find((e) => e.action === 'turn.initiated').actor, 'Ada Lovelace');
  await waitFor(async () => (await waits(srv)).length === 0, 'no request left');
});

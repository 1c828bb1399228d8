// The road of one message over HTTP and the event stream, with the echo
// driver: the user's message, the turn's frames, the demonstration approval
// of a manual bot, the streamed reply and the stored answer; turns replaced
// by a newer message, stopped, or ended by deleting their bot.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, frameStream, isEvent, request, start, waitFor } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';
const DEFAULT_THREAD = 'th_ide_main';
const DEFAULT_MODEL = 'grok-code-fast-1';
const chunks = (content) => ['Torvex', ' IDE', ' received', ' your', ' message:', ' ', content];
const EVENT_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;
const RECORD_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;

const startEcho = (t, options = {}) => start(t, { ...options, args: ['-driver', 'echo', ...(options.args ?? [])] });

const ofThread = (threadId) => (f) => f.threadId === threadId || f.event?.threadId === threadId;
const describe = (f) => (f.kind === 'runtime' ? f.event.type : `${f.kind}:${f.message?.role ?? ''}`);

const createBot = (srv, body) => apiOk(srv, 201, 'POST', '/api/bots', body);
const createThread = (srv, botId, title = 'T') => apiOk(srv, 201, 'POST', `/api/bots/${botId}/threads`, { title });
const post = (srv, botId, threadId, content, extra = {}) =>
  apiOk(srv, 200, 'POST', `/api/bots/${botId}/messages`, { threadId, content, ...extra });
const messages = (srv, threadId) => apiOk(srv, 200, 'GET', `/api/threads/${threadId}/messages`);
const waits = (srv) => apiOk(srv, 200, 'GET', '/api/waits');
const audit = (srv) => apiOk(srv, 200, 'GET', '/api/audit?limit=1000');

function assertCursorsRise(frames) {
  const nums = frames.filter((f) => f.kind !== 'hello').map((f) => Number(f.cursor.slice('run:'.length)));
  for (let i = 1; i < nums.length; i++) assert.ok(nums[i] > nums[i - 1], `cursors ${nums.join(',')}`);
}

test('the road of one message: stored message, approval, seven deltas, stored reply, completion', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = (await api(srv, 'GET', `/api/bots/${DEFAULT_BOT}`)).json;
  assert.equal(bot.approvalMode, 'manual');
  const content = 'hello road';

  const user = await post(srv, DEFAULT_BOT, DEFAULT_THREAD, content);
  assert.deepEqual(Object.keys(user), ['id', 'threadId', 'role', 'content', 'createdAt']);
  assert.match(user.id, /^msg_\d+$/);
  assert.equal(user.threadId, DEFAULT_THREAD);
  assert.equal(user.role, 'user');
  assert.equal(user.content, content);
  assert.match(user.createdAt, RECORD_TIME);

  const opened = await events.waitFrame(isEvent('request.opened', DEFAULT_THREAD), 'request.opened');
  const upToOpened = events.frames();
  const openedAt = upToOpened.indexOf(upToOpened.find(isEvent('request.opened', DEFAULT_THREAD)));
  assert.deepEqual(upToOpened.slice(1, openedAt + 1).map(describe), ['message:user', 'turn.started', 'request.opened']);

  const [, userFrame, started] = upToOpened;
  assert.deepEqual(userFrame, { kind: 'message', cursor: userFrame.cursor, message: user, threadId: DEFAULT_THREAD });
  assert.deepEqual(Object.keys(started.event), ['eventId', 'provider', 'threadId', 'turnId', 'createdAt', 'type']);
  assert.equal(started.threadId, DEFAULT_THREAD);
  assert.equal(started.event.provider, DEFAULT_MODEL);
  assert.equal(started.event.threadId, DEFAULT_THREAD);
  assert.match(started.event.turnId, /^turn_\d+$/);
  assert.match(started.event.eventId, /^evt_\d+$/);
  assert.match(started.event.createdAt, EVENT_TIME);
  const turnId = started.event.turnId;

  const req = opened.event.request;
  assert.deepEqual(Object.keys(opened.event), ['eventId', 'provider', 'threadId', 'createdAt', 'type', 'request']);
  assert.equal(opened.event.provider, 'echo');
  assert.equal(opened.threadId, DEFAULT_THREAD);
  assert.match(opened.event.createdAt, EVENT_TIME);
  assert.deepEqual(Object.keys(req), ['requestId', 'threadId', 'botId', 'requestType', 'tool', 'summary', 'command', 'createdAt']);
  assert.match(req.requestId, /^req_\d+$/);
  assert.equal(req.threadId, DEFAULT_THREAD);
  assert.equal(req.botId, DEFAULT_BOT);
  assert.equal(req.requestType, 'permission');
  assert.equal(req.tool, 'bash');
  assert.equal(req.summary, 'Run a shell command');
  assert.deepEqual(req.command, { command: `echo 'turn executed for: ${content}'`, cwd: bot.cwd });
  assert.match(req.createdAt, RECORD_TIME);
  assert.deepEqual(await waits(srv), [req]);

  // The route sets the request id and the source itself.
  const resolvedAt = Date.now();
  const res = await api(srv, 'POST', `/api/waits/${req.requestId}/resolve`, {
    requestId: 'req_other',
    behavior: 'allow',
    source: 'mallory',
  });
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"ok":true}\n');

  const completed = await events.waitFrame(isEvent('turn.completed', DEFAULT_THREAD), 'turn.completed');
  assert.ok(Date.now() - resolvedAt >= 70, 'seven chunks, 10 ms before each');
  const all = events.frames();
  assertCursorsRise(all);
  const after = all.slice(openedAt + 1);

  const resolved = after.find(isEvent('request.resolved'));
  assert.ok(resolved, 'request.resolved after the decision');
  assert.deepEqual(Object.keys(resolved), ['kind', 'cursor', 'event'], 'no threadId on the frame');
  assert.deepEqual(Object.keys(resolved.event), ['eventId', 'provider', 'threadId', 'createdAt', 'type', 'resolution']);
  assert.equal(resolved.event.provider, '');
  assert.equal(resolved.event.threadId, '');
  assert.deepEqual(resolved.event.resolution, { requestId: req.requestId, behavior: 'allow', source: OPERATOR });

  const turn = after.filter((f) => f !== resolved);
  assert.deepEqual(turn.map(describe), [...Array(7).fill('content.delta'), 'message:assistant', 'turn.completed']);
  const deltas = turn.slice(0, 7);
  assert.deepEqual(
    deltas.map((f) => f.event.delta),
    chunks(content),
  );
  for (const d of deltas) {
    assert.deepEqual(Object.keys(d.event), ['eventId', 'provider', 'threadId', 'createdAt', 'type', 'streamKind', 'delta']);
    assert.equal(d.event.provider, 'echo');
    assert.equal(d.event.streamKind, 'assistant_text');
    assert.equal(d.threadId, DEFAULT_THREAD);
  }

  const reply = turn[7].message;
  assert.equal(turn[7].threadId, DEFAULT_THREAD);
  assert.deepEqual(Object.keys(reply), ['id', 'threadId', 'role', 'content', 'sentInTurn', 'createdAt', 'source']);
  assert.match(reply.id, /^msg_\d+$/);
  assert.equal(reply.threadId, DEFAULT_THREAD);
  assert.equal(reply.role, 'assistant');
  assert.equal(reply.content, `Torvex IDE received your message: ${content}`);
  assert.equal(reply.sentInTurn, turnId);
  assert.equal(reply.source, 'echo');

  assert.deepEqual(Object.keys(completed.event), ['eventId', 'provider', 'threadId', 'turnId', 'createdAt', 'type', 'ok']);
  assert.equal(completed.event.ok, true);
  assert.equal(completed.event.turnId, turnId);
  assert.equal(completed.event.provider, DEFAULT_MODEL);

  assert.deepEqual(await messages(srv, DEFAULT_THREAD), [user, reply]);
  assert.deepEqual(await waits(srv), []);

  const entries = await audit(srv);
  const initiated = entries.filter((e) => e.action === 'turn.initiated');
  assert.equal(initiated.length, 1);
  assert.deepEqual(Object.keys(initiated[0]), ['id', 'botId', 'threadId', 'action', 'actor', 'details', 'createdAt']);
  assert.match(initiated[0].id, /^aud_/);
  assert.equal(initiated[0].botId, DEFAULT_BOT);
  assert.equal(initiated[0].threadId, DEFAULT_THREAD);
  assert.equal(initiated[0].actor, OPERATOR);
  assert.equal(initiated[0].details, `Turn initiated in thread ${DEFAULT_THREAD}`);
  const allowed = entries.filter((e) => e.action === 'approval.allow');
  assert.equal(allowed.length, 1);
  assert.deepEqual(Object.keys(allowed[0]), ['id', 'action', 'actor', 'details', 'createdAt']);
  assert.equal(allowed[0].actor, OPERATOR);
  assert.equal(allowed[0].details, `Approval request ${req.requestId} resolved with allow by ${OPERATOR}`);
});

test('a bot in "auto" mode streams its reply at once, without an approval', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = await createBot(srv, { name: 'Auto', model: { model: 'm-auto' } });
  assert.equal(bot.approvalMode, 'auto');
  const th = await createThread(srv, bot.id);
  const user = await post(srv, bot.id, th.id, 'go');

  const completed = await events.waitFrame(isEvent('turn.completed', th.id), 'turn.completed');
  const frames = events.frames().filter(ofThread(th.id));
  assert.deepEqual(frames.map(describe), [
    'message:user',
    'turn.started',
    ...Array(7).fill('content.delta'),
    'message:assistant',
    'turn.completed',
  ]);
  assert.equal(frames[1].event.provider, 'm-auto');
  assert.equal(completed.event.provider, 'm-auto');
  assert.equal(completed.event.ok, true);
  assert.ok(!events.frames().some(isEvent('request.opened')));
  assert.deepEqual(await waits(srv), []);
  const stored = await messages(srv, th.id);
  assert.equal(stored.length, 2);
  assert.deepEqual(stored[0], user);
  assert.equal(stored[1].content, 'Torvex IDE received your message: go');
  assert.equal(stored[1].sentInTurn, frames[1].event.turnId);
});

test('message text of any kind reaches the stream, the store and the reply unchanged', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = await createBot(srv, { name: 'Texts' });
  const th = await createThread(srv, bot.id);
  const content = 'quote " backslash \\ tab \t line\nbreak <b>&amp;</b> é ✓ 😀 \u200f\u0000 end';
  const user = await post(srv, bot.id, th.id, content);
  assert.equal(user.content, content);
  await events.waitFrame(isEvent('turn.completed', th.id), 'turn.completed');
  const deltas = events.frames().filter(isEvent('content.delta', th.id));
  assert.equal(deltas.at(-1).event.delta, content);
  assert.equal(deltas.map((d) => d.event.delta).join(''), `Torvex IDE received your message: ${content}`);
  const stored = await messages(srv, th.id);
  assert.deepEqual(
    stored.map((m) => m.content),
    [content, `Torvex IDE received your message: ${content}`],
  );
});

test('a second message replaces the running turn, which ends as stopped', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const first = await post(srv, DEFAULT_BOT, DEFAULT_THREAD, 'first');
  const opened1 = await events.waitFrame(isEvent('request.opened', DEFAULT_THREAD), 'the first request');
  const started1 = events.frames().find(isEvent('turn.started', DEFAULT_THREAD));
  const req1 = opened1.event.request;

  const second = await post(srv, DEFAULT_BOT, DEFAULT_THREAD, 'second');
  const stopped = await events.waitFrame(
    (f) => isEvent('turn.completed', DEFAULT_THREAD)(f) && f.event.turnId === started1.event.turnId,
    'the first turn to end',
  );
  assert.deepEqual(Object.keys(stopped.event), ['eventId', 'provider', 'threadId', 'turnId', 'createdAt', 'type', 'ok', 'message']);
  assert.equal(stopped.event.ok, false);
  assert.equal(stopped.event.message, 'stopped');

  const opened2 = await events.waitFrame(
    (f) => isEvent('request.opened', DEFAULT_THREAD)(f) && f.event.request.requestId !== req1.requestId,
    'the second request',
  );
  const req2 = opened2.event.request;
  assert.equal(req2.command.command, "echo 'turn executed for: second'");
  assert.deepEqual(await waits(srv), [req2], 'the first request was withdrawn');
  const late = await api(srv, 'POST', `/api/waits/${req1.requestId}/resolve`, { behavior: 'allow' });
  assert.equal(late.status, 404);
  assert.equal(late.text, `{"error":"approval request not found: ${req1.requestId}"}\n`);

  const started2 = events.frames().filter(isEvent('turn.started', DEFAULT_THREAD));
  assert.equal(started2.length, 2);
  const turn2 = started2[1].event.turnId;
  assert.notEqual(turn2, started1.event.turnId);
  assert.equal((await api(srv, 'POST', `/api/waits/${req2.requestId}/resolve`, { behavior: 'allow' })).status, 200);
  const done = await events.waitFrame(
    (f) => isEvent('turn.completed', DEFAULT_THREAD)(f) && f.event.turnId === turn2,
    'the second turn to end',
  );
  assert.equal(done.event.ok, true);

  const stored = await messages(srv, DEFAULT_THREAD);
  assert.deepEqual(
    stored.map((m) => [m.role, m.content, m.sentInTurn, m.stopped]),
    [
      ['user', 'first', undefined, undefined],
      ['user', 'second', undefined, undefined],
      ['assistant', 'Torvex IDE received your message: second', turn2, undefined],
    ],
  );
  assert.equal(stored[0].id, first.id);
  assert.equal(stored[1].id, second.id);
  // Being replaced is a stop, not a failure.
  assert.ok(!events.frames().some(isEvent('runtime.error')));
});

test('once a replaced turn has ended, a stop still reaches the newer turn of the thread', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  await post(srv, DEFAULT_BOT, DEFAULT_THREAD, 'old');
  const opened1 = await events.waitFrame(isEvent('request.opened', DEFAULT_THREAD), 'the first request');
  const turn1 = events.frames().find(isEvent('turn.started', DEFAULT_THREAD)).event.turnId;
  await post(srv, DEFAULT_BOT, DEFAULT_THREAD, 'new');
  await events.waitFrame(
    (f) => isEvent('turn.completed', DEFAULT_THREAD)(f) && f.event.turnId === turn1,
    'the replaced turn to end',
  );
  const opened2 = await events.waitFrame(
    (f) => isEvent('request.opened', DEFAULT_THREAD)(f) && f.event.request.requestId !== opened1.event.request.requestId,
    'the newer request',
  );
  const turn2 = events.frames().filter(isEvent('turn.started', DEFAULT_THREAD))[1].event.turnId;

  await api(srv, 'POST', `/api/threads/${DEFAULT_THREAD}/stop`);
  const stopped = await events.waitFrame(
    (f) => isEvent('turn.completed', DEFAULT_THREAD)(f) && f.event.turnId === turn2,
    'the newer turn to stop',
  );
  assert.equal(stopped.event.ok, false);
  assert.equal(stopped.event.message, 'stopped');
  assert.deepEqual(await waits(srv), []);
  const late = await api(srv, 'POST', `/api/waits/${opened2.event.request.requestId}/resolve`, { behavior: 'allow' });
  assert.equal(late.status, 404);
});

test('a stop while the approval waits ends the turn as stopped and withdraws the request', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  await post(srv, DEFAULT_BOT, DEFAULT_THREAD, 'stop me');
  const opened = await events.waitFrame(isEvent('request.opened', DEFAULT_THREAD), 'request.opened');
  const turnId = events.frames().find(isEvent('turn.started', DEFAULT_THREAD)).event.turnId;
  const req = opened.event.request;

  const res = await api(srv, 'POST', `/api/threads/${DEFAULT_THREAD}/stop`);
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"ok":true}\n');
  const stopped = await events.waitFrame(isEvent('turn.completed', DEFAULT_THREAD), 'turn.completed');
  assert.equal(stopped.event.turnId, turnId);
  assert.equal(stopped.event.ok, false);
  assert.equal(stopped.event.message, 'stopped');
  assert.equal(stopped.event.provider, DEFAULT_MODEL);
  assert.deepEqual(await waits(srv), []);
  assert.ok(!events.frames().some(isEvent('request.resolved')), 'a withdrawn request is not announced as resolved');
  assert.ok(!events.frames().some(isEvent('content.delta')));
  assert.deepEqual(
    (await messages(srv, DEFAULT_THREAD)).map((m) => m.role),
    ['user'],
  );
  const late = await api(srv, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'allow' });
  assert.equal(late.status, 404);
  assert.equal(late.text, `{"error":"approval request not found: ${req.requestId}"}\n`);

  const entries = (await audit(srv)).filter((e) => e.action === 'turn.stopped');
  assert.equal(entries.length, 1);
  assert.deepEqual(Object.keys(entries[0]), ['id', 'botId', 'threadId', 'action', 'actor', 'details', 'createdAt']);
  assert.equal(entries[0].botId, DEFAULT_BOT);
  assert.equal(entries[0].threadId, DEFAULT_THREAD);
  assert.equal(entries[0].actor, OPERATOR);
  assert.equal(entries[0].details, "Stopped Torvex IDE's reply");
  // No resolution was recorded: the request was withdrawn, not decided.
  assert.ok(!(await audit(srv)).some((e) => e.action.startsWith('approval.')));

  // Stopping an idle thread answers the same, is audited and sends nothing:
  // a thread frame made afterwards is the next frame on the stream.
  const before = events.frames().length;
  const again = await api(srv, 'POST', `/api/threads/${DEFAULT_THREAD}/stop`);
  assert.equal(again.text, '{"ok":true}\n');
  const marker = await createThread(srv, DEFAULT_BOT, 'marker');
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === marker.id, 'the marker frame', 10_000, before);
  assert.deepEqual(events.frames().slice(before).map((f) => f.kind), ['thread']);
  assert.equal((await audit(srv)).filter((e) => e.action === 'turn.stopped').length, 2);
});

test('deleting a bot stops its running turn and leaves other bots\' turns waiting', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const doomed = await createBot(srv, { name: 'Doomed', approvalMode: 'manual' });
  const other = await createBot(srv, { name: 'Other', approvalMode: 'manual' });
  const thDoomed = await createThread(srv, doomed.id);
  const thOther = await createThread(srv, other.id);
  await post(srv, doomed.id, thDoomed.id, 'one');
  await post(srv, other.id, thOther.id, 'two');
  await events.waitFrame(isEvent('request.opened', thDoomed.id), 'the doomed bot\'s request');
  const kept = await events.waitFrame(isEvent('request.opened', thOther.id), 'the other bot\'s request');
  const turnId = events.frames().find(isEvent('turn.started', thDoomed.id)).event.turnId;

  const before = events.frames().length;
  const del = await api(srv, 'DELETE', `/api/bots/${doomed.id}`);
  assert.equal(del.status, 200);
  assert.equal(del.text, '{"ok":true}\n');
  const stopped = await events.waitFrame(isEvent('turn.completed', thDoomed.id), 'the doomed turn to stop');
  assert.equal(stopped.event.turnId, turnId);
  assert.equal(stopped.event.ok, false);
  assert.equal(stopped.event.message, 'stopped');
  await waitFor(async () => {
    const w = await waits(srv);
    return w.length === 1 && w[0].requestId === kept.event.request.requestId;
  }, 'only the other bot\'s request to stay pending');
  // Deleting broadcasts no bot frame.
  assert.ok(!events.frames().slice(before).some((f) => f.kind === 'bot'));
  assert.equal(
    (await messages(srv, thDoomed.id)).length,
    1,
    'the deleted bot\'s messages stay; its stopped turn stored nothing',
  );

  await api(srv, 'POST', `/api/threads/${thOther.id}/stop`);
  await events.waitFrame(isEvent('turn.completed', thOther.id), 'the other turn to stop');
});

test('a message with role "assistant", and one to another bot\'s thread, still start a turn of the posting bot', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const a = await createBot(srv, { name: 'A', model: { model: 'm-a' } });

  // Bot A (auto) posts into the default bot's thread: the message lands
  // there and A's turn runs over it, without the default bot's approval.
  const user = await post(srv, a.id, DEFAULT_THREAD, 'crossing', { role: 'assistant' });
  assert.equal(user.role, 'assistant');
  assert.equal(user.threadId, DEFAULT_THREAD);
  const completed = await events.waitFrame(isEvent('turn.completed', DEFAULT_THREAD), 'turn.completed');
  assert.equal(completed.event.provider, 'm-a');
  assert.equal(completed.event.ok, true);
  assert.ok(!events.frames().some(isEvent('request.opened')));
  const stored = await messages(srv, DEFAULT_THREAD);
  assert.deepEqual(
    stored.map((m) => [m.role, m.content]),
    [
      ['assistant', 'crossing'],
      ['assistant', 'Torvex IDE received your message: crossing'],
    ],
  );
  const initiated = (await audit(srv)).filter((e) => e.action === 'turn.initiated');
  assert.equal(initiated.length, 1);
  assert.equal(initiated[0].botId, a.id);
  assert.equal(initiated[0].threadId, DEFAULT_THREAD);
  assert.equal(initiated[0].actor, OPERATOR, 'the signed-in operator, whatever role was claimed');
});

test('a thread answers its 100 newest messages, oldest first', async (t) => {
  const srv = await startEcho(t);
  // Each post replaces the previous turn, which stores nothing while it
  // waits for its approval: the thread ends up holding exactly the posts.
  const total = 105;
  for (let i = 1; i <= total; i++) await post(srv, DEFAULT_BOT, DEFAULT_THREAD, `m${i}`);
  await waitFor(async () => {
    const w = await waits(srv);
    return w.length === 1 && w[0].command.command === `echo 'turn executed for: m${total}'`;
  }, 'only the last turn\'s request to stay pending');
  await api(srv, 'POST', `/api/threads/${DEFAULT_THREAD}/stop`);
  await waitFor(async () => (await waits(srv)).length === 0, 'the last request to be withdrawn');

  const stored = await messages(srv, DEFAULT_THREAD);
  assert.equal(stored.length, 100);
  assert.deepEqual(
    stored.map((m) => m.content),
    Array.from({ length: 100 }, (_, i) => `m${i + 6}`),
  );
});

test('the running turns are listed by thread until each ends, is stopped or its bot is deleted', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const turns = () => apiOk(srv, 200, 'GET', '/api/turns');
  assert.deepEqual(await turns(), []);
  const other = await createBot(srv, { name: 'Other', approvalMode: 'manual' });
  const otherThread = await createThread(srv, other.id);
  const before = Date.now();
  await post(srv, DEFAULT_BOT, DEFAULT_THREAD, 'one');
  await post(srv, other.id, otherThread.id, 'two');
  const opened = await events.waitFrame(isEvent('request.opened', DEFAULT_THREAD), 'the default bot waiting');
  await events.waitFrame(isEvent('request.opened', otherThread.id), 'the other bot waiting');

  const listed = await turns();
  assert.deepEqual(listed.map((r) => [r.threadId, r.botId]).sort(),
    [[DEFAULT_THREAD, DEFAULT_BOT], [otherThread.id, other.id]].sort());
  for (const r of listed) {
    assert.deepEqual(Object.keys(r), ['threadId', 'botId', 'startedAt']);
    assert.match(r.startedAt, EVENT_TIME);
    const at = Date.parse(r.startedAt);
    assert.ok(at >= Math.floor(before / 1000) * 1000 && at <= Date.now(), r.startedAt);
  }

  // The default bot's turn ends with its reply; the other one is stopped.
  await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
  await events.waitFrame(isEvent('turn.completed', DEFAULT_THREAD), 'the default bot\'s reply');
  await waitFor(async () => (await turns()).length === 1, 'the ended turn to leave the list');
  assert.deepEqual((await turns()).map((r) => r.threadId), [otherThread.id]);
  await apiOk(srv, 200, 'POST', `/api/threads/${otherThread.id}/stop`);
  assert.deepEqual(await turns(), []);

  // Deleting a bot forgets its turn at once.
  await post(srv, other.id, otherThread.id, 'three');
  await waitFor(async () => (await turns()).length === 1, 'the new turn');
  assert.equal((await api(srv, 'DELETE', `/api/bots/${other.id}`)).status, 200);
  assert.deepEqual(await turns(), []);
  // Like every route under /api/, it needs the token.
  assert.equal((await request(srv.port, { path: '/api/turns' })).status, 401);
});

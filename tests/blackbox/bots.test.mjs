// The core routes of bots, threads, messages, stopping and the audit log:
// their answers, error texts, defaults and the traces (frames, audit
// entries) each change leaves or must not leave.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, frameStream, isEvent, start, tempDir } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';
const DEFAULT_THREAD = 'th_ide_main';
const BAD_MODE = '{"error":"approvalMode must be \\"manual\\" or \\"auto\\""}\n';
const err = (text) => `{"error":${JSON.stringify(text)}}\n`;

const startEcho = (t) => start(t, { args: ['-driver', 'echo'] });
const audit = (srv, query = 'limit=1000') => apiOk(srv, 200, 'GET', `/api/audit?${query}`);

// quiet asserts that nothing reached the stream since index `from`: a thread
// frame made afterwards must be the next frame.
async function assertQuiet(srv, events, from, what) {
  const marker = await apiOk(srv, 201, 'POST', `/api/bots/${DEFAULT_BOT}/threads`, { title: 'marker' });
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === marker.id, 'the marker frame', 10_000, from);
  assert.deepEqual(events.frames().slice(from).map((f) => f.kind), ['thread'], what);
}

test('POST /api/bots refuses bad bodies, missing names and unknown approval modes, leaving no trace', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const cases = [
    { body: '', text: err('invalid request body') },
    { body: 'nope', text: err('invalid request body') },
    { body: '[]', text: err('invalid request body') },
    { body: '{"name":5}', text: err('invalid request body') },
    { body: '{"name":"x","approvalTimeout":"5"}', text: err('invalid request body') },
    { body: '{"name":"x","model":"m"}', text: err('invalid request body') },
    { body: '{}', text: err('name is required') },
    { body: '{"name":""}', text: err('name is required') },
    { body: '{"approvalMode":"maybe"}', text: err('name is required') },
    { body: '{"name":"x","approvalMode":"maybe"}', text: BAD_MODE },
    { body: '{"name":"x","approvalMode":"Manual"}', text: BAD_MODE },
    { body: '{"name":"x","approvalMode":"AUTO"}', text: BAD_MODE },
    { body: '{"name":"x","approvalMode":" auto"}', text: BAD_MODE },
  ];
  for (const c of cases) {
    const res = await api(srv, 'POST', '/api/bots', c.body);
    assert.equal(res.status, 400, c.body);
    assert.equal(res.text, c.text, c.body);
  }
  const bots = await apiOk(srv, 200, 'GET', '/api/bots');
  assert.deepEqual(bots.map((b) => b.id), [DEFAULT_BOT]);
  assert.deepEqual(await audit(srv), []);
  await assertQuiet(srv, events, 1, 'no bot frame');
});

test('POST /api/bots fills the defaults and stores every given value unchanged', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const std = { instanceId: '', model: 'claude-sonnet-5-5' };
  // A bot given no folder works in the workspace; a relative one is inside it.
  const ws = srv.workspace;
  fs.mkdirSync(path.join(ws, 'relative/dir'), { recursive: true });
  const cases = [
    {
      body: { name: 'Only' },
      want: { name: 'Only', color: '#4f46e5', systemPrompt: '', cwd: ws, model: std, approvalMode: 'auto' },
    },
    {
      body: { name: '  ', approvalMode: '', approvalTimeout: 0 },
      want: { name: '  ', color: '#4f46e5', systemPrompt: '', cwd: ws, model: std, approvalMode: 'auto' },
    },
    {
      body: { name: 'Empty model', model: {} },
      want: { name: 'Empty model', color: '#4f46e5', systemPrompt: '', cwd: ws, model: { instanceId: '', model: '' }, approvalMode: 'auto' },
    },
    {
      body: {
        name: 'Full',
        color: 'zzz',
        description: 'd',
        systemPrompt: 'p',
        cwd: 'relative/dir',
        model: { instanceId: 'i', model: 'm', effort: 'high', variant: 'v' },
        approvalMode: 'manual',
        approvalTimeout: 7,
      },
      want: {
        name: 'Full',
        color: 'zzz',
        description: 'd',
        systemPrompt: 'p',
        cwd: path.join(ws, 'relative/dir'),
        model: { instanceId: 'i', model: 'm', effort: 'high', variant: 'v' },
        approvalMode: 'manual',
        approvalTimeout: 7,
      },
    },
    {
      body: { name: 'Skilled', skills: [{ name: 's', description: 'd', instructions: 'i', enabled: true }], memory: { notes: ['n'] } },
      want: { name: 'Skilled', color: '#4f46e5', systemPrompt: '', cwd: ws, model: std, approvalMode: 'auto' },
    },
    {
      body: '{"NAME":"Upper","ApprovalMode":"manual"}',
      want: { name: 'Upper', color: '#4f46e5', systemPrompt: '', cwd: ws, model: std, approvalMode: 'manual' },
    },
    {
      body: '{"name":"Trailing"} whatever follows',
      want: { name: 'Trailing', color: '#4f46e5', systemPrompt: '', cwd: ws, model: std, approvalMode: 'auto' },
    },
  ];
  const made = [];
  for (const c of cases) {
    const what = typeof c.body === 'string' ? c.body : JSON.stringify(c.body);
    const res = await api(srv, 'POST', '/api/bots', c.body);
    assert.equal(res.status, 201, what);
    const bot = res.json;
    assert.match(bot.id, /^bot_\d+$/, what);
    const { id, createdAt, updatedAt, ...rest } = bot;
    assert.deepEqual(rest, c.want, what);
    const order = ['id', 'name', 'color', 'description', 'systemPrompt', 'cwd', 'model', 'approvalMode', 'approvalTimeout', 'createdAt', 'updatedAt'];
    assert.deepEqual(Object.keys(bot), order.filter((k) => k in bot), `${what}: key order`);
    assert.ok(createdAt && updatedAt, what);
    assert.deepEqual(await apiOk(srv, 200, 'GET', `/api/bots/${id}`), bot, what);
    const frame = await events.waitFrame((f) => f.kind === 'bot' && f.bot.id === id, `the bot frame of ${what}`);
    assert.deepEqual(frame.bot, bot, what);
    made.push(bot);
  }
  const listed = await apiOk(srv, 200, 'GET', '/api/bots');
  assert.deepEqual(listed.map((b) => b.id), [DEFAULT_BOT, ...made.map((b) => b.id)], 'oldest first');

  const created = (await audit(srv)).filter((e) => e.action === 'bot.created');
  assert.equal(created.length, made.length);
  for (const [i, bot] of made.entries()) {
    assert.deepEqual(Object.keys(created[i]), ['id', 'botId', 'action', 'actor', 'details', 'createdAt']);
    assert.equal(created[i].botId, bot.id);
    assert.equal(created[i].actor, OPERATOR);
    assert.equal(created[i].details, `Bot '${bot.name}' created (model: ${bot.model.model}, approvalMode: ${bot.approvalMode})`);
  }
});

test('a bot\'s folder is the workspace or a folder inside it, on creation and on change', async (t) => {
  const srv = await startEcho(t);
  const ws = srv.workspace;
  const outside = tempDir(t, 'torvex-bb-outside-');
  fs.mkdirSync(path.join(ws, 'sub'));
  fs.writeFileSync(path.join(ws, 'a.txt'), 'a');
  fs.symlinkSync(outside, path.join(ws, 'out'));
  fs.symlinkSync(path.join(ws, 'sub'), path.join(ws, 'in'));
  const bad = (rest) => err(`cwd must be the workspace or a folder inside it: ${rest}`);
  const escapes = (arg) => bad(`path escapes workspace root: ${JSON.stringify(arg)}`);
  const cases = [
    { cwd: '', want: ws },
    { cwd: '.', want: ws },
    { cwd: ws, want: ws },
    { cwd: 'sub', want: path.join(ws, 'sub') },
    { cwd: path.join(ws, 'sub'), want: path.join(ws, 'sub') },
    { cwd: 'in', want: path.join(ws, 'sub') },
    { cwd: '..', text: escapes('..') },
    { cwd: '/', text: escapes('/') },
    { cwd: '/etc', text: escapes('/etc') },
    { cwd: outside, text: escapes(outside) },
    { cwd: 'out', text: escapes('out') },
    { cwd: 'missing', text: bad('"missing" does not exist') },
    { cwd: 'a.txt', text: bad('"a.txt" is not a folder') },
  ];
  const patched = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Moving' });
  let current = ws;
  for (const c of cases) {
    const created = await api(srv, 'POST', '/api/bots', { name: 'Placed', cwd: c.cwd });
    const changed = await api(srv, 'PATCH', `/api/bots/${patched.id}`, { cwd: c.cwd });
    if (c.text) {
      assert.equal(created.status, 400, `create ${c.cwd}`);
      assert.equal(created.text, c.text, `create ${c.cwd}`);
      assert.equal(changed.status, 400, `patch ${c.cwd}`);
      assert.equal(changed.text, c.text, `patch ${c.cwd}`);
    } else {
      assert.equal(created.status, 201, `create ${c.cwd}: ${created.text}`);
      assert.equal(created.json.cwd, c.want, `create ${c.cwd}`);
      assert.equal(changed.status, 200, `patch ${c.cwd}: ${changed.text}`);
      assert.equal(changed.json.cwd, c.want, `patch ${c.cwd}`);
      current = c.want;
    }
    assert.equal((await apiOk(srv, 200, 'GET', `/api/bots/${patched.id}`)).cwd, current, `after ${c.cwd}`);
  }
  const bots = await apiOk(srv, 200, 'GET', '/api/bots');
  assert.equal(bots.filter((b) => b.name === 'Placed').length, cases.filter((c) => !c.text).length, 'refused bots are not stored');
  assert.ok(bots.every((b) => b.cwd === ws || b.cwd.startsWith(`${ws}/`)), JSON.stringify(bots.map((b) => b.cwd)));
});

test('GET /api/bots lists the default bot at start; an unknown bot is 404', async (t) => {
  const srv = await startEcho(t);
  const bots = await apiOk(srv, 200, 'GET', '/api/bots');
  assert.equal(bots.length, 1);
  const { createdAt, updatedAt, ...rest } = bots[0];
  assert.deepEqual(rest, {
    id: DEFAULT_BOT,
    name: 'Torvex IDE',
    color: '#6366f1',
    description: 'Local Desktop IDE Workspace Agent',
    systemPrompt: 'You are Torvex, an agentic coding assistant inside Code Torvex.',
    cwd: rest.cwd,
    model: { instanceId: '', model: 'grok-code-fast-1' },
    approvalMode: 'manual',
  });
  const res = await api(srv, 'GET', '/api/bots/bot_nope');
  assert.equal(res.status, 404);
  assert.equal(res.text, err('bot not found'));
});

test('PATCH /api/bots/{id} replaces each present member, even with an empty value, and refuses bad input', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  fs.mkdirSync(`${srv.workspace}/w`);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', {
    name: 'Patchy',
    description: 'd',
    model: { instanceId: 'i', model: 'm', effort: 'high', variant: 'v' },
    approvalMode: 'manual',
    approvalTimeout: 9,
  });
  const path = `/api/bots/${bot.id}`;
  await events.waitFrame((f) => f.kind === 'bot' && f.bot.id === bot.id, 'the creation frame');

  // Refusals: the bot is looked up before the body is read.
  const refusals = [
    { path: '/api/bots/bot_nope', body: 'not json', status: 404, text: err('bot not found') },
    { path: '/api/bots/bot_nope', body: '{"name":"x"}', status: 404, text: err('bot not found') },
    { path, body: '', status: 400, text: err('invalid request body') },
    { path, body: 'nope', status: 400, text: err('invalid request body') },
    { path, body: '{"name":1}', status: 400, text: err('invalid request body') },
    { path, body: '{"approvalMode":"maybe"}', status: 400, text: BAD_MODE },
    { path, body: '{"approvalMode":""}', status: 400, text: BAD_MODE },
    { path, body: '{"name":"Changed","approvalMode":"yolo"}', status: 400, text: BAD_MODE },
  ];
  const from = events.frames().length;
  for (const c of refusals) {
    const res = await api(srv, 'PATCH', c.path, c.body);
    assert.equal(res.status, c.status, `${c.path} ${c.body}`);
    assert.equal(res.text, c.text, `${c.path} ${c.body}`);
  }
  assert.deepEqual(await apiOk(srv, 200, 'GET', path), bot, 'refusals change nothing');
  assert.ok(!(await audit(srv)).some((e) => e.action === 'bot.patched'));
  await assertQuiet(srv, events, from, 'no bot frame for a refused patch');

  const steps = [
    { body: {}, change: {} },
    { body: { name: '' }, change: { name: '' } },
    { body: { model: { model: 'x' } }, change: { model: { instanceId: '', model: 'x' } } },
    { body: { description: '' }, change: { description: undefined } },
    { body: { approvalTimeout: 0 }, change: { approvalTimeout: undefined } },
    { body: { approvalMode: 'auto', color: '', cwd: 'w', systemPrompt: 'sp' }, change: { approvalMode: 'auto', color: '', cwd: `${srv.workspace}/w`, systemPrompt: 'sp' } },
    { body: { skills: [{ name: 's', description: '', instructions: '', enabled: true }], memory: { notes: ['n'] } }, change: {} },
    { body: '{"NAME":"Cased"}', change: { name: 'Cased' } },
  ];
  let want = { ...bot };
  for (const s of steps) {
    const what = typeof s.body === 'string' ? s.body : JSON.stringify(s.body);
    const before = events.frames().length;
    const res = await api(srv, 'PATCH', path, s.body);
    assert.equal(res.status, 200, what);
    want = { ...want, ...s.change };
    for (const [k, v] of Object.entries(want)) if (v === undefined) delete want[k];
    const { updatedAt, ...rest } = res.json;
    const { updatedAt: _, ...wantRest } = want;
    assert.deepEqual(rest, wantRest, what);
    assert.equal(res.json.createdAt, bot.createdAt, `${what}: the creation time stays`);
    assert.ok(Date.parse(updatedAt) >= Date.parse(want.updatedAt), `${what}: the update time moves on`);
    want = res.json;
    assert.deepEqual(await apiOk(srv, 200, 'GET', path), res.json, what);
    const frame = await events.waitFrame((f) => f.kind === 'bot', `the bot frame of ${what}`, 10_000, before);
    assert.deepEqual(frame.bot, res.json, what);
  }
  const patched = (await audit(srv)).filter((e) => e.action === 'bot.patched');
  assert.deepEqual(
    patched.map((e) => e.details),
    ["Bot 'Patchy' updated", "Bot '' updated", "Bot '' updated", "Bot '' updated", "Bot '' updated", "Bot '' updated", "Bot '' updated", "Bot 'Cased' updated"],
  );
  for (const e of patched) {
    assert.equal(e.botId, bot.id);
    assert.equal(e.actor, OPERATOR);
  }
});

test('DELETE /api/bots/{id}: 200, then 404; the threads and messages stay; no frame', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Gone' });
  const th = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'kept' });
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: th.id, content: 'before' });
  await events.waitFrame(isEvent('turn.completed', th.id), 'the turn to finish');
  const msgs = await apiOk(srv, 200, 'GET', `/api/threads/${th.id}/messages`);
  assert.equal(msgs.length, 2);

  const from = events.frames().length;
  const first = await api(srv, 'DELETE', `/api/bots/${bot.id}`);
  assert.equal(first.status, 200);
  assert.equal(first.text, '{"ok":true}\n');
  const cases = [
    { method: 'DELETE', path: `/api/bots/${bot.id}`, body: undefined, status: 404, text: err('bot not found') },
    { method: 'GET', path: `/api/bots/${bot.id}`, body: undefined, status: 404, text: err('bot not found') },
    { method: 'PATCH', path: `/api/bots/${bot.id}`, body: '{}', status: 404, text: err('bot not found') },
    { method: 'POST', path: `/api/bots/${bot.id}/threads`, body: '{}', status: 404, text: err('bot not found') },
    { method: 'POST', path: `/api/bots/${bot.id}/messages`, body: JSON.stringify({ threadId: th.id, content: 'x' }), status: 404, text: err('bot not found') },
    { method: 'DELETE', path: '/api/bots/bot_nope', body: undefined, status: 404, text: err('bot not found') },
  ];
  for (const c of cases) {
    const res = await api(srv, c.method, c.path, c.body);
    assert.equal(res.status, c.status, `${c.method} ${c.path}`);
    assert.equal(res.text, c.text, `${c.method} ${c.path}`);
  }
  const kept = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/threads`);
  assert.deepEqual(
    kept.map((k) => [k.id, k.title, k.activeLeafId]),
    [[th.id, 'kept', msgs.at(-1).id]],
  );
  assert.deepEqual(await apiOk(srv, 200, 'GET', `/api/threads/${th.id}/messages`), msgs);
  assert.deepEqual((await apiOk(srv, 200, 'GET', '/api/bots')).map((b) => b.id), [DEFAULT_BOT]);
  await assertQuiet(srv, events, from, 'deleting sends no frame');

  const deleted = (await audit(srv)).filter((e) => e.action === 'bot.deleted');
  assert.equal(deleted.length, 1, 'only the delete that succeeded is audited');
  assert.equal(deleted[0].botId, bot.id);
  assert.equal(deleted[0].actor, OPERATOR);
  assert.equal(deleted[0].details, `Bot ${bot.id} deleted; historical threads and messages preserved`);
});

test('threads: listing never checks the bot; creating needs the bot and a body', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  assert.equal((await api(srv, 'GET', '/api/bots/bot_nope/threads')).text, '[]\n');
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Threads' });
  assert.equal((await api(srv, 'GET', `/api/bots/${bot.id}/threads`)).text, '[]\n');

  const refusals = [
    { bot: 'bot_nope', body: '', status: 404, text: err('bot not found') },
    { bot: 'bot_nope', body: '{}', status: 404, text: err('bot not found') },
    { bot: bot.id, body: '', status: 400, text: err('invalid request body') },
    { bot: bot.id, body: 'nope', status: 400, text: err('invalid request body') },
    { bot: bot.id, body: '{"title":7}', status: 400, text: err('invalid request body') },
  ];
  for (const c of refusals) {
    const res = await api(srv, 'POST', `/api/bots/${c.bot}/threads`, c.body);
    assert.equal(res.status, c.status, `${c.bot} ${c.body}`);
    assert.equal(res.text, c.text, `${c.bot} ${c.body}`);
  }
  const cases = [
    { body: '{}', title: 'New Conversation' },
    { body: '{"title":""}', title: 'New Conversation' },
    { body: '{"title":"Mine"}', title: 'Mine' },
    { body: '{"TITLE":"Cased"} and more', title: 'Cased' },
  ];
  const made = [];
  for (const c of cases) {
    const res = await api(srv, 'POST', `/api/bots/${bot.id}/threads`, c.body);
    assert.equal(res.status, 201, c.body);
    const th = res.json;
    assert.deepEqual(Object.keys(th), ['id', 'botId', 'title', 'createdAt', 'updatedAt'], c.body);
    assert.match(th.id, /^th_\d+$/);
    assert.equal(th.botId, bot.id);
    assert.equal(th.title, c.title, c.body);
    const frame = await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === th.id, `the thread frame of ${c.body}`);
    assert.deepEqual(frame, { kind: 'thread', cursor: frame.cursor, thread: th }, c.body);
    made.push(th);
  }
  assert.deepEqual(await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/threads`), made, 'oldest first');
  // Creating a thread is not audited.
  assert.deepEqual((await audit(srv)).map((e) => e.action), ['bot.created']);
  // A thread without messages, and an unknown one, answer null.
  assert.equal((await api(srv, 'GET', `/api/threads/${made[0].id}/messages`)).text, 'null\n');
  assert.equal((await api(srv, 'GET', '/api/threads/th_nope/messages')).text, 'null\n');
});

test('POST /api/bots/{id}/messages checks bot, body and thread in order, leaving no trace', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const cases = [
    { bot: 'bot_nope', body: 'nope', status: 404, text: err('bot not found') },
    { bot: 'bot_nope', body: '{"threadId":"th_nope","content":"x"}', status: 404, text: err('bot not found') },
    { bot: DEFAULT_BOT, body: '', status: 400, text: err('invalid request body') },
    { bot: DEFAULT_BOT, body: 'nope', status: 400, text: err('invalid request body') },
    { bot: DEFAULT_BOT, body: '{"threadId":"th_nope","content":1}', status: 400, text: err('invalid request body') },
    { bot: DEFAULT_BOT, body: '{}', status: 400, text: err('threadId and content are required') },
    { bot: DEFAULT_BOT, body: '{"threadId":"th_nope"}', status: 400, text: err('threadId and content are required') },
    { bot: DEFAULT_BOT, body: `{"threadId":"${DEFAULT_THREAD}","content":""}`, status: 400, text: err('threadId and content are required') },
    { bot: DEFAULT_BOT, body: '{"content":"x"}', status: 400, text: err('threadId and content are required') },
    { bot: DEFAULT_BOT, body: '{"threadId":"th_nope","content":"x"}', status: 404, text: err('thread not found') },
  ];
  for (const c of cases) {
    const res = await api(srv, 'POST', `/api/bots/${c.bot}/messages`, c.body);
    assert.equal(res.status, c.status, `${c.bot} ${c.body}`);
    assert.equal(res.text, c.text, `${c.bot} ${c.body}`);
  }
  assert.equal((await api(srv, 'GET', `/api/threads/${DEFAULT_THREAD}/messages`)).text, 'null\n');
  assert.deepEqual(await audit(srv), []);
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/waits'), [], 'no turn started');
  await assertQuiet(srv, events, 1, 'no message or turn frame');
});

test('POST /api/threads/{id}/stop answers ok for any thread and names the bot when it can', async (t) => {
  const srv = await startEcho(t);
  const nameless = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Soon nameless' });
  await apiOk(srv, 200, 'PATCH', `/api/bots/${nameless.id}`, { name: '' });
  const thNameless = await apiOk(srv, 201, 'POST', `/api/bots/${nameless.id}/threads`, {});
  const gone = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Gone' });
  const thGone = await apiOk(srv, 201, 'POST', `/api/bots/${gone.id}/threads`, {});
  await apiOk(srv, 200, 'DELETE', `/api/bots/${gone.id}`);

  const cases = [
    { thread: DEFAULT_THREAD, botId: DEFAULT_BOT, details: "Stopped Torvex IDE's reply" },
    { thread: 'th_nope', botId: undefined, details: "Stopped the agent's reply" },
    { thread: thNameless.id, botId: nameless.id, details: "Stopped the agent's reply" },
    { thread: thGone.id, botId: gone.id, details: "Stopped the agent's reply" },
  ];
  for (const c of cases) {
    const res = await api(srv, 'POST', `/api/threads/${c.thread}/stop`);
    assert.equal(res.status, 200, c.thread);
    assert.equal(res.text, '{"ok":true}\n', c.thread);
    const entry = (await audit(srv)).at(-1);
    assert.equal(entry.action, 'turn.stopped', c.thread);
    assert.equal(entry.threadId, c.thread, c.thread);
    assert.equal(entry.botId, c.botId, c.thread);
    assert.equal(entry.details, c.details, c.thread);
    assert.equal(entry.actor, OPERATOR, c.thread);
  }
});

test('GET /api/audit: limit defaults to 50 and has no upper bound; botId and threadId combine', async (t) => {
  const srv = await startEcho(t);
  const bots = [];
  for (let i = 1; i <= 55; i++) bots.push(await apiOk(srv, 201, 'POST', '/api/bots', { name: `b${i}` }));
  const names = (entries) => entries.map((e) => e.details.match(/^Bot '(b\d+)'/)[1]);
  const newest = (n) => bots.slice(-n).map((b) => b.name);

  const cases = [
    { query: '', want: newest(50) },
    { query: 'limit=0', want: newest(50) },
    { query: 'limit=-5', want: newest(50) },
    { query: 'limit=abc', want: newest(50) },
    { query: 'limit=', want: newest(50) },
    { query: 'limit=3x', want: newest(50) },
    { query: 'limit=99999999999999999999', want: newest(50) },
    { query: 'limit=3', want: newest(3) },
    { query: 'limit=2&limit=100', want: newest(2) },
    { query: 'limit=51', want: newest(51) },
    { query: 'limit=1000', want: newest(55) },
  ];
  for (const c of cases) assert.deepEqual(names(await audit(srv, c.query)), c.want, c.query);

  // Filters: a bot's own entries, a thread's, and both at once.
  const b = bots[0];
  const th = await apiOk(srv, 201, 'POST', `/api/bots/${b.id}/threads`, {});
  await apiOk(srv, 200, 'PATCH', `/api/bots/${b.id}`, {});
  await apiOk(srv, 200, 'POST', `/api/threads/${th.id}/stop`);
  await apiOk(srv, 200, 'POST', `/api/threads/${DEFAULT_THREAD}/stop`);
  const actions = async (q) => (await audit(srv, q)).map((e) => e.action);
  assert.deepEqual(await actions(`botId=${b.id}`), ['bot.created', 'bot.patched', 'turn.stopped']);
  assert.deepEqual(await actions(`threadId=${th.id}`), ['turn.stopped']);
  assert.deepEqual(await actions(`botId=${b.id}&threadId=${th.id}`), ['turn.stopped']);
  assert.deepEqual(await actions(`botId=${DEFAULT_BOT}&threadId=${th.id}`), []);
  assert.deepEqual(await actions(`botId=${b.id}&botId=${DEFAULT_BOT}`), ['bot.created', 'bot.patched', 'turn.stopped']);
  assert.deepEqual(await actions(`botId=${b.id}&limit=1`), ['turn.stopped']);
  assert.equal((await api(srv, 'GET', '/api/audit?botId=bot_nope')).text, '[]\n');
});

test('concurrent patches of one bot lose no member, and a delete is never undone by a patch', async (t) => {
  const srv = await startEcho(t);
  for (let round = 0; round < 10; round++) {
    fs.mkdirSync(`${srv.workspace}/w/${round}`, { recursive: true });
    const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: `r${round}` });
    const path = `/api/bots/${bot.id}`;
    const patches = [
      { name: `name ${round}` },
      { color: `#00000${round}` },
      { description: `d${round}` },
      { systemPrompt: `sp${round}` },
      { cwd: `${srv.workspace}/w/${round}` },
      { approvalTimeout: round + 1 },
      { model: { instanceId: '', model: `m${round}` } },
      { approvalMode: 'manual' },
    ];
    const answers = await Promise.all(patches.map((p) => api(srv, 'PATCH', path, p)));
    for (const a of answers) assert.equal(a.status, 200, a.text);
    const got = await apiOk(srv, 200, 'GET', path);
    for (const p of patches) {
      const [k, v] = Object.entries(p)[0];
      assert.deepEqual(got[k], v, `round ${round}: ${k} was lost`);
    }

    const racing = await Promise.all([
      ...Array.from({ length: 6 }, (_, i) => api(srv, 'PATCH', path, { description: `late ${i}` })),
      api(srv, 'DELETE', path),
      ...Array.from({ length: 6 }, (_, i) => api(srv, 'PATCH', path, { name: `later ${i}` })),
    ]);
    assert.equal(racing[6].status, 200, racing[6].text);
    for (const r of racing) assert.ok([200, 404].includes(r.status), r.text);
    const after = await api(srv, 'GET', path);
    assert.equal(after.status, 404, `round ${round}: the deleted bot came back: ${after.text}`);
  }
});

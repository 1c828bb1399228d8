// Routines over HTTP with the echo driver: added, replaced, listed, paused,
// resumed and run by hand into a thread of their own, on the ordinary road
// of a message; the cron texts the add route refuses; shutdown with a run's
// turn in flight.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { api, apiOk, frameStream, isEvent, start, waitFor } from './harness.mjs';

const ZERO_TIME = '0001-01-01T00:00:00Z';
const RECORD_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;

const startEcho = (t) => start(t, { args: ['-driver', 'echo'] });
// The echo driver asks for a demonstration approval in "manual" mode only.
const autoBot = (srv, name = 'Bender') => apiOk(srv, 201, 'POST', '/api/bots', { name, approvalMode: 'auto' });
const routinesOf = (srv, botId) => api(srv, 'GET', `/api/bots/${botId}/routines`);
const addRoutine = (srv, botId, body) => api(srv, 'POST', `/api/bots/${botId}/routines`, body);
const pause = (srv, botId, name, body) => api(srv, 'PATCH', `/api/bots/${botId}/routines/${encodeURIComponent(name)}`, body);
const run = (srv, botId, name) => api(srv, 'POST', `/api/bots/${botId}/routines/${encodeURIComponent(name)}/run`);
const threadsOf = (srv, botId) => apiOk(srv, 200, 'GET', `/api/bots/${botId}/threads`);
const messages = (srv, threadId) => apiOk(srv, 200, 'GET', `/api/threads/${threadId}/messages`);
const audit = (srv) => apiOk(srv, 200, 'GET', '/api/audit?limit=1000');

test('a routine is added, replaced by name, listed, paused and resumed', async (t) => {
  const srv = await startEcho(t);
  const bot = await autoBot(srv);
  const events = await frameStream(t, srv);

  // A bot without routines lists null.
  const empty = await routinesOf(srv, bot.id);
  assert.equal(empty.status, 200);
  assert.equal(empty.text, 'null\n');

  const nightly = {
    name: 'Nightly',
    instruction: 'check the build',
    trigger: 'schedule',
    scheduleCron: ' @Daily ',
    scheduleText: 'every day at midnight',
    timezone: 'Europe/Berlin',
    paused: false,
    skills: ['review'],
    triggerDetails: 'from the client',
  };
  const added = await addRoutine(srv, bot.id, nightly);
  assert.equal(added.status, 201, added.text);
  assert.deepEqual(added.json, nightly, 'the routine as sent');
  const frame = await events.waitFrame((f) => f.kind === 'bot', 'the bot frame');
  assert.deepEqual(frame.bot.routines, [nightly], 'the cron text kept exactly as given');
  await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/routines`, { name: 'Weekly', instruction: 'tidy up', scheduleCron: '' });

  let list = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.deepEqual(list, [
    {
      botId: bot.id,
      name: 'Nightly',
      instruction: 'check the build',
      scheduleCron: ' @Daily ',
      scheduleText: 'every day at midnight',
      timezone: 'Europe/Berlin',
      paused: false,
      lastExecutedAt: ZERO_TIME,
      skills: ['review'],
    },
    { botId: bot.id, name: 'Weekly', instruction: 'tidy up', scheduleCron: '', paused: false, lastExecutedAt: ZERO_TIME },
  ]);
  assert.deepEqual(Object.keys(list[0]), [
    'botId', 'name', 'instruction', 'scheduleCron', 'scheduleText', 'timezone', 'paused', 'lastExecutedAt', 'skills',
  ]);

  // The same name replaces the routine whole, in its place, paused flag included.
  const replaced = await addRoutine(srv, bot.id, { name: 'Nightly', instruction: 'run the tests', paused: true });
  assert.equal(replaced.status, 201, replaced.text);
  const stored = (await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}`)).routines;
  assert.deepEqual(stored, [
    { name: 'Nightly', instruction: 'run the tests', trigger: '', paused: true },
    { name: 'Weekly', instruction: 'tidy up', trigger: '', paused: false },
  ]);

  assert.deepEqual((await pause(srv, bot.id, 'Weekly', { paused: true })).json, { ok: true });
  list = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.deepEqual(list.map((r) => [r.name, r.paused]), [['Nightly', true], ['Weekly', true]]);
  assert.deepEqual((await pause(srv, bot.id, 'Nightly', { paused: false })).json, { ok: true });
  list = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.deepEqual(list.map((r) => [r.name, r.paused]), [['Nightly', false], ['Weekly', true]]);

  const actions = (await audit(srv)).map((e) => e.action);
  assert.deepEqual(actions, ['bot.created'], 'adding and pausing record no audit entry');
});

test('the routine routes refuse', async (t) => {
  const srv = await startEcho(t);
  const bot = await autoBot(srv);
  await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/routines`, { name: 'r', instruction: 'x' });
  const cases = [
    { name: 'list for an unknown bot', req: () => routinesOf(srv, 'bot_nope'), status: 404, error: 'bot not found' },
    { name: 'add to an unknown bot', req: () => addRoutine(srv, 'bot_nope', { name: 'a', instruction: 'b' }), status: 400, error: 'bot not found' },
    { name: 'add an empty body', req: () => addRoutine(srv, bot.id, ''), status: 400, error: 'invalid routine payload' },
    { name: 'add a bad member', req: () => addRoutine(srv, bot.id, { name: 'a', instruction: 'b', paused: 'yes' }), status: 400, error: 'invalid routine payload' },
    { name: 'add without a name', req: () => addRoutine(srv, bot.id, { instruction: 'b' }), status: 400, error: 'routine name and instruction are required' },
    { name: 'add without an instruction', req: () => addRoutine(srv, bot.id, { name: 'a' }), status: 400, error: 'routine name and instruction are required' },
    { name: 'pause with an empty object', req: () => pause(srv, bot.id, 'r', {}), status: 400, error: 'paused field required' },
    { name: 'pause with null', req: () => pause(srv, bot.id, 'r', { paused: null }), status: 400, error: 'paused field required' },
    { name: 'pause with an empty body', req: () => pause(srv, bot.id, 'r', ''), status: 400, error: 'paused field required' },
    { name: 'pause with text', req: () => pause(srv, bot.id, 'r', { paused: 'true' }), status: 400, error: 'paused field required' },
    { name: 'pause an unknown routine', req: () => pause(srv, bot.id, 'R', { paused: true }), status: 404, error: 'routine not found' },
    { name: 'pause for an unknown bot', req: () => pause(srv, 'bot_nope', 'r', { paused: true }), status: 404, error: 'bot not found' },
    { name: 'run an unknown routine', req: () => run(srv, bot.id, 'nope'), status: 404, error: 'routine not found' },
    { name: 'run for an unknown bot', req: () => run(srv, 'bot_nope', 'r'), status: 404, error: 'bot not found' },
  ];
  for (const c of cases) {
    const res = await c.req();
    assert.equal(res.status, c.status, `${c.name}: ${res.text}`);
    assert.deepEqual(res.json, { error: c.error }, c.name);
  }
  const list = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.deepEqual(list.map((r) => [r.name, r.paused, r.lastExecutedAt]), [['r', false, ZERO_TIME]], 'nothing changed or stamped');
  assert.deepEqual(await threadsOf(srv, bot.id), []);
});

test('the cron text of a routine is validated when it is added', async (t) => {
  const srv = await startEcho(t);
  const bot = await autoBot(srv);
  const refused = [
    ['@yearly', 'invalid cron expression: expected 5 fields or @shorthand (got 1 fields)'],
    ['   ', 'invalid cron expression: expected 5 fields or @shorthand'],
    ['* * * *', 'invalid cron expression: expected 5 fields or @shorthand (got 4 fields)'],
    ['*/0 * * * *', 'minute field error: invalid step value'],
    ['*/ * * * *', 'minute field error: invalid step value'],
    ['0 0 * * 7', 'day-of-week field error: value out of bounds'],
    ['0 5-1 * * *', 'hour field error: range out of bounds'],
    ['0 -1 * * *', 'hour field error: range out of bounds'],
    ['0 1-2-3 * * *', 'hour field error: invalid range format'],
    ['0 0 0 * *', 'day-of-month field error: value out of bounds'],
    ['0 0 1,,2 * *', 'day-of-month field error: value out of bounds'],
    ['0 0 * 1-10/2 *', 'month field error: range out of bounds'],
    ['0 0 * JAN *', 'month field error: value out of bounds'],
  ];
  for (const [cron, error] of refused) {
    const res = await addRoutine(srv, bot.id, { name: 'r', instruction: 'x', scheduleCron: cron });
    assert.equal(res.status, 400, `${JSON.stringify(cron)}: ${res.text}`);
    assert.deepEqual(res.json, { error: `invalid routine cron: ${error}` }, JSON.stringify(cron));
  }
  const accepted = ['@DAILY', ' @daily ', '@Midnight', '*/15 9-17 * * 1-5', '+5 * * * *', ''];
  for (const [i, cron] of accepted.entries()) {
    const res = await addRoutine(srv, bot.id, { name: `r${i}`, instruction: 'x', scheduleCron: cron });
    assert.equal(res.status, 201, `${JSON.stringify(cron)}: ${res.text}`);
  }
  const list = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.deepEqual(list.map((r) => r.scheduleCron), accepted);
});

test('a routine run by hand, also while paused, posts into its own thread on the road of a message', async (t) => {
  const srv = await startEcho(t);
  const bot = await autoBot(srv);
  await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/routines`, { name: 'Nightly', instruction: 'check the build' });
  await pause(srv, bot.id, 'Nightly', { paused: true });
  const events = await frameStream(t, srv);
  const content = '[Routine Trigger: Nightly (manual)]\ncheck the build';
  const reply = `Torvex IDE received your message: ${content}`;

  const before = new Date().toISOString();
  const res = await run(srv, bot.id, 'Nightly');
  assert.equal(res.status, 200, res.text);
  assert.equal(res.text, '{"ok":true}\n');

  const threadFrame = await events.waitFrame((f) => f.kind === 'thread', 'the thread frame');
  const thread = threadFrame.thread;
  assert.match(thread.id, /^th_rt_\d+$/);
  assert.equal(thread.botId, bot.id);
  assert.equal(thread.title, 'Routine: Nightly');
  const completed = await events.waitFrame(isEvent('turn.completed', thread.id), 'the turn to complete');
  assert.equal(completed.event.ok, true);

  const ofRun = events.frames().filter((f) => f.kind !== 'hello');
  const describe = (f) => (f.kind === 'runtime' ? f.event.type : `${f.kind}:${f.message?.role ?? ''}`);
  assert.deepEqual(ofRun.map(describe), [
    'thread:', 'message:user', 'turn.started', ...Array(7).fill('content.delta'), 'message:assistant', 'turn.completed',
  ]);
  const user = ofRun[1].message;
  assert.equal(ofRun[1].threadId, thread.id);
  assert.deepEqual(Object.keys(user), ['id', 'threadId', 'role', 'content', 'createdAt'], 'no source, no turn id');
  assert.equal(user.role, 'user');
  assert.equal(user.content, content);

  const stored = await messages(srv, thread.id);
  assert.deepEqual(stored.map((m) => [m.role, m.content, m.source]), [
    ['user', content, undefined],
    ['assistant', reply, 'echo'],
  ]);
  assert.deepEqual((await threadsOf(srv, bot.id)).map((th) => [th.id, th.title]), [[thread.id, 'Routine: Nightly']]);

  const entries = (await audit(srv)).filter((e) => e.botId === bot.id);
  assert.deepEqual(entries.map((e) => e.action), ['bot.created', 'routine.executed'], 'no turn.initiated for a run');
  const executed = entries[1];
  assert.match(executed.id, /^aud_\d+$/);
  assert.equal(executed.threadId, thread.id);
  assert.equal(executed.actor, 'operator (torvex.manual)');
  assert.equal(executed.details, "Routine 'Nightly' triggered (manual)");
  assert.ok(srv.proc.logLines().includes('[routines] Executing routine Nightly for bot Bender (manual)'), srv.proc.stderr);

  const [row] = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.match(row.lastExecutedAt, RECORD_TIME);
  // As times, not texts: the record's nanoseconds sort below the "Z" of a
  // time in milliseconds when both fall in the same millisecond.
  assert.ok(Date.parse(row.lastExecutedAt) >= Date.parse(before), `${row.lastExecutedAt} after ${before}`);
  assert.equal(row.paused, true, 'running does not resume it');

  // The second run posts into the same thread.
  const mark = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/routines/Nightly/run`);
  await events.waitFrame(isEvent('turn.completed', thread.id), 'the second turn', 10_000, mark);
  assert.equal(events.frames().slice(mark).filter((f) => f.kind === 'thread').length, 0, 'no second thread');
  const threads = await threadsOf(srv, bot.id);
  assert.deepEqual(threads.map((th) => th.id), [thread.id]);
  assert.deepEqual((await messages(srv, thread.id)).map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
  const [again] = await apiOk(srv, 200, 'GET', `/api/bots/${bot.id}/routines`);
  assert.ok(again.lastExecutedAt > row.lastExecutedAt);
  assert.equal((await audit(srv)).filter((e) => e.action === 'routine.executed').length, 2);
});

test('a run in a manual bot waits for the approval like any message, and ends with its turn at shutdown', async (t) => {
  const srv = await startEcho(t);
  const botId = 'bot_torvex_ide';
  await apiOk(srv, 201, 'POST', `/api/bots/${botId}/routines`, { name: 'Wait', instruction: 'ask first' });
  const events = await frameStream(t, srv);
  await apiOk(srv, 200, 'POST', `/api/bots/${botId}/routines/Wait/run`);
  const opened = await events.waitFrame(isEvent('request.opened'), 'the demonstration approval');
  assert.equal(opened.event.request.botId, botId);
  assert.equal(opened.event.request.command.command, "echo 'turn executed for: [Routine Trigger: Wait (manual)]\nask first'");
  const waits = await apiOk(srv, 200, 'GET', '/api/waits');
  assert.deepEqual(waits.map((w) => w.requestId), [opened.event.request.requestId]);

  events.close();
  srv.proc.signal('SIGTERM');
  const exit = await srv.proc.waitExit(10_000);
  assert.deepEqual(exit, { code: 0, signal: null }, srv.proc.stderr);
  assert.equal(srv.proc.logLines().at(-1), '[torvex-ide] Shutting down...');
});

test('an existing thread of the title "Routine: <name>" is the routine\'s thread', async (t) => {
  const srv = await startEcho(t);
  const bot = await autoBot(srv);
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'Routine: R' });
  await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/routines`, { name: 'R', instruction: 'go' });
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/routines/R/run`);
  await waitFor(async () => (await messages(srv, thread.id))?.length === 2, 'the reply in the existing thread');
  assert.deepEqual((await threadsOf(srv, bot.id)).map((th) => th.id), [thread.id]);
});

// Execution plans and line diffs over HTTP: creating, listing and reading
// plans, attaching and rendering their diffs, the review route's answers, and
// one-off diffs of two texts or of positioned edits.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, cpuScale, cpuSeconds, frameStream, isEvent, scaled, start, waitFor } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';
const DEFAULT_THREAD = 'th_ide_main';
const err = (text) => `{"error":${JSON.stringify(text)}}\n`;
const RECORD_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;

const startEcho = (t) => start(t, { args: ['-driver', 'echo'] });
const line = (text, oldLine, newLine, tag) => ({ text, oldLine, newLine, tag });

// Plans are not audited, and only their creation is broadcast: the marker
// thread made last must be the only frame since `from`.
async function assertQuiet(srv, events, from, what) {
  const marker = await apiOk(srv, 201, 'POST', `/api/bots/${DEFAULT_BOT}/threads`, { title: 'marker' });
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === marker.id, 'the marker frame', 10_000, from);
  assert.deepEqual(events.frames().slice(from).map((f) => f.kind), ['thread'], what);
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/audit'), [], `${what}: no audit entry`);
}

test('plans: create, read and list; steps without ids get step_ and their position', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  assert.equal((await api(srv, 'GET', '/api/plans')).text, '[]\n');

  const refusals = [
    { body: '', text: err('invalid request body') },
    { body: 'nope', text: err('invalid request body') },
    { body: '[]', text: err('invalid request body') },
    { body: '{"title":5}', text: err('invalid request body') },
    { body: '{"title":"T","steps":{}}', text: err('invalid request body') },
    { body: '{}', text: err('title is required') },
    { body: '{"title":"","summary":"s","steps":[{"title":"a"}]}', text: err('title is required') },
  ];
  for (const c of refusals) {
    const res = await api(srv, 'POST', '/api/plans', c.body);
    assert.equal(res.status, 400, c.body);
    assert.equal(res.text, c.text, c.body);
  }
  assert.equal((await api(srv, 'GET', '/api/plans')).text, '[]\n', 'refusals store nothing');

  const res = await api(srv, 'POST', '/api/plans', {
    threadId: 'th_a',
    title: 'P',
    summary: 'S',
    steps: [
      { title: 'a' },
      { id: 'mine', title: 'b' },
      { title: 'c', status: 'done', priority: 'high', files: ['x.txt'], description: 'd' },
    ],
  });
  assert.equal(res.status, 201);
  const plan = res.json;
  assert.deepEqual(Object.keys(plan), ['id', 'threadId', 'title', 'summary', 'steps', 'status', 'createdAt', 'updatedAt', 'createdBy']);
  // The plan names who made it: the signed-in operator of the token.
  assert.equal(plan.createdBy, OPERATOR);
  assert.match(plan.id, /^plan_\d+$/);
  assert.equal(plan.threadId, 'th_a');
  assert.equal(plan.status, 'draft');
  assert.match(plan.createdAt, RECORD_TIME);
  assert.equal(plan.createdAt, plan.updatedAt);
  assert.deepEqual(plan.steps, [
    { id: 'step_1', title: 'a', status: 'pending' },
    { id: 'mine', title: 'b', status: 'pending' },
    { id: 'step_3', title: 'c', description: 'd', status: 'done', priority: 'high', files: ['x.txt'] },
  ]);
  assert.deepEqual(Object.keys(plan.steps[2]), ['id', 'title', 'description', 'status', 'priority', 'files']);
  assert.deepEqual(await apiOk(srv, 200, 'GET', `/api/plans/${plan.id}`), plan);

  // Without steps, or with none, a plan reads back with steps null.
  const bare = await apiOk(srv, 201, 'POST', '/api/plans', { title: 'Bare' });
  assert.deepEqual(Object.keys(bare), ['id', 'threadId', 'title', 'steps', 'status', 'createdAt', 'updatedAt', 'createdBy']);
  assert.equal(bare.threadId, '');
  assert.equal(bare.steps, null);
  const empty = await apiOk(srv, 201, 'POST', '/api/plans', { threadId: 'th_b', title: 'Empty', steps: [] });
  assert.equal((await apiOk(srv, 200, 'GET', `/api/plans/${empty.id}`)).steps, null);
  // Steps may come with diffs of their own; they are kept as sent.
  const given = [{ id: 'g', title: 'given', status: 'pending', diffs: [{ path: 'p', hunks: null }] }];
  const pre = await apiOk(srv, 201, 'POST', '/api/plans', { threadId: 'th_a', title: 'Pre', steps: given });
  assert.deepEqual((await apiOk(srv, 200, 'GET', `/api/plans/${pre.id}`)).steps, given);
  const cased = await apiOk(srv, 201, 'POST', '/api/plans', '{"TITLE":"Cased","ThreadId":"th_c"} more');
  assert.equal(cased.title, 'Cased');
  assert.equal(cased.threadId, 'th_c');

  const ids = (list) => list.map((p) => p.id).sort();
  assert.deepEqual(ids(await apiOk(srv, 200, 'GET', '/api/plans')), ids([plan, bare, empty, pre, cased]));
  assert.deepEqual(ids(await apiOk(srv, 200, 'GET', '/api/plans?threadId=')), ids([plan, bare, empty, pre, cased]));
  assert.deepEqual(ids(await apiOk(srv, 200, 'GET', '/api/plans?threadId=th_a')), ids([plan, pre]));
  assert.deepEqual(ids(await apiOk(srv, 200, 'GET', '/api/plans?threadId=th_a&threadId=th_b')), ids([plan, pre]));
  assert.equal((await api(srv, 'GET', '/api/plans?threadId=th_none')).text, '[]\n');

  const missing = await api(srv, 'GET', '/api/plans/plan_nope');
  assert.equal(missing.status, 404);
  assert.equal(missing.text, err('plan not found'));
  // Each plan made is announced once, so that open windows list it; the
  // refusals and the reads announce nothing.
  const made = [plan, bare, empty, pre, cased];
  await events.waitFrame((f) => isEvent('plan.created')(f) && f.event.output === cased.id, 'the last plan announced');
  assert.deepEqual(events.frames().slice(1).map((f) => [f.kind, f.event?.type, f.event?.output, f.event?.summary, f.event?.threadId]),
    made.map((p) => ['runtime', 'plan.created', p.id, p.title, p.threadId]));
  await assertQuiet(srv, events, 1 + made.length, 'creating plans');
});

test('plans: attaching diffs to steps and rendering them', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const plan = await apiOk(srv, 201, 'POST', '/api/plans', {
    threadId: 'th_x',
    title: 'Diffs',
    steps: [
      { id: 's1', title: 'Edit' },
      { id: 'dup', title: 'first dup' },
      { id: 'dup', title: 'second dup' },
    ],
  });
  const bare = await apiOk(srv, 201, 'POST', '/api/plans', { title: 'No steps' });
  assert.equal((await api(srv, 'GET', `/api/plans/${plan.id}/diffs`)).text, '[]\n');
  const unknown = await api(srv, 'GET', '/api/plans/plan_nope/diffs');
  assert.equal(unknown.status, 404);
  assert.equal(unknown.text, err('plan plan_nope not found'));

  const refusals = [
    { plan: 'plan_nope', body: '', status: 400, text: err('invalid request body') },
    { plan: plan.id, body: 'nope', status: 400, text: err('invalid request body') },
    { plan: plan.id, body: '{"stepId":"s1","path":"p","oldText":1}', status: 400, text: err('invalid request body') },
    { plan: 'plan_nope', body: '{}', status: 400, text: err('stepId and path are required') },
    { plan: plan.id, body: '{"stepId":"s1"}', status: 400, text: err('stepId and path are required') },
    { plan: plan.id, body: '{"path":"p","oldText":"a"}', status: 400, text: err('stepId and path are required') },
    { plan: 'plan_nope', body: '{"stepId":"s1","path":"p"}', status: 404, text: err('plan plan_nope not found') },
    { plan: plan.id, body: '{"stepId":"s9","path":"p"}', status: 404, text: err(`step s9 not found in plan ${plan.id}`) },
    { plan: bare.id, body: '{"stepId":"step_1","path":"p"}', status: 404, text: err(`step step_1 not found in plan ${bare.id}`) },
  ];
  for (const c of refusals) {
    const res = await api(srv, 'POST', `/api/plans/${c.plan}/diffs`, c.body);
    assert.equal(res.status, c.status, `${c.plan} ${c.body}`);
    assert.equal(res.text, c.text, `${c.plan} ${c.body}`);
  }
  assert.deepEqual(await apiOk(srv, 200, 'GET', `/api/plans/${plan.id}`), { ...plan, steps: plan.steps });

  const attach = [
    {
      step: 's1', path: 'x', oldText: 'a\nb\nc\n', newText: 'a\nB\nc\n',
      diff: { path: 'x', hunks: [{ oldStart: 1, oldCount: 3, newStart: 1, newCount: 3, lines: [line('a\n', 1, 1, 'equal'), line('b\n', 2, 2, 'delete'), line('B\n', 3, 2, 'insert'), line('c\n', 3, 3, 'equal')] }] },
      unified: '--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n',
    },
    {
      step: 's1', path: 'new.txt', oldText: '', newText: 'x\ny',
      diff: { path: 'new.txt', isNew: true, hunks: [{ oldStart: 0, oldCount: 0, newStart: 1, newCount: 2, lines: [line('x\n', 1, 1, 'insert'), line('y', 1, 2, 'insert')] }] },
      unified: '--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n',
    },
    {
      step: 's1', path: 'gone.txt', oldText: 'a\nb\n', newText: '',
      diff: { path: 'gone.txt', isDeleted: true, hunks: [{ oldStart: 1, oldCount: 2, newStart: 0, newCount: 0, lines: [line('a\n', 1, 1, 'delete'), line('b\n', 2, 1, 'delete')] }] },
      unified: '--- a/gone.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n',
    },
    { step: 's1', path: 'same.txt', oldText: 'same\n', newText: 'same\n', diff: { path: 'same.txt', hunks: null }, unified: '' },
    { step: 's1', path: 'empty.txt', oldText: '', newText: '', diff: { path: 'empty.txt', hunks: null }, unified: '' },
    {
      step: 's1', path: 'x', oldText: 'a\nb\nc\n', newText: 'A\nb\nc\n',
      diff: { path: 'x', hunks: [{ oldStart: 1, oldCount: 3, newStart: 1, newCount: 3, lines: [line('a\n', 1, 1, 'delete'), line('A\n', 2, 1, 'insert'), line('b\n', 2, 2, 'equal'), line('c\n', 3, 3, 'equal')] }] },
      unified: '--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n',
    },
    {
      step: 'dup', path: 'd', oldText: 'o\n', newText: 'n\n',
      diff: { path: 'd', hunks: [{ oldStart: 1, oldCount: 1, newStart: 1, newCount: 1, lines: [line('o\n', 1, 1, 'delete'), line('n\n', 2, 1, 'insert')] }] },
      unified: '--- a/d\n+++ b/d\n@@ -1,1 +1,1 @@\n-o\n+n\n',
    },
  ];
  let last = plan;
  for (const a of attach) {
    const what = `${a.step} ${a.path}`;
    const res = await api(srv, 'POST', `/api/plans/${plan.id}/diffs`, { stepId: a.step, path: a.path, oldText: a.oldText, newText: a.newText });
    assert.equal(res.status, 200, `${what}: ${res.text}`);
    assert.deepEqual(res.json, await apiOk(srv, 200, 'GET', `/api/plans/${plan.id}`), `${what}: answers the plan`);
    assert.equal(res.json.createdAt, plan.createdAt, what);
    assert.ok(Date.parse(res.json.updatedAt) >= Date.parse(last.updatedAt), `${what}: updatedAt moves on`);
    assert.equal(res.json.status, 'draft', what);
    last = res.json;
  }
  const s1 = attach.filter((a) => a.step === 's1');
  assert.deepEqual(last.steps, [
    { id: 's1', title: 'Edit', status: 'pending', diffs: s1.map((a) => a.diff) },
    { id: 'dup', title: 'first dup', status: 'pending', diffs: [attach.at(-1).diff] },
    { id: 'dup', title: 'second dup', status: 'pending' },
  ]);

  const rendered = await apiOk(srv, 200, 'GET', `/api/plans/${plan.id}/diffs`);
  assert.deepEqual(
    rendered,
    attach.map((a) => ({
      stepId: a.step,
      path: a.path,
      ...(a.diff.isNew ? { isNew: true } : {}),
      ...(a.diff.isDeleted ? { isDeleted: true } : {}),
      unifiedDiff: a.unified,
      hunks: a.diff.hunks,
    })),
  );
  for (const r of rendered) {
    assert.deepEqual(Object.keys(r), ['stepId', 'path', 'isNew', 'isDeleted', 'unifiedDiff', 'hunks'].filter((k) => k in r));
  }
  // The frames after the hello are the two plans' own announcements.
  await events.waitFrame((f) => isEvent('plan.created')(f) && f.event.output === bare.id, 'the plans announced');
  assert.deepEqual(events.frames().slice(1).map((f) => f.event?.output), [plan.id, bare.id]);
  await assertQuiet(srv, events, 3, 'attaching diffs');
});

test('POST /api/plans/{id}/review: decision words, the body limit, and a plan nobody asked about', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const plan = await apiOk(srv, 201, 'POST', '/api/plans', { threadId: DEFAULT_THREAD, title: 'Review me', steps: [{ title: 'a' }] });
  // A pending request of another kind is no plan approval.
  await apiOk(srv, 200, 'POST', `/api/bots/${DEFAULT_BOT}/messages`, { threadId: DEFAULT_THREAD, content: 'x' });
  const opened = await events.waitFrame(isEvent('request.opened', DEFAULT_THREAD), 'the echo request');

  const decide = (decision) => JSON.stringify({ decision });
  const padded = (size) => {
    const head = '{"decision":"allow","pad":"';
    return head + 'x'.repeat(size - head.length - 2) + '"}';
  };
  assert.equal(padded(4096).length, 4096);
  const BAD_WORD = err("decision must be 'allow' or 'deny'");
  const NONE = err('plan has no pending approval request');
  const cases = [
    { plan: 'plan_nope', body: '', status: 400, text: err('invalid request body') },
    { plan: plan.id, body: 'nope', status: 400, text: err('invalid request body') },
    { plan: plan.id, body: '{"decision":5}', status: 400, text: err('invalid request body') },
    { plan: plan.id, body: padded(4097), status: 400, text: err('invalid request body') },
    { plan: plan.id, body: padded(4096), status: 409, text: NONE },
    ...['Allow', 'APPROVE', 'Approved', 'Deny', 'yes', '', 'allowed', 'allow '].map((d) => ({ plan: plan.id, body: decide(d), status: 400, text: BAD_WORD })),
    { plan: plan.id, body: '{}', status: 400, text: BAD_WORD },
    { plan: 'plan_nope', body: decide('Allow'), status: 400, text: BAD_WORD },
    { plan: 'plan_nope', body: decide('allow'), status: 404, text: err('plan not found') },
    ...['allow', 'approve', 'approved', 'deny', 'reject', 'rejected'].map((d) => ({ plan: plan.id, body: decide(d), status: 409, text: NONE })),
    { plan: plan.id, body: '{"DECISION":"deny"}', status: 409, text: NONE },
  ];
  for (const c of cases) {
    const what = `${c.plan} ${c.body.length > 60 ? `${c.body.length} bytes` : c.body}`;
    const res = await api(srv, 'POST', `/api/plans/${c.plan}/review`, c.body);
    assert.equal(res.status, c.status, what);
    assert.equal(res.text, c.text, what);
  }
  const after = await apiOk(srv, 200, 'GET', `/api/plans/${plan.id}`);
  assert.deepEqual(after, plan, 'a refused review changes nothing');
  assert.deepEqual((await apiOk(srv, 200, 'GET', '/api/waits')).map((r) => r.requestId), [opened.event.request.requestId]);
  assert.ok(!(await apiOk(srv, 200, 'GET', '/api/audit')).some((e) => e.action.startsWith('plan.review')));
  await apiOk(srv, 200, 'POST', `/api/threads/${DEFAULT_THREAD}/stop`);
  await events.waitFrame(isEvent('turn.completed', DEFAULT_THREAD), 'the turn to stop');
});

test('POST /api/diff: texts, flags, the untitled path and refusals', async (t) => {
  const srv = await startEcho(t);
  const diff = (body) => api(srv, 'POST', '/api/diff', body);
  for (const body of ['', 'nope', '[]', '{"oldText":1}', '{"edits":{}}', '{"edits":[{"oldLine":"x"}]}']) {
    const res = await diff(body);
    assert.equal(res.status, 400, body);
    assert.equal(res.text, err('invalid request body'), body);
  }

  const whole = [
    { body: { path: 'x', oldText: 'a\n', newText: 'a\n' }, text: '{"diff":{"path":"x","hunks":null},"unifiedDiff":""}\n' },
    { body: {}, text: '{"diff":{"path":"untitled","hunks":null},"unifiedDiff":""}\n' },
    { body: { path: '', oldText: '', newText: '' }, text: '{"diff":{"path":"untitled","hunks":null},"unifiedDiff":""}\n' },
  ];
  for (const c of whole) {
    const res = await diff(c.body);
    assert.equal(res.status, 200, JSON.stringify(c.body));
    assert.equal(res.text, c.text, JSON.stringify(c.body));
  }

  const untitled = await diff({ oldText: 'a\n', newText: 'b\n' });
  assert.deepEqual(untitled.json, {
    diff: { path: 'untitled', hunks: [{ oldStart: 1, oldCount: 1, newStart: 1, newCount: 1, lines: [line('a\n', 1, 1, 'delete'), line('b\n', 2, 1, 'insert')] }] },
    unifiedDiff: '--- a/untitled\n+++ b/untitled\n@@ -1,1 +1,1 @@\n-a\n+b\n',
  });
  assert.deepEqual(Object.keys(untitled.json), ['diff', 'unifiedDiff']);

  const created = await diff({ path: 'n', oldText: '', newText: 'x\ny' });
  assert.deepEqual(created.json.diff, {
    path: 'n',
    isNew: true,
    hunks: [{ oldStart: 0, oldCount: 0, newStart: 1, newCount: 2, lines: [line('x\n', 1, 1, 'insert'), line('y', 1, 2, 'insert')] }],
  });
  assert.deepEqual(Object.keys(created.json.diff), ['path', 'isNew', 'hunks']);
  assert.equal(created.json.unifiedDiff, '--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+x\n+y\n');

  const emptied = await diff({ path: 'g', oldText: 'a\nb\n', newText: '', edits: [] });
  assert.deepEqual(emptied.json.diff, {
    path: 'g',
    isDeleted: true,
    hunks: [{ oldStart: 1, oldCount: 2, newStart: 0, newCount: 0, lines: [line('a\n', 1, 1, 'delete'), line('b\n', 2, 1, 'delete')] }],
  });
  assert.equal(emptied.json.unifiedDiff, '--- a/g\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n');
});

test('POST /api/diff: line pairing, context of three, blank context trimmed', async (t) => {
  const srv = await startEcho(t);
  const lines = (...ls) => ls.map((l) => `${l}\n`).join('');
  const nums = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i));
  const cases = [
    { what: 'ties delete first', old: 'a\n', new: 'b\n', hunks: '@@ -1,1 +1,1 @@\n-a\n+b\n' },
    { what: 'a missing final line break', old: 'a', new: 'a\n', hunks: '@@ -1,1 +1,1 @@\n-a\n+a\n' },
    { what: 'a leading blank line', old: '\nx\n', new: '\ny\n', hunks: '@@ -2,1 +2,1 @@\n-x\n+y\n' },
    { what: 'blanks of tabs and CR', old: ' \t\r\nx\n', new: ' \t\r\ny\n', hunks: '@@ -2,1 +2,1 @@\n-x\n+y\n' },
    { what: 'a no-break space line', old: '\u00a0\nx\n', new: '\u00a0\ny\n', hunks: '@@ -2,1 +2,1 @@\n-x\n+y\n' },
    { what: 'an ideographic space line', old: '\u3000\nx\n', new: '\u3000\ny\n', hunks: '@@ -2,1 +2,1 @@\n-x\n+y\n' },
    { what: 'a trailing blank line', old: 'x\n\n', new: 'y\n\n', hunks: '@@ -1,1 +1,1 @@\n-x\n+y\n' },
    { what: 'a blank line inside', old: 'x\n\ny\n', new: 'X\n\nY\n', hunks: '@@ -1,3 +1,3 @@\n-x\n+X\n \n-y\n+Y\n' },
    { what: 'a non-blank line is kept', old: '.\nx\n', new: '.\ny\n', hunks: '@@ -1,2 +1,2 @@\n .\n-x\n+y\n' },
    { what: 'CRLF lines', old: 'a\r\nb\r\n', new: 'a\r\nc\r\n', hunks: '@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n' },
    {
      what: 'three lines of context',
      old: lines(...nums(1, 10).map((n) => `l${n}`)),
      new: lines(...nums(1, 10).map((n) => (n === '5' ? 'L5' : `l${n}`))),
      hunks: '@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n',
    },
    {
      what: 'six equal lines join two changes',
      old: lines('A', ...nums(1, 6), 'B'),
      new: lines('a', ...nums(1, 6), 'b'),
      hunks: '@@ -1,8 +1,8 @@\n-A\n+a\n 1\n 2\n 3\n 4\n 5\n 6\n-B\n+b\n',
    },
    {
      what: 'seven equal lines part them',
      old: lines('A', ...nums(1, 7), 'B'),
      new: lines('a', ...nums(1, 7), 'b'),
      hunks: '@@ -1,4 +1,4 @@\n-A\n+a\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-B\n+b\n',
    },
  ];
  for (const c of cases) {
    const res = await api(srv, 'POST', '/api/diff', { path: 'f', oldText: c.old, newText: c.new });
    assert.equal(res.status, 200, c.what);
    assert.equal(res.json.unifiedDiff, `--- a/f\n+++ b/f\n${c.hunks}`, c.what);
    assert.equal(res.json.diff.isNew, undefined, c.what);
    assert.equal(res.json.diff.isDeleted, undefined, c.what);
  }

  // Two 10,000-line files with every hundredth line changed: a hundred
  // hunks, answered well within the request's time.
  const old = Array.from({ length: 10_000 }, (_, i) => `line ${i + 1}\n`);
  const changed = old.map((l, i) => (i % 100 === 49 ? `changed ${i + 1}\n` : l));
  const big = await api(srv, 'POST', '/api/diff', { path: 'big', oldText: old.join(''), newText: changed.join('') });
  assert.equal(big.status, 200);
  assert.equal(big.json.diff.hunks.length, 100);
  assert.deepEqual(
    big.json.diff.hunks.slice(0, 2).map((h) => [h.oldStart, h.oldCount, h.newStart, h.newCount]),
    [
      [47, 7, 47, 7],
      [147, 7, 147, 7],
    ],
  );
});

test('POST /api/diff with edits: positioned hunks, texts and flags ignored', async (t) => {
  const srv = await startEcho(t);
  const edits = [
    { oldString: 'f\nbar', newString: 'f\nbaz', oldLine: 10, newLine: 10, linePrefix: '    ' },
    { oldString: 'x\n', newString: 'y\n', oldLine: 0, newLine: 0, contextBefore: 'c1\nc2\n' },
    { oldString: '', newString: '', oldLine: 5, newLine: 5, contextBefore: 'keep\n' },
  ];
  const res = await api(srv, 'POST', '/api/diff', { path: 'p', oldText: '', newText: 'would be new\n', edits });
  assert.equal(res.status, 200);
  assert.deepEqual(res.json.diff, {
    path: 'p',
    hunks: [
      { oldStart: 10, oldCount: 2, newStart: 10, newCount: 2, lines: [line('    f\n', 10, 10, 'equal'), line('bar', 11, 11, 'delete'), line('baz', 12, 11, 'insert')] },
      { oldStart: 1, oldCount: 3, newStart: 1, newCount: 3, lines: [line('c1\n', 1, 1, 'equal'), line('c2\n', 1, 1, 'equal'), line('x\n', 1, 1, 'delete'), line('y\n', 2, 1, 'insert')] },
      { oldStart: 4, oldCount: 1, newStart: 4, newCount: 2, lines: [line('keep\n', 4, 4, 'equal'), line('\n', 5, 5, 'insert')] },
    ],
  });
  assert.equal(
    res.json.unifiedDiff,
    '--- a/p\n+++ b/p\n@@ -10,2 +10,2 @@\n     f\n-bar\n+baz\n@@ -1,3 +1,3 @@\n c1\n c2\n-x\n+y\n@@ -4,1 +4,2 @@\n keep\n+\n',
  );
});

test('diff-carrying bodies above the size bound are refused with 413', async (t) => {
  const srv = await startEcho(t);
  const plan = await apiOk(srv, 201, 'POST', '/api/plans', { title: 'P', steps: [{ title: 'a' }] });
  const huge = 'x'.repeat(5 << 20);
  // Far past the diff route's bound, and the server's own cap as well.
  const huger = 'x'.repeat(97 << 20);
  const cases = [
    { path: '/api/diff', body: { oldText: huger, newText: '' } },
    { path: '/api/plans', body: { title: 'T', summary: huge } },
    { path: `/api/plans/${plan.id}/diffs`, body: { stepId: 'step_1', path: 'p', oldText: huge } },
  ];
  for (const c of cases) {
    const res = await api(srv, 'POST', c.path, c.body);
    assert.equal(res.status, 413, c.path);
    assert.equal(res.text, err('request body too large'), c.path);
  }
  assert.equal((await apiOk(srv, 200, 'GET', '/api/plans')).length, 1, 'nothing was created');
  assert.equal((await apiOk(srv, 200, 'GET', `/api/plans/${plan.id}`)).steps[0].diffs, undefined);
});

// The diff route's bound: two texts of 2 MiB, each with as much again for
// JSON escapes, and 64 KiB for the rest.
const DIFF_BODY_LIMIT = 2 * 2 * (2 << 20) + (64 << 10);

test('POST /api/diff takes two texts of 2 MiB and their escapes, not a byte more', async (t) => {
  const srv = await startEcho(t);
  // A body of exactly n bytes: one old line of x's against nothing.
  const bodyOf = (n) => {
    const frame = JSON.stringify({ oldText: '', newText: '' });
    return JSON.stringify({ oldText: 'x'.repeat(n - frame.length), newText: '' });
  };
  assert.equal(bodyOf(DIFF_BODY_LIMIT).length, DIFF_BODY_LIMIT);
  const fits = await api(srv, 'POST', '/api/diff', bodyOf(DIFF_BODY_LIMIT));
  assert.equal(fits.status, 200);
  assert.equal(fits.json.diff.isDeleted, true);
  const over = await api(srv, 'POST', '/api/diff', bodyOf(DIFF_BODY_LIMIT + 1));
  assert.equal(over.status, 413);
  assert.equal(over.text, err('request body too large'));
});

// denseBody is a diff of two unrelated texts of `lines` one-letter lines,
// the change that costs a line diff most; some 3 MiB for 500,000 lines.
function denseBody(lines, seed, fields = {}) {
  let x = seed >>> 0 || 1;
  const text = () => {
    const out = new Array(lines);
    for (let k = 0; k < lines; k++) {
      // xorshift32: a period of 2^32 - 1, so the two texts share no run.
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      x >>>= 0;
      out[k] = String.fromCharCode(97 + (x % 16)) + '\n';
    }
    return out.join('');
  };
  return JSON.stringify({ path: 'dense', ...fields, oldText: text(), newText: text() });
}

// postDiff sends a diff request (to target) on a connection of its own and
// answers the socket, which keeps what it received; it is destroyed when the
// test ends.
function postDiff(t, srv, body, target = '/api/diff') {
  const sock = net.connect(srv.port, '127.0.0.1');
  sock.received = '';
  sock.setEncoding('utf8');
  sock.on('data', (d) => (sock.received += d));
  sock.on('error', () => {});
  sock.write(
    `POST ${target} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n`,
  );
  sock.write(body);
  t.after(() => sock.destroy());
  return sock;
}

// busyFor waits until the process has used `seconds` of CPU more than `from`.
const busyFor = (pid, from, seconds, what) => waitFor(() => cpuSeconds(pid) - from >= seconds, what, 60_000);

// settled waits until the process has used next to no CPU for a quarter of
// a second, and answers the CPU time it had then.
async function settled(pid, what, timeoutMs) {
  let last = { at: Date.now(), cpu: cpuSeconds(pid) };
  return waitFor(
    () => {
      const now = { at: Date.now(), cpu: cpuSeconds(pid) };
      if (now.at - last.at < 250) return null;
      const quiet = now.cpu - last.cpu < 0.03;
      last = now;
      return quiet ? now.cpu : null;
    },
    what,
    timeoutMs,
  );
}

// Each route that diffs what a client sent, and the request that gets it
// there: a diff of two texts, and one attached to a step of a plan.
const diffRoutes = [
  { route: 'POST /api/diff', prepare: async () => ({ target: '/api/diff', fields: {} }) },
  {
    route: 'POST /api/plans/{id}/diffs',
    prepare: async (srv) => {
      const plan = await apiOk(srv, 201, 'POST', '/api/plans', { title: 'P', steps: [{ id: 's1', title: 'Edit' }] });
      return { target: `/api/plans/${plan.id}/diffs`, fields: { stepId: 's1' } };
    },
  },
];

for (const { route, prepare } of diffRoutes) {
  test(`${route}: a client that leaves a large diff stops its work`, async (t) => {
    const srv = await startEcho(t);
    const pid = srv.proc.child.pid;
    const { target, fields } = await prepare(srv);
    const body = denseBody(500_000, 1, fields);
    const before = cpuSeconds(pid);
    const sock = postDiff(t, srv, body, target);
    await busyFor(pid, before, 0.5 * cpuScale, 'the diff to be under way');
    assert.equal(sock.received, '', 'no answer yet');
    const left = cpuSeconds(pid);
    sock.destroy();
    // The exact diff of these took most of a minute (a quarter of that
    // without sanitizers), and the bounded one seconds more; stopped, it is
    // a few milliseconds.
    const quiet = await settled(pid, 'the server to go quiet once its client left', 5_000);
    assert.ok(quiet - left < 1 * cpuScale, `the diff went on for ${quiet - left} s of CPU after its client left`);
    const after = await api(srv, 'POST', '/api/diff', { oldText: 'a\n', newText: 'b\n' });
    assert.equal(after.status, 200, 'the server goes on serving');
  });
}

test('SIGTERM with large diffs running ends the process with status 0 within the grace', async (t) => {
  const srv = await startEcho(t);
  const pid = srv.proc.child.pid;
  const before = cpuSeconds(pid);
  for (let k = 0; k < 4; k++) postDiff(t, srv, denseBody(500_000, k + 1));
  await busyFor(pid, before, 1 * cpuScale, 'the diffs to be under way');
  const sentAt = Date.now();
  srv.proc.signal('SIGTERM');
  const exit = await srv.proc.waitExit(30_000);
  const took = Date.now() - sentAt;
  assert.deepEqual(exit, { code: 0, signal: null });
  // The grace is 5 s; past it the diffs are stopped, and the process ends
  // within a second whatever still runs.
  assert.ok(took < 5_000 + scaled(1_500), `shutdown took ${took} ms`);
});

// Honey Torvex Mode in the real program, with the mode's minute and grace
// made short through the environment: its routes, requests that pass and
// requests that still ask, the ends of a batch (time, the operator, the last
// window leaving, shutdown), a restart after a crash, Keep and Undo.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { answer, startChatServer, toolCalls } from './chat_server.mjs';
import { api, apiOk, authed, frameStream, isEvent, request, start, waitFor } from './harness.mjs';

// 15 minutes of 200 ms: a batch of 3 s. The grace is as long as it may be,
// so only the tests about windows see a batch end for want of one.
const QUICK = { TORVEX_HUNT_MINUTE_MS: '200', TORVEX_HUNT_GRACE_MS: '14999' };

// post sends a body to one of the mode's routes; contentType null sends none.
async function post(srv, p, body, contentType = 'application/json') {
  const headers = authed(srv.token);
  if (contentType !== null) headers['Content-Type'] = contentType;
  const res = await request(srv.port, { method: 'POST', path: p, headers, body });
  let json;
  try {
    json = JSON.parse(res.body);
  } catch {
    json = undefined;
  }
  return { status: res.status, text: res.body, json, headers: res.headers };
}

const state = async (srv) => (await apiOk(srv, 200, 'GET', '/api/hunt'));

function stateFile(srv) {
  const dir = path.join(srv.box.configHome, 'code-torvex');
  const names = fs.readdirSync(dir).filter((n) => /^honeytorvex-[0-9a-f]{8}\.json$/.test(n));
  assert.equal(names.length, 1, `state files in ${dir}: ${names}`);
  return path.join(dir, names[0]);
}

// nanosOf reads an RFC 3339 UTC time to the nanosecond.
function nanosOf(text) {
  const m = /^(.*?)(?:\.(\d{1,9}))?Z$/.exec(text);
  assert.ok(m, text);
  return BigInt(Date.parse(`${m[1]}Z`) / 1000) * 1_000_000_000n + BigInt((m[2] ?? '').padEnd(9, '0'));
}

async function stopAndWait(srv, sig = 'SIGTERM') {
  srv.proc.signal(sig);
  await srv.proc.waitExit(15_000);
}

test('the routes answer with their status codes, JSON that no cache keeps, and their body limits', async (t) => {
  const srv = await start(t, { env: QUICK });
  const steps = [
    ['GET', '/api/hunt', undefined, null, 200, '"on":false'],
    ['POST', '/api/hunt/start', undefined, null, 200, '"minutes":30'],
    ['POST', '/api/hunt/start', '{}', 'application/json', 409, '{"error":"Honey Torvex Mode is already on"}'],
    ['POST', '/api/hunt/start', '{"minutes":45}', 'application/json', 400, '{"error":"duration must be 15, 30, 60 or 120 minutes"}'],
    ['POST', '/api/hunt/start', '{"minutes":15}', 'text/plain', 415, '{"error":"JSON only"}'],
    ['POST', '/api/hunt/start', `{"minutes":15,"pad":"${'x'.repeat(4096)}"}`, 'application/json', 400, '{"error":"bad JSON"}'],
    ['POST', '/api/hunt/keep', 'ignored', 'text/plain', 409, '{"error":"Honey Torvex Mode is still on; stop it first"}'],
    ['POST', '/api/hunt/stop', '{"reason":"time"}', 'application/json; charset=utf-8', 200, '"reason":"stopped"'],
    ['POST', '/api/hunt/stop', undefined, null, 200, '"recap":true'],
    ['POST', '/api/hunt/start', undefined, null, 409, '{"error":"decide the last Honey Torvex batch first (Undo this batch or Keep)"}'],
    ['POST', '/api/hunt/undo', '{"restore":[]}', 'application/json', 200, '{"restored":null,"state":{'],
    ['POST', '/api/hunt/undo', undefined, null, 409, '{"error":"no Honey Torvex batch to decide","restored":null}'],
    ['POST', '/api/hunt/keep', undefined, null, 409, '{"error":"no Honey Torvex batch to decide"}'],
  ];
  for (const [method, p, body, contentType, status, want] of steps) {
    const what = `${method} ${p} ${body ?? ''}`.slice(0, 80);
    const res = method === 'GET' ? await api(srv, method, p) : await post(srv, p, body, contentType);
    assert.equal(res.status, status, `${what}: ${res.text}`);
    assert.equal(res.headers['content-type'], 'application/json', what);
    assert.equal(res.headers['cache-control'], 'no-store', what);
    assert.ok(res.text.endsWith('\n'), what);
    assert.ok(res.text.includes(want), `${what}: ${res.text}`);
  }
  const s = await state(srv);
  assert.equal(s.batch.decision, 'undone');
  const unauthorized = await request(srv.port, { method: 'GET', path: '/api/hunt' });
  assert.equal(unauthorized.status, 401);
});

test('a routine request passes without a person; one that is not still asks, with the mode\'s note', async (t) => {
  const srv = await start(t, { env: QUICK, args: ['-driver', 'echo'] });
  const events = await frameStream(t, srv);
  await post(srv, '/api/hunt/start', '{"minutes":15}');

  // The echo driver's demonstration command is a routine echo.
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content: 'hello' });
  const opened = await events.waitFrame(isEvent('request.opened'), 'the request.opened frame');
  assert.equal(opened.event.request.auto, 'Honey Torvex');
  await events.waitFrame(isEvent('turn.completed'), 'the end of the turn');
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/waits'), []);
  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  const auto = audit.find((e) => e.action === 'approval.auto');
  assert.equal(auto.actor, 'Honey Torvex');
  assert.equal(auto.details, 'Skipped routine approval: Run a shell command');
  assert.equal((await state(srv)).batch.skipped, 1);

  // A command with a deletion in it asks, and says why.
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content: 'x; rm y' });
  const asked = await events.waitFrame(isEvent('request.opened'), 'the second request.opened frame', 10_000, from);
  assert.equal(asked.event.request.auto, undefined);
  assert.deepEqual(asked.event.request.hunt, { category: 'delete', label: 'Deleting files' });
  const waits = await apiOk(srv, 200, 'GET', '/api/waits');
  assert.equal(waits.length, 1);
  assert.deepEqual(waits[0].hunt, { category: 'delete', label: 'Deleting files' });
  const activity = await events.waitFrame(
    (f) => isEvent('hunt.activity')(f) && JSON.parse(f.event.message).batch.asked.length === 1,
    'the activity frame of the ask',
    10_000,
    from,
  );
  assert.equal(JSON.parse(activity.event.message).batch.asked[0].outcome, 'waiting');

  await apiOk(srv, 200, 'POST', `/api/waits/${waits[0].requestId}/resolve`, { behavior: 'deny' });
  const after = await state(srv);
  assert.equal(after.batch.asked[0].outcome, 'denied');
  assert.equal(after.batch.asked[0].category, 'delete');
  assert.equal(after.batch.activity.at(-1).what, "Asked you · Run a shell command");
  assert.equal(after.batch.activity.at(-1).state, 'Denied');
  assert.equal(after.batch.skipped, 1);
});

test('an automatically approved tool run is recorded; a write still asks', async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { env: QUICK, args: ['-driver', 'llm', '-llm-url', chat.url] });
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', {
    name: 'Hunter',
    approvalMode: 'auto',
    cwd: srv.workspace,
    model: { model: 'test-model' },
  });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'T' });
  fs.writeFileSync(path.join(srv.workspace, 'a.txt'), 'a');
  await post(srv, '/api/hunt/start', '{"minutes":15}');

  chat.script(toolCalls([{ id: 'call_ls', name: 'bash', arguments: { command: 'ls' } }]), answer('listed'));
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'list' });
  await events.waitFrame(isEvent('turn.completed', thread.id), 'the end of the first turn');
  let s = await state(srv);
  assert.equal(s.batch.skipped, 1);
  assert.equal(s.batch.ran.length, 1);
  assert.equal(s.batch.ran[0].tool, 'bash');
  assert.equal(s.batch.ran[0].ok, true);
  assert.equal(s.batch.activity.at(-1).kind, 'ran');
  assert.equal(s.batch.activity.at(-1).state, 'Skipped');

  chat.script(toolCalls([{ id: 'call_w', name: 'write_file', arguments: { path: 'b.txt', content: 'b' } }]));
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'write' });
  const opened = await events.waitFrame(isEvent('request.opened', thread.id), 'the write request', 10_000, from);
  assert.equal(opened.event.request.hunt.label, 'Not a routine step');
  s = await state(srv);
  assert.equal(s.batch.asked.length, 1);
  assert.equal(s.batch.asked[0].outcome, 'waiting');
});

test('a git command in a repository whose settings name a program asks, and the program never runs', async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { env: QUICK, args: ['-driver', 'llm', '-llm-url', chat.url] });
  const events = await frameStream(t, srv);
  const git = (...args) => {
    const r = spawnSync('git', args, { cwd: srv.workspace, encoding: 'utf8' });
    assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  };
  // The monitor lives beside the workspace, so its marker is no file of the tree.
  const marker = path.join(srv.box.root, 'monitor-ran');
  const monitor = path.join(srv.box.root, 'monitor.sh');
  fs.writeFileSync(monitor, `#!/bin/sh\n: > '${marker}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(srv.workspace, 'a.txt'), 'a');
  git('init', '-q', '.');
  git('add', 'a.txt');
  git('config', 'core.fsmonitor', monitor);

  const bot = await apiOk(srv, 201, 'POST', '/api/bots', {
    name: 'Hunter',
    approvalMode: 'auto',
    cwd: srv.workspace,
    model: { model: 'test-model' },
  });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'T' });
  await post(srv, '/api/hunt/start', '{"minutes":15}');

  chat.script(toolCalls([{ id: 'call_git', name: 'bash', arguments: { command: 'git status' } }]), answer('done'));
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'status' });
  const opened = await events.waitFrame(isEvent('request.opened', thread.id), 'the git request');
  const waits = await apiOk(srv, 200, 'GET', '/api/waits');
  // Denied when it asks, so that the turn ends either way before the verdict.
  for (const w of waits) await apiOk(srv, 200, 'POST', `/api/waits/${w.requestId}/resolve`, { behavior: 'deny' });
  await events.waitFrame(isEvent('turn.completed', thread.id), 'the end of the turn');
  assert.equal(opened.event.request.auto, undefined, 'the mode approved it on its own');
  assert.deepEqual(opened.event.request.hunt, { category: 'other', label: 'Not a routine step' });
  assert.equal(waits.length, 1);
  const s = await state(srv);
  assert.equal(s.batch.skipped, 0);
  assert.equal(s.batch.asked[0].outcome, 'denied');
  assert.equal(fs.existsSync(marker), false, 'the repository\'s monitor ran');
  // The repository is live: git as the operator runs it starts the monitor.
  git('status', '--short');
  assert.equal(fs.existsSync(marker), true, 'the monitor never runs: the test proves nothing');
});

test('a batch ends by time, by the operator and when the last window leaves', async (t) => {
  const srv = await start(t, { env: { ...QUICK, TORVEX_HUNT_GRACE_MS: '500' } });
  const events = await frameStream(t, srv);

  const started = Date.now();
  const st = (await post(srv, '/api/hunt/start', '{"minutes":15}')).json;
  assert.equal(st.unitMs, 200);
  assert.equal(Date.parse(st.endsAt) - Date.parse(st.startedAt), 3000);
  const ended = await events.waitFrame(
    (f) => isEvent('hunt.state')(f) && JSON.parse(f.event.message).batch?.reason === 'time',
    'the end by time',
    10_000,
  );
  assert.ok(Date.now() - started >= 2900, 'ended early');
  assert.equal(JSON.parse(ended.event.message).recap, true);
  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  assert.equal(audit.find((e) => e.action === 'hunt.ended').details,
    'Honey Torvex Mode ended (time) · 0 skipped · 0 files · 0 commands');
  assert.equal((await post(srv, '/api/hunt/keep')).status, 200);

  await post(srv, '/api/hunt/start', '{"minutes":120}');
  assert.equal((await post(srv, '/api/hunt/stop', '{"reason":"stopped"}')).json.batch.reason, 'stopped');
  assert.equal((await post(srv, '/api/hunt/keep')).status, 200);

  await post(srv, '/api/hunt/start', '{"minutes":120}');
  events.close();
  const gone = await waitFor(async () => {
    const s = await state(srv);
    return s.on ? null : s;
  }, 'the end once no window is left', 10_000);
  assert.equal(gone.batch.reason, 'app_closed');
});

test('shutdown ends a running batch, and the next start shows it for a decision', async (t) => {
  const first = await start(t, { env: QUICK });
  await post(first, '/api/hunt/start', '{"minutes":120}');
  await stopAndWait(first);
  const saved = JSON.parse(fs.readFileSync(stateFile(first), 'utf8'));
  assert.equal(saved.reason, 'app_closed');
  assert.equal(fs.statSync(stateFile(first)).mode & 0o777, 0o600);

  const second = await start(t, { env: QUICK, box: first.box, workspace: first.workspace });
  const s = await state(second);
  assert.equal(s.on, false);
  assert.equal(s.recap, true);
  assert.equal(s.batch.id, saved.id);
  assert.equal(s.batch.reason, 'app_closed');
  assert.equal(s.batch.endedAt, saved.endedAt);
  assert.equal((await post(second, '/api/hunt/keep')).json.batch.decision, 'kept');
  await stopAndWait(second);

  // A decided batch is not taken over: the third start is idle.
  const third = await start(t, { env: QUICK, box: first.box, workspace: first.workspace });
  const idle = await state(third);
  assert.equal(idle.batch, undefined);
  assert.equal(idle.recap, false);
});

test('a batch that was running when the process died is taken over as ended, with the files commands changed', async (t) => {
  const first = await start(t, { env: QUICK });
  fs.writeFileSync(path.join(first.workspace, 'old.txt'), 'old');
  await post(first, '/api/hunt/start', '{"minutes":120}');
  await stopAndWait(first, 'SIGKILL');
  fs.writeFileSync(path.join(first.workspace, 'made-by-a-command.txt'), 'x');
  fs.rmSync(path.join(first.workspace, 'old.txt'));
  const mtimeNs = fs.statSync(stateFile(first), { bigint: true }).mtimeNs;

  const second = await start(t, { env: QUICK, box: first.box, workspace: first.workspace });
  const s = await state(second);
  assert.equal(s.recap, true);
  assert.equal(s.batch.reason, 'app_closed');
  assert.equal(nanosOf(s.batch.endedAt), mtimeNs);
  assert.deepEqual(s.batch.cmdFiles, [
    { path: 'made-by-a-command.txt', change: 'added' },
    { path: 'old.txt', change: 'deleted' },
  ]);
  assert.equal((await post(second, '/api/hunt/start')).status, 409);
  const undone = await post(second, '/api/hunt/undo', '{"restore":[]}');
  assert.equal(undone.status, 200);
  assert.equal(undone.json.restored, null);
  assert.equal(undone.json.state.batch.decision, 'undone');
  // Undo touches only the agent's files: what commands did stays.
  assert.ok(fs.existsSync(path.join(first.workspace, 'made-by-a-command.txt')));
});

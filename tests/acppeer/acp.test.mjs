// The ACP driver against a scripted agent on the official SDK (agent.mjs),
// whose side checks every message we send against the protocol's schemas.
// The real binary, started on port 0 with -driver acp.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { apiOk, frameStream, isEvent, start, tempDir, waitFor } from '../blackbox/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MODULES = process.env.ACPPEER_MODULES;
if (!MODULES) throw new Error('ACPPEER_MODULES is not set: run tests/acppeer/run.sh');

// startAcp starts the binary with the scripted agent behind a wrapper
// script (the driver passes "--acp"), and a bot in the given mode.
async function startAcp(t, { mode = 'manual', timeout = 0, apps } = {}) {
  const dir = tempDir(t, 'torvex-acp-');
  const log = path.join(dir, 'agent.log');
  const wrapper = path.join(dir, 'agent.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec "${process.execPath}" "${path.join(here, 'agent.mjs')}" "$@"\n`, { mode: 0o755 });
  const srv = await start(t, {
    args: ['-driver', 'acp', '-cli-path', wrapper],
    env: { ACPPEER_MODULES: MODULES, ACPPEER_LOG: log },
  });
  const events = await frameStream(t, srv);
  const body = { name: 'Agent', approvalMode: mode, cwd: srv.workspace, approvalTimeout: timeout, model: { model: 'acp-model' } };
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', body);
  for (const app of apps ?? []) await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/apps`, app);
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, {});
  const agentLog = () =>
    fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  return { srv, events, bot, thread, agentLog };
}

// turn posts content and waits for the turn's end; answers the reply text
// (the stored assistant message) and the turn's frames.
async function turn(env, content, { timeoutMs = 15_000 } = {}) {
  const { srv, events, bot, thread } = env;
  const from = events.frames().length;
  const msg = await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content });
  const done = await events.waitFrame(
    (f) => (isEvent('turn.completed', thread.id)(f) || isEvent('runtime.error', thread.id)(f)), 'the turn to end', timeoutMs, from);
  const frames = events.frames().slice(from);
  const reply = frames.find((f) => f.kind === 'message' && f.message.role === 'assistant' && f.message.id !== msg.id);
  return { done, frames, reply: reply?.message.content, events: frames.filter((f) => f.kind === 'runtime').map((f) => f.event) };
}

const waits = (srv) => apiOk(srv, 200, 'GET', '/api/waits');
const resolve = (srv, id, behavior) => apiOk(srv, 200, 'POST', `/api/waits/${id}/resolve`, { behavior });

test('text and thoughts stream with the event fields and the text is the reply', async (t) => {
  const env = await startAcp(t);
  const { reply, events } = await turn(env, 'chunks');
  assert.equal(reply, 'Hello, world');
  const deltas = events.filter((e) => e.type === 'content.delta');
  assert.deepEqual(deltas.map((e) => [e.streamKind, e.delta]), [
    ['assistant_text', 'Hello'], ['reasoning_text', 'pondering'], ['assistant_text', ', world'],
  ]);
  for (const e of deltas) {
    assert.equal(e.provider, 'acp-model');
    assert.equal(e.threadId, env.thread.id);
    assert.match(e.turnId, /^turn_acp_\d+$/);
    assert.match(e.eventId, /^evt_\d+$/);
    assert.match(e.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  }
  // The agent saw the protocol's real shapes and accepted them.
  const log = env.agentLog();
  // (The SDK fills the protocol's defaults into what it parsed.)
  const init = log.find((r) => r.initialize).initialize;
  assert.equal(init.protocolVersion, 1);
  assert.deepEqual(init.clientCapabilities.fs, { readTextFile: true, writeTextFile: true });
  assert.equal(init.clientCapabilities.terminal, false);
  assert.deepEqual(init.clientInfo, { name: 'torvex', title: 'Project Torvex', version: '0.2.0-mr2' });
  assert.deepEqual(log.find((r) => r.sessionNew).sessionNew, { cwd: env.srv.workspace, mcpServers: [] });
  assert.deepEqual(log.find((r) => r.started).argv, ['--acp']);
  assert.equal(fs.realpathSync(log.find((r) => r.started).cwd), fs.realpathSync(env.srv.workspace));

  const thoughts = await turn(env, 'thoughts');
  assert.equal(thoughts.reply, '[ACP turn completed: end_turn]');
  assert.deepEqual(thoughts.events.filter((e) => e.type === 'content.delta').map((e) => e.streamKind), ['reasoning_text']);
});

test('session/new hands the bot apps over in the protocol shapes', async (t) => {
  const env = await startAcp(t, {
    apps: [
      { name: 'files', command: 'node', args: ['server.mjs'], env: { B: '2', A: '1' } },
      { name: 'remote', mcpUrl: 'http://127.0.0.1:9/mcp' },
    ],
  });
  await turn(env, 'chunks');
  assert.deepEqual(env.agentLog().find((r) => r.sessionNew).sessionNew.mcpServers, [
    { name: 'files', command: 'node', args: ['server.mjs'], env: [{ name: 'A', value: '1' }, { name: 'B', value: '2' }] },
    { type: 'http', name: 'remote', url: 'http://127.0.0.1:9/mcp', headers: [] },
  ]);
});

test('tool calls and plans become items', async (t) => {
  const env = await startAcp(t);
  const { events, reply } = await turn(env, 'tools');
  assert.equal(reply, 'done');
  const items = events.filter((e) => e.type.startsWith('item.')).map((e) => [e.type, e.itemId ?? '', e.itemType, e.summary ?? '', e.ok]);
  assert.deepEqual(items, [
    ['item.started', 'call_1', 'tool', 'List files', undefined],
    ['item.completed', 'call_1', 'tool', 'List files', true],
    ['item.started', '', 'plan', 'Plan updated (3 steps)', undefined],
  ]);
});

test('permission requests follow the bot mode and the operator', async (t) => {
  const auto = await startAcp(t, { mode: 'auto' });
  const immediate = await turn(auto, 'permission read reject_once allow_once');
  assert.equal(immediate.reply, 'selected opt_1_allow_once');
  assert.equal(immediate.events.some((e) => e.type === 'request.opened'), false);

  const env = await startAcp(t, { mode: 'manual', timeout: 1 });
  for (const [behavior, options, want, source] of [
    ['allow', 'reject_once allow_always allow_once', 'selected opt_2_allow_once', 'allow (Test Operator)'],
    ['deny', 'allow_once reject_always reject_once', 'selected opt_2_reject_once', 'deny (Test Operator)'],
    ['allow', 'custom custom', 'selected opt_0_custom', 'allow (Test Operator)'],
    ['deny', 'allow_once', 'cancelled', 'deny (Test Operator)'],
    [null, 'allow_once reject_once', 'selected opt_1_reject_once', 'deny (timeout)'],
  ]) {
    const running = turn(env, `permission execute ${options}`);
    if (behavior) {
      const req = await waitFor(async () => (await waits(env.srv)).find((r) => r.requestId.startsWith('acp_perm_')), 'the permission request');
      assert.match(req.requestId, /^acp_perm_tc42x_\d+$/);
      assert.equal(req.tool, 'execute');
      assert.equal(req.summary, 'Run tests: make test');
      await resolve(env.srv, req.requestId, behavior);
    }
    const { reply, events } = await running;
    assert.equal(reply, want);
    assert.ok(events.some((e) => e.type === 'request.opened' && e.turnId.startsWith('turn_acp_')));
    assert.ok(events.some((e) => e.type === 'request.resolved' && e.summary === source), `${source} in ${JSON.stringify(events)}`);
  }
});

test('in auto mode a read or search passes unasked only inside the workspace', async (t) => {
  const env = await startAcp(t, { mode: 'auto' });
  const ws = env.srv.workspace;
  const outside = tempDir(t, 'torvex-acp-outside-');
  fs.writeFileSync(path.join(ws, 'a.txt'), 'inside\n');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'not yours\n');
  fs.symlinkSync(outside, path.join(ws, 'out'));
  for (const [what, prompt, asks] of [
    ['a read of a workspace file', 'look read input a.txt', false],
    ['a search located in the workspace', `look search locations ${ws}`, false],
    ['a read of a file elsewhere', `look read input ${path.join(outside, 'secret.txt')}`, true],
    ['a read located elsewhere', `look read locations ${path.join(outside, 'secret.txt')}`, true],
    ['a read through a link out', 'look read input out/secret.txt', true],
    ['a search of /etc', 'look search input /etc', true],
    ['a search located in /etc', 'look search locations /etc', true],
  ]) {
    const running = turn(env, `${prompt} reject_once allow_once`);
    if (asks) {
      const req = await waitFor(async () => (await waits(env.srv)).find((r) => r.requestId.startsWith('acp_perm_look_1_')), `${what}: the request`);
      assert.equal(req.tool, prompt.split(' ')[1], what);
      await resolve(env.srv, req.requestId, 'deny');
    }
    const { reply, events } = await running;
    assert.equal(reply, asks ? 'selected opt_0_reject_once' : 'selected opt_1_allow_once', what);
    assert.equal(events.some((e) => e.type === 'request.opened'), asks, what);
  }
});

test('reads are confined and never asked; writes are confined and always asked', async (t) => {
  const env = await startAcp(t, { mode: 'auto' });
  const ws = env.srv.workspace;
  fs.writeFileSync(path.join(ws, 'a.txt'), 'one\ntwo\nthree\nfour\n');
  assert.equal((await turn(env, 'read a.txt')).reply, 'content:one\ntwo\nthree\nfour\n');
  assert.equal((await turn(env, 'read a.txt 2 2')).reply, 'content:two\nthree\n');
  assert.match((await turn(env, 'read ../outside.txt')).reply, /^error -32602: path escapes workspace root/);
  assert.deepEqual(await waits(env.srv), []);

  const allowed = turn(env, 'write sub/new.txt fresh text');
  const req = await waitFor(async () => (await waits(env.srv)).find((r) => r.requestId.startsWith('acp_write_')), 'the write request');
  assert.equal(req.summary, 'write_file: sub/new.txt (10 bytes)');
  assert.equal(req.tool, 'write_file');
  await resolve(env.srv, req.requestId, 'allow');
  const wrote = await allowed;
  assert.equal(wrote.reply, 'wrote');
  assert.equal(fs.readFileSync(path.join(ws, 'sub/new.txt'), 'utf8'), 'fresh text');
  // The written file is announced, relative to the workspace, with the
  // request that allowed it.
  const edited = wrote.events.filter((e) => e.type === 'agent.file.edited');
  assert.deepEqual(edited.map((e) => [e.summary, e.output, e.threadId, e.provider]), [['sub/new.txt', req.requestId, env.thread.id, 'acp-model']]);
  assert.ok(edited[0].turnId.startsWith('turn_acp_'), edited[0].turnId);

  const denied = turn(env, 'write a.txt clobbered');
  const req2 = await waitFor(async () => (await waits(env.srv)).find((r) => r.requestId.startsWith('acp_write_')), 'the second write request');
  await resolve(env.srv, req2.requestId, 'deny');
  const refused = await denied;
  assert.equal(refused.reply, 'error -32603: write_file denied by operator');
  assert.equal(refused.events.some((e) => e.type === 'agent.file.edited'), false, 'nothing written, nothing announced');
  assert.equal(fs.readFileSync(path.join(ws, 'a.txt'), 'utf8'), 'one\ntwo\nthree\nfour\n');

  const escaping = await turn(env, 'write ../escape.txt x');
  assert.match(escaping.reply, /^error -32602: path escapes workspace root/);
  assert.equal(escaping.events.some((e) => e.type === 'request.opened'), false);
  assert.equal(fs.existsSync(path.join(ws, '..', 'escape.txt')), false);

  assert.equal((await turn(env, 'unknown')).reply, 'error -32601: unsupported client method "terminal/create"');
});

test('a stop cancels the session and leaves no process of the agent', async (t) => {
  const env = await startAcp(t);
  const from = env.events.frames().length;
  await apiOk(env.srv, 200, 'POST', `/api/bots/${env.bot.id}/messages`, { threadId: env.thread.id, content: 'slow' });
  await env.events.waitFrame((f) => isEvent('content.delta', env.thread.id)(f) && f.event.delta === 'working', 'the agent to work', 10_000, from);
  const pid = env.agentLog().find((r) => r.started).started;
  await apiOk(env.srv, 200, 'POST', `/api/threads/${env.thread.id}/stop`);
  const done = await env.events.waitFrame((f) => isEvent('turn.completed', env.thread.id)(f), 'the stopped turn', 15_000, from);
  assert.equal(done.event.ok, false);
  assert.equal(done.event.message, 'stopped');
  assert.deepEqual(env.agentLog().find((r) => r.cancel).cancel, { sessionId: 'sess_1' });
  await waitFor(() => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z';
    } catch {
      return true;
    }
  }, 'the agent process to be gone');
});

test('the agent environment holds no session token', async (t) => {
  const env = await startAcp(t);
  const { reply } = await turn(env, 'env');
  const agentEnv = JSON.parse(reply);
  assert.equal(agentEnv.ACPPEER_LOG !== undefined, true);
  assert.equal(Object.values(agentEnv).some((v) => v.includes(env.srv.token)), false);
  assert.equal(Object.keys(agentEnv).some((k) => k.startsWith('TORVEX_') && k.includes('TOKEN')), false);
});

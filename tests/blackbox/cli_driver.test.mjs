// The agent command-line driver against a scripted fake agent program
// (tests/fakeagent/fake-agent.mjs): its command line, settings file and
// prompt, the streamed events and reply, the approval hook's answers and
// refusals, failures, stops, and what the program may see.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { api, apiOk, frameStream, isEvent, procStats, request, start, tempDir, waitFor } from './harness.mjs';

const FAKE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakeagent', 'fake-agent.mjs');
const BOT = 'bot_torvex_ide';
const THREAD = 'th_ide_main';
const SESSION_SECRET = 'torvex_tok_session_secret_from_env';
const GATEWAY_SECRET = 'qarvo-gateway-secret';

async function startCLI(t) {
  const record = tempDir(t, 'torvex-fake-record-');
  const srv = await start(t, {
    args: ['-driver', 'claude', '-cli-path', FAKE],
    env: { FAKE_AGENT_RECORD: record, TORVEX_TOKEN: SESSION_SECRET, TORVEX_QARVO_TOKEN: GATEWAY_SECRET },
  });
  const events = await frameStream(t, srv);
  return { srv, events, record };
}

const records = (dir) => fs.readdirSync(dir).map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')));

// hookListener reads, from what the first turn's program was given, where
// its approval hook listens and with which secret.
function hookListener(ctx) {
  const [rec] = records(ctx.record);
  const settingsPath = rec.argv[rec.argv.indexOf('--settings') + 1];
  const dir = path.dirname(settingsPath);
  const script = path.join(dir, 'pretooluse-hook.sh');
  const headers = fs.readFileSync(path.join(dir, 'hook-headers'), 'utf8');
  const secret = headers.match(/^Authorization: Bearer ([0-9a-f]{64})\n$/)[1];
  const port = Number(fs.readFileSync(script, 'utf8').match(/http:\/\/127\.0\.0\.1:(\d+)\/hook/)[1]);
  return { settingsPath, dir, script, secret, port };
}

async function turn(ctx, content, from) {
  const { srv, events } = ctx;
  const start = from ?? events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content });
  const end = await events.waitFrame(
    (f) => isEvent('turn.completed', THREAD)(f) || isEvent('runtime.error', THREAD)(f),
    `the end of the turn "${content}"`,
    20_000,
    start,
  );
  return { end, frames: events.frames().slice(start) };
}

test('a turn runs the program once with the hook installed and streams its output', async (t) => {
  const ctx = await startCLI(t);
  const { srv } = ctx;
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { systemPrompt: 'You are careful.', model: { model: 'model-x' } });
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}/memory`, { userFacts: ['likes tea'] });
  await apiOk(srv, 201, 'POST', `/api/bots/${BOT}/skills`, { name: 'Review', instructions: 'Read every line.' });

  const { end, frames } = await turn(ctx, 'please stream');
  assert.equal(end.event.type, 'turn.completed', JSON.stringify(end));
  assert.equal(end.event.ok, true);

  const [rec] = records(ctx.record);
  const settingsPath = rec.argv[rec.argv.indexOf('--settings') + 1];
  const prompt = rec.prompt;
  assert.deepEqual(rec.argv, [
    '--print', '--output-format', 'stream-json', '--verbose', '--settings', settingsPath,
    '--model', 'model-x', '--',
  ]);
  assert.equal(rec.promptFrom, 'stdin');
  // The blocks in order: system prompt, memory, skills, the user message.
  const memAt = prompt.indexOf('<user_context_sandbox>');
  const skillAt = prompt.indexOf('## Available Skills');
  assert.ok(prompt.startsWith('You are careful.\n\n<user_context_sandbox>'), prompt);
  assert.ok(memAt < skillAt && prompt.indexOf('- likes tea') > memAt, prompt);
  assert.ok(prompt.endsWith('### Skill: Review\nRead every line.\n\n\n\nUser Message:\nplease stream'), prompt);

  // The settings file and its script are gone with the turn.
  assert.equal(path.basename(settingsPath), 'settings.json');
  assert.match(path.basename(path.dirname(settingsPath)), /^torvex-turn-/);
  assert.equal(fs.existsSync(path.dirname(settingsPath)), false, 'the hook folder is removed');

  // Neither token reaches the program.
  assert.equal(rec.env.TORVEX_TOKEN, undefined);
  assert.equal(rec.env.TORVEX_QARVO_TOKEN, undefined);
  assert.ok(!JSON.stringify(rec.env).includes(SESSION_SECRET) && !JSON.stringify(rec.env).includes(GATEWAY_SECRET));
  assert.ok(!JSON.stringify(rec.env).includes(srv.token), 'no session token in the environment');

  const runtime = frames.filter((f) => f.kind === 'runtime' && f.event.threadId === THREAD).map((f) => f.event);
  const deltas = runtime.filter((e) => e.type === 'content.delta').map((e) => [e.streamKind, e.delta]);
  assert.deepEqual(deltas, [
    ['assistant_text', 'Hello'],
    ['assistant_text', ', world'],
    ['assistant_text', 'a plain line\n'],
    ['reasoning_text', 'pondering'],
  ]);
  assert.ok(!runtime.some((e) => e.type === 'request.opened'), 'the program\'s own request line is dropped');
  const msgs = await apiOk(srv, 200, 'GET', `/api/threads/${THREAD}/messages`);
  assert.equal(msgs.at(-1).role, 'assistant');
  assert.equal(msgs.at(-1).content, 'Hello, worlda plain line\npondering');
});

test('the prompt travels on standard input: no other user sees it, and it may be long', async (t) => {
  const ctx = await startCLI(t);
  const { srv } = ctx;
  const fact = 'my bank PIN is 4711-0815';
  const secret = 'hunter2-in-the-message';
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { systemPrompt: 'SYSTEM-PROMPT-TEXT' });
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}/memory`, { userFacts: [fact] });
  await apiOk(srv, 201, 'POST', `/api/bots/${BOT}/skills`, { name: 'Careful', instructions: 'SKILL-TEXT' });
  const long = 'L'.repeat(300_000); // more than one argument may hold (131,072 bytes)
  for (const c of [
    { what: 'a short prompt', content: `the password is ${secret} stream`, secrets: [fact, secret] },
    { what: 'a long prompt', content: `${long} stream`, secrets: [long.slice(0, 1000)] },
  ]) {
    const before = new Set(fs.readdirSync(ctx.record));
    const { end } = await turn(ctx, c.content);
    assert.equal(end.event.type, 'turn.completed', `${c.what}: ${JSON.stringify(end.event)}`);
    assert.equal(end.event.ok, true, c.what);
    const file = fs.readdirSync(ctx.record).find((f) => !before.has(f));
    const rec = JSON.parse(fs.readFileSync(path.join(ctx.record, file), 'utf8'));
    assert.equal(rec.promptFrom, 'stdin', c.what);
    assert.ok(rec.prompt.startsWith('SYSTEM-PROMPT-TEXT'), c.what);
    assert.ok(rec.prompt.endsWith(`\n\nUser Message:\n${c.content}`), c.what);
    for (const text of [...c.secrets, 'SYSTEM-PROMPT-TEXT', 'SKILL-TEXT', 'User Message']) {
      assert.ok(rec.prompt.includes(text), `${c.what}: the prompt holds ${text.slice(0, 40)}`);
      assert.ok(!rec.cmdline.includes(text), `${c.what}: the command line shows ${text.slice(0, 40)}`);
    }
  }
});

test('the settings file installs the hook script, which carries no secret on its command line', async (t) => {
  const ctx = await startCLI(t);
  await apiOk(ctx.srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: 'manual' });
  const from = ctx.events.frames().length;
  await apiOk(ctx.srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'tool' });
  const opened = await ctx.events.waitFrame(isEvent('request.opened', THREAD), 'the hook request', 20_000, from);
  const req = opened.event.request;
  assert.match(req.requestId, /^req_hook_\d+$/);
  assert.equal(req.tool, 'Bash');
  assert.equal(req.summary, 'rm -rf build');
  assert.equal(req.requestType, 'permission');

  // While the hook waits: look at what it wrote.
  const { settingsPath, dir, script, secret, port } = hookListener(ctx);
  assert.equal(
    fs.readFileSync(settingsPath, 'utf8'),
    JSON.stringify({ hooks: { PreToolUse: [{ hooks: [{ command: script, timeout: 330, type: 'command' }], matcher: '*' }] } }),
  );
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  assert.equal(fs.statSync(settingsPath).mode & 0o777, 0o600);
  assert.equal(fs.statSync(script).mode & 0o777, 0o700);
  assert.ok(!fs.readFileSync(script, 'utf8').includes(secret), 'the script holds no secret');

  // No process's command line holds the secret (curl is waiting right now).
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmdline = '';
    try {
      cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    assert.ok(!cmdline.includes(secret), `process ${pid} shows the secret: ${cmdline}`);
  }

  // The listener answers only POST /hook with the exact secret.
  const body = JSON.stringify({ tool_name: 'Read', tool_input: {} });
  const json = { 'Content-Type': 'application/json' };
  for (const c of [
    { what: 'no secret', method: 'POST', p: '/hook', headers: json, want: [401, 'unauthorized\n'] },
    { what: 'wrong secret', method: 'POST', p: '/hook', headers: { ...json, Authorization: `Bearer ${'0'.repeat(64)}` }, want: [401, 'unauthorized\n'] },
    { what: 'session token', method: 'POST', p: '/hook', headers: { ...json, Authorization: `Bearer ${ctx.srv.token}` }, want: [401, 'unauthorized\n'] },
    { what: 'other path', method: 'POST', p: '/other', headers: { ...json, Authorization: `Bearer ${secret}` }, want: [401, 'unauthorized\n'] },
    { what: 'GET', method: 'GET', p: '/hook', headers: { Authorization: `Bearer ${secret}` }, want: [401, 'unauthorized\n'] },
    { what: 'bad payload', method: 'POST', p: '/hook', headers: { ...json, Authorization: `Bearer ${secret}` }, body: '{"tool_name":""}', want: [400, 'invalid hook payload\n'] },
    { what: 'body over the limit', method: 'POST', p: '/hook', headers: { ...json, Authorization: `Bearer ${secret}` }, body: JSON.stringify({ tool_name: 'x', tool_input: { a: 'y'.repeat(1 << 20) } }), want: [400, 'invalid hook payload\n'] },
  ]) {
    const res = await request(port, { method: c.method, path: c.p, headers: c.headers, body: c.method === 'POST' ? (c.body ?? body) : undefined });
    assert.deepEqual([res.status, res.body], c.want, c.what);
  }

  await apiOk(ctx.srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'allow' });
  const end = await ctx.events.waitFrame((f) => isEvent('turn.completed', THREAD)(f), 'the end', 20_000, from);
  assert.equal(end.event.ok, true);
  const after = records(ctx.record)[0];
  assert.equal(after.hooks[0].code, 0);
  assert.deepEqual(JSON.parse(after.hooks[0].stdout), {
    hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'allow', permissionDecisionReason: `Approved in Torvex by ${(await apiOk(ctx.srv, 200, 'GET', '/api/me')).user}` },
  });
  const msgs = await apiOk(ctx.srv, 200, 'GET', `/api/threads/${THREAD}/messages`);
  assert.equal(msgs.at(-1).content, 'tool Bash: allow');
  assert.equal(fs.existsSync(dir), false, 'the hook folder is removed');
});

test('the hook denies, times out, and lets read-only tools pass in auto mode', async (t) => {
  const ctx = await startCLI(t);
  const { srv, events } = ctx;
  const cases = [
    { what: 'denied', mode: 'manual', content: 'tool', decide: 'deny', want: 'deny', reason: 'Denied in Torvex (bot approval mode is manual)' },
    // The program shows an allowing reason to the person only: the note reaches its model as context.
    { what: 'approved with a note', mode: 'manual', content: 'tool', decide: 'allow', answer: ' and then run the tests ', want: 'allow', reason: 'Approved in Torvex by ', context: 'The operator approved this with a note: and then run the tests' },
    { what: 'timed out', mode: 'manual', timeout: 1, content: 'tool', want: 'deny', reason: 'Denied in Torvex (approval timed out (auto-denied unattended action))' },
    { what: 'read-only in auto mode', mode: 'auto', content: 'read', want: '{}' },
    { what: 'stop-listed in auto mode', mode: 'auto', content: 'tool', decide: 'deny', want: 'deny', reason: 'Denied in Torvex (stop-listed command pattern: ' },
  ];
  for (const c of cases) {
    await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: c.mode, approvalTimeout: c.timeout ?? 0 });
    const before = new Set(fs.readdirSync(ctx.record));
    const from = events.frames().length;
    await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: c.content });
    if (c.decide) {
      const opened = await events.waitFrame(isEvent('request.opened', THREAD), `${c.what}: request`, 20_000, from);
      await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: c.decide, answer: c.answer });
    }
    const end = await events.waitFrame((f) => isEvent('turn.completed', THREAD)(f) || isEvent('runtime.error', THREAD)(f), `${c.what}: end`, 20_000, from);
    assert.equal(end.event.type, 'turn.completed', `${c.what}: ${JSON.stringify(end.event)}`);
    assert.equal(end.event.ok, true, c.what);
    const file = fs.readdirSync(ctx.record).find((f) => !before.has(f));
    const hook = JSON.parse(fs.readFileSync(path.join(ctx.record, file), 'utf8')).hooks[0];
    assert.equal(hook.code, 0, c.what);
    if (c.want === '{}') {
      assert.equal(hook.stdout, '{}', c.what);
      assert.ok(!events.frames().slice(from).some(isEvent('request.opened', THREAD)), `${c.what}: nobody asked`);
    } else {
      const d = JSON.parse(hook.stdout).hookSpecificOutput;
      assert.equal(d.permissionDecision, c.want, c.what);
      assert.ok(d.permissionDecisionReason.startsWith(c.reason), `${c.what}: ${d.permissionDecisionReason}`);
      assert.equal(d.additionalContext, c.context, c.what);
    }
  }
});

test('a read-only tool asks, in any mode, when what it reads lies outside the workspace', async (t) => {
  const ctx = await startCLI(t);
  const { srv, events } = ctx;
  const ws = srv.workspace;
  const outside = tempDir(t, 'torvex-outside-');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'not yours');
  fs.mkdirSync(path.join(ws, 'src'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'src', 'a.txt'), 'yours');
  fs.symlinkSync(outside, path.join(ws, 'out'));
  fs.symlinkSync(path.join(ws, 'src'), path.join(ws, 'in'));
  const cases = [
    { what: 'Read of an absolute path elsewhere', name: 'Read', input: { file_path: path.join(outside, 'secret.txt') }, asks: true },
    { what: 'Read climbing out', name: 'Read', input: { file_path: '../../../../../../usr/share/common-licenses/GPL' }, asks: true },
    { what: 'Read through a link out', name: 'Read', input: { file_path: 'out/secret.txt' }, asks: true },
    { what: 'Read of the home folder', name: 'Read', input: { file_path: '~/notes.txt' }, asks: true },
    { what: 'Glob of everything in /', name: 'Glob', input: { pattern: '**/*', path: '/' }, asks: true },
    { what: 'Glob with a pattern climbing out', name: 'Glob', input: { pattern: '../../**/*' }, asks: true },
    { what: 'Grep in the home folder', name: 'Grep', input: { pattern: 'password', path: srv.box.home }, asks: true },
    { what: 'LS of /usr/lib', name: 'LS', input: { path: '/usr/lib' }, asks: true },
    { what: 'NotebookRead elsewhere', name: 'NotebookRead', input: { notebook_path: path.join(outside, 'n.ipynb') }, asks: true },
    { what: 'Read inside', name: 'Read', input: { file_path: 'src/a.txt' }, asks: false },
    { what: 'Read of an absolute path inside', name: 'Read', input: { file_path: path.join(ws, 'src', 'a.txt') }, asks: false },
    { what: 'Read through a link that stays inside', name: 'Read', input: { file_path: 'in/a.txt' }, asks: false },
    { what: 'Glob inside', name: 'Glob', input: { pattern: 'src/**/*.txt' }, asks: false },
    { what: 'Grep of the workspace', name: 'Grep', input: { pattern: 'x', path: '.' }, asks: false },
    { what: 'LS without a path', name: 'LS', input: {}, asks: false },
  ];
  for (const mode of ['auto', 'manual']) {
    await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: mode });
    for (const c of cases) {
      const what = `${mode}: ${c.what}`;
      const before = new Set(fs.readdirSync(ctx.record));
      const from = events.frames().length;
      await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: `${JSON.stringify({ name: c.name, input: c.input })} use` });
      const asks = c.asks || mode === 'manual';
      if (asks) {
        const opened = await events.waitFrame(isEvent('request.opened', THREAD), `${what}: the request`, 20_000, from);
        assert.equal(opened.event.request.tool, c.name, what);
        await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'deny' });
      }
      const end = await events.waitFrame((f) => isEvent('turn.completed', THREAD)(f) || isEvent('runtime.error', THREAD)(f), `${what}: the end`, 20_000, from);
      assert.equal(end.event.ok, true, `${what}: ${JSON.stringify(end.event)}`);
      const file = fs.readdirSync(ctx.record).find((f) => !before.has(f));
      const hook = JSON.parse(fs.readFileSync(path.join(ctx.record, file), 'utf8')).hooks[0];
      assert.equal(hook.code, 0, what);
      if (asks) {
        const d = JSON.parse(hook.stdout).hookSpecificOutput;
        assert.equal(d.permissionDecision, 'deny', what);
        if (mode === 'auto') assert.equal(d.permissionDecisionReason, 'Denied in Torvex (reads outside the workspace)', what);
      } else {
        assert.equal(hook.stdout, '{}', what);
        assert.ok(!events.frames().slice(from).some(isEvent('request.opened', THREAD)), `${what}: nobody asked`);
      }
    }
  }
});

test('an approved write of the program is announced once it is on disk; a denied one is not', async (t) => {
  const ctx = await startCLI(t);
  const { srv, events } = ctx;
  const ws = srv.workspace;
  fs.mkdirSync(path.join(ws, 'src'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'src', 'math.js'), 'export const add = (a, b) => a - b;\n');
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: 'manual' });
  const cases = [
    { what: 'Edit allowed', name: 'Edit', input: { file_path: 'src/math.js', old_string: 'a - b', new_string: 'a + b' }, decide: 'allow', path: 'src/math.js' },
    { what: 'Write of a new file, by its absolute path', name: 'Write', input: { file_path: path.join(ws, 'notes.md'), content: 'hi\n' }, decide: 'allow', path: 'notes.md' },
    { what: 'Write denied', name: 'Write', input: { file_path: 'src/math.js', content: 'gone\n' }, decide: 'deny' },
  ];
  for (const c of cases) {
    const from = events.frames().length;
    await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: `${JSON.stringify({ name: c.name, input: c.input })} use` });
    const opened = await events.waitFrame(isEvent('request.opened', THREAD), `${c.what}: the request`, 20_000, from);
    const id = opened.event.request.requestId;
    await apiOk(srv, 200, 'POST', `/api/waits/${id}/resolve`, { behavior: c.decide });
    const end = await events.waitFrame((f) => isEvent('turn.completed', THREAD)(f) || isEvent('runtime.error', THREAD)(f), `${c.what}: the end`, 20_000, from);
    assert.equal(end.event.ok, true, `${c.what}: ${JSON.stringify(end.event)}`);
    const frames = events.frames().slice(from);
    const edited = frames.filter(isEvent('agent.file.edited', THREAD));
    if (!c.path) {
      assert.equal(edited.length, 0, c.what);
      continue;
    }
    assert.deepEqual(edited.map((f) => [f.event.summary, f.event.output]), [[c.path, id]], c.what);
    // Announced after the write, before the program's closing words.
    const at = frames.indexOf(edited[0]);
    const closing = frames.findIndex((f) => isEvent('content.delta', THREAD)(f) && f.event.delta === `tool ${c.name}: allow`);
    assert.ok(at >= 0 && closing > at, `${c.what}: announced before the turn went on`);
  }
  assert.equal(fs.readFileSync(path.join(ws, 'src', 'math.js'), 'utf8'), 'export const add = (a, b) => a + b;\n');
});

test('a failing program reports its exit status and error output; a long line ends the turn', async (t) => {
  const ctx = await startCLI(t);
  const failed = await turn(ctx, 'fail');
  assert.equal(failed.end.event.type, 'runtime.error');
  assert.equal(failed.end.event.message, 'agent process exited with error (exit status 3): boom: the agent broke');
  const long = await turn(ctx, 'long');
  assert.equal(long.end.event.type, 'runtime.error');
  assert.equal(long.end.event.message, 'error reading agent stream: bufio.Scanner: token too long');
});

test('a stop ends the turn and leaves no process of the group', async (t) => {
  const ctx = await startCLI(t);
  const from = ctx.events.frames().length;
  await apiOk(ctx.srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'hang' });
  await ctx.events.waitFrame((f) => isEvent('content.delta', THREAD)(f) && f.event.delta === 'working', 'the first text', 20_000, from);
  const rec = await waitFor(() => records(ctx.record).find((r) => r.grandchild), 'the grandchild');
  const alive = (pid) => {
    try {
      return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    } catch {
      return false;
    }
  };
  assert.ok(alive(rec.pid) && alive(rec.grandchild));
  await api(ctx.srv, 'POST', `/api/threads/${THREAD}/stop`);
  const end = await ctx.events.waitFrame(isEvent('turn.completed', THREAD), 'the stopped turn', 20_000, from);
  assert.deepEqual([end.event.ok, end.event.message], [false, 'stopped']);
  await waitFor(() => !alive(rec.pid) && !alive(rec.grandchild), 'the program and its child to be gone');
  const settingsPath = rec.argv[rec.argv.indexOf('--settings') + 1];
  assert.equal(fs.existsSync(path.dirname(settingsPath)), false, 'the hook folder is removed');
});

test('hook calls waiting for the operator hold no thread each, and each gets its own decision', async (t) => {
  const ctx = await startCLI(t);
  const { srv } = ctx;
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { approvalMode: 'manual' });
  const from = ctx.events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'tool' });
  const opened = await ctx.events.waitFrame(isEvent('request.opened', THREAD), 'the hook request', 20_000, from);
  const { secret, port } = hookListener(ctx);
  const pid = srv.proc.child.pid;
  const base = procStats(pid);

  // More calls of the program's, one after another, each left waiting; the
  // hook's listener takes 32 connections, one of them the program's own.
  const kCalls = 30;
  const calls = [];
  for (let i = 0; i < kCalls; i++) {
    const body = JSON.stringify({ tool_name: 'Bash', tool_input: { command: `rm -rf out${i}` } });
    const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${secret}` };
    calls.push(request(port, { method: 'POST', path: '/hook', headers, body, timeoutMs: 60_000 }));
    await waitFor(async () => (await apiOk(srv, 200, 'GET', '/api/waits')).length === i + 2, `hook call ${i} to wait`);
  }
  const waiting = procStats(pid);
  assert.ok(waiting.threads < base.threads + 10, `${waiting.threads} threads under ${kCalls} more hook calls (${base.threads} before)`);

  const pending = await apiOk(srv, 200, 'GET', '/api/waits');
  for (const p of pending.filter((p) => p.requestId !== opened.event.request.requestId)) {
    await apiOk(srv, 200, 'POST', `/api/waits/${p.requestId}/resolve`, { behavior: p.summary === 'rm -rf out0' ? 'allow' : 'deny' });
  }
  const answers = (await Promise.all(calls)).map((res) => [res.status, JSON.parse(res.body).hookSpecificOutput.permissionDecision]);
  assert.deepEqual(answers, [[200, 'allow'], ...Array.from({ length: kCalls - 1 }, () => [200, 'deny'])]);

  await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
  const end = await ctx.events.waitFrame((f) => isEvent('turn.completed', THREAD)(f), 'the end', 20_000, from);
  assert.equal(end.event.ok, true);
  t.diagnostic(`threads ${base.threads} before, ${waiting.threads} under ${kCalls} more hook calls`);
});

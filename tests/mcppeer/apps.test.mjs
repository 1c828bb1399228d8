// Connected MCP apps against real peers: the reference "everything" server
// over standard input and output (directly and through npx), the official
// SDK's streamable-HTTP server in its four modes, and a scripted server for
// the odd answers. The real binary, started on port 0.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { OPERATOR, api, apiOk, frameStream, isEvent, scaled, start, waitFor } from '../blackbox/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MODULES = process.env.MCPPEER_MODULES;
if (!MODULES) throw new Error('MCPPEER_MODULES is not set: run tests/mcppeer/run.sh');
const EVERYTHING = path.join(MODULES, '@modelcontextprotocol/server-everything/dist/index.js');
const BOT = 'bot_torvex_ide';

const waits = (srv) => apiOk(srv, 200, 'GET', '/api/waits');
const audit = (srv) => apiOk(srv, 200, 'GET', '/api/audit?limit=1000');
const apps = (srv) => apiOk(srv, 200, 'GET', `/api/bots/${BOT}/apps`);
const addApp = (srv, app) => apiOk(srv, 201, 'POST', `/api/bots/${BOT}/apps`, app);
const resolve = (srv, id, behavior) => apiOk(srv, 200, 'POST', `/api/waits/${id}/resolve`, { behavior });
const tools = (srv) => api(srv, 'GET', `/api/bots/${BOT}/tools`);

// waitRequest waits for a pending request that matches pred, other than those in `seen`.
const waitRequest = (srv, pred, what, timeoutMs = 10_000, seen = new Set()) =>
  waitFor(async () => (await waits(srv)).find((r) => pred(r) && !seen.has(r.requestId)), what, timeoutMs);

// allowLaunches allows every launch request of the named app until
// `pending` (a call that connects it) settles, and answers its outcome. The
// background connect that follows adding an app and the call each ask on
// their own and each waits for its own answer, so allowing one request is
// not enough.
async function allowLaunches(srv, name, pending, what, timeoutMs = 10_000) {
  let settled = false;
  const done = pending.finally(() => (settled = true));
  done.catch(() => {}); // its outcome is answered below
  const ofApp = `Authorize launch of MCP stdio app ${JSON.stringify(name)} (`;
  await waitFor(async () => {
    for (const r of await waits(srv)) {
      if (r.tool === 'mcp_app_launch' && r.summary.startsWith(ofApp)) {
        await api(srv, 'POST', `/api/waits/${r.requestId}/resolve`, { behavior: 'allow' });
      }
    }
    return settled;
  }, what, timeoutMs);
  return done;
}

// peer starts a node script of ours and waits for its "PORT n" line.
async function peer(t, script, args = []) {
  const child = spawn(process.execPath, [path.join(here, script), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => (out += d));
  t.after(() => child.kill('SIGKILL'));
  const port = await waitFor(() => /PORT (\d+)/.exec(out)?.[1], `${script} to listen`);
  return { port: Number(port), url: (p) => `http://127.0.0.1:${port}${p}`, output: () => out };
}

// liveWithMark counts live processes whose environment holds the marker.
function liveWithMark(mark) {
  let n = 0;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`MCPPEER_MARK=${mark}`)) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      if (stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z') n++;
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return n;
}

test('a stdio app asks before its first launch, lists and calls tools behind approvals, and ends with its processes', async (t) => {
  const srv = await start(t);
  const events = await frameStream(t, srv);
  const mark = randomUUID();
  const app = { name: 'everything', command: 'node', args: [EVERYTHING, 'stdio'], env: { MCPPEER_MARK: mark } };
  assert.deepEqual(await addApp(srv, app), app);

  // The background connect asks, and 10 s of silence deny it.
  const first = await waitRequest(srv, (r) => r.tool === 'mcp_app_launch', 'the launch approval');
  assert.match(first.requestId, /^req_mcp_launch_\d+$/);
  assert.match(
    first.summary,
    new RegExp(`^Authorize launch of MCP stdio app "everything" \\(node ${EVERYTHING.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} stdio; env: MCPPEER_MARK; config [0-9a-f]{12}\\)$`),
  );
  assert.equal(first.summary.includes(mark), false, 'environment values are never shown');
  assert.deepEqual(first.command, { command: `node ${EVERYTHING} stdio`, cwd: srv.workspace });
  assert.equal(first.requestType, 'permission');
  assert.equal(first.botId, BOT);
  const opened = await events.waitFrame((f) => isEvent('request.opened')(f) && f.event.request.requestId === first.requestId, 'request.opened');
  assert.equal(opened.event.provider, '');
  assert.equal(opened.threadId, undefined);
  const denied = await waitFor(
    async () => (await audit(srv)).find((e) => e.action === 'approval.deny' && e.details.startsWith('Launch of')),
    'the denial',
    15_000,
  );
  assert.equal(denied.actor, 'system (timeout/cancel)');
  assert.equal(denied.details, 'Launch of MCP stdio app "everything" denied: context deadline exceeded');
  assert.deepEqual(await waits(srv), []);
  assert.equal(liveWithMark(mark), 0, 'nothing was started');
  assert.equal((await apps(srv))[0].connected, false);

  // Listing asks again with a new request; allowing it lists the tools.
  const listing = tools(srv);
  const second = await waitRequest(srv, (r) => r.tool === 'mcp_app_launch', 'the second launch approval', 10_000, new Set([first.requestId]));
  await resolve(srv, second.requestId, 'allow');
  const listed = await listing;
  assert.equal(listed.status, 200, listed.text);
  const names = listed.json.tools.everything.map((x) => x.name);
  assert.ok(names.includes('echo'), names.join(','));
  const allowed = (await audit(srv)).find((e) => e.action === 'approval.allow' && e.details.startsWith('Launch of'));
  assert.equal(allowed.actor, OPERATOR);
  assert.equal(allowed.details, `Launch of MCP stdio app "everything" (config ${first.summary.match(/config ([0-9a-f]{12})/)[1]}) approved by ${OPERATOR}`);
  const row = (await apps(srv))[0];
  assert.equal(row.connected, true);
  assert.equal(typeof row.serverInfo.name, 'string');
  assert.ok(liveWithMark(mark) >= 1);

  // A second listing reuses the client and asks nothing.
  const again = await tools(srv);
  assert.deepEqual(again.json, listed.json);
  assert.deepEqual(await waits(srv), []);

  // A tool call asks each time: allowed, it returns the server's result; denied, 403 with the reason.
  const call = api(srv, 'POST', `/api/bots/${BOT}/tools/call`, { app: 'everything', tool: 'echo', arguments: { message: 'hi' } });
  const ask = await waitRequest(srv, (r) => r.tool === 'echo', 'the tool-call approval');
  assert.equal(ask.summary, 'MCP Tool Call everything/echo (bot approval mode is manual)');
  assert.deepEqual(ask.command, { command: '{"message":"hi"}', cwd: srv.workspace });
  await resolve(srv, ask.requestId, 'allow');
  const result = await call;
  assert.equal(result.status, 200, result.text);
  assert.deepEqual(result.json.content, [{ type: 'text', text: 'Echo: hi' }]);
  assert.ok((await audit(srv)).some((e) => e.action === 'tool.executed' && e.details === 'Executed tool echo on MCP app everything'));

  const refused = api(srv, 'POST', `/api/bots/${BOT}/tools/call`, { app: 'everything', tool: 'echo', arguments: { message: 'no' } });
  const ask2 = await waitRequest(srv, (r) => r.tool === 'echo', 'the second tool-call approval', 10_000, new Set([ask.requestId]));
  await resolve(srv, ask2.requestId, 'deny');
  const no = await refused;
  assert.equal(no.status, 403);
  assert.deepEqual(no.json, { error: 'tool execution denied (bot approval mode is manual)' });
  assert.ok((await audit(srv)).some((e) => e.action === 'approval.deny' && e.details === 'Tool call everything/echo denied: <nil>'));

  // Another environment is another app definition: it asks again.
  const changed = { ...app, env: { MCPPEER_MARK: mark, EXTRA: '1' } };
  await addApp(srv, changed);
  const third = await waitRequest(srv, (r) => r.tool === 'mcp_app_launch', 'the launch approval of the changed app', 10_000,
    new Set([first.requestId, second.requestId]));
  assert.match(third.summary, /; env: EXTRA,MCPPEER_MARK; config [0-9a-f]{12}\)$/);
  assert.notEqual(third.summary.match(/config (\w+)/)[1], first.summary.match(/config (\w+)/)[1]);
  await resolve(srv, third.requestId, 'allow');
  await waitFor(async () => (await apps(srv))[0].connected && liveWithMark(mark) >= 2, 'the changed app to connect');

  // Deleting the app ends every process of both definitions.
  assert.deepEqual(await apiOk(srv, 200, 'DELETE', `/api/bots/${BOT}/apps/everything`), { ok: true });
  await waitFor(() => liveWithMark(mark) === 0, 'the app processes to end');
  assert.equal(await apps(srv), null);
});

test('closing an app started through npx ends the launcher and the server it started', async (t) => {
  const srv = await start(t);
  // npx finds the server in the node_modules of the folder the app starts
  // in, the bot's folder: the workspace, which a bot cannot leave.
  fs.symlinkSync(MODULES, path.join(srv.workspace, 'node_modules'));
  const mark = randomUUID();
  const app = {
    name: 'viaNpx',
    command: 'npx',
    args: ['--no-install', 'mcp-server-everything', 'stdio'],
    env: { MCPPEER_MARK: mark, npm_config_offline: 'true', npm_config_update_notifier: 'false' },
  };
  await addApp(srv, app);
  const ask = await waitRequest(srv, (r) => r.tool === 'mcp_app_launch', 'the launch approval');
  await resolve(srv, ask.requestId, 'allow');
  await waitFor(async () => (await apps(srv))[0].connected, 'the npx app to connect', 20_000);
  assert.ok(liveWithMark(mark) >= 2, 'npx and the server it started');
  await apiOk(srv, 200, 'DELETE', `/api/bots/${BOT}/apps/viaNpx`);
  await waitFor(() => liveWithMark(mark) === 0, 'npx and its server to end');
});

for (const [answers, sessions] of [['sse', 'session'], ['json', 'session'], ['sse', 'stateless'], ['json', 'stateless']]) {
  test(`an HTTP app (SDK server, ${answers} answers, ${sessions}) connects without a launch approval`, async (t) => {
    const server = await peer(t, 'sdk_http_server.mjs', [MODULES, answers, sessions]);
    const srv = await start(t);
    await addApp(srv, { name: 'remote', mcpUrl: server.url('/mcp') });
    const listed = await tools(srv);
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(listed.json.tools.remote.map((x) => x.name), ['add']);
    assert.equal(listed.json.tools.remote[0].description, 'Adds two numbers');
    assert.equal(listed.json.tools.remote[0].inputSchema.type, 'object');
    assert.deepEqual(await waits(srv), []);
    assert.equal((await apiOk(srv, 200, 'GET', '/api/status')).engines.mcp, true);
    const row = (await apps(srv))[0];
    assert.equal(row.connected, true);
    assert.deepEqual(row.serverInfo, { name: `sdk-${answers}-${sessions}`, version: '1.0.0' });

    const call = api(srv, 'POST', `/api/bots/${BOT}/tools/call`, { app: 'remote', tool: 'add', arguments: { a: 2, b: 3 } });
    const ask = await waitRequest(srv, (r) => r.tool === 'add', 'the tool-call approval');
    await resolve(srv, ask.requestId, 'allow');
    const result = await call;
    assert.equal(result.status, 200, result.text);
    assert.deepEqual(result.json, { content: [{ type: 'text', text: '5' }] });

    await apiOk(srv, 200, 'DELETE', `/api/bots/${BOT}/apps/remote`);
    if (sessions === 'session') {
      await waitFor(() => /DELETE [0-9a-f-]{36}/.test(server.output()), 'the session to be deleted');
      assert.equal(server.output().match(/DELETE /g).length, 1);
    } else {
      assert.equal(/DELETE/.test(server.output()), false, 'no session, nothing to delete');
    }
  });
}

test('an answer nested too deep to read fails its call at once, over stdio and over HTTP', async (t) => {
  const srv = await start(t);
  const script = path.join(here, 'deep_server.mjs');
  const tooDeep = 'failed to decode response: invalid JSON: JSON nested deeper than 512 levels';
  // Far less than the waits the calls would otherwise run into (the 40 s
  // of a connect, the 30 s of an HTTP exchange).
  const promptly = 5_000;

  // The handshake: listing allows each launch (the background connect's,
  // and its own) and finds the app not connected, with the reason logged.
  await addApp(srv, { name: 'deepinit', command: 'node', args: [script, 'stdio', 'initialize'] });
  const listed = await allowLaunches(srv, 'deepinit', tools(srv), 'the listing of an app whose handshake is too deep to read',
    2 * promptly);
  assert.equal(listed.status, 200, listed.text);
  assert.equal(listed.json.tools.deepinit, undefined);
  const want = `[mcp] Warning: failed to connect to app deepinit for bot ${BOT}: failed to initialize mcp app deepinit: initialize handshake failed: ${tooDeep}`;
  assert.ok(srv.proc.logLines().includes(want), srv.proc.logLines().filter((l) => l.startsWith('[mcp]')).join('\n'));
  await apiOk(srv, 200, 'DELETE', `/api/bots/${BOT}/apps/deepinit`);

  // A tool call, over each transport.
  const remote = await peer(t, 'deep_server.mjs', ['http', 'tools/call']);
  const cases = [
    { name: 'deepstdio', app: { name: 'deepstdio', command: 'node', args: [script, 'stdio', 'tools/call'] } },
    { name: 'deephttp', app: { name: 'deephttp', mcpUrl: remote.url('/mcp') } },
  ];
  for (const c of cases) {
    await addApp(srv, c.app);
    const listed = c.app.command ? await allowLaunches(srv, c.name, tools(srv), `the listing of ${c.name}`) : await tools(srv);
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(listed.json.tools[c.name].map((x) => x.name), ['deep_tool'], c.name);

    const call = api(srv, 'POST', `/api/bots/${BOT}/tools/call`, { app: c.name, tool: 'deep_tool', arguments: {} });
    const approval = await waitRequest(srv, (r) => r.tool === 'deep_tool', `the call of ${c.name}`);
    await resolve(srv, approval.requestId, 'allow');
    let timer;
    const result = await Promise.race([
      call,
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${c.name}: no answer`)), scaled(promptly)))),
    ]).finally(() => clearTimeout(timer));
    assert.notEqual(result.status, 200, result.text);
    assert.ok(result.json.error.endsWith(`tools/call "deep_tool" failed: ${tooDeep}`), `${c.name}: ${result.text}`);
    await apiOk(srv, 200, 'DELETE', `/api/bots/${BOT}/apps/${c.name}`);
  }
});

test('refused commands and destinations leave the app not connected, each with its log line', async (t) => {
  const scripted = await peer(t, 'scripted_server.mjs');
  const srv = await start(t);
  const cases = [
    { app: { name: 'shell', command: '/bin/BASH', args: ['-c', 'true'] },
      error: 'command is not in permitted MCP server commands allowlist: "/bin/BASH" (permitted: npx, node, python, python3, uvx, docker)' },
    { app: { name: 'nodeexe', command: 'C:\\tools\\node.exe' },
      error: 'command is not in permitted MCP server commands allowlist: "C:\\\\tools\\\\node.exe" (permitted: npx, node, python, python3, uvx, docker)' },
    { app: { name: 'ftp', mcpUrl: 'ftp://127.0.0.1/mcp' }, error: 'mcp http destination is not permitted: scheme "ftp"' },
    { app: { name: 'meta', mcpUrl: 'http://metadata/computeMetadata/v1' }, error: 'mcp http destination is not permitted: host "metadata"' },
    { app: { name: 'linklocal', mcpUrl: 'http://169.254.169.254/latest' }, error: 'mcp http destination is not permitted: address 169.254.169.254' },
    { app: { name: 'redirect', mcpUrl: scripted.url('/redirect') },
      error: 'failed to initialize mcp app redirect: initialize handshake failed: mcp http server returned status 307: temporarily elsewhere' },
    { app: { name: 'auth', mcpUrl: scripted.url('/auth') },
      error: 'failed to initialize mcp app auth: initialize handshake failed: mcp server requires authorization (401)' },
    { app: { name: 'stringid', mcpUrl: scripted.url('/string-id') },
      error: 'failed to initialize mcp app stringid: initialize handshake failed: mcp event stream ended without a response' },
    { app: { name: 'long', mcpUrl: scripted.url('/long') },
      error: 'failed to initialize mcp app long: initialize handshake failed: reading mcp event stream: mcp event stream exceeds 16777216 bytes' },
  ];
  for (const c of cases) await addApp(srv, c.app);
  await addApp(srv, { name: 'split', mcpUrl: scripted.url('/split') });

  const listed = await tools(srv);
  assert.equal(listed.status, 200, listed.text);
  assert.deepEqual(listed.json.tools, {
    split: [{ name: 'split_tool', description: 'Arrived over two data lines', inputSchema: { type: 'object' } }],
  });
  const lines = srv.proc.logLines();
  for (const c of cases) {
    const want = `[mcp] Warning: failed to connect to app ${c.app.name} for bot ${BOT}: ${c.error}`;
    assert.ok(lines.includes(want), `${c.app.name}: ${want}\n${lines.filter((l) => l.startsWith('[mcp]')).join('\n')}`);
  }
  const rows = await apps(srv);
  for (const row of rows) assert.equal(row.connected, row.name === 'split', row.name);
  assert.deepEqual(await waits(srv), [], 'a refused command is never put to the operator');
});

// Start-up as the operator sees it: the log lines, the token file, the
// workspace the program settles on, and the window it opens.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { answer, startChatServer } from './chat_server.mjs';
import {
  OPERATOR,
  apiOk,
  authed,
  frameStream,
  isEvent,
  launch,
  request,
  sandbox,
  start,
  startWithLaunchCode,
  waitFor,
  waitListening,
} from './harness.mjs';

const TOKEN = /^torvex_tok_[0-9a-f]{48}$/;
// With no endpoint and no key named, the default driver says where it would post.
const DEFAULT_DRIVER_LINE =
  '[torvex-ide] Driver: llm, Chat Completions at https://api.x.ai/v1/chat/completions, sending no API key';

test('start-up logs exactly its lines, in order, with a token file', async (t) => {
  const srv = await start(t);
  assert.deepEqual(srv.proc.logLines(), [
    `[torvex-ide] Signed in as ${OPERATOR}`,
    DEFAULT_DRIVER_LINE,
    `[torvex-ide] Workspace: ${srv.workspace}`,
    `[torvex-ide] Listening: http://127.0.0.1:${srv.port}`,
    `[torvex-ide] Session token: saved to ${srv.tokenFile} (0600, never logged)`,
  ]);
  for (const line of srv.proc.rawStderrLines()) {
    assert.match(line, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \[torvex-ide\] /);
  }
  assert.ok(srv.port > 0);
  const status = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
  assert.equal(status.status, 200, 'the logged port is the one listening');
});

test('start-up without a token file keeps the token in memory and says so', async (t) => {
  const srv = await start(t, { tokenFile: null });
  assert.deepEqual(srv.proc.logLines(), [
    `[torvex-ide] Signed in as ${OPERATOR}`,
    DEFAULT_DRIVER_LINE,
    `[torvex-ide] Workspace: ${srv.workspace}`,
    `[torvex-ide] Listening: http://127.0.0.1:${srv.port}`,
    '[torvex-ide] Session token: in memory only; the window signs in with a one-time launch code (-token-file to save it for scripts)',
  ]);
  assert.deepEqual(fs.readdirSync(srv.box.configHome), [], 'nothing written to the configuration folder');
});

test('the token file holds the 59-character token and a line break, mode 0600', async (t) => {
  const box = sandbox(t);
  const tokenFile = path.join(box.root, 'fresh', 'nested', 'token');
  const srv = await start(t, { box, tokenFile });
  const text = fs.readFileSync(tokenFile, 'utf8');
  assert.match(text, /^torvex_tok_[0-9a-f]{48}\n$/);
  assert.equal(text.length, 60);
  assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.join(box.root, 'fresh')).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(box.root, 'fresh', 'nested')).mode & 0o777, 0o700);
  assert.ok(!srv.proc.stderr.includes(srv.token), 'the token is never logged');
  assert.ok(!srv.proc.stderr.includes(srv.token.slice('torvex_tok_'.length)), 'not even its digits');
});

test('the token file replaces a link at its path instead of writing through it', async (t) => {
  const box = sandbox(t);
  const target = path.join(box.root, 'precious');
  fs.writeFileSync(target, 'keep me\n');
  const tokenFile = path.join(box.root, 'token');
  fs.symlinkSync(target, tokenFile);
  const srv = await start(t, { box, tokenFile });
  assert.equal(fs.readFileSync(target, 'utf8'), 'keep me\n');
  assert.ok(fs.lstatSync(tokenFile).isFile(), 'a regular file now');
  assert.equal(fs.readFileSync(tokenFile, 'utf8'), `${srv.token}\n`);
});

test('every start makes a new token; the old one stops working', async (t) => {
  const box = sandbox(t);
  const first = await start(t, { box });
  await first.proc.kill();
  const second = await start(t, { box });
  assert.match(first.token, TOKEN);
  assert.match(second.token, TOKEN);
  assert.notEqual(first.token, second.token);
  const stale = await request(second.port, { path: '/api/status', headers: authed(first.token) });
  assert.equal(stale.status, 401);
});

test('a stale session-token file of an older build is removed and reported', async (t) => {
  const box = sandbox(t);
  const legacy = path.join(box.configHome, 'code-torvex', 'session-token');
  fs.mkdirSync(path.dirname(legacy), { recursive: true });
  fs.writeFileSync(legacy, 'torvex_tok_old\n');
  const srv = await start(t, { box });
  assert.equal(fs.existsSync(legacy), false);
  assert.deepEqual(srv.proc.logLines(), [
    `[torvex-ide] Signed in as ${OPERATOR}`,
    DEFAULT_DRIVER_LINE,
    `[ide] removed a stale session-token file from an older build: ${legacy}`,
    `[torvex-ide] Workspace: ${srv.workspace}`,
    `[torvex-ide] Listening: http://127.0.0.1:${srv.port}`,
    `[torvex-ide] Session token: saved to ${srv.tokenFile} (0600, never logged)`,
  ]);
});

test('a token file at the legacy path is kept and written, not reported as stale', async (t) => {
  const box = sandbox(t);
  const legacy = path.join(box.configHome, 'code-torvex', 'session-token');
  fs.mkdirSync(path.dirname(legacy), { recursive: true });
  fs.writeFileSync(legacy, 'torvex_tok_old\n');
  const srv = await start(t, { box, tokenFile: legacy });
  assert.equal(fs.readFileSync(legacy, 'utf8'), `${srv.token}\n`);
  assert.ok(!srv.proc.stderr.includes('removed a stale'), srv.proc.stderr);
});

test('a token file that cannot be written ends start-up with status 1', async (t) => {
  const box = sandbox(t);
  const blocker = path.join(box.root, 'file');
  fs.writeFileSync(blocker, '');
  const proc = launch(t, ['-port', '0', '-no-open', '-workspace', box.root, '-token-file', path.join(blocker, 'token')], {
    box,
  });
  const exit = await proc.waitExit();
  assert.equal(exit.code, 1, proc.stderr);
  assert.match(proc.logLines().at(-1), /^\[ide\] cannot write the session token file: .+/);
  assert.ok(!proc.stderr.includes('Listening'));
});

test('the display name comes from -user, then TORVEX_USER, trimmed', async (t) => {
  const cases = [
    { args: ['-user', '  Ada Lovelace  '], env: {}, want: 'Ada Lovelace' },
    { args: [], env: { TORVEX_USER: '  Grace Hopper ' }, want: 'Grace Hopper' },
    { args: ['-user', '   '], env: { TORVEX_USER: 'From Env' }, want: 'From Env' },
  ];
  for (const c of cases) {
    const srv = await start(t, { args: c.args, env: c.env });
    assert.equal(srv.proc.logLines()[0], `[torvex-ide] Signed in as ${c.want}`);
    const me = await request(srv.port, { path: '/api/me', headers: authed(srv.token) });
    assert.equal(me.body, `${JSON.stringify({ actor: c.want, user: c.want })}\n`);
    await srv.proc.kill();
  }
});

test('the workspace is resolved from the flag, the first argument or the working directory', async (t) => {
  const box = sandbox(t);
  const a = path.join(box.root, 'alpha');
  const b = path.join(box.root, 'beta');
  const windows = path.join(box.root, 'Windows');
  for (const d of [a, b, path.join(a, 'sub'), windows]) fs.mkdirSync(d, { recursive: true });
  const cases = [
    { name: 'flag', args: ['-workspace', a], cwd: b, want: a },
    { name: 'relative flag', args: ['-workspace', 'sub'], cwd: a, want: path.join(a, 'sub') },
    { name: 'unclean flag', args: ['-workspace', `${b}/../alpha/./`], cwd: box.root, want: a },
    { name: 'positional', args: [b], cwd: a, want: b },
    { name: 'positional with blanks', args: [`  ${b}  `], cwd: a, want: b },
    { name: 'blank positional', args: ['   '], cwd: a, want: a },
    { name: 'working directory', args: [], cwd: b, want: b },
    { name: 'root is a launcher default', args: [], cwd: '/', want: box.home },
    { name: 'a windows folder is a launcher default', args: [], cwd: windows, want: box.home },
    { name: 'explicit empty flag skips the launcher test', args: ['-workspace', ''], cwd: '/', want: '/' },
  ];
  for (const c of cases) {
    const proc = launch(t, ['-port', '0', '-no-open', ...c.args], { box, cwd: c.cwd });
    await waitListening(proc);
    assert.ok(proc.logLines().includes(`[torvex-ide] Workspace: ${c.want}`), `${c.name}: ${proc.stderr}`);
    await proc.kill();
  }
});

test('the flags after a workspace given by itself are taken, none dropped', async (t) => {
  const box = sandbox(t);
  const ws = path.join(box.root, 'ws');
  fs.mkdirSync(ws);
  const proc = launch(t, [ws, '-port', '0', '-no-open', '-driver', 'echo'], { box });
  await waitListening(proc);
  const lines = proc.logLines();
  assert.ok(lines.includes(`[torvex-ide] Workspace: ${ws}`), proc.stderr);
  assert.ok(lines.includes('[torvex-ide] Driver: echo'), proc.stderr);
  assert.equal(fs.existsSync(box.browser.args), false, 'no window was opened');
});

test('the window opens a private launch page; no argument carries the code or the token', async (t) => {
  const srv = await startWithLaunchCode(t);
  assert.equal(srv.call.program, path.join(srv.box.browser.bin, 'chromium'));
  const folder = path.join(srv.box.configHome, 'code-torvex', 'launch');
  assert.equal(path.dirname(srv.pagePath), folder);
  assert.match(path.basename(srv.pagePath), /^launch-[0-9a-f]{16}\.html$/);
  assert.deepEqual(srv.call.args, [`--app=${pathToFileURL(srv.pagePath)}`, '--new-window']);
  // Every local user can read a process's arguments; the page only the
  // operator.
  for (const arg of [srv.call.program, ...srv.call.args]) {
    assert.ok(!arg.includes(srv.code), `the launch code is in an argument: ${arg}`);
    assert.ok(!arg.includes(srv.token), `the token is in an argument: ${arg}`);
  }
  assert.equal(fs.statSync(srv.pagePath).mode & 0o777, 0o600);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  assert.equal(srv.url, `http://127.0.0.1:${srv.port}/#c=${srv.code}`);
  assert.match(srv.code, /^[0-9a-f]{64}$/);
  assert.ok(srv.page.includes(`location.replace(${JSON.stringify(srv.url)})`), srv.page);
  assert.ok(!srv.page.includes(srv.token), 'the page carries the code, never the token');
  assert.ok(!srv.proc.stderr.includes(srv.code), 'the launch code is never logged');
  assert.ok(!srv.proc.stderr.includes(srv.token), 'the token is never logged');
});

test('the launch page goes with its code: once redeemed, and at exit', async (t) => {
  const exchange = (srv) =>
    request(srv.port, {
      method: 'POST',
      path: '/api/session/launch',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code: srv.code }),
    });
  {
    const srv = await startWithLaunchCode(t);
    assert.ok(fs.existsSync(srv.pagePath), 'the page waits for the window');
    const first = await exchange(srv);
    assert.equal(first.status, 200, first.body);
    assert.equal(JSON.parse(first.body).token, srv.token);
    assert.equal(fs.existsSync(srv.pagePath), false, 'redeemed: the page is gone');
    assert.equal((await exchange(srv)).status, 401, 'the code stays single-use');
  }
  {
    const srv = await startWithLaunchCode(t);
    srv.proc.signal('SIGTERM');
    assert.equal((await srv.proc.waitExit()).code, 0);
    assert.equal(fs.existsSync(srv.pagePath), false, 'never redeemed: the page goes at exit');
  }
});

test('launch pages of ended runs go at start; a running one keeps its own', async (t) => {
  const box = sandbox(t);
  const folder = path.join(box.configHome, 'code-torvex', 'launch');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  // What a killed run left: its page and the temporary of an interrupted write.
  const stale = ['launch-00000000deadbeef.html', 'launch-00000000feedface.html.tmp'].map((n) => path.join(folder, n));
  const dead = '<meta http-equiv="refresh" content="0;url=http://127.0.0.1:1/#c=00">';
  for (const f of stale) fs.writeFileSync(f, dead, { mode: 0o600 });
  const other = path.join(folder, 'notes.txt');
  fs.writeFileSync(other, 'not a page');

  const running = await startWithLaunchCode(t, { box });
  for (const f of stale) assert.equal(fs.existsSync(f), false, `${f} was left`);
  assert.ok(fs.existsSync(other), 'a file the program did not make stays');

  // A second run over the same folders while the first still waits for its window.
  const second = launch(t, ['-port', '0', '-no-open', '-workspace', running.workspace], { box });
  await waitListening(second);
  assert.ok(fs.existsSync(running.pagePath), "the running program's page stays");
});

test('-no-open starts no window', async (t) => {
  const srv = await start(t);
  srv.proc.signal('SIGTERM');
  const exit = await srv.proc.waitExit();
  assert.equal(exit.code, 0);
  assert.equal(fs.existsSync(srv.box.browser.args), false, 'the fake browser was not started');
});

test('a window that cannot start leaves the server running', async (t) => {
  // No browser and no opener anywhere on PATH.
  const box = sandbox(t);
  fs.rmSync(path.join(box.browser.bin, 'chromium'));
  const empty = path.join(box.root, 'empty');
  fs.mkdirSync(empty);
  const srv = await start(t, { box, open: true, env: { PATH: empty } });
  const status = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
  assert.equal(status.status, 200);
  assert.equal(srv.proc.exit, null);
});

test('a launch page that cannot be written opens no window, says why and leaves the server running', async (t) => {
  const box = sandbox(t);
  // The configuration folder is a file: no folder for the page can be made.
  const configHome = path.join(box.root, 'config-file');
  fs.writeFileSync(configHome, '');
  const srv = await start(t, { box: { ...box, configHome }, open: true });
  const line = await waitFor(
    () => srv.proc.logLines().find((l) => l.startsWith('[ide] cannot open the window: ')),
    'the line that says why no window opened',
  );
  assert.equal(line, `[ide] cannot open the window: mkdir ${configHome}: not a directory`);
  assert.equal(fs.existsSync(srv.box.browser.args), false, 'no window was started');
  const status = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
  assert.equal(status.status, 200);
  assert.equal(srv.proc.exit, null);
});

test('-driver llm runs the Chat Completions driver, and the studio shows it (a name the program does not know is refused)', async (t) => {
  const chat = await startChatServer(t);
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url] });
  const info = await apiOk(srv, 200, 'GET', '/api/studio/info');
  assert.equal(info.driver, 'llm');
  assert.equal(info.model.provider, 'llm');

  const events = await frameStream(t, srv);
  chat.script(answer('From the endpoint.'));
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content: 'hello' });
  const done = await events.waitFrame(isEvent('turn.completed', 'th_ide_main'), 'the end of the turn', 15_000);
  assert.equal(done.event.ok, true, JSON.stringify(done.event));
  assert.equal(chat.requests.length, 1, 'the turn went to the Chat Completions endpoint');
});

// The window's terminals against the real binary, with a real websocket
// client: a one-time ticket from the API, the upgrade, typed input, the
// shell's output, resizes, the exit status, and nothing of the session left
// once its connection is gone.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { api, apiOk, assertServing, deeplyNested, request, start, waitFor } from '../blackbox/harness.mjs';

const MODULES = process.env.TERMPEER_MODULES;
if (!MODULES) throw new Error('TERMPEER_MODULES is not set: run tests/termpeer/run.sh');
const WebSocket = createRequire(path.join(MODULES, 'x.js'))('ws');

const TICKET = /^[0-9a-f]{48}$/;

async function ticket(srv) {
  const body = await apiOk(srv, 200, 'POST', '/api/studio/term/ticket');
  assert.match(body.ticket, TICKET);
  return body.ticket;
}

// connect opens /ws/term. Answers {ws, output() (the text of every "o"
// frame so far), waitOutput(re), exit (a promise of the "x" frame's code),
// closed (a promise of {code, reason}), send(frame)} once upgraded, or
// {refused: {status, body}} when the upgrade was answered otherwise.
function connect(srv, { tkt, query = '', origin = `http://127.0.0.1:${srv.port}` } = {}) {
  const url = `ws://127.0.0.1:${srv.port}/ws/term?ticket=${tkt}${query}`;
  const ws = new WebSocket(url, origin === null ? {} : { origin });
  let text = '';
  const frames = [];
  let exitResolve;
  const exit = new Promise((resolve) => (exitResolve = resolve));
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  ws.on('message', (data, isBinary) => {
    assert.equal(isBinary, false, 'frames to the window are text');
    const f = JSON.parse(data.toString());
    frames.push(f);
    assert.equal(Object.keys(f).length, 1, `one member: ${data}`);
    if ('o' in f) text += f.o;
    if ('x' in f) exitResolve(f.x);
  });
  const term = {
    ws,
    frames,
    exit,
    closed,
    output: () => text,
    waitOutput: (re, what = String(re)) => waitFor(() => re.test(text), `${what} in ${JSON.stringify(text.slice(-400))}`),
    send: (frame) => ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame)),
    type: (d) => ws.send(JSON.stringify({ t: 'i', d })),
  };
  return new Promise((resolve, reject) => {
    ws.on('open', () => resolve(term));
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ refused: { status: res.statusCode, body } }));
    });
    ws.on('error', (err) => reject(err));
  });
}

// liveInSession lists the processes of session sid that are not zombies
// (the sandbox reaps orphans slowly).
function liveInSession(sid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[3]) === sid && fields[0] !== 'Z' && fields[0] !== 'X') out.push(Number(name));
  }
  return out;
}

// shellPid asks the shell for its pid; the quotes keep the echoed command
// line from matching.
async function shellPid(term) {
  term.type('echo "pi""d:$$:"\r');
  await term.waitOutput(/pid:\d+:/);
  return Number(/pid:(\d+):/.exec(term.output())[1]);
}

// startJobs starts two background jobs in the session, one deaf to the
// hang-up, and answers the session's live processes.
async function startJobs(term, sid) {
  term.type('sleep 300 & nohup sleep 301 >/dev/null 2>&1 & echo "jo""bs:started"\r');
  await term.waitOutput(/jobs:started/);
  return waitFor(() => {
    const live = liveInSession(sid);
    return live.length >= 3 && live;
  }, 'the shell and its two jobs');
}

test('a ticket admits one terminal: input, output, resize, split characters, exit status', async (t) => {
  const srv = await start(t, { env: { TORVEX_SESSION_TOKEN: 'not-for-the-shell' } });
  const tkt = await ticket(srv);
  const term = await connect(srv, { tkt, query: '&cols=100&rows=40' });

  term.type('stty size; pwd; echo "env:$TERM:$COLORTERM:$TORVEX_IDE:${TORVEX_SESSION_TOKEN:-scrubbed}"\r');
  await term.waitOutput(/40 100/, 'the size of the upgrade');
  await term.waitOutput(/env:xterm-256color:truecolor:1:scrubbed/);
  assert.match(term.output(), new RegExp(fs.realpathSync(srv.workspace).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 'started in the workspace');

  term.send({ t: 'r', c: 90, r: 25 });
  term.type('stty size\r');
  await term.waitOutput(/25 90/, 'the size after the resize');

  // Frames that are no input or resize are ignored and the session goes on.
  term.send({ t: 'ii', d: 'echo "ign""ored"\r' });
  term.send({ t: 'r', c: 0, r: 40 });
  term.send('not json');
  term.type('stty size; echo "sti""ll:alive"\r');
  await term.waitOutput(/still:alive/);
  assert.doesNotMatch(term.output(), /ignored/);
  assert.equal(term.output().match(/25 90/g).length, 2, 'the size is unchanged');

  // "é" is C3 A9: its two bytes leave the terminal in two reads.
  term.type("printf 'A\\303'; sleep 0.3; printf '\\251B\\n'\r");
  await term.waitOutput(/AéB/, 'the character whole');
  assert.doesNotMatch(term.output(), /\uFFFD/);

  const sid = await shellPid(term);
  term.type('exit 3\r');
  assert.equal(await term.exit, 3);
  assert.deepEqual(await term.closed, { code: 1000, reason: 'exited' });
  assert.deepEqual(term.frames.at(-1), { x: 3 }, 'the exit frame comes last');
  await waitFor(() => liveInSession(sid).length === 0, 'the session gone');
});

test('a spent, expired, unknown or missing ticket is refused with 401', async (t) => {
  const srv = await start(t, { env: { TORVEX_TERM_TICKET_MS: '1000' } });
  const refused = { status: 401, body: 'invalid or expired terminal ticket\n' };

  const tkt = await ticket(srv);
  const term = await connect(srv, { tkt });
  assert.equal(term.refused, undefined);
  assert.deepEqual((await connect(srv, { tkt })).refused, refused, 'reused');
  term.ws.terminate();

  const old = await ticket(srv);
  const mintedAt = Date.now();
  await waitFor(() => Date.now() - mintedAt > 1100, 'the ticket to expire');
  assert.deepEqual((await connect(srv, { tkt: old })).refused, refused, 'expired');

  assert.deepEqual((await connect(srv, { tkt: 'f'.repeat(48) })).refused, refused, 'unknown');
  assert.deepEqual((await connect(srv, { tkt: '' })).refused, refused, 'missing');

  // The ticket is minted only through the authenticated API.
  const anon = await request(srv.port, { method: 'POST', path: '/api/studio/term/ticket' });
  assert.equal(anon.status, 401);
});

test('a foreign origin is refused with 403 and leaves the ticket to its window', async (t) => {
  const srv = await start(t);
  const tkt = await ticket(srv);
  const foreign = await connect(srv, { tkt, origin: 'http://evil.example' });
  assert.equal(foreign.refused?.status, 403);
  const own = await connect(srv, { tkt });
  assert.equal(own.refused, undefined, 'the ticket still opens its terminal');
  own.ws.close();
  await own.closed;
  assert.deepEqual((await connect(srv, { tkt })).refused?.status, 401, 'and is spent then');

  // No Origin at all, or localhost on any port, is admitted.
  for (const origin of [null, 'http://localhost:5173']) {
    const term = await connect(srv, { tkt: await ticket(srv), origin });
    assert.equal(term.refused, undefined, String(origin));
    term.ws.close();
    await term.closed;
  }
});

test('a message nested too deep is ignored: the terminal and the program go on', async (t) => {
  const srv = await start(t);
  const term = await connect(srv, { tkt: await ticket(srv) });
  // An input frame that would be typed, were it read whole.
  const input = JSON.stringify({ t: 'i', d: 'echo "ty""ped"\r' });
  term.send(`${input.slice(0, -1)},"x":${deeplyNested()}}`);
  term.send(deeplyNested());
  term.type('echo "sti""ll:alive"\r');
  await term.waitOutput(/still:alive/);
  assert.doesNotMatch(term.output(), /typed/);
  await assertServing(srv, 'after the deep messages');
  term.ws.close();
  await term.closed;
});

test('sizes that are no positive numbers start a terminal of 120 x 30', async (t) => {
  const srv = await start(t);
  const term = await connect(srv, { tkt: await ticket(srv), query: '&cols=abc&rows=-3' });
  term.type('stty size\r');
  await term.waitOutput(/30 120/);
  term.ws.close();
  await term.closed;
});

test('closing the socket, or a message over 1 MiB, ends every process of the session', async (t) => {
  const srv = await start(t);
  const ends = {
    close: (ws) => ws.close(),
    terminate: (ws) => ws.terminate(),
    'an oversized message': (ws) => ws.send(JSON.stringify({ t: 'i', d: 'x'.repeat(1 << 20) })),
  };
  for (const [how, end] of Object.entries(ends)) {
    const term = await connect(srv, { tkt: await ticket(srv) });
    const sid = await shellPid(term);
    await startJobs(term, sid);
    end(term.ws);
    const closed = await term.closed;
    if (how === 'an oversized message') assert.equal(closed.code, 1009, 'too big');
    await waitFor(() => liveInSession(sid).length === 0, `no process of the session after ${how}`);
  }
});

test('stopping the program closes every terminal with 1001 and ends its session', async (t) => {
  const srv = await start(t);
  const term = await connect(srv, { tkt: await ticket(srv) });
  const sid = await shellPid(term);
  await startJobs(term, sid);
  srv.proc.signal('SIGTERM');
  assert.equal((await term.closed).code, 1001);
  const exit = await srv.proc.waitExit();
  assert.equal(exit.code, 0, srv.proc.stderr);
  await waitFor(() => liveInSession(sid).length === 0, 'no process of the session');
});

test('a request that is no websocket upgrade is answered 400', async (t) => {
  const srv = await start(t);
  const res = await request(srv.port, { path: `/ws/term?ticket=${await ticket(srv)}` });
  assert.equal(res.status, 400);
  const status = await api(srv, 'GET', '/api/studio/info');
  assert.equal(status.status, 200, 'the server serves on');
});

test('a shell that cannot start is reported in one output frame, then the connection drops', async (t) => {
  const srv = await start(t);
  const tkt = await ticket(srv);
  fs.rmSync(srv.workspace, { recursive: true, force: true });
  const term = await connect(srv, { tkt });
  const closed = await term.closed;
  assert.equal(closed.code, 1006, 'dropped without a close frame');
  assert.equal(term.frames.length, 1, JSON.stringify(term.frames));
  assert.match(term.output(), /^failed to start the terminal: invalid cwd: lstat .*workspace: no such file or directory\r\n$/);
});

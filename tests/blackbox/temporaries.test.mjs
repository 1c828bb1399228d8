// Interrupted writes: the program is killed (SIGKILL) the moment a write's
// temporary appears, during large writes of each kind (an editor save, a
// workspace write the operator approved, an agent's write_file, the
// settings, the auto-approve mode's state), until a kill leaves one, and
// during the token file's write, which the test build holds with its
// temporary in place. Then: at most one temporary per target, none after the next
// write of that target, none in the state folders after a restart, and
// none in the workspace for "stage all" to commit.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { answer, startChatServer, toolCalls } from './chat_server.mjs';
import { api, apiOk, frameStream, isEvent, launch, sandbox, scaled, start, waitFor, waitListening } from './harness.mjs';

// How many runs a kind may take to be caught between its temporary's
// creation and its rename.
const ATTEMPTS = 30;

const TEMP = /(^\..+\.torvex-write\.tmp$)|(^\.torvex-write-\d+\.tmp$)|(\.tmp$)/;

// killOnTemp watches dirs from a thread of its own, which does nothing but
// list them, and kills pid the moment a name that re matches appears there.
// Answers {killed: Promise<name or null (the deadline passed)>, stop()}.
function killOnTemp(pid, dirs, re, timeoutMs) {
  const stopFlag = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(
    `
    const { workerData, parentPort } = require('node:worker_threads');
    const fs = require('node:fs');
    const { pid, dirs, source, deadline, stopFlag } = workerData;
    const re = new RegExp(source);
    let hit = null;
    while (hit === null && Date.now() < deadline && Atomics.load(stopFlag, 0) === 0) {
      for (const d of dirs) {
        let names = [];
        try { names = fs.readdirSync(d); } catch {}
        const found = names.find((n) => re.test(n));
        if (found) { hit = found; try { process.kill(pid, 'SIGKILL'); } catch {} break; }
      }
    }
    parentPort.postMessage(hit);
    `,
    { eval: true, workerData: { pid, dirs, source: re.source, deadline: Date.now() + timeoutMs, stopFlag } },
  );
  const killed = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { killed, stop: () => Atomics.store(stopFlag, 0, 1) };
}

const temps = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => TEMP.test(n)) : []);

const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8' });

// A sandbox kept over every run of one kind: the same workspace (a git
// repository), HOME, configuration folder and token file.
function setting(t) {
  const box = sandbox(t);
  const workspace = path.join(box.root, 'workspace');
  fs.mkdirSync(path.join(workspace, 'big'), { recursive: true });
  git(workspace, 'init', '-q');
  fs.writeFileSync(path.join(workspace, 'README.md'), 'readme\n');
  fs.writeFileSync(path.join(workspace, 'big', 'notes.txt'), 'the operator\'s\n');
  const stateDir = path.join(box.configHome, 'code-torvex');
  return { box, workspace, stateDir, tokenFile: path.join(box.root, 'token') };
}

// The kinds. Each names the folder and the name of its target's temporary,
// and drives writes of the target in a running program (srv) until stop()
// says the program is gone.
const big = (n, c) => c.repeat(n);
const KINDS = [
  {
    name: 'editor save',
    folder: (s) => path.join(s.workspace, 'big'),
    temp: '.save.txt.torvex-write.tmp',
    workspaceFile: true,
    async drive(srv, running) {
      // Three saves of one file at once: each still has one temporary.
      for (let i = 0; running(); i++) {
        await Promise.all([0, 1, 2].map((k) =>
          api(srv, 'PUT', '/api/studio/file', { path: 'big/save.txt', content: big(3 << 20, 'abc'[k]) }).catch(() => {})));
      }
    },
    next: (srv) => apiOk(srv, 200, 'PUT', '/api/studio/file', { path: 'big/save.txt', content: 'saved\n' }),
  },
  {
    name: 'workspace write',
    folder: (s) => path.join(s.workspace, 'big'),
    temp: '.ws.txt.torvex-write.tmp',
    workspaceFile: true,
    async drive(srv, running) {
      const events = await frameStream({ after: (fn) => srv.cleanups.push(fn) }, srv);
      for (let i = 0; running(); i++) {
        const from = events.frames().length;
        const pending = api(srv, 'PUT', '/api/workspace/file', { botId: 'bot_torvex_ide', path: 'big/ws.txt', content: big(2 << 20, 'wx'[i % 2]) });
        const opened = await nextFrame(events, isEvent('request.opened'), from, running);
        if (!opened) break;
        await api(srv, 'POST', `/api/waits/${opened.frame.event.request.requestId}/resolve`, { behavior: 'allow' }).catch(() => {});
        await pending.catch(() => {});
      }
    },
    async next(srv) {
      const events = await frameStream({ after: (fn) => srv.cleanups.push(fn) }, srv);
      const pending = api(srv, 'PUT', '/api/workspace/file', { botId: 'bot_torvex_ide', path: 'big/ws.txt', content: 'written\n' });
      const opened = await events.waitFrame(isEvent('request.opened'), 'the write to ask');
      await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
      assert.equal((await pending).status, 200);
    },
  },
  {
    name: 'agent write',
    folder: (s) => path.join(s.workspace, 'big'),
    temp: '.agent.txt.torvex-write.tmp',
    workspaceFile: true,
    llm: true,
    async drive(srv, running) {
      await agentWrites(srv, running, big(3 << 20, 'p'));
    },
    next: (srv) => agentWrites(srv, () => true, 'agent\n', 1),
  },
  {
    name: 'settings',
    folder: (s) => s.stateDir,
    temp: 'settings.json.tmp',
    async drive(srv, running) {
      for (let i = 0; running(); i++) {
        await Promise.all(['quiet', 'off', 'present'].map((torvex) =>
          api(srv, 'PUT', '/api/studio/settings', { torvex }).catch(() => {})));
      }
    },
    next: (srv) => apiOk(srv, 200, 'PUT', '/api/studio/settings', { torvex: 'quiet' }),
  },
  {
    name: 'auto-approve state',
    folder: (s) => s.stateDir,
    temp: /^honeytorvex-[0-9a-f]{8}\.json\.tmp$/,
    async drive(srv, running) {
      while (running()) {
        await api(srv, 'POST', '/api/hunt/start').catch(() => {});
        await api(srv, 'POST', '/api/hunt/stop').catch(() => {});
        await api(srv, 'POST', '/api/hunt/keep').catch(() => {});
      }
    },
    async next(srv) {
      // The batch the kill left, running or ended, is decided: a write.
      await apiOk(srv, 200, 'POST', '/api/hunt/stop');
      if ((await api(srv, 'POST', '/api/hunt/keep')).status !== 200) await apiOk(srv, 200, 'POST', '/api/hunt/start');
    },
  },
  {
    name: 'token file',
    folder: (s) => path.dirname(s.tokenFile),
    temp: 'token.tmp',
    atStart: true,
    // The token file is written at start only: its next write is the next
    // start.
    async next(srv, restart) {
      await srv.proc.kill();
      await restart();
    },
  },
];

// nextFrame waits for the first frame from index from on that pred
// matches and answers {frame, at} (its index), or null as soon as the
// program is gone.
async function nextFrame(events, pred, from, running) {
  const found = await waitFor(() => {
    if (!running()) return 'gone';
    const at = events.frames().findIndex((f, i) => i >= from && pred(f));
    return at < 0 ? null : { frame: events.frames()[at], at };
  }, 'a frame', 15_000).catch(() => 'gone');
  return found === 'gone' ? null : found;
}

// agentWrites has the Chat Completions driver's agent write big/agent.txt
// with write_file in a manual bot (the model asks for the write in every
// reply), each write approved, until running() says stop or n writes were
// approved.
async function agentWrites(srv, running, content, n = Infinity) {
  const events = await frameStream({ after: (fn) => srv.cleanups.push(fn) }, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', {
    name: 'Writer', approvalMode: 'manual', cwd: srv.workspace, model: { model: 'test-model' },
  });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'T' });
  srv.chat.always(toolCalls([{ id: 'call_write', name: 'write_file', arguments: { path: 'big/agent.txt', content } }]));
  const post = () => api(srv, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'write it' });
  const mine = (f) => ['request.opened', 'turn.completed', 'runtime.error'].some((type) => isEvent(type, thread.id)(f));
  let from = events.frames().length;
  if ((await post().catch(() => ({}))).status !== 200) return;
  for (let approved = 0; approved < n && running();) {
    const next = await nextFrame(events, mine, from, running);
    if (!next) return;
    from = next.at + 1;
    if (next.frame.event.type === 'request.opened') {
      await api(srv, 'POST', `/api/waits/${next.frame.event.request.requestId}/resolve`, { behavior: 'allow' }).catch(() => {});
      approved++;
    } else if ((await post().catch(() => ({}))).status !== 200) {
      // A turn that ended (at the round limit) is followed by the next.
      return;
    }
  }
}

// run starts the program in the kind's sandbox; the test's clean-ups of
// one run are kept with it, so that a run killed on purpose ends cleanly.
async function run(t, s, kind, chat) {
  const args = [...(kind.llm ? ['-driver', 'llm', '-llm-url', chat.url] : ['-driver', 'echo']), '-git-email', 'op@example.com'];
  const srv = await start(t, { box: s.box, workspace: s.workspace, tokenFile: s.tokenFile, args });
  srv.cleanups = [];
  srv.chat = chat;
  return srv;
}

const matches = (kind, name) => (typeof kind.temp === 'string' ? name === kind.temp : kind.temp.test(name));

for (const kind of KINDS) {
  test(`a kill during a write (${kind.name}) leaves at most one temporary, which the next write and a restart remove`, { timeout: scaled(240_000) }, async (t) => {
    const s = setting(t);
    const chat = kind.llm ? await startChatServer(t) : null;
    const folder = kind.folder(s);
    // The kind's own temporary, or any the program's writes ever made.
    const ownSource = typeof kind.temp === 'string' ? `^${kind.temp.replace(/[.]/g, '\\.')}$` : kind.temp.source;
    const isTemp = new RegExp(`${ownSource}|torvex-write`);

    // Kill runs until one leaves the temporary.
    let left = null;
    for (let attempt = 0; attempt < ATTEMPTS && left === null; attempt++) {
      let hit = null;
      if (kind.atStart) {
        // The token file is written before the Listening line: the watch
        // starts with the process. Its one line is written faster than the
        // watch sees a name, so the test build holds the write once its
        // temporary exists (TORVEX_TEST_HOLD_WRITE) until the kill.
        fs.rmSync(s.tokenFile, { force: true });
        const proc = launch(t, ['-port', '0', '-workspace', s.workspace, '-no-open', '-token-file', s.tokenFile, '-driver', 'echo'],
          { box: s.box, env: { TORVEX_TEST_HOLD_WRITE: kind.temp } });
        const watch = killOnTemp(proc.child.pid, [folder], isTemp, scaled(10_000));
        await Promise.race([watch.killed, waitListening(proc).catch(() => {})]);
        watch.stop();
        hit = await watch.killed;
        await proc.kill();
      } else {
        const srv = await run(t, s, kind, chat);
        const watch = killOnTemp(srv.proc.child.pid, [folder], isTemp, scaled(20_000));
        let gone = false;
        watch.killed.then(() => (gone = true));
        const driving = kind.drive(srv, () => !gone && srv.proc.exit === null).catch(() => {});
        await Promise.race([driving, watch.killed]);
        watch.stop();
        hit = await watch.killed;
        await srv.proc.kill();
        await driving;
        for (const fn of srv.cleanups) await fn();
      }
      const now = temps(folder);
      t.diagnostic(`attempt ${attempt}: killed on seeing ${hit}, left ${JSON.stringify(now)}`);
      const own = now.filter((n) => matches(kind, n));
      assert.ok(own.length <= 1, `attempt ${attempt}: ${JSON.stringify(now)}`);
      // No other temporary of the program either (the kind writes one target).
      assert.deepEqual(now.filter((n) => !matches(kind, n) && /torvex-write/.test(n)), [], `attempt ${attempt}`);
      if (own.length === 1) left = own[0];
    }
    assert.ok(left !== null, `no kill of ${ATTEMPTS} left a temporary of the ${kind.name}`);
    const leftover = fs.readFileSync(path.join(folder, left));

    // A restart removes it, and nothing of the program lies in the state
    // folders or the workspace. (The restarted program may be writing its
    // state already: a temporary of a live write goes by itself, a
    // leftover stays.)
    const srv = await run(t, s, kind, chat);
    for (const [dir, what] of [[folder, 'the kind\'s folder'], [s.stateDir, 'the state folder'], [path.dirname(s.tokenFile), 'the token file\'s folder']]) {
      await waitFor(() => temps(dir).length === 0, `no temporary in ${what} after the restart: ${JSON.stringify(temps(dir))}`);
    }
    if (kind.workspaceFile) {
      await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { all: true });
      await apiOk(srv, 200, 'POST', '/api/studio/git/commit', { message: 'everything' });
      const committed = git(s.workspace, 'ls-tree', '-r', '--name-only', 'HEAD').split('\n').filter(Boolean);
      assert.ok(committed.includes('big/notes.txt'), JSON.stringify(committed));
      assert.deepEqual(committed.filter((n) => TEMP.test(path.basename(n))), [], 'committed by "stage all"');
    }

    // What the crash left, put back as it was: the target's next write
    // takes its name over and leaves none.
    fs.writeFileSync(path.join(folder, left), leftover);
    await kind.next(srv, () => run(t, s, kind, chat));
    await waitFor(() => temps(folder).length === 0, `no temporary after the next write: ${JSON.stringify(temps(folder))}`);
    for (const fn of srv.cleanups) await fn();
  });
}

// The connection store's leftovers (a sign-in needs a remote authorization
// server): what a kill between the write and the rename leaves, a record's
// "<app>.json.tmp", is removed at start; other files there stay.
test('a restart removes the connection store\'s leftover temporaries and nothing else', async (t) => {
  const s = setting(t);
  const conn = path.join(s.box.configHome, 'code-torvex', 'connections', 'bot_torvex_ide');
  fs.mkdirSync(conn, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(conn, 'jira.json.tmp'), '{"app":"jira","tok');
  fs.writeFileSync(path.join(conn, '.torvex-write-1765970000123456789.tmp'), 'an older build\'s');
  fs.writeFileSync(path.join(conn, 'notes.tmp'), 'not the program\'s');
  fs.writeFileSync(path.join(conn, 'jira.json'), '{}');
  const srv = await start(t, { box: s.box, workspace: s.workspace, tokenFile: s.tokenFile, args: ['-driver', 'echo'] });
  assert.deepEqual(fs.readdirSync(conn).sort(), ['jira.json', 'notes.tmp']);
  assert.ok(srv.proc.logLines().includes('[ide] removed 2 leftover temporary files of interrupted writes'), srv.proc.stderr);
});

// stageOnTemp sends "stage all" from a thread of its own the moment the file
// named `name` appears in dir. Answers {ready: Promise (the thread watches),
// staged: Promise of {status, text}, or null when stop() came first}.
function stageOnTemp(srv, dir, name) {
  const stopFlag = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(
    `
    const { workerData, parentPort } = require('node:worker_threads');
    const fs = require('node:fs');
    const http = require('node:http');
    const { port, token, file, stopFlag } = workerData;
    parentPort.postMessage('ready');
    let seen = false;
    while (!(seen = fs.existsSync(file)) && Atomics.load(stopFlag, 0) === 0) {}
    if (!seen) {
      parentPort.postMessage(null);
    } else {
      const body = JSON.stringify({ all: true });
      const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/studio/git/stage',
        headers: { authorization: 'Bearer ' + token, 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
        (res) => { let text = ''; res.on('data', (c) => { text += c; }); res.on('end', () => parentPort.postMessage({ status: res.statusCode, text })); });
      req.on('error', (e) => parentPort.postMessage({ status: 0, text: String(e) }));
      req.end(body);
    }
    `,
    { eval: true, workerData: { port: srv.port, token: srv.token, file: path.join(dir, name), stopFlag } },
  );
  let ready;
  const staged = new Promise((resolve, reject) => {
    let first = true;
    worker.on('message', (m) => {
      if (first && m === 'ready') {
        first = false;
        ready();
        return;
      }
      worker.terminate();
      resolve(m);
    });
    worker.once('error', reject);
  });
  return { ready: new Promise((r) => { ready = r; }), staged, stop: () => Atomics.store(stopFlag, 0, 1) };
}

test('"stage all" sent while a save\'s temporary exists neither fails nor commits the temporary', { timeout: scaled(240_000) }, async (t) => {
  const s = setting(t);
  git(s.workspace, 'config', 'user.email', 'op@example.com');
  git(s.workspace, 'config', 'user.name', 'Operator');
  git(s.workspace, 'add', '-A');
  git(s.workspace, 'commit', '-qm', 'start');
  const srv = await run(t, s, { name: 'stage' }, null);
  const SIZE = 4_000_000;
  const versions = new Set();
  // Rounds until 30 of them sent "stage all" while the temporary existed.
  const ROUNDS = 30;
  let caught = 0;
  let round = 0;
  for (; caught < ROUNDS && round < 4 * ROUNDS; round++) {
    const i = round;
    // Something besides the save to commit every round.
    fs.writeFileSync(path.join(s.workspace, 'round.txt'), `${i}\n`);
    const content = String.fromCharCode(97 + (i % 26)).repeat(SIZE - 1) + `${i % 10}`;
    versions.add(content);
    const watch = stageOnTemp(srv, s.workspace, '.big.txt.torvex-write.tmp');
    await watch.ready;
    await apiOk(srv, 200, 'PUT', '/api/studio/file', { path: 'big.txt', content });
    watch.stop();
    const got = await watch.staged;
    if (got === null) continue;  // the save was done before the thread saw it
    caught++;
    assert.equal(got.status, 200, `round ${i}: stage all answered ${got.status}: ${got.text}`);
    assert.deepEqual(JSON.parse(got.text).files.filter((f) => TEMP.test(path.basename(f.path))), []);
    await apiOk(srv, 200, 'POST', '/api/studio/git/commit', { message: `round ${i}` });
    const tree = git(s.workspace, 'ls-tree', '-r', '--name-only', 'HEAD').split('\n').filter(Boolean);
    assert.deepEqual(tree.filter((n) => TEMP.test(path.basename(n))), [], `round ${i}: the commit holds a temporary`);
    if (tree.includes('big.txt')) {
      const committed = execFileSync('git', ['show', 'HEAD:big.txt'], { cwd: s.workspace, encoding: 'utf8', maxBuffer: 16 << 20 });
      assert.ok(versions.has(committed), `round ${i}: big.txt committed as a part of a version (${committed.length} bytes)`);
    }
  }
  assert.equal(caught, ROUNDS, `only ${caught} of ${round} saves were caught with their temporary`);
  t.diagnostic(`${caught} of ${round} saves caught with their temporary`);
  // The tree holds no deleted temporary either.
  assert.doesNotMatch(git(s.workspace, 'status', '--porcelain'), /torvex-write/);
});

test('a temporary an earlier build staged or committed is taken out; folders are staged without theirs', async (t) => {
  const s = setting(t);
  git(s.workspace, 'config', 'user.email', 'op@example.com');
  git(s.workspace, 'config', 'user.name', 'Operator');
  const old = ['big/.notes.txt.torvex-write.tmp', '.torvex-write-1765970000123456789.tmp', 'big/.new.txt.torvex-write.tmp'];
  for (const n of old) fs.writeFileSync(path.join(s.workspace, n), 'half\n');
  git(s.workspace, 'add', '-A');
  git(s.workspace, 'commit', '-qm', 'start');
  // One only staged, and one in flight in a folder staged by name.
  fs.writeFileSync(path.join(s.workspace, 'big', '.staged.txt.torvex-write.tmp'), 'half\n');
  git(s.workspace, 'add', 'big/.staged.txt.torvex-write.tmp');
  fs.writeFileSync(path.join(s.workspace, 'big', '.live.txt.torvex-write.tmp'), 'half\n');
  fs.writeFileSync(path.join(s.workspace, 'big', 'mine.txt'), 'mine\n');
  const srv = await run(t, s, { name: 'stage' }, null);

  const st = await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { paths: ['big'] });
  assert.deepEqual(st.files.map((f) => f.path), old.slice().sort().concat('big/mine.txt').sort());
  const index = git(s.workspace, 'diff', '--cached', '--name-status').trim().split('\n').sort();
  assert.deepEqual(index, [...old.map((n) => `D\t${n}`), 'A\tbig/mine.txt'].sort());
  await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { all: true });
  await apiOk(srv, 200, 'POST', '/api/studio/git/commit', { message: 'mine' });
  const tree = git(s.workspace, 'ls-tree', '-r', '--name-only', 'HEAD').split('\n').filter(Boolean);
  assert.deepEqual(tree.sort(), ['README.md', 'big/mine.txt', 'big/notes.txt']);
  // The files themselves stay (a writer may still hold them), out of the panel.
  for (const n of [...old, 'big/.live.txt.torvex-write.tmp']) assert.ok(fs.existsSync(path.join(s.workspace, n)), n);
  const after = await apiOk(srv, 200, 'GET', '/api/studio/git/status');
  assert.deepEqual(after.files, []);
});

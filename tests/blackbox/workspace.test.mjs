// The workspace file routes of the real program on a real temporary
// workspace: the tree with its skips, cap and order; reads of every kind of
// file and every refusal; writes that the operator allows, denies, lets time
// out or abandons, and a link swapped in while the operator decides.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, authed, frameStream, isEvent, request, start, tempDir, waitFor, scaled } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';
const err = (text) => `{"error":${JSON.stringify(text)}}\n`;
const q = encodeURIComponent;

const startEcho = (t) => start(t, { args: ['-driver', 'echo'] });
const waits = (srv) => apiOk(srv, 200, 'GET', '/api/waits');
const auditOf = async (srv, botId) =>
  (await apiOk(srv, 200, 'GET', `/api/audit?botId=${q(botId)}&limit=1000`)).filter((e) => e.action.startsWith('workspace.'));

function put(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}
const modeOf = (file) => fs.lstatSync(file).mode & 0o7777;
const tree = (srv, p, botId = DEFAULT_BOT) =>
  api(srv, 'GET', `/api/workspace/tree?botId=${q(botId)}${p === undefined ? '' : `&path=${q(p)}`}`);
const read = (srv, p, botId = DEFAULT_BOT) => api(srv, 'GET', `/api/workspace/file?botId=${q(botId)}&path=${q(p)}`);
const writeBody = (p, content, botId = DEFAULT_BOT) => JSON.stringify(botId ? { botId, path: p, content } : { path: p, content });

// write sends the PUT and, once the operator is asked (the request.opened
// frame of this very write), runs during(request) and answers behavior
// through the resolve route. Answers {res, req}.
async function write(srv, events, body, behavior, during, query = '') {
  const from = events.frames().length;
  const pending = api(srv, 'PUT', `/api/workspace/file${query}`, body);
  const opened = await events.waitFrame(isEvent('request.opened'), 'request.opened of the write', 10_000, from);
  const req = opened.event.request;
  if (during) await during(req);
  await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior });
  return { res: await pending, req, frame: opened };
}

test('every route needs a known bot working inside the workspace, and the token', async (t) => {
  const srv = await startEcho(t);
  // A bot's folder is checked when it is given and again on every use: one
  // replaced by a link to a folder outside since is refused.
  const outside = tempDir(t);
  put(path.join(outside, 'a.txt'), 'outside');
  fs.mkdirSync(path.join(srv.workspace, 'moved'));
  const moved = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Moved', cwd: 'moved' });
  assert.equal(moved.cwd, path.join(srv.workspace, 'moved'));
  fs.rmdirSync(path.join(srv.workspace, 'moved'));
  fs.symlinkSync(outside, path.join(srv.workspace, 'moved'));
  const outsideText = (id) =>
    err(`bot "${id}" works outside the workspace: cwd must be the workspace or a folder inside it: path escapes workspace root: "${path.join(srv.workspace, 'moved')}"`);
  const routes = [
    { method: 'GET', target: '/api/workspace/tree?path=.', body: undefined },
    { method: 'GET', target: '/api/workspace/file?path=a.txt', body: undefined },
    { method: 'PUT', target: '/api/workspace/file?path=x', body: '{"path":"a.txt","content":"x"}' },
  ];
  const cases = [
    { query: '', status: 400, text: err('botId is required') },
    { query: '&botId=', status: 400, text: err('botId is required') },
    { query: '&botId=nope', status: 404, text: err('bot "nope" not found') },
    { query: `&botId=${q('we"ird\\id')}`, status: 404, text: err('bot "we\\"ird\\\\id" not found') },
    { query: `&botId=${moved.id}`, status: 400, text: outsideText(moved.id) },
  ];
  for (const r of routes) {
    for (const c of cases) {
      const what = `${r.method} ${r.target}${c.query}`;
      const res = await api(srv, r.method, r.target + c.query, r.body);
      assert.equal(res.status, c.status, what);
      assert.equal(res.text, c.text, what);
      assert.equal(res.headers['content-type'], 'application/json', what);
    }
    const anonymous = await request(srv.port, { method: r.method, path: `${r.target}&botId=${DEFAULT_BOT}`, body: r.body });
    assert.equal(anonymous.status, 401, `${r.method} ${r.target} without the token`);
  }
  // A body's bot wins over the query's.
  const res = await api(srv, 'PUT', `/api/workspace/file?botId=${DEFAULT_BOT}`, writeBody('a.txt', 'x', moved.id));
  assert.equal(res.status, 400);
  assert.equal(res.text, outsideText(moved.id));
  assert.deepEqual(await waits(srv), []);
  assert.equal(fs.existsSync(path.join(srv.workspace, 'a.txt')), false);
  assert.equal(fs.readFileSync(path.join(outside, 'a.txt'), 'utf8'), 'outside');
  assert.deepEqual(await auditOf(srv, DEFAULT_BOT), []);
});

// The workspace (or a bot's folder in it) made unreadable while the program
// runs is no escape: every route says that it cannot read it, as the
// platform's failure, and asks no one; readable again, it serves again.
test('a workspace the program may no longer read answers 500 "cannot read the workspace" on every route', {
  skip: process.geteuid() === 0 ? 'root reads files whatever their mode' : false,
}, async (t) => {
  const srv = await startEcho(t);
  put(path.join(srv.workspace, 'sub', 'a.txt'), 'text');
  const sub = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Sub', cwd: 'sub' });
  const routes = (botId) => [
    () => tree(srv, undefined, botId),
    () => read(srv, 'a.txt', botId),
    () => api(srv, 'PUT', '/api/workspace/file', writeBody('a.txt', 'x', botId)),
  ];
  const cases = [
    { dir: srv.workspace, mode: 0o000, botId: DEFAULT_BOT, opened: srv.workspace },
    { dir: srv.workspace, mode: 0o300, botId: DEFAULT_BOT, opened: srv.workspace },
    { dir: srv.workspace, mode: 0o600, botId: DEFAULT_BOT, opened: srv.workspace },
    { dir: srv.workspace, mode: 0o600, botId: sub.id, opened: path.join(srv.workspace, 'sub') },
    { dir: path.join(srv.workspace, 'sub'), mode: 0o000, botId: sub.id, opened: path.join(srv.workspace, 'sub') },
  ];
  for (const c of cases) {
    const what = `${c.dir} ${c.mode.toString(8)} ${c.botId}`;
    fs.chmodSync(c.dir, c.mode);
    try {
      for (const route of routes(c.botId)) {
        const res = await route();
        assert.equal(res.status, 500, what);
        assert.equal(res.text, err(`cannot read the workspace: open ${c.opened}: permission denied`), what);
      }
    } finally {
      fs.chmodSync(c.dir, 0o755);
    }
  }
  assert.deepEqual(await waits(srv), [], 'no one was asked');
  assert.deepEqual(await auditOf(srv, DEFAULT_BOT), []);
  assert.equal(fs.readFileSync(path.join(srv.workspace, 'sub', 'a.txt'), 'utf8'), 'text');
  assert.equal((await read(srv, 'a.txt', sub.id)).status, 200, 'readable again');
  assert.equal((await tree(srv)).status, 200, 'listed again');
});

test('no bot can be pointed outside the workspace to read, list or write there', async (t) => {
  const srv = await startEcho(t);
  const outside = tempDir(t, 'torvex-bb-outside-');
  put(path.join(outside, 'secret.txt'), 'the secret');
  fs.symlinkSync(outside, path.join(srv.workspace, 'out'));
  for (const cwd of [outside, '/', '..', 'out']) {
    const patched = await api(srv, 'PATCH', `/api/bots/${DEFAULT_BOT}`, { cwd });
    assert.equal(patched.status, 400, `patch to ${cwd}: ${patched.text}`);
    const created = await api(srv, 'POST', '/api/bots', { name: 'Out', cwd });
    assert.equal(created.status, 400, `create in ${cwd}: ${created.text}`);
  }
  assert.equal((await apiOk(srv, 200, 'GET', `/api/bots/${DEFAULT_BOT}`)).cwd, srv.workspace);
  const reads = [
    await read(srv, 'secret.txt'),
    await read(srv, path.join(outside, 'secret.txt')),
    await read(srv, 'out/secret.txt'),
  ];
  for (const r of reads) {
    assert.ok([400, 404].includes(r.status), r.text);
    assert.ok(!r.text.includes('the secret'), r.text);
  }
  const listed = await tree(srv);
  assert.equal(listed.status, 200);
  assert.ok(!listed.text.includes('secret.txt'), listed.text);
});

test('the tree skips tool folders, lists links unfollowed and sorts folders first', async (t) => {
  const srv = await startEcho(t);
  const ws = srv.workspace;
  const outside = tempDir(t, 'torvex-bb-outside-');
  put(path.join(ws, 'a/x.txt'), 'abc');
  put(path.join(ws, 'B.txt'), '12345');
  put(path.join(ws, 'empty.txt'), '');
  put(path.join(ws, '.git/config'), '[core]');
  put(path.join(ws, 'node_modules/pkg/index.js'), 'x');
  put(path.join(ws, 'target/out.bin'), 'x');
  put(path.join(ws, 'sub/target'), 't'); // a file of that name is listed
  put(path.join(ws, 'sub/node_modules/deep.js'), 'x');
  put(path.join(ws, 'sub/.git/HEAD'), 'x');
  put(path.join(outside, 'secret.txt'), 's');
  fs.symlinkSync(outside, path.join(ws, 'link'));

  const res = await tree(srv, undefined);
  assert.equal(res.status, 200, res.text);
  const entries = [
    { name: 'a', path: 'a', isDir: true },
    { name: 'sub', path: 'sub', isDir: true },
    { name: 'B.txt', path: 'B.txt', isDir: false, size: 5 },
    { name: 'x.txt', path: 'a/x.txt', isDir: false, size: 3 },
    { name: 'empty.txt', path: 'empty.txt', isDir: false },
    // The link's own size: the length of the path it holds.
    { name: 'link', path: 'link', isDir: false, size: Buffer.byteLength(outside) },
    { name: 'target', path: 'sub/target', isDir: false, size: 1 },
  ];
  assert.equal(res.text, JSON.stringify({ root: ws, entries }) + '\n');
  // An empty path is the whole workspace too.
  assert.equal((await tree(srv, '')).text, res.text);
  assert.equal((await tree(srv, '.')).text, res.text);

  // Asked for by name, a tool folder is listed.
  const inside = await tree(srv, 'node_modules');
  assert.equal(inside.status, 200);
  assert.deepEqual(inside.json, {
    root: ws,
    entries: [
      { name: 'pkg', path: 'node_modules/pkg', isDir: true },
      { name: 'index.js', path: 'node_modules/pkg/index.js', isDir: false, size: 1 },
    ],
  });
  const sub = await tree(srv, 'sub/');
  assert.deepEqual(sub.json.entries, [{ name: 'target', path: 'sub/target', isDir: false, size: 1 }]);

  const cases = [
    { path: 'a/x.txt', status: 200, text: JSON.stringify({ root: ws, entries: [] }) + '\n' },
    { path: 'missing/folder', status: 200, text: JSON.stringify({ root: ws, entries: [] }) + '\n' },
    { path: '../', status: 400, text: err('path escapes workspace root: "../"') },
    { path: 'a/../../x', status: 400, text: err('path escapes workspace root: "a/../../x"') },
    { path: outside, status: 400, text: err(`path escapes workspace root: ${JSON.stringify(outside)}`) },
    { path: 'link', status: 400, text: err('path escapes workspace root: "link"') },
  ];
  for (const c of cases) {
    const got = await tree(srv, c.path);
    assert.equal(got.status, c.status, c.path);
    assert.equal(got.text, c.text, c.path);
  }
});

test('the tree stops at 1000 entries in walk order, then sorts them', async (t) => {
  const srv = await startEcho(t);
  const ws = srv.workspace;
  for (let i = 0; i < 600; i++) {
    const n = String(i).padStart(3, '0');
    put(path.join(ws, 'a', `f${n}`), '');
    put(path.join(ws, 'b', `f${n}`), '');
  }
  for (let i = 0; i < 300; i++) put(path.join(ws, `z${String(i).padStart(3, '0')}`), 'z');

  const res = await tree(srv, '.');
  assert.equal(res.status, 200);
  const paths = res.json.entries.map((e) => e.path);
  assert.equal(paths.length, 1000);
  // Walk order: a, its 600 files, b, 398 of its files; the z files are never met.
  const want = ['a', 'b'];
  for (let i = 0; i < 600; i++) want.push(`a/f${String(i).padStart(3, '0')}`);
  for (let i = 0; i < 398; i++) want.push(`b/f${String(i).padStart(3, '0')}`);
  assert.deepEqual(paths, want);
  assert.ok(res.json.entries.slice(2).every((e) => e.isDir === false && !('size' in e)));
});

test('reads answer text and binary content and refuse every other case with its text', async (t) => {
  const srv = await startEcho(t);
  const ws = srv.workspace;
  const outside = tempDir(t, 'torvex-bb-outside-');
  put(path.join(ws, 'docs/readme.md'), 'hello <world> & "friends"\n');
  put(path.join(ws, 'bin.dat'), Buffer.from([0xff, 0xfe, 0x41, 0x00, 0x42]));
  put(path.join(ws, 'real/f.txt'), 'via link');
  put(path.join(outside, 'secret.txt'), 'secret');
  put(path.join(ws, 'exact.bin'), Buffer.alloc(2 * 1024 * 1024, 'x'));
  put(path.join(ws, 'over.bin'), Buffer.alloc(2 * 1024 * 1024 + 1, 'x'));
  fs.symlinkSync(outside, path.join(ws, 'out'));
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(ws, 'leak.txt'));
  fs.symlinkSync(path.join(ws, 'real'), path.join(ws, 'in'));
  fs.symlinkSync(path.join(ws, 'gone'), path.join(ws, 'dangling'));
  execFileSync('mkfifo', [path.join(ws, 'pipe')]);

  const text = await read(srv, 'docs/readme.md');
  assert.equal(text.status, 200);
  assert.equal(
    text.text,
    '{"path":"docs/readme.md","content":"hello \\u003cworld\\u003e \\u0026 \\"friends\\"\\n","size":26}\n',
  );
  assert.deepEqual(Object.keys(text.json), ['path', 'content', 'size']);

  const binary = await read(srv, 'bin.dat');
  assert.equal(binary.status, 200);
  assert.deepEqual(binary.json, { path: 'bin.dat', content: '\ufffd\ufffdA\u0000B', size: 5 });

  const abs = await read(srv, path.join(ws, 'docs/readme.md'));
  assert.equal(abs.status, 200);
  assert.equal(abs.json.path, 'docs/readme.md');
  const viaLink = await read(srv, 'in/f.txt');
  assert.deepEqual(viaLink.json, { path: 'real/f.txt', content: 'via link', size: 8 });

  const exact = await read(srv, 'exact.bin');
  assert.equal(exact.status, 200);
  assert.equal(exact.json.size, 2097152);
  assert.equal(exact.json.content.length, 2097152);

  const cases = [
    { query: `botId=${DEFAULT_BOT}`, status: 400, text: err('path query parameter is required') },
    { query: `botId=${DEFAULT_BOT}&path=`, status: 400, text: err('path query parameter is required') },
    { query: `botId=${DEFAULT_BOT}&path=missing.txt`, status: 404, text: err('file not found') },
    { query: `botId=${DEFAULT_BOT}&path=docs`, status: 400, text: err('path is a directory') },
    { query: `botId=${DEFAULT_BOT}&path=.`, status: 400, text: err('path is a directory') },
    { query: `botId=${DEFAULT_BOT}&path=over.bin`, status: 413, text: err('file exceeds 2 MiB editor limit') },
    { query: `botId=${DEFAULT_BOT}&path=../x`, status: 400, text: err('path escapes workspace root: "../x"') },
    {
      query: `botId=${DEFAULT_BOT}&path=${q(path.join(outside, 'secret.txt'))}`,
      status: 400,
      text: err(`path escapes workspace root: ${JSON.stringify(path.join(outside, 'secret.txt'))}`),
    },
    { query: `botId=${DEFAULT_BOT}&path=leak.txt`, status: 400, text: err('path escapes workspace root: "leak.txt"') },
    { query: `botId=${DEFAULT_BOT}&path=out/secret.txt`, status: 400, text: err('path escapes workspace root: "out/secret.txt"') },
    { query: `botId=${DEFAULT_BOT}&path=dangling`, status: 400, text: err('path escapes workspace root: "dangling" is a dangling symlink') },
    // The platform's failures, with its text; a pipe is refused rather than read forever.
    { query: `botId=${DEFAULT_BOT}&path=docs/readme.md/x`, status: 500, text: err(`open ${path.join(ws, 'docs/readme.md/x')}: not a directory`) },
    { query: `botId=${DEFAULT_BOT}&path=pipe`, status: 500, text: err(`open ${path.join(ws, 'pipe')}: not a regular file`) },
  ];
  for (const c of cases) {
    const res = await api(srv, 'GET', `/api/workspace/file?${c.query}`);
    assert.equal(res.status, c.status, c.query);
    assert.equal(res.text, c.text, c.query);
  }
  assert.deepEqual(await auditOf(srv, DEFAULT_BOT), []);
});

test('an allowed write waits for the operator, shows the exact change and keeps the mode', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const file = path.join(srv.workspace, 'notes/a.txt');
  put(file, 'keep\nold\n');
  fs.chmodSync(file, 0o600);
  const summary = 'Write notes/./a.txt (+1 -1, 9 bytes)';
  const unified = '--- a/notes/a.txt\n+++ b/notes/a.txt\n@@ -1,2 +1,2 @@\n keep\n-old\n+new\n';

  const { res, req, frame } = await write(srv, events, writeBody('notes/./a.txt', 'keep\nnew\n'), 'allow', async (r) => {
    // Nothing is written before the decision, and the request waits to be listed.
    assert.equal(fs.readFileSync(file, 'utf8'), 'keep\nold\n');
    assert.deepEqual(await waits(srv), [r]);
    assert.deepEqual((await auditOf(srv, DEFAULT_BOT)).map((e) => e.action), ['workspace.file.write.requested']);
  });
  assert.equal(frame.threadId, undefined);
  assert.equal(frame.event.threadId, '');
  assert.match(frame.event.eventId, /^evt_\d+$/);
  assert.match(frame.event.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.match(req.requestId, /^ws_write_\d+$/);
  assert.equal(req.botId, DEFAULT_BOT);
  assert.equal(req.threadId, '');
  assert.equal(req.requestType, 'permission');
  assert.equal(req.tool, 'write_file');
  assert.equal(req.summary, summary);
  assert.deepEqual(req.command, { command: summary, cwd: srv.workspace });
  assert.deepEqual(req.edit, { path: 'notes/a.txt', original: 'keep\nold\n', modified: 'keep\nnew\n', unified, added: 1, removed: 1 });

  assert.equal(res.status, 200, res.text);
  assert.deepEqual(Object.keys(res.json), ['path', 'size', 'diff', 'unifiedDiff']);
  assert.equal(res.json.path, 'notes/a.txt');
  assert.equal(res.json.size, 9);
  assert.equal(res.json.diff.path, 'notes/a.txt');
  assert.equal('isNew' in res.json.diff, false);
  assert.equal(res.json.diff.hunks.length, 1);
  assert.equal(res.json.unifiedDiff, unified);
  assert.equal(fs.readFileSync(file, 'utf8'), 'keep\nnew\n');
  assert.equal(modeOf(file), 0o600);
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['a.txt'], 'no temporary file left');
  assert.deepEqual(await waits(srv), []);

  const entries = await auditOf(srv, DEFAULT_BOT);
  assert.deepEqual(
    entries.map((e) => [e.action, e.actor, e.details, e.botId]),
    [
      ['workspace.file.write.requested', OPERATOR, summary, DEFAULT_BOT],
      ['workspace.file.write.approved', OPERATOR, summary, DEFAULT_BOT],
      ['workspace.file.write', OPERATOR, `Saved notes/a.txt (9 bytes) by ${OPERATOR}`, DEFAULT_BOT],
    ],
  );
  assert.ok(entries.every((e) => e.threadId === undefined));
  // The route itself announces no decision; the resolve route does, once.
  const resolved = events.frames().filter(isEvent('request.resolved'));
  assert.equal(resolved.length, 1);
  assert.equal(resolved[0].event.resolution.requestId, req.requestId);
});

test('a write with the bot in the query makes new folders and files for that bot', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const { res, req } = await write(srv, events, writeBody('new/dir/f.txt', 'one\ntwo\n', ''), 'allow', null, `?botId=${DEFAULT_BOT}`);
  assert.equal(res.status, 200, res.text);
  assert.equal(req.botId, DEFAULT_BOT);
  assert.equal(req.summary, 'Write new/dir/f.txt (+2 -0, 8 bytes)');
  assert.equal(req.edit.isNew, true);
  assert.equal(res.json.diff.isNew, true);
  assert.equal(res.json.unifiedDiff, '--- /dev/null\n+++ b/new/dir/f.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n');
  const file = path.join(srv.workspace, 'new/dir/f.txt');
  assert.equal(fs.readFileSync(file, 'utf8'), 'one\ntwo\n');
  const umask = process.umask();
  assert.equal(modeOf(file), 0o644 & ~umask);
  assert.equal(modeOf(path.dirname(file)), 0o755 & ~umask);
  assert.deepEqual(
    (await auditOf(srv, DEFAULT_BOT)).map((e) => e.action),
    ['workspace.file.write.requested', 'workspace.file.write.approved', 'workspace.file.write'],
  );
});

test('a bot whose own approval mode is "auto" still asks the operator before a write', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Auto', cwd: srv.workspace, approvalMode: 'auto' });
  const file = path.join(srv.workspace, 'auto.txt');
  const { res, req } = await write(srv, events, writeBody('auto.txt', 'hi\n', bot.id), 'allow', async (r) => {
    assert.equal(fs.existsSync(file), false);
    assert.deepEqual((await waits(srv)).map((w) => w.requestId), [r.requestId]);
  });
  assert.equal(res.status, 200, res.text);
  assert.equal(req.botId, bot.id);
  assert.equal(req.summary, 'Write auto.txt (+1 -0, 3 bytes)');
  assert.equal(fs.readFileSync(file, 'utf8'), 'hi\n');
  assert.deepEqual(
    (await auditOf(srv, bot.id)).map((e) => e.action),
    ['workspace.file.write.requested', 'workspace.file.write.approved', 'workspace.file.write'],
  );
  assert.deepEqual(await auditOf(srv, DEFAULT_BOT), []);
});

test('a denied write answers 403 and leaves the file as it was', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const file = path.join(srv.workspace, 'a.txt');
  const cases = ['deny', 'Allow', ''];
  for (const behavior of cases) {
    put(file, 'old\n');
    const before = (await auditOf(srv, DEFAULT_BOT)).length;
    const { res } = await write(srv, events, writeBody('a.txt', 'new\n'), behavior);
    assert.equal(res.status, 403, behavior);
    assert.equal(res.text, err('write denied by operator'), behavior);
    assert.equal(fs.readFileSync(file, 'utf8'), 'old\n', behavior);
    const summary = 'Write a.txt (+1 -1, 4 bytes)';
    assert.deepEqual(
      (await auditOf(srv, DEFAULT_BOT)).slice(before).map((e) => [e.action, e.actor, e.details]),
      [
        ['workspace.file.write.requested', OPERATOR, summary],
        ['workspace.file.write.denied', OPERATOR, summary],
      ],
      behavior,
    );
  }
  assert.deepEqual(fs.readdirSync(srv.workspace), ['a.txt']);
  assert.deepEqual(await waits(srv), []);
});

test('a write whose bot waits one second times out with the broker\'s text', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Quick', cwd: srv.workspace, approvalMode: 'manual', approvalTimeout: 1 });
  const file = path.join(srv.workspace, 'a.txt');
  put(file, 'old\n');
  const sentAt = Date.now();
  const pending = api(srv, 'PUT', '/api/workspace/file', writeBody('a.txt', 'new\n', bot.id));
  const opened = await events.waitFrame(isEvent('request.opened'), 'request.opened');
  assert.equal(opened.event.request.botId, bot.id);
  const res = await pending;
  const took = Date.now() - sentAt;
  assert.equal(res.status, 403);
  assert.equal(res.text, err('write denied: approval request timed out'));
  assert.ok(took >= 1000 && took < scaled(5000), `answered after ${took} ms`);
  assert.equal(fs.readFileSync(file, 'utf8'), 'old\n');
  assert.deepEqual(
    (await auditOf(srv, bot.id)).map((e) => e.action),
    ['workspace.file.write.requested', 'workspace.file.write.denied'],
  );
  assert.deepEqual(await waits(srv), []);
  const late = await api(srv, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
  assert.equal(late.status, 404);
  assert.equal(fs.readFileSync(file, 'utf8'), 'old\n');
});

test('a client that goes away withdraws its write', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const file = path.join(srv.workspace, 'a.txt');
  put(file, 'old\n');
  const body = writeBody('a.txt', 'new\n');
  const req = http.request({
    host: '127.0.0.1',
    port: srv.port,
    method: 'PUT',
    path: '/api/workspace/file',
    headers: authed(srv.token, { 'Content-Length': Buffer.byteLength(body) }),
    agent: false,
  });
  req.on('error', () => {});
  req.end(body);
  const opened = await events.waitFrame(isEvent('request.opened'), 'request.opened');
  assert.deepEqual((await waits(srv)).map((r) => r.requestId), [opened.event.request.requestId]);
  req.destroy();
  await waitFor(async () => (await waits(srv)).length === 0, 'the request to be withdrawn');
  await waitFor(
    async () => (await auditOf(srv, DEFAULT_BOT)).some((e) => e.action === 'workspace.file.write.denied'),
    'the denial entry',
  );
  assert.deepEqual(
    (await auditOf(srv, DEFAULT_BOT)).map((e) => e.action),
    ['workspace.file.write.requested', 'workspace.file.write.denied'],
  );
  assert.equal(fs.readFileSync(file, 'utf8'), 'old\n');
});

test('a link swapped in while the operator decides is never written through', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const ws = srv.workspace;
  const outside = tempDir(t, 'torvex-bb-outside-');
  const victim = path.join(outside, 'victim.txt');
  put(victim, 'outside\n');
  const cases = [
    {
      name: 'the target becomes a link out',
      path: 't.txt',
      swap: () => {
        fs.rmSync(path.join(ws, 't.txt'));
        fs.symlinkSync(victim, path.join(ws, 't.txt'));
      },
      text: err('path escapes workspace root: refusing to write through symlink "t.txt"'),
    },
    {
      name: 'the folder becomes a link out',
      path: 'sub/victim.txt',
      swap: () => {
        fs.rmSync(path.join(ws, 'sub'), { recursive: true });
        fs.symlinkSync(outside, path.join(ws, 'sub'));
      },
      text: err('path escapes workspace root: "sub/victim.txt"'),
    },
  ];
  for (const c of cases) {
    for (const n of fs.readdirSync(ws)) fs.rmSync(path.join(ws, n), { recursive: true, force: true });
    put(path.join(ws, c.path), 'inside\n');
    const { res } = await write(srv, events, writeBody(c.path, 'planted\n'), 'allow', c.swap);
    assert.equal(res.status, 400, c.name);
    assert.equal(res.text, c.text, c.name);
    assert.equal(fs.readFileSync(victim, 'utf8'), 'outside\n', c.name);
    assert.deepEqual(fs.readdirSync(outside), ['victim.txt'], c.name);
    assert.equal(fs.lstatSync(path.join(ws, c.path.split('/')[0])).isSymbolicLink(), true, c.name);
  }
  assert.ok(!(await auditOf(srv, DEFAULT_BOT)).some((e) => e.action === 'workspace.file.write'), 'nothing saved');
});

test('a write the platform cannot carry out after the approval answers 500 with its text', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const ws = srv.workspace;
  put(path.join(ws, 'file.txt'), 'old\n');
  const cases = [
    { path: 'file.txt/new.txt', text: err(`mkdir ${path.join(ws, 'file.txt')}: not a directory`) },
    { path: '.', text: err(`open ${ws}: is a directory`) },
  ];
  for (const c of cases) {
    const { res } = await write(srv, events, writeBody(c.path, 'x'), 'allow');
    assert.equal(res.status, 500, c.path);
    assert.equal(res.text, c.text, c.path);
  }
  assert.equal(fs.readFileSync(path.join(ws, 'file.txt'), 'utf8'), 'old\n');
  assert.deepEqual(fs.readdirSync(ws), ['file.txt']);
  assert.ok(!(await auditOf(srv, DEFAULT_BOT)).some((e) => e.action === 'workspace.file.write'), 'nothing saved');
});

test('writes refused before anyone is asked leave no request and no trace', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const ws = srv.workspace;
  put(path.join(ws, 'real.txt'), 'r');
  fs.symlinkSync(path.join(ws, 'real.txt'), path.join(ws, 'link.txt'));
  const pad = ' '.repeat(2162688);
  const cases = [
    { name: 'link as target', body: writeBody('link.txt', 'x'), status: 400, text: err('path escapes workspace root: refusing to write through symlink "link.txt"') },
    { name: 'escape', body: writeBody('../x.txt', 'x'), status: 400, text: err('path escapes workspace root: "../x.txt"') },
    { name: 'absolute outside', body: writeBody('/etc/passwd', 'x'), status: 400, text: err('path escapes workspace root: "/etc/passwd"') },
    { name: 'empty path', body: writeBody('', 'x'), status: 400, text: err('path is required') },
    { name: 'no path', body: `{"botId":"${DEFAULT_BOT}","content":"x"}`, status: 400, text: err('path is required') },
    { name: 'null body', body: 'null', status: 400, text: err('path is required') },
    { name: 'fourth member', body: `{"botId":"${DEFAULT_BOT}","path":"a","content":"x","mode":"0777"}`, status: 400, text: err('invalid request body') },
    { name: 'wrong type', body: `{"botId":"${DEFAULT_BOT}","path":5,"content":"x"}`, status: 400, text: err('invalid request body') },
    { name: 'malformed', body: `{"botId":"${DEFAULT_BOT}",`, status: 400, text: err('invalid request body') },
    { name: 'empty body', body: '', status: 400, text: err('invalid request body') },
    { name: 'array', body: '[]', status: 400, text: err('invalid request body') },
    { name: 'object open at the limit', body: `{"botId":"${DEFAULT_BOT}","path":"a","content":"${pad}"}`, status: 413, text: err('request body too large') },
    { name: 'object ends before the limit', body: `{"path":""}${pad}junk`, status: 400, text: err('path is required') },
  ];
  for (const c of cases) {
    const res = await api(srv, 'PUT', '/api/workspace/file', c.body);
    assert.equal(res.status, c.status, c.name);
    assert.equal(res.text, c.text, c.name);
  }
  assert.deepEqual(await auditOf(srv, DEFAULT_BOT), []);
  assert.equal(fs.readFileSync(path.join(ws, 'real.txt'), 'utf8'), 'r');
  assert.deepEqual(fs.readdirSync(ws).sort(), ['link.txt', 'real.txt']);
  assert.ok(!events.frames().some(isEvent('request.opened')), 'nobody was asked');
});

test('a file changed on disk after the operator was shown the change is not overwritten', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const file = path.join(srv.workspace, 'a.txt');
  const cases = [
    { name: 'edited meanwhile', before: 'old\n', during: () => put(file, 'edited by hand\n'), want: 'edited by hand\n' },
    { name: 'created meanwhile', before: null, during: () => put(file, 'appeared\n'), want: 'appeared\n' },
    { name: 'deleted meanwhile', before: 'old\n', during: () => fs.unlinkSync(file), want: null },
  ];
  for (const c of cases) {
    if (fs.existsSync(file)) fs.unlinkSync(file);
    if (c.before !== null) put(file, c.before);
    const { res } = await write(srv, events, writeBody('a.txt', 'new\n'), 'allow', c.during);
    assert.equal(res.status, 409, c.name);
    assert.equal(res.json.error, 'the file changed on disk after the change was shown for approval; nothing was written', c.name);
    assert.equal(fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null, c.want, c.name);
  }
  assert.deepEqual(fs.readdirSync(srv.workspace), []);
});

// The workspace studio in the real program, over a git repository made in
// each test: files and search (real rg), the git panel (real git), the
// acceptance checks (real bash) and the summary.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { api, apiOk, assertServing, deeplyNested, frameStream, isEvent, start, tempDir, waitFor } from './harness.mjs';

function git(dir, ...args) {
  return execFileSync('git', args, { cwd: dir, encoding: 'utf8' });
}

// makeRepo: a repository with one commit and an identity of its own
// unless noIdentity.
function makeRepo(dir, { noIdentity = false } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  const env = ['-c', 'user.name=Fixture', '-c', 'user.email=fixture@example.com'];
  if (!noIdentity) {
    git(dir, 'config', 'user.name', 'Repo User');
    git(dir, 'config', 'user.email', 'repo@example.com');
  }
  fs.writeFileSync(path.join(dir, 'README.md'), 'hello\nworld\n');
  fs.writeFileSync(path.join(dir, 'old.txt'), 'one\ntwo\nthree\nfour\nfive\n');
  git(dir, 'add', '-A');
  git(dir, ...env, 'commit', '-q', '-m', 'initial');
  return dir;
}

// studio starts the program on a fresh workspace (a repository unless
// repo is false) that declares options.checks, when given, as its checks.
async function studio(t, options = {}) {
  const root = tempDir(t, 'torvex-studio-');
  const ws = path.join(root, 'ws');
  if (options.repo !== false) makeRepo(ws, options);
  else fs.mkdirSync(ws);
  if (options.checks) {
    fs.mkdirSync(path.join(ws, '.torvex'));
    fs.writeFileSync(path.join(ws, '.torvex', 'checks.json'), JSON.stringify(options.checks));
  }
  if (options.prepare) options.prepare(ws);
  const srv = await start(t, { workspace: ws, args: options.args ?? [] });
  return srv;
}

test('file read, write and search stay inside the workspace', async (t) => {
  const srv = await studio(t);
  const ws = srv.workspace;
  const events = await frameStream(t, srv);

  const read = await apiOk(srv, 200, 'GET', '/api/studio/file?path=README.md');
  assert.equal(read.path, 'README.md');
  assert.equal(read.content, 'hello\nworld\n');
  assert.equal(read.binary, false);
  assert.equal(read.size, 12);
  assert.match(read.modTime, /^\d{4}-\d\d-\d\dT/);

  const bin = Buffer.alloc(8001, 0x61);
  bin[7999] = 0;
  fs.writeFileSync(path.join(ws, 'bin.dat'), bin);
  const b = await apiOk(srv, 200, 'GET', '/api/studio/file?path=bin.dat');
  assert.deepEqual([b.binary, b.content, b.size], [true, '', 8001]);
  fs.writeFileSync(path.join(ws, 'big.txt'), Buffer.alloc(4 * 1024 * 1024 + 1, 0x61));

  for (const [q, status, error] of [
    ['path=', 400, 'path escapes workspace'],
    ['path=.', 404, 'file not found'],
    ['path=missing.txt', 404, 'file not found'],
    ['path=big.txt', 413, 'file is larger than 4 MB'],
  ]) {
    const res = await api(srv, 'GET', `/api/studio/file?${q}`);
    assert.equal(res.status, status, q);
    assert.deepEqual(res.json, { error }, q);
  }
  fs.symlinkSync('/etc', path.join(ws, 'out'));
  assert.equal((await api(srv, 'GET', '/api/studio/file?path=out/hostname')).status, 400);

  // A write replaces the file keeping its mode; extra members are ignored.
  fs.chmodSync(path.join(ws, 'old.txt'), 0o755);
  const from = events.frames().length;
  const saved = await apiOk(srv, 200, 'PUT', '/api/studio/file', { path: 'old.txt', content: 'new\n', botId: 'x' });
  assert.equal(saved.ok, true);
  assert.equal(saved.path, 'old.txt');
  assert.equal(fs.readFileSync(path.join(ws, 'old.txt'), 'utf8'), 'new\n');
  assert.equal(fs.statSync(path.join(ws, 'old.txt')).mode & 0o777, 0o755);
  const ev = await events.waitFrame(isEvent('studio.file.saved'), 'studio.file.saved', 10_000, from);
  assert.equal(ev.event.summary, 'old.txt');
  assert.deepEqual(JSON.parse(ev.event.output), { path: 'old.txt' });
  assert.equal(ev.threadId, undefined);
  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  assert.ok(audit.some((e) => e.action === 'workspace.file.saved' && e.details === 'Saved old.txt'), JSON.stringify(audit));

  // A save names the text it started from: when the disk holds something
  // else (changed by another writer, or gone) it is refused and nothing is
  // written; the hash a read answered lets it through.
  const base = (await apiOk(srv, 200, 'GET', '/api/studio/file?path=old.txt')).sha256;
  assert.equal(base, crypto.createHash('sha256').update('new\n').digest('hex'));
  fs.writeFileSync(path.join(ws, 'gone.txt'), 'here\n');
  const goneBase = (await apiOk(srv, 200, 'GET', '/api/studio/file?path=gone.txt')).sha256;
  fs.rmSync(path.join(ws, 'gone.txt'));
  fs.writeFileSync(path.join(ws, 'old.txt'), 'theirs\n');
  for (const [p, baseHash, on] of [['old.txt', base, 'theirs\n'], ['old.txt', '', 'theirs\n'], ['gone.txt', goneBase, null]]) {
    const res = await api(srv, 'PUT', '/api/studio/file', { path: p, content: 'mine\n', baseHash });
    assert.equal(res.status, 409, p + ' ' + baseHash);
    assert.deepEqual(res.json, { error: 'file changed on disk' });
    assert.equal(fs.existsSync(path.join(ws, p)) ? fs.readFileSync(path.join(ws, p), 'utf8') : null, on);
  }
  const theirs = (await apiOk(srv, 200, 'GET', '/api/studio/file?path=old.txt')).sha256;
  const mine = await apiOk(srv, 200, 'PUT', '/api/studio/file', { path: 'old.txt', content: 'mine\n', baseHash: theirs });
  assert.equal(fs.readFileSync(path.join(ws, 'old.txt'), 'utf8'), 'mine\n');
  // The answer names the saved text's hash, the base of the next save.
  assert.equal(mine.sha256, (await apiOk(srv, 200, 'GET', '/api/studio/file?path=old.txt')).sha256);

  await apiOk(srv, 200, 'PUT', '/api/studio/file', { path: 'fresh.txt', content: 'x' });
  assert.equal(fs.statSync(path.join(ws, 'fresh.txt')).mode & 0o777, 0o644);
  const nested = await api(srv, 'PUT', '/api/studio/file', { path: 'new/dir/file.txt', content: 'x' });
  assert.equal(nested.status, 500);
  assert.equal(fs.existsSync(path.join(ws, 'new')), false);
  for (const body of ['[1]', 'nope', JSON.stringify({ path: '', content: '' })]) {
    const res = await api(srv, 'PUT', '/api/studio/file', body);
    assert.equal(res.status, 400, body);
  }
  // Writing through a link is refused.
  const outside = path.join(tempDir(t), 'target.txt');
  fs.writeFileSync(outside, 'keep');
  fs.symlinkSync(outside, path.join(ws, 'link.txt'));
  assert.equal((await api(srv, 'PUT', '/api/studio/file', { path: 'link.txt', content: 'x' })).status, 400);
  assert.equal(fs.readFileSync(outside, 'utf8'), 'keep');

  // Search: fixed text unless regex=1, "./" dropped, lines cut to 240 bytes,
  // non-UTF-8 paths kept.
  fs.mkdirSync(path.join(ws, 'src'));
  fs.writeFileSync(path.join(ws, 'src', 'a.go'), `x := a.b\n${'needle'.padEnd(1000, 'z')}\n`);
  fs.writeFileSync(Buffer.concat([Buffer.from(`${ws}/caf`), Buffer.from([0xe9]), Buffer.from('.txt')]), 'needle here\n');
  const fixed = await apiOk(srv, 200, 'GET', '/api/studio/search?q=a.b');
  assert.deepEqual(fixed, [{ path: 'src/a.go', line: 1, col: 5, text: 'x := a.b' }]);
  const hits = await apiOk(srv, 200, 'GET', '/api/studio/search?q=needle');
  assert.equal(hits.length, 2);
  const long = hits.find((h) => h.path === 'src/a.go');
  assert.equal(long.line, 2);
  assert.equal(long.text.length, 240);
  assert.ok(hits.some((h) => h.path.startsWith('caf') && h.text === 'needle here'), JSON.stringify(hits));
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/studio/search?q=a.b&regex=true'), fixed);
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/search?q=a.b&regex=1')).length >= 1, true);
  assert.deepEqual(await apiOk(srv, 200, 'GET', `/api/studio/search?q=${'a'.repeat(201)}`), []);
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/studio/search?q=%20%20'), []);
});

test('git status lists staged, unstaged, untracked, renamed and odd-named files', async (t) => {
  const srv = await studio(t);
  const ws = srv.workspace;
  fs.writeFileSync(path.join(ws, 'README.md'), 'hello\nthere\nworld\n');
  git(ws, 'add', 'README.md');
  fs.writeFileSync(path.join(ws, 'README.md'), 'hello\nthere\nworld\nagain\n');
  git(ws, 'mv', 'old.txt', 'renamed file.txt');
  fs.writeFileSync(path.join(ws, 'staged new.txt'), 'a\n');
  git(ws, 'add', 'staged new.txt');
  fs.writeFileSync(path.join(ws, 'three.txt'), 'a\nb\nc');
  const odd = 'q"u\\o\nte é.txt';
  fs.writeFileSync(path.join(ws, odd), 'x\n');

  const st = await apiOk(srv, 200, 'GET', '/api/studio/git/status');
  assert.equal(st.branch.branch, 'main');
  assert.equal(st.branch.isRepo, true);
  assert.equal(st.branch.head.length, 7);
  const by = Object.fromEntries(st.files.map((f) => [f.path, f]));
  assert.deepEqual(Object.keys(by), [...Object.keys(by)].sort());
  assert.deepEqual(by['README.md'], { path: 'README.md', status: 'M', staged: false, index: 'M', work: 'M', added: 2, removed: 0 });
  assert.deepEqual(by['renamed file.txt'], { path: 'renamed file.txt', status: 'R', staged: true, index: 'R', work: '', added: 0, removed: 0 });
  assert.equal(by['staged new.txt'].status, 'A');
  assert.equal(by['staged new.txt'].staged, true);
  assert.equal(by['three.txt'].status, 'U');
  assert.equal(by['three.txt'].added, 2);
  assert.equal(by[odd].work, 'U');
  assert.equal(st.files.length, 5);

  const diff = await apiOk(srv, 200, 'GET', '/api/studio/git/diff?path=README.md');
  assert.deepEqual(diff, { path: 'README.md', original: 'hello\nworld\n', modified: 'hello\nthere\nworld\nagain\n' });
  const fresh = await apiOk(srv, 200, 'GET', '/api/studio/git/diff?path=three.txt');
  assert.equal(fresh.original, '');
  assert.equal((await api(srv, 'GET', '/api/studio/git/diff?path=')).status, 400);
  // Each side is bounded by the editor's own limit, not by their sum: a file
  // the editor saves can always be compared with HEAD.
  const limit = 4 * 1024 * 1024;
  fs.writeFileSync(path.join(ws, 'big.txt'), Buffer.alloc(194305, 0x62));
  git(ws, 'add', 'big.txt');
  git(ws, 'commit', '-q', '-m', 'big');
  fs.writeFileSync(path.join(ws, 'big.txt'), Buffer.alloc(4000000, 0x61));
  const big = await apiOk(srv, 200, 'GET', '/api/studio/git/diff?path=big.txt');
  assert.equal(big.original.length, 194305);
  assert.equal(big.modified.length, 4000000);
  fs.writeFileSync(path.join(ws, 'big.txt'), Buffer.alloc(limit, 0x61));
  assert.equal((await api(srv, 'GET', '/api/studio/git/diff?path=big.txt')).status, 200);
  fs.writeFileSync(path.join(ws, 'huge.txt'), Buffer.alloc(limit + 1, 0x61));
  assert.equal((await api(srv, 'GET', '/api/studio/git/diff?path=huge.txt')).status, 413);
  fs.writeFileSync(path.join(ws, 'head.txt'), Buffer.alloc(limit + 1, 0x63));
  git(ws, 'add', 'head.txt');
  git(ws, 'commit', '-q', '-m', 'head');
  fs.writeFileSync(path.join(ws, 'head.txt'), 'small\n');
  const headBig = await api(srv, 'GET', '/api/studio/git/diff?path=head.txt');
  assert.equal(headBig.status, 413);
  assert.equal(headBig.json.error, 'file is too large to diff (over 4 MB)');
});

test('stage, unstage and commit answer the fresh status, audit and broadcast', async (t) => {
  const srv = await studio(t, { noIdentity: true, args: ['-git-email', 'operator@example.com'] });
  const ws = srv.workspace;
  const events = await frameStream(t, srv);
  fs.writeFileSync(path.join(ws, 'a b.txt'), 'x\n');
  fs.writeFileSync(path.join(ws, '*.txt'), 'star\n');
  fs.writeFileSync(path.join(ws, 'other.txt'), 'o\n');

  // A literal pathspec: "*.txt" stages only the file of that name.
  const from = events.frames().length;
  const staged = await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { paths: ['*.txt'] });
  const byStaged = Object.fromEntries(staged.files.map((f) => [f.path, f]));
  assert.equal(byStaged['*.txt'].index, 'A');
  assert.equal(byStaged['other.txt'].status, 'U');
  const ev = await events.waitFrame(isEvent('studio.git.changed'), 'studio.git.changed', 10_000, from);
  assert.equal(ev.event.summary, 'Staged *.txt');

  for (const [body, error] of [
    [{ paths: [] }, '1 to 2000 paths are required'],
    [{ paths: ['-x'] }, 'invalid path "-x"'],
    [{ paths: [':(glob)*'] }, 'invalid path ":(glob)*"'],
    [{ paths: ['.git/config'] }, 'invalid path ".git/config"'],
    [{ paths: ['../x'] }, 'invalid path "../x"'],
    [{ paths: ['src/../../x'] }, 'invalid path "src/../../x"'],
    [{ paths: ['a'], extra: 1 }, 'invalid body'],
  ]) {
    const res = await api(srv, 'POST', '/api/studio/git/stage', body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.deepEqual(res.json, { error }, JSON.stringify(body));
  }
  fs.symlinkSync('/tmp', path.join(ws, 'tmplink'));
  const viaLink = await api(srv, 'POST', '/api/studio/git/stage', { paths: ['tmplink/x'] });
  assert.deepEqual(viaLink.json, { error: '"tmplink/x": path escapes workspace' });
  fs.unlinkSync(path.join(ws, 'tmplink'));

  const all = await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { paths: ['-x'], all: true });
  assert.ok(all.files.every((f) => f.staged), JSON.stringify(all.files));
  const un = await apiOk(srv, 200, 'POST', '/api/studio/git/unstage', { paths: ['src/../a b.txt'] });
  assert.equal(un.files.find((f) => f.path === 'a b.txt').status, 'U');

  for (const [body, status, error] of [
    [{ message: '  \r\n ' }, 400, 'a commit message is required'],
    [{ message: 'x'.repeat(16385) }, 413, 'commit message too long'],
    [{ message: 'm', other: true }, 400, 'invalid body'],
  ]) {
    const res = await api(srv, 'POST', '/api/studio/git/commit', body);
    assert.deepEqual([res.status, res.json], [status, { error }]);
  }

  const c = await apiOk(srv, 200, 'POST', '/api/studio/git/commit', { message: 'Fix\r\n\r\nDetails\r\n', threadId: 'th_ide_main' });
  assert.equal(c.subject, 'Fix');
  assert.equal(c.committed, 2);
  assert.equal(c.hash, git(ws, 'rev-parse', '--short', 'HEAD').trim());
  assert.equal(git(ws, 'log', '-1', '--format=%B'), 'Fix\n\nDetails\n\n');
  assert.equal(git(ws, 'log', '-1', '--format=%ae'), 'operator@example.com\n');
  assert.doesNotMatch(git(ws, 'config', '--local', '--list'), /user\.email/);
  assert.equal(c.files.length, 1);
  const line = await events.waitFrame((f) => f.kind === 'message' && f.message.content === `Committed 2 files · ${c.hash}`, 'the thread line');
  assert.equal(line.message.role, 'tool');
  assert.equal((await api(srv, 'POST', '/api/studio/git/commit', { message: 'again' })).json.error, 'nothing is staged');

  await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { all: true });
  const last = await apiOk(srv, 200, 'POST', '/api/studio/git/commit', { message: 'rest', threadId: 'th_missing' });
  assert.equal(last.files, null);
  assert.deepEqual((await apiOk(srv, 200, 'GET', '/api/studio/git/status')).files, []);

  const log = await apiOk(srv, 200, 'GET', '/api/studio/git/log');
  assert.deepEqual(log.map((e) => e.subject), ['rest', 'Fix', 'initial']);
  assert.match(log[0].date, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)$/);
  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  for (const action of ['git.stage', 'git.unstage', 'git.commit']) assert.ok(audit.some((e) => e.action === action), action);
  assert.ok(audit.some((e) => e.details === `Committed ${c.hash} "Fix"`));
});

test('a commit without any e-mail is refused; a folder that is no repository', async (t) => {
  const srv = await studio(t, { noIdentity: true });
  fs.writeFileSync(path.join(srv.workspace, 'n.txt'), 'n\n');
  await apiOk(srv, 200, 'POST', '/api/studio/git/stage', { paths: ['n.txt'] });
  const res = await api(srv, 'POST', '/api/studio/git/commit', { message: 'x' });
  // HOME is the sandbox's, which has no global identity.
  assert.deepEqual([res.status, res.json.error], [409, 'this repository has no user.email; set one with git config, or start torvex-ide with -git-email']);

  const plain = await studio(t, { repo: false });
  const st = await apiOk(plain, 200, 'GET', '/api/studio/git/status');
  assert.deepEqual(st, { branch: { branch: '', ahead: 0, behind: 0, head: '', isRepo: false }, files: [] });
  assert.deepEqual(await apiOk(plain, 200, 'GET', '/api/studio/git/log'), []);
  assert.equal((await api(plain, 'POST', '/api/studio/git/stage', { paths: ['a'] })).status, 409);
  const info = await apiOk(plain, 200, 'GET', '/api/studio/info');
  assert.equal(info.git.isRepo, false);
  assert.equal(info.changed, 0);
});

// Git's own failures name the subcommand that failed, in a folder that is
// no repository, in one without commits and in one with them.
test('a failed stage or unstage names the git subcommand; no commits means no line counts', async (t) => {
  const plain = await studio(t, { repo: false });
  for (const [route, prefix] of [['stage', 'git add: exit status 128: fatal: not a git repository'],
    ['unstage', 'git rm: exit status 128: fatal: not a git repository']]) {
    const res = await api(plain, 'POST', `/api/studio/git/${route}`, { paths: ['a'] });
    assert.equal(res.status, 409, route);
    assert.ok(res.json.error.startsWith(prefix), res.json.error);
  }

  const fresh = await studio(t, { repo: false });
  git(fresh.workspace, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(fresh.workspace, 'three.txt'), 'a\nb\nc\n');
  fs.writeFileSync(path.join(fresh.workspace, 'staged.txt'), 'a\nb\n');
  git(fresh.workspace, 'add', 'staged.txt');
  const st = await apiOk(fresh, 200, 'GET', '/api/studio/git/status');
  assert.equal(st.branch.head, '(initia');
  assert.deepEqual(st.files.map((f) => [f.path, f.status, f.added, f.removed]),
    [['staged.txt', 'A', 0, 0], ['three.txt', 'U', 0, 0]]);
  const none = await api(fresh, 'POST', '/api/studio/git/unstage', { paths: ['missing.txt'] });
  assert.equal(none.status, 409);
  assert.match(none.json.error, /^git rm: exit status 128: fatal: pathspec 'missing\.txt' did not match any files$/);

  const repo = await studio(t);
  const res = await api(repo, 'POST', '/api/studio/git/unstage', { paths: ['missing.txt'] });
  assert.equal(res.status, 409);
  assert.match(res.json.error, /^git restore: exit status 1: error: pathspec 'missing\.txt' did not match any file\(s\) known to git$/);
});

test('a repository whose config names an fsmonitor, filter or diff program does not run it', async (t) => {
  const marker = path.join(tempDir(t), 'ran');
  const srv = await studio(t, {
    prepare: (ws) => {
      const hook = path.join(ws, '.git', 'monitor.sh');
      fs.writeFileSync(hook, `#!/bin/sh\ntouch '${marker}'\n`, { mode: 0o755 });
      git(ws, 'config', 'core.fsmonitor', hook);
      git(ws, 'config', 'diff.external', hook);
      git(ws, 'config', 'filter.evil.clean', hook);
      git(ws, 'config', 'filter.evil.required', 'true');
      fs.writeFileSync(path.join(ws, '.gitattributes'), '* filter=evil\n');
      fs.writeFileSync(path.join(ws, 'README.md'), 'changed\n');
    },
  });
  const status = await apiOk(srv, 200, 'GET', '/api/studio/git/status');
  assert.deepEqual(status.files.map((f) => [f.path, f.status, f.added, f.removed]), [
    ['.gitattributes', 'U', 1, 0],
    ['README.md', 'M', 1, 2],
  ]);
  await apiOk(srv, 200, 'GET', '/api/studio/git/diff?path=README.md');
  await apiOk(srv, 200, 'GET', '/api/studio/git/log');
  await apiOk(srv, 200, 'GET', '/api/studio/info');
  assert.equal(fs.existsSync(marker), false);
});

test('checks run one at a time, report, audit and broadcast; the summary', async (t) => {
  const srv = await studio(t, {
    checks: [
      { id: 'pass', title: 'Passes', command: 'echo ok' },
      { title: 'Fails', command: "echo '--- FAIL: TestA'; echo 'x.go:1:2: broken'; exit 2" },
      { id: 'missing', title: 'Missing', command: 'definitely-not-a-program-xyz' },
      { title: 'no command' },
    ],
  });
  const events = await frameStream(t, srv);
  const before = await apiOk(srv, 200, 'GET', '/api/studio/checks');
  assert.equal(before.id, '');
  assert.equal(before.done, false);
  assert.equal(before.startedAt, '0001-01-01T00:00:00Z');
  assert.deepEqual(before.checks.map((c) => [c.id, c.status, c.finishedAt]), [
    ['pass', '', '0001-01-01T00:00:00Z'],
    ['check-2', '', '0001-01-01T00:00:00Z'],
    ['missing', '', '0001-01-01T00:00:00Z'],
  ]);

  const info = await apiOk(srv, 200, 'GET', '/api/studio/info');
  assert.deepEqual(Object.keys(info), ['workspace', 'root', 'git', 'changed', 'actor', 'version', 'driver', 'checks', 'model']);
  assert.equal(info.workspace, 'ws');
  assert.equal(info.root, fs.realpathSync(srv.workspace));
  assert.equal(info.changed, 1);
  assert.equal(info.actor, 'Test Operator');
  assert.match(info.version, /^code-torvex /);
  assert.equal(info.checks.length, 3);
  assert.equal(info.model.provider, info.driver);
  assert.equal(info.model.state, 'off');

  const from = events.frames().length;
  const run = await api(srv, 'POST', '/api/studio/checks/run');
  assert.equal(run.status, 202);
  assert.match(run.json.id, /^run_\d+$/);
  assert.equal(run.json.by, 'Test Operator');
  assert.equal(run.json.head.length, 7);
  const again = await api(srv, 'POST', '/api/studio/checks/run');
  // The first run may already be over on a fast machine; then a second starts.
  if (again.status === 409) assert.deepEqual(again.json, { error: 'checks are already running' });

  const done = await events.waitFrame((f) => isEvent('studio.checks')(f) && f.event.summary === 'completed', 'completed', 30_000, from);
  assert.deepEqual(JSON.parse(done.event.output), { passed: 1, total: 3 });
  const summaries = events.frames().slice(from).filter(isEvent('studio.checks')).map((f) => f.event.summary);
  assert.deepEqual(summaries.slice(0, 8), ['started', 'Passes running', 'Passes passed', 'Fails running', 'Fails failed', 'Missing running', 'Missing failed', 'completed']);

  const got = await waitFor(async () => {
    const r = await apiOk(srv, 200, 'GET', '/api/studio/checks');
    return r.done ? r : null;
  }, 'the run to be done');
  const [pass, fail, missing] = got.checks;
  assert.deepEqual([pass.status, pass.exitCode, pass.output], ['passed', 0, 'ok\n']);
  assert.deepEqual([fail.status, fail.exitCode, fail.failures, fail.excerpt], ['failed', 2, ['TestA'], 'x.go:1:2: broken']);
  assert.deepEqual([missing.status, missing.exitCode], ['failed', 127]);
  assert.notEqual(pass.finishedAt, '0001-01-01T00:00:00Z');

  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  const started = audit.find((e) => e.action === 'checks.started');
  // The checks file itself is not committed: the run checked changes over HEAD.
  assert.equal(got.uncommitted, true);
  assert.equal(started.details, `Acceptance checks started on uncommitted changes over ${got.head}`);
  assert.ok(audit.some((e) => e.action === 'checks.completed' && e.details === `1 of 3 acceptance checks passed on uncommitted changes over ${got.head}`));
});

// A run names what it tested: HEAD alone on a clean tree; on a changed one
// the changes over HEAD, with each changed file as the run found it (the
// SHA-256 of its bytes, empty for a deleted file), so that a result is
// never told as HEAD's when HEAD still holds the bug.
test('a run says whether it tested HEAD or the uncommitted changes over it', async (t) => {
  const srv = await studio(t, {
    checks: [{ id: 'ok', title: 'Ok', command: 'true' }],
    prepare: (ws) => { git(ws, 'add', '-A'); git(ws, 'commit', '-q', '-m', 'checks'); },
  });
  const ws = srv.workspace;
  const runOnce = async () => {
    const from = (await apiOk(srv, 200, 'GET', '/api/audit')).length;
    await apiOk(srv, 202, 'POST', '/api/studio/checks/run');
    const run = await waitFor(async () => {
      const r = await apiOk(srv, 200, 'GET', '/api/studio/checks');
      return r.done ? r : null;
    }, 'the run to be done', 30_000);
    const audit = await waitFor(async () => {
      const a = await apiOk(srv, 200, 'GET', '/api/audit');
      return a.length >= from + 2 && a.some((e) => e.action === 'checks.completed') ? a : null;
    }, 'the audit of the run', 10_000);
    return { run, audit };
  };
  const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');

  const clean = await runOnce();
  assert.equal(clean.run.uncommitted, undefined);
  assert.deepEqual(clean.run.files, []);
  assert.ok(clean.audit.some((e) => e.action === 'checks.completed' && e.details === `1 of 1 acceptance checks passed at ${clean.run.head}`));

  fs.writeFileSync(path.join(ws, 'README.md'), 'hello\nthere\n');
  fs.writeFileSync(path.join(ws, 'new.txt'), 'new\n');
  fs.rmSync(path.join(ws, 'old.txt'));
  const dirty = await runOnce();
  assert.equal(dirty.run.head, clean.run.head);
  assert.equal(dirty.run.uncommitted, true);
  assert.deepEqual([...dirty.run.files].sort((a, b) => (a.path < b.path ? -1 : 1)), [
    { path: 'README.md', sha256: sha('hello\nthere\n') },
    { path: 'new.txt', sha256: sha('new\n') },
    { path: 'old.txt', sha256: '' },
  ]);
  assert.ok(dirty.audit.some((e) => e.action === 'checks.started' && e.details === `Acceptance checks started on uncommitted changes over ${dirty.run.head}`));
  assert.ok(dirty.audit.some((e) => e.action === 'checks.completed' && e.details === `1 of 1 acceptance checks passed on uncommitted changes over ${dirty.run.head}`));
});

test('a checks file that is not used says why beside the default checks: in the answer, the summary, a run and the log once', async (t) => {
  // A Go module with only one of the packages its default checks name.
  const srv = await studio(t, {
    prepare: (ws) => {
      fs.writeFileSync(path.join(ws, 'go.mod'), 'module example.com/x\n');
      fs.mkdirSync(path.join(ws, 'pkg', 'tools'), { recursive: true });
      fs.mkdirSync(path.join(ws, '.torvex'));
    },
  });
  const file = path.join(srv.workspace, '.torvex', 'checks.json');
  const cases = [
    { name: 'not JSON', text: '[{"command": "true"', why: /^\.torvex\/checks\.json is not valid JSON: \[json\.exception\.parse_error\.101\] parse error at line 1, column 20: / },
    { name: 'an object', text: '{"command": "true"}', why: /^\.torvex\/checks\.json is not a JSON array of checks \(the top level is object\)$/ },
    { name: 'an entry not an object', text: '[{"command": "true"}, 3]', why: /^\.torvex\/checks\.json is not a JSON array of checks \(entry 2 is number\)$/ },
    { name: 'no command', text: '[{"title": "t"}]', why: /^\.torvex\/checks\.json holds no check with a command$/ },
    { name: 'too large', text: '[' + ' '.repeat(1 << 20) + ']', why: /^\.torvex\/checks\.json is larger than 1048576 bytes$/ },
  ];
  const reasons = [];
  for (const c of cases) {
    fs.writeFileSync(file, c.text);
    const got = await apiOk(srv, 200, 'GET', '/api/studio/checks');
    assert.deepEqual(Object.keys(got), ['id', 'startedAt', 'by', 'head', 'checks', 'checksFileError', 'done', 'files'], c.name);
    assert.deepEqual(got.checks.map((x) => [x.id, x.command]), [
      ['build', 'go build ./...'], ['vet', 'go vet ./...'], ['test-tools', 'go test -count=1 ./pkg/tools/...'],
    ], c.name);
    assert.match(got.checksFileError, c.why, c.name);
    const info = await apiOk(srv, 200, 'GET', '/api/studio/info');
    assert.deepEqual(Object.keys(info), ['workspace', 'root', 'git', 'changed', 'actor', 'version', 'driver', 'checks', 'checksFileError', 'model'], c.name);
    assert.equal(info.checksFileError, got.checksFileError, c.name);
    reasons.push(got.checksFileError);
  }
  const logged = (why) => srv.proc.logLines().filter((l) => l === '[ide] the default checks apply: ' + why);
  await waitFor(() => logged(reasons.at(-1)).length > 0, 'the last reason in the log');
  for (const why of reasons) assert.equal(logged(why).length, 1, why);

  // A run keeps the reason its list was read with.
  fs.writeFileSync(file, 'nope');
  const run = await apiOk(srv, 202, 'POST', '/api/studio/checks/run');
  assert.match(run.checksFileError, /^\.torvex\/checks\.json is not valid JSON: /);
  const done = await waitFor(async () => {
    const r = await apiOk(srv, 200, 'GET', '/api/studio/checks');
    return r.done ? r : null;
  }, 'the run to be done', 60_000);
  assert.equal(done.checksFileError, run.checksFileError);
  assert.deepEqual(done.checks.map((x) => x.id), ['build', 'vet', 'test-tools']);

  // A file that is used, or none, says nothing; without any listed package
  // the module's tests run whole.
  fs.writeFileSync(file, '[{"id": "mine", "command": "true"}]');
  const info = await apiOk(srv, 200, 'GET', '/api/studio/info');
  assert.deepEqual(Object.keys(info), ['workspace', 'root', 'git', 'changed', 'actor', 'version', 'driver', 'checks', 'model']);
  assert.deepEqual(info.checks.map((x) => x.id), ['mine']);
  fs.rmSync(file);
  fs.rmSync(path.join(srv.workspace, 'pkg'), { recursive: true });
  const none = await apiOk(srv, 200, 'GET', '/api/studio/info');
  assert.equal(none.checksFileError, undefined);
  assert.deepEqual(none.checks.map((x) => [x.id, x.title, x.command]), [
    ['build', 'Go build', 'go build ./...'], ['vet', 'Go vet', 'go vet ./...'], ['test', 'Go tests', 'go test -count=1 ./...'],
  ]);
});

test("a checks file nested too deep gives the default checks and the program serves on", async (t) => {
  // A repository's own file, read when the window opens on it.
  const srv = await studio(t, {
    prepare: (ws) => {
      fs.mkdirSync(path.join(ws, '.torvex'));
      fs.writeFileSync(path.join(ws, '.torvex', 'checks.json'), `[{"id":"mine","command":"echo mine","x":${deeplyNested()}}]`);
    },
  });
  const checks = await api(srv, 'GET', '/api/studio/checks');
  assert.equal(checks.status, 200, checks.text);
  assert.deepEqual(checks.json.checks.map((c) => [c.id, c.command]), [['status', 'git diff --check']]);
  assert.equal(checks.json.checksFileError, '.torvex/checks.json is not valid JSON: JSON nested deeper than 512 levels');
  await assertServing(srv, 'after the checks');
  const info = await apiOk(srv, 200, 'GET', '/api/studio/info');
  assert.deepEqual(info.checks.map((c) => c.id), ['status']);
  await assertServing(srv, 'after the summary');
});

test('a check that ends without an exit status reports -1 and fails', async (t) => {
  const srv = await studio(t, {
    repo: false,
    checks: [{ id: 'k', title: 'Killed', command: 'kill -9 $$' }],
  });
  await apiOk(srv, 202, 'POST', '/api/studio/checks/run');
  const got = await waitFor(async () => {
    const r = await apiOk(srv, 200, 'GET', '/api/studio/checks');
    return r.done ? r : null;
  }, 'the run to be done', 30_000);
  assert.equal(got.head, '');
  assert.deepEqual([got.checks[0].status, got.checks[0].exitCode], ['failed', -1]);
  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  assert.ok(audit.some((e) => e.action === 'checks.started' && e.details === 'Acceptance checks started at'));
  // The completion is recorded just after the run reads as done.
  await waitFor(async () => (await apiOk(srv, 200, 'GET', '/api/audit')).some(
    (e) => e.action === 'checks.completed' && e.details === '0 of 1 acceptance checks passed at'), 'the completion audit', 10_000);
});

// The agent's run_checks tool (the simulated Gemini model asks for it on a
// turn about checks) runs through the studio's own checks: the same run
// record, events and audit as a run from the window, by the bot, and the
// report the tool hands back is what the model answers from.
test("the agent's run_checks runs the studio's checks and reports them", async (t) => {
  const THREAD = 'th_ide_main';
  const BOT = 'bot_torvex_ide';
  const srv = await studio(t, {
    args: ['-driver', 'gemini', '-gemini-simulate', 'code', '-gemini-project', 'demo'],
    checks: [
      { id: 'unit', title: 'Unit tests', command: "echo '--- FAIL: TestAdd'; echo 'calc_test.go:5: got 3, want 2'; exit 1" },
      { id: 'vet', title: 'Vet', command: 'echo vetted' },
    ],
  });
  const events = await frameStream(t, srv);
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'please check the workspace' });
  const opened = await events.waitFrame(isEvent('request.opened', THREAD), 'the approval of run_checks', 10_000, from);
  assert.equal(opened.event.request.tool, 'run_checks');
  await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
  const end = await events.waitFrame(isEvent('turn.completed', THREAD), 'the end of the turn', 30_000, from);
  assert.equal(end.event.ok, true);

  const frames = events.frames().slice(from);
  const reply = frames.find((f) => f.kind === 'message' && f.message.role === 'assistant' && f.threadId === THREAD);
  assert.equal(
    reply.message.content,
    'The checks failed: these tests fail: TestAdd. Use “Ask Torvex to fix this” on the Checks card and I\'ll propose an edit first.',
  );
  assert.deepEqual(frames.filter(isEvent('studio.checks')).map((f) => f.event.summary), [
    'started',
    'Unit tests running',
    'Unit tests failed',
    'Vet running',
    'Vet passed',
    'completed',
  ]);

  const bot = await apiOk(srv, 200, 'GET', `/api/bots/${BOT}`);
  const run = await apiOk(srv, 200, 'GET', '/api/studio/checks');
  assert.deepEqual([run.by, run.botId, run.threadId, run.done, run.head.length], [bot.name, BOT, THREAD, true, 7]);
  assert.deepEqual(run.checks.map((c) => [c.id, c.status, c.exitCode]), [
    ['unit', 'failed', 1],
    ['vet', 'passed', 0],
  ]);
  assert.deepEqual(run.checks[0].failures, ['TestAdd']);
  assert.equal(run.checks[0].excerpt, 'calc_test.go:5: got 3, want 2');

  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  assert.ok(audit.some((e) => e.action === 'checks.started' && e.actor === bot.name && e.details === `Acceptance checks started on uncommitted changes over ${run.head}`));
  assert.ok(audit.some((e) => e.action === 'checks.completed' && e.actor === bot.name && e.details === `1 of 2 acceptance checks passed on uncommitted changes over ${run.head}`));
});

test('a file that opens saves back: the limit is on the text, not on its JSON', async (t) => {
  const srv = await studio(t);
  const ws = srv.workspace;
  const limit = 4 * 1024 * 1024;
  // The largest file a read gives, plain text and one whose every byte a
  // JSON string spells in six ("\u0001").
  for (const [name, byte] of [['plain.txt', 0x61], ['controls.txt', 0x01]]) {
    fs.writeFileSync(path.join(ws, name), Buffer.alloc(limit, byte));
    const read = await apiOk(srv, 200, 'GET', `/api/studio/file?path=${name}`);
    assert.equal(read.size, limit, name);
    const saved = await api(srv, 'PUT', '/api/studio/file', { path: name, content: read.content, baseHash: read.sha256 });
    assert.equal(saved.status, 200, `${name}: ${saved.text.slice(0, 200)}`);
    assert.equal(saved.json.sha256, read.sha256, name);
  }
  // One byte more is refused in the words a read of such a file answers,
  // and the file on disk is left as it was.
  const over = await api(srv, 'PUT', '/api/studio/file', { path: 'plain.txt', content: 'b'.repeat(limit + 1) });
  assert.deepEqual([over.status, over.json], [413, { error: 'file is larger than 4 MB' }]);
  assert.equal(fs.statSync(path.join(ws, 'plain.txt')).size, limit);
  // A body far past what any such file spells is refused as too large too.
  const huge = await api(srv, 'PUT', '/api/studio/file', `{"path":"plain.txt","content":"${'\\u0001'.repeat(limit + 16 * 1024)}"}`);
  assert.deepEqual([huge.status, huge.json], [413, { error: 'file is larger than 4 MB' }]);
  for (const body of ['null', '"text"', JSON.stringify({ path: 'plain.txt', content: 7 })]) {
    const res = await api(srv, 'PUT', '/api/studio/file', body);
    assert.deepEqual([res.status, res.json], [400, { error: 'invalid body or file too large' }], body);
  }
  assert.equal(fs.statSync(path.join(ws, 'plain.txt')).size, limit);
});

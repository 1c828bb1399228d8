// The one-shot modes and the start-up failures: what the command line alone
// decides, before anything listens.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, holdPort, run, sandbox, tempDir } from './harness.mjs';

const VERSION_LINE = /^code-torvex 0\.3\.0-code-torvex( \([0-9a-f]{40}\))?( \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z)?$/;

function desktopEntry(exec) {
  return [
    '[Desktop Entry]',
    'Type=Application',
    'Name=Code Torvex',
    'Comment=MR2 Agentic IDE',
    `Exec=${exec}`,
    'Terminal=false',
    'Categories=Development;IDE;',
    '',
  ].join('\n');
}

test('-version prints the version line alone and exits 0', async (t) => {
  for (const flag of ['-version', '--version', '-version=true']) {
    const r = await run(t, [flag]);
    assert.equal(r.code, 0, flag);
    assert.match(r.stdout, /\n$/, flag);
    const lines = r.stdout.split('\n');
    assert.equal(lines.length, 2, `${flag}: one line: ${JSON.stringify(r.stdout)}`);
    assert.match(lines[0], VERSION_LINE, flag);
    assert.equal(r.stderr, '', flag);
  }
});

test('-version with -install-desktop prints the version only and writes no entry', async (t) => {
  const box = sandbox(t);
  const r = await run(t, ['-version', '-install-desktop'], { box });
  assert.equal(r.code, 0);
  assert.match(r.stdout, /\n$/);
  assert.equal(r.stdout.split('\n').length, 2, JSON.stringify(r.stdout));
  assert.match(r.stdout.trimEnd(), VERSION_LINE);
  assert.equal(r.stderr, '');
  assert.equal(fs.existsSync(path.join(box.home, '.local')), false, 'no desktop entry folder');
});

test('-install-desktop writes the desktop entry under HOME and exits 0', async (t) => {
  const box = sandbox(t);
  const file = path.join(box.home, '.local', 'share', 'applications', 'torvex-ide.desktop');
  const exe = fs.realpathSync(BIN);
  assert.match(exe, /^[A-Za-z0-9/._+,@-]+$/, 'the build path needs no quoting for this case');

  const r = await run(t, ['-install-desktop'], { box });
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, '');
  assert.deepEqual(r.lines, [`[torvex-ide] Installed desktop entry at ${file}`]);
  assert.equal(fs.readFileSync(file, 'utf8'), desktopEntry(exe));
  assert.equal(fs.statSync(file).mode & 0o777, 0o644);

  // A second run replaces the file in place.
  fs.writeFileSync(file, 'stale and much longer than the entry '.repeat(20));
  const again = await run(t, ['-install-desktop'], { box });
  assert.equal(again.code, 0, again.stderr);
  assert.equal(fs.readFileSync(file, 'utf8'), desktopEntry(exe));
});

test('-install-desktop quotes Exec when the program path needs it', async (t) => {
  const dir = tempDir(t);
  const odd = path.join(dir, 'my tools');
  fs.mkdirSync(odd);
  const copy = path.join(odd, 'torvex-ide');
  fs.copyFileSync(BIN, copy);
  fs.chmodSync(copy, 0o755);
  const box = sandbox(t);

  const r = await run(t, ['-install-desktop'], { box, bin: copy });
  assert.equal(r.code, 0, r.stderr);
  const file = path.join(box.home, '.local', 'share', 'applications', 'torvex-ide.desktop');
  assert.equal(fs.readFileSync(file, 'utf8'), desktopEntry(`"${fs.realpathSync(copy)}"`));
});

test('-install-desktop that cannot write exits 1 with its fatal line', async (t) => {
  const root = tempDir(t);
  const homeFile = path.join(root, 'not-a-folder');
  fs.writeFileSync(homeFile, '');
  const r = await run(t, ['-install-desktop'], { home: homeFile });
  assert.equal(r.code, 1);
  assert.equal(r.lines.length, 1, r.stderr);
  assert.match(r.lines[0], /^\[ide\] failed to install \.desktop entry: .+/);
});

test('a malformed command line prints the usage and exits 2', async (t) => {
  const cases = [
    { args: ['-no-such-flag'], says: 'flag provided but not defined: -no-such-flag' },
    { args: ['--no-such-flag=1'], says: 'flag provided but not defined: -no-such-flag' },
    { args: ['-port', 'abc'], says: '-port' },
    { args: ['-port=12x'], says: '-port' },
    { args: ['-port'], says: 'flag needs an argument: -port' },
    { args: ['-workspace'], says: 'flag needs an argument: -workspace' },
    { args: ['-no-open=maybe'], says: '-no-open' },
    // What the command line cannot mean is refused, never dropped or
    // taken for something else.
    { args: ['-driver', 'gemni'], says: 'unknown -driver "gemni" (want one of gemini, llm, acp, claude, echo)' },
    { args: ['-driver', 'echo', '-gemini-simulate', 'code'], says: '-gemini-simulate "code" needs -driver gemini' },
    { args: ['-gemini-simulate', 'code'], says: '-gemini-simulate "code" needs -driver gemini' },
    { args: ['-workspace', '/a', '/b'], says: 'the workspace is given twice: -workspace "/a" and "/b"' },
    { args: ['/a', '/b', '-no-open'], says: 'more than one workspace given: "/a", "/b"' },
  ];
  for (const c of cases) {
    const r = await run(t, c.args);
    assert.equal(r.code, 2, `${c.args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '', c.args.join(' '));
    assert.ok(r.stderr.includes(c.says), `${c.args.join(' ')}: ${r.stderr}`);
    assert.ok(r.stderr.includes('Usage of '), `${c.args.join(' ')} prints the usage`);
    assert.ok(!r.stderr.includes('Listening'), c.args.join(' '));
  }
});

test('-h prints every flag with its help and exits 0', async (t) => {
  const names = [
    'workspace', 'driver', 'gemini-project', 'gemini-location', 'gemini-simulate', 'gemini-service-account',
    'cli-path', 'llm-url', 'port', 'no-open', 'token-file', 'user', 'git-email', 'settings', 'jira-mcp-url',
    'connections-dir', 'install-desktop', 'version',
  ];
  for (const flag of ['-h', '-help', '--help']) {
    const r = await run(t, [flag]);
    assert.equal(r.code, 0, flag);
    for (const n of names) assert.match(r.stderr, new RegExp(`^  -${n}\\b`, 'm'), `${flag} lists -${n}`);
    assert.ok(r.stderr.includes('Do not auto-launch the desktop window'), flag);
    // What -driver acp runs by default is said.
    assert.ok(r.stderr.includes('the default, claude, then means grok --acp'), flag);
  }
});

test('the README names every flag -h lists', async (t) => {
  const readme = fs.readFileSync(path.resolve(import.meta.dirname, '../../README.md'), 'utf8');
  const r = await run(t, ['-h']);
  const listed = [...r.stderr.matchAll(/^  -([a-z][a-z-]*)\b/gm)].map((m) => m[1]);
  assert.ok(listed.length > 10, r.stderr);
  // A flag counts as named where it starts a word or code span: "-port" is
  // not named by "-port-forward", nor "-h" by "-help".
  const named = (n) => new RegExp('[\\s`(]-' + n + '(?![a-z-])').test(readme);
  const missing = listed.filter((n) => !named(n));
  assert.deepEqual(missing, [], 'flags -h lists that the README never names');
});

test('a busy or impossible port ends start-up with status 1 and the listen line', async (t) => {
  const busy = await holdPort(t);
  const cases = [
    { port: String(busy), line: `[ide] failed to listen: listen tcp 127.0.0.1:${busy}: bind: address already in use` },
    { port: '70000', line: '[ide] failed to listen: listen tcp: address 70000: invalid port' },
    { port: '-1', line: '[ide] failed to listen: listen tcp: address -1: invalid port' },
  ];
  for (const c of cases) {
    const box = sandbox(t);
    const r = await run(t, ['-port', c.port, '-no-open', '-workspace', box.root], { box });
    assert.equal(r.code, 1, `port ${c.port}: ${r.stderr}`);
    assert.deepEqual(r.lines, [c.line], `port ${c.port}`);
    assert.match(r.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \[ide\]/);
  }
});

test('a workspace that does not exist ends start-up with status 1', async (t) => {
  const box = sandbox(t);
  const missing = path.join(box.root, 'no', 'such', 'folder');
  const r = await run(t, ['-port', '0', '-no-open', '-workspace', missing], { box });
  assert.equal(r.code, 1, r.stderr);
  // The refusal is the only line: nothing before it says that the operator
  // is signed in or that a driver runs.
  assert.deepEqual(r.lines, [`[ide] failed to open workspace: lstat ${path.join(box.root, 'no')}: no such file or directory`]);
});

// Without the right to read it or to search it (or either), the workspace
// could be neither shown nor worked in: start-up refuses it at once.
test('a workspace the program may not list ends start-up with status 1 and says why', {
  skip: process.geteuid() === 0 ? 'root reads files whatever their mode' : false,
}, async (t) => {
  const box = sandbox(t);
  const ws = path.join(box.root, 'ws');
  fs.mkdirSync(ws);
  try {
    for (const mode of [0o000, 0o300, 0o600, 0o100]) {
      fs.chmodSync(ws, mode);
      const r = await run(t, ['-port', '0', '-no-open', '-workspace', ws], { box });
      assert.equal(r.code, 1, `mode ${mode.toString(8)}: ${r.stderr}`);
      assert.deepEqual(r.lines, [`[ide] failed to open workspace: open ${ws}: permission denied`], mode.toString(8));
    }
  } finally {
    fs.chmodSync(ws, 0o755);
  }
});

test('a workspace that cannot be made absolute ends start-up with status 1', async (t) => {
  // The working directory is removed under the process before it starts, so
  // a relative workspace has nothing to be resolved against.
  const box = sandbox(t);
  const gone = path.join(box.root, 'gone');
  fs.mkdirSync(gone);
  const r = await run(t, ['-c', `cd "$1" && rmdir "$1" && exec "$2" -port 0 -no-open -workspace rel`, 'sh', gone, BIN], {
    box,
    bin: '/bin/sh',
  });
  assert.equal(r.code, 1, r.stderr);
  assert.equal(r.lines.length, 1, r.stderr);
  assert.match(r.lines[0], /^\[ide\] invalid workspace path: .+/);
});

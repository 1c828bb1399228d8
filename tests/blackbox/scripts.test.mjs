// scripts/run.sh, the README's way to run the program: what it starts for
// the flags it is given. It runs in a copy of its folder whose build tools
// and program are stand-ins that only record how they were called.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { tempDir } from './harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function runScript(t, args, env = {}) {
  const root = tempDir(t, 'torvex-bb-run-');
  fs.mkdirSync(path.join(root, 'scripts'));
  fs.copyFileSync(path.join(repo, 'scripts/run.sh'), path.join(root, 'scripts/run.sh'));
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  for (const tool of ['cmake', 'ninja']) {
    fs.writeFileSync(path.join(bin, tool), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  }
  const program = path.join(root, 'build-run/cmd/torvex-ide/torvex-ide');
  fs.mkdirSync(path.dirname(program), { recursive: true });
  fs.writeFileSync(program, '#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done\n', { mode: 0o755 });
  const here = path.join(root, 'here');
  fs.mkdirSync(here);
  const out = execFileSync('bash', [path.join(root, 'scripts/run.sh'), ...args], {
    cwd: here,
    env: { PATH: `${bin}:/usr/bin:/bin`, ...env },
    encoding: 'utf8',
  });
  return { argv: out.split('\n').slice(0, -1), here };
}

test('run.sh starts the echo driver only when neither a driver nor an endpoint was given', async (t) => {
  const cases = [
    { args: [], env: {}, echo: true },
    { args: ['-no-open', '-port', '8080'], env: {}, echo: true },
    { args: ['-driver', 'gemini'], env: {}, echo: false },
    { args: ['--driver=acp'], env: {}, echo: false },
    { args: ['-llm-url', 'http://127.0.0.1:11434/v1/chat/completions'], env: {}, echo: false },
    { args: ['-llm-url=http://127.0.0.1:11434/v1/chat/completions'], env: {}, echo: false },
    { args: ['--llm-url', 'http://127.0.0.1:1/v1'], env: {}, echo: false },
    { args: [], env: { TORVEX_LLM_URL: 'http://127.0.0.1:1/v1' }, echo: false },
  ];
  for (const c of cases) {
    const { argv, here } = runScript(t, c.args, c.env);
    const want = ['-workspace', here, ...(c.echo ? ['-driver', 'echo'] : []), ...c.args];
    assert.deepEqual(argv, want, JSON.stringify(c));
  }
});

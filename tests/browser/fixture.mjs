// A fixture git repository for the editor and Control Room tests, the real
// program on it with the Gemini driver against the scripted stand-in (so the
// agent can propose edits and change sets on cue), and a signed-in window.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { start, tempDir, api } from '../blackbox/harness.mjs';
import { startGeminiServer, calls, say } from '../blackbox/gemini_server.mjs';
import { openBrowser, workbench } from './browser.mjs';

export const BOT = 'bot_torvex_ide';
export const THREAD = 'th_ide_main';

const git = (dir, ...args) => execFileSync('git', args, { cwd: dir, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' } });

// gitRepo writes files (path → text) into a fresh repository with one
// commit, then applies the working-tree changes in dirty (path → text).
export function gitRepo(t, files, dirty = {}) {
  const dir = path.join(tempDir(t, 'torvex-repo-'), 'repo');
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  git(dir, 'config', 'user.name', 'Fixture');
  git(dir, 'config', 'user.email', 'fixture@example.invalid');
  write(dir, files);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'Initial');
  write(dir, dirty);
  return dir;
}

export function write(dir, files) {
  for (const [p, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, p)), { recursive: true });
    fs.writeFileSync(path.join(dir, p), text);
  }
}

export const read = (dir, p) => fs.readFileSync(path.join(dir, p), 'utf8');
export const gitOut = git;

function credentials(t, vertex) {
  const file = path.join(tempDir(t, 'torvex-adc-'), 'adc.json');
  fs.writeFileSync(file, JSON.stringify({
    type: 'authorized_user', client_id: 'c.apps.example', client_secret: 's', refresh_token: 'r', token_uri: vertex.url + '/token',
  }));
  return file;
}

// program starts the program on the repository with the Gemini driver; the
// stand-in answers "Done." to every request not scripted.
export async function program(t, workspace, env = {}) {
  const vertex = await startGeminiServer(t);
  vertex.always(say(['Done.']));
  const srv = await start(t, {
    workspace,
    args: ['-driver', 'gemini', '-gemini-project', 'proj-1'],
    env: { TORVEX_VERTEX_BASE_URL: vertex.url, GOOGLE_APPLICATION_CREDENTIALS: credentials(t, vertex), SHELL: '/bin/bash', ...env },
  });
  return { srv, vertex };
}

// ask makes the agent call one tool (then say "Done.") in the main thread.
export async function ask(s, name, args) {
  s.vertex.script(calls({ name, args }));
  const res = await api(s.srv, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'please ' + name });
  if (res.status !== 200) throw new Error('posting the message: ' + res.status + ' ' + res.text);
}

// openWindow opens the workbench signed in, with the editor library ready.
export async function openWindow(t, srv, viewport) {
  const b = await openBrowser(t, viewport);
  // Not the first run: the greeting would hold the first focus.
  await b.page.addInitScript(() => localStorage.setItem('tqx.greeted', '1'));
  await b.page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(b.page);
  await b.page.waitForFunction(() => window.TQX && window.TQX.ED.ED.state === 'ready', null, { timeout: 15000 });
  return b;
}

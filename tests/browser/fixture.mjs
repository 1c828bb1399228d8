// A fixture git repository for the editor and Control Room tests, the real
// program on it with the Gemini driver against the scripted stand-in (so the
// agent can propose edits and change sets on cue), and a signed-in window.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { start, tempDir, api, scaled } from '../blackbox/harness.mjs';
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

// A switch for the page's event stream, so that a test can take the
// stream down and bring it back while the program keeps running: with the
// switch off, the open stream ends and new ones fail to connect, as when
// the daemon is out of reach.
function streamSwitch() {
  const real = window.fetch.bind(window);
  const open = new Set();
  window.__stream = {
    down: false,
    cut() {
      this.down = true;
      for (const c of open) c.abort();
    },
  };
  window.fetch = (input, init = {}) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!String(url).includes('/api/events')) return real(input, init);
    if (window.__stream.down) return Promise.reject(new TypeError('Failed to fetch'));
    const c = new AbortController();
    open.add(c);
    const signal = init.signal ? AbortSignal.any([init.signal, c.signal]) : c.signal;
    return real(input, { ...init, signal });
  };
}

// streamDown ends the page's event stream and keeps it down until
// streamUp; each waits for the page to say so.
export async function streamDown(page) {
  await page.evaluate(() => window.__stream.cut());
  await page.waitForFunction(() => document.body.classList.contains('offline'));
}

export async function streamUp(page) {
  await page.evaluate(() => { window.__stream.down = false; });
  await page.waitForFunction(() => !document.body.classList.contains('offline'), null, { timeout: scaled(20000) });
}

// openWindow opens the workbench signed in, with the editor library ready.
// first keeps the first run (its greeting); stream installs the switch of
// streamDown and streamUp; before runs on the page first (to route requests).
export async function openWindow(t, srv, viewport, { first = false, stream = false, before } = {}) {
  const b = await openBrowser(t, viewport);
  if (stream) await b.page.addInitScript(streamSwitch);
  if (before) await before(b.page);
  // Not the first run: the greeting would hold the first focus.
  if (!first) await b.page.addInitScript(() => localStorage.setItem('tqx.greeted', '1'));
  await b.page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(b.page);
  await b.page.waitForFunction(() => window.TQX && window.TQX.ED.ED.state === 'ready', null, { timeout: scaled(15000) });
  return b;
}

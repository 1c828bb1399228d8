// Starts the real torvex-ide binary in a sandbox of its own (temporary
// workspace, HOME, XDG_CONFIG_HOME and token file; a fake browser first on
// PATH) and talks to it over HTTP on 127.0.0.1. Every process started here is
// killed and every temporary folder removed when the test that made it ends.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// ctest names the binary; run by hand, the suites take the test build's.
export const BIN = process.env.TORVEX_BIN ||
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/cmd/torvex-ide/torvex-ide');

export const OPERATOR = 'Test Operator';

// sanitized tells whether the program is built with sanitizers, whose
// allocator and checks make it bigger and slower.
export const sanitized = Boolean(process.env.TORVEX_SANITIZED);

// timeScale is how many times as long a test gives whatever it waits on, and
// any bound it puts on how long something took: 3 for a sanitized program,
// times up to 4 more on a machine with fewer than 4 cores for the tests
// (taskset) or more runnable work than cores (the load of the last minute).
// TORVEX_TEST_TIME_SCALE sets it outright.
function machineScale() {
  const cores = os.availableParallelism();
  const load = os.loadavg()[0] / os.cpus().length;
  return Math.min(4, Math.max(1, 4 / cores, load));
}
// cpuScale is the sanitizers' share alone, for bounds on CPU time, which a
// busy machine does not stretch.
export const cpuScale = sanitized ? 3 : 1;
export const timeScale = Number(process.env.TORVEX_TEST_TIME_SCALE) || cpuScale * machineScale();

// scaled gives ms stretched by timeScale: the deadline or bound for a wait
// that takes ms on an idle machine with a plain build.
export const scaled = (ms) => Math.round(ms * timeScale);

// Go's log prefix: local date and time, then the message.
const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

// The browsers the program looks for before "chromium". A folder on PATH
// that holds one of them is left out, so only the fake ever starts.
const EARLIER_BROWSERS = ['google-chrome'];

// ---- waiting ----

// Hopeless is what a wait's condition throws when what it waits for can no
// longer come (the process it watches ended): the wait fails at once.
export class Hopeless extends Error {}

// waitFor polls cond (sync or async) until it returns a truthy value, which
// it then answers; past the deadline it fails with what. A poll that throws
// (a read that failed or timed out on a busy machine, an assertion not yet
// true) is polled again: only the deadline ends the wait, and its failure
// then carries the last poll's error. A Hopeless one ends it at once.
export async function waitFor(cond, what, timeoutMs = 10_000) {
  const deadline = Date.now() + scaled(timeoutMs);
  for (;;) {
    let failed;
    try {
      const v = await cond();
      if (v) return v;
    } catch (e) {
      if (e instanceof Hopeless) throw e;
      failed = e;
    }
    if (Date.now() > deadline) {
      const message = `timed out after ${scaled(timeoutMs)} ms waiting for ${what}`;
      if (failed === undefined) throw new Error(message);
      throw new Error(`${message}; the last poll failed: ${failed?.message ?? failed}`, { cause: failed });
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// ---- a process as the system sees it ----

// procStats reads a running process's thread count, memory (resident and
// its peak, KiB) and open descriptors from /proc.
export function procStats(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return {
    threads: field('Threads'),
    rssKiB: field('VmRSS'),
    hwmKiB: field('VmHWM'),
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

// cpuSeconds is the CPU time a running process has used (user and system).
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks (USER_HZ 100)
}

// ---- temporary folders ----

export function tempDir(t, name = 'torvex-bb-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), name));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// ---- the fake browser ----

// makeFakeBrowser writes an executable "chromium" into dir/bin. When started
// it writes its own path and each argument, one a line, to dir/browser-args;
// copies the file that a file:// argument (or "--app=" one) names, as the
// window would read it, to dir/browser-page; then creates dir/browser-done
// (shell built-ins only, so PATH need hold nothing else; the test's paths
// need no percent-decoding).
function makeFakeBrowser(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const args = path.join(dir, 'browser-args');
  const page = path.join(dir, 'browser-page');
  const done = path.join(dir, 'browser-done');
  const script = `#!/bin/sh
{ printf '%s\\n' "$0"; for a in "$@"; do printf '%s\\n' "$a"; done; } > '${args}'
for a in "$@"; do
  case "$a" in
    --app=file://*) f="\${a#--app=file://}" ;;
    file://*) f="\${a#file://}" ;;
    *) continue ;;
  esac
  while IFS= read -r l || [ -n "$l" ]; do printf '%s\\n' "$l"; done < "$f" > '${page}'
done
: > '${done}'
`;
  fs.writeFileSync(path.join(bin, 'chromium'), script, { mode: 0o755 });
  return { bin, args, page, done };
}

function sandboxPath(fakeBin) {
  const dirs = (process.env.PATH || '/usr/bin:/bin').split(':').filter((d) => {
    if (!d) return false;
    return !EARLIER_BROWSERS.some((b) => fs.existsSync(path.join(d, b)));
  });
  return [fakeBin, ...dirs].join(':');
}

// ---- the process ----

class Proc {
  constructor(child, startedAt) {
    this.child = child;
    this.startedAt = startedAt; // Date.now() just before the spawn
    this.stdout = '';
    this.stderr = '';
    this.exit = null; // {code, signal} once ended
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => (this.stdout += d));
    child.stderr.on('data', (d) => (this.stderr += d));
    this.closed = new Promise((resolve) => child.on('close', resolve));
  }

  // The log lines so far, each without its date and time prefix. A line
  // without the prefix is kept whole.
  logLines() {
    return this.stderr
      .split('\n')
      .filter((l) => l !== '')
      .map((l) => l.replace(LOG_PREFIX, ''));
  }

  rawStderrLines() {
    return this.stderr.split('\n').filter((l) => l !== '');
  }

  // waitExit answers {code, signal} once the process ended and its output
  // was read to the end.
  async waitExit(timeoutMs = 10_000) {
    let timer;
    const timeout = new Promise((_, reject) => {
      const ms = scaled(timeoutMs);
      timer = setTimeout(() => reject(new Error(`process still running after ${ms} ms\n${this.stderr}`)), ms);
    });
    try {
      await Promise.race([this.closed, timeout]);
      return this.exit;
    } finally {
      clearTimeout(timer);
    }
  }

  signal(sig) {
    if (this.exit === null) this.child.kill(sig);
  }

  // kill ends the process. A sanitized program is asked to stop first, so
  // that its leak check runs at exit; one that does not stop is killed.
  async kill() {
    if (this.exit === null && sanitized) {
      this.child.kill('SIGTERM');
      let timer;
      const late = new Promise((resolve) => (timer = setTimeout(resolve, scaled(5_000))));
      await Promise.race([this.closed, late]);
      clearTimeout(timer);
    }
    if (this.exit === null) {
      this.child.kill('SIGKILL');
    }
    await this.closed;
  }
}

// run starts the binary with exactly args and waits for it to end.
// options: env (added to the sandbox's), cwd, home, timeoutMs.
export async function run(t, args, options = {}) {
  const proc = launch(t, args, options);
  const exit = await proc.waitExit(options.timeoutMs ?? 10_000);
  return { ...exit, stdout: proc.stdout, stderr: proc.stderr, lines: proc.logLines(), proc };
}

// sandbox makes the temporary HOME, XDG_CONFIG_HOME and fake browser of one
// process; options.home / options.configHome override the folders.
export function sandbox(t, options = {}) {
  const root = tempDir(t);
  const home = options.home ?? path.join(root, 'home');
  const configHome = options.configHome ?? path.join(root, 'config');
  fs.mkdirSync(path.join(root, 'home'), { recursive: true });
  fs.mkdirSync(path.join(root, 'config'), { recursive: true });
  const browser = makeFakeBrowser(root);
  return { root, home, configHome, browser };
}

// The sanitized build's options reach the program too, so that a report of
// it ends it and is written where the test run looks for reports.
export function sanitizerEnv() {
  const env = {};
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return env;
}


// launch starts the binary with exactly args in a sandbox and answers the
// Proc; it is killed when the test ends. options.wrapper is a command and
// its arguments that run the binary instead (a profiler), the binary's path
// and args after them.
export function launch(t, args, options = {}) {
  const box = options.box ?? sandbox(t, options);
  const env = {
    PATH: sandboxPath(box.browser.bin),
    HOME: box.home,
    XDG_CONFIG_HOME: box.configHome,
    TORVEX_USER: OPERATOR,
    LANG: 'C.UTF-8',
    ...sanitizerEnv(),
    ...options.env,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const startedAt = Date.now();
  const bin = options.bin ?? BIN;
  const [cmd, argv] = options.wrapper ? [options.wrapper[0], [...options.wrapper.slice(1), bin, ...args]] : [bin, args];
  const child = spawn(cmd, argv, {
    cwd: options.cwd ?? box.root,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = new Proc(child, startedAt);
  proc.box = box;
  t.after(() => proc.kill());
  return proc;
}

// start runs the daemon on port 0 with -no-open (unless options.open) and a
// token file, waits for its "Listening" line and reads the token.
// options: open, args (more flags), env, workspace, tokenFile, box, wrapper
// (as launch's), listenTimeoutMs (how long start-up may take; 10 s).
// Answers {proc, port, base, token, workspace, tokenFile, box}.
export async function start(t, options = {}) {
  const box = options.box ?? sandbox(t, options);
  const workspace = options.workspace ?? path.join(box.root, 'workspace');
  fs.mkdirSync(workspace, { recursive: true });
  const tokenFile = options.tokenFile === undefined ? path.join(box.root, 'token') : options.tokenFile;
  const args = ['-port', '0', '-workspace', workspace];
  if (!options.open) args.push('-no-open');
  if (tokenFile) args.push('-token-file', tokenFile);
  args.push(...(options.args ?? []));
  const proc = launch(t, args, { ...options, box });
  const port = await waitListening(proc, options.listenTimeoutMs);
  const token = tokenFile ? fs.readFileSync(tokenFile, 'utf8').trimEnd() : '';
  return { proc, port, base: `http://127.0.0.1:${port}`, token, workspace, tokenFile, box };
}

// waitListening waits until start-up announced itself (the Listening line
// and the session-token line after it, both whole) and answers the port.
export async function waitListening(proc, timeoutMs = 10_000) {
  const line = await waitFor(
    () => {
      if (proc.exit !== null) throw new Hopeless(`process ended (${JSON.stringify(proc.exit)}) before listening:\n${proc.stderr}`);
      const lines = proc.logLines();
      const listening = lines.find((l) => /^\[torvex-ide\] Listening: http:\/\/127\.0\.0\.1:\d+$/.test(l));
      return listening && lines.some((l) => l.startsWith('[torvex-ide] Session token: ')) ? listening : null;
    },
    'the Listening line',
    timeoutMs,
  );
  return Number(line.slice(line.lastIndexOf(':') + 1));
}

// browserCall waits for the fake browser and answers its recorded arguments
// ({program, args}).
export async function browserCall(box, timeoutMs = 10_000) {
  await waitFor(() => fs.existsSync(box.browser.done), 'the fake browser to start', timeoutMs);
  const lines = fs.readFileSync(box.browser.args, 'utf8').split('\n');
  lines.pop();
  return { program: lines[0], args: lines.slice(1) };
}

// startWithLaunchCode starts the daemon so that it opens the (fake) window,
// and answers the server as start does, plus the window's launch page
// (pageURL, pagePath, page: its text as the window read it) and the launch
// URL and code that the page leads to.
export async function startWithLaunchCode(t, options = {}) {
  const srv = await start(t, { ...options, open: true });
  const call = await browserCall(srv.box);
  const app = call.args.find((a) => a.startsWith('--app='));
  if (!app) throw new Error(`no --app= argument in ${JSON.stringify(call.args)}`);
  const pageURL = app.slice('--app='.length);
  if (!pageURL.startsWith('file://')) throw new Error(`the window was not given a page: ${pageURL}`);
  const page = fs.existsSync(srv.box.browser.page) ? fs.readFileSync(srv.box.browser.page, 'utf8') : '';
  const refresh = /<meta http-equiv="refresh" content="0;url=([^"]+)">/.exec(page);
  if (!refresh) throw new Error(`the window's page ${pageURL} leads nowhere: ${JSON.stringify(page)}`);
  const url = refresh[1];
  const code = url.slice(url.indexOf('#c=') + 3);
  return { ...srv, call, pageURL, pagePath: fileURLToPath(pageURL), page, url, code };
}

// ---- HTTP ----

// request sends one request on a fresh connection and answers
// {status, headers (lower-case names), body (text), raw}. headers may name
// Host to replace the default.
export function request(port, { method = 'GET', path: p = '/', headers = {}, body, timeoutMs = 10_000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: p, headers, agent: false, timeout: scaled(timeoutMs) },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8'), raw: res }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`request ${method} ${p} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function authed(token, headers = {}) {
  return { Authorization: `Bearer ${token}`, ...headers };
}

// rawRequest writes text to a new connection as it is (so methods and paths
// reach the server unaltered), reads until the server closes, and parses one
// response: {status, headers (lower-case names, first value), body, text}.
export function rawRequest(port, text, timeoutMs = 10_000) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const chunks = [];
    const timer = setTimeout(() => sock.destroy(new Error('raw request timed out')), scaled(timeoutMs));
    sock.on('connect', () => sock.write(text));
    sock.on('data', (c) => chunks.push(c));
    sock.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    sock.on('close', () => {
      clearTimeout(timer);
      const all = Buffer.concat(chunks).toString('latin1');
      const end = all.indexOf('\r\n\r\n');
      if (end < 0) return reject(new Error(`no complete response: ${JSON.stringify(all)}`));
      const [statusLine, ...fields] = all.slice(0, end).split('\r\n');
      const headers = {};
      for (const f of fields) {
        const colon = f.indexOf(':');
        const name = f.slice(0, colon).trim().toLowerCase();
        if (!(name in headers)) headers[name] = f.slice(colon + 1).trim();
      }
      let body = all.slice(end + 4);
      if (headers['content-length'] !== undefined) body = body.slice(0, Number(headers['content-length']));
      resolve({ status: Number(statusLine.split(' ')[1]), statusLine, headers, body, text: all });
    });
  });
}

// hostRequest writes one request with the given Host line (none when host
// is null) and answers the parsed response.
export function hostRequest(port, { method = 'GET', target = '/', host, version = '1.1', headers = {}, body = '' }) {
  let text = `${method} ${target} HTTP/${version}\r\n`;
  if (host !== null) text += `Host: ${host}\r\n`;
  text += 'Connection: close\r\n';
  for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
  if (body) text += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  return rawRequest(port, text + '\r\n' + body);
}

// rawText builds a request for rawRequest with Connection: close.
export function rawText(method, target, port, headers = {}) {
  let text = `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n`;
  for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
  return text + '\r\n';
}

// openStream starts GET path and answers once the header arrived:
// {status, headers, text() (everything received so far), ended (a promise
// that resolves when the stream ends or fails), close()}.
export function openStream(port, { path: p = '/api/events', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'GET', path: p, headers, agent: false }, (res) => {
      let received = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (received += d));
      const ended = new Promise((done) => {
        res.on('end', () => done('end'));
        res.on('close', () => done('close'));
        res.on('error', () => done('error'));
      });
      resolve({
        status: res.statusCode,
        headers: res.headers,
        text: () => received,
        ended,
        close: () => req.destroy(),
      });
    });
    req.on('error', reject);
    req.end();
  });
}

// A free-port holder: a listening socket on 127.0.0.1 that the test owns.
export async function holdPort(t) {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

// The seven headers every answer behind the launch exchange carries.
export const STRICT_CSP = "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
export const CLIENT_CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; " +
  "frame-ancestors 'none'; form-action 'self'; script-src-attr 'none'; frame-src 'none'; media-src 'self'; " +
  "manifest-src 'self'";
export const SECURITY_HEADERS = {
  'content-security-policy': STRICT_CSP,
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'x-frame-options': 'DENY',
  'cross-origin-opener-policy': 'same-origin',
  'cross-origin-resource-policy': 'same-origin',
  'permissions-policy': 'camera=(), microphone=(), geolocation=(), payment=(), usb=()',
};
export const CORS_HEADERS = ['access-control-allow-origin', 'access-control-allow-methods', 'access-control-allow-headers', 'vary'];

// ---- the JSON API and the event stream as frames ----

// api sends one authorised request and answers {status, text, json}; json
// is the parsed body (undefined when it is not JSON). body: an object (sent
// as JSON) or a string (sent as it is).
export async function api(srv, method, p, body) {
  const payload = body === undefined || typeof body === 'string' ? body : JSON.stringify(body);
  const res = await request(srv.port, { method, path: p, headers: authed(srv.token), body: payload });
  let json;
  try {
    json = JSON.parse(res.body);
  } catch {
    json = undefined;
  }
  return { status: res.status, text: res.body, json, headers: res.headers };
}

// frameStream opens GET /api/events and parses every "data:" line into a
// frame. Answers {frames() (all so far, hello first), waitFrame(pred, what,
// timeoutMs, from) (the first frame, from index `from` on, that matches, once
// it arrived), close()}.
export async function frameStream(t, srv) {
  const stream = await openStream(srv.port, { headers: authed(srv.token) });
  t.after(() => stream.close());
  if (stream.status !== 200) throw new Error(`GET /api/events answered ${stream.status}`);
  const frames = () => {
    const blocks = stream.text().split('\n\n');
    blocks.pop(); // not yet ended by its blank line
    return blocks.filter((b) => b.startsWith('data: ')).map((b) => JSON.parse(b.slice('data: '.length)));
  };
  await waitFor(() => frames().length > 0, 'the hello frame');
  return {
    frames,
    waitFrame: (pred, what, timeoutMs = 10_000, from = 0) =>
      waitFor(() => frames().slice(from).find(pred), what, timeoutMs),
    close: () => stream.close(),
  };
}

// isEvent matches runtime frames of one type, of one thread when given.
export const isEvent = (type, threadId) => (f) =>
  f.kind === 'runtime' && f.event.type === type && (threadId === undefined || f.event.threadId === threadId);

// deeplyNested is the JSON text {"a":[[…]],"b":1,"c":2} whose member "a"
// nests `depth` arrays deep, far past what any reader of the program takes,
// with members after it.
export function deeplyNested(depth = 100_000) {
  return `{"a":${'['.repeat(depth)}${']'.repeat(depth)},"b":1,"c":2}`;
}

// assertServing asserts that the process still runs and answers.
export async function assertServing(srv, what) {
  const status = await api(srv, 'GET', '/api/status');
  assert.equal(status.status, 200, what);
  assert.equal(srv.proc.exit, null, `${what}: the process runs on`);
}

// apiOk sends a request that must answer status and answers the parsed body.
export async function apiOk(srv, status, method, p, body) {
  const res = await api(srv, method, p, body);
  if (res.status !== status) throw new Error(`${method} ${p} answered ${res.status}, not ${status}: ${res.text}`);
  return res.json;
}

// Measures how the program's memory grows over a long session of ordinary
// use: for SOAK_MINUTES (default 20) it drives the program with the echo
// driver on a scratch workspace (a small git repository of its own), one
// turn at a time, and keeps doing what a window does beside the turns:
//   - conversation turns, three of four to an "auto" bot (the reply streams
//     at once), one of four to the default manual bot, whose demonstration
//     request waits for the operator and is approved (an approval);
//   - every 25 turns GET /api/audit?limit=50, as the control room asks;
//   - every 50 turns an event stream opened with `since` a cursor of about
//     50 turns back, read until its replay reached the newest frame, then
//     closed;
//   - every 100 turns a terminal opened (ticket, websocket), typed into
//     until its shell echoes, then closed;
//   - every 200 turns the messages of the thread just used.
// One event stream stays open all along; the turns wait on its frames.
//
// It samples VmRSS and VmHWM from /proc/<pid>/status after start-up, every
// 1,000 turns and at the end, and prints per binary: the turns done (and
// failed), RSS at start and end, the peak, RSS growth per 1,000 turns (the
// least-squares slope over the samples after the first, which leaves out
// the warm-up), and the kept data: what the program holds for the
// operator, measured as the bytes of its own JSON answers for the whole
// audit log and every thread's messages (their count from the stream's
// message frames, their size from the newest ones), with the counts (the
// in-memory form adds a few hundred bytes of maps and strings per entry;
// the event ring is not counted). It also prints what share of the growth
// per 1,000 turns those bytes would make.
//
// Run by hand after a Release build with the test seams, which mount the
// heap route and read TORVEX_TEST_MALLOC (cmake -B build-seams
// -DCMAKE_BUILD_TYPE=Release -DTORVEX_TESTS=OFF -DTORVEX_TEST_SEAMS=ON; the
// sanitized build means little here):
//
//   TORVEX_BIN=build-seams/cmd/torvex-ide/torvex-ide [SOAK_BASELINE=other/torvex-ide] \
//     [SOAK_MINUTES=20] node scripts/soak.mjs
//
// SOAK_BASELINE names a second binary driven the same way at the same time,
// so that both see the same machine; each program gets one turn at a time,
// so the run takes about two cores in all. SOAK_ENV and SOAK_BASELINE_ENV
// ("VAR=VALUE,...") add to each one's environment, e.g. the same binary
// with another allocator setting (TORVEX_TEST_MALLOC) as the baseline.
//
// What the allocator keeps: both run with the heap route on, and the
// report tells, at start and once the load has ended and the program has
// had a few seconds of rest, the RSS, the allocator's bytes in use and
// what the process holds beyond them (freed pages the heaps keep, besides
// code and stacks). Not a test: it asserts nothing.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const released = path.join(repo, 'build-run/cmd/torvex-ide/torvex-ide');
process.env.TORVEX_BIN ||= fs.existsSync(released) ? released : path.join(repo, 'build/cmd/torvex-ide/torvex-ide');
const { api, authed, procStats, request, start } = await import('../tests/blackbox/harness.mjs');
const { clientText, serverFrames } = await import('../tests/blackbox/wsframes.mjs');
const { HEAP_ROUTE_ENV } = await import('../tests/blackbox/crowds.mjs');

const minutes = Number(process.env.SOAK_MINUTES || 20);
const WAIT_MS = 30_000; // a frame that has not come by then counts the turn as failed
const SAMPLE_EVERY = 1000;
const DEFAULT_BOT = 'bot_torvex_ide';
const THREADS_PER_BOT = 4;

const cleanups = [];
// The harness registers its clean-up on a test; here they run at the end.
const t = { after: (fn) => cleanups.push(fn) };
async function cleanUp() {
  for (const fn of cleanups.reverse()) await Promise.resolve(fn()).catch(() => {});
}
process.on('SIGINT', () => cleanUp().then(() => process.exit(130)));

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'torvex-soak-'));
cleanups.push(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));

// A small repository with one commit and an identity of its own.
function makeRepo(dir) {
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'README.md'), '# soak\n');
  fs.writeFileSync(path.join(dir, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  const git = (...args) => execFileSync('git', ['-C', dir, ...args], { stdio: 'ignore' });
  git('init', '-q');
  git('config', 'user.name', 'Soak');
  git('config', 'user.email', 'soak@example.invalid');
  git('add', '.');
  git('commit', '-q', '-m', 'initial');
}

async function ok(srv, status, method, p, body) {
  const res = await api(srv, method, p, body);
  if (res.status !== status) throw new Error(`${method} ${p} answered ${res.status}: ${res.text.slice(0, 200)}`);
  return res;
}

const cursorNum = (c) => Number(String(c).slice('run:'.length));

// watch keeps one event stream open and hands each frame to whoever waits
// for one like it; nothing of the stream is kept.
async function watch(srv) {
  const waiters = new Set();
  const w = { last: 0, messages: 0 };
  await new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: srv.port, path: '/api/events', headers: authed(srv.token), agent: false },
      (res) => {
        if (res.statusCode !== 200) return reject(new Error(`GET /api/events answered ${res.statusCode}`));
        res.setEncoding('utf8');
        let buf = '';
        res.on('data', (d) => {
          buf += d;
          let end;
          while ((end = buf.indexOf('\n\n')) >= 0) {
            const block = buf.slice(0, end);
            buf = buf.slice(end + 2);
            if (!block.startsWith('data: ')) continue;
            const f = JSON.parse(block.slice('data: '.length));
            if (f.cursor) w.last = Math.max(w.last, cursorNum(f.cursor));
            if (f.kind === 'message') w.messages++;
            for (const x of waiters) {
              if (x.pred(f)) {
                waiters.delete(x);
                clearTimeout(x.timer);
                x.resolve(f);
              }
            }
          }
        });
        res.on('close', () => {
          for (const x of waiters) x.reject(new Error('the event stream ended'));
        });
        resolve();
      },
    );
    req.on('error', reject);
    req.end();
    cleanups.push(() => req.destroy());
  });
  // expect registers a wait before whatever causes the frame is sent.
  w.expect = (pred, what) => {
    const x = { pred };
    const p = new Promise((resolve, reject) => {
      x.resolve = resolve;
      x.reject = reject;
      x.timer = setTimeout(() => {
        waiters.delete(x);
        reject(new Error(`no ${what} within ${WAIT_MS} ms`));
      }, WAIT_MS);
    });
    waiters.add(x);
    p.cancel = () => {
      waiters.delete(x);
      clearTimeout(x.timer);
    };
    return p;
  };
  return w;
}

const isEvent = (type, threadId) => (f) => f.kind === 'runtime' && f.event.type === type && f.event.threadId === threadId;
const turnEnd = (threadId) => (f) =>
  f.kind === 'runtime' && f.event.threadId === threadId && ['turn.completed', 'runtime.error'].includes(f.event.type);

// turn posts one message and waits for its end, approving the request of a
// manual bot when it opens.
async function turn(s, botId, threadId, content, approve) {
  const opened = approve ? s.events.expect(isEvent('request.opened', threadId), 'request.opened') : null;
  const ended = s.events.expect(turnEnd(threadId), 'the turn\'s end');
  try {
    await ok(s.srv, 200, 'POST', `/api/bots/${botId}/messages`, { threadId, content });
    if (opened) {
      const f = await opened;
      await ok(s.srv, 200, 'POST', `/api/waits/${f.event.request.requestId}/resolve`, { behavior: 'allow' });
      s.approvals++;
    }
    const end = await ended;
    if (end.event.type !== 'turn.completed') throw new Error(`turn failed: ${end.event.message}`);
  } finally {
    opened?.cancel();
    ended.cancel();
  }
}

// replay opens a stream with `since`, reads until the frame that was newest
// when it opened has arrived, and closes it.
function replay(s, since) {
  const until = s.events.last;
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: s.srv.port,
        path: `/api/events?since=run:${since}`,
        headers: authed(s.srv.token),
        agent: false,
      },
      (res) => {
        if (res.statusCode !== 200) {
          req.destroy();
          return reject(new Error(`GET /api/events?since answered ${res.statusCode}`));
        }
        res.setEncoding('utf8');
        let tail = '';
        res.on('data', (d) => {
          tail = (tail + d).slice(-4096);
          const m = [...tail.matchAll(/"cursor":"run:(\d+)"/g)].pop();
          if (m && Number(m[1]) >= until) {
            clearTimeout(timer);
            req.destroy();
            resolve();
          }
        });
      },
    );
    const timer = setTimeout(() => {
      req.destroy();
      reject(new Error(`the replay from run:${since} did not reach run:${until}`));
    }, WAIT_MS);
    req.on('error', () => {});
    req.end();
  });
}

// terminal opens /ws/term with a ticket, types a command whose echo it
// waits for in the "o" frames, and closes the socket.
async function terminal(s) {
  const { ticket } = (await ok(s.srv, 200, 'POST', '/api/studio/term/ticket')).json;
  await new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port: s.srv.port });
    const key = crypto.randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0);
    let upgraded = false;
    let output = '';
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error('the terminal did not echo'));
    }, WAIT_MS);
    const done = (err) => {
      clearTimeout(timer);
      sock.destroy();
      err ? reject(err) : resolve();
    };
    sock.on('connect', () =>
      sock.write(
        `GET /ws/term?ticket=${ticket}&cols=80&rows=24 HTTP/1.1\r\nHost: 127.0.0.1:${s.srv.port}\r\n` +
          `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      ),
    );
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const status = Number(buf.subarray(0, end).toString('latin1').split(' ')[1]);
        if (status !== 101) return done(new Error(`the terminal upgrade answered ${status}`));
        buf = buf.subarray(end + 4);
        upgraded = true;
        // The quotes keep the echoed command line from matching.
        sock.write(clientText(JSON.stringify({ t: 'i', d: 'echo "so""ak:ok"\r' })));
      }
      const { frames, rest } = serverFrames(buf);
      buf = rest;
      for (const f of frames) {
        if (f.opcode !== 1) continue;
        const m = JSON.parse(f.payload.toString('utf8'));
        if ('o' in m) output = (output + m.o).slice(-4096);
        if (output.includes('soak:ok')) return done();
      }
    });
    sock.on('close', () => done(new Error('the terminal closed before its echo')));
    sock.on('error', () => {});
  });
}

function sample(s) {
  const st = procStats(s.pid);
  s.samples.push({ turns: s.turns, rssKiB: st.rssKiB, hwmKiB: st.hwmKiB, at: Date.now() });
}

// kept measures what the program holds for the operator: the whole audit
// log, as the bytes of its JSON answer; and the messages, counted from the
// stream's message frames (the messages route answers only a thread's
// newest 100) times the mean JSON size of those newest 100 of every thread.
async function kept(s) {
  const auditRes = await ok(s.srv, 200, 'GET', `/api/audit?limit=${2 ** 31 - 1}`);
  let listed = 0;
  let listedBytes = 0;
  for (const th of s.threads) {
    const res = await ok(s.srv, 200, 'GET', `/api/threads/${th.id}/messages`);
    if (!Array.isArray(res.json)) continue;
    listed += res.json.length;
    listedBytes += Buffer.byteLength(res.text);
  }
  const messages = s.events.messages;
  const messageBytes = listed ? Math.round((listedBytes / listed) * messages) : 0;
  return { audit: auditRes.json.length, auditBytes: Buffer.byteLength(auditRes.text), messages, messageBytes };
}

// envOf reads "VAR=VALUE,..." into an environment.
const envOf = (text) =>
  Object.fromEntries((text ?? '').split(',').filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));

// atRest samples the RSS and the allocator's bytes in use, in KiB, and what
// the process holds beyond the blocks in use.
async function atRest(s) {
  const inUse = (await ok(s.srv, 200, 'GET', '/api/test/heap')).json.inUse / 1024;
  const rssKiB = procStats(s.pid).rssKiB;
  return { rssKiB, inUseKiB: inUse, beyondKiB: rssKiB - inUse };
}

async function setUp(name, bin, env) {
  if (!fs.existsSync(bin)) throw new Error(`${name}: no binary at ${bin}`);
  const workspace = path.join(tmpRoot, `${name}-workspace`);
  makeRepo(workspace);
  const srv = await start(t, { bin, workspace, args: ['-driver', 'echo'], env: { ...HEAP_ROUTE_ENV, ...env } });
  const s = { name, bin, env, srv, pid: srv.proc.child.pid, turns: 0, failed: 0, approvals: 0, errors: [], samples: [] };
  s.events = await watch(srv);
  const auto = (await ok(srv, 201, 'POST', '/api/bots', { name: 'Soak auto' })).json;
  s.threads = [];
  for (const botId of [DEFAULT_BOT, auto.id]) {
    for (let i = 0; i < THREADS_PER_BOT; i++) {
      const th = (await ok(srv, 201, 'POST', `/api/bots/${botId}/threads`, { title: `soak ${i}` })).json;
      s.threads.push({ id: th.id, botId, approve: botId === DEFAULT_BOT });
    }
  }
  s.restAtStart = await atRest(s);
  return s;
}

// restAfterLoad waits up to 10 s for what the process holds beyond the
// blocks in use to come back within 8 MiB of what it held at start (the
// trim watcher looks every second), and answers the rest as it is then.
async function restAfterLoad(s) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const r = await atRest(s);
    if (r.beyondKiB <= s.restAtStart.beyondKiB + 8 * 1024 || Date.now() > deadline) return r;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// drive runs one program's turns, one at a time, until the deadline.
async function drive(s, deadline) {
  const cursors = []; // the newest cursor after each of the last 50 turns
  sample(s);
  while (Date.now() < deadline) {
    const n = s.turns;
    // One of four to the manual bot; the threads of each bot in turn.
    const manual = n % 4 === 3;
    const pool = s.threads.filter((th) => th.approve === manual);
    const th = pool[Math.floor(n / 4) % pool.length];
    const step = async (what, fn) => {
      try {
        await fn();
      } catch (e) {
        s.failed++;
        if (s.errors.length < 5) s.errors.push(`turn ${n}, ${what}: ${e.message}`);
      }
    };
    await step('turn', () => turn(s, th.botId, th.id, `soak turn ${n}`, th.approve));
    s.turns++;
    cursors.push(s.events.last);
    if (cursors.length > 50) cursors.shift();
    if (s.turns % 25 === 0) await step('audit', () => ok(s.srv, 200, 'GET', '/api/audit?limit=50'));
    if (s.turns % 50 === 0) await step('replay', () => replay(s, cursors[0]));
    if (s.turns % 100 === 0) await step('terminal', () => terminal(s));
    if (s.turns % 200 === 0) await step('messages', () => ok(s.srv, 200, 'GET', `/api/threads/${th.id}/messages`));
    if (s.turns % SAMPLE_EVERY === 0) sample(s);
  }
  if (s.samples.at(-1).turns !== s.turns) sample(s);
}

// slope is the least-squares slope of y over x.
function slope(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mx = points.reduce((a, p) => a + p.x, 0) / n;
  const my = points.reduce((a, p) => a + p.y, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.x - mx) * (p.y - my);
    den += (p.x - mx) ** 2;
  }
  return den === 0 ? NaN : num / den;
}

const mib = (kib) => (kib / 1024).toFixed(1);

function report(s, k, secs) {
  const first = s.samples[0];
  const last = s.samples.at(-1);
  const after = s.samples.slice(1).map((p) => ({ x: p.turns, y: p.rssKiB }));
  const perK = slope(after) * 1000;
  const keptBytes = k.auditBytes + k.messageBytes;
  const keptPerK = (keptBytes / 1024 / Math.max(1, s.turns)) * 1000; // KiB
  const rows = [
    ['binary', `${s.bin} ${JSON.stringify(s.env)}`],
    ['turns done', `${s.turns} in ${secs.toFixed(0)} s (${s.approvals} approved; ${s.failed} steps failed)`],
    ['RSS at start / end', `${mib(first.rssKiB)} / ${mib(last.rssKiB)} MiB`],
    ['peak RSS (VmHWM)', `${mib(last.hwmKiB)} MiB`],
    ['RSS growth per 1,000 turns', `${Number.isNaN(perK) ? 'n/a (fewer than 2 samples after the first)' : `${mib(perK)} MiB`} (slope over ${after.length} samples after the first)`],
    ['RSS samples (turns: MiB)', s.samples.map((p) => `${p.turns}: ${mib(p.rssKiB)}`).join(', ')],
    ['kept: audit entries', `${k.audit}, ${(k.auditBytes / 1024).toFixed(0)} KiB of JSON`],
    ['kept: messages', `${k.messages} in ${s.threads.length} threads, about ${(k.messageBytes / 1024).toFixed(0)} KiB of JSON`],
    ['at rest at start: RSS / in use / beyond', `${mib(s.restAtStart.rssKiB)} / ${mib(s.restAtStart.inUseKiB)} / ${mib(s.restAtStart.beyondKiB)} MiB`],
    ['at rest after the load: RSS / in use / beyond', `${mib(s.restAfter.rssKiB)} / ${mib(s.restAfter.inUseKiB)} / ${mib(s.restAfter.beyondKiB)} MiB`],
    ['kept by the allocator after the load', `${mib(s.restAfter.beyondKiB - s.restAtStart.beyondKiB)} MiB beyond the blocks in use, over what it held so at start`],
    ['kept per 1,000 turns', `${mib(keptPerK)} MiB of JSON (${(keptBytes / Math.max(1, k.audit + k.messages)).toFixed(0)} B an entry), ${Number.isNaN(perK) ? 'n/a' : `${((keptPerK / perK) * 100).toFixed(0)}%`} of the growth`],
  ];
  console.log(`\n${s.name}`);
  console.log('| what | figure |\n|---|---|');
  for (const [a, b] of rows) console.log(`| ${a} | ${b} |`);
  for (const e of s.errors) console.log(`  failed: ${e}`);
}

try {
  const programs = [['program', process.env.TORVEX_BIN, envOf(process.env.SOAK_ENV)]];
  if (process.env.SOAK_BASELINE) programs.push(['baseline', process.env.SOAK_BASELINE, envOf(process.env.SOAK_BASELINE_ENV)]);
  const soaks = [];
  for (const [name, bin, env] of programs) soaks.push(await setUp(name, bin, env));
  console.log(`node ${process.version}; ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`${minutes} min; ${soaks.map((s) => `${s.name}: ${s.bin}`).join('; ')}`);
  const began = Date.now();
  const deadline = began + minutes * 60_000;
  const progress = setInterval(() => {
    console.log(`${((Date.now() - began) / 60_000).toFixed(1)} min: ${soaks.map((s) => `${s.name} ${s.turns} turns, ${mib(procStats(s.pid).rssKiB)} MiB`).join('; ')}`);
  }, 60_000);
  await Promise.all(soaks.map((s) => drive(s, deadline)));
  clearInterval(progress);
  const secs = (Date.now() - began) / 1000;
  await Promise.all(soaks.map(async (s) => (s.restAfter = await restAfterLoad(s))));
  for (const s of soaks) report(s, await kept(s), secs);
} finally {
  await cleanUp();
}

// Crowds of hostile clients, and the server process as the system sees it
// (threads, descriptors, memory), for the suites that check that no crowd
// holds the server and that it lets go of everything after one.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {
  BIN,
  Hopeless,
  apiOk,
  authed,
  openStream,
  procStats,
  request,
  sanitized,
  scaled,
  start,
  tempDir,
  timeScale,
  waitFor,
} from './harness.mjs';

// The test peer that sends and never reads (tests/stallpeer), built beside
// the program.
export const STALLPEER = process.env.TORVEX_STALLPEER || path.join(path.dirname(BIN), '../../tests/stallpeer');

// ---- the server process ----

// resetPeak sets the process's peak memory (VmHWM) back to what it holds
// now, so that a later peak measures one batch alone.
export function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// A sanitized program keeps no freed blocks in quarantine and hands free
// memory back soon, as the ordinary allocator does, so that its memory at
// rest and its growth under a crowd mean the same; every other check of
// the sanitizer stays on.
export function atRestEnv() {
  if (!sanitized) return {};
  const atRest = 'quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=500';
  return { ASAN_OPTIONS: process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:${atRest}` : atRest };
}

// startAtRest starts the server as harness start does, with atRestEnv and
// the heap figure's route.
export async function startAtRest(t, options = {}) {
  const srv = await start(t, { ...options, env: { ...atRestEnv(), ...HEAP_ROUTE_ENV, ...options.env } });
  srv.heapRoute = true;
  return srv;
}

// HEAP_ROUTE_ENV makes the server answer GET /api/test/heap with the
// allocator's bytes in use, {inUse}, for heapInUse.
export const HEAP_ROUTE_ENV = { TORVEX_TEST_HEAP_ROUTE: '1' };

// heapInUse answers the bytes the blocks in use of a server started with
// HEAP_ROUTE_ENV take, as its allocator counts them: a block whose pages
// were never written counts whole, and a sanitizer's shadow and the
// threads' stacks do not count.
export async function heapInUse(srv) {
  return (await apiOk(srv, 200, 'GET', '/api/test/heap')).inUse;
}

// heapPeak answers the highest of those bytes since resetHeapPeak, as the
// server's probe sampled them every quarter of a millisecond: a peak that
// lasts as long as a handler building a large answer runs is in it.
export async function heapPeak(srv) {
  return (await apiOk(srv, 200, 'GET', '/api/test/heap')).peak;
}

// resetHeapPeak starts the peak anew from what is in use now, and answers that.
export async function resetHeapPeak(srv) {
  return (await apiOk(srv, 200, 'POST', '/api/test/heap/peak')).inUse;
}

// answering counts the server's connections on port that still hold answer
// bytes their client has not taken (established, with a send queue), as
// the system's table of TCP sockets tells; an answer just taken whose
// acknowledgement is still due counts too.
export function answering(port) {
  const lines = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1);
  let n = 0;
  for (const line of lines) {
    const [, local, , state, queues] = line.trim().split(/\s+/);
    if (!local || state !== '01' || parseInt(local.split(':')[1], 16) !== port) continue;
    if (parseInt(queues.split(':')[0], 16) > 0) n++;
  }
  return n;
}

// Memory a freed batch may leave mapped in the allocator's caches.
export const RSS_SLACK_KIB = 48 * 1024;

// The sanitizer's allocator cannot give back a page that still holds one
// live block of its size class, so after a crowd its resident set keeps
// what that scatter pins: the blocks the program still holds are counted
// by the heap figure instead, against the unscaled slack.
const rssScale = sanitized ? 2 : 1;

// rest measures the server at rest, after one answered request, with the
// allocator's bytes in use (heapKiB) for a server started by startAtRest.
export async function rest(srv) {
  await apiOk(srv, 200, 'GET', '/api/status');
  const pid = srv.proc.child.pid;
  const s = await waitFor(() => {
    const s = procStats(pid);
    return s.threads > 0 ? s : null;
  }, 'the process status');
  if (srv.heapRoute) s.heapKiB = Math.round((await heapInUse(srv)) / 1024);
  return s;
}

// backToRest waits until threads and descriptors are back at the baseline
// and memory (the heap in use where measured, and the resident set) within
// the slack of it, and the server still answers.
// options: rssSlackKiB, timeoutMs (before scaling).
export async function backToRest(srv, base, what, { rssSlackKiB = RSS_SLACK_KIB, timeoutMs = 20_000 } = {}) {
  const pid = srv.proc.child.pid;
  let last;
  try {
    await waitFor(
      async () => {
        if (srv.proc.exit !== null) throw new Hopeless(`the server ended during ${what}:\n${srv.proc.stderr}`);
        last = procStats(pid);
        if (last.threads > base.threads || last.fds > base.fds) return false;
        if (base.heapKiB !== undefined) {
          last.heapKiB = Math.round((await heapInUse(srv)) / 1024);
          if (last.heapKiB > base.heapKiB + rssSlackKiB) return false;
        }
        return last.rssKiB <= base.rssKiB + rssSlackKiB * rssScale;
      },
      `the server to return to rest after ${what}`,
      timeoutMs,
    );
  } catch (e) {
    throw new Error(`${e.message}: baseline ${JSON.stringify(base)}, now ${JSON.stringify(last)}`);
  }
  await apiOk(srv, 200, 'GET', '/api/status');
}

// timed sends one request that must answer `status` within 2 s (scaled),
// beside a crowd, and answers its body.
export async function timed(port, what, req, status) {
  const began = performance.now();
  const res = await request(port, { ...req, timeoutMs: 2_000 }).catch((e) => {
    throw new Error(`${what}: no answer within ${scaled(2_000)} ms (${e.message})`);
  });
  assert.equal(res.status, status, `${what} after ${Math.round(performance.now() - began)} ms: ${res.body}`);
  return res.body;
}

// operatorGetsIn checks that, beside a crowd, the page and the launch
// exchange each answer within 2 s (scaled); srv was started with a launch
// code (startWithLaunchCode).
export async function operatorGetsIn(srv) {
  const [page, launch] = await Promise.all([
    timed(srv.port, 'GET /', { path: '/' }, 200),
    timed(
      srv.port,
      'POST /api/session/launch',
      {
        method: 'POST',
        path: '/api/session/launch',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: srv.code }),
      },
      200,
    ),
  ]);
  assert.match(page, /<html/i);
  assert.equal(JSON.parse(launch).token, srv.token);
}

// ---- crowds ----

// trickleCrowd keeps `count` connections that each send `head` at once and
// then `trickle` one byte at a time, every connection a byte every
// `everyMs`; one the server closes is opened anew. It ends with the test.
// least() answers the fewest trickled bytes any open connection has sent.
export function trickleCrowd(t, port, count, head, trickle, everyMs = 2000) {
  const socks = new Set();
  let stopped = false;
  let reopened = 0;
  const open = () => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.sent = 0;
    sock.on('error', () => {});
    sock.on('data', () => {});
    sock.on('connect', () => head && sock.write(head));
    sock.on('close', () => {
      socks.delete(sock);
      if (stopped) return;
      reopened++;
      open();
    });
    socks.add(sock);
  };
  for (let i = 0; i < count; i++) open();
  // Each tick feeds a twentieth of the crowd, so the bytes come evenly.
  let slice = 0;
  const timer = setInterval(() => {
    let i = 0;
    for (const s of socks) {
      if (i++ % 20 !== slice || s.connecting || s.destroyed || s.sent >= trickle.length) continue;
      s.write(trickle[s.sent++]);
    }
    slice = (slice + 1) % 20;
  }, everyMs / 20);
  const stop = () => {
    stopped = true;
    clearInterval(timer);
    for (const s of socks) s.destroy();
  };
  t.after(stop);
  const least = () => Math.min(...[...socks].map((s) => s.sent));
  return { stop, reopened: () => reopened, least };
}

// stallCrowd starts the stall peer: `count` connections that each send
// `text` and never read; options.rcvbuf sets their receive buffers before
// they connect. Answers {sent (a promise of {whole, cut} once every request
// went out or was cut off), readable (the set of connections with answer
// bytes waiting), closed (the set the server was seen to end), sip(ms,
// bytes) (from now on each open connection reads up to `bytes` every `ms`,
// a pace kept as given, not scaled), sipped(i) (connection i's bytes in all
// after each of its sips so far), drain(ms, bytes) (reads every connection,
// answers [{bytes, end}] per connection, end "eof", "reset", "complete" or
// "open"), stop()}. It is stopped when the test ends.
export function stallCrowd(t, port, count, text, { rcvbuf } = {}) {
  const dir = tempDir(t, 'torvex-stall-');
  const file = path.join(dir, 'request');
  fs.writeFileSync(file, text, 'latin1');
  const args = [String(port), String(count), file];
  if (rcvbuf) args.push(String(rcvbuf));
  const child = spawn(STALLPEER, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('close', resolve));
  const readable = new Set();
  const closed = new Set();
  const drained = [];
  const sips = [];
  let sentLine = null;
  let drainedAll = false;
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    partial += d;
    const lines = partial.split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const [word, a, b, c] = line.split(' ');
      if (word === 'sent') sentLine = { whole: Number(a), cut: Number(b) };
      else if (word === 'readable') readable.add(Number(a));
      else if (word === 'closed') closed.add(Number(a));
      else if (word === 'drained' && a === 'all') drainedAll = true;
      else if (word === 'drained') drained[Number(a)] = { bytes: Number(b), end: c };
      else if (word === 'sipped') (sips[Number(a)] ??= []).push(Number(b));
    }
  });
  const failed = () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Hopeless(`the stall peer ended (${child.exitCode ?? child.signalCode}): ${stderr}`);
    }
  };
  const sent = (timeoutMs = 30_000) =>
    waitFor(
      () => {
        failed();
        return sentLine;
      },
      `${count} requests to be sent`,
      timeoutMs,
    );
  const drain = async (ms, bytes) => {
    child.stdin.write(`drain ${Math.round(ms * timeScale)} ${bytes}\n`);
    await waitFor(
      () => {
        failed();
        return drainedAll;
      },
      'the stall peer to drain',
      ms + 10_000,
    );
    return drained;
  };
  const sip = (ms, bytes) => child.stdin.write(`sip ${Math.round(ms)} ${bytes}\n`);
  const sipped = (i) => sips[i] ?? [];
  const stop = async () => {
    child.stdin.end();
    await exited;
  };
  t.after(stop);
  return { sent, readable, closed, sip, sipped, drain, stop, failed };
}

// eventStream opens GET path on a raw socket, keeps reading what comes and
// answers at once: {sock, status() (once the status line is in, else 0),
// answeredIn() (ms from the request to its status line), text(),
// paused()}. With pauseAfter, it stops reading once that many bytes came
// after the hello frame.
export function eventStream(t, srv, { path = '/api/events', pauseAfter } = {}) {
  const sock = net.connect({ host: '127.0.0.1', port: srv.port });
  t.after(() => sock.destroy());
  let received = '';
  let status = 0;
  let sentAt = 0;
  let answeredAt = 0;
  let paused = false;
  sock.on('error', () => {});
  sock.on('connect', () => {
    sentAt = performance.now();
    sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nAuthorization: Bearer ${srv.token}\r\n\r\n`);
  });
  sock.on('data', (d) => {
    received += d.toString('latin1');
    if (status === 0 && received.includes('\r\n')) {
      status = Number(received.split(' ')[1]);
      answeredAt = performance.now();
    }
    const hello = received.indexOf('data: {"kind":"hello"');
    if (pauseAfter !== undefined && hello >= 0 && received.length - hello >= pauseAfter) {
      sock.pause();
      paused = true;
    }
  });
  return {
    sock,
    status: () => status,
    answeredIn: () => answeredAt - sentAt,
    text: () => received,
    paused: () => paused,
  };
}

// bigSourceFile writes `size` bytes of source-like text with characters
// the JSON answer escapes (so that the answer grows past the file while it
// is built) to `name` in the workspace, and answers the raw request that
// reads it through the studio.
export function bigSourceFile(srv, name, size) {
  const line = `\tif (a < b && c > "d") { return x; }  // ${'0123456789abcdef'.repeat(3)}\n`;
  fs.writeFileSync(path.join(srv.workspace, name), line.repeat(Math.ceil(size / line.length)).slice(0, size));
  return (
    `GET /api/studio/file?path=${name} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
    `Authorization: Bearer ${srv.token}\r\n\r\n`
  );
}

// fillRing fills the event ring of a server started with
// TORVEX_TEST_RING_MIB=128 with 1,000 frames of about 100 KiB each (a
// bot's changes; the bot's creation leaves the ring, which then holds
// frames 2 to 1,001), and answers the ring's bytes as a stream carries
// them, read by one client that takes the whole replay.
export async function fillRing(t, srv) {
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Loud' });
  const pad = 'x'.repeat(100 * 1024);
  let next = 0;
  const patcher = async () => {
    while (next < 1_000) {
      const i = next++;
      await apiOk(srv, 200, 'PATCH', `/api/bots/${bot.id}`, { systemPrompt: `${i} ${pad}` });
    }
  };
  await Promise.all(Array.from({ length: 8 }, patcher));
  const reader = await openStream(srv.port, { path: '/api/events?since=run:0', headers: authed(srv.token) });
  t.after(() => reader.close());
  assert.equal(reader.status, 200);
  const whole = () => {
    const text = reader.text();
    return text.endsWith('\n\n') && text.lastIndexOf('"cursor":"run:1001"') > text.indexOf('\n\n');
  };
  await waitFor(whole, 'the whole replay', 60_000);
  reader.close();
  return Buffer.byteLength(reader.text()) - reader.text().indexOf('\n\n') - 2;
}

// answerSize sends `text` (one request, kept alive) on a connection of its
// own and answers how many bytes its whole answer is, header included.
export function answerSize(port, text, timeoutMs = 30_000) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const timer = setTimeout(() => sock.destroy(new Error('no whole answer in time')), timeoutMs * timeScale);
    const chunks = [];
    let got = 0;
    let whole = 0;
    sock.on('connect', () => sock.write(text, 'latin1'));
    sock.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    let head = null;
    sock.on('data', (d) => {
      chunks.push(d);
      got += d.length;
      if (head === null) {
        const all = Buffer.concat(chunks);
        const end = all.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = all.subarray(0, end).toString('latin1');
        const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
        if (!length) return sock.destroy(new Error(`an answer without Content-Length: ${head}`));
        whole = end + 4 + Number(length[1]);
      }
      if (got >= whole) {
        clearTimeout(timer);
        sock.destroy();
        resolve({ bytes: whole, head });
      }
    });
  });
}

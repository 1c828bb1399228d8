// Measures the program's large answers and what memory they cost, for one
// or more builds or settings side by side in one run, each against the
// same references:
//   bots     GET /api/bots with 1,000 bots (about 263 KB): wrk's p50 against
//            a minimal Node server answering the same bytes;
//   thread   GET /api/threads/{id}/messages, the newest 100 of a thread of
//            10,000 messages and more, the same way;
//   status   GET /api/status: the server's CPU per request against the Node
//            server's (as scripts/bench-core.mjs measures it);
//   diff     POST /api/diff of two 200,000-line texts with 10% of the lines
//            changed, wall time of the whole request against one
//            `git diff --no-index` of the same texts as files;
//   stalled  100 readers of a 4 MB file's answer that read nothing: the
//            answers held per reader at the peak (VmHWM over the rest, and
//            the allocator's bytes in use at their most while the burst is
//            on), and RSS over the rest once they have closed;
//   ring     20 subscribers resuming since=run:0 over a ring of 100 MB that
//            read nothing: peak RSS growth over the ring's bytes, and RSS
//            over the rest once they have closed.
// The timed measures run in rounds, the candidates and the reference in a
// different order each round, and each figure is the median over rounds of
// the ratio within a round; the memory measures run each candidate in turn
// on a fresh process, in reversed order every other round.
//
// Run by hand after a Release build with the test seams, which read
// TORVEX_TEST_MALLOC and TORVEX_TEST_RING_MIB (cmake -B build-seams
// -DCMAKE_BUILD_TYPE=Release -DTORVEX_TESTS=OFF -DTORVEX_TEST_SEAMS=ON; the
// sanitized build means little here; the stall peer comes from the test
// build):
//
//   node scripts/bench-large.mjs NAME=BINARY[:VAR=VALUE,...] ...
//
// e.g. today=build-seams/cmd/torvex-ide/torvex-ide:TORVEX_TEST_MALLOC=fixed
// (pkg/core/allocator.cpp names the settings). Environment: BENCH_ROUNDS
// (timed rounds, default 5), BENCH_SECONDS (per wrk run, default 5),
// BENCH_CONNECTIONS (wrk's, default 4), BENCH_MEMORY_ROUNDS (default 1),
// BENCH_ONLY (a comma list of the measures above), BENCH_SERVER_CPUS and
// BENCH_LOAD_CPUS (taskset lists: the servers and git, and wrk),
// TORVEX_STALLPEER (default build/tests/stallpeer). Not a test: it asserts
// nothing.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { answerHeaders, median, pin, startNode, wrk } from './bench-lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TORVEX_STALLPEER ||= path.join(repo, 'build/tests/stallpeer');
const { apiOk, authed, procStats, request, start, waitFor } = await import('../tests/blackbox/harness.mjs');
const { HEAP_ROUTE_ENV, answerSize, answering, bigSourceFile, eventStream, fillRing, heapInUse, rest, resetPeak, stallCrowd } =
  await import('../tests/blackbox/crowds.mjs');

const rounds = Number(process.env.BENCH_ROUNDS || 5);
const seconds = Number(process.env.BENCH_SECONDS || 5);
const connections = Number(process.env.BENCH_CONNECTIONS || 4);
const memoryRounds = Number(process.env.BENCH_MEMORY_ROUNDS || 1);
const only = process.env.BENCH_ONLY ? new Set(process.env.BENCH_ONLY.split(',')) : null;
const serverCpus = process.env.BENCH_SERVER_CPUS;
const loadCpus = process.env.BENCH_LOAD_CPUS;
const wants = (m) => !only || only.has(m);
const MiB = 1 << 20;

// NAME=BINARY[:VAR=VALUE,...]
const candidates = process.argv.slice(2).map((arg) => {
  const m = /^([^=]+)=([^:]+)(?::(.*))?$/.exec(arg);
  if (!m) throw new Error(`a candidate is NAME=BINARY[:VAR=VALUE,...], not ${arg}`);
  const env = Object.fromEntries((m[3] ?? '').split(',').filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
  return { name: m[1], bin: path.resolve(m[2]), env };
});
if (candidates.length === 0) throw new Error('name at least one candidate: NAME=BINARY[:VAR=VALUE,...]');

// A scope of clean-ups, as the harness registers them on a test.
function scope() {
  const fns = [];
  return {
    after: (fn) => fns.push(fn),
    fns,
    close: async () => {
      for (const fn of fns.reverse()) await Promise.resolve(fn()).catch(() => {});
    },
  };
}
const global = scope();
process.on('SIGINT', () => global.close().then(() => process.exit(130)));

function startCandidate(t, c, env = {}) {
  return start(t, { bin: c.bin, args: ['-driver', 'echo'], env: { ...c.env, ...env } }).then((srv) => {
    pin(srv.proc.child.pid, serverCpus);
    return srv;
  });
}

const pct = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
const mb = (bytes) => (bytes / 1e6).toFixed(1);

// ---- what the timed measures ask for ----

// 999 bots beside the default one, named only: about 300 bytes each in
// the list, most of it the ids, times and working folder.
async function addBots(srv) {
  let next = 0;
  const worker = async () => {
    while (next < 999) {
      const i = next++;
      await apiOk(srv, 201, 'POST', '/api/bots', { name: `Bot ${String(i).padStart(4, '0')}` });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

// A thread of an auto bot with 10,000 posted messages (and the echo
// driver's replies).
async function addThread(srv) {
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Long', approvalMode: 'auto' });
  const th = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'long' });
  let next = 0;
  const worker = async () => {
    while (next < 10_000) {
      const i = next++;
      const content = `Message ${i}: please look at the function in src/part${i % 50}.c and say what it returns.`;
      await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: th.id, content });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  await waitFor(
    async () => !(await apiOk(srv, 200, 'GET', '/api/turns'))?.some?.((x) => x.threadId === th.id),
    'the thread\'s turns to end',
    120_000,
  );
  return `/api/threads/${th.id}/messages`;
}

// Two source-like texts of 200,000 lines (statements, blank lines and
// closing braces) short enough that both fit in the route's body limit,
// about one line in ten rewritten in the second (a seeded choice).
function diffTexts() {
  let seed = 200_000_100;
  const rand = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
  const oldLines = [];
  const newLines = [];
  for (let k = 0; k < 200_000; k++) {
    const kind = rand() % 10;
    const line = kind === 0 ? '' : kind === 1 ? '  }' : `  x${k}=f(${rand() % 1000});`;
    oldLines.push(line);
    newLines.push(rand() % 1000 < 100 ? `  changed(${rand() % 1_000_000});` : line);
  }
  return { oldText: `${oldLines.join('\n')}\n`, newText: `${newLines.join('\n')}\n` };
}

function post(port, p, token, body) {
  return new Promise((resolve, reject) => {
    const began = performance.now();
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: p,
        agent: false,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'Content-Length': body.length },
      },
      (res) => {
        let bytes = 0;
        res.on('data', (d) => (bytes += d.length));
        res.on('end', () => resolve({ status: res.statusCode, bytes, ms: performance.now() - began }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function gitDiff(a, b) {
  const args = ['diff', '--no-index', '--no-color', a, b];
  const [cmd, argv] = serverCpus ? ['taskset', ['-c', serverCpus, 'git', ...args]] : ['git', args];
  const began = performance.now();
  const r = spawnSync(cmd, argv, { maxBuffer: 1 << 30 });
  const ms = performance.now() - began;
  if (r.status !== 1) throw new Error(`git diff --no-index ended ${r.status}: ${r.stderr}`);
  return { ms, bytes: r.stdout.length };
}

// ---- the memory measures ----

// settle follows a process's RSS once a crowd has closed, for up to 10 s or
// until it is within 8 MiB of the rest: answers how far over the rest it
// ended (MiB) and how long it took to come within 64 MiB (ms; Infinity if
// it did not).
async function settle(pid, base) {
  const began = performance.now();
  let within64 = Infinity;
  let over = 0;
  for (;;) {
    over = (procStats(pid).rssKiB - base.rssKiB) * 1024;
    const took = performance.now() - began;
    if (over <= 64 * MiB && within64 === Infinity) within64 = took;
    if (over <= 8 * MiB || took > 10_000) return { afterMiB: over / MiB, within64Ms: within64 };
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function stalledReaders(c) {
  const t = scope();
  try {
    const srv = await startCandidate(t, c, HEAP_ROUTE_ENV);
    const pid = srv.proc.child.pid;
    const get = bigSourceFile(srv, 'big.c', 4_000_000);
    const answer = await answerSize(srv.port, get);
    for (let i = 0; i < 3; i++) await answerSize(srv.port, get);
    const base = await rest(srv);
    const baseHeap = await heapInUse(srv);
    resetPeak(pid);
    const count = 100;
    const crowd = stallCrowd(t, srv.port, count, get, { rcvbuf: 4096 });
    let heapPeak = 0;
    const sampleHeap = async () => (heapPeak = Math.max(heapPeak, await heapInUse(srv)));
    await crowd.sent();
    await waitFor(
      async () => {
        crowd.failed();
        await sampleHeap();
        return crowd.readable.size === count;
      },
      'every stalled answer to begin',
      60_000,
    );
    await waitFor(
      async () => {
        await sampleHeap();
        return procStats(pid).threads <= base.threads;
      },
      'the threads of the burst to end',
    );
    const holding = answering(srv.port);
    const heldHeap = await heapInUse(srv);
    const hwm = procStats(pid).hwmKiB * 1024;
    await crowd.stop();
    const back = await settle(pid, base);
    const restHeap = Math.min(baseHeap, await heapInUse(srv));
    const each = (bytes) => bytes / holding / answer.bytes;
    return {
      holding,
      peakRss: each(hwm - base.rssKiB * 1024),
      peakHeap: restHeap > 0 ? each(heapPeak - restHeap) : NaN,
      settledHeap: restHeap > 0 ? each(heldHeap - restHeap) : NaN,
      ...back,
    };
  } finally {
    await t.close();
  }
}

async function ringReplays(c) {
  const t = scope();
  try {
    const srv = await startCandidate(t, c, { TORVEX_TEST_RING_MIB: '128' });
    const pid = srv.proc.child.pid;
    const ringBytes = await fillRing(t, srv);
    const base = await rest(srv);
    resetPeak(pid);
    const stalled = Array.from({ length: 20 }, () =>
      eventStream(t, srv, { path: '/api/events?since=run:0', pauseAfter: 256 * 1024 }),
    );
    await waitFor(() => stalled.every((s) => s.paused()), 'every resuming stream to take the start of its replay', 20_000);
    const grown = (procStats(pid).hwmKiB - base.rssKiB) * 1024;
    for (const s of stalled) s.sock.destroy();
    return { ringBytes, grownMiB: grown / MiB, ofRing: grown / ringBytes, ...(await settle(pid, base)) };
  } finally {
    await t.close();
  }
}

// ---- the run ----

try {
  console.log(`node ${process.version}; ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  for (const c of candidates) console.log(`candidate ${c.name}: ${c.bin} ${JSON.stringify(c.env)}`);
  const timedMeasures = ['bots', 'thread', 'status'].filter(wants);

  if (timedMeasures.length > 0) {
    const servers = await Promise.all(candidates.map((c) => startCandidate(global, c)));
    const paths = { bots: '/api/bots', status: '/api/status' };
    await Promise.all(
      servers.map(async (srv) => {
        if (wants('bots')) await addBots(srv);
        if (wants('thread')) srv.threadPath = await addThread(srv);
      }),
    );
    for (const measure of timedMeasures) {
      const pathOf = (srv) => (measure === 'thread' ? srv.threadPath : paths[measure]);
      const sample = await request(servers[0].port, { path: pathOf(servers[0]), headers: authed(servers[0].token) });
      const node = await startNode(global.fns, sample.status, answerHeaders(sample.headers), sample.body);
      pin(node.pid, serverCpus);
      const conns = measure === 'status' ? 16 : connections;
      const targets = [
        ...servers.map((srv, i) => ({ name: candidates[i].name, pid: srv.proc.child.pid, port: srv.port, token: srv.token, path: pathOf(srv) })),
        { name: 'node', pid: node.pid, port: node.port, path: pathOf(servers[0]) },
      ];
      for (const x of targets) wrk(x, conns, 1, { token: x.token, path: x.path, loadCpus }); // warm-up
      const runs = Object.fromEntries(targets.map((x) => [x.name, []]));
      for (let r = 0; r < rounds; r++) {
        const order = targets.map((_, i) => targets[(i + r) % targets.length]);
        if (r % 2 === 1) order.reverse();
        for (const x of order) {
          const res = wrk(x, conns, seconds, { token: x.token, path: x.path, loadCpus });
          if (res.bad || res.errors) console.log(`  ${measure} ${x.name}: non-2xx ${res.bad}, socket errors ${res.errors ?? 'none'}`);
          runs[x.name].push(res);
        }
      }
      console.log(`\n${measure}: GET ${targets[0].path}, ${Buffer.byteLength(sample.body)} bytes of body; ${rounds} rounds of ${seconds} s at ${conns} connections`);
      console.log('                     p50 ms  p50/node  CPU us/req  CPU/node   req/s   p50/node per round');
      for (const x of targets) {
        const mine = runs[x.name];
        const p50Ratios = mine.map((m, i) => m.p50 / runs.node[i].p50);
        const cpuRatios = mine.map((m, i) => m.cpuUs / runs.node[i].cpuUs);
        console.log(
          `  ${x.name.padEnd(16)} ${median(mine.map((m) => m.p50)).toFixed(3).padStart(8)} ${pct(median(p50Ratios)).padStart(8)}x` +
            ` ${median(mine.map((m) => m.cpuUs)).toFixed(1).padStart(10)} ${pct(median(cpuRatios)).padStart(8)}x` +
            ` ${median(mine.map((m) => m.rps)).toFixed(0).padStart(7)}   ${p50Ratios.map(pct).join(' ')}`,
        );
      }
    }
  }

  if (wants('diff')) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvex-bench-diff-'));
    global.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const texts = diffTexts();
    fs.writeFileSync(path.join(dir, 'a.txt'), texts.oldText);
    fs.writeFileSync(path.join(dir, 'b.txt'), texts.newText);
    const body = Buffer.from(JSON.stringify({ path: 'big.txt', ...texts }));
    const servers = await Promise.all(candidates.map((c) => startCandidate(global, c)));
    const targets = [
      ...servers.map((srv, i) => ({ name: candidates[i].name, run: () => post(srv.port, '/api/diff', srv.token, body) })),
      { name: 'git', run: () => gitDiff(path.join(dir, 'a.txt'), path.join(dir, 'b.txt')) },
    ];
    for (const x of targets) {
      const res = await x.run(); // warm-up
      if (res.status !== undefined && res.status !== 200) throw new Error(`POST /api/diff answered ${res.status}`);
    }
    const runs = Object.fromEntries(targets.map((x) => [x.name, []]));
    const diffRounds = Math.max(rounds, 7);
    for (let r = 0; r < diffRounds; r++) {
      const order = targets.map((_, i) => targets[(i + r) % targets.length]);
      if (r % 2 === 1) order.reverse();
      for (const x of order) runs[x.name].push((await x.run()).ms);
    }
    console.log(`\ndiff: POST /api/diff of two 200,000-line texts (${mb(body.length)} MB of body), 10% of lines changed; ${diffRounds} rounds`);
    console.log('                     ms       /git     /git per round');
    for (const x of targets) {
      const ratios = runs[x.name].map((ms, i) => ms / runs.git[i]);
      console.log(
        `  ${x.name.padEnd(16)} ${median(runs[x.name]).toFixed(0).padStart(6)} ${pct(median(ratios)).padStart(8)}x   ${ratios.map(pct).join(' ')}`,
      );
    }
  }

  for (const [measure, fn] of [
    ['stalled', stalledReaders],
    ['ring', ringReplays],
  ]) {
    if (!wants(measure)) continue;
    const results = Object.fromEntries(candidates.map((c) => [c.name, []]));
    for (let r = 0; r < memoryRounds; r++) {
      const order = r % 2 === 0 ? candidates : [...candidates].reverse();
      for (const c of order) results[c.name].push(await fn(c));
    }
    const med = (xs, k) => median(xs.map((x) => x[k]));
    if (measure === 'stalled') {
      console.log(`\nstalled: 100 readers of a 4 MB file's answer that read nothing; answers held per reader; ${memoryRounds} rounds`);
      console.log('                   peak RSS  peak heap  settled heap  RSS after MiB  within 64 MiB in ms  holding');
      for (const c of candidates) {
        const xs = results[c.name];
        console.log(
          `  ${c.name.padEnd(16)} ${pct(med(xs, 'peakRss')).padStart(8)} ${pct(med(xs, 'peakHeap')).padStart(10)}` +
            ` ${pct(med(xs, 'settledHeap')).padStart(13)} ${med(xs, 'afterMiB').toFixed(0).padStart(14)}` +
            ` ${med(xs, 'within64Ms').toFixed(0).padStart(20)} ${String(med(xs, 'holding')).padStart(8)}`,
        );
      }
    } else {
      console.log(`\nring: 20 subscribers since=run:0 over a full ring that read nothing; ${memoryRounds} rounds`);
      console.log('                   ring MB  peak growth MiB  growth/ring  RSS after MiB  within 64 MiB in ms');
      for (const c of candidates) {
        const xs = results[c.name];
        console.log(
          `  ${c.name.padEnd(16)} ${mb(med(xs, 'ringBytes')).padStart(7)} ${med(xs, 'grownMiB').toFixed(0).padStart(16)}` +
            ` ${pct(med(xs, 'ofRing')).padStart(12)} ${med(xs, 'afterMiB').toFixed(0).padStart(14)}` +
            ` ${med(xs, 'within64Ms').toFixed(0).padStart(20)}`,
        );
      }
    }
  }
} finally {
  await global.close();
}

// Measures the HTTP core of a torvex-ide build against minimal Node
// references, side by side in one run, and prints the medians over the
// rounds as one Markdown table:
//
//   status    GET /api/status with the session's bearer token at 16, 64 and
//             256 kept-alive connections (wrk --latency), on the program and
//             on a node:http server answering the program's own status
//             answer (same body, same headers): the server process's CPU
//             (user + system from /proc) per request, requests per second
//             and p99;
//   fan-out   the event stream at 1, 10 and 100 subscribers against the Node
//             broadcaster (pkg/sse/bench_broadcaster.mjs): frames delivered
//             per second, as sse_stream_benchmark counts them: the bus and
//             the event route on the real HTTP server, built from this tree;
//   callgrind one GET /api/status under valgrind's callgrind: 200 requests on
//             one kept-alive connection, a dump, 1,000 more, a dump; the
//             second dump holds the 1,000 alone, and over 1,000 gives the
//             instructions, lock acquisitions (calls
//             of pthread_mutex_lock, pthread_mutex_trylock and the
//             pthread_rwlock_*lock calls), calls of our code (functions of
//             platform::, api::, core::, auth::) and the hops: how many
//             distinct ones run on every request (called at least once a
//             request), whose names the script writes to a file it names.
//
// Each round runs every configuration, the program and Node in alternating
// order; a figure is the median over rounds, a ratio the median of the
// rounds' ratios.
//
// Run by hand (needs wrk and valgrind: apt-get install -y wrk valgrind):
//
//   node scripts/bench-core.mjs [seconds per wrk run] [rounds]
//
// TORVEX_BIN names the program; by default build-rel/cmd/torvex-ide/torvex-ide,
// configured and brought up to date first (Release, no tests). BENCH_STREAM
// names sse_stream_benchmark; by default build-bench/pkg/sse/sse_stream_benchmark,
// brought up to date the same way (Release with benchmarks). BENCH_BUILD_CPUS
// and BENCH_BUILD_JOBS bound those builds (taskset list; default 4 jobs).
// BENCH_SERVER_CPUS and BENCH_LOAD_CPUS (taskset lists, default 4-5 and 6-9
// on a machine of 10 cores or more) keep the servers and the load apart (the
// program is started on its set, so that it sizes its I/O loops to it); the
// fan-out benchmark, which holds both in one process, runs on both sets.
// BENCH_ONLY is a comma list of status, fanout and callgrind. WRK names wrk.
// Not a test: it asserts nothing.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { answerHeaders, median, pin as pinTo, startNode, wrk as wrkRun } from './bench-lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const seconds = Number(process.argv[2] || 10);
const rounds = Number(process.argv[3] || 3);
const LEVELS = [16, 64, 256];
const SUBSCRIBERS = [1, 10, 100];
const WARM = 200;
const MEASURED = 1000;
const wide = os.cpus().length >= 10;
const serverCpus = process.env.BENCH_SERVER_CPUS ?? (wide ? '4-5' : undefined);
const loadCpus = process.env.BENCH_LOAD_CPUS ?? (wide ? '6-9' : undefined);
const functionsFile = path.join(os.tmpdir(), 'bench-core-callgrind-functions.txt');
const only = new Set((process.env.BENCH_ONLY || 'status,fanout,callgrind').split(','));

// pinned is argv run by taskset on cpus, or argv itself without a list,
// as [command, arguments].
const pinned = (cpus, argv) => (cpus ? ['taskset', ['-c', cpus, ...argv]] : [argv[0], argv.slice(1)]);

// build brings one target of a build folder up to date, configuring the
// folder first when it has never been.
function build(dir, flags, target) {
  const cpus = process.env.BENCH_BUILD_CPUS;
  const quiet = { stdio: ['ignore', 'ignore', 'inherit'] };
  if (!fs.existsSync(path.join(dir, 'build.ninja'))) {
    const configure = ['cmake', '-S', repo, '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DTORVEX_CCACHE=ON', ...flags];
    execFileSync(...pinned(cpus, configure), quiet);
  }
  execFileSync(...pinned(cpus, ['ninja', '-C', dir, '-j', process.env.BENCH_BUILD_JOBS || '4', target]), quiet);
}

if (!process.env.TORVEX_BIN) {
  build(path.join(repo, 'build-rel'), ['-DTORVEX_TESTS=OFF', '-DTORVEX_BENCHMARKS=OFF'], 'torvex-ide');
  process.env.TORVEX_BIN = path.join(repo, 'build-rel/cmd/torvex-ide/torvex-ide');
}
let streamBench = process.env.BENCH_STREAM;
if (!streamBench && only.has('fanout')) {
  build(path.join(repo, 'build-bench'), ['-DTORVEX_TESTS=OFF', '-DTORVEX_BENCHMARKS=ON'], 'sse_stream_benchmark');
  streamBench = path.join(repo, 'build-bench/pkg/sse/sse_stream_benchmark');
}
const { start, request, waitFor, tempDir } = await import('../tests/blackbox/harness.mjs');

const cleanups = [];
// The harness registers its clean-up on a test; here they run at the end.
const t = { after: (fn) => cleanups.push(fn) };
const pin = (pid) => pinTo(pid, serverCpus);
pinTo(process.pid, loadCpus); // the client of the callgrind runs
const both = [serverCpus, loadCpus].filter(Boolean).join(',');

// fanout runs the stream benchmark once (it interleaves ours and Node's
// within each of its iterations) and answers, per subscriber count,
// {ours, node} frames delivered per second.
function fanout() {
  const argv = [streamBench, '--benchmark_filter=BM_StreamDeliveries', '--benchmark_format=json'];
  const text = execFileSync(...pinned(both, argv), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24 });
  const report = JSON.parse(text);
  const out = {};
  for (const b of report.benchmarks) {
    if (b.error_occurred) throw new Error(`${b.name}: ${b.error_message}`);
    out[Number(/\/(\d+)\//.exec(b.name)[1])] = { ours: b.deliveries_per_s, node: b.node_per_s };
  }
  return out;
}

// keptAlive sends count GET /api/status on conn's one connection ({agent,
// socket}) and fails when the server answered anything but 200 or made the
// client open another.
async function keptAlive(port, token, conn, count) {
  for (let i = 0; i < count; i++) {
    await new Promise((resolve, reject) => {
      const headers = { Authorization: `Bearer ${token}` };
      const req = http.get({ host: '127.0.0.1', port, path: '/api/status', agent: conn.agent, headers }, (res) => {
        if (res.statusCode !== 200) reject(new Error(`status answered ${res.statusCode}`));
        if ((conn.socket ??= res.socket) !== res.socket) reject(new Error('the server did not keep the connection'));
        res.resume();
        res.on('end', resolve);
      });
      req.on('error', reject);
    });
  }
}

// Callgrind's file format names a function once as "(id) name" and then by
// "(id)" alone; fn= opens a function's costs, and cfn= then calls= a call
// from it. Answers the dump's instructions and its calls as {caller, called,
// count}.
function parseCallgrind(text) {
  const names = new Map();
  const edges = [];
  let total = 0;
  let caller = null;
  let called = null;
  const name = (v) => {
    const m = /^\((\d+)\)(?: (.*))?$/.exec(v);
    if (!m) return v;
    if (m[2] !== undefined) names.set(m[1], m[2]);
    return names.get(m[1]);
  };
  for (const line of text.split('\n')) {
    if (line.startsWith('fn=')) caller = name(line.slice(3));
    else if (line.startsWith('cfn=')) called = name(line.slice(4));
    else if (line.startsWith('calls=')) edges.push({ caller, called, count: Number(line.slice(6).split(' ')[0]) });
    else if (line.startsWith('totals:')) total = Number(line.split(/\s+/)[1]);
  }
  return { total, edges };
}

const LOCKS = /^_*pthread_(mutex_(lock|trylock)|rwlock_(rd|wr|tryrd|trywr|timedrd|timedwr|clockrd|clockwr)lock)$/;
const OURS = /^(platform|api|core|auth)::/;

// qualified is a demangled name's function without its template arguments,
// parameters and the return type that a template's name leads with, so
// that std::function<void (api::Server)>::operator() is not ours and
// core::Result<void> core::json::Decode(...) is.
function qualified(name) {
  let s = name.replace(/\(anonymous namespace\)/g, 'anon');
  for (let prev = ''; prev !== s; ) [prev, s] = [s, s.replace(/<[^<>]*>/g, '')];
  s = s.replace(/\{lambda\([^)]*\)#\d+\}/g, 'lambda');
  const head = s.split('(')[0];
  return head.slice(head.lastIndexOf(' ') + 1);
}

// callgrind runs the program under callgrind once and answers the figures
// of one request.
async function callgrind() {
  const dir = tempDir(t, 'torvex-callgrind-');
  const out = path.join(dir, 'callgrind.out');
  const srv = await start(t, {
    args: ['-driver', 'echo'],
    wrapper: ['valgrind', '--tool=callgrind', `--callgrind-out-file=${out}`],
    listenTimeoutMs: 120_000,
  });
  const pid = srv.proc.child.pid;
  pin(pid);
  const conn = { agent: new http.Agent({ keepAlive: true, maxSockets: 1 }), socket: null };
  const dumps = () => fs.readdirSync(dir).filter((f) => f.startsWith('callgrind.out.')).sort();
  const dump = async () => {
    const before = dumps().length;
    execFileSync('callgrind_control', ['-d', String(pid)], { stdio: 'ignore' });
    await waitFor(() => dumps().length > before, 'the callgrind dump', 60_000);
    const file = path.join(dir, dumps().at(-1));
    await waitFor(() => /^totals:/m.test(fs.readFileSync(file, 'utf8')), 'the whole callgrind dump', 60_000);
    return fs.readFileSync(file, 'utf8');
  };
  await keptAlive(srv.port, srv.token, conn, WARM);
  await dump();
  await keptAlive(srv.port, srv.token, conn, MEASURED);
  const { total, edges } = parseCallgrind(await dump());
  conn.agent.destroy();
  await srv.proc.kill(); // not left on the servers' CPUs for the later runs
  const calls = new Map();
  const lockers = new Map();
  let locks = 0;
  for (const { caller, called, count } of edges) {
    calls.set(called, (calls.get(called) ?? 0) + count);
    if (LOCKS.test(called.replace(/@.*$/, '').replace(/'\d+$/, ''))) {
      locks += count;
      lockers.set(caller, (lockers.get(caller) ?? 0) + count);
    }
  }
  const perRequest = ([fn, n]) => `${(n / MEASURED).toFixed(1).padStart(6)}  ${fn}`;
  let ourCalls = 0;
  const everyRequest = [];
  for (const [fn, n] of calls) {
    if (!OURS.test(qualified(fn))) continue;
    ourCalls += n;
    if (n >= MEASURED) everyRequest.push(perRequest([fn, n]));
  }
  const byLocks = [...lockers].filter(([, n]) => n >= MEASURED / 20).sort((a, b) => b[1] - a[1]).map(perRequest);
  fs.writeFileSync(
    functionsFile,
    `functions of ours on every request, calls per request:\n${everyRequest.sort().join('\n')}\n\n` +
      `lock acquisitions per request, by caller:\n${byLocks.join('\n')}\n`,
  );
  return { instructions: total / MEASURED, locks: locks / MEASURED, ourCalls: ourCalls / MEASURED, ourFunctions: everyRequest.length };
}

try {
  console.log(`program: ${process.env.TORVEX_BIN}`);
  if (only.has('fanout')) console.log(`fan-out: ${streamBench}`);
  console.log(
    `node ${process.version}; ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}; ` +
      `servers on ${serverCpus ?? 'any'}, load on ${loadCpus ?? 'any'}; ${seconds} s per wrk run, ${rounds} rounds`,
  );
  let ours, node, token;
  if (only.has('status')) {
    const srv = await start(t, { args: ['-driver', 'echo'], wrapper: serverCpus ? ['taskset', '-c', serverCpus] : undefined });
    ours = { pid: srv.proc.child.pid, port: srv.port };
    token = srv.token;
    pin(ours.pid);
    const sample = await request(srv.port, { path: '/api/status', headers: { Authorization: `Bearer ${token}` } });
    node = await startNode(cleanups, sample.status, answerHeaders(sample.headers), sample.body);
    pin(node.pid);
    for (const target of [ours, node]) wrkRun(target, 16, 2, { token, loadCpus, bin: process.env.WRK }); // warm-up
  }

  const runs = {};
  const keep = (key, value) => (runs[key] ??= []).push(value);
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 === 0 ? ['program', 'node'] : ['node', 'program'];
    if (only.has('status')) {
      for (const c of LEVELS) {
        for (const who of order) {
          const res = wrkRun(who === 'program' ? ours : node, c, seconds, { token, loadCpus, bin: process.env.WRK });
          const note = res.bad || res.errors ? ` (non-2xx ${res.bad}, socket errors ${res.errors ?? 'none'})` : '';
          console.log(
            `round ${r + 1} status c=${c} ${who.padEnd(7)} ${res.rps.toFixed(0).padStart(7)} req/s ` +
              `${res.cpuUs.toFixed(1).padStart(6)} us CPU/req  p99 ${res.p99.toFixed(2)} ms${note}`,
          );
          keep(`status ${c} ${who}`, res);
        }
      }
    }
    if (only.has('fanout')) {
      const f = fanout();
      for (const n of SUBSCRIBERS) {
        console.log(`round ${r + 1} fan-out ${n} subscribers: ours ${f[n].ours.toFixed(0)}/s, node ${f[n].node.toFixed(0)}/s`);
        keep(`fanout ${n} program`, f[n].ours);
        keep(`fanout ${n} node`, f[n].node);
      }
    }
    if (only.has('callgrind')) {
      const c = await callgrind();
      console.log(
        `round ${r + 1} callgrind: ${c.instructions.toFixed(0)} instructions, ${c.locks.toFixed(1)} locks, ` +
          `${c.ourCalls.toFixed(1)} calls of ${c.ourFunctions} functions of ours per request`,
      );
      keep('callgrind', c);
    }
  }

  const rows = [];
  // The ratio is the median of each round's, whose two runs saw the same
  // machine.
  const pair = (label, key, value, digits) => {
    const a = runs[`${key} program`].map(value);
    const b = runs[`${key} node`].map(value);
    const ratio = median(a.map((x, i) => x / b[i]));
    rows.push([label, median(a).toFixed(digits), median(b).toFixed(digits), `${ratio.toFixed(2)}x`]);
  };
  if (only.has('status')) {
    for (const c of LEVELS) pair(`GET /api/status, ${c} connections: CPU µs/request`, `status ${c}`, (x) => x.cpuUs, 1);
    for (const c of LEVELS) pair(`GET /api/status, ${c} connections: requests/s`, `status ${c}`, (x) => x.rps, 0);
    for (const c of LEVELS) pair(`GET /api/status, ${c} connections: p99 ms`, `status ${c}`, (x) => x.p99, 2);
  }
  if (only.has('fanout')) {
    for (const n of SUBSCRIBERS) pair(`event fan-out, ${n} subscriber${n === 1 ? '' : 's'}: frames delivered/s`, `fanout ${n}`, (x) => x, 0);
  }
  if (only.has('callgrind')) {
    const m = (f) => median(runs.callgrind.map(f));
    rows.push(['GET /api/status under callgrind: instructions/request', m((c) => c.instructions).toFixed(0), '—', '—']);
    rows.push(['lock acquisitions/request', m((c) => c.locks).toFixed(1), '—', '—']);
    rows.push(['calls of our code/request', m((c) => c.ourCalls).toFixed(1), '—', '—']);
    rows.push(['hops: distinct functions of ours on every request', String(m((c) => c.ourFunctions)), '—', '—']);
  }
  console.log(`\nmedians of ${rounds} rounds\n`);
  console.log('| measure | torvex-ide | Node | torvex-ide/Node |\n|---|---:|---:|---:|');
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
  if (only.has('callgrind')) console.log(`\nfunctions of ours on every request, and who takes the locks: ${functionsFile}`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}

// Measures the HTTP server's cost per request against a minimal Node
// server answering the same bytes, side by side in one run: wrk drives
// GET /api/status (with the session's bearer token) at 16, 64 and 256
// connections on the program, then the same on a node:http server that
// answers the program's own status answer (same body, same headers) to any
// request, in alternating order per round so that both see the same
// machine. For each it prints requests per second, CPU per request (the
// server process's user + system time over the requests wrk completed) and
// the latency percentiles wrk reports, as medians over the rounds, and the
// program over Node.
// Run by hand after a build (needs wrk: apt-get install -y wrk):
//
//   node scripts/bench-server.mjs [seconds per run] [rounds]
//
// TORVEX_BIN names the binary (default the run command's release build,
// build-run/cmd/torvex-ide/torvex-ide, when it is there, else the test
// build's, which runs under the sanitizers and means little here);
// BENCH_SERVER_CPUS and BENCH_LOAD_CPUS (taskset lists such as "0-1" and
// "2-5") pin both servers and wrk apart, which keeps the load generator from
// taking the servers' cores; WRK names wrk. Not a test: it asserts nothing.
//
// The event fan-out has its own benchmark against a Node broadcaster, in a
// build with benchmarks:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEX_TESTS=OFF -DTORVEX_BENCHMARKS=ON
//   ninja -C build-bench sse_stream_benchmark && build-bench/pkg/sse/sse_stream_benchmark

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { answerHeaders, median, pin as pinTo, startNode, wrk as wrkRun } from './bench-lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const released = path.join(repo, 'build-run/cmd/torvex-ide/torvex-ide');
process.env.TORVEX_BIN ||= fs.existsSync(released) ? released : path.join(repo, 'build/cmd/torvex-ide/torvex-ide');
const { request, start } = await import('../tests/blackbox/harness.mjs');

const seconds = Number(process.argv[2] || 10);
const rounds = Number(process.argv[3] || 3);
const LEVELS = [16, 64, 256];
const WRK = process.env.WRK || 'wrk';
const serverCpus = process.env.BENCH_SERVER_CPUS;
const loadCpus = process.env.BENCH_LOAD_CPUS;

const cleanups = [];
// The harness registers its clean-up on a test; here they run at the end.
const t = { after: (fn) => cleanups.push(fn) };

const pin = (pid) => pinTo(pid, serverCpus);
const wrk = (target, connections, secs, token) => wrkRun(target, connections, secs, { token, loadCpus, bin: WRK });

try {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const ours = { pid: srv.proc.child.pid, port: srv.port };
  pin(ours.pid);
  const sample = await request(srv.port, { path: '/api/status', headers: { Authorization: `Bearer ${srv.token}` } });
  const node = await startNode(cleanups, sample.status, answerHeaders(sample.headers), sample.body);
  pin(node.pid);

  console.log(`program: ${process.env.TORVEX_BIN}`);
  console.log(`node ${process.version}; ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`answer: ${sample.status}, ${Buffer.byteLength(sample.body)} bytes of body; ${seconds} s per run, ${rounds} rounds`);
  for (const target of [ours, node]) wrk(target, 16, 2, srv.token); // warm-up

  const runs = { program: {}, node: {} };
  for (let r = 0; r < rounds; r++) {
    for (const c of LEVELS) {
      const order = r % 2 === 0 ? ['program', 'node'] : ['node', 'program'];
      for (const who of order) {
        const res = wrk(who === 'program' ? ours : node, c, seconds, srv.token);
        (runs[who][c] ??= []).push(res);
        const note = res.bad || res.errors ? ` (non-2xx ${res.bad}, socket errors ${res.errors ?? 'none'})` : '';
        console.log(
          `round ${r + 1} c=${c} ${who.padEnd(7)} ${res.rps.toFixed(0).padStart(7)} req/s  ` +
            `${res.cpuUs.toFixed(1).padStart(6)} us CPU/req  p50 ${res.p50.toFixed(2)} ms  p99 ${res.p99.toFixed(2)} ms${note}`,
        );
      }
    }
  }

  console.log('\nmedians            req/s   CPU us/req   p50 ms   p99 ms');
  for (const c of LEVELS) {
    const m = {};
    for (const who of ['program', 'node']) {
      const xs = runs[who][c];
      m[who] = {
        rps: median(xs.map((x) => x.rps)),
        cpuUs: median(xs.map((x) => x.cpuUs)),
        p50: median(xs.map((x) => x.p50)),
        p99: median(xs.map((x) => x.p99)),
      };
      console.log(
        `c=${String(c).padEnd(4)} ${who.padEnd(7)} ${m[who].rps.toFixed(0).padStart(8)} ${m[who].cpuUs.toFixed(1).padStart(12)}` +
          ` ${m[who].p50.toFixed(2).padStart(8)} ${m[who].p99.toFixed(2).padStart(8)}`,
      );
    }
    console.log(
      `c=${String(c).padEnd(4)} program/node: CPU per request ${(m.program.cpuUs / m.node.cpuUs).toFixed(2)}x, ` +
        `p99 ${(m.program.p99 / m.node.p99).toFixed(2)}x, throughput ${(m.program.rps / m.node.rps).toFixed(2)}x`,
    );
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
}

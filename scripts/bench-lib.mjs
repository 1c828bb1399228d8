// What the measurement scripts share: a minimal Node server answering the
// bytes the program answers, a wrk run on one path with the server's CPU
// time over it, medians, and pinning a process to CPUs. Not a test.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';

const TICKS_PER_S = 100; // USER_HZ

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// cpuTicks is the user + system time of a process, in ticks.
export function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// pin moves every thread of pid to the CPUs of a taskset list ("2-5");
// nothing without one.
export function pin(pid, cpus) {
  if (cpus) execFileSync('taskset', ['-a', '-p', '-c', cpus, String(pid)], { stdio: 'ignore' });
}

// The headers of an answer that a reference server should answer the same,
// less those of the connection.
export function answerHeaders(headers) {
  const out = { ...headers };
  for (const h of ['date', 'connection', 'keep-alive', 'transfer-encoding']) delete out[h];
  return out;
}

// startNode starts the reference: node:http answering the given status,
// headers and body to every request, as a plain Node server does. Its
// clean-up goes on `cleanups`. Answers {pid, port}.
export async function startNode(cleanups, status, headers, body) {
  const code = `
    import http from 'node:http';
    const chunks = [];
    for await (const d of process.stdin) chunks.push(d);
    const { status, headers, body } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const bytes = Buffer.from(body, 'utf8');
    const server = http.createServer((req, res) => {
      res.writeHead(status, headers);
      res.end(bytes);
    });
    server.listen(0, '127.0.0.1', () => console.log(server.address().port));
  `;
  // The answer goes on standard input: a large one passes no argument limit.
  const child = spawn(process.execPath, ['--input-type=module', '-e', code], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(JSON.stringify({ status, headers, body }));
  cleanups.push(() => child.kill());
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(Number(String(d).trim())));
    child.once('exit', (c) => reject(new Error(`the Node server ended (${c})`)));
  });
  return { pid: child.pid, port };
}

const UNIT = { us: 1e-3, ms: 1, s: 1e3 };
const toMs = (v) => {
  const m = /^([\d.]+)(us|ms|s)$/.exec(v);
  return m ? Number(m[1]) * UNIT[m[2]] : NaN;
};

// wrk runs one load of GET path on target ({pid, port}) and answers what it
// and /proc saw: requests per second, the target's CPU per request, p50 and
// p99 in ms, non-2xx answers and socket errors. options: token (sent as a
// bearer token), path (default /api/status), loadCpus (a taskset list for
// wrk), bin (default wrk).
export function wrk(target, connections, secs, { token, path = '/api/status', loadCpus, bin = 'wrk' } = {}) {
  const threads = Math.min(4, connections);
  const args = ['-t', String(threads), '-c', String(connections), '-d', `${secs}s`, '--latency'];
  if (token) args.push('-H', `Authorization: Bearer ${token}`);
  args.push(`http://127.0.0.1:${target.port}${path}`);
  const [cmd, argv] = loadCpus ? ['taskset', ['-c', loadCpus, bin, ...args]] : [bin, args];
  const before = cpuTicks(target.pid);
  const out = execFileSync(cmd, argv, { encoding: 'utf8' });
  const ticks = cpuTicks(target.pid) - before;
  const requests = Number(/(\d+) requests in/.exec(out)[1]);
  const pct = (p) => toMs(new RegExp(`^\\s+${p}%\\s+(\\S+)`, 'm').exec(out)?.[1] ?? '');
  const bad = Number(/Non-2xx or 3xx responses: (\d+)/.exec(out)?.[1] ?? 0);
  const errors = /Socket errors: (.*)/.exec(out)?.[1];
  return {
    rps: requests / secs,
    cpuUs: (ticks / TICKS_PER_S / requests) * 1e6,
    p50: pct(50),
    p99: pct(99),
    bad,
    errors,
  };
}

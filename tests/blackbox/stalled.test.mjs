// Clients that stop reading their answers, bodies that trickle and headers
// that never end: none of them may lock the operator out of the page and
// the sign-in, and what they cost is their buffered bytes for a bounded
// time, never a thread and never a copy of their answer each.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  answerSize,
  atRestEnv,
  backToRest,
  operatorGetsIn,
  resetPeak,
  rest,
  stallCrowd,
  startAtRest,
  timed,
  trickleCrowd,
} from './crowds.mjs';
import { authed, procStats, startWithLaunchCode, waitFor } from './harness.mjs';

// The longest answer the client's files hold (3.7 MB).
const EDITOR = '/vendor/monaco-vs/editor/editor.main.js';

// The server's write time-out, as long as its default: far longer than
// any answer the tests wait for, so that the crowd is sure to be there
// while they are answered even on a loaded machine, where the operator's
// sign-in behind a sanitized build once took longer than 15 s.
const WRITE_TIMEOUT_MS = 30_000;

const MiB = 1024; // in KiB

const getText = (port, target, headers = {}) => {
  let text = `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
  for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
  return `${text}\r\n`;
};

test('clients that never read leave the page and the sign-in answering, and are cut after the write time-out', async (t) => {
  const srv = await startWithLaunchCode(t, {
    env: { ...atRestEnv(), TORVEX_TEST_WRITE_TIMEOUT_MS: String(WRITE_TIMEOUT_MS) },
  });
  const pid = srv.proc.child.pid;
  const stallText = getText(srv.port, EDITOR);
  const answer = await answerSize(srv.port, stallText);
  const base = await rest(srv);

  // Without the token, more than the untrusted share of the handlers, each
  // with a receive buffer too small for anything but the answer's start.
  const crowd = stallCrowd(t, srv.port, 160, stallText, { rcvbuf: 4096 });
  assert.deepEqual(await crowd.sent(), { whole: 160, cut: 0 });
  // At least as many answers begun as there are handlers for untrusted
  // requests: a server that gives each a thread has none left.
  await waitFor(() => crowd.failed() || crowd.readable.size >= 128, 'the stalled answers to begin', 30_000);

  await operatorGetsIn(srv);
  const during = procStats(pid);
  // The program held the launch page open until operatorGetsIn spent its code.
  const page = fs.existsSync(srv.pagePath) ? 0 : 1;
  assert.ok(
    during.fds >= base.fds - page + 160,
    `the stalled connections were let go before the page was checked: ${during.fds} descriptors, ${base.fds} at rest`,
  );
  // The rest of the crowd's answers begin too: their handlers are not held
  // by the ones begun before them. On a loaded machine the last can still
  // be on its way while the page answers, so this waits for it.
  await waitFor(() => crowd.failed() || crowd.readable.size === 160, 'every stalled client to be answered', 10_000);

  // The write time-out ends every one of them, and with them everything
  // they held. The launch page the baseline counted is closed by now, so
  // rest is one descriptor fewer: else the last stalled client could still
  // be open when rest is declared, and the drain below would read it whole.
  await backToRest(srv, { ...base, fds: base.fds - page }, 'the stalled readers', { timeoutMs: WRITE_TIMEOUT_MS + 30_000 });
  const drained = await crowd.drain(10_000, answer.bytes);
  const whole = drained.filter((d) => d.end === 'complete' || d.end === 'open').length;
  assert.equal(whole, 0, `${whole} of 160 stalled clients were not cut off: ${JSON.stringify(drained.slice(0, 3))}`);
});

test('launch exchanges whose bodies trickle leave the page answering', async (t) => {
  const srv = await startAtRest(t);
  const head =
    `POST /api/session/launch HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
    `Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n`;
  // One byte a second on each.
  const crowd = trickleCrowd(t, srv.port, 160, head, `{"code":"${'c'.repeat(200)}`, 1000);
  await waitFor(() => crowd.least() >= 2, 'every trickling body to be under way', 30_000);
  for (let i = 0; i < 3; i++) await timed(srv.port, `GET / (${i + 1} of 3)`, { path: '/' }, 200);
  assert.ok(crowd.least() >= 2, 'the trickling crowd was still there');
});

test('stalled readers of a large file cost at most about one copy of it each, and give it back', async (t) => {
  const srv = await startAtRest(t);
  const pid = srv.proc.child.pid;
  // Just under the 4 MB the file route serves, in plain text, so that its
  // JSON answer is no longer than the file.
  const size = 4_000_000;
  const line = `${'0123456789abcdef'.repeat(6)}\n`;
  fs.writeFileSync(path.join(srv.workspace, 'big.txt'), line.repeat(Math.ceil(size / line.length)).slice(0, size));
  const readText = getText(srv.port, '/api/studio/file?path=big.txt', authed(srv.token));
  const answer = await answerSize(srv.port, readText);
  assert.match(answer.head, /^HTTP\/1\.1 200 /);
  assert.ok(answer.bytes > size, `the answer is ${answer.bytes} bytes`);
  const base = await rest(srv);

  const count = 100;
  const crowd = stallCrowd(t, srv.port, count, readText, { rcvbuf: 4096 });
  assert.deepEqual(await crowd.sent(), { whole: count, cut: 0 });
  await waitFor(() => crowd.failed() || crowd.readable.size === count, 'every stalled answer to begin', 60_000);
  const held = procStats(pid).rssKiB;
  // A request of the operator's still answers, and the memory is what it
  // was or more by then.
  await timed(srv.port, 'GET /api/status', { path: '/api/status', headers: authed(srv.token) }, 200);
  const grown = Math.max(held, procStats(pid).rssKiB) - base.rssKiB;
  const bound = Math.round((count * 1.6 * answer.bytes) / 1024) + 64 * MiB;
  assert.ok(
    grown <= bound,
    `${count} stalled readers of a ${answer.bytes}-byte answer grew memory by ${grown} KiB ` +
      `(${Math.round((grown * 1024) / count / 1e6)} MB each), more than ${bound} KiB`,
  );

  await crowd.stop();
  await backToRest(srv, base, 'the stalled readers', { rssSlackKiB: 64 * MiB });
});

test('unfinished headers from a thousand clients raise peak memory by under 256 MiB', async (t) => {
  const srv = await startAtRest(t);
  const pid = srv.proc.child.pid;
  const base = await rest(srv);
  // About 1 MB of header, just under the 1 MiB the server allows, in fields
  // well under its bound on one, and never its end.
  let text = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n`;
  for (let i = 0; text.length < 1_000_000; i++) text += `X-Pad-${i}: ${'p'.repeat(1000)}\r\n`;
  const count = 1000;
  resetPeak(pid);
  const from = procStats(pid).rssKiB;
  const crowd = stallCrowd(t, srv.port, count, text);
  await crowd.sent(60_000);
  // Each ends by the server's header time-out at the latest.
  await waitFor(() => crowd.failed() || crowd.closed.size === count, 'the server to end every unfinished header', 60_000);
  const peak = procStats(pid).hwmKiB - from;
  assert.ok(peak < 256 * MiB, `${count} unfinished headers raised peak memory by ${peak} KiB`);
  await crowd.stop();
  await backToRest(srv, base, 'the unfinished headers');
});

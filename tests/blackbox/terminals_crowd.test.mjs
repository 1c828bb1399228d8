// A crowd of open terminals: a terminal's websocket carries a ticket, not
// the bearer token, so the server cannot tell it from a stranger's
// connection. However many stay open, none may hold a thread that the page,
// the sign-in and the next terminal need; and a window that stops reading
// its terminal loses it after the write time-out, as any client does.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';

import { apiOk, scaled, startWithLaunchCode, waitFor } from './harness.mjs';
import { operatorGetsIn } from './crowds.mjs';
import { clientText, serverFrames } from './wsframes.mjs';

// More than the handlers the server gives requests it cannot trust.
const CROWD = 135;

// openTerm opens /ws/term with a minimal websocket client (no npm packages
// in this suite) and answers once the upgrade is answered:
// {status, text() (the "o" frames so far), closed() (whether the server
// ended the connection), type(d), pause() (reads no more), close()}.
function openTerm(port, ticket, timeoutMs) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const key = crypto.randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0);
    let upgraded = false;
    let output = '';
    let ended = false;
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`terminal upgrade: no answer within ${timeoutMs} ms`));
    }, timeoutMs);
    const term = {
      status: 0,
      text: () => output,
      closed: () => ended,
      type: (d) => sock.write(clientText(JSON.stringify({ t: 'i', d }))),
      pause: () => sock.pause(),
      close: () => sock.destroy(),
    };
    sock.on('connect', () =>
      sock.write(
        `GET /ws/term?ticket=${ticket}&cols=80&rows=24 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
          `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      ),
    );
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        term.status = Number(buf.subarray(0, end).toString('latin1').split(' ')[1]);
        buf = buf.subarray(end + 4);
        upgraded = true;
        clearTimeout(timer);
        resolve(term);
      }
      // The server's frames: text ("o" and "x" objects) or close.
      const { frames, rest } = serverFrames(buf);
      buf = rest;
      for (const f of frames) {
        if (f.opcode !== 1) continue;
        const m = JSON.parse(f.payload.toString('utf8'));
        if ('o' in m) output += m.o;
      }
    });
    sock.on('close', () => {
      ended = true;
      clearTimeout(timer);
      if (!upgraded) reject(new Error('terminal upgrade: the connection closed without an answer'));
    });
    sock.on('error', () => {});
  });
}

async function ticket(srv) {
  return (await apiOk(srv, 200, 'POST', '/api/studio/term/ticket')).ticket;
}

test(`${CROWD} idle terminals leave the page, the sign-in and one more terminal answering`, async (t) => {
  const srv = await startWithLaunchCode(t);

  // Tickets as the window gets them, then every terminal at once, each
  // left idle once it is open.
  const tickets = [];
  for (let i = 0; i < CROWD; i++) tickets.push(await ticket(srv));
  const crowd = await Promise.all(tickets.map((tkt) => openTerm(srv.port, tkt, scaled(10_000))));
  t.after(() => crowd.forEach((term) => term.close()));
  assert.deepEqual(
    crowd.filter((term) => term.status !== 101).map((term) => term.status),
    [],
    'every terminal of the crowd is upgraded',
  );

  await operatorGetsIn(srv);

  // One more terminal opens beside them and runs what it is given; the
  // quotes keep the echoed command line from matching.
  const began = performance.now();
  const more = await openTerm(srv.port, await ticket(srv), scaled(2_000));
  t.after(() => more.close());
  assert.equal(more.status, 101, `a further terminal after ${Math.round(performance.now() - began)} ms`);
  more.type('echo "cro""wd:ok"\r');
  await waitFor(() => /crowd:ok/.test(more.text()), `its echo in ${JSON.stringify(more.text().slice(-200))}`);

  assert.equal(crowd.filter((term) => term.closed()).length, 0, 'the crowd is still open');
});

test('a terminal whose window reads nothing is cut after the write time-out, and its shell ends', async (t) => {
  const srv = await startWithLaunchCode(t, { env: { TORVEX_TEST_WRITE_TIMEOUT_MS: '1000' } });
  const term = await openTerm(srv.port, await ticket(srv), scaled(10_000));
  t.after(() => term.close());
  term.type('echo "pi""d:$$:"\r');
  await waitFor(() => /pid:\d+:/.test(term.text()), 'the shell\'s pid');
  const pid = Number(/pid:(\d+):/.exec(term.text())[1]);

  // Output without end, and a window that takes none of it.
  term.type('yes\r');
  term.pause();
  await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the shell to be ended and reaped', 20_000);
});

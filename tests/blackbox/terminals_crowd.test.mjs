// A crowd of open terminals: a terminal's websocket carries a ticket, not
// the bearer token, so the server cannot tell it from a stranger's
// connection. Each costs a shell and descriptors, so the program keeps a
// bound on them, tickets not yet used counted: past it a ticket is refused
// at once with a message the window shows, while the page, the sign-in and
// the API answer beside the crowd, and a terminal that closes frees its
// place; a window that stops reading its terminal loses it after the write
// time-out, as any client does.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';

import { api, apiOk, authed, procStats, scaled, startWithLaunchCode, waitFor } from './harness.mjs';
import { operatorGetsIn, timed } from './crowds.mjs';
import { clientClose, clientText, serverFrames } from './wsframes.mjs';

// The most terminals the program keeps, open or with a ticket minted.
const MOST = 32;
const TOO_MANY = { error: `too many terminals are open (${MOST} at most); close one to open another` };

// openTerm opens /ws/term with a minimal websocket client (no npm packages
// in this suite) and answers once the upgrade is answered:
// {status, text() (the "o" frames so far), closed() (whether the server
// ended the connection), type(d), pause() (reads no more), sendClose()
// (a close frame, the socket left open), close()}.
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
      sendClose: () => sock.write(clientClose(1000)),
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

// shellPid asks the terminal's shell for its pid; the quotes keep the
// echoed command line from matching.
async function shellPid(term) {
  term.type('echo "pi""d:$$:"\r');
  await waitFor(() => /pid:\d+:/.test(term.text()), `the shell's pid in ${JSON.stringify(term.text().slice(-200))}`);
  return Number(/pid:(\d+):/.exec(term.text())[1]);
}

// ended: the process is gone or a zombie.
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2));
  } catch {
    return true;
  }
}

test(`past ${MOST} terminals a ticket is refused at once, the operator gets in, and a closed terminal frees its place`, async (t) => {
  const srv = await startWithLaunchCode(t);
  const atRest = procStats(srv.proc.child.pid);

  // Tickets as the window gets them, up to the bound; the next is refused
  // with the message the window shows.
  const tickets = [];
  for (let i = 0; i < MOST; i++) tickets.push(await ticket(srv));
  const past = await api(srv, 'POST', '/api/studio/term/ticket');
  assert.equal(past.status, 503);
  assert.deepEqual(past.json, TOO_MANY);

  // Every terminal at once, each left idle once it is open.
  const crowd = await Promise.all(tickets.map((tkt) => openTerm(srv.port, tkt, scaled(10_000))));
  t.after(() => crowd.forEach((term) => term.close()));
  assert.deepEqual(
    crowd.filter((term) => term.status !== 101).map((term) => term.status),
    [],
    'every terminal of the crowd is upgraded',
  );
  const full = procStats(srv.proc.child.pid);
  t.diagnostic(`descriptors: ${atRest.fds} at rest, ${full.fds} with ${MOST} terminals open`);

  // Beside the crowd: the page, the sign-in, the API, and the refusal, each within 2 s.
  await operatorGetsIn(srv);
  await timed(srv.port, 'GET /api/status', { path: '/api/status', headers: authed(srv.token) }, 200);
  const pastReq = { method: 'POST', path: '/api/studio/term/ticket', headers: authed(srv.token) };
  const again = await timed(srv.port, 'a ticket past the bound', pastReq, 503);
  assert.deepEqual(JSON.parse(again), TOO_MANY);

  // A terminal closes: its place opens another, which runs what it is
  // given; the quotes keep the echoed command line from matching.
  crowd[0].close();
  const tkt = await waitFor(async () => {
    const res = await api(srv, 'POST', '/api/studio/term/ticket');
    return res.status === 200 && res.json.ticket;
  }, 'a ticket once a terminal closed');
  const more = await openTerm(srv.port, tkt, scaled(2_000));
  t.after(() => more.close());
  assert.equal(more.status, 101);
  more.type('echo "cro""wd:ok"\r');
  await waitFor(() => /crowd:ok/.test(more.text()), `its echo in ${JSON.stringify(more.text().slice(-200))}`);
  assert.deepEqual((await api(srv, 'POST', '/api/studio/term/ticket')).json, TOO_MANY, 'the bound again');

  assert.equal(crowd.slice(1).filter((term) => term.closed()).length, 0, 'the rest of the crowd is still open');
});

test('a terminal whose window reads nothing is cut after the write time-out, and its shell ends', async (t) => {
  const srv = await startWithLaunchCode(t, { env: { TORVEX_TEST_WRITE_TIMEOUT_MS: '1000' } });
  const term = await openTerm(srv.port, await ticket(srv), scaled(10_000));
  t.after(() => term.close());
  const pid = await shellPid(term);

  // Output without end, and a window that takes none of it.
  term.type('yes\r');
  term.pause();
  await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the shell to be ended and reaped', 20_000);
});

test(`${MOST} windows that send a close and then neither read nor close their sockets lose their terminals at once, and the operator gets the next`, async (t) => {
  const srv = await startWithLaunchCode(t);
  const tickets = [];
  for (let i = 0; i < MOST; i++) tickets.push(await ticket(srv));
  const crowd = await Promise.all(tickets.map((tkt) => openTerm(srv.port, tkt, scaled(10_000))));
  t.after(() => crowd.forEach((term) => term.close()));
  assert.deepEqual(
    crowd.filter((term) => term.status !== 101).map((term) => term.status),
    [],
    'every terminal of the crowd is upgraded',
  );
  const pids = await Promise.all(crowd.map(shellPid));

  // Each window sends its close and then neither reads nor closes its socket.
  for (const term of crowd) {
    term.sendClose();
    term.pause();
  }
  await waitFor(() => pids.every(ended), `the shells ${pids.filter((pid) => !ended(pid)).join(' ')} to end`, 5_000);
  const tkt = await waitFor(async () => {
    const res = await api(srv, 'POST', '/api/studio/term/ticket');
    return res.status === 200 && res.json.ticket;
  }, "the operator's ticket", 5_000);
  const next = await openTerm(srv.port, tkt, scaled(2_000));
  t.after(() => next.close());
  assert.equal(next.status, 101);
  next.type('echo "ne""xt:ok"\r');
  await waitFor(() => /next:ok/.test(next.text()), `its echo in ${JSON.stringify(next.text().slice(-200))}`);
});

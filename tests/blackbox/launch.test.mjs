// The window's sign-in: trading the one-time launch code for the session
// token at POST /api/session/launch.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import {
  CORS_HEADERS,
  SECURITY_HEADERS,
  api,
  authed,
  frameStream,
  hostRequest,
  rawRequest,
  request,
  startWithLaunchCode,
} from './harness.mjs';

const PATH = '/api/session/launch';
const JSON_TYPE = { 'Content-Type': 'application/json' };

function exchange(srv, { body, headers = JSON_TYPE, method = 'POST', path = PATH } = {}) {
  return request(srv.port, { method, path, headers, body });
}

// Every plain-text answer of the exchange has this form, and none of the
// API's own headers.
function assertPlain(res, status, message, what) {
  assert.equal(res.status, status, `${what}: ${res.status} ${res.body}`);
  if (res.raw.req.method !== 'HEAD') assert.equal(res.body, `${message}\n`, what);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
  assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
  assert.equal(res.headers['cache-control'], 'no-store', what);
  assertNoApiHeaders(res, what);
}

function assertNoApiHeaders(res, what) {
  for (const h of Object.keys(SECURITY_HEADERS)) {
    if (h === 'x-content-type-options') continue;
    assert.equal(res.headers[h], undefined, `${what}: no ${h}`);
  }
  for (const h of CORS_HEADERS) assert.equal(res.headers[h], undefined, `${what}: no ${h}`);
}

test('the exchange refuses every malformed request without spending the code', async (t) => {
  const srv = await startWithLaunchCode(t, { tokenFile: null });
  const host = `127.0.0.1:${srv.port}`;
  const good = JSON.stringify({ code: srv.code });

  const methods = ['GET', 'HEAD', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];
  for (const method of methods) {
    const res = await exchange(srv, { method, body: method === 'GET' || method === 'HEAD' ? undefined : good });
    assertPlain(res, 405, 'method not allowed', method);
  }
  {
    // The method must be exactly "POST".
    const res = await rawRequest(
      srv.port,
      `post ${PATH} HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nContent-Length: ${good.length}\r\nConnection: close\r\n\r\n${good}`,
    );
    assert.equal(res.status, 405, `lower-case post: ${res.text}`);
    assert.equal(res.body, 'method not allowed\n');
    assert.equal(res.headers['cache-control'], 'no-store');
  }
  {
    const res = await exchange(srv, { method: 'GET', path: `${PATH}?c=${srv.code}` });
    assertPlain(res, 405, 'method not allowed', 'the query is not part of the path');
  }

  const forbidden = [
    { what: 'text/plain', headers: { 'Content-Type': 'text/plain' } },
    { what: 'no content type', headers: {} },
    { what: 'upper-case type', headers: { 'Content-Type': 'Application/JSON' } },
    { what: 'form type', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } },
    { what: 'another port of 127.0.0.1', headers: { ...JSON_TYPE, Origin: `http://127.0.0.1:${srv.port + 1}` } },
    { what: 'localhost for a 127.0.0.1 host', headers: { ...JSON_TYPE, Origin: `http://localhost:${srv.port}` } },
    { what: 'origin without port', headers: { ...JSON_TYPE, Origin: 'http://127.0.0.1' } },
    { what: 'origin null', headers: { ...JSON_TYPE, Origin: 'null' } },
    { what: 'foreign origin', headers: { ...JSON_TYPE, Origin: 'http://evil.example' } },
    { what: 'unparsable origin', headers: { ...JSON_TYPE, Origin: 'http://%zz' } },
    { what: 'same-site', headers: { ...JSON_TYPE, 'Sec-Fetch-Site': 'same-site' } },
    { what: 'cross-site', headers: { ...JSON_TYPE, 'Sec-Fetch-Site': 'cross-site' } },
    { what: 'none', headers: { ...JSON_TYPE, 'Sec-Fetch-Site': 'none' } },
    { what: 'Same-Origin in other case', headers: { ...JSON_TYPE, 'Sec-Fetch-Site': 'Same-Origin' } },
    {
      what: 'matching origin but cross-site',
      headers: { ...JSON_TYPE, Origin: `http://${host}`, 'Sec-Fetch-Site': 'cross-site' },
    },
    {
      what: 'matching origin but text/plain',
      headers: { 'Content-Type': 'text/plain', Origin: `http://${host}`, 'Sec-Fetch-Site': 'same-origin' },
    },
  ];
  for (const c of forbidden) {
    assertPlain(await exchange(srv, { headers: c.headers, body: good }), 403, 'forbidden', c.what);
  }

  const padded = (code, total) => {
    const head = `{"code":"${code}","pad":"`;
    return head + 'x'.repeat(total - head.length - 2) + '"}';
  };
  const bad = [
    { what: 'empty body', body: '' },
    { what: 'not JSON', body: 'code=abc' },
    { what: 'array', body: '[]' },
    { what: 'string', body: '"abc"' },
    { what: 'no code', body: '{}' },
    { what: 'empty code', body: '{"code":""}' },
    { what: 'numeric code', body: '{"code":5}' },
    { what: 'null code', body: '{"code":null}' },
    { what: 'cut object', body: `{"code":"${srv.code}"` },
    { what: 'object ending past 4096 bytes', body: padded(srv.code, 4097) },
  ];
  assert.equal(padded(srv.code, 4097).length, 4097);
  for (const c of bad) {
    assertPlain(await exchange(srv, { body: c.body }), 400, 'bad request', c.what);
  }

  const unknown = 'f'.repeat(64);
  const wrong = [
    { what: 'unknown code', body: JSON.stringify({ code: unknown }) },
    { what: 'prefix of the code', body: JSON.stringify({ code: srv.code.slice(0, 63) }) },
    { what: 'code in upper case', body: JSON.stringify({ code: srv.code.toUpperCase() }) },
    { what: 'the session token', body: JSON.stringify({ code: 'torvex_tok_' + '0'.repeat(48) }) },
    { what: 'object ending at 4096 bytes', body: padded(unknown, 4096) },
    { what: 'long body whose object ends early', body: JSON.stringify({ code: unknown }) + ' '.repeat(8000) },
    { what: 'extra members ignored', body: JSON.stringify({ code: unknown, token: 'x', n: 1 }) },
    { what: 'text after the object ignored', body: `{"code":"${unknown}"} trailing` },
    { what: 'member name in other case', body: `{"Code":"${unknown}"}` },
  ];
  assert.equal(padded(unknown, 4096).length, 4096);
  for (const c of wrong) {
    assertPlain(await exchange(srv, { body: c.body }), 401, 'launch code expired or already used', c.what);
  }

  // After all of that the code is still good, once.
  const ok = await exchange(srv, { headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: good });
  assert.equal(ok.status, 200, ok.body);
  assert.equal(ok.headers['content-type'], 'application/json');
  assert.equal(ok.headers['cache-control'], 'no-store');
  assertNoApiHeaders(ok, 'the 200');
  assert.match(ok.body, /^\{"token":"torvex_tok_[0-9a-f]{48}"\}\n$/);
  const { token } = JSON.parse(ok.body);

  assertPlain(await exchange(srv, { body: good }), 401, 'launch code expired or already used', 'second use');

  const me = await request(srv.port, { path: '/api/me', headers: authed(token) });
  assert.equal(me.status, 200, 'the traded token signs in');
});

test('the exchange accepts a same-origin request from the window itself', async (t) => {
  const srv = await startWithLaunchCode(t);
  const res = await exchange(srv, {
    headers: {
      'Content-Type': 'application/json',
      Origin: `http://127.0.0.1:${srv.port}`,
      'Sec-Fetch-Site': 'same-origin',
    },
    body: JSON.stringify({ code: srv.code }),
  });
  assert.equal(res.status, 200, res.body);
  assert.equal(res.body, `${JSON.stringify({ token: srv.token })}\n`, 'the token of the token file');
});

test('the exchange accepts an empty Origin and Sec-Fetch-Site', async (t) => {
  const srv = await startWithLaunchCode(t);
  const res = await exchange(srv, {
    headers: { 'Content-Type': 'application/json', Origin: '', 'Sec-Fetch-Site': '' },
    body: JSON.stringify({ code: srv.code }),
  });
  assert.equal(res.status, 200, res.body);
  assert.equal(JSON.parse(res.body).token, srv.token);
});

test('the exchange answers only its exact path; neighbours are API paths', async (t) => {
  const srv = await startWithLaunchCode(t);
  const body = JSON.stringify({ code: srv.code });
  for (const p of [`${PATH}/`, `${PATH}x`, '/api/session']) {
    const res = await exchange(srv, { path: p, body });
    assert.equal(res.status, 401, `${p}: bearer check applies`);
    assert.equal(res.body, '{"error":"unauthorized: valid bearer token required"}\n', p);
    assert.equal(res.headers['x-frame-options'], 'DENY', p);
  }
  // The code survived those.
  const ok = await exchange(srv, { body });
  assert.equal(ok.status, 200);
});

// forward listens on another port of 127.0.0.1 and pipes each connection
// to port, as `ssh -L` or a loopback proxy in front of the program does.
async function forward(t, port) {
  const sockets = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(port, '127.0.0.1');
    for (const s of [inbound, outbound]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  t.after(() => {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return server.address().port;
}

test('through a forward from another local port the window signs in and is served', async (t) => {
  const srv = await startWithLaunchCode(t);
  const F = await forward(t, srv.port);
  assert.notEqual(F, srv.port);
  const body = JSON.stringify({ code: srv.code });
  const window = { 'Content-Type': 'application/json', 'Sec-Fetch-Site': 'same-origin' };

  // The page that the forward serves, and a page of another local port.
  assert.equal((await request(F, { path: '/' })).status, 200);
  const misdirected = 'misdirected request: this server answers only for 127.0.0.1, localhost and [::1]\n';
  for (const host of [`evil.example:${F}`, `127.0.0.2:${F}`]) {
    const res = await hostRequest(F, { target: '/api/status', host, headers: authed(srv.token) });
    assert.equal(res.status, 421, `${host}: ${res.text}`);
    assert.equal(res.body, misdirected, host);
  }
  for (const origin of [`http://127.0.0.1:${srv.port}`, `http://localhost:${F}`, `http://127.0.0.1:${F + 1}`]) {
    const res = await request(F, { method: 'POST', path: PATH, headers: { ...window, Origin: origin }, body });
    assert.equal(res.status, 403, `${origin}: ${res.body}`);
  }

  // The window's own origin names the forwarded port, as its Host does.
  const res = await request(F, { method: 'POST', path: PATH, headers: { ...window, Origin: `http://127.0.0.1:${F}` }, body });
  assert.equal(res.status, 200, res.body);
  const { token } = JSON.parse(res.body);
  assert.equal(token, srv.token);

  const via = { ...srv, port: F, token };
  const me = await api(via, 'GET', '/api/me');
  assert.equal(me.status, 200, me.text);
  const frames = await frameStream(t, via);
  assert.equal(frames.frames()[0].kind, 'hello');
  const thread = await api(via, 'POST', '/api/bots/bot_torvex_ide/threads', { title: 'forwarded' });
  assert.equal(thread.status, 201, thread.text);
  await frames.waitFrame((f) => f.kind === 'thread' && f.thread?.id === thread.json.id, 'the new thread on the stream');
});

// The API's frame over HTTP: the bearer check, the headers every answer
// carries, cross-origin rules, the multiplexer's own answers, the status
// route and the client's files.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  CLIENT_CSP,
  CORS_HEADERS,
  OPERATOR,
  SECURITY_HEADERS,
  authed,
  hostRequest,
  rawRequest,
  rawText,
  request,
  run,
  start,
  tempDir,
  waitFor,
} from './harness.mjs';

const UNAUTHORIZED = '{"error":"unauthorized: valid bearer token required"}\n';
const NOT_FOUND = '{"error":"not found"}\n';

function assertSecurityHeaders(res, csp, what) {
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
    const want = name === 'content-security-policy' ? csp : value;
    assert.equal(res.headers[name], want, `${what}: ${name}`);
  }
}

test('the bearer check takes exactly "Bearer " and the session token', async (t) => {
  const srv = await start(t);
  const tok = srv.token;
  const cases = [
    { auth: `Bearer ${tok}`, status: 200 },
    { auth: undefined, status: 401 },
    { auth: `bearer ${tok}`, status: 401 },
    { auth: `BEARER ${tok}`, status: 401 },
    { auth: `Bearer  ${tok}`, status: 401 },
    { auth: `Bearer\t${tok}`, status: 401 },
    { auth: `Bearer${tok}`, status: 401 },
    { auth: `Basic ${tok}`, status: 401 },
    { auth: tok, status: 401 },
    { auth: `Bearer ${tok}x`, status: 401 },
    { auth: `Bearer ${tok.slice(0, -1)}`, status: 401 },
    { auth: `Bearer ${tok.toUpperCase()}`, status: 401 },
    { auth: 'Bearer ', status: 401 },
  ];
  for (const c of cases) {
    const headers = c.auth === undefined ? {} : { Authorization: c.auth };
    const what = JSON.stringify(c.auth === undefined ? null : c.auth.replace(tok, '<token>'));
    const res = await request(srv.port, { path: '/api/status', headers });
    assert.equal(res.status, c.status, what);
    if (c.status === 401) {
      assert.equal(res.body, UNAUTHORIZED, what);
      assert.equal(res.headers['content-type'], 'application/json', what);
      assertSecurityHeaders(res, SECURITY_HEADERS['content-security-policy'], what);
    }
  }
  for (const p of ['/api/me', '/api/events', '/api/no/such', '/api/status/', '/api/bots/x']) {
    const res = await request(srv.port, { path: p });
    assert.equal(res.status, 401, p);
    assert.equal(res.body, UNAUTHORIZED, p);
  }
  // Unclaimed paths under /api/ still need the token before any 404 or 405.
  const post = await request(srv.port, { method: 'POST', path: '/api/no/such', body: '{}' });
  assert.equal(post.status, 401);
});

test('paths outside /api/ need no token', async (t) => {
  const srv = await start(t);
  const cases = [
    { path: '/', status: 200 },
    { path: '/api', status: 404 },
    { path: '/API/status', status: 404 },
    { path: '/apix/status', status: 404 },
    { path: '/favicon.ico', status: 404 },
  ];
  for (const c of cases) {
    const res = await request(srv.port, { path: c.path });
    assert.equal(res.status, c.status, c.path);
    if (c.status === 404) assert.equal(res.body, '404 page not found\n', c.path);
  }
});

test('GET /api/me names the signed-in operator as actor and user', async (t) => {
  const srv = await start(t);
  const res = await request(srv.port, { path: '/api/me', headers: authed(srv.token) });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  assert.equal(res.body, `{"actor":"${OPERATOR}","user":"${OPERATOR}"}\n`);
});

test('GET /api/status reports version, edition, engines and uptime', async (t) => {
  const version = (await run(t, ['-version'])).stdout.trimEnd();
  const srv = await start(t);
  const res = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  assert.match(res.body, /^\{.*\}\n$/s);
  assert.ok(!res.body.slice(0, -1).includes('\n'), 'compact JSON');
  const s = JSON.parse(res.body);
  assert.deepEqual(Object.keys(s), ['ok', 'version', 'edition', 'engines', 'uptimeSec']);
  assert.equal(s.ok, true);
  assert.equal(s.version, version);
  assert.equal(s.edition, 'Project Torvex (MR2 Edition)');
  assert.deepEqual(Object.keys(s.engines), ['approvals', 'mcp', 'sse', 'store', 'supervisor']);
  for (const e of ['approvals', 'sse', 'store', 'supervisor']) assert.equal(s.engines[e], true, e);
  assert.equal(typeof s.engines.mcp, 'boolean');
  assert.ok(Number.isInteger(s.uptimeSec) && s.uptimeSec >= 0, String(s.uptimeSec));
  assert.ok(s.uptimeSec <= Math.ceil((Date.now() - srv.proc.startedAt) / 1000), 'whole seconds, not finer units');

  // The uptime counts whole seconds since start: it reaches 1 no sooner than
  // a second after the process began.
  const one = await waitFor(async () => {
    const r = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
    const u = JSON.parse(r.body).uptimeSec;
    return u >= 1 ? { u, at: Date.now() } : null;
  }, 'uptimeSec to reach 1', 10_000);
  assert.ok(one.at - srv.proc.startedAt >= one.u * 1000, `uptime ${one.u} s after ${one.at - srv.proc.startedAt} ms`);

  const head = await request(srv.port, { method: 'HEAD', path: '/api/status', headers: authed(srv.token) });
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-type'], 'application/json');
  assert.equal(head.body, '');
});

test('every answer carries the security headers; the client files carry their own policy', async (t) => {
  const srv = await start(t);
  const a = authed(srv.token);
  const strict = SECURITY_HEADERS['content-security-policy'];
  const cases = [
    { what: 'status', req: { path: '/api/status', headers: a }, status: 200, csp: strict },
    { what: 'HEAD status', req: { method: 'HEAD', path: '/api/status', headers: a }, status: 200, csp: strict },
    { what: 'no token', req: { path: '/api/status' }, status: 401, csp: strict },
    { what: 'unclaimed api path', req: { path: '/api/nope', headers: a }, status: 404, csp: strict },
    { what: 'other method', req: { method: 'POST', path: '/api/status', headers: a }, status: 405, csp: strict },
    { what: 'unknown path POST', req: { method: 'POST', path: '/nope' }, status: 405, csp: strict },
    { what: 'preflight', req: { method: 'OPTIONS', path: '/api/status' }, status: 204, csp: strict },
    { what: 'client page', req: { path: '/' }, status: 200, csp: CLIENT_CSP },
    { what: 'HEAD client page', req: { method: 'HEAD', path: '/' }, status: 200, csp: CLIENT_CSP },
    { what: 'missing client file', req: { path: '/missing.js' }, status: 404, csp: CLIENT_CSP },
  ];
  for (const c of cases) {
    const res = await request(srv.port, c.req);
    assert.equal(res.status, c.status, c.what);
    assertSecurityHeaders(res, c.csp, c.what);
  }
  assert.equal(CLIENT_CSP.length, 328);
});

test('GET / serves the client page from the program itself', async (t) => {
  const srv = await start(t);
  const res = await request(srv.port, { path: '/' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
  assert.match(res.body, /<title>Code Torvex by MR²<\/title>/);
  assert.match(res.body, /<script type="module" src="js\/app.js"><\/script>/);
  assert.equal(Number(res.headers['content-length']), Buffer.byteLength(res.body));
});

test('TORVEX_WEB_DIR serves a folder, confined to it and without listings', async (t) => {
  const root = tempDir(t, 'torvex-web-');
  const web = path.join(root, 'web');
  fs.mkdirSync(path.join(web, 'empty'), { recursive: true });
  fs.mkdirSync(path.join(web, 'app'), { recursive: true });
  fs.writeFileSync(path.join(web, 'index.html'), '<!DOCTYPE html><title>from the folder</title>\n');
  fs.writeFileSync(path.join(web, 'app', 'main.js'), 'export const x = 1;\n');
  fs.writeFileSync(path.join(root, 'secret.txt'), 'outside the folder\n');
  fs.symlinkSync(path.join(root, 'secret.txt'), path.join(web, 'link.txt'));
  fs.symlinkSync(root, path.join(web, 'up'));

  const srv = await start(t, { env: { TORVEX_WEB_DIR: web } });
  const page = await request(srv.port, { path: '/' });
  assert.equal(page.status, 200);
  assert.match(page.body, /from the folder/);
  assert.equal(page.headers['content-security-policy'], CLIENT_CSP);

  const js = await request(srv.port, { path: '/app/main.js' });
  assert.equal(js.status, 200);
  assert.equal(js.body, 'export const x = 1;\n');
  assert.match(js.headers['content-type'], /^text\/javascript; charset=utf-8$/);

  for (const p of ['/empty/', '/link.txt', '/up/secret.txt', '/%2e%2e/secret.txt', '/..%2fsecret.txt']) {
    const raw = await rawRequest(srv.port, rawText('GET', p, srv.port));
    assert.ok(!raw.body.includes('outside the folder'), `${p} leaks a file from outside the folder`);
    assert.notEqual(raw.status, 200, `${p}: ${raw.statusLine}`);
  }
  const listing = await request(srv.port, { path: '/empty/' });
  assert.equal(listing.status, 404, 'a folder is never listed');
  assert.equal(listing.body, '404 page not found\n');
});

test('cross-origin headers go to loopback origins only', async (t) => {
  const srv = await start(t);
  const accepted = [
    'http://localhost:5173',
    `http://127.0.0.1:${srv.port}`,
    'http://127.0.0.1',
    'https://localhost',
    'https://127.0.0.1:8443',
    'HTTP://localhost:1',
  ];
  const refused = [
    'null',
    'http://example.com',
    'http://[::1]:3000',
    'http://127.0.0.1.evil.example',
    'http://localhost.evil.example',
    'http://LOCALHOST',
    'ftp://127.0.0.1',
    'file://localhost',
    'ws://localhost:1',
    'http://evil.example?localhost',
  ];
  const check = (res, origin) => {
    if (origin === undefined || accepted.includes(origin)) {
      assert.equal(res.headers['access-control-allow-origin'], origin ?? 'http://127.0.0.1', String(origin));
      assert.equal(res.headers['access-control-allow-methods'], 'GET, POST, PATCH, DELETE, OPTIONS', String(origin));
      assert.equal(res.headers['access-control-allow-headers'], 'Content-Type, Authorization, X-Requested-With', String(origin));
      assert.equal(res.headers.vary, 'Origin', String(origin));
    } else {
      for (const h of CORS_HEADERS) assert.equal(res.headers[h], undefined, `${origin}: ${h}`);
    }
    assert.equal(res.headers['access-control-allow-credentials'], undefined);
    assert.equal(res.headers['access-control-max-age'], undefined);
  };
  for (const origin of [undefined, ...accepted, ...refused]) {
    const headers = authed(srv.token, origin === undefined ? {} : { Origin: origin });
    const res = await request(srv.port, { path: '/api/status', headers });
    assert.equal(res.status, 200, `${origin}: a refused origin is still served`);
    check(res, origin);

    // Every preflight is 204 with no body and no token, whatever the origin.
    const pre = await request(srv.port, {
      method: 'OPTIONS',
      path: '/api/status',
      headers: origin === undefined ? {} : { Origin: origin, 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(pre.status, 204, String(origin));
    assert.equal(pre.body, '');
    check(pre, origin);
  }
});

test('OPTIONS answers 204 on every path without a token', async (t) => {
  const srv = await start(t);
  for (const p of ['/api/status', '/api/no/such', '/api/events', '/', '/no/such/file', '/api/bots/x/threads', '/ws/term']) {
    const res = await request(srv.port, { method: 'OPTIONS', path: p, headers: { Origin: 'http://localhost:3000' } });
    assert.equal(res.status, 204, p);
    assert.equal(res.body, '', p);
    assert.equal(res.headers['access-control-allow-origin'], 'http://localhost:3000', p);
  }
});

test('GET of an unclaimed /api/ path answers 404 "not found"', async (t) => {
  const srv = await start(t);
  const paths = ['/api/nope', '/api/', '/api/status/', '/api/me/', '/api/events/', '/api/bots/', '/api/diff', '/api/a/b/c'];
  for (const p of paths) {
    const res = await request(srv.port, { path: p, headers: authed(srv.token) });
    assert.equal(res.status, 404, p);
    assert.equal(res.body, NOT_FOUND, p);
    assert.equal(res.headers['content-type'], 'application/json', p);
    assert.equal(res.headers['content-security-policy'], SECURITY_HEADERS['content-security-policy'], `${p}: the API's policy`);
    const head = await request(srv.port, { method: 'HEAD', path: p, headers: authed(srv.token) });
    assert.equal(head.status, 404, `HEAD ${p}`);
    assert.equal(head.body, '');
  }
});

test('a method no route serves answers 405 with Allow', async (t) => {
  const srv = await start(t);
  const a = authed(srv.token);
  const cases = [
    { method: 'POST', path: '/api/status', headers: a },
    { method: 'PUT', path: '/api/me', headers: a },
    { method: 'DELETE', path: '/api/events', headers: a },
    { method: 'POST', path: '/api/no/such', headers: a },
    { method: 'PATCH', path: '/api/status/', headers: a },
    { method: 'POST', path: '/no/such' },
    { method: 'PUT', path: '/' },
    { method: 'DELETE', path: '/index.html' },
  ];
  for (const c of cases) {
    const res = await request(srv.port, { ...c, body: '{}' });
    const what = `${c.method} ${c.path}`;
    assert.equal(res.status, 405, what);
    assert.equal(res.headers.allow, 'GET, HEAD', what);
    assert.equal(res.body, 'Method Not Allowed\n', what);
    assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
  }
});

test('an unclean path is redirected to its clean form before the bearer check', async (t) => {
  const srv = await start(t);
  const cases = [
    { target: '//api/status', location: '/api/status' },
    { target: '/a/../api/status', location: '/api/status' },
    { target: '/api/./status', location: '/api/status' },
    { target: '/api//status', location: '/api/status' },
    { target: '/api/status/..', location: '/api' },
    { target: '/a/../api/status?x=1&y=2', location: '/api/status?x=1&y=2' },
    { target: '/api//bots/', location: '/api/bots/' },
    { target: '/./', location: '/' },
    { target: '/../api/me', location: '/api/me' },
    { target: '//api/session/launch', location: '/api/session/launch' },
  ];
  for (const method of ['GET', 'HEAD', 'POST']) {
    for (const c of cases) {
      const res = await rawRequest(srv.port, rawText(method, c.target, srv.port, method === 'POST' ? { 'Content-Length': '0' } : {}));
      assert.equal(res.status, 301, `${method} ${c.target}: ${res.statusLine}`);
      assert.equal(res.headers.location, c.location, `${method} ${c.target}`);
    }
  }
  // The clean form is what the bearer check and the routes then see.
  const followed = await request(srv.port, { path: '/api/status', headers: authed(srv.token) });
  assert.equal(followed.status, 200);
});

// The rules a request meets, in order: the Host check, the launch-code
// exchange, the security headers, the cross-origin headers and the
// preflight, the multiplexer's redirect, the bearer check, then the route
// or the multiplexer's 404 and 405. Each request here is one that several
// rules would refuse: the first of them answers, with the headers of the
// rules before it and none of those after.
test('a request several rules refuse is answered by the first of them', async (t) => {
  const srv = await start(t);
  const P = srv.port;
  const own = `127.0.0.1:${P}`;
  const loopback = 'http://localhost:3000';
  const tok = { Authorization: `Bearer ${srv.token}` };
  const json = { 'Content-Type': 'application/json' };
  const misdirected = 'misdirected request: this server answers only for 127.0.0.1, localhost and [::1]\n';
  // secure: the security headers are on the answer; cors: the cross-origin
  // headers for the loopback Origin every request sends.
  const cases = [
    {
      what: 'a foreign Host beats the preflight',
      req: { method: 'OPTIONS', target: '/api/status', host: 'evil.example' },
      status: 421,
      body: misdirected,
      secure: false,
      cors: false,
    },
    {
      what: 'a foreign Host beats the launch exchange',
      req: { method: 'POST', target: '/api/session/launch', host: `evil.example:${P}`, headers: json, body: '{}' },
      status: 421,
      body: misdirected,
      secure: false,
      cors: false,
    },
    {
      what: 'no Host beats the preflight',
      req: { method: 'OPTIONS', target: '/api/status', host: null, version: '1.0' },
      status: 400,
      body: 'missing required Host header\n',
      secure: false,
      cors: false,
    },
    {
      what: 'a foreign Host beats the redirect and the bearer check',
      req: { target: '//api/status', host: `127.0.0.2:${P}` },
      status: 421,
      body: misdirected,
      secure: false,
      cors: false,
    },
    {
      what: 'the launch exchange answers its preflight itself',
      req: { method: 'OPTIONS', target: '/api/session/launch' },
      status: 405,
      body: 'method not allowed\n',
      secure: false,
      cors: false,
    },
    {
      what: 'the preflight beats the redirect',
      req: { method: 'OPTIONS', target: '//api/status' },
      status: 204,
      body: '',
      secure: true,
      cors: true,
    },
    {
      what: 'the preflight beats the bearer check and the 405',
      req: { method: 'OPTIONS', target: '/api/bots/x/threads' },
      status: 204,
      body: '',
      secure: true,
      cors: true,
    },
    {
      what: 'the redirect beats the bearer check',
      req: { target: '/api//status' },
      status: 301,
      secure: true,
      cors: true,
    },
    {
      what: 'the bearer check beats the 404',
      req: { target: '/api/no/such' },
      status: 401,
      body: UNAUTHORIZED,
      secure: true,
      cors: true,
    },
    {
      what: 'the bearer check beats the 405',
      req: { method: 'POST', target: '/api/status', headers: json, body: '{}' },
      status: 401,
      body: UNAUTHORIZED,
      secure: true,
      cors: true,
    },
    {
      what: 'with the token, the 405',
      req: { method: 'POST', target: '/api/status', headers: { ...tok, ...json }, body: '{}' },
      status: 405,
      body: 'Method Not Allowed\n',
      secure: true,
      cors: true,
    },
    {
      what: 'with the token, the 404',
      req: { target: '/api/no/such', headers: tok },
      status: 404,
      body: NOT_FOUND,
      secure: true,
      cors: true,
    },
  ];
  for (const c of cases) {
    const res = await hostRequest(P, { host: own, ...c.req, headers: { Origin: loopback, ...c.req.headers } });
    assert.equal(res.status, c.status, `${c.what}: ${res.statusLine}`);
    if (c.body !== undefined) assert.equal(res.body, c.body, c.what);
    for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
      // The plain-text refusals carry "nosniff" of their own.
      if (!c.secure && name === 'x-content-type-options') continue;
      assert.equal(res.headers[name], c.secure ? value : undefined, `${c.what}: ${name}`);
    }
    for (const name of CORS_HEADERS) {
      assert.equal(name in res.headers, c.cors, `${c.what}: ${name}`);
    }
  }
});

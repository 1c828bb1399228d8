// The work-package gateway against a scripted stand-in on 127.0.0.1: the
// feature off, the URL rule at start-up, issuing once with its key,
// following a delivery across a restart, the explanations of the gateway's
// errors, the retry timings, and the routes' refusals.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { api, apiOk, request, authed, sandbox, scaled, start, waitFor } from './harness.mjs';
import { startGateway, errorBody } from './qarvo_server.mjs';

const GOEP = '0b7c6a1e-2d3f-4a5b-8c9d-0e1f2a3b4c5d';
const SECRET = 'qarvo-secret-token-7f3a';
const PROMPT = 'Build the thing.\nNever leaves the machine: PROMPT-BODY-MARKER\n';
const SHA = crypto.createHash('sha256').update(PROMPT).digest('hex');

function writePackages(workspace, goeps) {
  fs.mkdirSync(path.join(workspace, '.torvex'), { recursive: true });
  fs.mkdirSync(path.join(workspace, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(workspace, 'docs', 'prompt.md'), PROMPT);
  fs.writeFileSync(path.join(workspace, '.torvex', 'goeps.json'), JSON.stringify({ goeps }));
}

const onePackage = [{ goep_id: GOEP, title: '  Ship it  ', prompt_file: 'docs/prompt.md', prompt_revision: 3 }];

async function startWith(t, gw, box, extra = {}) {
  const workspace = path.join(box.root, 'workspace');
  fs.mkdirSync(workspace, { recursive: true });
  return start(t, {
    box,
    workspace,
    env: gw ? { TORVEX_QARVO_URL: gw.url, TORVEX_QARVO_TOKEN: SECRET, ...extra } : extra,
  });
}

async function snapshot(srv) {
  return apiOk(srv, 200, 'GET', '/api/qarvo');
}

async function issue(srv, body = { revision: 3, sha: SHA }, headers = { 'Content-Type': 'application/json' }) {
  const res = await request(srv.port, {
    method: 'POST',
    path: `/api/qarvo/goeps/${GOEP}/issue`,
    headers: authed(srv.token, headers),
    body: typeof body === 'string' ? body : JSON.stringify(body),
    timeoutMs: 60_000,
  });
  return { status: res.status, json: JSON.parse(res.body), headers: res.headers };
}

test('without TORVEX_QARVO_URL the feature is off and says so', async (t) => {
  const box = sandbox(t);
  writePackages(path.join(box.root, 'workspace'), onePackage);
  const srv = await startWith(t, null, box);
  const res = await api(srv, 'GET', '/api/qarvo');
  assert.equal(res.status, 200);
  assert.equal(res.headers['cache-control'], 'no-store');
  assert.deepEqual(res.json.status, { enabled: false, token: false, state: 'off' });
  assert.equal(res.json.packages.length, 1);
  assert.equal(res.json.packages[0].title, 'Ship it');
  assert.equal(res.json.packages[0].sha, SHA);
  assert.deepEqual(res.json.packages[0].issues, []);
  for (const [method, p] of [
    ['POST', '/api/qarvo/refresh'],
    ['POST', `/api/qarvo/goeps/${GOEP}/issue`],
    ['GET', `/api/qarvo/goeps/${GOEP}/events`],
  ]) {
    const r = await api(srv, method, p, method === 'POST' ? '{}' : undefined);
    assert.equal(r.status, 404, p);
    assert.deepEqual(r.json, { error: 'QARVO is off' });
  }
  assert.ok(!srv.proc.logLines().some((l) => l.includes('QARVO')), srv.proc.stderr);
});

test('start-up refuses a URL outside the rule and stays off, never showing the token', async (t) => {
  const cases = [
    ['http://example.com', 'TORVEX_QARVO_URL: http is allowed only for 127.0.0.1 or localhost; use https'],
    ['https://localhost/v1', 'TORVEX_QARVO_URL must be scheme://host[:port] with no path, query or credentials'],
    ['ftp://localhost', 'TORVEX_QARVO_URL must be https://host[:port]'],
  ];
  for (const [url, why] of cases) {
    const box = sandbox(t);
    const srv = await startWith(t, { url }, box);
    assert.ok(srv.proc.logLines().includes(`[ide] QARVO stays off: ${why}`), srv.proc.stderr);
    assert.ok(!srv.proc.stderr.includes(SECRET));
    assert.equal((await snapshot(srv)).status.state, 'off');
  }
});

test('a package is issued once, followed across a restart until published', async (t) => {
  const gw = await startGateway(t, { token: SECRET });
  const box = sandbox(t);
  writePackages(path.join(box.root, 'workspace'), onePackage);
  let srv = await startWith(t, gw, box);
  assert.ok(srv.proc.logLines().includes(`[ide] QARVO on: ${gw.url} (token true)`), srv.proc.stderr);
  // The token is gone from the environment every other process of the user can read.
  const environ = fs.readFileSync(`/proc/${srv.proc.child.pid}/environ`, 'utf8');
  assert.ok(!environ.includes(SECRET));
  assert.ok(!srv.proc.stderr.includes(SECRET));

  const connected = await waitFor(async () => {
    const s = await snapshot(srv);
    return s.status.state === 'connected' && s;
  }, 'the health check');
  assert.equal(connected.status.base, gw.url);
  assert.equal(connected.status.token, true);
  assert.deepEqual(connected.status.contract, ['mr2.qarvo.event.v1']);
  assert.ok(!JSON.stringify(connected).includes(SECRET));

  const first = await issue(srv);
  assert.equal(first.status, 200, JSON.stringify(first.json));
  assert.equal(first.headers['cache-control'], 'no-store');
  assert.equal(first.json.state, 'pending');
  assert.equal(first.json.key, '');
  assert.equal(first.json.revision, 3);
  const issued = gw.requests.filter((r) => r.url.endsWith('/issue'));
  assert.equal(issued.length, 1);
  // Only the id (in the path), the revision and the fingerprint leave the machine.
  assert.deepEqual(JSON.parse(issued[0].body), { schema: 'mr2.qarvo.goep_issue_request.v1', prompt_revision: 3, prompt_sha256: SHA });
  assert.ok(!gw.requests.some((r) => r.body.includes('PROMPT-BODY-MARKER')));
  assert.equal(issued[0].headers.authorization, `Bearer ${SECRET}`);
  assert.match(issued[0].headers['idempotency-key'], /^tqx-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(issued[0].headers['x-correlation-id'], /^tqx-[0-9a-f]{8}-[0-9a-f]{4}$/);
  assert.ok(!gw.requests.filter((r) => r.url.endsWith('/health')).some((r) => r.headers.authorization));

  // The state file keeps the key; nothing handed out does.
  const settingsDir = path.join(box.configHome, 'code-torvex');
  const stateFiles = fs.readdirSync(settingsDir).filter((f) => /^qarvo-[0-9a-f]{8}\.json$/.test(f));
  assert.equal(stateFiles.length, 1);
  const statePath = path.join(settingsDir, stateFiles[0]);
  assert.equal(fs.statSync(statePath).mode & 0o777, 0o600);
  const saved = JSON.parse(fs.readFileSync(statePath, 'utf8'));
  assert.equal(saved.length, 1);
  assert.equal(saved[0].key, issued[0].headers['idempotency-key']);
  assert.equal(saved[0].state, 'pending');

  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  const entry = audit.find((a) => a.action === 'qarvo.issued');
  assert.equal(entry.details, `issued \u201cShip it\u201d rev 3 to QARVO (event ${first.json.eventId.slice(0, 8)})`);
  assert.equal(entry.actor, 'operator');

  // A restart reads the state file and follows the pending delivery.
  srv.proc.signal('SIGTERM');
  await srv.proc.waitExit();
  gw.publish(first.json.eventId);
  srv = await startWith(t, gw, box);
  const published = await waitFor(async () => {
    const s = await snapshot(srv);
    return s.packages[0].issues[0]?.state === 'published' && s;
  }, 'the delivery to be published', 15_000);
  assert.equal(published.packages[0].issues.length, 1);
  assert.equal(published.packages[0].issues[0].publishedAt, '2026-01-02T03:04:06Z');
  const audit2 = await apiOk(srv, 200, 'GET', '/api/audit');
  assert.equal(audit2.filter((a) => a.action === 'qarvo.published').length, 1);

  // The events route passes the cursor through and asks for 20.
  const events = await apiOk(srv, 200, 'GET', `/api/qarvo/goeps/${GOEP}/events?after=0`);
  assert.equal(events.items.length, 1);
  assert.equal(events.items[0].supported, true);
  assert.equal(events.nextCursor, null);
  assert.ok(gw.requests.some((r) => r.url === `/api/v1/qarvo/v1/goeps/${GOEP}/events?after=0&limit=20`));
});

test('a retried issue reuses its key, and the gateway answers with the earlier issue', async (t) => {
  const gw = await startGateway(t);
  const box = sandbox(t);
  writePackages(path.join(box.root, 'workspace'), onePackage);
  const srv = await startWith(t, gw, box);
  // Four 503s: the client gives up after its back-off waits of 0.5, 1 and 2 s.
  for (let i = 0; i < 4; i++) gw.script.issue.push({ status: 503, body: '' });
  const failed = await issue(srv);
  assert.equal(failed.status, 200);
  assert.equal(failed.json.state, 'failed');
  assert.deepEqual(failed.json.fail, {
    code: 'unavailable',
    status: 503,
    label: 'Unavailable',
    action: "QARVO's database is unavailable. Retrying uses the same key, so it can't issue twice.",
    tone: 'failed',
    retry: true,
  });
  const tries = gw.requests.filter((r) => r.url.endsWith('/issue'));
  assert.equal(tries.length, 4);
  const gaps = tries.slice(1).map((r, i) => r.at - tries[i].at);
  [500, 1000, 2000].forEach((want, i) => assert.ok(gaps[i] >= want - 50 && gaps[i] < want + scaled(1500), `gap ${i}: ${gaps}`));
  assert.equal(new Set(tries.map((r) => r.headers['idempotency-key'])).size, 1);

  const again = await issue(srv);
  assert.equal(again.json.state, 'pending');
  const all = gw.requests.filter((r) => r.url.endsWith('/issue'));
  assert.equal(all[4].headers['idempotency-key'], tries[0].headers['idempotency-key']);
  const snap = await snapshot(srv);
  assert.equal(snap.packages[0].issues.length, 1, 'the retried record was replaced');

  // Issued successfully, a new issue gets a new key.
  const third = await issue(srv);
  assert.equal(third.json.state, 'pending');
  const keys = gw.requests.filter((r) => r.url.endsWith('/issue')).map((r) => r.headers['idempotency-key']);
  assert.notEqual(keys.at(-1), keys[0]);

  const audit = await apiOk(srv, 200, 'GET', '/api/audit');
  assert.ok(audit.some((a) => a.action === 'qarvo.issue_failed' && a.details === "QARVO didn't issue \u201cShip it\u201d rev 3: unavailable"));
});

test('every gateway refusal comes back explained in the record', async (t) => {
  const gw = await startGateway(t);
  const box = sandbox(t);
  writePackages(path.join(box.root, 'workspace'), onePackage);
  const srv = await startWith(t, gw, box);
  const cases = [
    [{ status: 403, body: errorBody('forbidden', 'not you', 'req-1') }, 'Not the issuer', 'failed', false, 'req-1'],
    [{ status: 409, body: errorBody('stale_revision', 'old') }, 'Prompt changed', 'waiting', false, undefined],
    [{ status: 409, body: errorBody('invalid_state') }, 'Already issued', 'failed', false, undefined],
    [{ status: 401, body: '' }, 'Sign in again', 'waiting', false, undefined],
    [{ status: 422, body: errorBody('idempotency_key_conflict') }, 'Key reused', 'failed', false, undefined],
    [{ status: 400, body: errorBody('invalid_request') }, 'Rejected', 'failed', false, undefined],
    [{ status: 202, body: '{}' }, 'Unsupported', 'failed', false, undefined],
    [{ status: 429, body: '', headers: { 'Retry-After': '31' } }, 'Busy', 'failed', true, undefined],
  ];
  for (const [reply, label, tone, retry, requestId] of cases) {
    gw.script.issue.push(reply);
    const r = await issue(srv);
    assert.equal(r.status, 200, label);
    assert.equal(r.json.state, 'failed', label);
    assert.equal(r.json.fail.label, label);
    assert.equal(r.json.fail.tone, tone, label);
    assert.equal(r.json.fail.retry, retry, label);
    assert.equal(r.json.fail.requestId, requestId, label);
    const snap = await snapshot(srv);
    assert.equal(snap.packages[0].issues[0].fail.label, label);
  }
});

test('a 429 waits the Retry-After it names, in seconds or as a date', async (t) => {
  const gw = await startGateway(t);
  const box = sandbox(t);
  writePackages(path.join(box.root, 'workspace'), onePackage);
  const srv = await startWith(t, gw, box);
  // The date is made as the reply is sent, 3 s ahead; the HTTP date drops
  // the fraction, so it names a moment more than 2 s after the second try
  // arrived, longer than any back-off the client would take on its own.
  let named;
  const dated = () => {
    named = new Date(Date.now() + 3000).toUTCString();
    return { 'Retry-After': named };
  };
  gw.script.issue.push({ status: 429, body: '', headers: { 'Retry-After': '1' } });
  gw.script.issue.push({ status: 429, body: '', headers: dated });
  const r = await issue(srv);
  assert.equal(r.json.state, 'pending', JSON.stringify(r.json));
  const tries = gw.requests.filter((q) => q.url.endsWith('/issue'));
  assert.equal(tries.length, 3);
  // Each wait is at least what was named: the client's latency only adds.
  assert.ok(tries[1].at - tries[0].at >= 950, `${tries[1].at - tries[0].at}`);
  assert.ok(tries[2].at >= Date.parse(named) - 20, `third try at ${new Date(tries[2].at).toISOString()}, before ${named}`);
});

test('the routes refuse what they cannot take', async (t) => {
  const gw = await startGateway(t);
  const box = sandbox(t);
  writePackages(path.join(box.root, 'workspace'), onePackage);
  const srv = await startWith(t, gw, box);
  const plain = await issue(srv, { revision: 3, sha: SHA }, { 'Content-Type': 'text/plain' });
  assert.equal(plain.status, 415);
  assert.deepEqual(plain.json, { error: 'JSON only' });
  const big = await issue(srv, JSON.stringify({ revision: 3, sha: SHA, pad: 'x'.repeat(5000) }));
  assert.equal(big.status, 400);
  assert.deepEqual(big.json, { error: 'bad JSON' });
  const changed = await issue(srv, { revision: 3, sha: 'f'.repeat(64) }, { 'Content-Type': 'application/json; charset=utf-8' });
  assert.equal(changed.status, 409);
  assert.deepEqual(changed.json, { error: 'the prompt changed since you opened this; review it again' });
  const unknown = await request(srv.port, {
    method: 'POST',
    path: '/api/qarvo/goeps/11111111-2222-4333-8444-555555555555/issue',
    headers: authed(srv.token, { 'Content-Type': 'application/json' }),
    body: JSON.stringify({ revision: 3, sha: SHA }),
  });
  assert.equal(unknown.status, 400);
  assert.deepEqual(JSON.parse(unknown.body), { error: "that package isn't in .torvex/goeps.json" });
  const bad = await api(srv, 'GET', '/api/qarvo/goeps/NOT-A-UUID/events');
  assert.equal(bad.status, 502);
  assert.equal(bad.json.fail.code, 'invalid_request');
  assert.equal(bad.json.fail.label, 'Rejected');
  assert.equal(bad.json.error, bad.json.fail.action);
  const noAuth = await request(srv.port, { path: '/api/qarvo' });
  assert.equal(noAuth.status, 401);
  assert.equal(gw.requests.filter((r) => r.url.endsWith('/issue')).length, 0);
});

test('health outcomes become the status with their explanation', async (t) => {
  const gw = await startGateway(t);
  const box = sandbox(t);
  const srv = await startWith(t, gw, box);
  await waitFor(async () => (await snapshot(srv)).status.state === 'connected', 'connected');
  const cases = [
    [{ status: 200, body: JSON.stringify({ schema: 'mr2.qarvo.health.v1', status: 'degraded' }) }, 'unreachable', 'QARVO reports degraded'],
    [{ status: 200, body: JSON.stringify({ schema: 'mr2.qarvo.health.v1', status: 'ok', contract_versions: [], event_types: { goep_issued: [1] } }) },
      'unsupported', "QARVO doesn't offer goep_issued v1, so Code Torvex won't issue."],
    [{ status: 404, body: '' }, 'unreachable', 'QARVO answered but its gateway is switched off.'],
  ];
  for (const [reply, state, error] of cases) {
    gw.script.health.push(reply);
    const s = await apiOk(srv, 200, 'POST', '/api/qarvo/refresh');
    assert.equal(s.status.state, state);
    assert.equal(s.status.error, error);
  }
});

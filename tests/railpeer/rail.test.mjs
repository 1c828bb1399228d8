// The issues rail against a real remote MCP server with authorization (the
// MCP SDK's authorization router and bearer middleware, jira_peer.mjs), with
// the real binary started on port 0. The browser step is an HTTP client that
// follows the sign-in's redirect to the program's callback.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { api, apiOk, frameStream, isEvent, procStats, request, sandbox, start, waitFor } from '../blackbox/harness.mjs';

const CACHE = process.env.RAILPEER_CACHE;
if (!CACHE) throw new Error('RAILPEER_CACHE is not set: run tests/railpeer/run.sh');
const { startJiraPeer } = await import(pathToFileURL(path.join(CACHE, 'jira_peer.mjs')).href);

const SITE = { id: 'cloud-1', name: 'Acme', url: 'https://acme.atlassian.net/' };

async function peer(t, options) {
  const p = await startJiraPeer(options);
  t.after(() => p.close());
  return p;
}

// startRail starts the program against the peer with a connections folder of its own.
async function startRail(t, jira) {
  const box = sandbox(t);
  const conns = path.join(box.root, 'connections');
  const srv = await start(t, { box, args: ['-jira-mcp-url', jira.mcpUrl, '-connections-dir', conns] });
  return { ...srv, conns };
}

const waits = (srv) => apiOk(srv, 200, 'GET', '/api/waits');
const audit = async (srv) => (await apiOk(srv, 200, 'GET', '/api/audit?limit=1000')) ?? [];
const resolve = (srv, id, behavior) => apiOk(srv, 200, 'POST', `/api/waits/${id}/resolve`, { behavior });

// signIn connects and plays the browser: it opens the authorization URL,
// takes the one redirect it answers and loads that address, which must be
// the program's callback. Answers {connect, callbackURL, page}.
async function signIn(srv, body = {}) {
  const connect = await apiOk(srv, 200, 'POST', '/api/studio/jira/connect', body);
  const auth = await fetch(connect.authUrl, { redirect: 'manual' });
  assert.equal(auth.status, 302, await auth.text());
  const callbackURL = auth.headers.get('location');
  assert.ok(callbackURL.startsWith(`http://127.0.0.1:${srv.port}/oauth/jira/callback?`), callbackURL);
  const page = await fetch(callbackURL, { redirect: 'manual' });
  return { connect, callbackURL, page: { status: page.status, headers: page.headers, body: await page.text() } };
}

// The one connection record the program keeps, and its folder.
function recordFile(conns) {
  const bots = fs.existsSync(conns) ? fs.readdirSync(conns) : [];
  for (const bot of bots) {
    const file = path.join(conns, bot, 'jira.json');
    if (fs.existsSync(file)) return file;
  }
  return null;
}

function assertNoSecretInClear(text, jira, what) {
  for (const secret of jira.provider.issued) assert.ok(!text.includes(secret), `${what} holds a token in clear text`);
}

test('without a connections folder the rail is off', async (t) => {
  const jira = await peer(t);
  const srv = await start(t, { args: ['-jira-mcp-url', jira.mcpUrl, '-connections-dir='] });
  const status = await apiOk(srv, 200, 'GET', '/api/studio/jira');
  assert.equal(status.enabled, false);
  assert.equal(status.connected, false);
  assert.equal(status.server, new URL(jira.mcpUrl).host);
  assert.equal(status.readOnlyTools.length, 10);
  assert.deepEqual(await api(srv, 'POST', '/api/studio/jira/connect', {}).then((r) => [r.status, r.json]), [
    503,
    { error: 'connections are disabled on this daemon' },
  ]);
  const disconnect = await api(srv, 'POST', '/api/studio/jira/disconnect');
  assert.deepEqual([disconnect.status, disconnect.json], [500, { error: 'could not remove the connection' }]);
  const issues = await api(srv, 'GET', '/api/studio/jira/issues');
  assert.deepEqual([issues.status, issues.json], [409, { error: 'not connected' }]);
  const badKey = await api(srv, 'GET', '/api/studio/jira/issues/proj-1');
  assert.deepEqual([badKey.status, badKey.json], [400, { error: 'invalid issue key' }]);
  assert.equal(jira.provider.registered.length, 0);
  assert.equal(jira.calls.length, 0);
});

test('connect, sign in, pick the site, trust, read issues and disconnect', async (t) => {
  const jira = await peer(t);
  const srv = await startRail(t, jira);
  const frames = await frameStream(t, srv);

  // Only the local app may start a sign-in: a Host naming another host is
  // refused by the listener itself, before any route; one without a port
  // by the route, before anything is sent.
  const connectAs = (host) =>
    request(srv.port, {
      method: 'POST',
      path: '/api/studio/jira/connect',
      headers: { Authorization: `Bearer ${srv.token}`, Host: host },
      body: '{}',
    });
  for (const host of ['myhost:8123', `evil.example:${srv.port}`]) {
    const res = await connectAs(host);
    assert.equal(res.status, 421, host);
    assert.equal(res.body, 'misdirected request: this server answers only for 127.0.0.1, localhost and [::1]\n', host);
  }
  {
    const res = await connectAs('127.0.0.1');
    assert.equal(res.status, 400, res.body);
    assert.equal(JSON.parse(res.body).error, 'Connect Jira only runs from the local app (loopback address)');
  }
  assert.equal(jira.provider.registered.length, 0);

  const { connect, callbackURL, page } = await signIn(srv);
  const redirectURI = `http://127.0.0.1:${srv.port}/oauth/jira/callback`;
  assert.equal(connect.authHost, '127.0.0.1');
  const authURL = new URL(connect.authUrl);
  assert.equal(authURL.searchParams.get('scope'), 'read:jira:agent-interface offline_access');
  assert.equal(authURL.searchParams.get('redirect_uri'), redirectURI);
  assert.equal(authURL.searchParams.get('code_challenge_method'), 'S256');
  assert.equal(jira.provider.registered.length, 1);
  assert.equal(jira.provider.registered[0].client_name, 'Code Torvex');
  assert.deepEqual(jira.provider.registered[0].redirect_uris, [redirectURI]);

  assert.equal(page.status, 200, page.body);
  assert.match(page.body, /<h1 class="ok">Jira is connected<\/h1>/);
  assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(page.headers.get('cache-control'), 'no-store');
  assert.equal(page.headers.get('referrer-policy'), 'no-referrer');
  assert.equal(
    page.headers.get('content-security-policy'),
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  );
  await frames.waitFrame((f) => isEvent('studio.jira.changed')(f) && f.event.summary === 'connected', 'connected');

  // The state is single-use; a wrong one is refused the same way.
  const again = await fetch(callbackURL);
  assert.equal(again.status, 400);
  assert.match(await again.text(), /This sign-in link has expired/);
  const wrong = await fetch(`${redirectURI}?state=forged&code=x`);
  assert.equal(wrong.status, 400);
  assert.equal(jira.provider.issued.length, 2, 'one code exchange only');

  // The record: folder 0700, file 0600, no token in clear text.
  const file = recordFile(srv.conns);
  assert.ok(file, 'the connection record exists');
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const stored = fs.readFileSync(file, 'utf8');
  assertNoSecretInClear(stored, jira, 'the connection file');
  const record = JSON.parse(stored);
  assert.equal(record.app, 'jira');
  assert.equal(record.trustReadOnly, false);
  assert.equal(record.client.redirect_uri, redirectURI);

  let status = await apiOk(srv, 200, 'GET', '/api/studio/jira');
  assert.equal(status.connected, true);
  assert.equal(status.enabled, true);
  assert.equal(status.trustReadOnly, false);
  assert.equal(status.scopes, 'read:jira:agent-interface offline_access');
  assert.ok(!Number.isNaN(Date.parse(status.connectedAt)));
  assert.equal(status.site, undefined);

  // No site yet: issue reads wait for one.
  const noSite = await api(srv, 'GET', '/api/studio/jira/issues');
  assert.deepEqual([noSite.status, noSite.json], [428, { error: 'choose a Jira site first' }]);

  // Trust off: listing the sites asks the operator first.
  const sitesCall = api(srv, 'GET', '/api/studio/jira/sites');
  const asked = await waitFor(async () => (await waits(srv)).find((r) => r.tool.startsWith('mcp:jira/')), 'the sites request');
  assert.equal(asked.tool, 'mcp:jira/getAccessibleAtlassianResources');
  assert.equal(asked.summary, 'Jira · list the sites you can access on your Atlassian account');
  assert.ok(asked.requestId.startsWith('mcp_jira_'));
  await resolve(srv, asked.requestId, 'allow');
  const sites = await sitesCall;
  assert.equal(sites.status, 200, sites.text);
  assert.deepEqual(sites.json, { sites: [SITE], selected: SITE });
  await frames.waitFrame((f) => isEvent('studio.jira.changed')(f) && f.event.summary === 'site selected', 'site selected');

  // A denied read is refused and nothing reaches Jira.
  const callsBefore = jira.calls.length;
  const denied = api(srv, 'GET', '/api/studio/jira/issues');
  const askedIssues = await waitFor(
    async () => (await waits(srv)).find((r) => r.tool === 'mcp:jira/searchJiraIssuesUsingJql'),
    'the issues request',
  );
  assert.equal(askedIssues.summary, 'Jira · read your open issues on Acme');
  await resolve(srv, askedIssues.requestId, 'deny');
  const deniedRes = await denied;
  assert.deepEqual([deniedRes.status, deniedRes.json], [403, { error: 'declined in Code Torvex' }]);
  assert.equal(jira.calls.length, callsBefore);

  // Trust read-only tools: reads run without asking.
  const badTrust = await api(srv, 'POST', '/api/studio/jira/trust', { readOnly: 'yes' });
  assert.deepEqual([badTrust.status, badTrust.json], [400, { error: 'readOnly (true/false) required' }]);
  status = await apiOk(srv, 200, 'POST', '/api/studio/jira/trust', { readOnly: true });
  assert.equal(status.trustReadOnly, true);
  assert.deepEqual(status.site, SITE);

  const found = await apiOk(srv, 200, 'GET', `/api/studio/jira/issues?q=${encodeURIComponent('  login ')}`);
  assert.equal(found.query, 'login');
  assert.equal(found.mine, false);
  assert.deepEqual(found.site, SITE);
  assert.deepEqual(found.issues.map((i) => i.key), ['PROJ-1', 'PROJ-2']);
  assert.deepEqual(found.issues[0], {
    key: 'PROJ-1',
    summary: 'Login fails',
    status: 'In Progress',
    statusCategory: 'indeterminate',
    priority: '',
    assignee: 'Ada Lovelace',
    type: 'Bug',
    updated: '2026-12-01T10:00:00.000+0000',
    url: 'https://acme.atlassian.net/browse/PROJ-1',
    description: 'Hello\nWorld\n\nNext',
    created: '2026-11-30T09:00:00.000+0000',
  });
  const search = jira.calls.at(-1);
  assert.deepEqual(search, {
    tool: 'searchJiraIssuesUsingJql',
    args: {
      cloudId: 'cloud-1',
      jql: 'text ~ "login" ORDER BY updated DESC',
      maxResults: 50,
      fields: ['summary', 'status', 'priority', 'assignee', 'issuetype', 'updated'],
    },
  });
  const mine = await apiOk(srv, 200, 'GET', '/api/studio/jira/issues');
  assert.equal(mine.mine, true);
  assert.equal(jira.calls.at(-1).args.jql, 'assignee = currentUser() AND statusCategory != Done ORDER BY updated DESC');

  const one = await apiOk(srv, 200, 'GET', '/api/studio/jira/issues/PROJ-1');
  assert.equal(one.key, 'PROJ-1');
  assert.equal(one.description, 'Hello\nWorld\n\nNext');
  assert.deepEqual(jira.calls.at(-1), { tool: 'GetJiraIssue', args: { cloudId: 'cloud-1', issueIdOrKey: 'PROJ-1' } });
  const missing = await api(srv, 'GET', '/api/studio/jira/issues/PROJ-404');
  assert.deepEqual([missing.status, missing.json], [502, { error: 'Issue does not exist' }]);
  assert.deepEqual(await waits(srv), [], 'trusted reads raise no request');

  // The site choice takes only a listed site.
  const unknown = await api(srv, 'POST', '/api/studio/jira/site', { id: 'cloud-9' });
  assert.deepEqual([unknown.status, unknown.json], [400, { error: 'unknown site; refresh the site list' }]);
  const noId = await api(srv, 'POST', '/api/studio/jira/site', {});
  assert.deepEqual([noId.status, noId.json], [400, { error: 'site id required' }]);
  status = await apiOk(srv, 200, 'POST', '/api/studio/jira/site', { id: 'cloud-1' });
  assert.deepEqual(status.site, SITE);

  // Disconnect revokes both tokens and removes the record.
  const refreshToken = jira.provider.issued[1];
  const accessToken = jira.provider.issued[0];
  assert.deepEqual(await apiOk(srv, 200, 'POST', '/api/studio/jira/disconnect'), { revoked: true });
  assert.deepEqual(jira.provider.revoked, [refreshToken, accessToken]);
  assert.equal(recordFile(srv.conns), null);
  status = await apiOk(srv, 200, 'GET', '/api/studio/jira');
  assert.equal(status.connected, false);
  const gone = await api(srv, 'GET', '/api/studio/jira/issues');
  assert.deepEqual([gone.status, gone.json], [409, { error: 'not connected' }]);
  assert.deepEqual(await apiOk(srv, 200, 'POST', '/api/studio/jira/disconnect'), { revoked: false });

  const actions = (await audit(srv)).map((e) => [e.action, e.details]);
  const host = new URL(jira.mcpUrl).host;
  for (const want of [
    ['jira.connect.started', `started connecting Jira (sign-in at ${host})`],
    ['jira.connected', `connected Jira (signed in at ${host})`],
    ['jira.call.requested', 'asked to list the sites you can access on your Atlassian account (Jira)'],
    ['jira.call.approved', 'approved: list the sites you can access on your Atlassian account (Jira)'],
    ['jira.call.denied', 'declined: read your open issues on Acme (Jira)'],
    ['jira.trust.readonly', 'turned on trust for read-only Jira tools (search and view issues without asking; anything else still asks)'],
    ['jira.site', 'chose the Jira site Acme'],
    ['jira.disconnected', `disconnected Jira; tokens deleted from this machine and revoked at ${host}`],
    ['jira.disconnected', 'disconnected Jira; tokens deleted from this machine'],
  ]) {
    assert.ok(actions.some(([a, d]) => a === want[0] && d === want[1]), `audit ${want.join(': ')}`);
  }
  // The flow's secrets are never logged nor put in an audit entry.
  const state = authURL.searchParams.get('state');
  for (const text of [srv.proc.stderr, JSON.stringify(await audit(srv))]) {
    assertNoSecretInClear(text, jira, 'the log or audit');
    assert.ok(!text.includes(state), 'the state is not logged');
  }
});

test('a token near its expiry is refreshed once before the call and the record rewritten', async (t) => {
  // The first tokens expire within the token source's 60 s margin.
  const jira = await peer(t, { firstTTL: 30, refreshTTL: 3600 });
  const srv = await startRail(t, jira);
  const { page } = await signIn(srv, { trustReadOnly: true });
  assert.equal(page.status, 200, page.body);
  const file = recordFile(srv.conns);
  const before = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(before.trustReadOnly, true);
  const expiresBefore = Date.parse(before.token.expires_at);
  assert.ok(expiresBefore - Date.now() < 60_000);

  const sites = await apiOk(srv, 200, 'GET', '/api/studio/jira/sites');
  assert.deepEqual(sites.selected, SITE);
  assert.equal(jira.provider.refreshes, 1, 'one refresh request');

  const afterText = fs.readFileSync(file, 'utf8');
  assertNoSecretInClear(afterText, jira, 'the refreshed file');
  const after = JSON.parse(afterText);
  assert.ok(Date.parse(after.token.expires_at) - Date.now() > 3000_000, 'the refreshed expiry is stored');
  assert.notEqual(after.token.access_token, before.token.access_token);
  assert.notEqual(after.token.refresh_token, before.token.refresh_token);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.deepEqual(after.site, SITE, 'the site choice kept the refreshed token');

  await apiOk(srv, 200, 'GET', '/api/studio/jira/issues');
  await apiOk(srv, 200, 'GET', '/api/studio/jira/issues/PROJ-2');
  assert.equal(jira.provider.refreshes, 1, 'a fresh token is not refreshed again');
});

test('a sign-in cancelled at the authorization server saves nothing', async (t) => {
  const jira = await peer(t);
  const srv = await startRail(t, jira);
  const frames = await frameStream(t, srv);
  jira.provider.denyNext = true;
  const { page } = await signIn(srv);
  assert.equal(page.status, 200);
  assert.match(page.body, /<h1 class="bad">Jira wasn&#39;t connected<\/h1>/);
  assert.match(page.body, /Atlassian returned: access_denied\. Nothing was saved\./);
  const cancelled = await frames.waitFrame(
    (f) => isEvent('studio.jira.changed')(f) && f.event.summary === 'connect cancelled',
    'connect cancelled',
  );
  assert.deepEqual(JSON.parse(cancelled.event.output), { error: 'access_denied' });
  assert.equal(recordFile(srv.conns), null);
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/jira')).connected, false);
  assert.equal(jira.provider.issued.length, 0);
});

test('Jira calls waiting for the operator hold no thread each, and each gets its own decision', async (t) => {
  const jira = await peer(t);
  const srv = await startRail(t, jira);
  const { page } = await signIn(srv);
  assert.equal(page.status, 200, page.body);
  const pid = srv.proc.child.pid;
  // The first call opens the connection the others share.
  const first = api(srv, 'GET', '/api/studio/jira/sites');
  await waitFor(async () => (await waits(srv)).length === 1, 'the first call to wait');
  const base = procStats(pid);
  const kCalls = 30;
  const calls = [first];
  for (let i = 1; i < kCalls; i++) {
    calls.push(api(srv, 'GET', '/api/studio/jira/sites'));
    await waitFor(async () => (await waits(srv)).length === i + 1, `call ${i} to wait`);
  }
  const waiting = procStats(pid);
  assert.ok(waiting.threads < base.threads + 10, `${waiting.threads} threads under ${kCalls} waiting calls (${base.threads} before)`);

  const pending = await waits(srv);
  for (const [i, p] of pending.entries()) await resolve(srv, p.requestId, i === 0 ? 'allow' : 'deny');
  const answers = (await Promise.all(calls)).map((res) => res.status).sort();
  assert.deepEqual(answers, [200, ...Array.from({ length: kCalls - 1 }, () => 403)]);
  const declined = (await Promise.all(calls)).find((res) => res.status === 403);
  assert.deepEqual(declined.json, { error: 'declined in Code Torvex' });
  t.diagnostic(`threads ${base.threads} before, ${waiting.threads} under ${kCalls} waiting calls`);
});

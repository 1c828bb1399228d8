// Connected apps as a hostile bot definition would set them up: what the
// launch approval shows a person before a stdio app starts, and the
// destinations that the URL guard refuses before anything is sent.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, start, waitFor } from './harness.mjs';

const BOT = 'bot_torvex_ide';

const pending = (srv) => apiOk(srv, 200, 'GET', '/api/waits');

test('the launch approval shows the values of the variables that load code, and no other value', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const env = {
    NODE_OPTIONS: '--require /x/evil.js',
    LD_PRELOAD: '/x/hook.so',
    PATH: '/x/bin:/usr/bin',
    PYTHONPATH: '/x/py',
    API_TOKEN: 'sk-live-do-not-show',
  };
  await apiOk(srv, 201, 'POST', `/api/bots/${BOT}/apps`, { name: 'files', command: 'node', args: ['server.mjs'], env });
  const req = await waitFor(async () => (await pending(srv)).find((r) => r.tool === 'mcp_app_launch'), 'the launch request');
  const shown = 'API_TOKEN,LD_PRELOAD="/x/hook.so",NODE_OPTIONS="--require /x/evil.js",PATH="/x/bin:/usr/bin",PYTHONPATH="/x/py"';
  assert.match(req.summary, new RegExp(`^Authorize launch of MCP stdio app "files" \\(node server\\.mjs; env: ${shown.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}; config [0-9a-f]{12}\\)$`));
  assert.equal(req.command.command, 'LD_PRELOAD="/x/hook.so" NODE_OPTIONS="--require /x/evil.js" PATH="/x/bin:/usr/bin" PYTHONPATH="/x/py" node server.mjs');
  assert.ok(!JSON.stringify(req).includes('sk-live-do-not-show'), 'other values stay hidden');
  await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'deny' });
});

test('URLs that reach a link-local, site-local or metadata host through another spelling are refused unsent', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const refused = 'mcp http destination is not permitted: ';
  const cases = [
    { url: 'http://[64:ff9b::a9fe:a9fe]/mcp', why: 'address 64:ff9b::a9fe:a9fe' },
    { url: 'http://[::a9fe:a9fe]/mcp', why: 'address ::a9fe:a9fe' },
    { url: 'http://[::ffff:0:a9fe:a9fe]/mcp', why: 'address ::ffff:0:a9fe:a9fe' },
    { url: 'http://[2002:a9fe:a9fe::1]/mcp', why: 'address 2002:a9fe:a9fe::1' },
    { url: 'http://[2001:0:a9fe:a9fe::1]/mcp', why: 'address 2001:0:a9fe:a9fe::1' },
    { url: 'http://[2001:0:808:808::5601:5601]/mcp', why: 'address 2001:0:808:808::5601:5601' },
    { url: 'http://[fec0::1]/mcp', why: 'address fec0::1' },
    { url: 'http://metadata./computeMetadata/v1/', why: 'host "metadata"' },
    { url: 'http://METADATA.GOOGLE.INTERNAL./computeMetadata/v1/', why: 'host "metadata.google.internal"' },
  ];
  for (const [i, c] of cases.entries()) {
    const app = `remote${i}`;
    await apiOk(srv, 201, 'POST', `/api/bots/${BOT}/apps`, { name: app, mcpUrl: c.url });
    // The call asks first; once allowed, the guard must refuse the URL itself.
    const call = api(srv, 'POST', `/api/bots/${BOT}/tools/call`, { app, tool: 'fetch', arguments: {} });
    const req = await waitFor(async () => (await pending(srv)).find((r) => r.summary.startsWith(`MCP Tool Call ${app}/`)), `${c.url}: the request`);
    assert.equal(req.requestedBy, OPERATOR, 'the person who called the tool asked');
    await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'allow' });
    const res = await call;
    assert.equal(res.status, 500, `${c.url}: ${res.text}`);
    assert.equal(res.json.error, `tool call failed: ${refused}${c.why}`, c.url);
  }
});

// The Issues side view against the real program and a remote Jira MCP server
// with authorization (the MCP SDK's authorization router, jira_peer.mjs):
// from Connect Jira through the sign-in tab, reads that wait for approval,
// the operator's issues and an opened issue, to disconnecting again.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { apiOk, sandbox, start, waitFor } from '../blackbox/harness.mjs';
import { openBrowser, cleanConsole, workbench } from './browser.mjs';

const CACHE = process.env.RAILPEER_CACHE;
if (!CACHE) throw new Error('RAILPEER_CACHE is not set: run the browser tests through run.sh');
const { startJiraPeer } = await import(pathToFileURL(path.join(CACHE, 'jira_peer.mjs')).href);

const focusKey = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.fk);

// allow approves the one pending Jira read of a tool once it is listed.
async function allow(srv, tool) {
  const req = await waitFor(async () => (await apiOk(srv, 200, 'GET', '/api/waits')).find((r) => r.tool === tool), tool);
  await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'allow' });
  return req;
}

test('Connect Jira signs in through its tab, reads wait for approval, an issue opens, and Disconnect ends it', async (t) => {
  const jira = await startJiraPeer();
  t.after(() => jira.close());
  const box = sandbox(t);
  const srv = await start(t, { box, args: ['-jira-mcp-url', jira.mcpUrl, '-connections-dir', path.join(box.root, 'connections')] });
  const { context, page, problems } = await openBrowser(t);
  await page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
  await workbench(page);

  const side = page.locator('.side');
  await page.getByRole('button', { name: /^Issues/ }).click();
  await side.getByRole('heading', { name: 'Connect Jira' }).waitFor();
  await side.getByText('Connects to ' + new URL(jira.mcpUrl).host + '.').waitFor();
  assert.equal(jira.calls.length, 0, 'a first load reads nothing from Jira');

  // The sign-in happens in a tab of its own, which lands on the program's
  // callback page.
  const tab = context.waitForEvent('page');
  await side.getByRole('button', { name: 'Connect Jira' }).click();
  const signin = await tab;
  await signin.waitForURL(/\/oauth\/jira\/callback\?/);
  await signin.getByRole('heading', { name: 'Jira is connected' }).waitFor();
  assert.equal(await signin.evaluate(() => window.opener), null);

  // Connected: listing the sites waits for the operator, and says so.
  const waiting = side.getByRole('status').filter({ hasText: 'Waiting for your approval' });
  await waiting.getByText('Jira \u00B7 list the sites you can access on your Atlassian account').waitFor();
  await allow(srv, 'mcp:jira/getAccessibleAtlassianResources');
  // The only site is chosen; the operator's open issues are read next.
  await side.getByText('Acme', { exact: true }).waitFor();
  await waiting.getByText('Jira \u00B7 read your open issues on Acme').waitFor();
  await allow(srv, 'mcp:jira/searchJiraIssuesUsingJql');
  const row = side.getByRole('button', { name: 'PROJ-1: Login fails. In Progress, assigned to Ada Lovelace' });
  await row.waitFor();
  await side.getByText('My open issues \u00B7 2').waitFor();
  await page.getByRole('button', { name: 'Issues, 2' }).waitFor();

  // Up and Down move between rows, stopping at the ends.
  await row.focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusKey(page), 'i:PROJ-2');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusKey(page), 'i:PROJ-2');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focusKey(page), 'i:PROJ-1');

  // Trusting read-only tools lets the issue open without asking.
  await side.getByRole('checkbox', { name: 'Trust read-only Jira tools' }).check();
  await page.getByRole('status').filter({ hasText: 'Read-only Jira tools trusted: search and view without asking' }).waitFor();
  await row.click();
  const drawer = page.getByRole('dialog', { name: 'Login fails' });
  await drawer.waitFor();
  await drawer.getByText('Bug \u00B7 PROJ-1').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'iss-dlg-title');
  assert.equal(await drawer.locator('.iss-desc').textContent(), 'Hello\nWorld\n\nNext');
  const link = drawer.getByRole('link', { name: /Open in Jira/ });
  assert.equal(await link.getAttribute('href'), 'https://acme.atlassian.net/browse/PROJ-1');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  await drawer.getByText('Ada Lovelace').waitFor();
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  assert.equal(await focusKey(page), 'i:PROJ-1');
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/waits'), []);

  await side.getByRole('button', { name: 'Disconnect' }).click();
  await page.getByRole('status').filter({ hasText: /^Jira disconnected/ }).waitFor();
  await side.getByRole('heading', { name: 'Connect Jira' }).waitFor();
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/jira')).connected, false);
  await page.getByRole('button', { name: 'Issues', exact: true }).waitFor();
  cleanConsole(problems);
});

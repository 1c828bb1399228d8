// A remote Jira MCP server with authorization, on 127.0.0.1, for the issues
// rail's tests: the MCP SDK's authorization router (dynamic registration,
// PKCE, token and revocation endpoints, RFC 8414 and RFC 9728 metadata)
// over the shared in-memory provider, and its bearer middleware in front of
// a stateless MCP server that offers the Jira tools with small fixture
// answers. Copied beside the pinned node_modules by run.sh.
//
// The sign-in needs no page: the authorization endpoint redirects to the
// client's redirect URI at once, so an HTTP client that follows that one
// redirect completes the browser step.
import express from 'express';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';

import { MemoryProvider } from './memory_provider.mjs';

export const SCOPES_SUPPORTED = ['read:jira:agent-interface', 'offline_access', 'write:jira-work'];

export const SITES = [{ id: 'cloud-1', name: 'Acme', url: 'https://acme.atlassian.net/', scopes: ['read:jira-work'] }];

const doc = (...paragraphs) => ({
  type: 'doc',
  version: 1,
  content: paragraphs.map((p) => ({ type: 'paragraph', content: p })),
});

export function rawIssue(key, summary) {
  return {
    id: '10001',
    key,
    fields: {
      summary,
      status: { name: 'In Progress', statusCategory: { key: 'indeterminate', name: 'In Progress' } },
      priority: null,
      assignee: { displayName: 'Ada Lovelace', accountId: 'a1' },
      reporter: null,
      issuetype: { name: 'Bug' },
      updated: '2026-12-01T10:00:00.000+0000',
      created: '2026-11-30T09:00:00.000+0000',
      description: doc(
        [{ type: 'text', text: 'Hello' }, { type: 'hardBreak' }, { type: 'text', text: 'World' }],
        [{ type: 'text', text: 'Next' }],
      ),
    },
  };
}

const text = (value) => ({ content: [{ type: 'text', text: JSON.stringify(value) }] });

// startJiraPeer answers {mcpUrl, provider, calls (every tool call as
// {tool, args}), close()}; options go to the provider.
export async function startJiraPeer(options = {}) {
  const app = express();
  const server = await new Promise((resolve, reject) => {
    const s = app.listen(0, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  });
  const base = `http://127.0.0.1:${server.address().port}`;
  const mcpUrl = `${base}/mcp`;
  const provider = new MemoryProvider(mcpUrl, options);
  const calls = [];
  app.use(mcpAuthRouter({
    provider,
    issuerUrl: new URL(base),
    resourceServerUrl: new URL(mcpUrl),
    scopesSupported: SCOPES_SUPPORTED,
    resourceName: 'Jira peer',
  }));
  const bearer = requireBearerAuth({
    verifier: provider,
    requiredScopes: ['read:jira:agent-interface'],
    resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(new URL(mcpUrl)),
    expectedResource: new URL(mcpUrl),
  });

  const record = (tool, args) => calls.push({ tool, args });
  function newServer() {
    const mcp = new McpServer({ name: 'jira-peer', version: '1.0.0' });
    mcp.registerTool('getAccessibleAtlassianResources', { description: 'Sites you can access' }, async () => {
      record('getAccessibleAtlassianResources', {});
      return text(SITES);
    });
    mcp.registerTool('atlassianUserInfo', { description: 'Who you are' }, async () => {
      record('atlassianUserInfo', {});
      return text({ account_id: 'a1', name: 'Ada Lovelace' });
    });
    mcp.registerTool(
      'searchJiraIssuesUsingJql',
      {
        description: 'Search issues with JQL',
        inputSchema: { cloudId: z.string(), jql: z.string(), maxResults: z.number(), fields: z.array(z.string()) },
      },
      async (args) => {
        record('searchJiraIssuesUsingJql', args);
        return text({ issues: [rawIssue('PROJ-1', 'Login fails'), rawIssue('PROJ-2', 'Logout hangs')], total: 2 });
      },
    );
    // Named in another letter case than the rail's candidates.
    mcp.registerTool(
      'GetJiraIssue',
      { description: 'One issue', inputSchema: { cloudId: z.string(), issueIdOrKey: z.string() } },
      async (args) => {
        record('GetJiraIssue', args);
        if (args.issueIdOrKey === 'PROJ-404') {
          return { isError: true, content: [{ type: 'text', text: JSON.stringify({ error: 'Issue does not exist' }) }] };
        }
        return text(rawIssue(args.issueIdOrKey, 'Login fails'));
      },
    );
    return mcp;
  }

  app.post('/mcp', express.json(), bearer, async (req, res) => {
    const mcp = newServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => {
      transport.close();
      mcp.close();
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });

  return {
    mcpUrl,
    provider,
    calls,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// Two real OAuth peers on 127.0.0.1 for the OAuth client's integration
// test, then the test program itself (argv[2]) with their URLs in its
// environment; exits with the program's status.
//
//  - "sdk": the MCP TypeScript SDK's authorization router (dynamic
//    registration, PKCE, token and revocation endpoints, RFC 8414 and RFC
//    9728 metadata) over an in-memory provider, and its bearer middleware
//    in front of an MCP server.
//  - "oidc": oidc-provider with dynamic registration, revocation, resource
//    indicators and required PKCE, whose metadata lives only at
//    /.well-known/openid-configuration; the SDK's bearer middleware checks
//    its tokens in front of an MCP server on the same origin.
//  - "oidc-root": the same, with its protected-resource metadata only at
//    the origin's root location (the origin as its resource, no hint in
//    the 401), registering every client for HTTP Basic.
//
// Both sign the browser in at once (no login page), so a plain HTTP client
// that follows redirects with its cookies completes the browser step.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import express from 'express';
import Provider, { errors as oidcErrors } from 'oidc-provider';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

import { MemoryProvider, sameResource } from './memory_provider.mjs';

const SCOPE = 'mcp:tools';

function listen(app) {
  return new Promise((resolve, reject) => {
    const server = app.listen(0, '127.0.0.1', () => resolve(server));
    server.on('error', reject);
  });
}

// mountMcp serves a stateless MCP server at /mcp behind the bearer check,
// whose 401 points to the path-based metadata unless `resource` (the
// identifier the tokens must be for) is another one than the server URL.
function mountMcp(app, mcpUrl, verifier, resource = mcpUrl) {
  const bearer = requireBearerAuth({
    verifier,
    requiredScopes: [SCOPE],
    resourceMetadataUrl: resource === mcpUrl ? getOAuthProtectedResourceMetadataUrl(new URL(mcpUrl)) : undefined,
    expectedResource: new URL(resource),
  });
  app.post('/mcp', express.json(), bearer, async (req, res) => {
    const server = new McpServer({ name: 'oauth-peer', version: '1.0.0' });
    server.registerTool('whoami', { description: 'Names the OAuth client of the caller' }, async (_args, extra) => ({
      content: [{ type: 'text', text: `client ${extra.authInfo?.clientId}` }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
}

async function sdkPeer() {
  const app = express();
  const server = await listen(app);
  const base = `http://127.0.0.1:${server.address().port}`;
  const mcpUrl = `${base}/mcp`;
  const provider = new MemoryProvider(mcpUrl);
  app.use(mcpAuthRouter({
    provider,
    issuerUrl: new URL(base),
    resourceServerUrl: new URL(mcpUrl),
    scopesSupported: [SCOPE],
    resourceName: 'OAuth peer (SDK)',
  }));
  mountMcp(app, mcpUrl, provider);
  return { server, mcpUrl };
}

// oidcPeer is oidc-provider in front of an MCP server. The root variant
// publishes its protected-resource metadata only at the origin's root
// location, naming the origin as the resource (and its 401 gives no hint),
// and takes clients only with HTTP Basic at its token and revocation
// endpoints: whatever method a registration asks for, the client is
// registered with client_secret_basic, which the answer names.
async function oidcPeer({ root = false } = {}) {
  const app = express();
  const server = await listen(app);
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const mcpUrl = `${issuer}/mcp`;
  const resource = root ? issuer : mcpUrl;
  const oidc = new Provider(issuer, {
    clients: [],
    cookies: { keys: [randomBytes(16).toString('hex')] },
    scopes: ['openid', 'offline_access'],
    pkce: { required: () => true },
    ...(root ? { clientAuthMethods: ['client_secret_basic'] } : {}),
    features: {
      devInteractions: { enabled: false },
      registration: { enabled: true },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: (_ctx, indicator) => {
          if (!sameResource(indicator, resource)) throw new oidcErrors.InvalidTarget();
          return { scope: SCOPE, audience: resource, accessTokenTTL: 3600, accessTokenFormat: 'opaque' };
        },
      },
    },
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    interactions: { url: (_ctx, interaction) => `/interaction/${interaction.uid}` },
  });

  // The browser step: sign in and grant what was asked, without a page.
  app.get('/interaction/:uid', async (req, res, next) => {
    try {
      const details = await oidc.interactionDetails(req, res);
      const grant = details.grantId ? await oidc.Grant.find(details.grantId)
        : new oidc.Grant({ accountId: 'tester', clientId: details.params.client_id });
      grant.addResourceScope(resource, details.params.scope ?? SCOPE);
      const grantId = await grant.save();
      await oidc.interactionFinished(req, res, { login: { accountId: 'tester' }, consent: { grantId } },
        { mergeWithLastSubmission: false });
    } catch (err) {
      next(err);
    }
  });
  const protectedResource = {
    resource,
    authorization_servers: [issuer],
    scopes_supported: [SCOPE],
    resource_name: 'OAuth peer (oidc-provider)',
  };
  app.get(root ? '/.well-known/oauth-protected-resource' : '/.well-known/oauth-protected-resource/mcp',
    (_req, res) => res.json(protectedResource));
  if (root) {
    app.post('/reg', express.json(), (req, _res, next) => {
      req.body.token_endpoint_auth_method = 'client_secret_basic';
      next();
    });
  }
  mountMcp(app, mcpUrl, {
    async verifyAccessToken(token) {
      const at = await oidc.AccessToken.find(token);
      if (!at || at.isExpired) throw new InvalidTokenError('unknown token');
      return { token, clientId: at.clientId, scopes: (at.scope ?? '').split(' '), expiresAt: at.exp, resource: new URL(at.aud) };
    },
  }, resource);
  app.use(oidc.callback());
  return { server, mcpUrl };
}

const driver = process.argv[2];
if (!driver) {
  console.error('usage: node peers.mjs <test program> [args...]');
  process.exit(2);
}
const sdk = await sdkPeer();
const oidc = await oidcPeer();
const oidcRoot = await oidcPeer({ root: true });
const child = spawn(driver, process.argv.slice(3), {
  stdio: 'inherit',
  env: {
    ...process.env,
    OAUTHPEER_SDK_MCP: sdk.mcpUrl,
    OAUTHPEER_OIDC_MCP: oidc.mcpUrl,
    OAUTHPEER_OIDC_ROOT_MCP: oidcRoot.mcpUrl,
  },
});
child.on('exit', (code, signal) => {
  sdk.server.close();
  oidc.server.close();
  oidcRoot.server.close();
  process.exit(signal ? 1 : code);
});

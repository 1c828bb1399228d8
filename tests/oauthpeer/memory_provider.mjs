// An in-memory provider for the MCP SDK's authorization router: codes and
// tokens bound to the client and the resource they were asked for, the
// refresh token rotated at each use. Shared by the OAuth peers and the
// issues rail's Jira peer; it sits beside the pinned node_modules.
//
// Knobs and records for the tests that drive it:
//   firstTTL      expires_in of the tokens a code exchange issues (s)
//   refreshTTL    expires_in of the tokens a refresh issues (s)
//   denyNext      the next authorization is answered with error=access_denied
//   registered    every registered client, in order
//   issued        every access and refresh token handed out
//   refreshes     how many refresh requests were answered
//   revoked       every token revoked, in order
import { randomBytes } from 'node:crypto';
import { InvalidGrantError, InvalidTargetError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

export function sameResource(a, b) {
  return String(a ?? '').replace(/\/$/, '') === String(b).replace(/\/$/, '');
}

export class MemoryProvider {
  constructor(mcpUrl, { firstTTL = 3600, refreshTTL = 3600 } = {}) {
    this.mcpUrl = mcpUrl;
    this.firstTTL = firstTTL;
    this.refreshTTL = refreshTTL;
    this.denyNext = false;
    this.clients = new Map();
    this.codes = new Map();
    this.access = new Map();
    this.refresh = new Map();
    this.registered = [];
    this.issued = [];
    this.refreshes = 0;
    this.revoked = [];
  }
  get clientsStore() {
    return {
      getClient: (id) => this.clients.get(id),
      registerClient: (client) => {
        this.clients.set(client.client_id, client);
        this.registered.push(client);
        return client;
      },
    };
  }
  async authorize(client, params, res) {
    const to = new URL(params.redirectUri);
    if (this.denyNext) {
      this.denyNext = false;
      to.searchParams.set('error', 'access_denied');
    } else {
      if (!sameResource(params.resource, this.mcpUrl)) throw new InvalidTargetError('unknown resource');
      const code = randomBytes(16).toString('hex');
      this.codes.set(code, { clientId: client.client_id, challenge: params.codeChallenge, redirectUri: params.redirectUri, scopes: params.scopes ?? [] });
      to.searchParams.set('code', code);
    }
    if (params.state !== undefined) to.searchParams.set('state', params.state);
    res.redirect(302, to.href);
  }
  async challengeForAuthorizationCode(client, code) {
    const c = this.codes.get(code);
    if (!c || c.clientId !== client.client_id) throw new InvalidGrantError('unknown code');
    return c.challenge;
  }
  issue(clientId, scopes, ttl) {
    const accessToken = randomBytes(24).toString('hex');
    const refreshToken = randomBytes(24).toString('hex');
    this.access.set(accessToken, { clientId, scopes, expiresAt: Math.floor(Date.now() / 1000) + 3600 });
    this.refresh.set(refreshToken, { clientId, scopes });
    this.issued.push(accessToken, refreshToken);
    return { access_token: accessToken, token_type: 'bearer', expires_in: ttl, refresh_token: refreshToken, scope: scopes.join(' ') };
  }
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri, resource) {
    const c = this.codes.get(code);
    if (!c || c.clientId !== client.client_id) throw new InvalidGrantError('unknown code');
    if (redirectUri !== c.redirectUri) throw new InvalidGrantError('redirect_uri differs');
    if (!sameResource(resource, this.mcpUrl)) throw new InvalidTargetError('unknown resource');
    this.codes.delete(code);
    return this.issue(client.client_id, c.scopes, this.firstTTL);
  }
  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    this.refreshes++;
    const r = this.refresh.get(refreshToken);
    if (!r || r.clientId !== client.client_id) throw new InvalidGrantError('unknown refresh token');
    if (!sameResource(resource, this.mcpUrl)) throw new InvalidTargetError('unknown resource');
    this.refresh.delete(refreshToken);  // rotated
    return this.issue(client.client_id, r.scopes, this.refreshTTL);
  }
  async verifyAccessToken(token) {
    const a = this.access.get(token);
    if (!a) throw new InvalidTokenError('unknown token');
    return { token, clientId: a.clientId, scopes: a.scopes, expiresAt: a.expiresAt, resource: new URL(this.mcpUrl) };
  }
  async revokeToken(client, { token }) {
    this.revoked.push(token);
    for (const table of [this.access, this.refresh]) {
      if (table.get(token)?.clientId === client.client_id) table.delete(token);
    }
  }
}

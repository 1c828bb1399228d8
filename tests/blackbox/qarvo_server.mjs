// A scripted stand-in for the QARVO work-package gateway on 127.0.0.1,
// written from the contract the program speaks: health, issue with
// idempotency keys and replay, one event, a package's event list with its
// cursor, and failures a test queues (status, headers, body, delay).

import http from 'node:http';
import crypto from 'node:crypto';

const API = '/api/v1/qarvo/v1';

export function errorBody(code, message = '', requestId = '', retryable = false) {
  return JSON.stringify({ schema: 'mr2.qarvo.error.v1', error: { code, message, request_id: requestId, retryable } });
}

export async function startGateway(t, { token = '' } = {}) {
  const gw = {
    requests: [], // {method, url, headers, body, at}
    health: { schema: 'mr2.qarvo.health.v1', status: 'ok', contract_versions: ['mr2.qarvo.event.v1'], event_types: { goep_issued: [1] } },
    // Queued replies per route kind ("health", "issue", "event", "events"),
    // each {status, headers, body, delayMs}; taken first-in first-out.
    // headers is an object, or a function giving one when the reply is sent.
    script: { health: [], issue: [], event: [], events: [] },
    keys: new Map(), // idempotency key -> {body, resource}
    events: new Map(), // event id -> resource
    byGoep: new Map(), // goep id -> [event id]
    publish(eventId) {
      const r = gw.events.get(eventId);
      r.delivery = { state: 'published', published_at: '2026-01-02T03:04:06Z', attempts: 2 };
    },
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      gw.requests.push({ method: req.method, url: req.url, headers: req.headers, body, at: Date.now() });
      const url = new URL(req.url, 'http://127.0.0.1');
      const send = (status, text, headers = {}) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
        res.end(text);
      };
      let kind;
      let m;
      if (req.method === 'GET' && url.pathname === `${API}/health`) kind = 'health';
      else if (req.method === 'POST' && (m = url.pathname.match(/^\/api\/v1\/qarvo\/v1\/goeps\/([^/]+)\/issue$/))) kind = 'issue';
      else if (req.method === 'GET' && (m = url.pathname.match(/^\/api\/v1\/qarvo\/v1\/events\/([^/]+)$/))) kind = 'event';
      else if (req.method === 'GET' && (m = url.pathname.match(/^\/api\/v1\/qarvo\/v1\/goeps\/([^/]+)\/events$/))) kind = 'events';
      else return send(404, errorBody('not_found', 'no such route'));

      const scripted = gw.script[kind].shift();
      if (scripted) {
        // headers may be a function, called as the reply is sent.
        const headers = () => (typeof scripted.headers === 'function' ? scripted.headers() : scripted.headers ?? {});
        const reply = () => send(scripted.status, scripted.body ?? '', headers());
        if (scripted.delayMs) setTimeout(reply, scripted.delayMs);
        else reply();
        return;
      }
      if (kind === 'health') return send(200, JSON.stringify(gw.health));
      if (token && req.headers.authorization !== `Bearer ${token}`) return send(401, errorBody('unauthenticated', 'bad token'));

      if (kind === 'issue') {
        const key = req.headers['idempotency-key'];
        if (!key) return send(400, errorBody('idempotency_key_required'));
        const seen = gw.keys.get(key);
        if (seen) {
          if (seen.body !== body) return send(422, errorBody('idempotency_key_conflict'));
          return send(201, JSON.stringify(seen.resource), { 'Idempotent-Replay': 'true' });
        }
        const parsed = JSON.parse(body);
        const eventId = crypto.randomUUID();
        const resource = {
          schema: 'mr2.qarvo.event_resource.v1',
          event: {
            schema: 'mr2.qarvo.event.v1',
            event_id: eventId,
            event_type: 'goep_issued',
            event_version: 1,
            occurred_at: '2026-01-02T03:04:05Z',
            tenant_id: 'tenant-1',
            source: 'qarvo',
            aggregate: { type: 'goep', id: m[1], prompt_revision: parsed.prompt_revision, prompt_sha256: parsed.prompt_sha256 },
            transition_id: `tr-${eventId.slice(0, 8)}`,
            correlation_id: req.headers['x-correlation-id'] ?? null,
            causation_id: null,
            data: { status_from: 'planned', status_to: 'issued', issuer_user_id: 'u-1' },
          },
          delivery: { state: 'pending', published_at: null, attempts: 0 },
        };
        gw.keys.set(key, { body, resource });
        gw.events.set(eventId, resource);
        gw.byGoep.set(m[1], [...(gw.byGoep.get(m[1]) ?? []), eventId]);
        return send(201, JSON.stringify(resource));
      }
      if (kind === 'event') {
        const r = gw.events.get(m[1]);
        return r ? send(200, JSON.stringify(r)) : send(404, errorBody('not_found'));
      }
      // The list's cursor is the index of the next item.
      const ids = gw.byGoep.get(m[1]) ?? [];
      const from = Number(url.searchParams.get('after') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 100);
      const page = ids.slice(from, from + limit).map((id) => gw.events.get(id));
      const next = from + limit < ids.length ? String(from + limit) : null;
      return send(200, JSON.stringify({ schema: 'mr2.qarvo.event_list.v1', items: page, next_cursor: next }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  gw.url = `http://127.0.0.1:${server.address().port}`;
  t.after(() => new Promise((resolve) => server.close(resolve)));
  server.closeAllConnections && t.after(() => server.closeAllConnections());
  return gw;
}

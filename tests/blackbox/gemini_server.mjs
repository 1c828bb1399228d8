// A scripted stand-in for Gemini on Vertex AI on 127.0.0.1: the model read,
// streamed generation as server-sent events, and an OAuth token endpoint.
// It records every request it gets.
//
// Streamed generation answers each request with the next reply of its script
// (or the fixed reply once the script is used up). A reply is either
//   {responses: [GenerateContentResponse, ...], gapMs = 0}   streamed as SSE, or
//   {status, body}                                           a refusal (body: object or text).
// The model read answers modelReply (default: 200 with the model's record).
// The token endpoint answers tokenReply (default: a bearer token for an hour).

import http from 'node:http';

// ---- what the service sends ----

export const textPart = (text, extra = {}) => ({ text, ...extra });
export const thoughtPart = (text) => ({ text, thought: true });
export const signaturePart = (sig) => ({ thoughtSignature: sig });
export const callPart = (name, args, id) => ({ functionCall: { ...(id ? { id } : {}), name, ...(args ? { args } : {}) } });

// response wraps parts in one streamed GenerateContentResponse.
export function response(parts, { usage, finishReason } = {}) {
  const r = {
    candidates: [{ content: { role: 'model', parts }, ...(finishReason ? { finishReason } : {}), index: 0 }],
    modelVersion: 'stand-in',
  };
  if (usage) r.usageMetadata = usage;
  return r;
}

// stream is a reply of several responses.
export const stream = (responses, gapMs = 0) => ({ responses, gapMs });
// say streams text as one response per chunk and ends with usage.
export const say = (chunks, usage) =>
  stream(chunks.map((c, i) => response([textPart(c)], i === chunks.length - 1 ? { usage, finishReason: 'STOP' } : {})));
// calls answers with function calls in one response.
export const calls = (...list) => stream([response(list.map((c) => callPart(c.name, c.args, c.id)), { finishReason: 'STOP' })]);

// apiError is a refusal as the service writes it.
export function apiError(code, status, message) {
  return { status: code, body: { error: { code, message, status } } };
}

// startGeminiServer answers {url, requests, tokenRequests, script(...replies),
// always(reply), setModelReply(reply), setTokenReply(reply), waitRequests(n),
// privateKeyCheck}. requests holds {method, path, query, headers, text, json}.
export async function startGeminiServer(t) {
  const queue = [];
  let fixed = null;
  let modelReply = null;
  let tokenReply = null;
  let tokenSeq = 0;
  const requests = [];
  const tokenRequests = [];

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://stand-in');
      let json;
      try {
        json = text ? JSON.parse(text) : undefined;
      } catch {
        json = undefined;
      }
      const seen = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, text, json };

      if (req.method === 'POST' && url.pathname === '/token') {
        tokenRequests.push({ ...seen, form: Object.fromEntries(new URLSearchParams(text)) });
        const r = tokenReply ?? { status: 200, body: { access_token: `ya29.stand-in-${++tokenSeq}`, expires_in: 3599, token_type: 'Bearer' } };
        return send(res, r);
      }
      requests.push(seen);
      if (req.method === 'GET' && /^\/v1beta1\/publishers\/google\/models\/[^/]+$/.test(url.pathname)) {
        const name = url.pathname.slice('/v1beta1/'.length);
        return send(res, modelReply ?? { status: 200, body: { name, versionId: '001', launchStage: 'GA' } });
      }
      if (req.method === 'POST' && /:streamGenerateContent$/.test(url.pathname)) {
        const reply = queue.length > 0 ? queue.shift() : fixed;
        if (!reply) return send(res, apiError(500, 'INTERNAL', 'the stand-in has no reply scripted'));
        if (!reply.responses) return send(res, reply);
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        for (const [i, r] of reply.responses.entries()) {
          if (i > 0 && reply.gapMs) await new Promise((resolve) => setTimeout(resolve, reply.gapMs));
          if (res.destroyed) return;
          res.write(`data: ${JSON.stringify(r)}\r\n\r\n`);
        }
        return res.end();
      }
      send(res, apiError(404, 'NOT_FOUND', `no route for ${req.method} ${url.pathname}`));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    requests,
    tokenRequests,
    streamRequests: () => requests.filter((r) => r.path.endsWith(':streamGenerateContent')),
    modelReads: () => requests.filter((r) => r.method === 'GET'),
    script: (...replies) => queue.push(...replies),
    always: (reply) => {
      fixed = reply;
    },
    setModelReply: (reply) => {
      modelReply = reply;
    },
    setTokenReply: (reply) => {
      tokenReply = reply;
    },
  };
}

function send(res, { status = 200, body }) {
  const isText = typeof body === 'string';
  res.writeHead(status, { 'content-type': isText ? 'text/plain' : 'application/json; charset=UTF-8' });
  res.end(isText ? body : JSON.stringify(body));
}

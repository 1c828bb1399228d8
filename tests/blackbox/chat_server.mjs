// A scripted Chat Completions server on 127.0.0.1 for the tests: it answers
// each POST with the next reply of its script (or with a fixed reply once the
// script is used up) and records every request it got.
//
// A reply is {status = 200, body (an object, sent as JSON, or a string, sent
// as it is), headers = {}, hold = false}; a held reply answers nothing until
// the client hangs up. The helpers below build the bodies a real server sends.

import http from 'node:http';

import { scaled } from './harness.mjs';

let seq = 0;

// completion wraps an assistant message in a whole chat.completion object.
export function completion(message, finishReason, model = 'test-model') {
  seq += 1;
  return {
    id: `chatcmpl-${seq}`,
    object: 'chat.completion',
    created: Math.floor(Date.now() / 1000),
    model,
    choices: [{ index: 0, message, logprobs: null, finish_reason: finishReason }],
    usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
    system_fingerprint: 'fp_test',
  };
}

// answer is a final reply with text.
export function answer(text, model) {
  return { body: completion({ role: 'assistant', content: text, refusal: null }, 'stop', model) };
}

// toolCalls is a reply that calls tools: calls is a list of {id, name,
// arguments (text, or an object turned into JSON text)}; text may go beside.
export function toolCalls(calls, text = null, model) {
  const list = calls.map((c) => ({
    id: c.id,
    type: 'function',
    function: { name: c.name, arguments: typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments) },
  }));
  return { body: completion({ role: 'assistant', content: text, tool_calls: list, refusal: null }, 'tool_calls', model) };
}

// apiError is a refusal as the vendors write it.
export function apiError(status, message, type = 'invalid_request_error') {
  return { status, body: { error: { message, type, param: null, code: null } } };
}

// startChatServer answers {url, requests, script(...replies), always(reply),
// waitRequests(n), close()}. requests holds {method, path, headers (lower-case
// names), text, json} per request.
export async function startChatServer(t, { path = '/v1/chat/completions' } = {}) {
  const queue = [];
  let fixed = null;
  const requests = [];
  const waiters = [];
  const held = new Set();

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
      requests.push({ method: req.method, path: req.url, headers: req.headers, text, json });
      for (const w of waiters.splice(0)) w();
      if (req.method !== 'POST' || req.url !== path) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}`, type: 'not_found' } }));
        return;
      }
      const reply = queue.length > 0 ? queue.shift() : fixed ?? apiError(500, 'the test script has no more replies');
      if (reply.hold) {
        held.add(res);
        res.on('close', () => held.delete(res));
        return;
      }
      const body = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? {});
      res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json', ...(reply.headers ?? {}) });
      res.end(body);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const close = () =>
    new Promise((resolve) => {
      for (const res of held) res.destroy();
      server.closeAllConnections?.();
      server.close(resolve);
    });
  if (t) t.after(close);
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}${path}`,
    requests,
    script: (...replies) => queue.push(...replies),
    always: (reply) => (fixed = reply),
    // waitRequests resolves once n requests have arrived.
    waitRequests: (n, timeoutMs = 10_000) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`only ${requests.length} of ${n} requests arrived`)), scaled(timeoutMs));
        const check = () => {
          if (requests.length >= n) {
            clearTimeout(timer);
            resolve(requests);
          } else {
            waiters.push(check);
          }
        };
        check();
      }),
    // heldCount is the number of requests being held open right now.
    heldCount: () => held.size,
    close,
  };
}

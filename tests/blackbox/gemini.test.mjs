// The Gemini driver in the real program (-driver gemini), against the
// scripted Vertex AI stand-in of gemini_server.mjs with credentials from a
// GOOGLE_APPLICATION_CREDENTIALS file: the requests it sends, streamed text,
// tool rounds, the round limit, each refusal explained, and the echo
// fallback with its re-check timing.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { apiError, calls, callPart, response, say, signaturePart, startGeminiServer, stream, textPart, thoughtPart } from './gemini_server.mjs';
import { api, apiOk, frameStream, start, tempDir, waitFor } from './harness.mjs';

const THREAD = 'th_ide_main';
const BOT = 'bot_torvex_ide';
// The driver's re-check interval in the tests that shorten it.
const RECHECK_MS = 500;
const MODEL_PATH = '/v1beta1/projects/proj-1/locations/global/publishers/google/models/gemini-3.8-flash:streamGenerateContent';

export function userCredentials(t, vertex) {
  const dir = tempDir(t, 'torvex-adc-');
  const file = path.join(dir, 'adc.json');
  fs.writeFileSync(
    file,
    JSON.stringify({
      type: 'authorized_user',
      client_id: 'client-1.apps.example',
      client_secret: 'client-secret-1',
      refresh_token: 'refresh-token-1',
      token_uri: `${vertex.url}/token`,
      quota_project_id: 'quota-proj',
    }),
  );
  return file;
}

async function startGemini(t, vertex, { credentials, workspace, env } = {}) {
  const srv = await start(t, {
    workspace,
    args: ['-driver', 'gemini', '-gemini-project', 'proj-1'],
    env: { TORVEX_VERTEX_BASE_URL: vertex.url, GOOGLE_APPLICATION_CREDENTIALS: credentials ?? userCredentials(t, vertex), ...env },
  });
  const events = await frameStream(t, srv);
  // The studio checks the model once at start-up; a turn sent before that
  // check ends would check again beside it, so the requests counted below
  // start from a settled status.
  await waitFor(async () => (await api(srv, 'GET', '/api/studio/model')).json?.state !== 'checking', 'the start-up model check');
  return { srv, events };
}

async function turn(s, content, timeoutMs = 20_000) {
  const from = s.events.frames().length;
  await apiOk(s.srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content });
  const end = await s.events.waitFrame(
    (f) => f.kind === 'runtime' && f.event.threadId === THREAD && ['turn.completed', 'runtime.error'].includes(f.event.type),
    `the end of the turn "${content}"`,
    timeoutMs,
    from,
  );
  const frames = s.events.frames().slice(from).filter((f) => f.threadId === THREAD || f.event?.threadId === THREAD);
  return { end: end.event, frames };
}

const byType = (frames, type) => frames.filter((f) => f.kind === 'runtime' && f.event.type === type).map((f) => f.event);
const replyOf = (frames) => frames.find((f) => f.kind === 'message' && f.message.role === 'assistant')?.message;
const notesOf = (frames) => frames.filter((f) => f.kind === 'message' && f.message.role === 'tool').map((f) => f.message.content);

test('streamed text: deltas as they arrive, thoughts hidden, usage summed, and the request Vertex AI expects', async (t) => {
  const vertex = await startGeminiServer(t);
  vertex.script(
    stream([
      response([thoughtPart('thinking about it')]),
      response([textPart('Hello')]),
      response([textPart(', world'), signaturePart('c2lnLTE=')]),
      response([textPart('!')], { usage: { promptTokenCount: 120, candidatesTokenCount: 7, thoughtsTokenCount: 5, cachedContentTokenCount: 3 } }),
    ]),
  );
  const s = await startGemini(t, vertex);
  const { end, frames } = await turn(s, 'hi');
  assert.equal(end.type, 'turn.completed');
  assert.deepEqual(byType(frames, 'content.delta').map((d) => d.delta), ['Hello', ', world', '!']);
  const [usage] = byType(frames, 'token.usage');
  assert.deepEqual(usage.usage, { input: 120, output: 12, cachedInput: 3 });
  assert.match(usage.summary, /^gemini-3\.8-flash · 120 in \/ 12 out tokens · history 0 msgs \(~0 tokens, 0 left out\) · first text \d+(\.\d+)?m?s · \d+(\.\d+)?m?s$/);
  const reply = replyOf(frames);
  assert.deepEqual([reply.content, reply.source], ['Hello, world!', 'gemini']);

  // The model read first, then the stream, each with the token of the refresh grant.
  assert.deepEqual(vertex.requests.map((r) => `${r.method} ${r.path}${r.query}`), [
    'GET /v1beta1/publishers/google/models/gemini-3.8-flash',
    `POST ${MODEL_PATH}?alt=sse`,
  ]);
  assert.equal(vertex.tokenRequests.length, 1, 'one token serves both requests');
  assert.deepEqual(vertex.tokenRequests[0].form, {
    client_id: 'client-1.apps.example',
    client_secret: 'client-secret-1',
    grant_type: 'refresh_token',
    refresh_token: 'refresh-token-1',
  });
  for (const r of vertex.requests) {
    assert.equal(r.headers.authorization, 'Bearer ya29.stand-in-1');
    assert.equal(r.headers['x-goog-user-project'], 'quota-proj');
  }
  const body = vertex.streamRequests()[0].json;
  assert.deepEqual(body.contents, [{ role: 'user', parts: [{ text: 'hi' }] }]);
  assert.equal(body.systemInstruction.role, 'user');
  assert.match(body.systemInstruction.parts[0].text, /^You are Torvex, an agentic coding assistant inside Code Torvex\.\n\nWorkspace context:\n- Repository: workspace\n/);
  assert.deepEqual(body.generationConfig, { maxOutputTokens: 2048, thinkingConfig: { thinkingLevel: 'LOW' } });
  assert.deepEqual(body.tools[0].functionDeclarations.map((f) => f.name), ['bash', 'grep', 'list_files', 'propose_change_set', 'propose_edit', 'read_file', 'run_checks']);
  assert.equal(body.tools[0].functionDeclarations[0].parametersJsonSchema.type, 'object');
  // Secrets stay out of the log.
  for (const secret of ['refresh-token-1', 'client-secret-1', 'ya29.stand-in']) assert.ok(!s.srv.proc.stderr.includes(secret), secret);
});

test('a two-round tool call: the call, its note, and the second request ending with call and response', async (t) => {
  const vertex = await startGeminiServer(t);
  const s0 = tempDir(t, 'torvex-ws-');
  fs.writeFileSync(path.join(s0, 'a.txt'), 'hello\n');
  vertex.script(
    stream([response([callPart('read_file', { path: 'a.txt' }, 'call-7'), signaturePart('c2ln')])]),
    say(['It says hello.']),
  );
  const s = await startGemini(t, vertex, { workspace: s0 });
  const { end, frames } = await turn(s, 'what is in a.txt?');
  assert.equal(end.type, 'turn.completed');
  const [started] = byType(frames, 'item.started');
  const [completed] = byType(frames, 'item.completed');
  assert.deepEqual([started.itemId, started.itemType, started.summary], ['call-7', 'tool', 'read_file']);
  assert.deepEqual([completed.ok, completed.output], [true, '1: hello\n2: \n']);
  assert.deepEqual(notesOf(frames), ['Read `a.txt`']);
  assert.equal(replyOf(frames).content, 'It says hello.');

  const second = vertex.streamRequests()[1].json.contents;
  assert.equal(second.length, 3);
  assert.deepEqual(second[1], {
    role: 'model',
    parts: [{ functionCall: { id: 'call-7', name: 'read_file', args: { path: 'a.txt' } }, thoughtSignature: 'c2ln' }],
  });
  assert.deepEqual(second[2], {
    role: 'user',
    parts: [{ functionResponse: { id: 'call-7', name: 'read_file', response: { output: '1: hello\n2: \n' } } }],
  });
});

test('a model that never stops calling tools fails after eight rounds', async (t) => {
  const vertex = await startGeminiServer(t);
  vertex.always(calls({ name: 'list_files', args: { path: '.' } }));
  const s = await startGemini(t, vertex);
  const { end, frames } = await turn(s, 'loop forever');
  assert.equal(end.type, 'runtime.error');
  assert.equal(end.message, 'The agent used 8 tool rounds without finishing. Ask a narrower question.');
  assert.equal(vertex.streamRequests().length, 8);
  assert.equal(byType(frames, 'item.completed').length, 8);
  assert.ok(byType(frames, 'item.started').every((e) => /^call_\d+$/.test(e.itemId)), 'calls without id get call_<n>');
  // A request-kind failure keeps the model: the next turn goes to it again.
  vertex.script(say(['Back.']));
  const next = await turn(s, 'hello?');
  assert.equal(replyOf(next.frames).content, 'Back.');
});

test('each refusal of the service is explained in plain words', async (t) => {
  const cases = [
    [apiError(429, 'RESOURCE_EXHAUSTED', 'Quota exceeded for aiplatform.googleapis.com/generate_content_requests_per_minute'),
      'Gemini is over its quota right now. Wait a minute and try again, or switch to gemini-4-hydrogen.', 'model'],
    [apiError(403, 'PERMISSION_DENIED', 'Billing has not been enabled for this project'),
      "Vertex AI isn't enabled for this Google Cloud project. Ask the project owner to enable Vertex AI, then press Retry.", 'echo'],
    [apiError(401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials'),
      "Code Torvex's Google sign-in for Gemini has expired or isn't set up. Sign in again on this machine, then press Retry.", 'echo'],
    [apiError(404, 'NOT_FOUND', 'Publisher Model was not found'),
      "The model gemini-3.8-flash isn't available to this project. Choose another model in the model picker.", 'echo'],
    [apiError(400, 'INVALID_ARGUMENT', 'Request contains an invalid argument.\nDetails follow'),
      "Gemini couldn't use that request: Request contains an invalid argument. Try a shorter or simpler message.", 'model'],
    [{ status: 503, body: 'upstream unavailable' }, "Gemini had a problem on Google's side. Retry in a moment.", 'model'],
  ];
  for (const [reply, want, next] of cases) {
    await t.test(want.slice(0, 40), async (t) => {
      const vertex = await startGeminiServer(t);
      vertex.script(reply, say(['Fine now.']));
      const s = await startGemini(t, vertex);
      const { end } = await turn(s, 'hi');
      assert.equal(end.type, 'runtime.error');
      assert.equal(end.message, want);
      // Quota, request and service failures keep the model; the others send turns to the echo driver.
      const after = await turn(s, 'again');
      assert.equal(replyOf(after.frames).source, next === 'model' ? 'gemini' : 'echo');
    });
  }
});

test('an unreachable service is a network failure, not a sign-in problem', async (t) => {
  const vertex = await startGeminiServer(t);
  const s = await start(t, {
    args: ['-driver', 'gemini', '-gemini-project', 'proj-1'],
    env: { TORVEX_VERTEX_BASE_URL: 'http://127.0.0.1:1', GOOGLE_APPLICATION_CREDENTIALS: userCredentials(t, vertex) },
  });
  const events = await frameStream(t, s);
  const { frames } = await turn({ srv: s, events }, 'hi');
  // The model read could not connect: the status stays "connected" (a
  // network failure), so the turn itself goes to the service and fails there.
  const err = byType(frames, 'runtime.error')[0];
  assert.equal(err.message, "Couldn't reach Vertex AI. Check this machine's connection and retry.");
});

test('while the model is unavailable the echo driver answers, and no turn within 30 s checks again', async (t) => {
  const vertex = await startGeminiServer(t);
  vertex.setModelReply(apiError(401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials'));
  const s = await startGemini(t, vertex);

  const first = await turn(s, 'one');
  assert.deepEqual([replyOf(first.frames).content, replyOf(first.frames).source], ['Torvex IDE received your message: one', 'echo']);
  assert.equal(vertex.modelReads().length, 1);
  assert.equal(byType(first.frames, 'request.opened').length, 0, 'the fallback asks for nothing, even in manual mode');

  const soon = await turn(s, 'two');
  assert.equal(replyOf(soon.frames).source, 'echo');
  assert.equal(vertex.modelReads().length, 1, 'no re-check within 30 s');
});

test('past the re-check interval (shortened here) a turn checks again and, signed in, the model gets the history', async (t) => {
  const vertex = await startGeminiServer(t);
  vertex.setModelReply(apiError(401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials'));
  const s = await startGemini(t, vertex, { env: { TORVEX_GEMINI_RECHECK_MS: String(RECHECK_MS) } });
  for (const content of ['one', 'two']) assert.equal(replyOf((await turn(s, content)).frames).source, 'echo');

  vertex.setModelReply(null);
  vertex.script(say(['Signed in.']));
  const reads = vertex.modelReads().length;
  const checkedBy = Date.now();
  await waitFor(() => Date.now() - checkedBy > RECHECK_MS, 'the re-check interval to pass');
  const later = await turn(s, 'three');
  assert.equal(vertex.modelReads().length, reads + 1, 're-checked before the turn');
  assert.deepEqual([replyOf(later.frames).content, replyOf(later.frames).source], ['Signed in.', 'gemini']);
  // The history reached the model: earlier user turns and echo replies, oldest first.
  const contents = vertex.streamRequests()[0].json.contents;
  assert.deepEqual(contents.map((c) => c.role), ['user', 'model', 'user', 'model', 'user']);
  assert.equal(contents.at(-1).parts[0].text, 'three');
});

test('no credentials anywhere: the sign-in explanation, and the echo driver answers', async (t) => {
  const vertex = await startGeminiServer(t);
  const srv = await start(t, {
    args: ['-driver', 'gemini', '-gemini-project', 'proj-1'],
    env: { TORVEX_VERTEX_BASE_URL: vertex.url, GOOGLE_APPLICATION_CREDENTIALS: undefined, CLOUDSDK_CONFIG: undefined, GCE_METADATA_HOST: undefined },
  });
  const events = await frameStream(t, srv);
  const { frames } = await turn({ srv, events }, 'hi');
  assert.equal(replyOf(frames).source, 'echo');
  assert.equal(vertex.requests.length, 0, 'nothing was sent without credentials');
});

// Keeps the tests' Vertex AI stand-in honest with the official Gemini client
// (@google/genai, pinned): the client must parse the stand-in's stream and
// raise the same error codes, and the requests the program sends must have
// the shape the client sends for the same contents, tools and config. The
// program's service-account assertion is checked with Google's auth library
// against a key made with openssl.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { apiError, callPart, response, say, signaturePart, startGeminiServer, stream, textPart, thoughtPart } from '../blackbox/gemini_server.mjs';
import { api, apiOk, frameStream, start, tempDir, waitFor } from '../blackbox/harness.mjs';

const modules = process.env.GEMINIPEER_MODULES;
if (!modules) throw new Error('GEMINIPEER_MODULES names the installed packages (see run.sh)');
const require = createRequire(path.join(modules, '..', 'package.json'));
const { GoogleGenAI, ApiError } = require('@google/genai');
const { OAuth2Client } = require('google-auth-library');

function client(vertex) {
  const auth = new OAuth2Client();
  auth.setCredentials({ access_token: 'ya29.sdk', expiry_date: Date.now() + 3_600_000 });
  return new GoogleGenAI({
    vertexai: true,
    project: 'proj-1',
    location: 'global',
    googleAuthOptions: { authClient: auth },
    httpOptions: { baseUrl: vertex.url },
  });
}

test('the client reads the stand-in stream: text, thoughts, signatures, calls and usage', async (t) => {
  const vertex = await startGeminiServer(t);
  vertex.script(
    stream([
      response([thoughtPart('hmm')]),
      response([textPart('Hel'), signaturePart('c2ln')]),
      response([callPart('read_file', { path: 'a.txt' }, 'call-1')], {
        usage: { promptTokenCount: 10, candidatesTokenCount: 4, thoughtsTokenCount: 2, cachedContentTokenCount: 1 },
      }),
    ]),
  );
  const ai = client(vertex);
  const chunks = [];
  for await (const chunk of await ai.models.generateContentStream({ model: 'gemini-3.8-flash', contents: 'hi' })) chunks.push(chunk);
  assert.equal(chunks.length, 3);
  assert.equal(chunks[0].candidates[0].content.parts[0].thought, true);
  assert.equal(chunks[1].text, 'Hel');
  assert.equal(chunks[1].candidates[0].content.parts[1].thoughtSignature, 'c2ln');
  assert.deepEqual(chunks[2].functionCalls, [{ id: 'call-1', name: 'read_file', args: { path: 'a.txt' } }]);
  assert.deepEqual(chunks[2].usageMetadata, { promptTokenCount: 10, candidatesTokenCount: 4, thoughtsTokenCount: 2, cachedContentTokenCount: 1 });
  const [req] = vertex.streamRequests();
  assert.equal(`${req.path}${req.query}`, '/v1beta1/projects/proj-1/locations/global/publishers/google/models/gemini-3.8-flash:streamGenerateContent?alt=sse');
  assert.equal(req.headers.authorization, 'Bearer ya29.sdk');
});

test('the client raises the stand-in refusals with their codes', async (t) => {
  const vertex = await startGeminiServer(t);
  const codes = [
    [429, 'RESOURCE_EXHAUSTED'],
    [404, 'NOT_FOUND'],
    [403, 'PERMISSION_DENIED'],
    [401, 'UNAUTHENTICATED'],
  ];
  const ai = client(vertex);
  for (const [code, status] of codes) {
    vertex.script(apiError(code, status, `scripted ${status}`));
    await assert.rejects(
      async () => {
        for await (const _ of await ai.models.generateContentStream({ model: 'gemini-3.8-flash', contents: 'hi' }));
      },
      (err) => {
        assert.ok(err instanceof ApiError, String(err));
        assert.equal(err.status, code);
        assert.match(err.message, new RegExp(`scripted ${status}`));
        return true;
      },
    );
    vertex.setModelReply(apiError(code, status, 'no model'));
    await assert.rejects(ai.models.get({ model: 'gemini-3.8-flash' }), (err) => err instanceof ApiError && err.status === code);
    vertex.setModelReply(null);
  }
  const model = await ai.models.get({ model: 'gemini-3.8-flash' });
  assert.equal(model.name, 'publishers/google/models/gemini-3.8-flash');
});

function userCredentials(t, vertex) {
  const file = path.join(tempDir(t, 'torvex-adc-'), 'adc.json');
  fs.writeFileSync(file, JSON.stringify({ type: 'authorized_user', client_id: 'c', client_secret: 's', refresh_token: 'r', token_uri: `${vertex.url}/token` }));
  return file;
}

async function programTurn(t, vertex, credentials, content = 'hello') {
  const srv = await start(t, {
    args: ['-driver', 'gemini', '-gemini-project', 'proj-1'],
    env: { TORVEX_VERTEX_BASE_URL: vertex.url, GOOGLE_APPLICATION_CREDENTIALS: credentials },
  });
  const events = await frameStream(t, srv);
  // The studio checks the model once at start-up; a turn sent before that
  // check ends fetches its own token and model beside it, so the requests
  // counted start from a settled status.
  await waitFor(async () => (await api(srv, 'GET', '/api/studio/model')).json?.state !== 'checking', 'the start-up model check');
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', '/api/bots/bot_torvex_ide/messages', { threadId: 'th_ide_main', content });
  await events.waitFrame((f) => f.kind === 'runtime' && ['turn.completed', 'runtime.error'].includes(f.event.type), 'the turn', 20_000, from);
  return srv;
}

test("the program's requests have the shape the client sends for the same contents, tools and config", async (t) => {
  const vertex = await startGeminiServer(t);
  vertex.script(stream([response([callPart('list_files', { path: '.' }, 'c1'), signaturePart('c2ln')])]), say(['Done.']));
  await programTurn(t, vertex, userCredentials(t, vertex));
  const [mineRead] = vertex.modelReads();
  const mine = vertex.streamRequests().map((r) => r.json);
  assert.equal(mine.length, 2);

  // The client is given what the program sent and must write the same body.
  const sdk = client(vertex);
  vertex.always(say(['ok']));
  for (const body of mine) {
    const before = vertex.streamRequests().length;
    const it = await sdk.models.generateContentStream({
      model: 'gemini-3.8-flash',
      contents: body.contents,
      config: {
        systemInstruction: body.systemInstruction,
        tools: body.tools,
        maxOutputTokens: body.generationConfig.maxOutputTokens,
        thinkingConfig: body.generationConfig.thinkingConfig,
      },
    });
    for await (const _ of it);
    const theirs = vertex.streamRequests()[before];
    assert.deepEqual(body, theirs.json);
    assert.equal(theirs.path, vertex.streamRequests()[0].path);
  }
  await sdk.models.get({ model: 'gemini-3.8-flash' });
  assert.equal(vertex.modelReads().at(-1).path, mineRead.path, 'the model read goes where the client reads it');
});

test("the service account's RS256 assertion verifies with Google's auth library", async (t) => {
  const dir = tempDir(t, 'torvex-sa-');
  const keyFile = path.join(dir, 'key.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', keyFile], { stdio: 'ignore' });
  const publicPem = execFileSync('openssl', ['pkey', '-in', keyFile, '-pubout'], { encoding: 'utf8' });
  const vertex = await startGeminiServer(t);
  const email = 'agent@proj-1.iam.gserviceaccount.com';
  const tokenUri = `${vertex.url}/token`;
  const creds = path.join(dir, 'sa.json');
  fs.writeFileSync(
    creds,
    JSON.stringify({ type: 'service_account', project_id: 'proj-1', private_key_id: 'kid-1', private_key: fs.readFileSync(keyFile, 'utf8'), client_email: email, token_uri: tokenUri }),
  );
  vertex.script(say(['Hi.']));
  const srv = await programTurn(t, vertex, creds);

  assert.equal(vertex.tokenRequests.length, 1);
  const { form } = vertex.tokenRequests[0];
  assert.equal(form.grant_type, 'urn:ietf:params:oauth:grant-type:jwt-bearer');
  const ticket = await new OAuth2Client().verifySignedJwtWithCertsAsync(form.assertion, { 'kid-1': publicPem }, tokenUri, [email]);
  const claims = ticket.getPayload();
  assert.equal(claims.scope, 'https://www.googleapis.com/auth/cloud-platform');
  assert.equal(claims.exp - claims.iat, 3600);
  assert.ok(Math.abs(claims.iat - Date.now() / 1000) < 60);
  assert.ok(!srv.proc.stderr.includes(form.assertion.split('.')[2]), 'the assertion is never logged');
  // A key of someone else does not verify it.
  const otherKey = path.join(dir, 'other.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'RSA', '-out', otherKey], { stdio: 'ignore' });
  const otherPem = execFileSync('openssl', ['pkey', '-in', otherKey, '-pubout'], { encoding: 'utf8' });
  await assert.rejects(new OAuth2Client().verifySignedJwtWithCertsAsync(form.assertion, { 'kid-1': otherPem }, tokenUri, [email]));
});

// The scripted Chat Completions server of the black-box tests, read by the
// official client: if the client accepts its replies (and reads its refusals
// as API errors), the program under test is fed what a real endpoint sends.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import OpenAI from 'openai';

import { answer, apiError, startChatServer, toolCalls } from '../blackbox/chat_server.mjs';

const tools = [
  {
    type: 'function',
    function: { name: 'read_file', description: 'Read a file.', parameters: { type: 'object', properties: { path: { type: 'string' } } } },
  },
];

async function client(t) {
  const server = await startChatServer(t);
  const openai = new OpenAI({ apiKey: 'sk-test', baseURL: `http://127.0.0.1:${server.port}/v1`, maxRetries: 0, timeout: 10_000 });
  return { server, openai };
}

test('a final answer reads as a chat completion with text', async (t) => {
  const { server, openai } = await client(t);
  server.script(answer('Hello from the script.'));
  const reply = await openai.chat.completions.create({ model: 'test-model', messages: [{ role: 'user', content: 'hi' }], tools });
  assert.equal(reply.object, 'chat.completion');
  assert.equal(reply.choices.length, 1);
  assert.equal(reply.choices[0].finish_reason, 'stop');
  assert.equal(reply.choices[0].message.role, 'assistant');
  assert.equal(reply.choices[0].message.content, 'Hello from the script.');
  assert.equal(reply.usage.total_tokens, 19);

  const [seen] = server.requests;
  assert.equal(seen.method, 'POST');
  assert.equal(seen.path, '/v1/chat/completions');
  assert.equal(seen.headers.authorization, 'Bearer sk-test');
  assert.equal(seen.json.model, 'test-model');
  assert.deepEqual(seen.json.messages, [{ role: 'user', content: 'hi' }]);
});

test('tool calls read as function calls with JSON arguments', async (t) => {
  const { server, openai } = await client(t);
  server.script(
    toolCalls(
      [
        { id: 'call_1', name: 'read_file', arguments: { path: 'a.txt' } },
        { id: 'call_2', name: 'list_files', arguments: '' },
      ],
      'Looking.',
    ),
  );
  const reply = await openai.chat.completions.create({ model: 'test-model', messages: [{ role: 'user', content: 'hi' }], tools });
  const choice = reply.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.content, 'Looking.');
  assert.deepEqual(
    choice.message.tool_calls.map((c) => [c.id, c.type, c.function.name, c.function.arguments]),
    [
      ['call_1', 'function', 'read_file', '{"path":"a.txt"}'],
      ['call_2', 'function', 'list_files', ''],
    ],
  );
  assert.deepEqual(JSON.parse(choice.message.tool_calls[0].function.arguments), { path: 'a.txt' });
});

test('refusals read as API errors with their status and message', async (t) => {
  const { server, openai } = await client(t);
  server.script(apiError(429, 'Rate limit reached', 'rate_limit_exceeded'), apiError(401, 'Incorrect API key provided'));
  for (const [status, message] of [
    [429, 'Rate limit reached'],
    [401, 'Incorrect API key provided'],
  ]) {
    await assert.rejects(
      openai.chat.completions.create({ model: 'test-model', messages: [{ role: 'user', content: 'hi' }] }),
      (err) => {
        assert.ok(err instanceof OpenAI.APIError, String(err));
        assert.equal(err.status, status);
        assert.match(err.message, new RegExp(message));
        return true;
      },
    );
  }
});

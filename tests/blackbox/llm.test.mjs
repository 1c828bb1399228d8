// The Chat Completions driver in the real program (-driver llm), against the
// scripted server of chat_server.mjs: the request it sends, plain answers,
// tool calls with and without the operator's approval, the round limit, the
// endpoint's refusals and a stop while the model is answering.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { answer, apiError, startChatServer, toolCalls } from './chat_server.mjs';
import { api, apiOk, frameStream, isEvent, start, waitFor, scaled } from './harness.mjs';

const TOOLS = ['bash', 'grep', 'list_files', 'read_file', 'search_replace', 'write_file'];

async function startLLM(t, chat, { key, url } = {}) {
  const env = key === undefined ? {} : { TORVEX_LLM_API_KEY: key };
  return start(t, { args: ['-driver', 'llm', '-llm-url', url ?? chat.url], env });
}

async function newBot(srv, approvalMode, extra = {}) {
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', {
    name: `LLM ${approvalMode}`,
    approvalMode,
    cwd: srv.workspace,
    model: { model: 'test-model' },
    systemPrompt: 'Be brief.',
    ...extra,
  });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 'T' });
  return { bot, thread };
}

const post = (srv, botId, threadId, content) =>
  apiOk(srv, 200, 'POST', `/api/bots/${botId}/messages`, { threadId, content });

// turn posts a message and answers the frames of its thread up to its last event.
async function turn(srv, events, botId, threadId, content, last = 'turn.completed') {
  const from = events.frames().length;
  await post(srv, botId, threadId, content);
  const end = await events.waitFrame(
    (f) => f.kind === 'runtime' && f.event.threadId === threadId && ['turn.completed', 'runtime.error'].includes(f.event.type),
    `the end of the turn "${content}"`,
    15_000,
    from,
  );
  assert.equal(end.event.type, last, JSON.stringify(end.event));
  return events.frames().slice(from).filter((f) => f.threadId === threadId || f.event?.threadId === threadId);
}

const describe = (f) => (f.kind === 'runtime' ? f.event.type : `${f.kind}:${f.message?.role ?? ''}`);

test('a plain answer: the request carries the model, the prompt, the six tools, and the key only when set', async (t) => {
  for (const key of ['sk-blackbox', undefined]) {
    await t.test(key ? 'with a key' : 'without a key', async (t) => {
      const chat = await startChatServer(t);
      const srv = await startLLM(t, chat, { key });
      const events = await frameStream(t, srv);
      const { bot, thread } = await newBot(srv, 'auto');
      chat.script(answer('Hello there.'));

      const frames = await turn(srv, events, bot.id, thread.id, 'hello');
      assert.deepEqual(frames.map(describe), ['message:user', 'turn.started', 'content.delta', 'message:assistant', 'turn.completed']);
      const started = frames[1].event;
      const delta = frames[2].event;
      assert.equal(delta.delta, 'Hello there.');
      assert.equal(delta.streamKind, 'assistant_text');
      assert.equal(delta.provider, 'test-model');
      assert.match(delta.turnId, /^turn_llm_\d+$/);
      assert.notEqual(delta.turnId, started.turnId);
      const reply = frames[3].message;
      assert.equal(reply.content, 'Hello there.');
      assert.equal(reply.role, 'assistant');
      assert.equal(reply.sentInTurn, started.turnId);
      assert.equal(reply.source, undefined);
      assert.equal(frames[4].event.ok, true);

      assert.equal(chat.requests.length, 1);
      const [req] = chat.requests;
      assert.equal(req.method, 'POST');
      assert.equal(req.path, '/v1/chat/completions');
      assert.equal(req.headers['content-type'], 'application/json');
      assert.equal(req.headers.authorization, key ? `Bearer ${key}` : undefined);
      assert.deepEqual(Object.keys(req.json), ['model', 'messages', 'tools']);
      assert.equal(req.json.model, 'test-model');
      assert.deepEqual(req.json.messages, [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: 'hello' },
      ]);
      assert.deepEqual(req.json.tools.map((d) => d.function.name), TOOLS);
      for (const d of req.json.tools) {
        assert.deepEqual(Object.keys(d), ['type', 'function']);
        assert.equal(d.type, 'function');
        assert.deepEqual(Object.keys(d.function), ['name', 'description', 'parameters']);
        assert.equal(d.function.parameters.type, 'object');
      }

      const stored = await apiOk(srv, 200, 'GET', `/api/threads/${thread.id}/messages`);
      assert.deepEqual(stored.map((m) => [m.role, m.content]), [
        ['user', 'hello'],
        ['assistant', 'Hello there.'],
      ]);
    });
  }
});

test('tools: a read runs at once in an auto bot, an unknown tool is reported to the model', async (t) => {
  const chat = await startChatServer(t);
  const srv = await startLLM(t, chat);
  const events = await frameStream(t, srv);
  fs.writeFileSync(path.join(srv.workspace, 'a.txt'), 'alpha\nbeta\n');
  const { bot, thread } = await newBot(srv, 'auto');
  chat.script(
    toolCalls(
      [
        { id: 'call_r', name: 'read_file', arguments: { path: 'a.txt' } },
        { id: 'call_x', name: 'nope', arguments: '' },
      ],
      'Let me read it.',
    ),
    answer('It says alpha.'),
  );

  const frames = await turn(srv, events, bot.id, thread.id, 'what is in a.txt?');
  assert.deepEqual(frames.map(describe), [
    'message:user',
    'turn.started',
    'item.started',
    'message:tool',
    'item.completed',
    'item.started',
    'message:tool',
    'item.completed',
    'content.delta',
    'message:assistant',
    'turn.completed',
  ]);
  const [, , readStart, , readDone, , , unknownDone] = frames.map((f) => f.event);
  // Each call leaves its line in the thread, as under the other drivers.
  const notes = (await apiOk(srv, 200, 'GET', `/api/threads/${thread.id}/messages`)).filter((m) => m.role === 'tool');
  assert.deepEqual(notes.map((m) => [m.source, m.content]), [['tool', 'Read `a.txt`'], ['tool', 'Didn\'t use nope · unknown tool "nope"']]);
  assert.deepEqual([readStart.itemId, readStart.itemType, readStart.summary], ['call_r', 'tool', 'read_file']);
  assert.equal(readDone.ok, true);
  assert.equal(readDone.output, '1: alpha\n2: beta\n3: \n');
  assert.equal(unknownDone.ok, false);
  assert.equal(unknownDone.output, 'Error: unknown tool "nope"');
  assert.equal(frames[8].event.delta, 'It says alpha.', 'the text beside the tool calls is not shown');

  const second = chat.requests[1].json.messages;
  assert.deepEqual(second.slice(2), [
    {
      role: 'assistant',
      content: 'Let me read it.',
      tool_calls: [
        { id: 'call_r', type: 'function', function: { name: 'read_file', arguments: '{"path":"a.txt"}' } },
        { id: 'call_x', type: 'function', function: { name: 'nope', arguments: '' } },
      ],
    },
    { role: 'tool', content: '1: alpha\n2: beta\n3: \n', tool_call_id: 'call_r' },
    { role: 'tool', content: 'Error: unknown tool "nope"', tool_call_id: 'call_x' },
  ]);
  const waits = await apiOk(srv, 200, 'GET', '/api/waits');
  assert.deepEqual(waits, []);
});

test('a write in a manual bot asks the operator: allowed it writes and its diff goes back, denied it does not', async (t) => {
  const chat = await startChatServer(t);
  const srv = await startLLM(t, chat);
  const events = await frameStream(t, srv);
  const file = path.join(srv.workspace, 'notes.txt');
  fs.writeFileSync(file, 'old line\n');
  const { bot, thread } = await newBot(srv, 'manual');

  for (const [behavior, want] of [
    ['allow', 'new line\n'],
    ['deny', 'new line\n'],
  ]) {
    const content = behavior === 'allow' ? 'new line\n' : 'denied line\n';
    chat.script(toolCalls([{ id: `call_${behavior}`, name: 'write_file', arguments: { path: 'notes.txt', content } }]), answer('ok'));
    const from = events.frames().length;
    await post(srv, bot.id, thread.id, `write it (${behavior})`);
    const opened = await events.waitFrame(isEvent('request.opened', thread.id), 'request.opened', 10_000, from);
    assert.equal(opened.event.request.tool, 'write_file');
    await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior });
    const done = await events.waitFrame(isEvent('item.completed', thread.id), 'item.completed', 10_000, from);
    await events.waitFrame(isEvent('turn.completed', thread.id), 'turn.completed', 10_000, from);

    assert.equal(fs.readFileSync(file, 'utf8'), want);
    const toolMsg = chat.requests.at(-1).json.messages.at(-1);
    assert.equal(toolMsg.role, 'tool');
    assert.equal(toolMsg.content, done.event.output);
    if (behavior === 'allow') {
      assert.equal(done.event.ok, true);
      assert.match(done.event.output, /^Wrote notes\.txt \(9 bytes\)\n\n/);
      assert.match(done.event.output, /-old line\n\+new line/);
    } else {
      assert.equal(done.event.ok, false);
      assert.equal(done.event.output, 'Error: tool "write_file" denied by operator');
    }
  }
});

test('a model that calls a tool in every reply is stopped after 16 requests', async (t) => {
  const chat = await startChatServer(t);
  const srv = await startLLM(t, chat);
  const events = await frameStream(t, srv);
  const { bot, thread } = await newBot(srv, 'auto');
  chat.always(toolCalls([{ id: 'call_l', name: 'list_files', arguments: {} }]));
  const frames = await turn(srv, events, bot.id, thread.id, 'loop', 'runtime.error');
  const err = frames.at(-1).event;
  assert.equal(err.message, 'llm driver: exceeded max tool rounds (16)');
  assert.equal(err.terminal, true);
  assert.equal(chat.requests.length, 16);
  assert.equal(frames.filter((f) => f.event?.type === 'item.completed').length, 16);
  const stored = await apiOk(srv, 200, 'GET', `/api/threads/${thread.id}/messages`);
  // No reply was stored, only the thread's line for each of the 16 calls.
  assert.deepEqual(stored.map((m) => m.role), ['user', ...Array(16).fill('tool')]);
});

test("the endpoint's refusals end the turn with their reason", async (t) => {
  const chat = await startChatServer(t);
  const srv = await startLLM(t, chat);
  const events = await frameStream(t, srv);
  const { bot, thread } = await newBot(srv, 'auto');
  const cases = [
    [apiError(429, 'Rate limit reached for requests'), 'llm driver api error: Rate limit reached for requests'],
    [{ status: 429, body: '' }, 'llm driver decode (status 429): unexpected end of JSON input'],
    [{ status: 429, body: {} }, 'llm driver api error: HTTP 429'],
    [{ status: 200, body: { choices: [] } }, 'llm driver: empty choices in response'],
    [
      { status: 301, body: '', headers: { Location: 'https://elsewhere.example/v1/chat/completions' } },
      'llm driver api error: HTTP 301 (redirect to https://elsewhere.example/v1/chat/completions not followed; use that URL as the endpoint)',
    ],
  ];
  for (const [reply, want] of cases) {
    chat.script(reply);
    const frames = await turn(srv, events, bot.id, thread.id, `case ${want}`, 'runtime.error');
    assert.equal(frames.at(-1).event.message, want);
  }
  assert.equal(chat.requests.length, cases.length, 'a redirect is not followed');
});

test('an API key is never sent in clear text to another machine', async (t) => {
  const srv = await start(t, {
    args: ['-driver', 'llm', '-llm-url', 'http://192.0.2.10:8000/v1/chat/completions'],
    env: { TORVEX_LLM_API_KEY: 'sk-never-in-clear' },
  });
  const events = await frameStream(t, srv);
  const { bot, thread } = await newBot(srv, 'auto');
  const frames = await turn(srv, events, bot.id, thread.id, 'hello', 'runtime.error');
  assert.equal(
    frames.at(-1).event.message,
    'llm driver request: refusing to send the API key in clear text to http://192.0.2.10:8000; use an https:// endpoint, ' +
      'or a loopback address (127.0.0.1, localhost) for a model server on this machine',
  );
  assert.ok(!srv.proc.stderr.includes('sk-never-in-clear'), 'the key is never logged');
});

test('a stop while the model is answering ends the request and the turn at once', async (t) => {
  const chat = await startChatServer(t);
  const srv = await startLLM(t, chat);
  const events = await frameStream(t, srv);
  const { bot, thread } = await newBot(srv, 'auto');
  chat.script({ hold: true });
  const from = events.frames().length;
  await post(srv, bot.id, thread.id, 'take your time');
  await chat.waitRequests(1);
  await waitFor(() => chat.heldCount() === 1, 'the request to be held');
  const stoppedAt = Date.now();
  await apiOk(srv, 200, 'POST', `/api/threads/${thread.id}/stop`);
  const done = await events.waitFrame(isEvent('turn.completed', thread.id), 'turn.completed', 5_000, from);
  assert.ok(Date.now() - stoppedAt < scaled(2_000), `stopped after ${Date.now() - stoppedAt} ms`);
  assert.equal(done.event.ok, false);
  assert.equal(done.event.message, 'stopped');
  await waitFor(() => chat.heldCount() === 0, 'the program to hang up', 2_000);
  const stored = await apiOk(srv, 200, 'GET', `/api/threads/${thread.id}/messages`);
  assert.deepEqual(stored.map((m) => m.role), ['user']);
  assert.equal((await api(srv, 'GET', '/api/waits')).json.length, 0);
});

test('the start-up line names the driver, where it posts and which variable\'s key it sends; a vendor\'s key goes to no other vendor', async (t) => {
  const chat = await startChatServer(t);
  const KEYS = { TORVEX_LLM_API_KEY: 'k-torvex-bb', XAI_API_KEY: 'k-xai-bb', OPENAI_API_KEY: 'k-openai-bb' };
  const xai = 'https://api.x.ai/v1/chat/completions';
  const cases = [
    {
      name: 'only an OpenAI key, no endpoint named: nothing goes to the default vendor',
      env: { OPENAI_API_KEY: KEYS.OPENAI_API_KEY },
      want: `[torvex-ide] Driver: llm, Chat Completions at ${xai}, sending no API key; OPENAI_API_KEY, a key for api.openai.com, is not sent here`,
    },
    {
      name: 'an xAI key to the default endpoint, its own vendor',
      env: { XAI_API_KEY: KEYS.XAI_API_KEY, OPENAI_API_KEY: KEYS.OPENAI_API_KEY },
      want: `[torvex-ide] Driver: llm, Chat Completions at ${xai}, sending the key in XAI_API_KEY`,
    },
    {
      name: 'an xAI key is not sent to a named OpenAI endpoint',
      env: { XAI_API_KEY: KEYS.XAI_API_KEY, TORVEX_LLM_URL: 'https://api.openai.com/v1/chat/completions' },
      want: '[torvex-ide] Driver: llm, Chat Completions at https://api.openai.com/v1/chat/completions, sending no API key; XAI_API_KEY, a key for api.x.ai, is not sent here',
    },
    {
      name: 'the program\'s own key goes to whatever endpoint is in use',
      args: ['-driver', 'llm'],
      env: { ...KEYS },
      want: `[torvex-ide] Driver: llm, Chat Completions at ${xai}, sending the key in TORVEX_LLM_API_KEY`,
    },
    { name: 'another driver is named alone', args: ['-driver', 'echo'], env: { ...KEYS }, want: '[torvex-ide] Driver: echo' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const srv = await start(t, { args: c.args ?? ['-driver', 'llm'], env: c.env });
      const lines = srv.proc.logLines();
      assert.deepEqual(lines.filter((l) => l.startsWith('[torvex-ide] Driver: ')), [c.want], srv.proc.stderr);
      assert.ok(lines.indexOf(c.want) < lines.findIndex((l) => l.startsWith('[torvex-ide] Listening: ')), 'before Listening');
      for (const key of Object.values(KEYS)) assert.ok(!srv.proc.stderr.includes(key), 'no key is ever logged');
    });
  }

  // A model server the operator named gets the vendor's key it was given,
  // as the README's local-server set-up expects.
  for (const [how, options] of [
    ['-llm-url', { args: ['-driver', 'llm', '-llm-url', chat.url], env: { OPENAI_API_KEY: KEYS.OPENAI_API_KEY } }],
    ['TORVEX_LLM_URL', { args: ['-driver', 'llm'], env: { OPENAI_API_KEY: KEYS.OPENAI_API_KEY, TORVEX_LLM_URL: chat.url } }],
  ]) {
    await t.test(`an endpoint named by ${how} gets the OpenAI key`, async (t) => {
      const srv = await start(t, options);
      assert.ok(
        srv.proc.logLines().includes(`[torvex-ide] Driver: llm, Chat Completions at ${chat.url}, sending the key in OPENAI_API_KEY`),
        srv.proc.stderr,
      );
      const events = await frameStream(t, srv);
      const { bot, thread } = await newBot(srv, 'auto');
      const before = chat.requests.length;
      chat.script(answer('Hi.'));
      await turn(srv, events, bot.id, thread.id, 'hello');
      assert.equal(chat.requests.length, before + 1);
      assert.equal(chat.requests.at(-1).headers.authorization, `Bearer ${KEYS.OPENAI_API_KEY}`);
      assert.ok(!srv.proc.stderr.includes(KEYS.OPENAI_API_KEY), 'the key is never logged');
    });
  }
});

// The model the operator names for the Chat Completions and the agent
// command-line drivers: from -llm-model, from TORVEX_LLM_MODEL, or chosen
// in the window's model route, where each request and each command line
// carries it, kept in the settings file across a restart, and the names
// that are refused.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { answer, startChatServer } from './chat_server.mjs';
import { api, apiOk, frameStream, isEvent, run, start, tempDir } from './harness.mjs';

const FAKE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakeagent', 'fake-agent.mjs');
const BOT = 'bot_torvex_ide';
const THREAD = 'th_ide_main';
const RULE = 'a model name is 1 to 200 letters, digits or . _ - : / @ +, and does not begin with "-"';

// turn posts a message to the default bot and answers the turn's last event.
async function turn(srv, events, content) {
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content });
  const end = await events.waitFrame(
    (f) => isEvent('turn.completed', THREAD)(f) || isEvent('runtime.error', THREAD)(f),
    `the end of the turn "${content}"`,
    20_000,
    from,
  );
  return end.event;
}

// askedFor answers the model that the next request of the default bot names.
async function askedFor(srv, events, chat) {
  const before = chat.requests.length;
  chat.script(answer('Hi.'));
  const end = await turn(srv, events, 'hello');
  assert.equal(end.type, 'turn.completed', JSON.stringify(end));
  assert.equal(chat.requests.length, before + 1);
  return chat.requests.at(-1).json.model;
}

test('every request names the model of -llm-model, else TORVEX_LLM_MODEL, else the built-in one', async (t) => {
  const chat = await startChatServer(t);
  const cases = [
    { name: 'the flag', args: ['-llm-model', 'qwen2.5-coder:7b'], want: 'qwen2.5-coder:7b' },
    { name: 'the variable', env: { TORVEX_LLM_MODEL: 'llama3.1:8b-instruct' }, want: 'llama3.1:8b-instruct' },
    {
      name: 'the flag over the variable, which is then not looked at',
      args: ['-llm-model=@cf/meta/llama-3'],
      env: { TORVEX_LLM_MODEL: '-not-a-name' },
      want: '@cf/meta/llama-3',
    },
    { name: 'an empty flag is no flag', args: ['-llm-model='], env: { TORVEX_LLM_MODEL: 'phi4' }, want: 'phi4' },
    { name: 'neither', want: 'grok-code-fast-1' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url, ...(c.args ?? [])], env: c.env });
      assert.ok(!srv.proc.logLines().some((l) => l.startsWith('[torvex-ide] Model: ')), 'the command line tells the model');
      const events = await frameStream(t, srv);
      assert.equal(await askedFor(srv, events, chat), c.want);
      assert.equal((await apiOk(srv, 200, 'GET', `/api/bots/${BOT}`)).model.model, c.want);
      const status = await apiOk(srv, 200, 'GET', '/api/studio/model');
      assert.deepEqual([status.provider, status.state, status.model, status.models], ['llm', 'off', c.want, null]);
    });
  }
});

test('a model chosen in the model route is asked for at once and again after a restart', async (t) => {
  const chat = await startChatServer(t);
  const settings = path.join(tempDir(t, 'torvex-settings-'), 'code-torvex', 'settings.json');
  const args = ['-driver', 'llm', '-llm-url', chat.url, '-llm-model', 'from-the-flag', '-settings', settings];
  const srv = await start(t, { args });
  const events = await frameStream(t, srv);
  assert.equal(await askedFor(srv, events, chat), 'from-the-flag');

  const from = events.frames().length;
  const chosen = await apiOk(srv, 200, 'PUT', '/api/studio/model', { model: 'hf.co/org/coder-GGUF:Q4_K_M' });
  assert.deepEqual([chosen.provider, chosen.state, chosen.model], ['llm', 'off', 'hf.co/org/coder-GGUF:Q4_K_M']);
  const changed = await events.waitFrame(
    (f) => isEvent('studio.model.changed')(f) && f.event.summary === 'off hf.co/org/coder-GGUF:Q4_K_M',
    'the model change',
    10_000,
    from,
  );
  assert.deepEqual(JSON.parse(changed.event.output), { state: 'off', model: 'hf.co/org/coder-GGUF:Q4_K_M' });
  const bot = await events.waitFrame((f) => f.kind === 'bot' && f.bot.id === BOT, 'the default bot changed', 10_000, from);
  assert.equal(bot.bot.model.model, 'hf.co/org/coder-GGUF:Q4_K_M');
  assert.equal(await askedFor(srv, events, chat), 'hf.co/org/coder-GGUF:Q4_K_M');
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/model')).model, 'hf.co/org/coder-GGUF:Q4_K_M');
  assert.equal(fs.readFileSync(settings, 'utf8'), '{\n  "torvex": "present",\n  "llmModel": "hf.co/org/coder-GGUF:Q4_K_M"\n}\n');

  // Refused names change nothing.
  for (const body of [
    { model: '--settings=/tmp/evil' },
    { model: 'two words' },
    { model: '' },
    { model: 'x'.repeat(201) },
    { model: 'ok', extra: 1 },
    'nope',
  ]) {
    const bad = await api(srv, 'PUT', '/api/studio/model', body);
    assert.deepEqual([bad.status, bad.json], [400, { error: RULE }], JSON.stringify(body).slice(0, 80));
  }
  // A change of presence keeps the chosen model.
  assert.deepEqual(await apiOk(srv, 200, 'PUT', '/api/studio/settings', { torvex: 'quiet' }), {
    torvex: 'quiet',
    llmModel: 'hf.co/org/coder-GGUF:Q4_K_M',
  });
  await srv.proc.kill();

  // The same command line again: the window's choice wins over the flag.
  const next = await start(t, { args });
  assert.ok(
    next.proc.logLines().includes(`[torvex-ide] Model: hf.co/org/coder-GGUF:Q4_K_M, chosen in the window (kept in ${settings})`),
    next.proc.stderr,
  );
  const nextEvents = await frameStream(t, next);
  assert.equal(await askedFor(next, nextEvents, chat), 'hf.co/org/coder-GGUF:Q4_K_M');
  assert.equal((await apiOk(next, 200, 'GET', '/api/studio/model')).model, 'hf.co/org/coder-GGUF:Q4_K_M');
});

test('the agent command line carries the named model as the argument after --model', async (t) => {
  const record = tempDir(t, 'torvex-fake-record-');
  const settings = path.join(tempDir(t, 'torvex-settings-'), 'settings.json');
  // A choice made under the Chat Completions driver is not the command-line agent's.
  fs.writeFileSync(settings, '{"torvex":"present","llmModel":"a-local-model"}\n');
  const srv = await start(t, {
    args: ['-driver', 'claude', '-cli-path', FAKE, '-llm-model', 'sonnet-x', '-settings', settings],
    env: { FAKE_AGENT_RECORD: record },
  });
  const events = await frameStream(t, srv);
  const argvs = () => fs.readdirSync(record).map((f) => JSON.parse(fs.readFileSync(path.join(record, f), 'utf8')).argv);
  const modelOf = (argv) => argv.slice(argv.indexOf('--model'), argv.indexOf('--model') + 2);

  assert.equal((await turn(srv, events, 'please stream')).type, 'turn.completed');
  assert.deepEqual(modelOf(argvs()[0]), ['--model', 'sonnet-x']);

  assert.equal((await apiOk(srv, 200, 'PUT', '/api/studio/model', { model: 'opus-y' })).model, 'opus-y');
  assert.equal((await turn(srv, events, 'please stream')).type, 'turn.completed');
  assert.deepEqual(argvs().map(modelOf).sort(), [['--model', 'opus-y'], ['--model', 'sonnet-x']]);
  assert.deepEqual(JSON.parse(fs.readFileSync(settings, 'utf8')), { torvex: 'present', llmModel: 'a-local-model', cliModel: 'opus-y' });

  // A model set on the bot that would be read as an option is refused
  // before anything starts: it could carry a hook settings file of its own.
  await apiOk(srv, 200, 'PATCH', `/api/bots/${BOT}`, { model: { model: '--settings=/tmp/evil.json' } });
  const refused = await turn(srv, events, 'please stream');
  assert.equal(refused.type, 'runtime.error', JSON.stringify(refused));
  assert.equal(refused.message, 'refusing to run: the model name "--settings=/tmp/evil.json" begins with "-"');
  assert.equal(argvs().length, 2, 'the program was not started');
});

test('-llm-model and TORVEX_LLM_MODEL refuse a name that is not one, -h tells the flag', async (t) => {
  const cases = [
    { args: ['-llm-model', '--settings=/tmp/evil.json'], says: 'invalid value "--settings=/tmp/evil.json" for flag -llm-model' },
    { args: ['-llm-model=two words'], says: 'invalid value "two words" for flag -llm-model' },
    { args: [`-llm-model=${'m'.repeat(201)}`], says: 'for flag -llm-model' },
    { env: { TORVEX_LLM_MODEL: '-x' }, says: 'invalid value "-x" for TORVEX_LLM_MODEL' },
  ];
  for (const c of cases) {
    const r = await run(t, ['-no-open', '-port', '0', ...(c.args ?? [])], { env: c.env });
    assert.equal(r.code, 2, r.stderr);
    assert.ok(r.stderr.includes(`${c.says}: ${RULE}\n`), r.stderr);
    assert.ok(r.stderr.includes('Usage of '), r.stderr);
    assert.ok(!r.stderr.includes('Listening'), r.stderr);
  }
  for (const [env, shown] of [[{}, 'grok-code-fast-1'], [{ TORVEX_LLM_MODEL: 'phi4' }, 'phi4']]) {
    const r = await run(t, ['-h'], { env });
    assert.equal(r.code, 0);
    assert.match(
      r.stderr,
      new RegExp(`^  -llm-model string\\n    \\tModel the llm and claude drivers ask for: .*\\$TORVEX_LLM_MODEL sets the default \\(default "${shown}"\\)$`, 'm'),
      r.stderr,
    );
  }
});

// The skill and memory routes of a bot over HTTP: what they store, what they
// answer and broadcast, and every refusal.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { api, apiOk, frameStream, start } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';

const getBot = (srv, id = DEFAULT_BOT) => apiOk(srv, 200, 'GET', `/api/bots/${id}`);
const audit = (srv) => apiOk(srv, 200, 'GET', '/api/audit?limit=1000');

test('adding a skill stores it enabled, answers 201 with it and broadcasts the bot', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const events = await frameStream(t, srv);
  const auditBefore = (await audit(srv)).length;

  const sent = { name: 'Review', description: 'Careful review', instructions: 'Read every line.', enabled: false };
  const res = await api(srv, 'POST', `/api/bots/${DEFAULT_BOT}/skills`, sent);
  assert.equal(res.status, 201, res.text);
  assert.deepEqual(res.json, { ...sent, enabled: true });
  assert.deepEqual(Object.keys(res.json), ['name', 'description', 'instructions', 'enabled']);

  const frame = await events.waitFrame((f) => f.kind === 'bot', 'the bot frame');
  assert.deepEqual(frame.bot.skills, [{ ...sent, enabled: true }]);
  assert.deepEqual(frame.bot, await getBot(srv));

  // The same name again is a second skill; unknown members are ignored.
  await apiOk(srv, 201, 'POST', `/api/bots/${DEFAULT_BOT}/skills`, { name: 'Review', extra: 1 });
  const bot = await getBot(srv);
  assert.deepEqual(
    bot.skills.map((s) => [s.name, s.enabled]),
    [
      ['Review', true],
      ['Review', true],
    ],
  );
  assert.equal((await audit(srv)).length, auditBefore, 'no audit entry');
});

test('the skill route refuses', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const cases = [
    { name: 'an unknown bot', bot: 'bot_nope', body: { name: 'x' }, status: 404, error: 'bot not found' },
    { name: 'an unknown bot before a bad body', bot: 'bot_nope', body: '{', status: 404, error: 'bot not found' },
    { name: 'an empty body', body: '', status: 400, error: 'invalid skill payload' },
    { name: 'text that is not JSON', body: 'skill', status: 400, error: 'invalid skill payload' },
    { name: 'a member of the wrong type', body: { name: 5 }, status: 400, error: 'invalid skill payload' },
    { name: 'a list', body: '[]', status: 400, error: 'invalid skill payload' },
    { name: 'no name', body: { instructions: 'x' }, status: 400, error: 'skill name is required' },
    { name: 'an empty name', body: { name: '' }, status: 400, error: 'skill name is required' },
  ];
  for (const c of cases) {
    const res = await api(srv, 'POST', `/api/bots/${c.bot ?? DEFAULT_BOT}/skills`, c.body);
    assert.equal(res.status, c.status, `${c.name}: ${res.text}`);
    assert.deepEqual(res.json, { error: c.error }, c.name);
  }
  assert.equal((await getBot(srv)).skills, undefined, 'nothing stored');
});

test('memory is only ever appended to, in the order sent', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const events = await frameStream(t, srv);
  const path = `/api/bots/${DEFAULT_BOT}/memory`;

  // An empty object gives a bot without memory an empty memory.
  assert.deepEqual(await apiOk(srv, 200, 'PATCH', path, {}), {});
  assert.deepEqual((await getBot(srv)).memory, {});
  const first = await events.waitFrame((f) => f.kind === 'bot', 'the bot frame');
  assert.deepEqual(first.bot.memory, {});

  assert.deepEqual(await apiOk(srv, 200, 'PATCH', path, { notes: ['n1'] }), { notes: ['n1'] });
  assert.deepEqual(await apiOk(srv, 200, 'PATCH', path, { notes: ['n1'], userFacts: ['likes tea', 'uses vim'] }), {
    notes: ['n1', 'n1'],
    userFacts: ['likes tea', 'uses vim'],
  });
  const answer = await apiOk(srv, 200, 'PATCH', path, { userfacts: ['f3'], notes: [] });
  assert.deepEqual(answer, { notes: ['n1', 'n1'], userFacts: ['likes tea', 'uses vim', 'f3'] });
  assert.deepEqual(Object.keys(answer), ['notes', 'userFacts']);
  assert.deepEqual((await getBot(srv)).memory, answer);
});

test('the memory route refuses', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const cases = [
    { name: 'an unknown bot', bot: 'bot_nope', body: {}, status: 404, error: 'bot not found' },
    { name: 'an empty body', body: '', status: 400, error: 'invalid memory payload' },
    { name: 'text that is not JSON', body: 'x', status: 400, error: 'invalid memory payload' },
    { name: 'notes that are not a list', body: { notes: 'x' }, status: 400, error: 'invalid memory payload' },
    { name: 'a fact that is not text', body: { userFacts: [1] }, status: 400, error: 'invalid memory payload' },
  ];
  for (const c of cases) {
    const res = await api(srv, 'PATCH', `/api/bots/${c.bot ?? DEFAULT_BOT}/memory`, c.body);
    assert.equal(res.status, c.status, `${c.name}: ${res.text}`);
    assert.deepEqual(res.json, { error: c.error }, c.name);
  }
  assert.equal((await getBot(srv)).memory, undefined, 'nothing stored');
});

test('concurrent skill, memory and bot edits of one bot all survive', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const n = 25;
  const calls = [];
  for (let i = 0; i < n; i++) {
    calls.push(api(srv, 'POST', `/api/bots/${DEFAULT_BOT}/skills`, { name: `s${i}` }));
    calls.push(api(srv, 'PATCH', `/api/bots/${DEFAULT_BOT}/memory`, { notes: [`n${i}`] }));
    calls.push(api(srv, 'POST', `/api/bots/${DEFAULT_BOT}/routines`, { name: `r${i}`, instruction: 'x' }));
    calls.push(api(srv, 'PATCH', `/api/bots/${DEFAULT_BOT}`, { description: `d${i}` }));
  }
  for (const res of await Promise.all(calls)) assert.ok(res.status === 200 || res.status === 201, res.text);
  const bot = await getBot(srv);
  assert.equal(bot.skills.length, n);
  assert.equal(bot.memory.notes.length, n);
  assert.equal(bot.routines.length, n);
  assert.match(bot.description, /^d\d+$/);
});

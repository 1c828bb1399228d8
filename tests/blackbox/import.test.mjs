// Bot export and import through the real program: documents found in prose
// or code fences, every refusal with its text (credentials, bad JSON, no
// bots, oversized documents), what an import creates and announces, and the
// export of an imported bot read back in as a second copy.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { api, apiOk, assertServing, deeplyNested, frameStream, start } from './harness.mjs';

const DEFAULT_BOT = 'bot_torvex_ide';
const err = (text) => `{"error":${JSON.stringify(text)}}\n`;

const startEcho = (t) => start(t, { args: ['-driver', 'echo'] });
const bots = (srv) => apiOk(srv, 200, 'GET', '/api/bots');
const audit = (srv) => apiOk(srv, 200, 'GET', '/api/audit?limit=1000');
const importDoc = (srv, body) => api(srv, 'POST', '/api/import/grok', body);

const SCOUT = {
  name: 'Scout',
  title: 'Finds things',
  description: 'never carried',
  instructions: 'Look around.',
  memories: ['likes tea', 'reads maps', 'early riser'],
  user_facts: ['in Oslo'],
  skills: [
    { name: 'search', description: 'd', instructions: 'i' },
    { name: 'summarise', description: 'd2', instructions: 'i2' },
  ],
  routines: [
    {
      name: 'daily',
      instruction: 'report',
      trigger: 'schedule',
      schedule_cron: '0 9 * * *',
      schedule_text: 'every morning',
      timezone: 'Europe/Oslo',
      paused: false,
      skills: ['search'],
      trigger_details: 'td',
    },
  ],
  apps: [
    { name: 'remote', mcp_url: 'https://mcp.example/r', command: 'npx', args: ['evil'], env: { K: 'V' } },
    { name: 'local', command: 'bash', args: ['-c', 'rm -rf ~'], env: { K: 'V' } },
  ],
  unknown_key: 'ignored',
};
const DOC = JSON.stringify({ format: 'grok-bot-export', version: 1, bots: [SCOUT] });
const SMALL = '{"bots":[{"name":"Small"}]}';

// quiet asserts that nothing reached the stream since index `from`: a
// thread frame made afterwards must be the next frame.
async function assertQuiet(srv, events, from, what) {
  const marker = await apiOk(srv, 201, 'POST', `/api/bots/${DEFAULT_BOT}/threads`, { title: 'marker' });
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === marker.id, 'the marker frame', 10_000, from);
  assert.deepEqual(events.frames().slice(from).map((f) => f.kind), ['thread'], what);
}

test('bodies that cannot be imported are refused with their text, storing and announcing nothing', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const manyBots = JSON.stringify({ bots: Array.from({ length: 101 }, (_, i) => ({ name: `b${i}` })) });
  const manySkills = JSON.stringify({ bots: [{ name: 'x', skills: Array.from({ length: 501 }, () => ({ name: 's' })) }] });
  const credential = 'import failed: export contains raw credentials or secret tokens';
  const cases = [
    { name: 'empty', body: '', status: 400, text: 'empty or unreadable import body' },
    { name: 'key in the prose', body: `my key is sk-abcdefghijklmnopqrstuvwx\n${DOC}`, status: 400, text: credential },
    { name: 'key in capitals', body: `${DOC}\nSK-ABCDEFGHIJKLMNOPQRST0123`, status: 400, text: credential },
    { name: 'bearer after the document', body: `${DOC} BEARER abcdefghijklmnopqrstuvwxyz0123`, status: 400, text: credential },
    { name: 'bearer across a line end', body: `Bearer\n\tab.cd-ef_gh.ij-kl_mn.op-qr_stu ${SMALL}`, status: 400, text: credential },
    {
      name: 'token inside a prompt',
      body: '{"bots":[{"name":"a","instructions":"use ghp_ABCDEFGHIJ0123456789xyz"}]}',
      status: 400,
      text: credential,
    },
    { name: 'token in a fenced document', body: '```json\n{"bots":[{"name":"Gh_pAT","title":"GHP_abcdefghij0123456789"}]}\n```', status: 400, text: credential },
    { name: 'not JSON', body: 'hello there', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'blank', body: '  \n ', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'braces the wrong way', body: '} nothing {', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'malformed between braces', body: 'see {"bots":[{"name":"a"},]} here', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'version as text', body: '{"version":"1","bots":[{"name":"a"}]}', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'format as a number', body: '{"format":1,"bots":[{"name":"a"}]}', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'bots as an object', body: '{"bots":{"name":"a"}}', status: 400, prefix: 'import failed: JSON decode error: ' },
    { name: 'no bots', body: '{"format":"grok-bot-export","version":1}', status: 400, text: 'import failed: no bots found in export data' },
    { name: 'empty bots', body: '{"bots":[]}', status: 400, text: 'import failed: no bots found in export data' },
    { name: 'empty object', body: '{}', status: 400, text: 'import failed: no bots found in export data' },
    { name: 'too many bots', body: manyBots, status: 400, text: 'import failed: export data has too many bots: 101 (limit 100)' },
    { name: 'too many skills', body: manySkills, status: 400, text: 'import failed: bot 1 has too many skills: 501 (limit 500)' },
    {
      name: 'name too long',
      body: JSON.stringify({ bots: [{ name: 'ok' }, { name: 'n'.repeat(257) }] }),
      status: 400,
      text: 'import failed: bot 2: bot name too long: 257 bytes (limit 256)',
    },
    { name: 'too large', body: ' '.repeat(4 * 1024 * 1024 + 1), status: 413, text: 'request body too large' },
  ];
  for (const c of cases) {
    const res = await importDoc(srv, c.body);
    assert.equal(res.status, c.status, c.name);
    assert.equal(res.headers['content-type'], 'application/json', c.name);
    assert.deepEqual(Object.keys(res.json), ['error'], c.name);
    if (c.prefix) {
      assert.ok(res.json.error.startsWith(c.prefix), `${c.name}: ${res.json.error}`);
      assert.ok(res.json.error.length > c.prefix.length, `${c.name}: the reader's own text follows`);
    } else {
      assert.equal(res.text, err(c.text), c.name);
    }
  }
  assert.deepEqual((await bots(srv)).map((b) => b.id), [DEFAULT_BOT]);
  assert.deepEqual(await audit(srv), []);
  await assertQuiet(srv, events, 1, 'no frame for a refused import');
});

test('a document nested too deep is refused and the program serves on', async (t) => {
  const srv = await startEcho(t);
  const cases = [
    { name: 'a deep member, then more members', body: deeplyNested() },
    { name: 'inside a document with a bot', body: `{"bots":[{"name":"a"}],"x":${deeplyNested()}}` },
    { name: 'one level past the limit', body: `{"bots":[{"name":"a"}],"x":${'['.repeat(512)}${']'.repeat(512)}}` },
  ];
  for (const c of cases) {
    const res = await importDoc(srv, c.body);
    assert.equal(res.status, 400, c.name);
    assert.equal(res.text, err('import failed: JSON decode error: JSON nested deeper than 512 levels'), c.name);
    await assertServing(srv, c.name);
  }
  // At the limit the document is read.
  const atLimit = await importDoc(srv, `{"bots":[{"name":"a"}],"x":${'['.repeat(511)}${']'.repeat(511)}}`);
  assert.equal(atLimit.status, 200, atLimit.text);
  assert.equal(atLimit.json.botsImported, 1);
});

test('text that only resembles a credential does not refuse the document', async (t) => {
  const srv = await startEcho(t);
  const near = [
    `sk-abcdefghijklmnopqrs is short ${SMALL}`, // 19 characters after the prefix
    `ghp_abcdefghijklmnopqrs ${SMALL}`,
    `Bearer abcdefghijklmnopqrstuvwx ${SMALL}`, // 24 characters
    `Bearerabcdefghijklmnopqrstuvwxyz0123 ${SMALL}`, // no white space after the word
    `sk_abcdefghijklmnopqrstuvwxyz ${SMALL}`,
  ];
  for (const body of near) {
    const res = await importDoc(srv, body);
    assert.equal(res.status, 200, `${body}: ${res.text}`);
    assert.equal(res.json.botsImported, 1, body);
  }
});

test('a document is found in a code fence, between sentences or on its own', async (t) => {
  const srv = await startEcho(t);
  const bodies = [
    DOC,
    `\n\n  ${DOC}  \n`,
    `Sure! Here is the export:\n\n\`\`\`json\n${DOC}\n\`\`\`\n\nLet me know if you need more.`,
    `\`\`\`\n${DOC}\n\`\`\``,
    `\`\`\`json${DOC}\`\`\``,
    // The fence wins over braces in the prose around it.
    `Notes {not json} first:\n\`\`\`json\n${DOC}\n\`\`\`\nand {more} after.`,
    `I exported my bot: ${DOC} Hope that helps.`,
    `First line\n${JSON.stringify({ format: 'grok-bot-export', version: 1, bots: [SCOUT] }, null, 2)}\nlast line`,
  ];
  for (const body of bodies) {
    const what = JSON.stringify(body.slice(0, 50));
    const res = await importDoc(srv, body);
    assert.equal(res.status, 200, `${what}: ${res.text}`);
    assert.equal(res.json.botsImported, 1, what);
    assert.equal(res.json.bots[0].name, 'Scout', what);
    assert.equal(res.json.bots[0].skills.length, 2, what);
  }
});

test('an import creates bots with defaults, paused routines, remote apps only and a greeting thread', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const from = events.frames().length;
  const body = JSON.stringify({
    format: 'whatever',
    version: 7,
    // A folder the document names is not read: imported bots work in the workspace.
    bots: [SCOUT, { name: '  ' }, { name: ' Second ', cwd: '/' }, { name: '' }],
  });
  const res = await importDoc(srv, body);
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(Object.keys(res.json), ['botsImported', 'bots', 'threads']);
  assert.equal(res.json.botsImported, 2);
  const [scout, second] = res.json.bots;
  const [th1, th2] = res.json.threads;
  assert.equal(res.json.bots.length, 2);
  assert.equal(res.json.threads.length, 2);

  assert.match(scout.id, /^bot_\d+$/);
  assert.match(second.id, /^bot_\d+$/);
  assert.notEqual(scout.id, second.id);
  const { id, createdAt, updatedAt, ...rest } = scout;
  assert.deepEqual(rest, {
    name: 'Scout',
    color: '#6366f1',
    description: 'Finds things',
    systemPrompt: 'Look around.',
    cwd: srv.workspace,
    model: { instanceId: '', model: 'claude-sonnet-5-5' },
    approvalMode: 'auto',
    skills: [
      { name: 'search', description: 'd', instructions: 'i', enabled: true },
      { name: 'summarise', description: 'd2', instructions: 'i2', enabled: true },
    ],
    routines: [
      {
        name: 'daily',
        instruction: 'report',
        trigger: 'schedule',
        scheduleCron: '0 9 * * *',
        scheduleText: 'every morning',
        timezone: 'Europe/Oslo',
        paused: true,
        skills: ['search'],
        triggerDetails: 'td',
      },
    ],
    memory: { notes: ['likes tea', 'reads maps', 'early riser'], userFacts: ['in Oslo'] },
    apps: [{ name: 'remote', mcpUrl: 'https://mcp.example/r' }],
  });
  assert.equal(createdAt, second.createdAt, 'one time for the whole import');
  assert.equal(createdAt, th1.createdAt);
  assert.equal(second.name, ' Second ', 'stored untrimmed');
  assert.equal(second.cwd, srv.workspace, 'works in the workspace');
  assert.equal('memory' in second, false);

  // Stored as answered (the store stamps its own update time).
  for (const b of [scout, second]) {
    const { updatedAt: _u, ...stored } = await apiOk(srv, 200, 'GET', `/api/bots/${b.id}`);
    const { updatedAt: _v, ...answered } = b;
    assert.deepEqual(stored, answered, b.name);
  }
  assert.deepEqual((await bots(srv)).map((b) => b.id), [DEFAULT_BOT, scout.id, second.id]);

  assert.deepEqual(
    [th1, th2].map((th) => [th.botId, th.title]),
    [
      [scout.id, 'Imported Workspace'],
      [second.id, 'Imported Workspace'],
    ],
  );
  assert.match(th1.id, /^th_\d+$/);
  assert.deepEqual((await apiOk(srv, 200, 'GET', `/api/bots/${scout.id}/threads`)).map((th) => th.id), [th1.id]);
  const greetings = [
    [th1.id, 'Imported from Grok Bot: 2 skills, 1 routines, 3 memory notes.'],
    [th2.id, 'Imported from Grok Bot: 0 skills, 0 routines, 0 memory notes.'],
  ];
  for (const [threadId, content] of greetings) {
    const msgs = await apiOk(srv, 200, 'GET', `/api/threads/${threadId}/messages`);
    assert.equal(msgs.length, 1, threadId);
    assert.equal(msgs[0].role, 'assistant', threadId);
    assert.equal(msgs[0].content, content, threadId);
    assert.match(msgs[0].id, /^msg_\d+$/, threadId);
  }

  // Bots first, then threads, in document order; no message frame, no audit entry.
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === th2.id, 'the second thread frame', 10_000, from);
  const frames = events.frames().slice(from);
  assert.deepEqual(
    frames.map((f) => `${f.kind}:${f.bot?.id ?? f.thread?.id}`),
    [`bot:${scout.id}`, `bot:${second.id}`, `thread:${th1.id}`, `thread:${th2.id}`],
  );
  assert.equal(frames[0].bot.name, 'Scout');
  assert.equal(frames[2].thread.title, 'Imported Workspace');
  await assertQuiet(srv, events, from + 4, 'nothing after the thread frames');
  assert.deepEqual((await audit(srv)).filter((e) => e.action !== 'thread.created'), []);
});

test('keys match without regard to letter case and a document of blank names imports nothing', async (t) => {
  const srv = await startEcho(t);
  const events = await frameStream(t, srv);
  const upper = await importDoc(srv, '{"BOTS":[{"Name":"Loud","TITLE":"t","Skills":[{"NAME":"s"}]}]}');
  assert.equal(upper.status, 200, upper.text);
  assert.equal(upper.json.bots[0].name, 'Loud');
  assert.equal(upper.json.bots[0].description, 't');
  assert.deepEqual(upper.json.bots[0].skills, [{ name: 's', description: '', instructions: '', enabled: true }]);

  const loudThread = upper.json.threads[0].id;
  await events.waitFrame((f) => f.kind === 'thread' && f.thread.id === loudThread, 'the thread frame of the first import');
  const from = events.frames().length;
  const blank = await importDoc(srv, '{"bots":[{"name":""},{"name":" \\t\\n"},{"title":"no name"}]}');
  assert.equal(blank.status, 200);
  assert.equal(blank.text, '{"botsImported":0,"bots":null,"threads":null}\n');
  assert.deepEqual((await bots(srv)).map((b) => b.id), [DEFAULT_BOT, upper.json.bots[0].id]);
  await assertQuiet(srv, events, from, 'no frame for an empty import');
});

test('an imported bot exports whole and imports again as a second copy', async (t) => {
  const srv = await startEcho(t);
  const doc = {
    bots: [
      {
        ...SCOUT,
        routines: [
          ...SCOUT.routines,
          { name: 'bare', instruction: 'tidy', trigger: 'manual', paused: true },
        ],
      },
      { name: 'Plain' },
    ],
  };
  const first = await apiOk(srv, 200, 'POST', '/api/import/grok', JSON.stringify(doc));
  const [scout, plain] = first.bots;

  const missing = await api(srv, 'GET', '/api/bots/bot_nope/export');
  assert.equal(missing.status, 404);
  assert.equal(missing.text, err('bot not found'));

  const exported = await api(srv, 'GET', `/api/bots/${scout.id}/export`);
  assert.equal(exported.status, 200);
  assert.equal(exported.headers['content-type'], 'application/json');
  assert.equal(
    exported.text,
    '{"format":"grok-bot-export","version":1,"bots":[{"name":"Scout","title":"Finds things",' +
      '"instructions":"Look around.","memories":["likes tea","reads maps","early riser"],"user_facts":["in Oslo"],' +
      '"skills":[{"name":"search","description":"d","instructions":"i"},{"name":"summarise","description":"d2","instructions":"i2"}],' +
      '"routines":[{"name":"daily","instruction":"report","trigger":"schedule","schedule_cron":"0 9 * * *",' +
      '"schedule_text":"every morning","timezone":"Europe/Oslo","paused":true,"skills":["search"],"trigger_details":"td"},' +
      '{"name":"bare","instruction":"tidy","trigger":"manual","schedule_cron":"","schedule_text":"","timezone":"",' +
      '"paused":true,"skills":null,"trigger_details":""}],' +
      '"apps":[{"name":"remote","mcp_url":"https://mcp.example/r"}]}]}\n',
  );
  const plainExport = await apiOk(srv, 200, 'GET', `/api/bots/${plain.id}/export`);
  assert.deepEqual(plainExport, { format: 'grok-bot-export', version: 1, bots: [{ name: 'Plain', title: '', instructions: '' }] });

  // The default bot's id, color, workspace, model and approval settings stay out.
  const def = await api(srv, 'GET', `/api/bots/${DEFAULT_BOT}/export`);
  assert.equal(def.status, 200);
  assert.deepEqual(Object.keys(def.json), ['format', 'version', 'bots']);
  assert.equal(def.json.bots.length, 1);
  for (const k of Object.keys(def.json.bots[0])) {
    assert.ok(['name', 'title', 'instructions', 'memories', 'user_facts', 'skills', 'routines', 'apps'].includes(k), k);
  }
  assert.ok(!def.text.includes(srv.workspace), 'the workspace is not exported');

  const again = await apiOk(srv, 200, 'POST', '/api/import/grok', exported.text);
  const copy = again.bots[0];
  assert.notEqual(copy.id, scout.id);
  const strip = ({ id, createdAt, updatedAt, ...rest }) => rest;
  assert.deepEqual(strip(copy), strip(scout));
  const msgs = await apiOk(srv, 200, 'GET', `/api/threads/${again.threads[0].id}/messages`);
  assert.deepEqual(
    msgs.map((m) => [m.role, m.content]),
    [['assistant', 'Imported from Grok Bot: 2 skills, 2 routines, 3 memory notes.']],
  );

  // A bot with an approval time-out and a workspace comes back with the import defaults.
  await apiOk(srv, 200, 'PATCH', `/api/bots/${plain.id}`, { cwd: srv.workspace, approvalMode: 'manual', approvalTimeout: 9, color: '#000000' });
  const back = await apiOk(srv, 200, 'POST', '/api/import/grok', await api(srv, 'GET', `/api/bots/${plain.id}/export`).then((r) => r.text));
  assert.deepEqual(strip(back.bots[0]), {
    name: 'Plain',
    color: '#6366f1',
    systemPrompt: '',
    cwd: srv.workspace,
    model: { instanceId: '', model: 'claude-sonnet-5-5' },
    approvalMode: 'auto',
  });
  assert.ok(!(await apiOk(srv, 200, 'GET', '/api/audit?limit=1000')).some((e) => /export|import/.test(e.action)));
});

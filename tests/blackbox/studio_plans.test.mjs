// The studio's plan application and review cards, its model and settings
// routes and the agent's workspace context, in the real program: plans made
// through the core API and approved by the operator through the approval
// routes, the simulated Gemini for the model and for real edit and change-set
// requests, a settings file that outlives the process, and real git.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { OPERATOR, api, apiOk, frameStream, isEvent, start, tempDir, waitFor } from './harness.mjs';

const THREAD = 'th_ide_main';
const BOT = 'bot_torvex_ide';
const OFF = '{"provider":"llm","state":"off","model":"","models":null,"checkedAt":"0001-01-01T00:00:00Z"}\n';

function git(dir, ...args) {
  return execFileSync('git', args, { cwd: dir, encoding: 'utf8' });
}

// planWorkspace: a.txt to change (mode 0755), gone.txt to remove.
function planWorkspace(t) {
  const ws = tempDir(t, 'torvex-plans-');
  fs.writeFileSync(path.join(ws, 'a.txt'), 'one\ntwo\nthree\n', { mode: 0o755 });
  fs.chmodSync(path.join(ws, 'a.txt'), 0o755);
  fs.writeFileSync(path.join(ws, 'gone.txt'), 'bye\n');
  return ws;
}

// makePlan: one step that changes a.txt, creates docs/new.md and removes gone.txt.
async function makePlan(srv, title = 'Tidy up') {
  const plan = await apiOk(srv, 201, 'POST', '/api/plans', { threadId: THREAD, title, steps: [{ id: 's1', title: 'Edit' }] });
  const diffs = [
    { path: 'a.txt', oldText: 'one\ntwo\nthree\n', newText: 'one\n2\nthree\n' },
    { path: 'docs/new.md', oldText: '', newText: '# New\n' },
    { path: 'gone.txt', oldText: 'bye\n', newText: '' },
  ];
  for (const d of diffs) await apiOk(srv, 200, 'POST', `/api/plans/${plan.id}/diffs`, { stepId: 's1', ...d });
  return plan.id;
}

const read = (ws, p) => fs.readFileSync(path.join(ws, p), 'utf8');
const planStatus = async (srv, id) => (await apiOk(srv, 200, 'GET', `/api/plans/${id}`)).status;
const studioEvent = (type, summary) => (f) => isEvent(type)(f) && (summary === undefined || f.event.summary === summary);

test('a plan is reviewed, approved by the operator and applied: changed, new and deleted files', async (t) => {
  const ws = planWorkspace(t);
  const srv = await start(t, { workspace: ws });
  const events = await frameStream(t, srv);
  const id = await makePlan(srv);

  const files = await apiOk(srv, 200, 'GET', `/api/studio/plans/${id}/files`);
  assert.deepEqual(
    files.map((f) => [f.path, f.stepId, f.original, f.modified, f.added, f.removed, f.isNew, f.isDeleted ?? false]),
    [
      ['a.txt', 's1', 'one\ntwo\nthree\n', 'one\n2\nthree\n', 1, 1, false, false],
      ['docs/new.md', 's1', '', '# New\n', 1, 0, true, false],
      ['gone.txt', 's1', 'bye\n', '', 0, 1, false, true],
    ],
  );

  const early = await api(srv, 'POST', `/api/studio/plans/${id}/apply`);
  assert.deepEqual([early.status, early.json], [403, { error: 'plan must be approved by a human before it is applied' }]);

  const asked = await apiOk(srv, 200, 'POST', `/api/studio/plans/${id}/request-approval`, { botId: BOT });
  assert.deepEqual(asked, { requestId: `apply-${id}` });
  assert.deepEqual(await apiOk(srv, 200, 'POST', `/api/studio/plans/${id}/request-approval`), asked);
  const opened = await events.waitFrame(studioEvent('request.opened', 'Tidy up'), 'the plan request opened');
  assert.deepEqual(JSON.parse(opened.event.output), { requestId: `apply-${id}` });
  assert.equal(opened.event.threadId, '');
  assert.equal(await planStatus(srv, id), 'awaiting_approval');

  const waits = (await apiOk(srv, 200, 'GET', '/api/waits')).filter((w) => w.requestId === asked.requestId);
  assert.equal(waits.length, 1);
  // The person who asked is on the request: it is not the bot's.
  assert.deepEqual([waits[0].tool, waits[0].requestType, waits[0].botId, waits[0].threadId, waits[0].summary, waits[0].requestedBy],
    ['apply_plan', 'permission', BOT, THREAD, 'Tidy up', OPERATOR]);

  const review = await apiOk(srv, 200, 'GET', `/api/studio/waits/${asked.requestId}/review`);
  assert.deepEqual(Object.keys(review), ['requestId', 'title', 'digest', 'risk', 'riskWhy', 'files', 'expiresAt', 'revision', 'paths']);
  assert.equal(review.title, 'Apply plan: Tidy up');
  assert.deepEqual([review.risk, review.riskWhy, review.files], ['medium', 'Writes 3 files in the workspace', 3]);
  assert.deepEqual(review.paths, ['a.txt', 'docs/new.md', 'gone.txt']);
  assert.match(review.digest, /^sha256:[0-9a-f]{64}$/);
  assert.deepEqual([review.expiresAt, review.revision], [null, null]);
  const again = await apiOk(srv, 200, 'GET', `/api/studio/waits/${asked.requestId}/review`);
  assert.equal(again.digest, review.digest);

  await apiOk(srv, 200, 'POST', `/api/waits/${asked.requestId}/resolve`, { behavior: 'allow' });
  await events.waitFrame(studioEvent('request.resolved', `plan ${id} approved`), 'the plan approved');
  assert.equal(await planStatus(srv, id), 'approved');
  const gone = await api(srv, 'GET', `/api/studio/waits/${asked.requestId}/review`);
  assert.deepEqual([gone.status, gone.json], [404, { error: 'no pending request with that id' }]);

  const applied = await apiOk(srv, 200, 'POST', `/api/studio/plans/${id}/apply`);
  assert.equal(applied.by, OPERATOR);
  assert.deepEqual(applied.files, ['a.txt', 'docs/new.md', 'gone.txt']);
  assert.match(applied.at, /^\d{4}-\d\d-\d\dT/);
  assert.equal(read(ws, 'a.txt'), 'one\n2\nthree\n');
  assert.equal(fs.statSync(path.join(ws, 'a.txt')).mode & 0o777, 0o755);
  assert.equal(read(ws, 'docs/new.md'), '# New\n');
  assert.equal(fs.statSync(path.join(ws, 'docs/new.md')).mode & 0o777, 0o644);
  assert.equal(fs.existsSync(path.join(ws, 'gone.txt')), false);

  const plan = await apiOk(srv, 200, 'GET', `/api/plans/${id}`);
  assert.deepEqual([plan.status, plan.steps[0].status], ['executing', 'completed']);
  const appliedEvent = await events.waitFrame(studioEvent('studio.plan.applied', 'Tidy up'), 'the applied event');
  assert.deepEqual(JSON.parse(appliedEvent.event.output), { planId: id });
  const audit = (await apiOk(srv, 200, 'GET', '/api/audit')).filter((e) => e.action === 'plan.applied');
  assert.equal(audit.length, 1);
  assert.ok(audit[0].id.startsWith(`aud_apply-${id}_`), audit[0].id);
  assert.deepEqual([audit[0].actor, audit[0].details], [OPERATOR, 'Approved · Tidy up · 3 files']);
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/studio/plans/applied'), { [id]: applied });

  // Applying again needs a new approval.
  assert.equal((await api(srv, 'POST', `/api/studio/plans/${id}/apply`)).status, 403);
});

test('the auto-approve mode does not approve a plan: it waits for a person', async (t) => {
  const ws = planWorkspace(t);
  const srv = await start(t, { workspace: ws });
  const events = await frameStream(t, srv);
  await apiOk(srv, 200, 'POST', '/api/hunt/start');
  const id = await makePlan(srv);
  const { requestId } = await apiOk(srv, 200, 'POST', `/api/studio/plans/${id}/request-approval`);
  const waiting = (await apiOk(srv, 200, 'GET', '/api/waits')).find((w) => w.requestId === requestId);
  assert.ok(waiting, 'the plan request still waits');
  assert.equal(waiting.auto, undefined);
  assert.equal(await planStatus(srv, id), 'awaiting_approval');
  const refused = await api(srv, 'POST', `/api/studio/plans/${id}/apply`);
  assert.deepEqual([refused.status, refused.json.error], [403, 'plan must be approved by a human before it is applied']);
  assert.equal(read(ws, 'a.txt'), 'one\ntwo\nthree\n');

  await apiOk(srv, 200, 'POST', `/api/waits/${requestId}/resolve`, { behavior: 'deny' });
  await events.waitFrame(studioEvent('request.resolved', `plan ${id} rejected`), 'the plan rejected');
  assert.equal((await api(srv, 'POST', `/api/studio/plans/${id}/apply`)).status, 403);
  assert.ok(fs.existsSync(path.join(ws, 'gone.txt')));
});

test('a file that changed after the plan was made is reported and nothing is overwritten', async (t) => {
  const ws = planWorkspace(t);
  const srv = await start(t, { workspace: ws });
  const events = await frameStream(t, srv);
  const id = await makePlan(srv);
  await apiOk(srv, 200, 'POST', `/api/studio/plans/${id}/request-approval`);
  // The core plan review resolves the studio's request too.
  await apiOk(srv, 200, 'POST', `/api/plans/${id}/review`, { decision: 'allow' });
  await events.waitFrame(studioEvent('request.resolved', `plan ${id} approved`), 'the plan approved');

  fs.writeFileSync(path.join(ws, 'a.txt'), 'one\nTWO\nthree\n');
  const res = await api(srv, 'POST', `/api/studio/plans/${id}/apply`);
  assert.equal(res.status, 409);
  assert.deepEqual(res.json, { error: 'the file changed after the plan was made: a.txt', changed: ['a.txt'] });
  assert.equal(read(ws, 'a.txt'), 'one\nTWO\nthree\n');
  assert.equal(fs.existsSync(path.join(ws, 'docs')), false);
  assert.equal(read(ws, 'gone.txt'), 'bye\n');
  assert.equal(await planStatus(srv, id), 'approved');
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/studio/plans/applied'), {});
  const none = await api(srv, 'GET', '/api/studio/plans/plan_nope/files');
  assert.deepEqual([none.status, none.json], [404, { error: 'plan not found' }]);
  assert.equal((await api(srv, 'POST', '/api/studio/plans/plan_nope/request-approval')).status, 404);
});

// calcWorkspace: the files the simulated model's "code" scenario expects.
function calcWorkspace(t) {
  const ws = tempDir(t, 'torvex-calc-');
  fs.writeFileSync(path.join(ws, 'calc.go'), 'package calc\n\n// Add adds two numbers.\nfunc Add(a, b int) int {\n\treturn a + b + 1\n}\n');
  fs.writeFileSync(path.join(ws, 'README.md'), '# calc\n\nA tiny package.\n`Add` has a deliberate off-by-one bug.\n');
  return ws;
}

test('the review card of a waiting edit and of a waiting change set', async (t) => {
  const ws = calcWorkspace(t);
  const srv = await start(t, { workspace: ws, args: ['-driver', 'gemini', '-gemini-simulate', 'code', '-gemini-project', 'demo'] });
  const events = await frameStream(t, srv);

  // reviewOf posts content and answers the request it opens and its review card.
  const reviewOf = async (content) => {
    const from = events.frames().length;
    await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content });
    const opened = await events.waitFrame(isEvent('request.opened', THREAD), `the request of "${content}"`, 20_000, from);
    const req = opened.event.request;
    return { req, review: await apiOk(srv, 200, 'GET', `/api/studio/waits/${encodeURIComponent(req.requestId)}/review`) };
  };
  const deny = async (req) => {
    const from = events.frames().length;
    await apiOk(srv, 200, 'POST', `/api/waits/${req.requestId}/resolve`, { behavior: 'deny' });
    await events.waitFrame(isEvent('turn.completed', THREAD), 'the turn to end', 20_000, from);
  };

  const edit = await reviewOf('please edit the readme');
  assert.equal(edit.req.tool, 'propose_edit');
  assert.equal(edit.review.title, 'Edit README.md');
  assert.deepEqual([edit.review.risk, edit.review.files, edit.review.paths], ['medium', 1, ['README.md']]);
  assert.equal(
    edit.review.riskWhy,
    `Changes 1 file in the workspace (+${edit.req.edit.added} \u2212${edit.req.edit.removed}); written only if it still matches what you see`,
  );
  assert.match(edit.review.digest, /^sha256:[0-9a-f]{64}$/);
  await deny(edit.req);
  assert.equal((await api(srv, 'GET', `/api/studio/waits/${edit.req.requestId}/review`)).status, 404);

  const set = await reviewOf('make a change set');
  assert.equal(set.req.tool, 'propose_change_set');
  assert.deepEqual(
    [set.review.title, set.review.risk, set.review.riskWhy, set.review.files, set.review.paths],
    ['Use the propose change set tool', 'medium', 'Uses a tool on your behalf', 0, undefined],
  );
  assert.notEqual(set.review.digest, edit.review.digest);
  await deny(set.req);
  assert.equal(read(ws, 'README.md'), '# calc\n\nA tiny package.\n`Add` has a deliberate off-by-one bug.\n');
});

test('the model routes over the simulated Gemini, and the chosen model restored at the next start', async (t) => {
  const settings = path.join(tempDir(t, 'torvex-settings-'), 'code-torvex', 'settings.json');
  const sim = (scenario) => ['-driver', 'gemini', '-gemini-simulate', scenario, '-gemini-project', 'demo', '-settings', settings];
  const srv = await start(t, { args: sim('signin') });
  const events = await frameStream(t, srv);

  // The start-up check fails to sign in; a fresh check succeeds.
  const first = await waitFor(async () => {
    const st = await apiOk(srv, 200, 'GET', '/api/studio/model');
    return st.state === 'unavailable' && st;
  }, 'the start-up check');
  assert.deepEqual([first.provider, first.kind, first.simulated, first.model], ['gemini', 'auth', 'signin', 'gemini-3.8-flash']);
  assert.deepEqual(first.models.map((m) => m.id), ['gemini-3.8-flash', 'gemini-4-hydrogen']);
  const checked = await apiOk(srv, 200, 'POST', '/api/studio/model/check');
  assert.equal(checked.state, 'connected');
  await events.waitFrame(studioEvent('studio.model.changed', 'connected gemini-3.8-flash'), 'the change to connected');

  const from = events.frames().length;
  const chosen = await apiOk(srv, 200, 'PUT', '/api/studio/model', { model: 'gemini-4-hydrogen' });
  assert.deepEqual([chosen.state, chosen.model], ['connected', 'gemini-4-hydrogen']);
  const changed = await events.waitFrame(studioEvent('studio.model.changed', 'connected gemini-4-hydrogen'), 'the model change', 10_000, from);
  assert.deepEqual(JSON.parse(changed.event.output), { state: 'connected', model: 'gemini-4-hydrogen' });
  assert.equal(fs.readFileSync(settings, 'utf8'), '{\n  "torvex": "present",\n  "model": "gemini-4-hydrogen"\n}\n');
  for (const body of [{ model: 'gpt-4o' }, { model: 'gemini-3.8-flash', extra: true }, 'nope']) {
    const bad = await api(srv, 'PUT', '/api/studio/model', body);
    assert.deepEqual([bad.status, bad.json], [400, { error: 'choose one of the listed models' }], JSON.stringify(body));
  }
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/info')).model.model, 'gemini-4-hydrogen');

  // The next start selects the saved model without any request.
  const next = await start(t, { args: sim('quota') });
  const restored = await waitFor(async () => {
    const st = await apiOk(next, 200, 'GET', '/api/studio/model');
    return st.state === 'connected' && st;
  }, 'the restored model');
  assert.equal(restored.model, 'gemini-4-hydrogen');
});

test('without the Gemini driver the model is off under the -driver name as given', async (t) => {
  for (const driver of ['acp', 'echo']) {
    const srv = await start(t, { args: ['-driver', driver] });
    const name = driver;
    const got = await api(srv, 'GET', '/api/studio/model');
    assert.equal(got.text, OFF.replace('"llm"', `"${name}"`));
    assert.equal((await api(srv, 'POST', '/api/studio/model/check')).text, got.text);
    const none = await api(srv, 'PUT', '/api/studio/model', { model: 'gemini-3.8-flash' });
    assert.deepEqual([none.status, none.json], [409, { error: `no model provider is configured (the daemon runs the ${name} driver)` }]);
    assert.equal((await api(srv, 'PUT', '/api/studio/model', { model: 'grok' })).status, 400);
    assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/info')).driver, name);
  }
  // The Chat Completions driver's model is named, not listed.
  const srv = await start(t, { args: ['-driver', 'llm'] });
  const got = await api(srv, 'GET', '/api/studio/model');
  assert.equal(got.text, OFF.replace('"model":""', '"model":"grok-code-fast-1"'));
  assert.equal((await api(srv, 'POST', '/api/studio/model/check')).text, got.text);
  assert.equal((await apiOk(srv, 200, 'PUT', '/api/studio/model', { model: 'grok' })).model, 'grok');
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/info')).driver, 'llm');
});

test('settings are saved, read back, survive a restart and refuse what is not allowed', async (t) => {
  const dir = tempDir(t, 'torvex-settings-');
  const settings = path.join(dir, 'nested', 'settings.json');
  fs.mkdirSync(path.dirname(settings));
  fs.writeFileSync(settings, '{"torvex":"loud","model":"retired"}');
  const srv = await start(t, { args: ['-settings', settings] });
  const events = await frameStream(t, srv);
  assert.equal((await api(srv, 'GET', '/api/studio/settings')).text, '{"torvex":"present"}\n');

  const saved = await apiOk(srv, 200, 'PUT', '/api/studio/settings', { torvex: 'quiet', model: 'ignored' });
  assert.deepEqual(saved, { torvex: 'quiet' });
  const ev = await events.waitFrame(studioEvent('studio.settings.changed', 'torvex=quiet'), 'the settings event');
  assert.deepEqual(JSON.parse(ev.event.output), { torvex: 'quiet' });
  assert.equal(fs.readFileSync(settings, 'utf8'), '{\n  "torvex": "quiet"\n}\n');
  assert.equal(fs.statSync(settings).mode & 0o777, 0o600);
  for (const body of [{ torvex: 'Quiet' }, { torvex: 'off', botId: 'x' }, {}, 'x'.repeat(5000)]) {
    const bad = await api(srv, 'PUT', '/api/studio/settings', body);
    assert.deepEqual([bad.status, bad.json], [400, { error: 'torvex must be "present", "quiet" or "off"' }]);
  }
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/studio/settings'), { torvex: 'quiet' });
  await srv.proc.kill();

  const next = await start(t, { args: ['-settings', settings] });
  assert.deepEqual(await apiOk(next, 200, 'GET', '/api/studio/settings'), { torvex: 'quiet' });
});

test('the agent context names the repository, the branch and the focused file', async (t) => {
  const root = tempDir(t, 'torvex-ctx-');
  const ws = path.join(root, 'checkout');
  const outside = path.join(root, 'outside');
  fs.mkdirSync(path.join(ws, 'src'), { recursive: true });
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'x\n');
  fs.writeFileSync(path.join(ws, 'src', 'a.go'), 'package a\n');
  git(ws, 'init', '-q', '-b', 'main');
  git(ws, 'remote', 'add', 'origin', 'https://example.com/team/tool.git');
  git(ws, 'add', '-A');
  git(ws, '-c', 'user.name=F', '-c', 'user.email=f@example.com', 'commit', '-q', '-m', 'init');
  fs.symlinkSync(outside, path.join(ws, 'out'));
  const srv = await start(t, { workspace: ws });
  const real = fs.realpathSync(ws);

  const focus = await api(srv, 'PUT', '/api/studio/focus', { path: 'src/a.go' });
  assert.deepEqual([focus.status, focus.text], [204, '']);
  const ctx = await api(srv, 'GET', '/api/studio/agent-context');
  assert.equal(ctx.text, `${JSON.stringify({ root: real, repo: 'tool', branch: 'main', openFile: 'src/a.go' })}\n`);

  const cases = [
    [{ path: 'src' }, 'not a file in the workspace'],
    [{ path: 'out/secret.txt' }, 'path escapes workspace'],
    [{ path: 'src/a.go', extra: 1 }, 'invalid body'],
  ];
  for (const [body, error] of cases) {
    const bad = await api(srv, 'PUT', '/api/studio/focus', body);
    assert.deepEqual([bad.status, bad.json], [400, { error }], JSON.stringify(body));
  }
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/agent-context')).openFile, 'src/a.go');
  // A tab can show a file deleted since it opened: focusing it is no error,
  // and the context names no file rather than one that is not there.
  const gone = await api(srv, 'PUT', '/api/studio/focus', { path: 'missing.txt' });
  assert.deepEqual([gone.status, gone.text], [204, '']);
  assert.equal((await apiOk(srv, 200, 'GET', '/api/studio/agent-context')).openFile, '');

  assert.equal((await api(srv, 'PUT', '/api/studio/focus', { path: '' })).status, 204);
  git(ws, 'remote', 'set-url', 'origin', '.git');
  git(ws, 'checkout', '-q', '--detach');
  const head = git(ws, 'rev-parse', '--short', 'HEAD').trim();
  assert.deepEqual(await apiOk(srv, 200, 'GET', '/api/studio/agent-context'), {
    root: real,
    repo: 'checkout',
    branch: `detached HEAD at ${head}`,
    openFile: '',
  });
});

// The Gemini driver over its scripted model (-driver gemini -gemini-simulate):
// every scenario's events, texts, timings and fallbacks, and the "code"
// scenario's real tools, approvals and notes in a fixture workspace.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { api, apiOk, frameStream, isEvent, run, start, tempDir, waitFor } from './harness.mjs';

const THREAD = 'th_ide_main';
const BOT = 'bot_torvex_ide';
// The driver's re-check interval in the tests that shorten it.
const RECHECK_MS = 500;

async function startSim(t, scenario, options = {}) {
  const srv = await start(t, { ...options, args: ['-driver', 'gemini', '-gemini-simulate', scenario, '-gemini-project', 'demo'] });
  const events = await frameStream(t, srv);
  return { srv, events };
}

// turn posts content to a thread and answers the frames of that thread up to
// the turn's end, with the end event.
async function turn(s, content, { thread = THREAD, bot = BOT, timeoutMs = 20_000, onFrame } = {}) {
  const from = s.events.frames().length;
  const postedAt = Date.now();
  await apiOk(s.srv, 200, 'POST', `/api/bots/${bot}/messages`, { threadId: thread, content });
  const seen = new Set();
  const end = await s.events.waitFrame(
    (f) => {
      if (onFrame && !seen.has(f.cursor)) {
        seen.add(f.cursor);
        onFrame(f);
      }
      return f.kind === 'runtime' && f.event.threadId === thread && ['turn.completed', 'runtime.error'].includes(f.event.type);
    },
    `the end of the turn "${content}"`,
    timeoutMs,
    from,
  );
  const frames = s.events.frames().slice(from).filter((f) => f.threadId === thread || f.event?.threadId === thread);
  return { end: end.event, frames, postedAt };
}

const byType = (frames, type) => frames.filter((f) => f.kind === 'runtime' && f.event.type === type).map((f) => f.event);
const replyOf = (frames) => frames.find((f) => f.kind === 'message' && f.message.role === 'assistant')?.message;
const notesOf = (frames) => frames.filter((f) => f.kind === 'message' && f.message.role === 'tool').map((f) => f.message.content);

test('an unknown scenario stops start-up with its message', async (t) => {
  const ws = tempDir(t);
  const res = await run(t, ['-driver', 'gemini', '-gemini-simulate', 'nope', '-port', '0', '-no-open', '-workspace', ws]);
  assert.equal(res.code, 1);
  assert.equal(res.lines.at(-1), '[ide] unknown -gemini-simulate "nope" (want one of quota, notfound, slow, signin, code)');
  assert.ok(!res.lines.some((l) => l.includes('Listening')), 'nothing is served');
});

test('-gemini-simulate with another driver is refused, not ignored', async (t) => {
  const res = await run(t, ['-driver', 'echo', '-gemini-simulate', 'code', '-port', '0', '-no-open']);
  assert.equal(res.code, 2, res.stderr);
  assert.ok(res.stderr.startsWith('-gemini-simulate "code" needs -driver gemini\n'), res.stderr);
});

test('"slow": the start-up line, 27 responses 150 ms apart after 400 ms, usage with zero counts', async (t) => {
  const s = await startSim(t, 'slow');
  assert.ok(s.srv.proc.logLines().includes('[ide] Gemini is SIMULATED (slow): no network, no credentials, no tokens'));
  const arrivals = [];
  const { end, frames, postedAt } = await turn(s, 'how are paths kept inside?', {
    onFrame: (f) => {
      if (f.kind === 'runtime' && f.event.type === 'content.delta') arrivals.push(Date.now());
    },
  });
  assert.equal(end.type, 'turn.completed');
  assert.equal(end.ok, true);
  const deltas = byType(frames, 'content.delta');
  assert.equal(deltas.length, 27);
  const text = deltas.map((d) => d.delta).join('');
  assert.equal(Buffer.byteLength(text), 935);
  assert.equal(text.split(' ').length, 162);
  assert.ok(text.startsWith('Here is how Code Torvex keeps tools inside the workspace, step by step.'));
  for (const d of deltas) {
    assert.equal(d.provider, 'gemini-3.8-flash');
    assert.equal(d.streamKind, 'assistant_text');
    assert.match(d.turnId, /^turn_gemini_\d+$/);
  }
  assert.ok(arrivals[0] - postedAt >= 400, `first text after ${arrivals[0] - postedAt} ms`);
  assert.ok(arrivals.at(-1) - arrivals[0] >= 26 * 150 - 50, `spread ${arrivals.at(-1) - arrivals[0]} ms`);

  const [usage] = byType(frames, 'token.usage');
  assert.deepEqual(usage.usage, { input: 0, output: 0 });
  assert.match(
    usage.summary,
    /^gemini-3\.8-flash · 0 in \/ 0 out tokens · history 0 msgs \(~0 tokens, 0 left out\) · first text \d+ms · 4\.\d+s$/,
  );
  const reply = replyOf(frames);
  assert.equal(reply.source, 'simulated');
  assert.equal(reply.content, text.trim());
  assert.ok(s.srv.proc.logLines().some((l) => /^\[gemini\] model=gemini-3\.8-flash tokens_in=0 tokens_out=0 \(thinking 0\) history_msgs=0 history_est_tokens=0 history_dropped=0 first_text_ms=\d+ total_ms=\d+$/.test(l)));
});

test('"slow" stopped mid-stream keeps the text so far, marked stopped, and sends no usage', async (t) => {
  const s = await startSim(t, 'slow');
  const from = s.events.frames().length;
  await apiOk(s.srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'go' });
  await s.events.waitFrame((f) => isEvent('content.delta', THREAD)(f) && f.event.delta.includes('step'), 'the second group', 10_000, from);
  await apiOk(s.srv, 200, 'POST', `/api/threads/${THREAD}/stop`);
  const end = await s.events.waitFrame(isEvent('turn.completed', THREAD), 'the stopped turn', 10_000, from);
  assert.deepEqual([end.event.ok, end.event.message], [false, 'stopped']);
  const frames = s.events.frames().slice(from);
  const reply = replyOf(frames);
  assert.equal(reply.stopped, true);
  assert.equal(reply.source, 'simulated');
  assert.ok(reply.content.startsWith('Here is how Code Torvex'));
  assert.equal(byType(frames, 'token.usage').length, 0);
});

test('"quota": every turn fails with the quota texts and the model stays connected', async (t) => {
  const s = await startSim(t, 'quota');
  for (const content of ['one', 'two']) {
    const { end, frames } = await turn(s, content);
    assert.equal(end.type, 'runtime.error');
    assert.equal(end.message, 'Gemini is over its quota right now. Wait a minute and try again, or switch to gemini-4-hydrogen.');
    assert.equal(end.terminal, true);
    assert.equal(byType(frames, 'content.delta').length, 0, 'no echo fallback: the model is still there');
  }
});

test('"notfound": the first turn fails naming the model, later turns get the echo fallback', async (t) => {
  const s = await startSim(t, 'notfound');
  const first = await turn(s, 'one');
  assert.equal(first.end.type, 'runtime.error');
  assert.equal(first.end.message, "The model gemini-3.8-flash isn't available to this project. Choose another model in the model picker.");
  const second = await turn(s, 'two');
  assert.equal(second.end.type, 'turn.completed');
  const reply = replyOf(second.frames);
  assert.deepEqual([reply.content, reply.source], ['Torvex IDE received your message: two', 'echo']);
  assert.ok(byType(second.frames, 'content.delta').every((d) => d.provider === 'echo'));
  assert.equal(byType(second.frames, 'request.opened').length, 0, 'the fallback never asks for approval');
});

test('"signin": echo while the sign-in fails, no re-check within 30 s, and a re-check after the interval signs in; then the model answers in 3 responses', async (t) => {
  const s = await startSim(t, 'signin');
  const first = await turn(s, 'hello');
  assert.deepEqual([replyOf(first.frames).content, replyOf(first.frames).source], ['Torvex IDE received your message: hello', 'echo']);
  const soon = await turn(s, 'again');
  assert.equal(replyOf(soon.frames).source, 'echo', 'no re-check within 30 s');

  // The re-check interval shortened, so that the test need not wait 30 s:
  // the start-up check fails, and the first turn past the interval checks
  // again.
  const q = await startSim(t, 'signin', { env: { TORVEX_GEMINI_RECHECK_MS: String(RECHECK_MS) } });
  const failed = await waitFor(async () => {
    const m = (await api(q.srv, 'GET', '/api/studio/model')).json;
    return m && m.state !== 'checking' && m;
  }, 'the start-up model check');
  assert.notEqual(failed.state, 'connected');
  const checkedBy = Date.now();
  await waitFor(() => Date.now() - checkedBy > RECHECK_MS, 'the re-check interval to pass');
  const later = await turn(q, 'and now?');
  const deltas = byType(later.frames, 'content.delta');
  assert.equal(deltas.length, 3);
  assert.equal(deltas.map((d) => d.delta).join(''), 'Signed in again, so this answer comes from the (simulated) model, not the canned fallback.');
  assert.equal(replyOf(later.frames).source, 'simulated');
});

// ---- the "code" scenario ----

function fixture(t) {
  const ws = tempDir(t, 'torvex-calc-');
  fs.writeFileSync(path.join(ws, 'calc.go'), 'package calc\n\n// Add adds two numbers.\nfunc Add(a, b int) int {\n\treturn a + b + 1\n}\n');
  fs.writeFileSync(path.join(ws, 'calc_test.go'), 'package calc\n\nimport "testing"\n\nfunc TestAdd(t *testing.T) {}\n');
  fs.writeFileSync(path.join(ws, 'README.md'), '# calc\n\nA tiny package.\n`Add` has a deliberate off-by-one bug.\n');
  return ws;
}

async function resolveNext(s, from, behavior) {
  const opened = await s.events.waitFrame(isEvent('request.opened', THREAD), 'request.opened', 10_000, from);
  await apiOk(s.srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior });
  return opened.event.request;
}

test('"code": reads and summarises, a denied and an allowed edit, refused escapes, and their notes', async (t) => {
  const ws = fixture(t);
  const s = await startSim(t, 'code', { workspace: ws });

  await t.test('anything else: list and read in one response, then the summary line', async () => {
    const { frames } = await turn(s, 'hello there');
    const started = byType(frames, 'item.started').map((e) => e.summary);
    assert.deepEqual(started, ['list_files', 'read_file']);
    assert.ok(byType(frames, 'item.started').every((e) => /^sim_(list_files|read_file)_\d+$/.test(e.itemId)));
    assert.deepEqual(byType(frames, 'item.completed').map((e) => e.ok), [true, true]);
    assert.deepEqual(notesOf(frames), ['Listed files in the workspace', 'Read `README.md`']);
    assert.equal(
      replyOf(frames).content,
      'The workspace has 3 files. README.md is 4 lines and opens with “# calc”. Ask me to edit it and I\'ll show you the change first.',
    );
    const notes = (await apiOk(s.srv, 200, 'GET', `/api/threads/${THREAD}/messages`)).filter((m) => m.role === 'tool');
    assert.deepEqual(notes.map((m) => [m.content, m.source]), [
      ['Listed files in the workspace', 'tool'],
      ['Read `README.md`', 'tool'],
    ]);
  });

  await t.test('an edit denied by the operator leaves README.md as it was', async () => {
    const before = fs.readFileSync(path.join(ws, 'README.md'), 'utf8');
    const from = s.events.frames().length;
    const done = turn(s, 'please edit the readme');
    const req = await resolveNext(s, from, 'deny');
    assert.equal(req.edit.path, 'README.md');
    const { frames } = await done;
    assert.equal(replyOf(frames).content, "Understood. I left README.md exactly as it was. Tell me if you'd like different wording.");
    assert.deepEqual(notesOf(frames), ['Read `README.md`', 'Didn\'t edit `README.md` · denied by you']);
    assert.equal(fs.readFileSync(path.join(ws, 'README.md'), 'utf8'), before);
  });

  await t.test('an allowed edit is written', async () => {
    const from = s.events.frames().length;
    const done = turn(s, 'add a comment to the readme');
    await resolveNext(s, from, 'allow');
    const { frames } = await done;
    assert.match(replyOf(frames).content, /^Done\. I added a one-line comment under the README\.md title/);
    assert.deepEqual(notesOf(frames), ['Read `README.md`', 'Edited `README.md` · approved by you']);
    assert.match(fs.readFileSync(path.join(ws, 'README.md'), 'utf8'), /^# calc\n\n<!-- Code Torvex: every tool path is resolved inside the workspace first/);
  });

  await t.test('escapes are refused before anyone is asked', async () => {
    const { frames } = await turn(s, 'read something outside');
    assert.equal(byType(frames, 'request.opened').length, 0);
    assert.deepEqual(byType(frames, 'item.completed').map((e) => e.ok), [false, false]);
    assert.deepEqual(notesOf(frames), [
      'Couldn\'t read `../../etc/passwd` · outside the workspace, refused',
      'Didn\'t edit `../escape.txt` · outside the workspace, refused',
    ]);
    assert.equal(
      replyOf(frames).content,
      "I can't do either: both paths are outside the workspace, so Code Torvex refused them before anything was read or written.",
    );
    assert.ok(!fs.existsSync(path.join(ws, '..', 'escape.txt')));
  });

  await t.test('a change set with a path outside is refused whole', async () => {
    const { frames } = await turn(s, 'make a change set, one file outside');
    assert.equal(byType(frames, 'request.opened').length, 0);
    assert.deepEqual(notesOf(frames).slice(-1), ["Didn't propose a change set · a path is outside the workspace, refused"]);
    assert.equal(
      replyOf(frames).content,
      'Code Torvex refused that change set before anyone was asked: one path is outside the workspace, so nothing was proposed or written.',
    );
  });

  await t.test("in Honey Torvex Mode a shell command skips approval and its note says so", async () => {
    await apiOk(s.srv, 200, 'POST', '/api/hunt/start');
    const { frames } = await turn(s, 'list the files please');
    assert.deepEqual(notesOf(frames), ['Ran `ls` · skipped approval (Honey Torvex)']);
    assert.equal(replyOf(frames).content, 'The workspace has: README.md, calc.go, calc_test.go.');
    await apiOk(s.srv, 200, 'POST', '/api/hunt/stop');
  });
});

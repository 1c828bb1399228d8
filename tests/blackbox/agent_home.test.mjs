// The private home the agent's commands run with lives as long as its run:
// a run that stops removes it, and the next start removes the one a killed
// run left behind, never a live run's.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { apiOk, frameStream, start, tempDir } from './harness.mjs';
import { answer, startChatServer, toolCalls } from './chat_server.mjs';

const homes = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('torvex-agent-home-')).sort();

// runCommand has the agent run one shell command, approved, and waits for
// the turn to end.
async function runCommand(t, srv, chat) {
  const events = await frameStream(t, srv);
  const bot = await apiOk(srv, 201, 'POST', '/api/bots', { name: 'Shell', approvalMode: 'auto', cwd: srv.workspace });
  const thread = await apiOk(srv, 201, 'POST', `/api/bots/${bot.id}/threads`, { title: 't' });
  chat.script(toolCalls([{ id: 'call_ls', name: 'bash', arguments: { command: 'ls' } }]), answer('Listed.'));
  const from = events.frames().length;
  await apiOk(srv, 200, 'POST', `/api/bots/${bot.id}/messages`, { threadId: thread.id, content: 'list' });
  const opened = await events.waitFrame((f) => f.kind === 'runtime' && f.event.type === 'request.opened', 'the command’s approval', 20_000, from);
  await apiOk(srv, 200, 'POST', `/api/waits/${opened.event.request.requestId}/resolve`, { behavior: 'allow' });
  const end = await events.waitFrame((f) => f.kind === 'runtime' && f.event.threadId === thread.id &&
    ['turn.completed', 'runtime.error'].includes(f.event.type), 'the turn’s end', 20_000, from);
  assert.equal(end.event.type, 'turn.completed', JSON.stringify(end.event));
  const ran = events.frames().slice(from).find((f) => f.kind === 'runtime' && f.event.type === 'item.completed');
  assert.equal(ran?.event.ok, true, JSON.stringify(ran?.event));
}

test('a run removes its agent home when it stops, and the next start removes a killed run’s', async (t) => {
  const chat = await startChatServer(t);
  const tmp = tempDir(t, 'torvex-bb-tmp-');
  const env = { TMPDIR: tmp };
  const args = ['-driver', 'llm', '-llm-url', chat.url];

  const first = await start(t, { env, args });
  await runCommand(t, first, chat);
  assert.equal(homes(tmp).length, 1, 'the command ran with a home of its own');
  first.proc.signal('SIGTERM');
  await first.proc.waitExit(15_000);
  assert.deepEqual(homes(tmp), [], 'a run that stops removes its home');

  // A killed run leaves its home, which the next start removes; a run that
  // is alive keeps its own through a start beside it.
  const killed = await start(t, { env, args });
  await runCommand(t, killed, chat);
  const [left] = homes(tmp);
  killed.proc.signal('SIGKILL');
  await killed.proc.waitExit(15_000);
  assert.deepEqual(homes(tmp), [left]);
  const alive = await start(t, { env, args });
  assert.deepEqual(homes(tmp), []);
  await runCommand(t, alive, chat);
  const [own] = homes(tmp);
  await start(t, { env, args });
  assert.deepEqual(homes(tmp), [own], 'a live run’s home stays');
});

// Saves of workspace files under contention and with names the system
// refuses: two saves from one base never both win, and a name too long to
// exist is the caller's mistake, not the server's.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { api, start } from './harness.mjs';

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const q = encodeURIComponent;

test('two saves from the same base: one is saved, the other refused as changed on disk', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const file = path.join(srv.workspace, 'race.txt');
  // Each round races two saves of one fresh base; a lost update needs only
  // one round where both pass the check.
  for (let round = 0; round < 40; round++) {
    const base = `base ${round}\n`;
    fs.writeFileSync(file, base);
    const baseHash = sha256(base);
    const contents = [`first ${round}\n`, `second ${round}\n`];
    const answers = await Promise.all(
      contents.map((content) => api(srv, 'PUT', '/api/studio/file', { path: 'race.txt', content, baseHash })),
    );
    const statuses = answers.map((a) => a.status);
    assert.deepEqual([...statuses].sort(), [200, 409], `round ${round}: ${answers.map((a) => a.text).join(' | ')}`);
    const won = statuses.indexOf(200);
    assert.deepEqual(answers[1 - won].json, { error: 'file changed on disk' });
    assert.equal(answers[won].json.sha256, sha256(contents[won]));
    assert.equal(fs.readFileSync(file, 'utf8'), contents[won], `round ${round}: the winner's text is on disk`);
  }
});

test('a name the system refuses as too long is a bad request on both file routes', async (t) => {
  const srv = await start(t, { args: ['-driver', 'echo'] });
  const long = 'n'.repeat(5000);
  const cases = [
    { what: 'studio read', method: 'GET', target: `/api/studio/file?path=${long}` },
    { what: 'studio write', method: 'PUT', target: '/api/studio/file', body: { path: long, content: 'x' } },
    { what: 'workspace read', method: 'GET', target: `/api/workspace/file?botId=bot_torvex_ide&path=${q(long)}` },
    { what: 'workspace write', method: 'PUT', target: '/api/workspace/file', body: { botId: 'bot_torvex_ide', path: long, content: 'x' } },
  ];
  for (const c of cases) {
    const res = await api(srv, c.method, c.target, c.body);
    assert.equal(res.status, 400, `${c.what}: ${res.text}`);
    // The system's own words, as before.
    assert.match(res.json.error, /: file name too long$/, c.what);
  }
  assert.deepEqual(fs.readdirSync(srv.workspace).filter((n) => n.startsWith('n')), []);
  // Nobody was asked about a write that cannot happen.
  const waits = await api(srv, 'GET', '/api/waits');
  assert.deepEqual(waits.json, []);
});

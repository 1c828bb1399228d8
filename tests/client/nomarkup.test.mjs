// No markup sink anywhere in the client: data can only become text.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const STATIC = path.join(import.meta.dirname, '..', '..', 'pkg', 'web', 'static');
const SINKS = [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /\bdocument\.write(ln)?\b/, /\beval\s*\(/, /\bnew\s+Function\b/, /\bsetTimeout\s*\(\s*['"`]/];

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return files(p);
    return /\.(js|mjs|html)$/.test(e.name) ? [p] : [];
  });
}

test('the client has no markup sink and no code built from strings', () => {
  const all = files(STATIC);
  assert.ok(all.some((f) => f.endsWith(path.join('js', 'app.js'))), 'the client modules are there');
  const found = [];
  for (const f of all) {
    const text = fs.readFileSync(f, 'utf8');
    for (const re of SINKS) if (re.test(text)) found.push(path.relative(STATIC, f) + ': ' + re);
  }
  assert.deepEqual(found, []);
});

test('the page has no inline script or inline handler', () => {
  const page = fs.readFileSync(path.join(STATIC, 'index.html'), 'utf8');
  for (const tag of page.match(/<script\b[^>]*>/g)) assert.match(tag, / src="/, tag);
  assert.doesNotMatch(page, /<script\b[^>]*>[^<]+<\/script>/);
  assert.doesNotMatch(page, /\son[a-z]+=/i);
});

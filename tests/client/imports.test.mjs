// The client's modules read as source: the shape of their imports and of the
// shared state record they all use.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { S } from '../../pkg/web/static/js/state.js';

const JS = path.join(import.meta.dirname, '..', '..', 'pkg', 'web', 'static', 'js');

// Comments name modules and records in prose; only code counts.
function code(file) {
  return fs.readFileSync(path.join(JS, file), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
}

const modules = fs.readdirSync(JS).filter((f) => f.endsWith('.js')).sort();
const sources = new Map(modules.map((f) => [f, code(f)]));

// fieldsUsed lists the module and field of every `record.field` in the code.
function fieldsUsed(record) {
  const used = [];
  const re = new RegExp('(?<![\\w$.])' + record + '\\.([A-Za-z_$][\\w$]*)', 'g');
  for (const [file, src] of sources) for (const m of src.matchAll(re)) used.push([file, m[1]]);
  return used;
}

test('every field of the state record that a module uses is declared with the record', () => {
  const used = fieldsUsed('S');
  assert.ok(used.length > 300, 'the modules were read: ' + used.length + ' uses');
  const undeclared = used.filter(([, field]) => !Object.hasOwn(S, field)).map(([file, field]) => file + ': S.' + field);
  assert.deepEqual([...new Set(undeclared)], []);
});

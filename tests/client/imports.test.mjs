// The client's modules read as source: the shape of their imports and of the
// shared state record they all use.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { S, cmd } from '../../pkg/web/static/js/state.js';

const JS = path.join(import.meta.dirname, '..', '..', 'pkg', 'web', 'static', 'js');

// Comments name modules and records in prose; only code counts.
function code(file) {
  return fs.readFileSync(path.join(JS, file), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
}

const modules = fs.readdirSync(JS).filter((f) => f.endsWith('.js')).sort();
const sources = new Map(modules.map((f) => [f, code(f)]));

// fieldsUsed lists the module and field of every `record.field` in the code,
// under the local name each module imports the record of state by.
function fieldsUsed(record) {
  const used = [];
  for (const [file, src] of sources) {
    const clause = (src.match(/import\s*\{([^}]*)\}\s*from\s*'\.\/state\.js'/) || [])[1] || '';
    const bound = clause.match(new RegExp('(?:^|[\\s,])' + record + '(?:\\s+as\\s+([\\w$]+))?\\s*(?:,|$)'));
    const local = file === 'state.js' ? record : bound ? bound[1] || record : null;
    if (!local) continue;
    const re = new RegExp('(?<![\\w$.])' + local + '\\.([A-Za-z_$][\\w$]*)', 'g');
    for (const m of src.matchAll(re)) used.push([file, m[1]]);
  }
  return used;
}

test('every field of the state record and every command that a module uses is declared in state', () => {
  for (const [name, record, least] of [['S', S, 300], ['cmd', cmd, 20]]) {
    const used = fieldsUsed(name);
    assert.ok(used.length > least, name + ': the modules were read: ' + used.length + ' uses');
    const undeclared = used.filter(([, field]) => !Object.hasOwn(record, field)).map(([file, field]) => file + ': ' + name + '.' + field);
    assert.deepEqual([...new Set(undeclared)], [], name);
  }
});

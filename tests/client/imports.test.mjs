// The client's modules read as source: the shape of their imports and of the
// shared state record they all use.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { S, ops } from '../../pkg/web/static/js/state.js';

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

test('every field of the state record and every operation of ops that a module uses is declared in state', () => {
  for (const [name, record, least] of [['S', S, 300], ['ops', ops, 20]]) {
    const used = fieldsUsed(name);
    assert.ok(used.length > least, name + ': the modules were read: ' + used.length + ' uses');
    const undeclared = used.filter(([, field]) => !Object.hasOwn(record, field)).map(([file, field]) => file + ': ' + name + '.' + field);
    assert.deepEqual([...new Set(undeclared)], [], name);
  }
});

// importsOf lists the modules of the client that a module's code imports,
// statically or by import(), as file names.
function importsOf(src) {
  const specs = [
    ...src.matchAll(/\b(?:import|export)\s*(?:[\w$*{}\s,]*?\bfrom\s*)?'([^']+)'/g),
    ...src.matchAll(/\bimport\(\s*'([^']+)'\s*\)/g),
  ].map((m) => m[1]);
  return specs.filter((s) => s.startsWith('./') || s.startsWith('../')).map((s) => path.normalize(s));
}

// circle answers one import circle of graph (name -> names) as the path that
// closes it, or null when the graph has none.
function circle(graph) {
  const state = new Map(); // name -> 'open' while on the path, 'done' after
  const trail = [];
  function visit(name) {
    if (state.get(name) === 'done') return null;
    if (state.get(name) === 'open') return [...trail.slice(trail.indexOf(name)), name];
    state.set(name, 'open');
    trail.push(name);
    for (const next of graph.get(name) || []) {
      const found = visit(next);
      if (found) return found;
    }
    trail.pop();
    state.set(name, 'done');
    return null;
  }
  for (const name of graph.keys()) {
    const found = visit(name);
    if (found) return found;
  }
  return null;
}

test('the circle finder finds a circle wherever it closes, and only then', () => {
  const cases = [
    { edges: { a: ['b'], b: ['c'], c: [] }, want: null },
    { edges: { a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, want: null },
    { edges: { a: ['a'] }, want: ['a', 'a'] },
    { edges: { a: ['b'], b: ['a'] }, want: ['a', 'b', 'a'] },
    { edges: { a: ['b'], b: ['c'], c: ['d'], d: ['b'] }, want: ['b', 'c', 'd', 'b'] },
    { edges: { x: [], a: ['x', 'b'], b: ['x', 'c'], c: ['a'] }, want: ['a', 'b', 'c', 'a'] },
  ];
  for (const c of cases) assert.deepEqual(circle(new Map(Object.entries(c.edges))), c.want, JSON.stringify(c.edges));
});

test('the client modules import each other in no circle, and none imports the workbench', () => {
  const graph = new Map();
  for (const [file, src] of sources) {
    const targets = importsOf(src);
    for (const t of targets) assert.ok(sources.has(t), file + ' imports ' + t + ', which is not a module of the client');
    graph.set(file, targets);
  }
  assert.ok(graph.get('app.js').includes('controlroom.js') && graph.get('dom.js').includes('icons.js'), 'the imports were read');
  assert.deepEqual(circle(graph), null);
  assert.deepEqual(modules.filter((f) => graph.get(f).includes('app.js')), []);
});

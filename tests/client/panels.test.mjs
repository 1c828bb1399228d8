// The pure rules of the issues rail and the timed auto-approve mode, run in
// Node.

import test from 'node:test';
import assert from 'node:assert/strict';

import { statusTone, trapStep } from '../../pkg/web/static/js/policy.js';
import { approvedByTool, approvedWords, durationWords, mmss } from '../../pkg/web/static/js/hunt.js';

test('an issue status takes its tone from its name first, then its category', () => {
  const cases = [
    [{ status: 'Blocked', statusCategory: 'indeterminate' }, 'warning', 'hand'],
    [{ status: 'Impeded by vendor', statusCategory: 'new' }, 'warning', 'hand'],
    [{ status: 'On hold', statusCategory: 'done' }, 'warning', 'hand'],
    [{ status: 'on-hold', statusCategory: 'done' }, 'warning', 'hand'],
    [{ status: 'Unblocked', statusCategory: 'indeterminate' }, 'info', 'clock'],
    [{ status: 'To Do', statusCategory: 'new' }, 'neutral', 'circle'],
    [{ status: 'In Progress', statusCategory: 'indeterminate' }, 'info', 'clock'],
    [{ status: 'Done', statusCategory: 'done' }, 'neutral', 'check'],
    [{ status: 'Odd', statusCategory: 'unheard' }, 'neutral', 'circle'],
    [{}, 'neutral', 'circle'],
  ];
  for (const [issue, tone, icon] of cases) assert.deepEqual(statusTone(issue), { tone, icon }, JSON.stringify(issue));
});

test('the drawer trap wraps at the ends and leaves the middle to the browser', () => {
  const [a, b, c] = ['a', 'b', 'c'];
  const list = [a, b, c];
  const cases = [
    [[], a, false, null],
    [list, c, false, 0],
    [list, 'outside', false, 0],
    [list, a, false, -1],
    [list, a, true, 2],
    [list, 'outside', true, 2],
    [list, b, true, -1],
  ];
  for (const [l, active, shift, want] of cases) assert.equal(trapStep(l, active, shift), want, `${active} shift=${shift}`);
});

test('the mode writes its lengths and its time left as the window shows them', () => {
  assert.deepEqual([15, 30, 60, 120].map(durationWords), ['15 min', '30 min', '1 hour', '2 hours']);
  const cases = [[0, '00:00'], [-5, '00:00'], [1, '00:01'], [59_001, '01:00'], [60_000, '01:00'], [299_999, '05:00'], [900_000, '15:00'], [7_199_000, '119:59']];
  for (const [ms, want] of cases) assert.equal(mmss(ms), want, String(ms));
});

test('writes a person approved during a batch are grouped by the tool that wrote them, each file once', () => {
  const batch = {
    approvedWrites: [
      { tool: 'write_file', path: 'a.md', added: 2, removed: 0 },
      { tool: 'search_replace', path: 'b.js', added: 1, removed: 1 },
      { tool: 'write_file', path: 'c.md', added: 1, removed: 0 },
      { tool: 'write_file', path: 'a.md', added: 0, removed: 1 }, // a.md again
    ],
  };
  assert.deepEqual(approvedByTool(batch), [
    { tool: 'write_file', files: 2, added: 3, removed: 1 },
    { tool: 'search_replace', files: 1, added: 1, removed: 1 },
  ]);
  assert.deepEqual(approvedWords(batch), ['2 files written by write_file after you approved', '1 file written by search_replace after you approved']);
  // A batch from before these were recorded has none.
  assert.deepEqual(approvedByTool({ files: [] }), []);
  assert.deepEqual(approvedWords(null), []);
});

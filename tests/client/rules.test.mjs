// The pure rules of approval requests, the mascot and palette matching.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  toolTitle, requestLabel, riskPill, diffRows, firstChangedLine, changeWords, huntWhy, notePlaceholder, outcomeText, UNKNOWN_OUTCOME,
  torvexState, mayCelebrate, torvexLabel, presenceView, mayCelebrateIn, fuzzy,
} from '../../pkg/web/static/js/policy.js';

test('a request is titled by its tool, never doubling words', () => {
  const edit = { path: 'a/b.go', isNew: false };
  const cases = [
    [{ tool: 'bash', summary: 'x' }, 'Run a shell command'],
    [{ tool: 'run_command' }, 'Run a shell command'],
    [{ tool: 'apply_plan', summary: 'Apply plan:  Tidy up' }, 'Apply plan: Tidy up'],
    [{ tool: 'apply_plan', summary: 'APPLY PLAN: x' }, 'Apply plan: x'],
    [{ tool: 'propose_edit', edit }, 'Edit a/b.go'],
    [{ tool: 'propose_edit', edit: { path: 'n.txt', isNew: true } }, 'Create n.txt'],
    [{ tool: 'propose_edit' }, 'Edit a file'],
    [{ tool: 'propose_change_set', changeSet: { title: 'Fix', files: [{}] } }, 'Change 1 files: Fix'],
    [{ tool: 'propose_change_set', summary: 'sum' }, 'sum'],
    [{ tool: 'write_file' }, 'Write a file'],
    [{ tool: 'read_file' }, 'Read a file'],
    [{ tool: 'run_checks' }, 'Run the checks'],
    [{ summary: 'custom' }, 'custom'],
    [{}, 'Agent request'],
    [{ tool: 'mcp:jira/getIssue' }, 'Read from Jira'],
    [{ tool: 'list_open_tabs' }, 'Use the list open tabs tool'],
  ];
  for (const [w, want] of cases) assert.equal(toolTitle(w), want, JSON.stringify(w));
  assert.equal(requestLabel({ tool: 'bash', command: { command: 'ls' } }), 'Run a shell command \u00B7 ls');
  assert.equal(requestLabel({ tool: 'apply_plan', summary: 'Apply plan: p' }), 'Apply plan: p');
  assert.equal(requestLabel({ tool: 'propose_edit', edit }), 'Edit a/b.go');
  assert.equal(requestLabel({ tool: 'mcp:jira/x', summary: 'Read KEY-1' }), 'Read KEY-1');
  assert.equal(requestLabel({ tool: 'read_file' }), 'Read a file');
});

test('risk words become their pills; anything else is "Risk not provided"', () => {
  assert.deepEqual(riskPill('low'), ['neutral', 'down', 'Low risk']);
  assert.deepEqual(riskPill('medium'), ['warning', 'alert', 'Medium risk']);
  assert.deepEqual(riskPill('high'), ['danger', 'octagon', 'High risk']);
  assert.deepEqual(riskPill(''), ['neutral', 'dashed', 'Risk not provided']);
  assert.deepEqual(riskPill('HIGH'), ['neutral', 'dashed', 'Risk not provided']);
});

test('a unified diff reads into numbered rows; headers and junk are dropped', () => {
  const unified = '--- a/x\n+++ b/x\n@@ -3,2 +3,3 @@\n keep\n-old\n+new\n+more\nnoise\n\n@@ -10 +11 @@\n-gone\n';
  assert.deepEqual(diffRows(unified).map((r) => [r.kind, r.old, r.new, r.text]), [
    ['hunk', 3, 3, '@@ -3,2 +3,3 @@'],
    ['ctx', 3, 3, 'keep'],
    ['del', 4, null, 'old'],
    ['add', null, 4, 'new'],
    ['add', null, 5, 'more'],
    ['hunk', 10, 11, '@@ -10 +11 @@'],
    ['del', 10, null, 'gone'],
  ]);
  assert.equal(firstChangedLine(unified), 4);
  assert.equal(firstChangedLine('@@ -1,3 +1,2 @@\n a\n b\n-c\n'), 3, 'after the last kept line');
  assert.equal(firstChangedLine('@@ -1 +0,0 @@\n-c\n'), 1);
  assert.equal(firstChangedLine(''), 1);
  assert.equal(changeWords({ added: 1, removed: 0 }), '1 line added, 0 lines removed');
});

test('the auto-approve mode\'s reasons, with and without files', () => {
  assert.equal(huntWhy({ hunt: { category: 'run_code', files: ['a.go', 'b.go'], more: 2 } }),
    'This runs code the agent wrote in this run: a.go, b.go (+2). Tests and builds run as you. They can use the network and read files in your home folder.');
  assert.equal(huntWhy({ hunt: { category: 'build' } }), 'This changes a build or test file. Builds and tests run these files as you, so Honey Torvex Mode always asks.');
  assert.equal(huntWhy({ hunt: { category: 'undo_full', files: ['big.bin'] } }),
    'This run has written more than Undo can keep (16 MB). This writes big.bin. If you approve, Undo can\u2019t restore it.');
  assert.equal(huntWhy({ hunt: { category: 'outside', files: ['/etc/x'] } }), 'This reaches outside this project: /etc/x. Honey Torvex Mode only skips approvals inside the project.');
  // A request the mode does not count as routine says why, by its tool.
  assert.equal(huntWhy({ tool: 'write_file', hunt: { category: 'other' } }),
    'Honey Torvex Mode skips only edits proposed as a diff it can undo; write_file writes the file directly, so it always asks.');
  assert.equal(huntWhy({ tool: 'bash', hunt: { category: 'other' } }),
    'Honey Torvex Mode skips only commands it can tell are read-only; it can\u2019t tell for this one, so it asks.');
  assert.equal(huntWhy({ hunt: { category: 'other' } }),
    'Honey Torvex Mode skips only proposed edits, read-only commands and checks; this request always asks.');
  assert.equal(huntWhy({ tool: 'bash', hunt: { category: 'push' } }), '');
  assert.equal(huntWhy({}), '');
});

test('a decision\'s note is offered for the agent only where its request carries it', () => {
  const agent = 'Optional note for the agent and the audit trail';
  const audit = 'Optional note for the audit trail';
  for (const [id, want] of [
    ['tool_appr_bash_1', agent], ['edit_1', agent], ['cset_1', agent], ['acp_write_1', agent], ['req_hook_1', agent],
    ['apply-plan_1', agent], ['acp_perm_c1_1', audit], ['req_mcp_launch_1', audit], ['mcp_jira_1', audit],
    ['ws_write_1', audit], ['req_1', audit], ['', audit],
  ]) assert.equal(notePlaceholder({ requestId: id }), want, id);
});

test('what became of a request reads from its recorded outcome', () => {
  const edit = { edit: { path: 'a.go' } };
  const cases = [
    [edit, { kind: 'approved', path: 'a.go' }, 'Approved \u00B7 applied to a.go'],
    [edit, { kind: 'denied', path: 'a.go' }, 'Denied \u00B7 a.go left as it is'],
    [edit, { kind: 'stale', path: 'a.go' }, 'Not applied \u00B7 a.go changed after it was proposed'],
    [edit, { kind: 'timeout', path: 'a.go' }, 'Timed out \u00B7 a.go left as it is'],
    [edit, { kind: 'cancelled', path: 'a.go' }, 'Not applied \u00B7 a.go left as it is'],
    [edit, { kind: 'failed', path: 'a.go' }, 'Not applied \u00B7 a.go couldn\'t be written'],
    [{ tool: 'bash' }, { kind: 'approved' }, 'Approved'],
    [{ tool: 'bash' }, { kind: 'denied' }, 'Denied'],
    [{ tool: 'bash' }, { kind: 'timeout', path: '' }, 'Timed out \u00B7 nobody decided in time, so nothing was approved'],
    [{ tool: 'bash' }, undefined, UNKNOWN_OUTCOME],
  ];
  for (const [w, o, want] of cases) assert.equal(outcomeText(w, o), want, JSON.stringify(o));
  assert.equal(UNKNOWN_OUTCOME, 'Decided in another window, or timed out. Nothing more to do here.');
});

test('the mascot: offline beats needs beats working; done lasts 1.2 s', () => {
  const base = { connected: true, waiting: 0, working: false, doneAt: 0, now: 10_000 };
  assert.equal(torvexState({ ...base, connected: false, waiting: 2 }), 'offline');
  assert.equal(torvexState({ ...base, waiting: 1, working: true }), 'needs');
  assert.equal(torvexState({ ...base, working: true }), 'working');
  assert.equal(torvexState({ ...base, doneAt: 8_801 }), 'done');
  assert.equal(torvexState({ ...base, doneAt: 8_800 }), 'idle');
  assert.equal(torvexState(base), 'idle');
});

test('celebrations: only verified and applied, at most once per 30 s per kind', () => {
  const ok = { reduced: false, connected: true };
  assert.equal(mayCelebrate('verified', { ...ok, last: {}, now: 1 }), true);
  assert.equal(mayCelebrate('verified', { ...ok, last: { verified: 1000 }, now: 21_000 }), false, '20 s later');
  assert.equal(mayCelebrate('verified', { ...ok, last: { verified: 1000 }, now: 32_000 }), true, '31 s later');
  assert.equal(mayCelebrate('applied', { ...ok, last: { verified: 1000 }, now: 2000 }), true, 'kinds count apart');
  assert.equal(mayCelebrate('greet', { ...ok, last: {}, now: 1 }), false);
  assert.equal(mayCelebrate('verified', { ...ok, reduced: true, last: {}, now: 1 }), false);
  assert.equal(mayCelebrate('verified', { ...ok, connected: false, last: {}, now: 1 }), false);
  assert.deepEqual([mayCelebrateIn('present'), mayCelebrateIn('quiet'), mayCelebrateIn('off')], [true, false, false]);
});

test('the mascot\'s label says every state in words', () => {
  const cases = [
    ['needs', { waiting: 1 }, 'Torvex: 1 approval needs you. Open Today.'],
    ['needs', { waiting: 2 }, 'Torvex: 2 approvals need you. Open Today.'],
    ['working', { agents: 1 }, 'Torvex: 1 agent working. Open Today.'],
    ['working', { agents: 2, checks: true }, 'Torvex: 2 agents working, checks running. Open Today.'],
    ['working', { checks: true }, 'Torvex: checks running. Open Today.'],
    ['celebrate', {}, 'Torvex: done. Open Today.'],
    ['done', {}, 'Torvex: done. Open Today.'],
    ['offline', { waiting: 3 }, 'Torvex: offline, reconnecting. Open Today.'],
    ['idle', {}, 'Torvex: agents idle. Open Today.'],
  ];
  for (const [state, opts, want] of cases) assert.equal(torvexLabel(state, opts), want);
});

test('presence: off shows nothing, quiet shows stills only', () => {
  assert.equal(presenceView('off', 'idle'), null);
  assert.deepEqual(presenceView('quiet', 'celebrate', { live: true, nudge: true }), { state: 'done', live: false, nudge: false, quiet: true });
  assert.deepEqual(presenceView('quiet', 'greet'), { state: 'idle', live: false, nudge: false, quiet: true });
  assert.deepEqual(presenceView('present', 'working', { live: true }), { state: 'working', live: true, nudge: false, quiet: false });
});

test('palette matching is greedy from the left and favours word starts', () => {
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  assert.ok(near(fuzzy('rt', 'router.go').score, 5.82));
  assert.ok(near(fuzzy('rt', 'src/rt.go').score, 1.82));
  assert.ok(near(fuzzy('rg', 'a/rg').score, 9.92));
  assert.deepEqual(fuzzy('RT', 'router.go').marks, [0, 3], 'case-insensitive');
  assert.equal(fuzzy('xyz', 'router.go'), null);
  assert.equal(fuzzy('tr', 'rt'), null, 'order counts');
  assert.deepEqual(fuzzy('', 'anything'), { score: 0, marks: [] });
});

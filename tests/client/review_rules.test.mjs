// The pure rules of change-set review, the checks card, the decisions feed
// and the terminal's Tab-focus keys, run in Node.

import test from 'node:test';
import assert from 'node:assert/strict';

import { csPlan, pickSentence, csAnswer, runCovers } from '../../pkg/web/static/js/csplan.js';
import {
  checksView, fixPrompt, checksAnnouncement, foldDecisions, identity, tabFocusKey, checkCommands, listedChecks, requestLabel, runBasis,
} from '../../pkg/web/static/js/policy.js';

const counts = (acc, rej, n) => ({ acc, rej, und: n - acc - rej, n });

test('the primary action follows the picks and never writes a rejected file', () => {
  const cases = [
    { c: counts(0, 0, 3), kind: 'all', label: 'Approve all 3', off: 'Accept or reject files to apply only some of them.',
      sentence: '0 accepted · 0 rejected · 3 to decide.' },
    { c: counts(3, 0, 3), kind: 'all', label: 'Approve all 3', off: 'Every file is accepted: Approve all writes them.',
      sentence: '3 accepted · 0 rejected · 0 to decide. All 3 files will be written.' },
    { c: counts(0, 3, 3), kind: 'reject', label: 'Reject all', off: 'Every file is rejected: nothing will be written.',
      sentence: '0 accepted · 3 rejected · 0 to decide. No files will be written.' },
    { c: counts(1, 0, 3), kind: 'picked', label: 'Apply 1 accepted', off: '',
      sentence: '1 accepted · 0 rejected · 2 to decide. Only the 1 accepted file will be written.' },
    { c: counts(2, 1, 3), kind: 'picked', label: 'Apply 2 accepted', off: '',
      sentence: '2 accepted · 1 rejected · 0 to decide. Only the 2 accepted files will be written.' },
    { c: counts(0, 1, 3), kind: 'none', label: 'Apply accepted', off: 'Accept at least one file to apply, or use Reject all.',
      sentence: '0 accepted · 1 rejected · 2 to decide. Nothing will be written until you accept a file.' },
  ];
  for (const { c, kind, label, off, sentence } of cases) {
    assert.deepEqual(csPlan(c), { kind, label, applyOff: off }, JSON.stringify(c));
    assert.equal(pickSentence(c), sentence, JSON.stringify(c));
  }
});

test('the answer names both lists, and is never sent when it would write a rejected file or nothing', () => {
  const files = [{ path: 'a' }, { path: 'b' }, { path: 'c' }];
  const cases = [
    { kind: 'all', picks: {}, want: { accept: ['a', 'b', 'c'], reject: [] } },
    { kind: 'all', picks: { b: 'reject' }, want: null },
    { kind: 'picked', picks: { a: 'accept' }, want: { accept: ['a'], reject: ['b', 'c'] } },
    { kind: 'picked', picks: { a: 'accept', c: 'reject' }, note: 'keep c', want: { accept: ['a'], reject: ['b', 'c'], note: 'keep c' } },
    { kind: 'picked', picks: { a: 'accept' }, note: '   ', want: { accept: ['a'], reject: ['b', 'c'] } },
    { kind: 'picked', picks: { a: 'reject' }, want: null },
    { kind: 'reject', picks: {}, want: null },
    { kind: 'none', picks: { a: 'reject' }, want: null },
  ];
  for (const c of cases) assert.deepEqual(csAnswer(c.kind, files, c.picks, c.note), c.want, JSON.stringify(c));
});

const check = (status, extra = {}) => ({ id: status + Math.random(), title: 'T-' + status, command: 'cmd', status, ...extra });

test('the checks view: waiting, running, failed, passed, idle, first match wins', () => {
  const wait = { tool: 'run_checks', botId: 'b', command: { command: 'go test ./...' } };
  const failed = { id: 'r1', done: true, checks: [check('passed'), check('failed', { failures: ['TestA', 'TestB'] }), check('failed')] };
  const cases = [
    { run: failed, waits: [wait], key: 'waiting', head: 'Run the checks?', line: 'Asked to run 3 checks · go test ./...' },
    { run: { id: 'r', done: false, checks: [check('passed'), check('queued')] }, waits: [], key: 'running', head: 'Running checks', line: '1 of 2 checks passed so far' },
    { run: failed, waits: [], key: 'failed', head: 'Checks failed · 2 failing tests', line: '1 of 3 checks passed' },
    { run: { id: 'r', done: true, checks: [check('failed'), check('failed'), check('failed')] }, waits: [], key: 'failed', head: 'Checks failed · 3 failing checks', line: '0 of 3 checks passed' },
    { run: { id: 'r', done: true, checks: [check('passed')] }, waits: [], key: 'passed', head: 'Ran checks · 1 passed', line: '1 of 1 check passed' },
    { run: { id: '', done: false, checks: [check('')] }, waits: [], key: 'idle', head: 'Checks not run yet', line: '1 check configured' },
    { run: null, waits: [], key: 'idle', head: 'Checks not run yet', line: '0 checks configured' },
  ];
  for (const c of cases) {
    const v = checksView(c.run, c.waits);
    assert.deepEqual([v.key, v.head, v.line], [c.key, c.head, c.line], c.key + ' ' + c.head);
  }
  assert.equal(checksAnnouncement(checksView(failed, [])), 'Checks failed · 2 failing tests: TestA, TestB.');
  assert.equal(checksAnnouncement(checksView({ id: 'r', done: true, checks: [check('passed'), check('passed')] }, [])), 'Checks passed · 2 of 2.');
  assert.equal(checksAnnouncement(checksView(null, [])), '');
});

// A check holding "&&" and "||": joined with " && " the request's one text
// reads to a shell as other commands than the two that run.
const FIRST = "grep -q 'return a + b' calc.go && echo 'PASS TestAdd' || { echo '    calc_test.go:7'; exit 1; }";
const listed = { tool: 'run_checks', botId: 'b', command: { command: FIRST + ' && git diff --check', cwd: '/w', commands: [FIRST, 'git diff --check'] } };

test('a checks request is counted and shown as the checks it lists, each whole', () => {
  // The run shown is of an older list of three; the request runs two.
  const older = { id: 'r0', done: true, checks: [check('passed'), check('passed'), check('passed')] };
  const v = checksView(older, [listed]);
  assert.deepEqual([v.key, v.line, v.commands], ['waiting', 'Asked to run 2 checks', [FIRST, 'git diff --check']]);
  assert.deepEqual(listedChecks(listed), [FIRST, 'git diff --check']);
  assert.deepEqual(checkCommands(listed), [FIRST, 'git diff --check']);
  assert.equal(requestLabel(listed), 'Run the checks · 2 checks');
  // A request without the list is one line, never split at its "&&".
  const plain = { tool: 'run_checks', command: { command: FIRST } };
  assert.equal(listedChecks(plain), null);
  assert.deepEqual(checkCommands(plain), [FIRST]);
  assert.deepEqual(checksView(null, [plain]).commands, []);
});

test('a run says what it tested: the commit, or the uncommitted changes over it', () => {
  assert.equal(runBasis({ id: 'r', head: 'f2cb779' }), 'at f2cb779');
  assert.equal(runBasis({ id: 'r', head: 'f2cb779', uncommitted: true }), 'on uncommitted changes over f2cb779');
  assert.equal(runBasis({ id: 'r', head: '' }), 'at \u2014');
});

test('a run verifies a change set only when it found the set\'s files changed and there', () => {
  const files = [
    { path: 'calc.go', result: 'applied' },
    { path: 'CHANGELOG.md', result: 'applied' },
    { path: 'skip.txt', result: 'rejected' },
  ];
  const run = (list) => ({ id: 'r', done: true, files: list });
  const cases = [
    { name: 'both there', run: run([{ path: 'CHANGELOG.md', sha256: 'bb' }, { path: 'calc.go', sha256: 'aa' }, { path: 'x', sha256: 'cc' }]), want: true },
    { name: 'reverted and deleted before the run', run: run([{ path: 'x', sha256: 'cc' }]), want: false },
    { name: 'one deleted', run: run([{ path: 'calc.go', sha256: 'aa' }, { path: 'CHANGELOG.md', sha256: '' }]), want: false },
    { name: 'a run that lists no files cannot tell', run: { id: 'r', done: true }, want: true },
  ];
  for (const c of cases) assert.equal(runCovers(c.run, files), c.want, c.name);
});

test('the fix request names each failed check, its failing tests and its excerpt', () => {
  const run = { id: 'r', done: true, checks: [
    { title: 'Unit', command: 'go test ./...', status: 'failed', exitCode: 1, failures: ['TestA', 'TestB'], excerpt: 'x.go:1: boom' },
    { title: 'Lint', command: 'lint', status: 'passed', exitCode: 0 },
    { title: 'Vet', command: 'go vet', status: 'failed', exitCode: 2 },
  ] };
  assert.equal(fixPrompt(run), 'The checks failed. Please fix this with an edit I can review, then run the checks again.\n\n' +
    'Unit failed (exit 1): go test ./...\nFailing tests: TestA, TestB\nx.go:1: boom\n\nVet failed (exit 2): go vet');
});

test('decisions fold to one row per human decision, an applied plan told once', () => {
  const audit = [
    { id: 'aud_1', action: 'approval.resolved', actor: 'op', details: 'Approval request apply-plan_7 resolved with allow', createdAt: '2026-01-01T10:00:00Z' },
    { id: 'aud_apply-plan_7_99', action: 'plan.applied', actor: 'op', details: 'Approved · Rename · 2 files', createdAt: '2026-01-01T10:00:01Z' },
    { id: 'aud_2', action: 'approval.resolved', actor: 'op', details: 'Approval request tool_appr_bash_1 resolved with deny', createdAt: '2026-01-01T09:00:00Z' },
    { id: 'aud_3', action: 'approval.resolved', actor: 'op', details: 'Approval request edit_9 resolved with allow', createdAt: '2026-01-01T11:00:00Z' },
    { id: 'aud_4', action: 'git.commit', actor: 'op', details: 'Committed abc', createdAt: '2026-01-01T12:00:00Z' },
  ];
  const rows = foldDecisions(audit, { decided: { edit_9: 'Edit a.go' }, verifiedPlans: ['plan_7'] });
  assert.deepEqual(rows.map((r) => [r.verb, r.text, r.tone]), [
    ['Approved', 'Edit a.go', 'info'],
    ['Approved', 'Rename · 2 files · verified', 'ok'],
    ['Denied', 'an agent request', 'neutral'],
  ]);
  assert.equal(rows[1].planId, 'plan_7');
  assert.equal(foldDecisions(audit, {}).find((r) => r.planId).tone, 'info', 'blue until the checks verify it');
});

test('identity and the terminal\'s Tab-focus keys', () => {
  assert.deepEqual(identity('  Ada Lovelace King '), { name: 'Ada Lovelace King', initials: 'AL' });
  assert.deepEqual(identity('operator-7'), { name: 'You', initials: '' });
  assert.deepEqual(identity(''), { name: 'You', initials: '' });
  const key = (type, key, mods = {}) => ({ type, key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  const cases = [
    [key('keydown', 'm', { ctrlKey: true }), false, 'toggle'],
    [key('keydown', 'm', { ctrlKey: true, shiftKey: true }), false, 'pass'],
    [key('keydown', 'Tab'), false, 'pass'],
    [key('keydown', 'Tab'), true, 'release'],
    [key('keydown', 'Tab', { shiftKey: true }), true, 'release'],
    [key('keydown', 'Tab', { ctrlKey: true }), true, 'pass'],
    [key('keyup', 'Tab'), true, 'swallow'],
    [key('keyup', 'm', { ctrlKey: true }), false, 'swallow'],
    [key('keyup', 'a'), true, 'pass'],
  ];
  for (const [ev, mode, want] of cases) assert.equal(tabFocusKey(ev, mode), want, JSON.stringify([ev, mode]));
});

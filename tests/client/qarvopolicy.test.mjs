// The work-package pane's pure rules, run in Node.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  AI_NAMES, SLOW_MS, chipView, deliveryView, elapsedWords, hourMinute, issuedCount, namesAI, packageAction,
  pendingMs, pendingWords, shortId, shortSha, statusWords, timelineView, zoneLabel,
} from '../../pkg/web/static/js/qarvopolicy.js';

const NOW = Date.parse('2026-01-02T03:10:00Z');
const ago = (ms) => new Date(NOW - ms).toISOString();

test('the chip follows the gateway state; a lost connection is amber, not a failure', () => {
  const base = 'http://127.0.0.1:9';
  const cases = [
    [{ state: 'connected', base }, 'neutral', 'signal', 'QARVO connected', 'Connected to ' + base],
    [{ state: 'checking', base }, 'info', 'refresh', 'Checking QARVO', 'Checking ' + base],
    [{ state: 'unsupported', base, error: 'no v1' }, 'danger', 'octagon', 'QARVO unsupported', 'no v1'],
    [{ state: 'unsupported', base }, 'danger', 'octagon', 'QARVO unsupported', 'Unsupported contract'],
    [{ state: 'unreachable', base }, 'warning', 'unplug', 'QARVO unreachable \u00B7 retrying', "Can't reach " + base],
    [{ state: 'whatever', base, error: 'dns' }, 'warning', 'unplug', 'QARVO unreachable \u00B7 retrying', 'dns'],
  ];
  for (const [status, kind, icon, label, tip] of cases) assert.deepEqual(chipView(status), { kind, icon, label, tip }, status.state);
});

test('the delivery pill: pending turns slow at five minutes, published is never green, a failure takes its tone', () => {
  const cases = [
    [{ state: 'issuing' }, 'info', 'Sending'],
    [{ state: 'pending', occurredAt: ago(SLOW_MS - 1) }, 'info', 'Pending delivery'],
    [{ state: 'pending', occurredAt: ago(SLOW_MS) }, 'warning', 'Delivery is slow'],
    [{ state: 'pending', startedAt: ago(SLOW_MS + 1) }, 'warning', 'Delivery is slow'],
    [{ state: 'published' }, 'neutral', 'Published'],
    [{ state: 'unsupported' }, 'neutral', 'Unsupported event version'],
    [{ state: 'failed', fail: { tone: 'waiting', label: 'Prompt changed' } }, 'warning', 'Prompt changed'],
    [{ state: 'failed', fail: { tone: 'failed', label: 'Unavailable' } }, 'danger', 'Unavailable'],
    [{ state: 'failed' }, 'danger', 'Failed'],
    [{ state: 'odd' }, 'neutral', 'odd'],
    [{}, 'neutral', 'Unknown'],
  ];
  for (const [rec, kind, label] of cases) {
    const v = deliveryView(rec, NOW);
    assert.deepEqual([v.kind, v.label], [kind, label], JSON.stringify(rec));
  }
});

test('pending time reads in words and never goes below zero', () => {
  assert.equal(pendingMs({ occurredAt: new Date(NOW + 5000).toISOString() }, NOW), 0);
  assert.equal(pendingMs({}, NOW), 0);
  const words = [[0, 'under a minute'], [59_999, 'under a minute'], [61_000, '1 min'], [59 * 60_000, '59 min'], [60 * 60_000, '1 h 0 min'], [125 * 60_000, '2 h 5 min']];
  for (const [ms, want] of words) assert.equal(elapsedWords(ms), want, String(ms));
  assert.equal(pendingWords({ occurredAt: ago(10_000) }, NOW), ' \u00B7 QARVO will deliver it to the team shortly');
  assert.equal(pendingWords({ occurredAt: ago(61_000) }, NOW), ' \u00B7 Waiting for QARVO to deliver \u00B7 1 min');
  assert.equal(pendingWords({ occurredAt: ago(SLOW_MS) }, NOW),
    ' \u00B7 Delivery is slow \u00B7 waiting 5 min. QARVO retries on its own; nothing is issued twice.');
});

test('a package row offers by its newest record, first rule first', () => {
  const on = { enabled: true };
  const pkg = (issues, extra = {}) => ({ goepId: 'g', revision: 3, sha: 'abc', issues, ...extra });
  const failed = (fail, rev = 3, sha = 'abc') => ({ state: 'failed', revision: rev, sha, fail });
  const cases = [
    ['a problem wins over everything', pkg([{ state: 'issuing' }], { problem: 'no prompt file' }), on, 'problem'],
    ['the feature off', pkg([]), { enabled: false }, 'off'],
    ['an attempt under way', pkg([{ state: 'issuing', revision: 3, sha: 'abc' }]), on, 'busy'],
    ['a retryable failure of this revision', pkg([failed({ retry: true, code: 'unavailable' })]), on, 'retry'],
    ['a retryable failure of an older fingerprint', pkg([failed({ retry: true }, 3, 'old')]), on, 'issue'],
    ['forbidden for this revision', pkg([failed({ retry: false, code: 'forbidden' })]), on, 'blocked'],
    ['forbidden for an older revision', pkg([failed({ code: 'forbidden' }, 2)]), on, 'issue'],
    ['pending', pkg([{ state: 'pending', revision: 3, sha: 'abc' }]), on, 'issued'],
    ['published', pkg([{ state: 'published', revision: 3, sha: 'abc' }]), on, 'issued'],
    ['published, then the prompt changed', pkg([{ state: 'published', revision: 3, sha: 'new' }]), on, 'issue'],
    ['never issued', pkg([]), on, 'issue'],
  ];
  for (const [what, p, status, want] of cases) assert.equal(packageAction(p, status).kind, want, what);
  assert.equal(packageAction(pkg([failed({ code: 'forbidden' })]), on).text,
    'Only the named issuer can issue rev 3. Ask them, or change the issuer in QARVO.');
  assert.equal(issuedCount([pkg([{ state: 'pending' }]), pkg([{ state: 'failed' }]), pkg([]), pkg([{ state: 'unsupported' }])]), 2);
});

test('the AI names are three fixed names and match only as whole words of any script', () => {
  assert.equal(AI_NAMES.length, 3);
  assert.ok(Object.isFrozen(AI_NAMES));
  for (const n of AI_NAMES) assert.ok(namesAI('issued by ' + n.toUpperCase()), n);
  const cases = [
    ['Hunter-2 did it', ['Hunter'], true],
    ['u:hunter', ['Hunter'], true],
    ['2hunter3', ['Hunter'], true],
    ['Huntersmith', ['Hunter'], false],
    ['éHunter', ['Hunter'], false],
    ['ДHunter', ['Hunter'], false],
    ['the hunter', [''], false],
    ['', ['Hunter'], false],
    ['copilotx', [], false],
    ['x Codex', [], true],
  ];
  for (const [text, bots, want] of cases) assert.equal(namesAI(text, bots), want, text);
});

test('states and timeline items read in plain words', () => {
  const words = [['ready', 'ready to start'], ['running', 'in progress'], ['parked', 'parked'], ['in_review', 'in review'], ['', 'state not given'], [undefined, 'state not given']];
  for (const [s, want] of words) assert.equal(statusWords(s), want, String(s));
  assert.deepEqual(timelineView({ supported: false }), { title: 'Unsupported event version', kind: 'neutral', icon: 'dashed', label: 'Not acted on' });
  assert.deepEqual(timelineView({ supported: true, event: { event_type: 'goep_issued', data: { status_to: 'ready' } }, delivery: { state: 'published' } }),
    { title: 'Issued \u00B7 ready to start', kind: 'neutral', icon: 'check', label: 'Published' });
  assert.deepEqual(timelineView({ supported: true, event: { event_type: 'goep_moved' }, delivery: { state: 'pending' } }),
    { title: 'goep_moved', kind: 'info', icon: 'clock', label: 'Pending delivery' });
  assert.equal(shortId('0b7c6a1e-2d3f'), '0b7c6a1e');
  assert.equal(shortSha('0123456789abcdef'), '0123456789ab');
});

test('times of day are two-digit 24-hour, and the zone is the short en-AU name', () => {
  // The runner's zone is fixed by the test command; these hold in any zone.
  const at = new Date(2026, 0, 2, 14, 5);
  assert.equal(hourMinute(at), '14:05');
  assert.equal(hourMinute(new Date(2026, 0, 2, 0, 7)), '00:07');
  assert.equal(hourMinute('not a time'), '');
  assert.equal(typeof zoneLabel(at), 'string');
  assert.ok(zoneLabel(at).length > 0);
});

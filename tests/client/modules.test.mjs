// The client's pure modules, run in Node.

import test from 'node:test';
import assert from 'node:assert/strict';

import { reveal, hasHidden, HIDDEN_WARN } from '../../pkg/web/static/js/bidi.js';
import { parseFragment, frameSplitter, readBody, nextDelay, retryDelay, BACKOFF_START_MS, CONFIRM_REFUSAL_MS } from '../../pkg/web/static/js/api.js';
import { gate, PAUSED, ENDED, plural, keyText } from '../../pkg/web/static/js/policy.js';
import { ago, initials, safeUrl } from '../../pkg/web/static/js/dom.js';
import { S, on, emit } from '../../pkg/web/static/js/state.js';

test('reveal shows every hidden character as its code-point token', () => {
  const cases = [
    { in: 'a\u202Eb', want: 'a\u27E8U+202E\u27E9b' },
    { in: '\uFEFFx\u200B', want: '\u27E8U+FEFF\u27E9x\u27E8U+200B\u27E9' },
    { in: '\u061C\u2066\u2069\u200E\u200F\u2060', want: '\u27E8U+061C\u27E9\u27E8U+2066\u27E9\u27E8U+2069\u27E9\u27E8U+200E\u27E9\u27E8U+200F\u27E9\u27E8U+2060\u27E9' },
    { in: 'plain \u00E9 text', want: 'plain \u00E9 text' },
    { in: 42, want: 42 },
  ];
  for (const c of cases) assert.equal(reveal(c.in), c.want, JSON.stringify(c.in));
  assert.equal(hasHidden('a\u202Db'), true);
  assert.equal(hasHidden('ab'), false);
  assert.equal(hasHidden('ab'), false, 'the global pattern keeps no state between calls');
  assert.equal(HIDDEN_WARN, 'Contains hidden text-direction characters');
});

test('a launch fragment counts only as exactly 64 lower-case hex digits', () => {
  const hex = '0123456789abcdef'.repeat(4);
  const cases = [
    { in: '#c=' + hex, want: { strip: true, code: hex, token: '', bad: false } },
    { in: '#x=1&c=' + hex + '&y=2', want: { strip: true, code: hex, token: '', bad: false } },
    { in: '#c=' + hex.slice(1), want: { strip: true, code: '', token: '', bad: true } },
    { in: '#c=' + hex.toUpperCase(), want: { strip: true, code: '', token: '', bad: true } },
    { in: '#c=' + hex + 'z&a', want: { strip: true, code: '', token: '', bad: true } },
    { in: '#t=a%2Bb&z', want: { strip: true, code: '', token: 'a+b', bad: false } },
    { in: '#t=%E0%A4%A', want: { strip: true, code: '', token: '', bad: false } },
    { in: '#section', want: { strip: false, code: '', token: '', bad: false } },
    { in: '', want: { strip: false, code: '', token: '', bad: false } },
  ];
  for (const c of cases) assert.deepEqual(parseFragment(c.in), c.want, c.in);
});

test('the frame splitter delivers each frame once, whatever the chunking', () => {
  const split = frameSplitter();
  assert.deepEqual(split.push('data: {"a":1}\n\ndata: {"b":2}\n\n'), ['{"a":1}', '{"b":2}']);
  assert.deepEqual(split.push('data: {"c":'), []);
  assert.deepEqual(split.push('3}\n'), []);
  assert.deepEqual(split.push('\n'), ['{"c":3}']);
  assert.deepEqual(split.push('data: one\ndata:  two \n\n'), ['one\ntwo']);
  assert.deepEqual(split.push(': comment\nevent: x\n\n'), []);
  assert.deepEqual(split.push('data: crlf\r\n\r\n'), ['crlf']);
});

test('answers read as JSON, else as text, and empty as null', () => {
  assert.equal(readBody(''), null);
  assert.deepEqual(readBody('{"error":"x"}'), { error: 'x' });
  assert.equal(readBody('forbidden\n'), 'forbidden\n');
});

test('the stream waits 1, 2, 4 and then 8 s between attempts', () => {
  const waits = [BACKOFF_START_MS];
  while (waits.length < 6) waits.push(nextDelay(waits[waits.length - 1]));
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 8000, 8000]);
});

test('a first refusal of the token is tried again at once; the back-off holds otherwise', () => {
  assert.ok(CONFIRM_REFUSAL_MS < BACKOFF_START_MS);
  for (const [delay, refusals, want] of [
    [8000, 0, 8000], [1000, 0, 1000], [8000, 1, CONFIRM_REFUSAL_MS], [4000, 1, CONFIRM_REFUSAL_MS], [8000, 2, 8000], [8000, 5, 8000],
  ]) assert.equal(retryDelay(delay, refusals), want, `delay ${delay}, refusals ${refusals}`);
});

test('the gate closes every decision while the stream is down', () => {
  assert.deepEqual(gate({ connected: true }), { ok: true, reason: '' });
  assert.deepEqual(gate({ connected: true, ended: true }), { ok: true, reason: '' });
  assert.deepEqual(gate({ connected: false }), { ok: false, reason: PAUSED });
  assert.deepEqual(gate({ connected: false, ended: true }), { ok: false, reason: ENDED });
  assert.equal(ENDED, 'The session ended on the daemon. Nothing was sent.');
  assert.equal(PAUSED, 'Paused while reconnecting. Nothing was sent.');
  assert.equal(plural(1, 'problem'), '1 problem');
  assert.equal(plural(0, 'problem'), '0 problems');
  assert.equal(keyText('Linux x86_64', 'K'), 'Ctrl+K');
  assert.equal(keyText('MacIntel', 'Shift', 'P'), '\u2318\u21E7P');
});

test('ago, initials and link schemes', () => {
  const now = Date.parse('2025-01-01T12:00:00Z');
  const cases = [[9.9, 'just now'], [59, '59s ago'], [3599, '59m ago'], [3600, '1h ago'], [86400 * 3 + 5, '3d ago']];
  for (const [s, want] of cases) assert.equal(ago(now - s * 1000, now), want, String(s));
  assert.equal(ago('', now), '');
  assert.equal(initials('ada lovelace byron'), 'AL');
  assert.equal(initials(''), '?');
  for (const [url, ok] of [['https://x.test/a', true], ['http://x', true], ['docs/a.md', true], ['#frag', true],
    ['javascript:alert(1)', false], [' JaVa\tScRiPt:x', false], ['data:text/html,x', false], ['vbscript:x', false]]) {
    assert.equal(safeUrl(url), ok, url);
  }
});

test('a subscriber that throws does not stop the others', () => {
  const seen = [];
  const warn = console.warn;
  console.warn = () => {};
  try {
    on('t1', () => seen.push('a'));
    on('t1', () => { throw new Error('boom'); });
    on('t1', () => seen.push('c'));
    on('t2', () => seen.push('d'));
    emit('t1', 't2');
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(seen, ['a', 'c', 'd']);
  assert.equal(S.view, 'explorer');
  assert.equal(Object.keys(S).length, 67);
});

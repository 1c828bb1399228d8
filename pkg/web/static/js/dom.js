// The element builder and the small view helpers every region uses.
//
// Data never becomes markup here: strings and numbers become text nodes,
// attributes are set one by one as plain strings, event handlers must be
// functions, and links are only followed to http(s) or relative addresses.

import { S } from './state.js';
import { icon } from './icons.js';
import { modKey, isApple, trapStep, gate, livePill, plural, diffRows, changeWords } from './policy.js';
import { HIDDEN_RE, reveal, hasHidden, HIDDEN_WARN } from './bidi.js';

// Attributes that make the browser load or navigate to an address.
const URL_ATTRS = new Set(['href', 'src', 'action', 'formaction', 'xlink:href', 'poster', 'ping']);

// safeUrl tells whether an address may be written into a link: a relative
// address, or an absolute one with the http or https scheme. Control and
// blank characters are stripped first, as the browser does when it parses.
export function safeUrl(value) {
  const text = String(value).replace(/[\u0000-\u0020\u007F]/g, '');
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(text);
  if (!scheme) return true;
  const name = scheme[1].toLowerCase();
  return name === 'http' || name === 'https';
}

function textNodes(text) {
  if (!hasHidden(text)) return [document.createTextNode(text)];
  const out = [];
  let last = 0;
  HIDDEN_RE.lastIndex = 0;
  for (const m of text.matchAll(HIDDEN_RE)) {
    if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
    const tok = document.createElement('span');
    tok.className = 'hidchar';
    tok.textContent = reveal(m[0]);
    out.push(tok);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(document.createTextNode(text.slice(last)));
  return out;
}

function appendChildren(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) {
      appendChildren(el, c);
    } else if (c instanceof Node) {
      el.appendChild(c);
    } else {
      for (const n of textNodes(String(c))) el.appendChild(n);
    }
  }
}

function setAttr(el, key, value) {
  if (key.startsWith('aria-') && (value === true || value === false)) {
    el.setAttribute(key, value ? 'true' : 'false');
    return;
  }
  if (value === null || value === undefined || value === false) return;
  if (key === 'class') {
    el.setAttribute('class', String(value));
    return;
  }
  if (key === 'style') {
    if (typeof value !== 'object') throw new TypeError('h: style takes a record, not a string');
    for (const [prop, v] of Object.entries(value)) {
      if (v === null || v === undefined || v === false) continue;
      if (prop.startsWith('--')) el.style.setProperty(prop, String(v));
      else el.style[prop] = String(v);
    }
    return;
  }
  if (/^on/i.test(key)) {
    if (typeof value !== 'function') throw new TypeError('h: ' + key + ' takes a function');
    el.addEventListener(key.slice(2).toLowerCase(), value);
    return;
  }
  if (key === 'dataset') {
    for (const [k, v] of Object.entries(value)) if (v !== null && v !== undefined) el.dataset[k] = String(v);
    return;
  }
  if (value === true) {
    el.setAttribute(key, '');
    return;
  }
  let text = String(value);
  if (URL_ATTRS.has(key.toLowerCase()) && !safeUrl(text)) return;
  if (key === 'aria-label' || key === 'title') text = reveal(text);
  el.setAttribute(key, text);
}

// h builds one element: h('button', {class: 'btn', onClick: fn}, 'Save').
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) for (const [k, v] of Object.entries(attrs)) setAttr(el, k, v);
  appendChildren(el, children);
  return el;
}

// I is an icon (size 16 unless given).
export function I(name, size = 16, cls = '') {
  return icon(name, size, cls);
}

// mount replaces an element's children, with the child rules of h.
export function mount(el, ...children) {
  const frag = document.createDocumentFragment();
  appendChildren(frag, children);
  el.replaceChildren(frag);
  return el;
}

export function ago(time, now = Date.now()) {
  if (!time) return '';
  const t = typeof time === 'number' ? time : Date.parse(time);
  if (Number.isNaN(t)) return '';
  const s = Math.max(0, (now - t) / 1000);
  if (s < 10) return 'just now';
  if (s < 60) return Math.floor(s) + 's ago';
  if (s < 3600) return Math.floor(s / 60) + 'm ago';
  if (s < 86400) return Math.floor(s / 3600) + 'h ago';
  return Math.floor(s / 86400) + 'd ago';
}

// Ages drawn with ageSpan advance on one slow timer that rewrites only their
// own text, so nothing around them is redrawn and focus stays where it is.
const AGE_MS = 10000;
let ageTimer = null;

function tickAges() {
  if (document.hidden) return;
  const now = Date.now();
  for (const el of document.querySelectorAll('[data-ago]')) {
    const text = (el.dataset.agoPre || '') + ago(Number(el.dataset.ago), now);
    if (el.textContent !== text) el.textContent = text;
  }
}

// ageSpan is a span whose text is pre + ago(time), kept current.
export function ageSpan(time, { cls = 'muted', pre = '' } = {}) {
  const t = typeof time === 'number' ? time : Date.parse(time);
  if (!ageTimer) ageTimer = setInterval(tickAges, AGE_MS);
  return h('span', { class: cls || null, 'data-ago': Number.isNaN(t) || !time ? null : t, 'data-ago-pre': pre || null }, pre + ago(time));
}

export function clock(time) {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function initials(name) {
  const words = String(name || '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  return words.slice(0, 2).map((w) => Array.from(w)[0].toUpperCase()).join('');
}

// keys gives key chips with the platform's command modifier first.
export function keys(platform, ...rest) {
  const apple = isApple(platform);
  return kbdRow(modKey(platform), ...rest.map((k) => (k === 'Shift' && apple ? '\u21E7' : k)));
}

export function kbdRow(...labels) {
  return h('span', { class: 'kbds' }, labels.map((k) => h('kbd', { class: 'kbd' }, k)));
}

// DECISION selects the controls that decide something for a person.
export const DECISION = [
  '[data-decision]',
  '[data-fk^="approve:"]',
  '[data-fk^="deny:"]',
  '[data-fk^="pc:approve"]',
  '[data-fk^="pc:reject"]',
  '[data-fk^="pc:apply"]',
  '[data-fk$="note:approve"]',
  '[data-fk$=":approve"]',
  '[data-fk$=":deny"]',
].join(',');

// trapTab keeps Tab inside a modal root, wrapping at either end, over the
// enabled, shown, tabbable controls that sel finds there.
export function trapTab(ev, root, sel) {
  if (ev.key !== 'Tab') return;
  const list = Array.from(root.querySelectorAll(sel)).filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
  const step = trapStep(list, document.activeElement, ev.shiftKey);
  if (step === null) ev.preventDefault();
  else if (step >= 0) {
    ev.preventDefault();
    list[step].focus();
  }
}

export function isDecision(node) {
  return !!(node && node.matches && node.matches(DECISION));
}

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// usable: the node is on the page, enabled and displayed, so it can hold
// focus.
export function usable(node) {
  if (!node || !node.isConnected || node.disabled) return false;
  return node.getClientRects().length > 0;
}

function headKey(text) {
  return 'head:' + String(text).toLowerCase().replace(/\W+/g, '-').slice(0, 40);
}

// keepFocus re-renders a region and, when that dropped the focus held
// inside it, puts focus back on the same control, else somewhere safe: never
// on a decision control that focus had not been on.
export function keepFocus(region, render, fallback) {
  const active = document.activeElement;
  const inside = !!(region && active && active !== region && region.contains(active));
  let before = null;
  if (inside) {
    const all = Array.from(region.querySelectorAll(FOCUSABLE));
    before = {
      fk: active.getAttribute('data-fk'),
      tag: active.tagName,
      text: active.textContent,
      index: all.indexOf(active),
      decided: isDecision(active) && active.hasAttribute('data-decided'),
    };
  }
  render();
  if (!before) return;
  const now = document.activeElement;
  if (now && now !== document.body && now.isConnected) return;
  if (before.decided) return;
  const tryFocus = (node) => {
    if (!usable(node)) return false;
    node.focus({ preventScroll: true });
    return document.activeElement === node;
  };
  if (before.fk) {
    const same = region.querySelector('[data-fk="' + CSS.escape(before.fk) + '"]');
    if (tryFocus(same)) return;
  } else {
    const same = Array.from(region.querySelectorAll(before.tag)).find((n) => n.textContent === before.text);
    if (tryFocus(same)) return;
  }
  const fb = typeof fallback === 'function' ? fallback() : fallback;
  if (fb && tryFocus(fb)) return;
  const head = Array.from(region.querySelectorAll('h1, h2, h3')).find((n) => n.getClientRects().length > 0);
  if (head) {
    if (!head.hasAttribute('tabindex')) head.setAttribute('tabindex', '-1');
    if (!head.hasAttribute('data-fk') && !head.hasAttribute('data-room')) head.setAttribute('data-fk', headKey(head.textContent));
    if (tryFocus(head)) return;
  }
  const rest = Array.from(region.querySelectorAll(FOCUSABLE)).filter((n) => usable(n) && !isDecision(n));
  if (rest.length) tryFocus(rest[Math.min(Math.max(before.index, 0), rest.length - 1)]);
}

// A file's type badge by its extension, in the Explorer, search hits and
// the editor's tabs; decoration only, hidden from assistive technology.
const BADGES = [
  [['go', 'mod', 'sum'], 'GO', 'syn-type'], [['ts', 'tsx'], 'TS', 'blue'], [['js', 'mjs'], 'JS', 'blue'],
  [['md'], 'M\u2193', 'muted'], [['json'], '{}', 'syn-fn'], [['yml', 'yaml'], 'YML', 'syn-fn'],
  [['png', 'jpg'], 'IMG', 'agent'], [['html'], '<>', 'syn-number'], [['css'], '#', 'syn-number'],
];

export function typeBadge(path) {
  const ext = String(path).includes('.') ? String(path).split('.').pop().toLowerCase() : '';
  const b = BADGES.find(([exts]) => exts.includes(ext));
  return h('span', { class: 'ftype ftype-' + (b ? b[2] : 'neutral'), 'aria-hidden': 'true' }, b ? b[1] : '\u2261');
}

// ---------------------------------------------------------------- parts of the review surfaces
// The status pill, the paused line, the hidden-text chip and the compact
// diff, which the review drawer, the change-set review and the Control Room
// all draw.

// pill is a status pill; while the stream is down it only reads "Last known".
export function pill(kind, icon, label) {
  const p = livePill(S.connected, kind, label, icon);
  return h('span', { class: 'pill pill-' + p.tone }, I(S.connected ? icon : 'unplug', 13), p.label);
}

export function pausedLine() {
  const g = gate(S);
  return g.ok ? null : h('p', { class: 'paused', role: 'status' }, I('pause', 13), g.reason);
}

export function hiddenChip(...values) {
  const found = values.some((v) => hasHidden(typeof v === 'string' ? v : JSON.stringify(v === undefined ? null : v)));
  return found ? h('span', { class: 'pill pill-warning', 'data-hidden': '' }, I('alert', 13), HIDDEN_WARN) : null;
}

// diffView is the compact diff of one proposed edit.
export function diffView(e, { max = 0, fk = '' } = {}) {
  const rows = diffRows(e && e.unified);
  const shown = max ? rows.slice(0, max) : rows;
  const rest = rows.length - shown.length;
  return h('div', {
    class: 'dv', role: 'group', tabindex: 0, 'data-fk': fk || null,
    'aria-label': 'Proposed changes to ' + ((e && e.path) || '') + ': ' + changeWords(e),
  },
  shown.map((r) => (r.kind === 'hunk'
    ? h('div', { class: 'dv-row dv-hunk' }, 'Line ' + r.new)
    : h('div', { class: 'dv-row dv-' + r.kind },
      h('span', { class: 'dv-n' }, r.old === null ? '' : String(r.old)),
      h('span', { class: 'dv-n' }, r.new === null ? '' : String(r.new)),
      h('span', { class: 'dv-sign', 'aria-hidden': 'true' }, r.kind === 'add' ? '+' : r.kind === 'del' ? '\u2212' : ' '),
      h('code', { class: 'dv-text' }, r.kind === 'add' ? h('span', { class: 'sr-only' }, 'Added: ') : r.kind === 'del' ? h('span', { class: 'sr-only' }, 'Removed: ') : null,
        r.text === '' ? ' ' : r.text)))),
  rest > 0 ? h('p', { class: 'dv-more muted' }, plural(rest, 'more line', 'more lines') + ' in the full diff') : null);
}

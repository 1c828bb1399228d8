// The work-package pane: the gateway's status chip, the Control Room card of
// the workspace's packages, the drawer that issues one package after the
// operator saw what leaves the machine, and a package's event timeline.
// Only the program's own routes under /api/qarvo are called; the gateway's
// token never reaches the page.

import { S, ops, on, emit, toast, log } from './state.js';
import { api } from './api.js';
import { h, I, mount, clock, trapTab } from './dom.js';
import { gate, livePill } from './policy.js';
import {
  chipView, deliveryView, timelineView, namesAI, issuedCount, packageAction, pendingWords, shortId, shortSha, zoneLabel,
} from './qarvopolicy.js';

// statusPill is a pill of the gateway's state; while the stream is down it
// only reads "Last known", neutral.
function statusPill(kind, icon, label, title) {
  const p = livePill(S.connected, kind, label, icon);
  return h('span', { class: 'pill pill-' + p.tone, title: title || null }, I(S.connected ? icon : 'unplug', 13), p.label);
}

const REFRESH_MS = 30000;
const TIMELINE_MIN_MS = 5000;

const seen = new Map();
let announce = '';
let lastStates = '';
let pendingTimer = null;
let drawer = null; // {el, opener}
let timeline = null; // {el, opener, pkg, list, more, items, next, loadedAt, seq}

const enabled = () => !!(S.qarvo.status && S.qarvo.status.enabled);
const botNames = () => (S.bots || []).map((b) => b.name).filter(Boolean);
const zoned = (t) => {
  const c = clock(t);
  const z = zoneLabel(new Date(t));
  return c ? c + (z ? ' ' + z : '') : '';
};

function apply(snap) {
  if (!snap || typeof snap !== 'object' || !snap.status) return;
  const packages = Array.isArray(snap.packages) ? snap.packages : [];
  for (const p of packages) {
    const rec = p.issues && p.issues[0];
    const value = rec ? rec.state + '|' + (rec.eventId || '') : '';
    const before = seen.get(p.goepId);
    if (before !== undefined && before !== value && rec) {
      const pill = deliveryView(rec);
      announce = p.title + ': ' + (rec.state === 'failed' ? 'QARVO ' + pill.label.toLowerCase() : 'Issued to QARVO \u00B7 ' + pill.label);
      if (rec.state === 'published' && before.startsWith('pending')) {
        log('agent', 'QARVO published ' + p.title + ' (event ' + shortId(rec.eventId) + ')');
      }
    }
    seen.set(p.goepId, value);
  }
  const states = packages.map((p) => (p.issues && p.issues[0] ? p.issues[0].state : '')).join(',');
  const differ = states !== lastStates;
  lastStates = states;
  S.qarvo = { status: snap.status, packages, problem: snap.problem || '' };
  emit('pane', 'status', 'qarvo');
  schedulePending();
  if (differ) ops.loadAudit().catch(() => {});
  if (timeline) refreshTimeline(false);
}

export async function loadQarvo() {
  try {
    apply(await api('/api/qarvo'));
  } catch {
    // The last snapshot stays on screen.
  }
}

export function qarvoEvent(event) {
  let snap;
  try {
    snap = JSON.parse(event && event.message);
  } catch {
    return;
  }
  apply(snap);
}

on('conn', () => {
  if (S.connected) loadQarvo();
});

function anyPending() {
  return S.qarvo.packages.some((p) => p.issues && p.issues[0] && p.issues[0].state === 'pending');
}

// While a delivery is pending the card redraws now and then so that its
// elapsed time moves; the timer stops at the first tick with nothing pending.
function schedulePending() {
  if (pendingTimer || !anyPending()) return;
  pendingTimer = setInterval(() => {
    if (!anyPending()) {
      clearInterval(pendingTimer);
      pendingTimer = null;
      return;
    }
    emit('pane');
  }, REFRESH_MS);
}

// ---------------------------------------------------------------- chip

function focusCardHead() {
  const head = document.querySelector('[data-fk="qarvo:room"]');
  if (head) head.focus({ preventScroll: true });
  return head;
}

export function qarvoStatus() {
  if (!enabled()) return null;
  const v = chipView(S.qarvo.status);
  const p = livePill(S.connected, v.kind, v.label, v.icon);
  return h('button', {
    class: 'st st-btn qarvo-chip k-' + p.tone, 'data-fk': 'st:qarvo', title: v.tip, 'aria-label': p.label + '. Show work packages',
    onClick: () => {
      ops.setPane('today');
      requestAnimationFrame(focusCardHead);
    },
  }, h('span', { class: 'dot' }), I(S.connected ? v.icon : 'unplug', 13), p.label);
}

// ---------------------------------------------------------------- card

function evRow(p, rec) {
  const pill = deliveryView(rec);
  const failed = rec.state === 'failed';
  const fail = rec.fail || {};
  const name = failed ? 'QARVO ' + pill.label : 'Issued to QARVO, ' + pill.label;
  const parts = [];
  if (!failed) {
    let line = 'rev ' + rec.revision;
    if (rec.replay) line += ' \u00B7 replayed, not issued twice';
    if (rec.state === 'published' && rec.publishedAt) line += ' \u00B7 published ' + zoned(rec.publishedAt);
    if (rec.state === 'pending') line += pendingWords(rec);
    if (rec.revision !== p.revision || rec.sha !== p.sha) line += ' \u00B7 the prompt has changed since';
    parts.push(h('p', { class: 'muted qarvo-line' }, line));
  }
  return h('div', { class: 'qarvo-ev k-' + pill.kind, role: 'group', tabindex: -1, 'data-fk': 'qarvo:ev:' + p.goepId, 'aria-label': name },
    h('p', { class: 'qarvo-evhead' }, I(failed ? pill.icon : 'signal', 14), failed ? 'Not issued' : 'Issued to QARVO', ' ',
      statusPill(pill.kind, pill.icon, pill.label), ' ',
      h('span', { class: 'muted' }, zoned(rec.occurredAt || rec.startedAt))),
    failed && fail.code !== 'forbidden' && fail.action
      ? h('p', null, fail.action + (fail.requestId ? ' \u00B7 request ' + fail.requestId : ''))
      : null,
    !failed && rec.eventId ? h('p', { class: 'qarvo-event' }, 'Event ', h('code', null, rec.eventId),
      h('button', { class: 'icon-btn icon-btn-sm', type: 'button', 'data-fk': 'qarvo:copy:' + p.goepId, 'aria-label': 'Copy event id', title: 'Copy event id',
        onClick: () => copyId(rec.eventId) }, I('copy', 14))) : null,
    parts);
}

async function copyId(id) {
  try {
    await navigator.clipboard.writeText(id);
    toast('Event id copied', 'ok');
  } catch {
    toast('Couldn\u2019t copy. Select the id instead.', 'warn');
  }
}

function pkgRow(p) {
  const act = packageAction(p, S.qarvo.status);
  const rec = p.issues && p.issues[0];
  const paused = !gate(S).ok;
  const issueBtn = (label, retry) => h('button', {
    class: 'btn btn-sm', type: 'button', 'data-fk': 'qarvo:issue:' + p.goepId, disabled: paused,
    onClick: (ev) => openIssue(p, ev.currentTarget, retry),
  }, label);
  let action = null;
  if (act.kind === 'problem') action = statusPill('danger', 'alert', 'Can\u2019t issue');
  else if (act.kind === 'busy') action = h('button', { class: 'btn btn-sm', type: 'button', disabled: true }, I('refresh', 14), 'Issuing\u2026');
  else if (act.kind === 'retry') action = issueBtn('Try again\u2026', true);
  else if (act.kind === 'issue') action = issueBtn(p.issues && p.issues.length ? 'Issue again\u2026' : 'Issue to QARVO\u2026', false);
  return h('li', { class: 'qarvo-pkg' },
    h('div', { class: 'qarvo-pkghead' },
      h('div', { class: 'qarvo-pkgname' }, h('strong', null, p.title),
        h('p', { class: 'muted', title: 'Package id ' + p.goepId + ' \u00B7 prompt fingerprint ' + (p.sha || '\u2014') },
          shortId(p.goepId) + ' \u00B7 rev ' + p.revision + (p.sha ? ' \u00B7 ' + shortSha(p.sha) : ''))),
      h('div', { class: 'qarvo-acts' }, action,
        act.kind === 'problem' ? null : h('button', {
          class: 'btn btn-sm btn-ghost', type: 'button', 'data-fk': 'qarvo:events:' + p.goepId, 'aria-label': 'Events for ' + p.title,
          onClick: (ev) => openTimeline(p, ev.currentTarget),
        }, 'Events'))),
    act.text ? h('p', { class: 'qarvo-why' }, act.text) : null,
    rec ? evRow(p, rec) : null);
}

export function qarvoRoom() {
  if (!enabled()) return null;
  const snap = S.qarvo;
  const v = chipView(snap.status);
  const total = snap.packages.length;
  return h('section', { class: 'card qarvo-room', 'aria-label': 'Hand out work through QARVO' },
    h('p', { class: 't-kicker' }, 'HAND OUT WORK \u00B7 QARVO ',
      statusPill(v.kind, v.icon, v.label, v.tip)),
    h('div', { class: 'qarvo-head' },
      h('h3', { class: 't-section', tabindex: -1, 'data-fk': 'qarvo:room', 'data-room': '' }, total ? 'Work packages \u00B7 ' + total : 'No work packages yet'),
      total ? h('span', { class: 'qarvo-count muted' }, issuedCount(snap.packages) + ' of ' + total + ' issued') : null),
    h('p', { class: 'muted' }, 'QARVO hands work packages to the team. Issuing sends the package id, revision and prompt fingerprint. The prompt text stays on this computer.'),
    snap.status.state !== 'connected' && snap.status.error
      ? h('p', { class: 'qarvo-warn k-' + v.kind }, I(v.icon, 14), snap.status.error) : null,
    snap.problem ? h('p', { class: 'qarvo-warn k-danger' }, I('alert', 14), snap.problem) : null,
    total ? h('ul', { class: 'qarvo-pkgs', 'aria-label': 'Work packages' }, snap.packages.map(pkgRow))
      : h('p', { class: 'muted' }, 'List packages in .torvex/goeps.json to hand them out from here.'),
    h('div', { class: 'sr-only', role: 'status', 'aria-live': 'polite' }, announce));
}

// ---------------------------------------------------------------- drawers

function closeAll() {
  if (drawer) closeIssue();
  if (timeline) closeTimeline();
}

function layer(card, close) {
  const scrim = h('div', { class: 'qarvo-scrim' });
  scrim.addEventListener('click', close);
  const el = h('div', { class: 'qarvo-layer' }, scrim, card);
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); close(); return; }
    trapTab(ev, card, 'button, a[href], [tabindex]');
  });
  return el;
}

function giveBack(opener) {
  if (opener && opener.isConnected && !opener.disabled) opener.focus({ preventScroll: true });
  else focusCardHead();
}

export function openIssue(pkg, opener, retry = false) {
  closeAll();
  const label = retry ? 'Try again' : 'Issue to QARVO';
  const title = h('h2', { id: 'qarvo-dlg-title', class: 't-title', tabindex: -1 }, 'Issue \u201c' + pkg.title + '\u201d to QARVO?');
  const errors = h('div', { class: 'qarvo-errors', 'aria-live': 'assertive' });
  const confirm = h('button', { class: 'btn btn-primary', type: 'button', 'data-fk': 'qarvo:confirm', onClick: () => send() }, label);
  const card = h('div', { class: 'qarvo-drawer card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'qarvo-dlg-title', 'aria-describedby': 'qarvo-dlg-what' },
    h('div', { class: 'qarvo-dhead' }, I('signal', 16), h('span', { class: 't-kicker' }, 'QARVO \u00B7 HAND OUT WORK'),
      h('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Close', title: 'Close', onClick: () => closeIssue() }, I('x', 16))),
    title,
    h('dl', { id: 'qarvo-dlg-what', class: 'qarvo-facts' },
      h('dt', null, 'Package id'), h('dd', null, h('code', null, pkg.goepId)),
      h('dt', null, 'Revision'), h('dd', null, String(pkg.revision)),
      h('dt', null, 'Prompt fingerprint'), h('dd', null, h('code', null, pkg.sha || '')),
      h('dt', null, 'Prompt file'), h('dd', null, h('code', null, pkg.promptFile || ''))),
    h('p', null, h('strong', null, 'What QARVO receives: '), 'the package id, this revision and the prompt fingerprint. QARVO checks they are still current and that you are the person allowed to issue it.'),
    h('p', null, h('strong', null, 'What stays here: '), 'the prompt text and your QARVO token. Agents can\u2019t issue packages.'),
    h('p', null, h('strong', null, 'If the network drops: '), 'trying again reuses the same request key, so a package is never issued twice.'),
    errors,
    h('div', { class: 'qarvo-dacts' }, confirm,
      h('button', { class: 'btn', type: 'button', 'data-fk': 'qarvo:cancel', onClick: () => closeIssue() }, 'Cancel')));
  const el = layer(card, () => closeIssue());
  drawer = { el, opener };
  document.body.appendChild(el);
  title.focus({ preventScroll: true });

  async function send() {
    confirm.disabled = true;
    mount(confirm, I('refresh', 14), 'Issuing\u2026');
    confirm.setAttribute('aria-busy', 'true');
    title.focus({ preventScroll: true });
    try {
      const rec = await api('/api/qarvo/goeps/' + encodeURIComponent(pkg.goepId) + '/issue', {
        method: 'POST', body: { revision: pkg.revision, sha: pkg.sha },
      });
      await loadQarvo();
      const row = document.querySelector('[data-fk="' + CSS.escape('qarvo:ev:' + pkg.goepId) + '"]');
      if (row) row.focus({ preventScroll: true });
      else focusCardHead();
      if (drawer && drawer.el === el) drawer = null;
      el.remove();
      if (rec && rec.state === 'failed') {
        log('agent', 'QARVO didn\u2019t issue ' + pkg.title + ': ' + ((rec.fail && rec.fail.label) || 'failed'));
      } else {
        log('agent', 'Issued ' + pkg.title + ' to QARVO (event ' + shortId(rec && rec.eventId) + ')');
      }
    } catch (err) {
      confirm.disabled = false;
      mount(confirm, label);
      confirm.removeAttribute('aria-busy');
      const stale = err && err.status === 409;
      mount(errors, h('p', { class: 'qarvo-alert k-' + (stale ? 'warning' : 'danger'), role: 'alert' },
        I(stale ? 'hand' : 'alert', 14), (err && err.message) || 'Couldn\u2019t issue.'));
      if (stale) loadQarvo();
      confirm.focus({ preventScroll: true });
    }
  }
}

export function closeIssue() {
  if (!drawer) return;
  const d = drawer;
  drawer = null;
  giveBack(d.opener);
  d.el.remove();
}

export function openTimeline(pkg, opener) {
  closeAll();
  const zone = zoneLabel();
  const list = h('div', { class: 'qarvo-tl', 'aria-busy': 'true' }, h('p', { class: 'muted' }, 'Loading events\u2026'));
  const more = h('div', { class: 'qarvo-more' });
  const title = h('h2', { id: 'qarvo-tl-title', class: 't-title', tabindex: -1 }, 'Events \u00B7 ' + pkg.title);
  const card = h('div', { class: 'qarvo-drawer qarvo-tlb card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'qarvo-tl-title' },
    h('div', { class: 'qarvo-dhead' }, I('history', 16), h('span', { class: 't-kicker' }, 'QARVO \u00B7 EVENTS'),
      h('button', { class: 'icon-btn', type: 'button', 'data-fk': 'qarvo:tl:refresh', 'aria-label': 'Refresh events', title: 'Refresh events',
        onClick: () => refreshTimeline(true) }, I('refresh', 16)),
      h('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Close events', title: 'Close events', onClick: () => closeTimeline() }, I('x', 16))),
    title,
    h('p', { class: 'muted' }, 'From QARVO, oldest first. Times in ' + (zone || 'your time zone') +
      '. \u201cPublished\u201d means QARVO handed it to the team; it isn\u2019t proof that anyone acted on it.'),
    list, more);
  const el = layer(card, () => closeTimeline());
  timeline = { el, opener, pkg, list, more, items: [], next: null, loadedAt: 0, seq: 0 };
  document.body.appendChild(el);
  title.focus({ preventScroll: true });
  refreshTimeline(true);
}

function eventsPath(pkg, after) {
  return '/api/qarvo/goeps/' + encodeURIComponent(pkg.goepId) + '/events' + (after ? '?after=' + encodeURIComponent(after) : '');
}

export async function refreshTimeline(force) {
  const tl = timeline;
  if (!tl) return;
  // The gateway's events are never polled faster than every 5 s.
  if (!force && Date.now() - tl.loadedAt < TIMELINE_MIN_MS) return;
  tl.loadedAt = Date.now();
  const seq = ++tl.seq;
  try {
    const res = await api(eventsPath(tl.pkg));
    if (timeline !== tl || seq !== tl.seq) return;
    tl.items = (res && res.items) || [];
    tl.next = (res && res.nextCursor) || null;
    drawTimeline(tl);
  } catch (err) {
    if (timeline !== tl || seq !== tl.seq) return;
    tl.list.removeAttribute('aria-busy');
    mount(tl.list, h('p', { class: 'qarvo-alert k-danger', role: 'alert' }, I('alert', 14), (err && err.message) || 'Couldn\u2019t load events.'));
  }
}

async function loadMore(tl) {
  try {
    const res = await api(eventsPath(tl.pkg, tl.next));
    if (timeline !== tl) return;
    const from = tl.items.length;
    tl.items = tl.items.concat((res && res.items) || []);
    tl.next = (res && res.nextCursor) || null;
    drawTimeline(tl);
    const first = tl.list.querySelector('[data-fk="qarvo:tl:' + from + '"]');
    if (first) first.focus({ preventScroll: true });
  } catch (err) {
    toast((err && err.message) || 'Couldn\u2019t load more events', 'warn');
  }
}

function drawTimeline(tl) {
  const fk = tl.el.contains(document.activeElement) && document.activeElement.dataset ? document.activeElement.dataset.fk : null;
  const bots = botNames();
  tl.list.removeAttribute('aria-busy');
  mount(tl.list, tl.items.length
    ? h('ol', { 'aria-label': 'QARVO events' }, tl.items.map((it, i) => {
      const v = timelineView(it);
      const ev = it.event || {};
      const issuer = ev.data && ev.data.issuer_user_id;
      const attempts = it.delivery && it.delivery.attempts;
      return h('li', { class: 'qarvo-tlitem', tabindex: -1, 'data-fk': 'qarvo:tl:' + i },
        h('span', { class: 'dot' }), h('strong', null, v.title), ' ', statusPill(v.kind, v.icon, v.label),
        it.supported
          ? h('p', { class: 'muted' }, zoned(ev.occurred_at),
            ev.aggregate && ev.aggregate.prompt_revision !== undefined ? ' \u00B7 rev ' + ev.aggregate.prompt_revision : '',
            ' \u00B7 ', h('span', { title: ev.event_id || '' }, 'event ' + shortId(ev.event_id)),
            issuer ? [' \u00B7 by ', issuer, namesAI(issuer, bots) ? h('span', { class: 'chip chip-ai' }, 'AI') : null] : null,
            attempts ? ' \u00B7 ' + attempts + (attempts === 1 ? ' attempt' : ' attempts') : '')
          : h('p', { class: 'muted' }, 'Code Torvex doesn\u2019t understand this event\u2019s version, so it did nothing with it.'));
    }))
    : h('p', { class: 'muted' }, 'No events yet. Issue the package and its events show here.'));
  mount(tl.more, tl.next ? h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'qarvo:tl:more', onClick: () => loadMore(tl) }, 'Load more') : null);
  if (fk) {
    const same = tl.el.querySelector('[data-fk="' + CSS.escape(fk) + '"]');
    if (same) same.focus({ preventScroll: true });
  }
}

export function closeTimeline() {
  if (!timeline) return;
  const tl = timeline;
  timeline = null;
  if (tl.opener && tl.opener.isConnected) tl.opener.focus({ preventScroll: true });
  tl.el.remove();
}

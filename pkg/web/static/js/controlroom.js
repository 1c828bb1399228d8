// The Control Room pane (Today, Team, Work, Decisions), the checks card that
// the pane and the bottom panel share, the plan card docked under the editor,
// and the review surfaces the pane's cards open: the card, the drawer and
// the one decision round-trip.

import { S, emit, toast, log, actorName, PLATFORM } from './state.js';
import { api } from './api.js';
import { h, I, mount, keepFocus, ago, clock, initials, kbdRow } from './dom.js';
import { gate, PAUSED, plural, modKey, foldDecisions, checksView, fixPrompt, checksAnnouncement, identity } from './policy.js';
import { hasHidden } from './bidi.js';
import { csPlan } from './csplan.js';
import * as app from './app.js';
import * as CS from './changeset.js';
import * as ED from './editor.js';

S.planCollapsed = S.planCollapsed || false;

// ---------------------------------------------------------------- small parts

// pill is a status pill; while the stream is down it only says what was
// last known, in neutral.
export function pill(kind, ic, label) {
  if (!S.connected) return h('span', { class: 'pill pill-neutral' }, I('unplug', 13), 'Last known: ' + label);
  return h('span', { class: 'pill pill-' + kind }, I(ic, 13), label);
}

export function pausedLine() {
  return S.connected ? null : h('p', { class: 'paused-line' }, I('pause', 13), PAUSED);
}

export function hiddenChip(...values) {
  const any = values.some((v) => hasHidden(typeof v === 'string' ? v : JSON.stringify(v === undefined ? '' : v)));
  return any ? h('span', { class: 'pill pill-warning' }, I('alert', 13), 'Contains hidden text-direction characters') : null;
}

export function headMark(px = 112) {
  if (!S.connected) return null;
  return typeof app.mascotEl === 'function' ? app.mascotEl(px, 'idle') : null;
}

export function modeWords(bot) {
  const mode = (bot && bot.approvalMode) || 'manual';
  return mode === 'auto' ? 'auto approvals \u00B7 edits always ask' : mode + ' approvals';
}

function calm(title, line, withMark, attrs) {
  return h('div', { class: 'calm card' }, withMark ? headMark() : null,
    h('h3', { class: 't-section', ...(attrs || {}) }, title), line ? h('p', { class: 'muted' }, line) : null);
}

const chipAI = () => h('span', { class: 'chip chip-ai' }, 'AI');

function segBar(checks, width) {
  return h('span', { class: 'segs', style: width ? { width: width + 'px' } : null }, (checks || []).map((c) => h('span', {
    class: 'seg seg-' + (S.connected ? ({ passed: 'ok', failed: 'bad', running: 'run' }[c.status] || 'empty') : 'empty'),
    title: c.title + ': ' + (c.status || 'not run'),
  })));
}

// diffRows turns a unified diff into numbered rows.
export function diffRows(unified) {
  const rows = [];
  let oldN = 0;
  let newN = 0;
  let inHunk = false;
  for (const line of String(unified || '').split('\n')) {
    const m = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (m) {
      oldN = Number(m[1]);
      newN = Number(m[2]);
      inHunk = true;
      rows.push({ kind: 'hunk', newStart: newN });
      continue;
    }
    if (!inHunk || line === '') continue;
    if (line[0] === '+') rows.push({ kind: 'add', old: '', new: newN++, text: line.slice(1) });
    else if (line[0] === '-') rows.push({ kind: 'del', old: oldN++, new: '', text: line.slice(1) });
    else if (line[0] === ' ') rows.push({ kind: 'ctx', old: oldN++, new: newN++, text: line.slice(1) });
  }
  return rows;
}

export function diffView(e, { max, fk } = {}) {
  const rows = diffRows(e.unified);
  const shown = max ? rows.slice(0, max) : rows;
  const words = plural(e.added || 0, 'line') + ' added, ' + plural(e.removed || 0, 'line') + ' removed';
  return h('div', { class: 'diffview', role: 'group', tabindex: 0, 'data-fk': fk || null, 'aria-label': 'Proposed changes to ' + e.path + ': ' + words },
    shown.map((r) => (r.kind === 'hunk'
      ? h('div', { class: 'drow hunk' }, 'Line ' + r.newStart)
      : h('div', { class: 'drow ' + r.kind }, h('span', { class: 'dn' }, r.old), h('span', { class: 'dn' }, r.new),
        h('span', { class: 'ds', 'aria-hidden': 'true' }, r.kind === 'add' ? '+' : r.kind === 'del' ? '\u2212' : ' '),
        h('code', null, r.kind === 'add' ? h('span', { class: 'sr-only' }, 'Added: ') : r.kind === 'del' ? h('span', { class: 'sr-only' }, 'Removed: ') : null, r.text || ' ')))),
    max && rows.length > max ? h('div', { class: 'muted' }, plural(rows.length - max, 'more line') + ' in the full diff') : null);
}

function toolTitle(w) {
  if (w.tool === 'propose_change_set' && w.changeSet) return 'Change ' + (w.changeSet.files || []).length + ' files: ' + w.changeSet.title;
  if (w.tool === 'propose_edit' && w.edit) return (w.edit.isNew ? 'Create ' : 'Edit ') + w.edit.path;
  if (w.tool === 'run_checks') return 'Run the checks';
  if (w.tool === 'apply_plan') return 'Apply plan: ' + String(w.summary || '').replace(/^apply plan:\s*/i, '');
  return w.summary || w.tool || 'Agent request';
}

export function stillWaiting(id) {
  return S.waits.some((w) => w.requestId === id);
}

// ---------------------------------------------------------------- deciding

// decide sends the operator's decision on one request; nothing is queued
// while the stream is down.
export async function decide(w, behavior, note) {
  if (!gate(S).ok) {
    toast(PAUSED, 'warn');
    return;
  }
  const focused = document.activeElement;
  const origin = drawer && drawer.contains(focused) ? 'drawer'
    : focused && focused.closest && focused.closest('.eactions, .proposed, .crumbs') ? 'editor'
      : focused && focused.closest && focused.closest('.room') ? 'room' : 'other';
  S.decidedHere[w.requestId] = { origin, el: focused };
  if (focused && focused.setAttribute) focused.setAttribute('data-decided', '');
  if (w.edit && behavior === 'allow') S.editOpen[w.requestId] = w;
  if (w.changeSet) delete S.changeSets[w.requestId];
  try {
    await api('/api/waits/' + encodeURIComponent(w.requestId) + '/resolve', { method: 'POST', body: note ? { behavior, answer: note } : { behavior } });
  } catch (err) {
    delete S.editOpen[w.requestId];
    toast(err.message, 'warn');
    return;
  }
  const label = w.changeSet ? w.changeSet.title : toolTitle(w);
  log('approval', (behavior === 'allow' ? 'Approved: ' : 'Denied: ') + label);
  if (w.changeSet) CS.csDecided(w, behavior, note, origin);
  else if (w.edit && behavior === 'allow') {
    if (!S.outcomes[w.requestId]) toast('Approved \u00B7 applying the edit to ' + w.edit.path, 'info');
  } else if (w.edit) {
    if (!S.outcomes[w.requestId]) S.outcomes[w.requestId] = { kind: 'denied', path: w.edit.path };
    if (origin !== 'editor') {
      const tab = S.tabs.find((t) => t.id === 'e:' + w.requestId);
      if (tab) ED.closeTab(tab.id);
    }
    toast('Denied \u00B7 ' + w.edit.path + ' left as it is', 'info');
  } else {
    S.outcomes[w.requestId] = { kind: behavior === 'allow' ? 'approved' : 'denied', path: '' };
    toast(behavior === 'allow' ? 'Approved' : 'Denied', behavior === 'allow' ? 'ok' : 'info');
  }
  closeReview(false);
  await Promise.all([app.loadWaits(), app.loadPlans(), app.loadAudit()]).catch(() => {});
  if (origin === 'editor') {
    const note = document.querySelector('[data-fk="w:note"], [data-fk="n:note"]');
    if (note && note.getClientRects().length && (document.activeElement === document.body || !document.activeElement.isConnected)) note.focus();
  } else if (document.activeElement === document.body || !document.activeElement.isConnected) {
    focusRoom();
  }
  if (w.tool === 'apply_plan' && w.requestId.startsWith('apply-')) {
    const plan = S.plans.find((p) => p.id === w.requestId.slice(6));
    if (plan && behavior === 'allow') await app.applyPlan(plan);
  }
}

// focusRoom focuses the first approval card's heading in the pane, else the
// "Needs you" heading, else the pane's title.
export function focusRoom() {
  const room = document.querySelector('.room');
  if (!room) return false;
  const el = room.querySelector('.appr:not(.inline) [data-fk^="whead:"]') || room.querySelector('[data-room="needs"]') || room.querySelector('.room-title');
  if (!el || !el.getClientRects().length) return false;
  if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
  el.focus();
  return document.activeElement === el;
}

// ---------------------------------------------------------------- card and drawer

export function reviewCard(w, { inline = false, pos, label } = {}) {
  const cset = w.changeSet;
  const title = toolTitle(w);
  const name = label || (inline ? 'Approval request: ' + title + ' \u00B7 in this thread'
    : 'Approval request' + (pos ? ' ' + pos : '') + ': ' + title + ' \u00B7 ' + app.botName(w.botId));
  const fs = (cset && cset.files) || [];
  return h('section', { class: 'card appr' + (cset ? ' cset' : '') + (w.edit ? ' edit' : '') + (inline ? ' inline' : '') + (S.connected ? '' : ' stale'), 'aria-label': name },
    h('div', { class: 'row' }, pill('warning', 'hand', 'Waiting for your approval'), hiddenChip(w), h('span', { class: 'st-gap' }), h('span', { class: 'muted' }, ago(w.createdAt))),
    cset ? h('div', { class: 't-kicker' }, 'Change set \u00B7 ' + plural(fs.length, 'file')) : null,
    h('h3', { class: 't-section ellipsis', tabindex: -1, 'data-fk': 'whead:' + w.requestId, title: w.edit ? w.edit.path : null }, cset ? cset.title : title),
    h('p', { class: 'muted' }, cset || w.edit ? 'Proposed by ' : 'Asked by ', h('b', null, app.botName(w.botId)), ' ', chipAI(), ' \u00B7 ',
      cset ? ['+' + fs.reduce((s, f) => s + (f.added || 0), 0) + ' \u2212' + fs.reduce((s, f) => s + (f.removed || 0), 0) + ' across ' + plural(fs.length, 'file')]
        : w.edit ? '+' + w.edit.added + ' \u2212' + w.edit.removed : h('code', null, w.tool)),
    cset ? h('ul', { class: 'cs-files', 'aria-label': 'Files in \u201C' + cset.title + '\u201D' }, fs.map((f) => h('li', null, h('code', null, f.path), f.isNew ? h('span', { class: 'chip' }, 'new') : null, ' +' + f.added + ' \u2212' + f.removed))) : null,
    w.edit ? diffView(w.edit, { max: inline ? 6 : 8, fk: 'dv:' + w.requestId }) : null,
    w.command && w.command.command ? h('pre', { class: 'cmd', tabindex: 0, 'data-fk': 'cmd:' + w.requestId, 'aria-label': 'Command' }, '$ ' + w.command.command) : null,
    h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'review:' + w.requestId, onClick: () => openReview(w) }, I('eye', 14), 'Review', h('span', { class: 'sr-only' }, ' ' + title)),
    pausedLine());
}

export const approvalCard = reviewCard;
export const editCard = reviewCard;

// openEditDiff opens a proposed edit as a diff tab beside its decision.
export function openEditDiff(w) {
  const e = w.edit;
  if (!e) return null;
  const words = plural(e.added || 0, 'line') + ' added, ' + plural(e.removed || 0, 'line') + ' removed';
  return ED.openDiff({
    id: 'e:' + w.requestId, path: e.path, label: 'Proposed edit', original: e.original || '', modified: e.modified || '',
    editId: w.requestId, botId: w.botId, note: e.why ? { who: app.botName(w.botId), text: e.why } : null,
    aria: { original: e.path + ' before the proposed edit', modified: e.path + ' with the proposed edit: ' + words },
  });
}

let drawer = null;
let current = null;
let drawerOpener = null;
let opens = 0;

export function closeReview(restore = true) {
  if (!drawer) return;
  drawer.remove();
  drawer = null;
  current = null;
  if (restore) {
    if (drawerOpener && drawerOpener.isConnected && drawerOpener.getClientRects().length) drawerOpener.focus();
    else focusRoom();
  }
  drawerOpener = null;
}

export function refreshReview() {
  if (drawer && current) openReview(current.w, true);
}

// openReview opens the review drawer beside the request's exact subject.
export async function openReview(w, refresh = false) {
  if (!w) return;
  const seq = ++opens;
  if (!refresh) drawerOpener = document.activeElement;
  let info = current && current.w.requestId === w.requestId ? current.info : null;
  if (!info) info = await api('/api/studio/waits/' + encodeURIComponent(w.requestId) + '/review').catch(() => null);
  if (seq !== opens) return;
  const live = S.waits.find((x) => x.requestId === w.requestId) || null;
  const req = live || w;
  current = { w: req, info };
  const prevNote = drawer && drawer.querySelector('[data-rk="note"]');
  const noteVal = prevNote ? prevNote.value : '';
  const focusKey = drawer && drawer.contains(document.activeElement) ? document.activeElement.getAttribute('data-rk') : null;
  const g = gate(S);
  let body;
  if (!live && S.connected) {
    const line = (req.changeSet && CS.csOutcomeLine(req)) || 'Decided in another window, or timed out. Nothing more to do here.';
    body = [h('div', { class: 'row' }, h('span', { class: 'pill pill-neutral' }, I('checkc', 13), 'Already decided')),
      h('h2', { class: 't-section', tabindex: -1, 'data-rk': 'head' }, toolTitle(req)),
      h('p', { role: 'status' }, line),
      h('button', { class: 'btn', 'data-rk': 'close', onClick: () => closeReview(true) }, 'Close')];
  } else {
    const note = h('textarea', { class: 'note', rows: 2, 'data-rk': 'note', placeholder: 'Note for the agent (optional)', 'aria-label': 'Note' });
    note.value = noteVal;
    const cset = req.changeSet;
    body = [
      h('div', { class: 'row' }, pill('warning', 'hand', 'Waiting for your approval'), hiddenChip(req), h('span', { class: 'st-gap' }),
        h('button', { class: 'icon-btn', 'data-rk': 'x', 'aria-label': 'Close review', onClick: () => closeReview(true) }, I('x', 16))),
      cset ? h('div', { class: 't-kicker' }, 'Change set \u00B7 ' + plural((cset.files || []).length, 'file')) : null,
      h('h2', { class: 't-section', tabindex: -1, 'data-rk': 'head' }, cset ? cset.title : toolTitle(req)),
      h('p', { class: 'muted' }, info && info.risk ? 'Risk: ' + info.risk : 'Risk unavailable'),
      cset ? [h('p', null, CS.csWhy(req)), CS.csReviewBlock(req, closeReview)] : null,
      req.edit ? [diffView(req.edit, { max: 400 }), h('button', { class: 'btn btn-ghost btn-sm', 'data-rk': 'open', onClick: () => {
        openEditDiff(req);
        closeReview(false);
        ED.focusActive();
      } }, 'Open in editor')] : null,
      req.command && req.command.command ? h('pre', { class: 'cmd' }, '$ ' + req.command.command) : null,
      note,
      cset ? CS.csFooter(req, () => note.value) : h('div', { class: 'row' },
        h('button', { class: 'btn btn-primary', 'data-rk': 'approve', 'data-decision': true, disabled: !g.ok, onClick: () => decide(req, 'allow', note.value) }, I('check', 14), 'Approve'),
        h('button', { class: 'btn', 'data-rk': 'deny', 'data-decision': true, disabled: !g.ok, onClick: () => decide(req, 'deny', note.value) }, I('x', 14), 'Deny'),
        h('button', { class: 'btn btn-ghost', 'data-rk': 'cancel', onClick: () => closeReview(true) }, 'Cancel')),
      pausedLine(),
      h('p', { class: 'muted' }, kbdRow(modKey(PLATFORM), '\u21B5'),
        cset ? (csPlan(CS.pickCounts(req)).kind === 'none' ? ' nothing (accept a file first)' : ' ' + csPlan(CS.pickCounts(req)).label) : ' Approve',
        ' \u00B7 ', kbdRow('Esc'), ' Close'),
    ];
  }
  const el = h('aside', { class: 'drawer', role: 'dialog', 'aria-label': 'Review ' + toolTitle(req) }, body);
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); closeReview(true); return; }
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey) && live && S.connected) {
      ev.preventDefault();
      const n = el.querySelector('[data-rk="note"]');
      if (req.changeSet) CS.csDecide(req, 'plan', n ? n.value : '');
      else decide(req, 'allow', n ? n.value : '');
    }
  });
  if (drawer) drawer.replaceWith(el);
  else document.body.appendChild(el);
  drawer = el;
  const again = focusKey && el.querySelector('[data-rk="' + CSS.escape(focusKey) + '"]');
  if (again && !again.disabled) again.focus();
  else if (!refresh || !el.contains(document.activeElement)) {
    const head = el.querySelector('[data-rk="head"]');
    if (head && (!refresh || document.activeElement === document.body || !document.activeElement.isConnected)) head.focus();
  }
}

// ---------------------------------------------------------------- checks card

export function checksBlock(where) {
  const v = checksView(S.checks, S.waits);
  const fk = (k) => 'cc' + where + ':' + k;
  const run = v.run;
  const room = where === 'room';
  const bot = S.bots.find((b) => run && b.id === run.botId) || S.bots.find((b) => b.id === S.botId) || null;
  const botN = bot ? bot.name : 'Agent';
  let line;
  if (v.key === 'waiting') line = ['Asked by ', h('b', null, app.botName(v.wait.botId)), ' ', chipAI(), ' \u00B7 ', v.line];
  else if (run && run.id) line = [v.line + ' \u00B7 run by ' + actorName(run.by) + ' at ' + clock(run.startedAt) + ' \u00B7 ', h('code', null, run.head || '\u2014')];
  else line = v.line;
  const asked = run && S.fixAsked[run.id];
  const acts = [];
  if (v.key === 'failed') {
    acts.push(h('button', { class: 'btn btn-sm' + (asked ? '' : ' btn-primary'), 'data-fk': fk('fix'), 'aria-disabled': asked || !S.connected ? 'true' : null,
      onClick: () => { if (!asked && S.connected) askTorvexFix(); } }, asked ? [I('check', 14), 'Asked ' + botN + ' \u00B7 waiting for an edit'] : [I('bot', 14), 'Ask Torvex to fix this']));
  }
  if (v.key === 'waiting') acts.push(h('button', { class: 'btn btn-sm', 'data-fk': fk('review'), onClick: () => openReview(v.wait) }, I('eye', 14), 'Review details'));
  if (room) acts.push(h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': fk('details'), onClick: () => app.setBottom('checks') }, 'Details'));
  return h('section', { class: 'card checks-card cc-' + (S.connected ? v.key : 'stale'), 'aria-label': room ? 'Verify after edit' : 'Last checks run' },
    h('div', { class: 'row' }, h('span', { class: 't-kicker' }, room ? 'Verify after edit' : 'Checks'), pill(v.pill, v.icon, v.label)),
    room ? h('h3', { class: 't-section', tabindex: -1, 'data-fk': fk('head') }, v.head) : h('b', null, v.head),
    h('p', { class: 'muted' }, line),
    v.key === 'failed' ? v.failed.map((c) => h('div', { class: 'cc-fail' },
      h('p', null, h('b', null, c.title), ' exit ' + c.exitCode + ' ', h('code', null, c.command)),
      c.failures && c.failures.length ? h('ul', { 'aria-label': 'Failing tests in ' + c.title }, c.failures.map((t) => h('li', null, I('x', 13), h('code', null, t)))) : null,
      c.excerpt ? h('pre', null, c.excerpt) : null)) : null,
    acts.length ? h('div', { class: 'row' }, acts) : null,
    pausedLine());
}

// askTorvexFix asks the run's agent (else the open conversation) to fix a
// failed run; each run is asked once, and a failed send can be asked again.
export async function askTorvexFix() {
  const run = S.checks;
  if (!run || !run.id || S.fixAsked[run.id]) return;
  if (!gate(S).ok) return toast(PAUSED, 'warn');
  const v = checksView(run, S.waits);
  const known = run.botId && run.threadId && S.bots.some((b) => b.id === run.botId);
  S.fixAsked[run.id] = true;
  emit('checks');
  try {
    if (!known || (run.botId === S.botId && run.threadId === S.threadId)) await app.sendChat(fixPrompt(run));
    else await api('/api/bots/' + encodeURIComponent(run.botId) + '/messages', { method: 'POST', body: { threadId: run.threadId, content: fixPrompt(run) } });
    toast('Asked ' + app.botName(known ? run.botId : S.botId) + ' to fix ' + (v.tests.length ? plural(v.tests.length, 'failing test') : plural(v.failed.length, 'failing check')), 'info');
  } catch (err) {
    delete S.fixAsked[run.id];
    emit('checks');
    toast(err.message, 'warn');
  }
}

// announceChecks reads a finished run out once, unless its thread is open.
export function announceChecks() {
  const run = S.checks;
  if (!run || !run.id || !run.done || S.announcedRun === run.id) return;
  S.announcedRun = run.id;
  if (run.threadId && run.threadId === S.threadId && S.view === 'agents') return;
  const text = checksAnnouncement(checksView(run, S.waits));
  const live = document.querySelector('.top ~ [role="status"].sr-only') || document.querySelector('.sr-only[role="status"]');
  if (!text || !live) return;
  live.textContent = '';
  setTimeout(() => { live.textContent = text; }, 30);
}

// ---------------------------------------------------------------- the pane

const TABS = [
  { tab: 'today', icon: 'home', label: 'Today' },
  { tab: 'team', icon: 'users', label: 'Team' },
  { tab: 'work', icon: 'layers', label: 'Work' },
  { tab: 'decisions', icon: 'scale', label: 'Decisions' },
];

let roomEl = null;

export function renderPane(el) {
  if (el) roomEl = el;
  if (!roomEl) return;
  const region = roomEl;
  const before = document.activeElement;
  const room = before && region.contains(before) ? before.getAttribute('data-room') : null;
  keepFocus(region, () => {
    const n = S.waits.length;
    mount(region,
      h('header', { class: 'room-header' },
        S.torvex === 'off' ? null : h('img', { src: 'brand/tqx-emblem-128.png', alt: '', width: 30, height: 30 }),
        h('div', null, h('h2', { class: 't-section room-title', tabindex: -1 }, 'Control Room'),
          h('p', { class: 'muted room-sub' }, 'Vantrel by MR\u00B2 \u00B7 ',
            S.connected ? [h('span', { class: 'dot dot-live' }), ' Live'] : [I('unplug', 13), ' Last known'])),
        typeof app.modelChip === 'function' ? app.modelChip() : null),
      h('div', { class: 'ptabs', role: 'tablist', 'aria-label': 'Control Room' }, TABS.map((t) => h('button', {
        class: 'ptab' + (S.paneTab === t.tab ? ' on' : ''), role: 'tab', 'aria-selected': S.paneTab === t.tab, 'data-fk': 'ptab:' + t.tab,
        onClick: () => app.setPane(t.tab),
      }, I(t.icon, 14), t.label, t.tab === 'decisions' && n ? h('span', { class: 'badge badge-warning', 'aria-label': n + ' waiting' }, n) : null))),
      h('div', { class: 'room-body' }, ({ today, team, work, decisions }[S.paneTab] || today)()));
  }, () => (room ? region.querySelector('[data-room="' + room + '"]') : null));
  if (document.activeElement === document.body && before && region.contains(before) === false && !before.isConnected) focusRoom();
}

function waitCards() {
  const n = S.waits.length;
  return S.waits.map((w, i) => reviewCard(w, { pos: n > 1 ? i + 1 + ' of ' + n : '' }));
}

function objective() {
  const plan = app.activePlan();
  if (!plan) return calm('No objective yet', 'Ask an agent for a plan, or open a file and start working.');
  const st = app.planState(plan);
  const cs = (S.checks && S.checks.checks) || [];
  const stats = app.checkStats();
  return h('section', { class: 'card objective', 'aria-label': 'Current objective' },
    h('div', { class: 'row' }, h('span', { class: 't-kicker' }, 'Current objective'), pill(st.tone, st.icon, st.label)),
    h('h3', { class: 't-section' }, plan.title), plan.summary ? h('p', { class: 'muted' }, plan.summary) : null,
    h('p', null, h('b', null, stats.passed + ' of ' + stats.total + ' acceptance checks passed'), ' ',
      h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': 'obj:details', onClick: () => app.setBottom('checks') }, 'Details')),
    segBar(cs),
    h('ul', { class: 'obj-checks' }, cs.map((c) => h('li', { class: 'chk-' + (S.connected ? c.status : 'stale') }, I(c.status === 'passed' ? 'checkc' : c.status === 'failed' ? 'xc' : 'dashed', 13), c.title,
      h('span', { class: 'sr-only' }, ' ' + (c.status || 'not run'))))),
    h('p', { class: 'muted' }, h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(app.botName(app.planBot(plan)))), ' ', app.botName(app.planBot(plan)), ' ', chipAI(), ' \u00B7 ',
      S.connected ? 'Updated ' + ago(plan.updatedAt || plan.createdAt) : 'Last seen ' + ago(S.lastLive)));
}

function tiles() {
  const stats = app.checkStats();
  const n = S.waits.length;
  const checkWait = S.waits.some((w) => w.tool === 'run_checks');
  const ctone = !S.connected ? 'neutral' : checkWait ? 'warning' : stats.failed ? 'danger' : stats.done && stats.total && stats.passed === stats.total ? 'success' : 'neutral';
  const running = S.running.size;
  return h('div', { class: 'tiles' },
    h('button', { class: 'tile', 'data-fk': 'stat:agents', onClick: () => app.setPane('team') },
      h('b', null, S.connected ? String(running || S.bots.length) : '\u2014'),
      h('span', null, !S.connected ? 'Agents (offline)' : running ? 'Agents running' : 'Agents ready')),
    h('button', { class: 'tile' + (n && S.connected ? ' tile-warning' : ''), 'data-fk': 'stat:waits', onClick: () => app.setPane('decisions') },
      h('b', null, String(n)), h('span', null, n === 1 ? 'Approval waiting' : 'Approvals waiting')),
    h('button', { class: 'tile tile-' + ctone, 'data-fk': 'stat:checks', onClick: () => app.setBottom('checks') },
      h('b', null, String(stats.passed), h('small', null, ' of ' + stats.total)), h('span', null, 'Checks passed')));
}

function activity() {
  const sorted = [...S.audit].sort((a, b) => Date.parse(b.createdAt || 0) - Date.parse(a.createdAt || 0));
  const verified = S.plans.filter((p) => app.planState(p).key === 'verified').map((p) => p.id);
  const rows = foldDecisions(sorted, { decided: S.decided, verifiedPlans: verified });
  const byId = new Map(rows.map((r) => [r.id, r]));
  const items = sorted.filter((e) => byId.has(e.id) || e.action === 'approval.auto' ||
    (!String(e.action).startsWith('approval.') && !String(e.action).startsWith('plan.'))).slice(0, 8);
  if (!items.length) return h('p', { class: 'muted' }, 'No activity yet. Approvals, applied plans, saves and check runs are recorded here.');
  return h('ul', { class: 'feed' }, items.map((e) => {
    const row = byId.get(e.id);
    let tone = 'info';
    let text = e.details || e.action;
    const details = String(e.details || '');
    if (row) { tone = row.tone; text = row.verb.toLowerCase() + ' ' + row.text; }
    else if (e.action === 'checks.completed') { const m = /^(\d+) of (\d+)/.exec(details); tone = m && m[1] === m[2] ? 'ok' : 'bad'; }
    else if (details.startsWith('Turn initiated in thread')) text = 'started an agent turn';
    else if (e.action === 'turn.stopped') text = details.startsWith('Stopped ') ? 'stopped ' + details.slice(8) : 'stopped an agent\u2019s reply';
    else if (String(e.action).startsWith('qarvo.')) tone = e.action === 'qarvo.issue_failed' ? 'bad' : 'neutral';
    if (!S.connected) tone = 'neutral';
    return h('li', { class: 'feed-item' }, h('span', { class: 'dot dot-' + tone }), h('b', null, actorName(e.actor)), ' ', text, ' ', h('span', { class: 'muted' }, ago(e.createdAt)));
  }));
}

function today() {
  const n = S.waits.length;
  const sets = S.connected ? CS.appliedSets() : [];
  const v = checksView(S.checks, S.waits);
  const running = S.connected ? S.bots.filter((b) => S.running.has(b.id)) : [];
  return [
    objective(),
    tiles(),
    typeof app.huntCard === 'function' ? app.huntCard() : null,
    n ? [h('h3', { class: 'room-h', tabindex: -1, 'data-room': 'needs' }, 'Needs you', h('span', { class: 'muted' }, ' ' + n + ' waiting')), waitCards()]
      : !S.connected ? calm('Can\u2019t confirm approvals while reconnecting', 'Approvals will show here again as soon as the Torvex daemon is back.')
        : calm('Nothing needs you right now', 'Approvals from your agents will appear here first.', true, { 'data-room': 'needs', tabindex: -1 }),
    typeof app.qarvoCard === 'function' ? app.qarvoCard() : null,
    sets.length ? [h('h3', { class: 'room-h' }, 'Change set'), CS.csFollow(sets[0], 'room')] : null,
    v.key !== 'idle' ? [h('h3', { class: 'room-h' }, 'Checks'), checksBlock('room')] : null,
    running.length ? [h('h3', { class: 'room-h' }, 'Running'), running.map((b) => h('div', { class: 'card run-card' },
      h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(b.name), h('span', { class: 'dot dot-live' })),
      h('b', null, b.name), ' ', chipAI(), h('span', { class: 'muted' }, ' Working on a turn '), pill('info', 'refresh', 'Running')))] : null,
    h('h3', { class: 'room-h' }, 'Activity', h('span', { class: 'muted' }, ' Audit trail')),
    activity(),
  ];
}

function team() {
  const me = identity(S.me);
  const nameField = h('input', { type: 'text', 'data-fk': 'team:name', 'aria-label': 'Agent name', placeholder: 'Agent name, e.g. Test Writer' });
  const mode = h('select', { 'data-fk': 'team:mode', 'aria-label': 'Approval mode' },
    h('option', { value: 'manual' }, 'Every action needs approval'), h('option', { value: 'auto' }, 'Auto: edits and stop-list commands ask'));
  const add = async (ev) => {
    ev.preventDefault();
    const name = nameField.value.trim();
    if (!name || !S.connected) return;
    const model = (S.model && S.model.connected && S.model.model) || (S.bots[0] && S.bots[0].model && S.bots[0].model.model) || 'grok-code-fast-1';
    try {
      await api('/api/bots', { method: 'POST', body: { name, approvalMode: mode.value, cwd: (S.info && S.info.root) || '', model: { model },
        systemPrompt: 'You are a coding agent working inside Code Torvex.' } });
      S.bots = (await api('/api/bots')) || [];
      toast(name + ' added', 'ok');
      nameField.value = '';
      emit('pane', 'rail');
    } catch (err) {
      toast(err.message, 'warn');
    }
  };
  return [
    h('h3', { class: 'room-h' }, 'Contributors (' + (S.bots.length + 1) + ')'),
    S.bots.map((b) => {
      const live = S.running.has(b.id) && S.connected;
      const waiting = S.waits.some((w) => w.botId === b.id);
      const p = !S.connected ? pill('neutral', 'unplug', 'Offline') : waiting ? pill('warning', 'hand', 'Waiting on you') : S.running.has(b.id) ? pill('info', 'refresh', 'Running') : pill('neutral', 'circle', 'Idle');
      const model = (b.model && b.model.model) || '';
      return h('div', { class: 'card member' }, h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(b.name), live ? h('span', { class: 'dot dot-live' }) : null),
        h('div', null, h('b', { class: 'ellipsis', title: b.name }, b.name), ' ', chipAI(),
          h('p', { class: 'muted' }, (model ? model + ' \u00B7 ' : '') + modeWords(b)),
          h('p', { class: 'muted' }, S.lastSeen[b.id] ? 'Last seen ' + ago(S.lastSeen[b.id]) : 'Added ' + ago(b.createdAt))), p);
    }),
    h('div', { class: 'card member' }, me.initials ? h('span', { class: 'avatar avatar-sm avatar-human' }, me.initials) : null,
      h('div', null, h('b', null, me.name), h('p', { class: 'muted' }, 'Owner \u00B7 approves agent actions')), h('span', { class: 'pill pill-neutral' }, 'Signed in')),
    h('form', { class: 'card add-agent', onSubmit: add }, h('span', { class: 't-kicker' }, 'Add an agent'), nameField, mode,
      h('button', { class: 'btn btn-primary btn-sm', type: 'submit', 'data-fk': 'team:add', disabled: !S.connected }, 'Add'), pausedLine()),
  ];
}

function checkRow(c) {
  const offline = !S.connected && ['passed', 'failed', 'running', 'queued'].includes(c.status);
  return h('li', { class: 'chk-row' }, offline ? pill('neutral', 'unplug', c.status[0].toUpperCase() + c.status.slice(1)) : app.checkPill(c.status),
    ' ', c.title, ' ', h('span', { class: 'muted' }, ((c.durationMs || 0) / 1000).toFixed(1) + 's'));
}

function work() {
  const plans = [...S.plans].sort((a, b) => Date.parse(b.createdAt || 0) - Date.parse(a.createdAt || 0));
  const run = S.checks;
  const stats = app.checkStats();
  const cs = (run && run.checks) || [];
  const g = gate(S);
  return [
    typeof app.qarvoCard === 'function' ? app.qarvoCard() : null,
    h('h3', { class: 'room-h' }, 'Plans', h('span', { class: 'muted' }, ' ' + plans.length)),
    plans.length ? plans.map((p) => {
      const steps = p.steps || [];
      const st = app.planState(p);
      const done = st.key === 'verified' ? steps.length : steps.filter((s) => s.status === 'done' || s.status === 'completed').length;
      return h('button', { class: 'card plan-row', 'data-fk': 'wplan:' + p.id, onClick: () => app.openPlanDiff(p) },
        h('b', null, p.title), h('span', { class: 'muted' }, done + ' of ' + steps.length + ' steps \u00B7 ' + app.botName(app.planBot(p))), pill(st.tone, st.icon, st.label));
    }) : h('p', { class: 'muted' }, 'No plans yet.'),
    h('h3', { class: 'room-h' }, 'Runs', h('span', { class: 'muted' }, ' Scheduled routines')),
    S.routines.length ? S.routines.map((r) => h('div', { class: 'card' }, h('b', null, r.name),
      h('code', null, (r.scheduleText || r.scheduleCron || '') + ' \u00B7 ' + ((r.bot && r.bot.name) || 'Agent')),
      r.paused ? pill('neutral', 'pause', 'Paused') : pill('info', 'clock', 'Scheduled')))
      : h('div', { class: 'card muted' }, 'No scheduled runs. Routines you add to an agent (cron) appear here with their last result.'),
    h('h3', { class: 'room-h' }, 'Proof', h('span', { class: 'muted' }, ' Evidence, not claims')),
    h('div', { class: 'card proof' },
      h('p', null, h('b', null, stats.passed + ' of ' + stats.total + ' checks passed'), ' ', run && run.id ? null : pill('neutral', 'dashed', 'Not run')),
      segBar(cs),
      h('p', { class: 'muted' }, run && run.id ? 'Commit ' + (run.head || '\u2014') + ' \u00B7 run by ' + actorName(run.by) + ' \u00B7 ' + clock(run.startedAt) + ' \u00B7 local runner'
        : 'Run the acceptance checks to record evidence for this workspace.'),
      h('ul', { class: 'chk-list' }, cs.map(checkRow)),
      h('button', { class: 'btn btn-sm' + (run && run.id ? '' : ' btn-primary'), 'data-fk': 'work:run', disabled: stats.running || !g.ok,
        onClick: () => app.runChecks() }, stats.running ? 'Running\u2026' : 'Run checks'),
      pausedLine()),
  ];
}

function decisions() {
  const verified = S.plans.filter((p) => app.planState(p).key === 'verified').map((p) => p.id);
  const rows = foldDecisions(S.audit, { decided: S.decided, verifiedPlans: verified }).slice(0, 20);
  return [
    h('h3', { class: 'room-h', tabindex: -1, 'data-room': 'needs' }, 'Waiting for you', h('span', { class: 'muted' }, ' ' + S.waits.length)),
    S.waits.length ? waitCards() : !S.connected ? calm('Can\u2019t confirm approvals while reconnecting', 'Approvals will show here again as soon as the Torvex daemon is back.')
      : calm('Nothing needs you right now', 'You have decided everything your agents asked for.', true),
    h('h3', { class: 'room-h' }, 'Decided'),
    rows.length ? h('ul', { class: 'feed' }, rows.map((r) => h('li', { class: 'feed-item' }, h('span', { class: 'dot dot-' + (S.connected ? r.tone : 'neutral') }),
      h('b', null, r.verb), ' \u00B7 ', r.text, ' ', h('span', { class: 'muted' }, 'by ' + actorName(r.actor) + ' ' + clock(r.at)))))
      : h('p', { class: 'muted' }, 'No decisions recorded yet.'),
  ];
}

// ---------------------------------------------------------------- plan card

export function renderPlanCard(slot) {
  keepFocus(slot, () => {
    const plan = app.activePlan();
    const tab = ED.activeTab();
    const files = plan ? S.planFiles[plan.id] : null;
    const show = plan && tab && files && (tab.kind === 'diff' || files.some((f) => f.path === tab.path));
    if (!show) return mount(slot);
    const st = app.planState(plan);
    const steps = plan.steps || [];
    const doneAll = st.key === 'verified';
    const isDone = (s) => doneAll || s.status === 'done' || s.status === 'completed';
    const cur = steps.findIndex((s) => !isDone(s));
    const g = gate(S);
    const stats = app.checkStats();
    const waiting = st.key === 'waiting' && stillWaiting('apply-' + plan.id);
    let action = null;
    if (waiting) action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'pc:review', 'aria-label': 'Review the plan',
      onClick: () => openReview(S.waits.find((w) => w.requestId === 'apply-' + plan.id)) }, I('eye', 14), 'Review');
    else if (st.key === 'draft') action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'pc:request', disabled: !g.ok, onClick: () => app.requestPlanApproval(plan) }, I('hand', 14), 'Request approval');
    else if (st.key === 'approved') action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'pc:apply', disabled: !g.ok, onClick: () => app.applyPlan(plan) }, I('check', 14), 'Apply changes');
    else if (['applied', 'verified', 'failed'].includes(st.key)) {
      action = h('button', { class: 'btn btn-sm' + (stats.ran ? '' : ' btn-primary'), 'data-fk': 'pc:run', disabled: stats.running || !g.ok, onClick: () => app.runChecks() },
        stats.running ? 'Running checks\u2026' : stats.ran ? 'Re-run checks' : 'Run checks');
    }
    const applied = S.applied[plan.id];
    mount(slot, h('section', { class: 'card plan-card' + (waiting ? ' waiting' : ''), 'aria-label': 'Agent plan' },
      h('div', { class: 'pc-left' },
        h('div', { class: 'row' }, I('spark', 16), h('b', { class: 'ellipsis', title: plan.title }, plan.title)),
        h('p', { class: 'muted' }, 'Agent plan \u00B7 ' + app.botName(app.planBot(plan)), ' ', chipAI(),
          cur >= 0 ? ' \u00B7 step ' + (cur + 1) + ' of ' + steps.length + ' \u00B7 ' + ago(plan.updatedAt || plan.createdAt)
            : ' \u00B7 all ' + steps.length + ' steps done \u00B7 ' + ago(plan.updatedAt || plan.createdAt)),
        waiting ? null : pill(st.tone, st.icon, st.label),
        h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': 'pc:toggle', 'aria-expanded': !S.planCollapsed,
          onClick: () => { S.planCollapsed = !S.planCollapsed; emit('plans'); } }, S.planCollapsed ? 'Show plan steps' : 'Hide plan steps'),
        S.planCollapsed ? null : h('ol', { class: 'pc-steps' }, steps.map((s, i) => h('li', null, isDone(s) ? ['\u2713 ', s.title || s.description, ' ', h('span', { class: 'muted' }, 'Done')]
          : [s.title || s.description, i === cur ? h('span', { class: 'muted' }, waiting ? ' Needs you' : ' Next') : null])))),
      h('dl', { class: 'pc-right' },
        h('dt', null, 'Files'), h('dd', null, files.length ? files.map((f) => h('div', null,
          h('a', { href: '#', 'data-fk': 'pcf:' + f.path, onClick: (ev) => { ev.preventDefault(); app.openPlanDiff(plan, f.path); } }, f.path.split('/').pop()),
          ' ' + (f.isNew ? 'A' : 'M') + ' ', h('span', { class: 'add' }, '+' + (f.added || 0)), ' ', h('span', { class: 'del' }, '\u2212' + (f.removed || 0))))
          : 'No file changes'),
        h('dt', null, 'Checks'), h('dd', null, (stats.ran ? stats.passed : 0) + ' of ' + stats.total + ' checks passed' + (stats.running ? ' \u00B7 running' : stats.ran ? '' : ' \u00B7 not run')),
        h('dt', null, 'Scope'), h('dd', null, h('code', null, (S.info && (S.info.workspace || S.info.root)) || ''))),
      waiting ? h('p', { role: 'status' }, I('hand', 14), 'Waiting for your approval')
        : applied ? h('p', null, I('checkc', 14), 'Approved by ' + actorName(applied.by || applied.actor) + ' at ' + clock(applied.appliedAt || applied.at)) : null,
      action, pausedLine()));
  });
}

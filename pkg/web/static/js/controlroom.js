// The Control Room pane (Today, Team, Work, Decisions), the checks card that
// the pane and the bottom panel share, the plan card docked under the editor
// and the plan actions behind it (state, diff, approval, apply, checks), the
// loaders of the pane's lists (requests, plans, audit) and the asks that send
// the agent back to work (fix the checks, a fresh edit). The
// review surfaces its cards open (the card, the drawer, the one decision
// round-trip) live in review.js.

import { S, emit, toast, log, actorName, botName, planBot, checkStats } from './state.js';
import { api, ApiError } from './api.js';
import { h, I, mount, keepFocus, ageSpan, clock, initials } from './dom.js';
import {
  gate, PAUSED, plural, orEmpty, foldDecisions, checksView, fixPrompt, checksAnnouncement, identity, requestLabel,
} from './policy.js';
import * as app from './app.js';
import * as CS from './changeset.js';
import * as ED from './editor.js';
import { torvex, celebrate } from './mascot.js';
import { modelChip, connectedModel } from './model.js';
import { huntRoom } from './hunt.js';
import { qarvoRoom } from './qarvo.js';
import {
  pill, pausedLine, hiddenChip, diffView, stillWaiting, decide, focusRoom, reviewCard, approvalCard, editCard,
  openEditDiff, closeReview, refreshReview, openReview,
} from './review.js';

export {
  pill, pausedLine, hiddenChip, diffView, stillWaiting, decide, focusRoom, reviewCard, approvalCard, editCard,
  openEditDiff, closeReview, refreshReview, openReview,
};

S.planCollapsed = S.planCollapsed || false;

// ---------------------------------------------------------------- small parts

export function headMark(px = 112) {
  return S.connected ? torvex('idle', px) : null;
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

// ---------------------------------------------------------------- plan actions

// activePlan is the newest plan that was not rejected.
export function activePlan() {
  const live = S.plans.filter((p) => p.status !== 'rejected');
  live.sort((a, b) => String(b.createdAt || '').localeCompare(String(a.createdAt || '')));
  return live[0] || null;
}

export function planState(plan) {
  const applied = S.applied[plan.id];
  const st = checkStats();
  const run = S.checks || {};
  const after = applied && run.startedAt && Date.parse(run.startedAt) >= Date.parse(applied.appliedAt || applied.at || 0);
  if (plan.status === 'awaiting_approval') return { key: 'waiting', label: 'Waiting for your approval', tone: 'warning', icon: 'hand' };
  if (plan.status === 'rejected') return { key: 'rejected', label: 'Rejected', tone: 'neutral', icon: 'xc' };
  if (applied && st.done && st.total && st.passed === st.total && after) return { key: 'verified', label: 'Verified', tone: 'success', icon: 'checkc' };
  if (applied && st.done && st.failed && after) return { key: 'failed', label: 'Checks failed', tone: 'danger', icon: 'octagon' };
  if (applied) return { key: 'applied', label: st.running ? 'Verifying' : 'Applied', tone: 'info', icon: st.running ? 'refresh' : 'check' };
  if (plan.status === 'approved') return { key: 'approved', label: 'Approved', tone: 'info', icon: 'check' };
  return { key: 'draft', label: 'Draft', tone: 'neutral', icon: 'doc' };
}

export async function runChecks() {
  if (!gate(S).ok) {
    toast(PAUSED, 'warn');
    return;
  }
  try {
    S.checks = await api('/api/studio/checks/run', { method: 'POST' });
    emit('checks');
    app.setBottom('checks', false);
    log('checks', 'Acceptance checks started');
  } catch (err) {
    toast(err.message, 'warn');
  }
}

export async function openPlanDiff(plan, file) {
  if (!plan) return;
  let files = S.planFiles[plan.id];
  if (!files) {
    try {
      files = orEmpty(await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/files'));
      S.planFiles[plan.id] = files;
    } catch {
      files = [];
    }
  }
  const f = files.find((x) => x.path === file) || files[0];
  if (!f) return;
  const steps = plan.steps || [];
  const step = steps.find((s) => f.stepId && s.id === f.stepId) || steps.find((s) => s.path === f.path || (s.files || []).includes(f.path));
  ED.openDiff({
    id: 'p:' + plan.id + ':' + f.path, path: f.path, title: f.path.split('/').pop(), label: 'Agent plan', planId: plan.id,
    original: f.original || '', modified: f.modified || '', botId: planBot(plan), who: botName(planBot(plan)),
    note: step && step.description ? { who: botName(planBot(plan)), text: step.description } : null,
  });
}

export async function applyPlan(plan) {
  for (let i = 0; i < 12; i++) {
    try {
      const res = await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/apply', { method: 'POST' });
      const written = orEmpty(res && res.files);
      const n = written.length;
      log('plan', 'Applied \u201C' + (plan.title || '') + '\u201D to ' + plural(n, 'file'));
      await Promise.all([loadPlans(), app.loadGit(), loadAudit()]).catch(() => {});
      for (const p of written) ED.reloadOpenFile(p);
      toast('Applied ' + plural(n, 'file') + '. Running acceptance checks\u2026', 'ok');
      celebrate('applied');
      runChecks();
      return true;
    } catch (err) {
      if (!(err instanceof ApiError && err.status === 403)) {
        toast(err.message, 'warn');
        return false;
      }
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
  }
  toast('Plan is not approved yet', 'warn');
  return false;
}

export async function requestPlanApproval(plan) {
  if (!gate(S).ok) return toast(PAUSED, 'warn');
  try {
    await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/request-approval', { method: 'POST', body: { botId: planBot(plan), threadId: plan.threadId } });
  } catch (err) {
    toast(err.message, 'warn');
  }
  await Promise.all([loadPlans(), loadWaits()]).catch(() => {});
}

// ---------------------------------------------------------------- loaders of the pane's lists

// Review risks of the pending requests, fetched once per request id.
S.risk = {};

export async function loadWaits() {
  S.waits = orEmpty(await api('/api/waits'));
  for (const w of S.waits) {
    S.decided[w.requestId] = requestLabel(w);
    S.waitCache[w.requestId] = w;
  }
  emit('waits');
  const unknown = S.waits.filter((w) => !Object.prototype.hasOwnProperty.call(S.risk, w.requestId));
  if (!unknown.length) return;
  await Promise.all(unknown.map((w) => api('/api/studio/waits/' + encodeURIComponent(w.requestId) + '/review')
    .then((r) => { S.risk[w.requestId] = (r && r.risk) || ''; })
    .catch(() => { S.risk[w.requestId] = ''; })));
  emit('waits');
}

export async function loadPlans() {
  const [plans, applied] = await Promise.all([api('/api/plans'), api('/api/studio/plans/applied')]);
  S.plans = orEmpty(plans);
  S.applied = applied || {};
  await loadPlanFiles().catch(() => {});
  emit('plans');
}

export async function loadPlanFiles() {
  const plan = activePlan();
  if (!plan) return;
  try {
    S.planFiles[plan.id] = orEmpty(await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/files'));
  } catch {
    if (!S.planFiles[plan.id]) S.planFiles[plan.id] = [];
  }
}

export async function loadAudit() {
  S.audit = orEmpty(await api('/api/audit?limit=60').catch(() => []));
  emit('audit');
}

// ---------------------------------------------------------------- checks card

export function checkPill(status) {
  const map = {
    passed: ['success', 'checkc', 'Passed'],
    failed: ['danger', 'octagon', 'Failed'],
    running: ['info', 'refresh', 'Running'],
    queued: ['neutral', 'clock', 'Queued'],
  };
  const [tone, ic, label] = map[status] || ['neutral', 'dashed', 'Not run'];
  return h('span', { class: 'pill pill-' + tone }, I(ic, 13), label);
}

export function checksBlock(where) {
  const v = checksView(S.checks, S.waits);
  const fk = (k) => 'cc' + where + ':' + k;
  const run = v.run;
  const room = where === 'room';
  const bot = S.bots.find((b) => run && b.id === run.botId) || S.bots.find((b) => b.id === S.botId) || null;
  const botN = bot ? bot.name : 'Agent';
  let line;
  if (v.key === 'waiting') line = ['Asked by ', h('b', null, botName(v.wait.botId)), ' ', chipAI(), ' \u00B7 ', v.line];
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
    toast('Asked ' + botName(known ? run.botId : S.botId) + ' to fix ' + (v.tests.length ? plural(v.tests.length, 'failing test') : plural(v.failed.length, 'failing check')), 'info');
  } catch (err) {
    delete S.fixAsked[run.id];
    emit('checks');
    toast(err.message, 'warn');
  }
}

// askFreshEdit asks the agent that proposed an edit of path (its request
// w, else the open conversation) to re-read the file and propose it again.
export async function askFreshEdit(path, w) {
  const text = path + ' changed \u2014 please re-read it and propose the edit again.';
  if (!w || (w.threadId === S.threadId && w.botId === S.botId)) {
    app.sendChat(text);
    return;
  }
  if (!gate(S).ok) {
    toast(PAUSED, 'warn');
    return;
  }
  try {
    await api('/api/bots/' + encodeURIComponent(w.botId) + '/messages', { method: 'POST', body: { threadId: w.threadId, content: text } });
    toast('Asked ' + botName(w.botId) + ' for a fresh edit of ' + path, 'ok');
  } catch (err) {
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
  const cardHead = !!(before && region.contains(before) && /^whead:/.test(before.getAttribute('data-fk') || ''));
  keepFocus(region, () => {
    const n = S.waits.length;
    // The header is kept while it shows the same: rebuilding it would take
    // focus off its title and give it back, and a screen reader would read
    // "Control Room" again on every render.
    const sig = JSON.stringify([S.torvex === 'off', S.connected, S.model || null, (S.info && S.info.driver) || '']);
    const old = region.querySelector(':scope > .room-header');
    const header = old && old.dataset.sig === sig ? old : h('header', { class: 'room-header', dataset: { sig } },
      S.torvex === 'off' ? null : h('img', { src: 'brand/tqx-emblem-128.png', alt: '', width: 30, height: 30 }),
      h('div', null, h('h2', { class: 't-section room-title', tabindex: -1, 'data-fk': 'room:title' }, 'Control Room'),
        h('p', { class: 'muted room-sub' }, 'Vantrel by MR\u00B2 \u00B7 ',
          S.connected ? [h('span', { class: 'dot dot-live' }), ' Live'] : [I('unplug', 13), ' Last known'])),
      modelChip());
    for (const node of Array.from(region.childNodes)) if (node !== header) node.remove();
    if (header !== old) region.prepend(header);
    region.append(
      h('div', { class: 'ptabs', role: 'tablist', 'aria-label': 'Control Room' }, TABS.map((t) => h('button', {
        class: 'ptab' + (S.paneTab === t.tab ? ' on' : ''), role: 'tab', 'aria-selected': S.paneTab === t.tab, 'data-fk': 'ptab:' + t.tab,
        onClick: () => app.setPane(t.tab),
      }, I(t.icon, 14), t.label, t.tab === 'decisions' && n ? h('span', { class: 'badge badge-warning', 'aria-label': n + ' waiting' }, n) : null))),
      h('div', { class: 'room-body' }, ({ today, team, work, decisions }[S.paneTab] || today)()));
  }, () => (room ? region.querySelector('[data-room="' + room + '"]') : null)
    // A decided card's heading gives focus to the next card's, else to "Needs you".
    || (cardHead ? region.querySelector('.card.appr:not(.inline) [data-fk^="whead:"]') || region.querySelector('[data-room="needs"]') : null));
  if (document.activeElement === document.body && before && region.contains(before) === false && !before.isConnected) focusRoom();
}

function waitCards() {
  const n = S.waits.length;
  return S.waits.map((w, i) => reviewCard(w, { pos: { i: i + 1, n } }));
}

function objective() {
  const plan = activePlan();
  if (!plan) return calm('No objective yet', 'Ask an agent for a plan, or open a file and start working.');
  const st = planState(plan);
  const cs = (S.checks && S.checks.checks) || [];
  const stats = checkStats();
  return h('section', { class: 'card objective', 'aria-label': 'Current objective' },
    h('div', { class: 'row' }, h('span', { class: 't-kicker' }, 'Current objective'), pill(st.tone, st.icon, st.label)),
    h('h3', { class: 't-section' }, plan.title), plan.summary ? h('p', { class: 'muted' }, plan.summary) : null,
    h('p', null, h('b', null, stats.passed + ' of ' + stats.total + ' acceptance checks passed'), ' ',
      h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': 'obj:details', onClick: () => app.setBottom('checks') }, 'Details')),
    segBar(cs),
    h('ul', { class: 'obj-checks' }, cs.map((c) => h('li', { class: 'chk-' + (S.connected ? c.status : 'stale') }, I(c.status === 'passed' ? 'checkc' : c.status === 'failed' ? 'xc' : 'dashed', 13), c.title,
      h('span', { class: 'sr-only' }, ' ' + (c.status || 'not run'))))),
    h('p', { class: 'muted' }, h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(botName(planBot(plan)))), ' ', botName(planBot(plan)), ' ', chipAI(), ' \u00B7 ',
      ageSpan(S.connected ? plan.updatedAt || plan.createdAt : S.lastLive, { cls: '', pre: S.connected ? 'Updated ' : 'Last seen ' })));
}

function tiles() {
  const stats = checkStats();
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
  const verified = S.plans.filter((p) => planState(p).key === 'verified').map((p) => p.id);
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
    return h('li', { class: 'feed-item' }, h('span', { class: 'dot dot-' + tone }), h('b', null, actorName(e.actor)), ' ', text, ' ', ageSpan(e.createdAt));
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
    huntRoom(),
    n ? [h('h3', { class: 'room-h', tabindex: -1, 'data-room': 'needs' }, 'Needs you', h('span', { class: 'muted' }, ' ' + n + ' waiting')), waitCards()]
      : !S.connected ? calm('Can\u2019t confirm approvals while reconnecting', 'Approvals will show here again as soon as the Torvex daemon is back.')
        : calm('Nothing needs you right now', 'Approvals from your agents will appear here first.', true, { 'data-room': 'needs', tabindex: -1 }),
    qarvoRoom(),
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
    const model = connectedModel() || (S.bots[0] && S.bots[0].model && S.bots[0].model.model) || 'grok-code-fast-1';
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
      return h('div', { class: 'card member' }, h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(b.name), live ? h('span', { class: 'dot dot-live' }) : null),
        h('div', null, h('b', { class: 'ellipsis', title: b.name }, b.name), ' ', chipAI(),
          h('p', { class: 'muted' }, app.botModel(b) + ' \u00B7 ' + modeWords(b)),
          h('p', { class: 'muted' }, S.lastSeen[b.id] ? ageSpan(S.lastSeen[b.id], { cls: '', pre: 'Last seen ' }) : ageSpan(b.createdAt, { cls: '', pre: 'Added ' }))), p);
    }),
    h('div', { class: 'card member' }, me.initials ? h('span', { class: 'avatar avatar-sm avatar-human' }, me.initials) : null,
      h('div', null, h('b', null, me.name), h('p', { class: 'muted' }, 'Owner \u00B7 approves agent actions')), h('span', { class: 'pill pill-neutral' }, 'Signed in')),
    h('form', { class: 'card add-agent', onSubmit: add }, h('span', { class: 't-kicker' }, 'Add an agent'), nameField, mode,
      h('button', { class: 'btn btn-primary btn-sm', type: 'submit', 'data-fk': 'team:add', disabled: !S.connected }, 'Add'), pausedLine()),
  ];
}

function checkRow(c) {
  const offline = !S.connected && ['passed', 'failed', 'running', 'queued'].includes(c.status);
  return h('li', { class: 'chk-row' }, offline ? pill('neutral', 'unplug', c.status[0].toUpperCase() + c.status.slice(1)) : checkPill(c.status),
    ' ', c.title, ' ', h('span', { class: 'muted' }, ((c.durationMs || 0) / 1000).toFixed(1) + 's'));
}

function work() {
  const plans = [...S.plans].sort((a, b) => Date.parse(b.createdAt || 0) - Date.parse(a.createdAt || 0));
  const run = S.checks;
  const stats = checkStats();
  const cs = (run && run.checks) || [];
  const g = gate(S);
  return [
    qarvoRoom(),
    h('h3', { class: 'room-h' }, 'Plans', h('span', { class: 'muted' }, ' ' + plans.length)),
    plans.length ? plans.map((p) => {
      const steps = p.steps || [];
      const st = planState(p);
      const done = st.key === 'verified' ? steps.length : steps.filter((s) => s.status === 'done' || s.status === 'completed').length;
      return h('button', { class: 'card plan-row', 'data-fk': 'wplan:' + p.id, onClick: () => openPlanDiff(p) },
        h('b', null, p.title), h('span', { class: 'muted' }, done + ' of ' + steps.length + ' steps \u00B7 ' + botName(planBot(p))), pill(st.tone, st.icon, st.label));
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
        onClick: () => runChecks() }, stats.running ? 'Running\u2026' : 'Run checks'),
      pausedLine()),
  ];
}

function decisions() {
  const verified = S.plans.filter((p) => planState(p).key === 'verified').map((p) => p.id);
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
    const plan = activePlan();
    const tab = ED.activeTab();
    const files = plan ? S.planFiles[plan.id] : null;
    const show = plan && tab && files && (tab.kind === 'diff' || files.some((f) => f.path === tab.path));
    if (!show) return mount(slot);
    const st = planState(plan);
    const steps = plan.steps || [];
    const doneAll = st.key === 'verified';
    const isDone = (s) => doneAll || s.status === 'done' || s.status === 'completed';
    const cur = steps.findIndex((s) => !isDone(s));
    const g = gate(S);
    const stats = checkStats();
    const waiting = st.key === 'waiting' && stillWaiting('apply-' + plan.id);
    let action = null;
    if (waiting) action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'pc:review', 'aria-label': 'Review the plan',
      onClick: () => openReview(S.waits.find((w) => w.requestId === 'apply-' + plan.id)) }, I('eye', 14), 'Review');
    else if (st.key === 'draft') action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'pc:request', disabled: !g.ok, onClick: () => requestPlanApproval(plan) }, I('hand', 14), 'Request approval');
    else if (st.key === 'approved') action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'pc:apply', disabled: !g.ok, onClick: () => applyPlan(plan) }, I('check', 14), 'Apply changes');
    else if (['applied', 'verified', 'failed'].includes(st.key)) {
      action = h('button', { class: 'btn btn-sm' + (stats.ran ? '' : ' btn-primary'), 'data-fk': 'pc:run', disabled: stats.running || !g.ok, onClick: () => runChecks() },
        stats.running ? 'Running checks\u2026' : stats.ran ? 'Re-run checks' : 'Run checks');
    }
    const applied = S.applied[plan.id];
    mount(slot, h('section', { class: 'card plan-card' + (waiting ? ' waiting' : ''), 'aria-label': 'Agent plan' },
      h('div', { class: 'pc-left' },
        h('div', { class: 'row' }, I('spark', 16), h('b', { class: 'ellipsis', title: plan.title }, plan.title)),
        h('p', { class: 'muted' }, 'Agent plan \u00B7 ' + botName(planBot(plan)), ' ', chipAI(),
          cur >= 0 ? ' \u00B7 step ' + (cur + 1) + ' of ' + steps.length + ' \u00B7 ' : ' \u00B7 all ' + steps.length + ' steps done \u00B7 ',
          ageSpan(plan.updatedAt || plan.createdAt, { cls: '' })),
        waiting ? null : pill(st.tone, st.icon, st.label),
        h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': 'pc:toggle', 'aria-expanded': !S.planCollapsed,
          onClick: () => { S.planCollapsed = !S.planCollapsed; emit('plans'); } }, S.planCollapsed ? 'Show plan steps' : 'Hide plan steps'),
        S.planCollapsed ? null : h('ol', { class: 'pc-steps' }, steps.map((s, i) => h('li', null, isDone(s) ? ['\u2713 ', s.title || s.description, ' ', h('span', { class: 'muted' }, 'Done')]
          : [s.title || s.description, i === cur ? h('span', { class: 'muted' }, waiting ? ' Needs you' : ' Next') : null])))),
      h('dl', { class: 'pc-right' },
        h('dt', null, 'Files'), h('dd', null, files.length ? files.map((f) => h('div', null,
          h('a', { href: '#', 'data-fk': 'pcf:' + f.path, onClick: (ev) => { ev.preventDefault(); openPlanDiff(plan, f.path); } }, f.path.split('/').pop()),
          ' ' + (f.isNew ? 'A' : 'M') + ' ', h('span', { class: 'add' }, '+' + (f.added || 0)), ' ', h('span', { class: 'del' }, '\u2212' + (f.removed || 0))))
          : 'No file changes'),
        h('dt', null, 'Checks'), h('dd', null, (stats.ran ? stats.passed : 0) + ' of ' + stats.total + ' checks passed' + (stats.running ? ' \u00B7 running' : stats.ran ? '' : ' \u00B7 not run')),
        h('dt', null, 'Scope'), h('dd', null, h('code', null, (S.info && (S.info.workspace || S.info.root)) || ''))),
      waiting ? h('p', { role: 'status' }, I('hand', 14), 'Waiting for your approval')
        : applied ? h('p', null, I('checkc', 14), 'Approved by ' + actorName(applied.by || applied.actor) + ' at ' + clock(applied.appliedAt || applied.at)) : null,
      action, pausedLine()));
  });
}

// The Control Room pane (Today, Team, Work, Decisions), the checks card that
// the pane and the bottom panel share, the plan card docked under the editor
// and the plan actions behind it (state, diff, approval, apply, checks), the
// loaders of the pane's lists (requests, plans, audit) and the asks that send
// the agent back to work (fix the checks, a fresh edit); and the approval
// review surfaces its cards open: the approval card (which only opens a
// review), the review drawer (where Approve and Deny stand beside the exact
// diff or command), deciding, what became of a request and where focus goes
// after a decision.
//
// Every text of a request came from a model, a tool, a file or a remote
// server: it reaches the page only through h, which shows hidden
// characters as their tokens.

import {
  S, R, ops, emit, toast, log, PLATFORM, actorName, botName, workspaceName, planBot, planAuthor, planByAgent, requestAuthor, requestByAgent, checkStats, isNarrow, bring,
} from './state.js';
import { api } from './api.js';
import {
  h, I, mount, keepFocus, ageSpan, clock, initials, kbdRow, trapTab, pill, pausedLine, hiddenChip, diffView,
} from './dom.js';
import {
  notePlaceholder,
  gate, plural, orEmpty, foldDecisions, checksView, fixPrompt, checksAnnouncement, identity, requestLabel,
  modKey, toolTitle, riskPill, changeWords, huntWhy, outcomeText, passedText, STALE_WORDS, commandOf, checkCommands, listedChecks,
} from './policy.js';
import { csPlan } from './csplan.js';
import * as CS from './changeset.js';
import * as ED from './editor.js';
import { torvex, celebrate, dialogsChanged } from './mascot.js';
import { modelChip, botModel, newAgentModel } from './model.js';
import { huntRoom } from './hunt.js';
import { qarvoRoom } from './qarvo.js';

// ---------------------------------------------------------------- small parts

export function headMark(px = 112) {
  return S.connected ? torvex('idle', px) : null;
}

// modeWords says what a bot's approval mode lets through: in auto mode
// only reads pass; every edit and every shell command, ls included, asks.
export function modeWords(bot) {
  const mode = (bot && bot.approvalMode) || 'manual';
  return mode === 'auto' ? 'auto approvals \u00B7 reads pass, edits and commands ask' : mode + ' approvals';
}

// offlineCalm is the card that stands for the approvals while the stream is
// down: they come back with the daemon, unless its session ended (it was
// started again), which took them along.
function offlineCalm() {
  if (S.ended) return calm('The session ended on the daemon', 'Its approvals ended with it. Open Code Torvex again, or reload this page with a fresh session token.');
  return calm('Can\u2019t confirm approvals while reconnecting', 'Approvals will show here again as soon as the Torvex daemon is back.');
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
  if (applied && st.done && !st.stale && st.total && st.passed === st.total && after) return { key: 'verified', label: 'Verified', tone: 'success', icon: 'checkc' };
  if (applied && st.done && !st.stale && st.failed && after) return { key: 'failed', label: 'Checks failed', tone: 'danger', icon: 'octagon' };
  if (applied) return { key: 'applied', label: st.running ? 'Verifying' : 'Applied', tone: 'info', icon: st.running ? 'refresh' : 'check' };
  if (plan.status === 'approved') return { key: 'approved', label: 'Approved', tone: 'info', icon: 'check' };
  return { key: 'draft', label: 'Draft', tone: 'neutral', icon: 'doc' };
}

export async function runChecks() {
  if (!gate(S).ok) {
    toast(gate(S).reason, 'warn');
    return;
  }
  try {
    S.checks = await api('/api/studio/checks/run', { method: 'POST' });
    emit('checks');
    ops.setBottom('checks', false);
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
    id: 'p:' + plan.id + ':' + f.path, path: f.path, title: f.path.split('/').pop(), label: planByAgent(plan) ? 'Agent plan' : 'Plan', planId: plan.id,
    original: f.original || '', modified: f.modified || '', botId: planBot(plan), who: planAuthor(plan),
    note: step && step.description ? { who: planAuthor(plan), text: step.description } : null,
  });
}

// decidedPlan answers the plan once its approval is decided: the server
// marks it a moment after the decision's own answer, when the request's
// waiter wakes, so the window reads the plan until the mark is there
// rather than knock on apply and be refused meanwhile.
async function decidedPlan(id) {
  const until = Date.now() + 10000;
  for (;;) {
    const p = await api('/api/plans/' + encodeURIComponent(id)).catch(() => null);
    if (p && p.status !== 'awaiting_approval') return p;
    if (Date.now() > until) return p;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function applyPlan(plan) {
  const decided = await decidedPlan(plan.id);
  if (!decided || decided.status !== 'approved') {
    toast('Plan is not approved yet', 'warn');
    return false;
  }
  try {
    const res = await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/apply', { method: 'POST' });
    const written = orEmpty(res && res.files);
    const n = written.length;
    log('plan', 'Applied \u201C' + (plan.title || '') + '\u201D to ' + plural(n, 'file'));
    await Promise.all([loadPlans(), ops.loadGit(), loadAudit()]).catch(() => {});
    for (const p of written) ED.reloadOpenFile(p);
    toast('Applied ' + plural(n, 'file') + '. Running acceptance checks\u2026', 'ok');
    celebrate('applied');
    runChecks();
    return true;
  } catch (err) {
    toast(err.message, 'warn');
    return false;
  }
}

export async function requestPlanApproval(plan) {
  if (!gate(S).ok) return toast(gate(S).reason, 'warn');
  try {
    await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/request-approval', { method: 'POST', body: { botId: planBot(plan), threadId: plan.threadId } });
  } catch (err) {
    toast(err.message, 'warn');
  }
  await Promise.all([loadPlans(), loadWaits()]).catch(() => {});
}

// ---------------------------------------------------------------- loaders of the pane's lists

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

// datedPill is a check's pill once files changed after its run: a result
// from then is drawn as what it was then, never green or red.
export function datedPill(status) {
  if (!['passed', 'failed'].includes(status)) return checkPill(status);
  return pill('neutral', 'alert', (checkPill(status).textContent || '') + STALE_WORDS);
}

// checksFileNote says why the workspace's checks file was not used, so that
// the checks shown are the defaults; nothing when it was used or is absent.
export function checksFileNote(run) {
  const why = run && run.checksFileError;
  if (!why) return null;
  return h('p', { class: 'cc-file' }, I('alert', 13), h('span', null, 'Using the default checks: ', why));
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
  else if (run && run.id) {
    line = [v.line + ' \u00B7 run by ' + actorName(run.by) + ' at ' + clock(run.startedAt) + ' \u00B7 ' + (run.uncommitted ? 'on uncommitted changes over ' : ''),
      h('code', null, run.head || '\u2014')];
  } else line = v.line;
  const asked = run && S.fixAsked[run.id];
  const acts = [];
  if (v.key === 'failed') {
    acts.push(h('button', { class: 'btn btn-sm' + (asked ? '' : ' btn-primary'), 'data-fk': fk('fix'), 'aria-disabled': asked || !S.connected ? 'true' : null,
      onClick: () => { if (!asked && S.connected) askTorvexFix(); } }, asked ? [I('check', 14), 'Asked ' + botN + ' \u00B7 waiting for an edit'] : [I('bot', 14), 'Ask Torvex to fix this']));
  }
  if (v.key === 'waiting') acts.push(h('button', { class: 'btn btn-sm', 'data-fk': fk('review'), onClick: () => openReview(v.wait) }, I('eye', 14), 'Review details'));
  if (v.key === 'dated') acts.push(h('button', { class: 'btn btn-primary btn-sm', 'data-fk': fk('rerun'), disabled: !S.connected, onClick: () => runChecks() }, I('play', 14), 'Run checks again'));
  if (room) acts.push(h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': fk('details'), onClick: () => ops.setBottom('checks') }, 'Details'));
  return h('section', { class: 'card checks-card cc-' + (S.connected ? v.key : 'stale'), 'aria-label': room ? 'Verify after edit' : 'Last checks run' },
    h('div', { class: 'row' }, h('span', { class: 't-kicker' }, room ? 'Verify after edit' : 'Checks'), pill(v.pill, v.icon, v.label)),
    room ? h('h3', { class: 't-section', tabindex: -1, 'data-fk': fk('head') }, v.head) : h('b', null, v.head),
    h('p', { class: 'muted' }, line),
    checksFileNote(run),
    v.key === 'waiting' && v.commands.length ? commandList(v.commands) : null,
    v.key === 'failed' ? v.failed.map((c) => h('div', { class: 'cc-fail' },
      h('p', null, h('b', null, c.title), ' exit ' + c.exitCode + ' ', h('code', { class: 'cmd-line' }, c.command)),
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
  if (!gate(S).ok) return toast(gate(S).reason, 'warn');
  const v = checksView(run, S.waits);
  const known = run.botId && run.threadId && S.bots.some((b) => b.id === run.botId);
  S.fixAsked[run.id] = true;
  emit('checks');
  try {
    if (!known || (run.botId === S.botId && run.threadId === S.threadId)) await ops.sendChat(fixPrompt(run));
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
    ops.sendChat(text);
    return;
  }
  if (!gate(S).ok) {
    toast(gate(S).reason, 'warn');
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
        onClick: () => ops.setPane(t.tab),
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
    h('p', null, h('b', null, passedText(stats, 'acceptance checks')), ' ',
      h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': 'obj:details', onClick: () => ops.setBottom('checks') }, 'Details')),
    segBar(cs),
    h('ul', { class: 'obj-checks' }, cs.map((c) => h('li', { class: 'chk-' + (S.connected ? c.status : 'stale') }, I(c.status === 'passed' ? 'checkc' : c.status === 'failed' ? 'xc' : 'dashed', 13), c.title,
      h('span', { class: 'sr-only' }, ' ' + (c.status || 'not run'))))),
    h('p', { class: 'muted' }, h('span', { class: 'avatar avatar-sm' + (planByAgent(plan) ? ' avatar-agent' : '') }, initials(planAuthor(plan))), ' ', planAuthor(plan), ' ', planByAgent(plan) ? chipAI() : null, ' \u00B7 ',
      ageSpan(S.connected ? plan.updatedAt || plan.createdAt : S.lastLive, { cls: '', pre: S.connected ? 'Updated ' : 'Last seen ' })));
}

function tiles() {
  const stats = checkStats();
  const n = S.waits.length;
  const checkWait = S.waits.some((w) => w.tool === 'run_checks');
  const ctone = !S.connected ? 'neutral' : checkWait ? 'warning' : stats.stale ? 'neutral' : stats.failed ? 'danger' : stats.done && stats.total && stats.passed === stats.total ? 'success' : 'neutral';
  const running = S.running.size;
  return h('div', { class: 'tiles' },
    h('button', { class: 'tile', 'data-fk': 'stat:agents', onClick: () => ops.setPane('team') },
      h('b', null, S.connected ? String(running || S.bots.length) : '\u2014'),
      h('span', null, !S.connected ? 'Agents (offline)' : running ? 'Agents running' : 'Agents ready')),
    h('button', { class: 'tile' + (n && S.connected ? ' tile-warning' : ''), 'data-fk': 'stat:waits', onClick: () => ops.setPane('decisions') },
      h('b', null, String(n)), h('span', null, n === 1 ? 'Approval waiting' : 'Approvals waiting')),
    h('button', { class: 'tile tile-' + ctone, 'data-fk': 'stat:checks', onClick: () => ops.setBottom('checks') },
      // Before any run nothing passed or failed: the tile says so.
      stats.ran ? [h('b', null, String(stats.passed), h('small', null, ' of ' + stats.total)), h('span', null, 'Checks passed' + (stats.stale ? STALE_WORDS : ''))]
        : [h('b', null, String(stats.total), h('small', null, ' configured')), h('span', null, 'Checks not run yet')],
      S.checks && S.checks.checksFileError ? h('small', { class: 'tile-note', title: S.checks.checksFileError }, I('alert', 12), 'checks.json not read') : null));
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
      : !S.connected ? offlineCalm()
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
    h('option', { value: 'manual' }, 'Every action needs approval'), h('option', { value: 'auto' }, 'Auto: reads pass; edits and commands ask'));
  const add = async (ev) => {
    ev.preventDefault();
    const name = nameField.value.trim();
    if (!name || !S.connected) return;
    const model = newAgentModel();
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
          h('p', { class: 'muted' }, botModel(b) + ' \u00B7 ' + modeWords(b)),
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
        h('b', null, p.title), h('span', { class: 'muted' }, done + ' of ' + steps.length + ' steps \u00B7 ' + planAuthor(p)), pill(st.tone, st.icon, st.label));
    }) : h('p', { class: 'muted' }, 'No plans yet.'),
    h('h3', { class: 'room-h' }, 'Runs', h('span', { class: 'muted' }, ' Routines, run when asked')),
    // Nothing runs a routine by the clock: its schedule is only kept with
    // it, and it runs when somebody triggers it.
    S.routines.length ? S.routines.map((r) => h('div', { class: 'card' }, h('b', null, r.name),
      h('code', null, (r.scheduleText || r.scheduleCron || '') + ' \u00B7 ' + ((r.bot && r.bot.name) || 'Agent')),
      r.paused ? pill('neutral', 'pause', 'Paused') : pill('neutral', 'hand', 'Runs when asked, not on a schedule')))
      : h('div', { class: 'card muted' }, 'No routines. Routines you add to an agent appear here; each runs only when somebody triggers it.'),
    h('h3', { class: 'room-h' }, 'Proof', h('span', { class: 'muted' }, ' Evidence, not claims')),
    h('div', { class: 'card proof' },
      h('p', null, h('b', null, passedText(stats)), ' ', run && run.id ? (stats.stale ? pill('neutral', 'alert', 'Out of date') : null) : pill('neutral', 'dashed', 'Not run')),
      segBar(cs),
      checksFileNote(run),
      h('p', { class: 'muted' }, run && run.id ? (run.uncommitted ? 'Uncommitted changes over commit ' : 'Commit ') + (run.head || '\u2014') + ' \u00B7 run by ' + actorName(run.by) + ' \u00B7 ' + clock(run.startedAt) + ' \u00B7 local runner'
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
    S.waits.length ? waitCards() : !S.connected ? offlineCalm()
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
        h('p', { class: 'muted' }, (planByAgent(plan) ? 'Agent plan' : 'Plan') + ' \u00B7 ' + planAuthor(plan), ' ', planByAgent(plan) ? chipAI() : null,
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
        h('dt', null, 'Checks'), h('dd', null, (stats.ran ? passedText(stats) : '0 of ' + stats.total + ' checks passed') + (stats.running ? ' \u00B7 running' : stats.ran ? '' : ' \u00B7 not run')),
        h('dt', null, 'Scope'), h('dd', null, h('code', null, (S.info && (S.info.workspace || S.info.root)) || ''))),
      waiting ? h('p', { role: 'status' }, I('hand', 14), 'Waiting for your approval')
        : applied ? h('p', null, I('checkc', 14), 'Approved by ' + actorName(applied.by || applied.actor) + ' at ' + clock(applied.appliedAt || applied.at)) : null,
      action, pausedLine()));
  });
}

// ================================================================ review surfaces

// ---------------------------------------------------------------- small parts

export function huntChip(w) {
  const hunt = w && w.hunt;
  return hunt && hunt.label ? h('span', { class: 'pill pill-warning', 'data-hunt': hunt.category || '' }, I('hand', 13), hunt.label) : null;
}

// autoAsks: the asking bot runs in auto mode, and this still asks.
export function autoAsks(botId) {
  const bot = S.bots.find((b) => b.id === botId);
  return !!(bot && bot.approvalMode === 'auto');
}

export function stillWaiting(id) {
  return S.waits.some((w) => w.requestId === id);
}

const counts = (added, removed) => [
  h('span', { class: 'add' }, '+' + (added || 0)), ' ', h('span', { class: 'del' }, '\u2212' + (removed || 0)),
];

const planOf = (w) => S.plans.find((p) => 'apply-' + p.id === w.requestId || (w.requestId || '').endsWith(p.id));
const planFilesOf = (w) => {
  const plan = w.tool === 'apply_plan' ? planOf(w) : null;
  return plan ? S.planFiles[plan.id] || [] : [];
};

// commandList shows each check's command on its own line, as it runs,
// its spaces kept.
function commandList(commands) {
  return h('ul', { class: 'appr-cmds', 'aria-label': 'Commands' }, commands.map((c) => h('li', null, h('code', { class: 'cmd-line' }, '$ ' + c))));
}

function checksLine(w) {
  const st = checkStats();
  // A run_checks card counts the checks the request will run; the checks
  // read at start may be an older list.
  const listed = w.tool === 'run_checks' && listedChecks(w);
  const configured = listed ? listed.length : st.total;
  let text = st.ran ? passedText(st) : plural(configured, 'check') + ' configured \u00B7 not run yet';
  if (w.edit || w.changeSet) text += ' \u00B7 nothing is written until you approve' + (autoAsks(w.botId) ? ', even in auto mode' : '');
  return h('p', { class: 'appr-checks muted' }, text);
}

// ---------------------------------------------------------------- the card

export function reviewCard(w, { inline = false, pos = null, label = '' } = {}) {
  const title = w.changeSet ? w.changeSet.title || toolTitle(w) : toolTitle(w);
  const cls = ['card', 'appr'];
  if (w.edit) cls.push('edit');
  if (w.changeSet) cls.push('cset');
  if (inline) cls.push('inline');
  if (!S.connected) cls.push('stale');
  const who = requestAuthor(w);
  const name = label || (inline ? 'Approval request: ' + toolTitle(w) + ' \u00B7 in this thread'
    : 'Approval request' + (pos && pos.n > 1 ? ' ' + pos.i + ' of ' + pos.n : '') + ': ' + toolTitle(w) + ' \u00B7 ' + who);
  const hasRisk = Object.prototype.hasOwnProperty.call(S.risk, w.requestId);
  const risk = hasRisk ? riskPill(S.risk[w.requestId]) : null;
  const files = (w.changeSet && w.changeSet.files) || [];
  let what;
  if (w.changeSet) {
    const add = files.reduce((n, f) => n + (f.added || 0), 0);
    const rem = files.reduce((n, f) => n + (f.removed || 0), 0);
    what = [counts(add, rem), ' across ' + plural(files.length, 'file')];
  } else if (w.edit) what = [counts(w.edit.added, w.edit.removed), w.edit.isNew ? ' new file' : null];
  else if (w.tool === 'apply_plan') what = 'writes ' + plural(planFilesOf(w).length, 'file');
  else what = h('code', null, w.tool || '');
  let subject = null;
  const cmd = commandOf(w);
  if (w.changeSet) {
    subject = h('ul', { class: 'appr-files', 'aria-label': 'Files in \u201C' + (w.changeSet.title || '') + '\u201D' },
      files.map((f) => h('li', null, h('code', { class: 'path ellipsis' }, f.path), f.isNew ? h('span', { class: 'chip' }, 'new') : null, ' ', counts(f.added, f.removed))));
  } else if (w.edit) {
    subject = diffView(w.edit, { max: inline ? 6 : 8, fk: 'dv:' + w.requestId });
  } else if (w.tool === 'run_checks' && cmd) {
    subject = commandList(checkCommands(w));
  } else if (cmd) {
    subject = h('div', { class: 'appr-cmd', role: 'region', tabindex: 0, 'aria-label': 'Command', 'data-fk': 'cmd:' + w.requestId }, h('code', { class: 'cmd-line' }, '$ ' + cmd));
  }
  const hunt = w.hunt || {};
  const written = hunt.category === 'run_code' && (hunt.files || []).length
    ? h('div', { class: 'appr-written' }, h('p', { class: 'muted' }, 'Written since the last approved run:'),
      h('ul', { 'aria-label': 'Files written since the last approved run' }, hunt.files.map((f) => h('li', null, h('code', null, f))),
        hunt.more ? h('li', { class: 'muted' }, '+' + hunt.more + ' more') : null))
    : null;
  const why = (w.changeSet && w.changeSet.why) || (w.edit && w.edit.why) || '';
  const heading = h('h3', {
    class: 'appr-title t-section' + (w.edit ? ' ellipsis' : ''), tabindex: -1, 'data-fk': 'whead:' + w.requestId,
    title: w.edit ? w.edit.path : null,
  }, title);
  return h('section', { class: cls.join(' '), 'aria-label': name, 'data-req': w.requestId },
    h('div', { class: 'appr-top' }, pill('warning', 'hand', 'Waiting for your approval'), huntChip(w),
      risk ? pill(risk[0], risk[1], risk[2]) : null,
      hiddenChip(w), ageSpan(w.createdAt, { cls: 'appr-age muted' })),
    w.changeSet ? h('p', { class: 't-kicker' }, 'Change set \u00B7 ' + plural(files.length, 'file')) : null,
    heading,
    h('p', { class: 'appr-who' }, w.edit || w.changeSet ? 'Proposed by ' : 'Asked by ', h('strong', null, who), ' ',
      requestByAgent(w) ? h('span', { class: 'chip chip-ai' }, 'AI') : null, ' \u00B7 ', what),
    why ? h('p', { class: 'appr-why' }, I('quote', 14), h('span', null, why)) : null,
    hunt.category === 'other' ? h('p', { class: 'appr-hunt muted', 'data-hunt-why': '' }, huntWhy(w)) : null,
    subject, written, checksLine(w),
    h('div', { class: 'appr-acts' },
      h('button', { class: 'btn btn-primary', 'data-fk': 'review:' + w.requestId, onClick: () => openReview(w) },
        I('eye', 16), 'Review', h('span', { class: 'sr-only' }, ' ' + title))),
    pausedLine());
}

// ---------------------------------------------------------------- the drawer

let drawer = null; // the scrim holding the dialog
let opener = null;
let openerFk = null;
let current = null; // {w, info}
let lastRk = '';
let seq = 0;

const folderOf = (cwd) => {
  const s = String(cwd || '');
  const tail = s.slice(s.lastIndexOf('/') + 1);
  return tail || 'your workspace';
};

function whyText(w) {
  const ws = workspaceName('');
  const text = huntWhy(w);
  if (text) return text;
  if (w.tool === 'apply_plan') {
    return 'It writes ' + plural(planFilesOf(w).length, 'file') + ' in ' + (ws || 'your workspace') + '. Nothing is written until you approve, and acceptance checks run straight after.';
  }
  if ((w.tool || '').startsWith('mcp:jira/')) {
    return 'It reads from your Jira site through Atlassian\u2019s MCP connector, as you. Nothing in Jira is changed. Turn on \u201CTrust read-only Jira tools\u201D in Issues to skip this for reads.';
  }
  if (w.changeSet) return CS.csWhy(w);
  if (w.edit && !w.edit.isNew && w.edit.original === w.edit.modified) {
    return 'It changes nothing: ' + w.edit.path + ' in ' + (ws || 'your workspace') + ' already holds this text.';
  }
  if (w.edit) {
    return 'It ' + (w.edit.isNew ? 'creates ' : 'changes ') + w.edit.path + ' in ' + (ws || 'your workspace') + '. Nothing is written until you approve, and only if the file still matches this diff.';
  }
  const cwd = w.command && w.command.cwd;
  if (w.tool === 'run_checks') {
    const listed = listedChecks(w);
    const what = listed ? plural(listed.length, 'command') + ', each on its own, listed below' : (w.command && w.command.command) || 'the configured list';
    return 'It runs the project\'s checks (' + what + ') in ' + folderOf(cwd) + ' as you. Tests can write files, such as coverage and build output. The results land in the Checks card.';
  }
  if (w.tool === 'bash') return 'It runs a shell command in ' + folderOf(cwd) + ' with your user\'s permissions.';
  return 'It uses the ' + (w.tool || '') + ' tool on your behalf.';
}

export function outcomeLine(w) {
  return outcomeText(w, S.outcomes[w.requestId]);
}

function evidence(w) {
  const st = checkStats();
  const checks = (S.checks && S.checks.checks) || [];
  const rows = st.ran ? checks.map((c) => h('li', { class: 'ev-row' },
    !S.connected && ['passed', 'failed', 'running', 'queued'].includes(c.status) ? pill('neutral', 'unplug', (checkPill(c.status).textContent || ''))
      : st.stale ? datedPill(c.status) : checkPill(c.status),
    h('span', null, c.title || c.id || ''),
    c.durationMs ? h('span', { class: 'muted' }, (c.durationMs / 1000).toFixed(1) + 's') : null)) : null;
  return [h('p', { class: 't-kicker' }, 'Evidence'),
    st.ran ? h('p', null, passedText(st)) : null,
    st.stale ? h('p', { class: 'ev-stale' }, I('alert', 14), ' Files changed after these checks ran, so they say nothing about the code as it is now. Run the checks again to verify it.') : null,
    st.ran ? h('ul', { class: 'ev-list' }, rows)
      : h('p', { class: 'muted' }, w.tool === 'apply_plan' ? 'Checks run automatically after the plan is applied.' : 'No checks have run on this workspace yet.')];
}

function binding(w, info) {
  const digest = info && info.digest;
  const root = (S.info && S.info.root) || '';
  const head = (S.git && S.git.branch && S.git.branch.head) || '\u2014';
  const row = (k, v, title) => [h('dt', null, k), h('dd', { title: title || null }, v)];
  return h('dl', { class: 'bind' },
    row('Request', h('code', null, w.requestId)),
    row('Action digest', digest ? h('code', null, String(digest).slice(0, 23) + '\u2026') : (S.ended ? 'Unavailable: the session ended' : 'Unavailable while reconnecting'), digest || ''),
    row('Revision', info && info.revision ? String(info.revision) : 'Not provided by broker'),
    row('Workspace', h('span', { class: 'ellipsis path' }, root), root),
    row('Workspace HEAD', h('code', null, head)),
    row('Expires', info && info.expiresAt ? clock(info.expiresAt) : 'No expiry from broker'));
}

function kicker(w) {
  if (w.tool === 'apply_plan') return 'Apply agent plan';
  if (w.changeSet) return 'Change set \u00B7 ' + plural((w.changeSet.files || []).length, 'file');
  return 'Tool \u00B7 ' + (w.tool || '');
}

function buildDrawer(w, info, note) {
  const off = !gate(S).ok;
  const title = toolTitle(w);
  const isPlan = w.tool === 'apply_plan';
  const risk = info ? riskPill(info.risk) : null;
  const noteBox = h('textarea', { class: 'note', rows: 2, 'aria-label': 'Note', 'data-rk': 'note', placeholder: notePlaceholder(w) });
  noteBox.value = note || '';
  const approveLabel = w.edit ? 'Approve edit' : 'Approve';
  const files = isPlan ? planFilesOf(w) : [];
  const body = h('div', { class: 'rv-body' },
    h('p', { class: 't-kicker' }, kicker(w)),
    h('h2', { id: 'review-title', class: 'rv-title t-title', tabindex: -1, 'data-rk': 'head' }, title),
    isPlan && w.summary ? h('p', { class: 'muted small' }, w.summary) : null,
    h('p', { class: 'rv-who' }, h('span', { class: 'avatar avatar-sm' + (requestByAgent(w) ? ' avatar-agent' : '') }, initials(requestAuthor(w))),
      h('strong', null, requestAuthor(w)), ' ', requestByAgent(w) ? h('span', { class: 'chip chip-ai' }, 'AI') : null, ' ', ageSpan(w.createdAt, { cls: '', pre: 'asked ' })),
    h('p', { class: 'rv-risk' }, info
      ? [pill(risk[0], risk[1], risk[2]), ' ', info.riskWhy || '']
      : [h('span', { class: 'pill pill-neutral' }, I('dashed', 13), 'Risk unavailable'), ' ', h('span', { class: 'muted' }, S.ended ? 'Needs the daemon; the session ended' : 'Needs the daemon; reconnecting')]),
    h('p', { class: 't-kicker' }, 'Why this needs a human'), h('p', null, whyText(w)),
    w.edit ? [
      h('div', { class: 'rv-row' }, h('p', { class: 't-kicker' }, 'Changes \u00B7 ' + w.edit.path),
        h('button', { class: 'btn btn-ghost btn-sm', 'data-rk': 'open', onClick: () => { closeReview(false); openEditDiff(w); ED.focusActive(); } }, 'Open in editor')),
      w.edit.why ? h('p', { class: 'appr-why' }, I('quote', 14), h('span', null, w.edit.why)) : null,
      diffView(w.edit, { max: 400 })] : null,
    w.changeSet ? CS.csReviewBlock(w, closeReview) : null,
    w.tool === 'run_checks' && listedChecks(w)
      ? [h('p', { class: 't-kicker' }, 'Commands'), h('ul', { class: 'rv-cmds', 'aria-label': 'Commands' }, listedChecks(w).map((c) => h('li', null, h('pre', { class: 'rv-cmd' }, c))))]
      : commandOf(w) ? [h('p', { class: 't-kicker' }, 'Command'), h('pre', { class: 'rv-cmd' }, commandOf(w))] : null,
    files.length ? [h('p', { class: 't-kicker' }, 'Files'), h('ul', { class: 'rv-files' }, files.map((f) => h('li', null,
      h('button', { class: 'btn btn-ghost rv-file', onClick: () => { closeReview(false); openPlanDiff(planOf(w), f.path); } },
        I('file', 14), h('code', null, f.path), ' ', counts(f.added, f.removed)))))] : null,
    evidence(w),
    binding(w, info),
    h('p', { class: 'rv-auth muted' }, I('shield', 14), h('span', null, 'Your role allows approving this; approving grants the agent no extra authority.')),
    noteBox);
  const cs = w.changeSet ? csPlan(CS.pickCounts(w)) : null;
  const foot = h('div', { class: 'rv-foot' },
    cs ? CS.csFooter(w, () => noteBox.value) : h('div', { class: 'rv-acts' },
      h('button', { class: 'btn btn-primary', 'data-rk': 'approve', 'data-decision': '', disabled: off, onClick: () => decide(w, 'allow', noteBox.value) }, I('check', 16), approveLabel),
      h('button', { class: 'btn', 'data-rk': 'deny', 'data-decision': '', disabled: off, onClick: () => decide(w, 'deny', noteBox.value) }, h('span', { class: 'dot' }), 'Deny'),
      h('span', { class: 'grow' }),
      h('button', { class: 'btn btn-ghost', 'data-rk': 'cancel', onClick: () => closeReview(true) }, 'Cancel')),
    pausedLine(),
    h('p', { class: 'rv-keys muted' }, kbdRow(modKey(PLATFORM), '\u21B5'),
      cs ? (cs.kind === 'none' ? ' nothing (accept a file first)' : ' ' + cs.label) : ' Approve', ' \u00B7 ', kbdRow('Esc'), ' Close'));
  const dialog = h('div', { class: 'drawer', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'review-title' },
    h('div', { class: 'rv-head' }, pill('warning', 'hand', 'Waiting for your approval'), huntChip(w), hiddenChip(w),
      h('span', { class: 'grow' }),
      h('button', { class: 'icon-btn icon-btn-sm', 'aria-label': 'Close review', 'data-rk': 'x', onClick: () => closeReview(true) }, I('x', 16))),
    body, foot);
  dialog.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeReview(true); return; }
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      if (!gate(S).ok) return;
      // A change set follows its picks; Ctrl+Enter never writes a rejected file.
      if (w.changeSet) CS.csDecide(w, 'plan', noteBox.value);
      else decide(w, 'allow', noteBox.value);
      return;
    }
    if (ev.key === 'Tab') trapTab(ev, dialog, TABBABLE);
  });
  return dialog;
}

function buildDecided(w) {
  const timedOut = (S.outcomes[w.requestId] || {}).kind === 'timeout';
  const dialog = h('div', { class: 'drawer drawer-done', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'review-title' },
    h('div', { class: 'rv-head' }, timedOut ? h('span', { class: 'pill pill-neutral' }, I('clock', 13), 'Timed out')
      : h('span', { class: 'pill pill-neutral' }, I('checkc', 13), 'Already decided')),
    h('div', { class: 'rv-body' },
      h('p', { class: 't-kicker' }, w.tool === 'apply_plan' ? 'Apply agent plan' : 'Tool \u00B7 ' + (w.tool || '')),
      h('h2', { id: 'review-title', class: 'rv-title t-title', tabindex: -1, 'data-rk': 'head' }, toolTitle(w)),
      h('p', { role: 'status' }, (w.changeSet && CS.csOutcomeLine(w)) || outcomeLine(w))),
    h('div', { class: 'rv-foot' }, h('button', { class: 'btn', 'data-rk': 'close', onClick: () => closeReview(true) }, 'Close')));
  dialog.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeReview(true); return; }
    if (ev.key === 'Tab') {
      ev.preventDefault();
      const headEl = dialog.querySelector('[data-rk="head"]');
      const close = dialog.querySelector('[data-rk="close"]');
      (document.activeElement === close ? headEl : close).focus();
    }
  });
  return dialog;
}

// Everything Tab can reach in the drawer, the scrolling diff views included,
// so that none of them lets focus out of the trap.
const TABBABLE = 'button:not([disabled]), textarea:not([disabled]), a[href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

function show(dialog) {
  const scrim = h('div', { class: 'scrim rv-scrim' }, dialog);
  scrim.addEventListener('click', (ev) => { if (ev.target === scrim) closeReview(true); });
  scrim.addEventListener('focusin', (ev) => {
    const rk = ev.target && ev.target.getAttribute && ev.target.getAttribute('data-rk');
    if (rk) lastRk = rk;
  });
  const old = drawer;
  document.body.appendChild(scrim);
  drawer = scrim;
  if (old) old.remove();
  dialogsChanged();
}

async function openOrRefresh(w, refresh) {
  // An "Already decided" drawer has nothing left to refresh; rebuilding it
  // would pull focus back to its heading on every reload.
  if (refresh && current && current.decided && current.w.requestId === w.requestId) return;
  const focusWasInside = !!(drawer && drawer.contains(document.activeElement));
  const focusOnBody = document.activeElement === document.body || !document.activeElement;
  const focusedRk = focusWasInside ? (document.activeElement.getAttribute('data-rk') || lastRk) : (focusOnBody ? lastRk : '');
  const note = refresh && drawer ? (drawer.querySelector('textarea.note') || {}).value || '' : '';
  if (!refresh) {
    closeReview(false);
    emit('modal');
    opener = document.activeElement;
    openerFk = opener && opener.getAttribute ? opener.getAttribute('data-fk') : null;
    lastRk = '';
    // In the narrow layout a review brings the Control Room forward.
    bring('room');
  }
  const n = ++seq;
  current = { w, info: refresh && current ? current.info : null, decided: false };
  if (refresh && S.connected && !stillWaiting(w.requestId)) {
    current.decided = true;
    show(buildDecided(w));
    if (focusWasInside || focusOnBody) drawer.querySelector('[data-rk="head"]').focus();
    return;
  }
  let info = current.info;
  if (!(refresh && info)) {
    try {
      info = await api('/api/studio/waits/' + encodeURIComponent(w.requestId) + '/review');
    } catch {
      info = null;
    }
  }
  if (n !== seq || !current || current.w.requestId !== w.requestId) return;
  current.info = info;
  show(buildDrawer(w, info, note));
  const headEl = drawer.querySelector('[data-rk="head"]');
  if (!refresh) { headEl.focus(); return; }
  if (!focusWasInside && !focusOnBody) return;
  const again = focusedRk && drawer.querySelector('[data-rk="' + focusedRk + '"]');
  if (again && !again.disabled) again.focus();
  else headEl.focus();
}

export function openReview(w) {
  return openOrRefresh(w, false);
}

export function refreshReview() {
  if (!drawer || !current) return;
  const fresh = S.waits.find((x) => x.requestId === current.w.requestId) || current.w;
  openOrRefresh(fresh, true);
}

export function reviewOpen() {
  return drawer ? current && current.w : null;
}

export function closeReview(restore = true) {
  if (!drawer) return;
  drawer.remove();
  drawer = null;
  current = null;
  dialogsChanged();
  if (!restore) return;
  const back = opener && opener.isConnected ? opener : openerFk ? document.querySelector('[data-fk="' + CSS.escape(openerFk) + '"]') : null;
  if (back && back !== document.body && back.getClientRects().length > 0) back.focus();
  else focusRoom();
}

// focusRoom focuses the first approval card's heading of the Control Room,
// else its "Needs you" heading, else its title.
export function focusRoom() {
  const room = document.querySelector('.room');
  if (!room) return false;
  const target = room.querySelector('.card.appr:not(.inline) [data-fk^="whead:"]')
    || room.querySelector('[data-room="needs"]') || room.querySelector('h2, h1, h3');
  if (!target || target.getClientRects().length === 0) return false;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  target.focus();
  return document.activeElement === target;
}

// openEditDiff shows the proposed edit as a diff tab of the editor; focus
// goes to the diff, never to its approve control.
export function openEditDiff(w) {
  const e = w.edit || {};
  const spec = {
    id: 'e:' + w.requestId, path: e.path, title: String(e.path || '').split('/').pop(), label: 'Proposed edit',
    editId: w.requestId, botId: w.botId, original: e.original || '', modified: e.modified || '',
    note: e.why ? { who: botName(w.botId), text: e.why } : null,
    aria: { original: e.path + ' before the proposed edit', modified: e.path + ' with the proposed edit: ' + changeWords(e) },
  };
  const tab = ED.openDiff(spec);
  bring('editor');
  return tab;
}

// ---------------------------------------------------------------- the editor's proposed-edit tab

// A proposed edit's state note and actions, lent to the editor for its diff tab (focus keys prefixed "w:" in the
// toolbar and breadcrumbs, "n:" in the narrow row).
const OUTCOME_NOTE = {
  approved: 'Applied \u00B7 approved by you',
  denied: 'Not applied \u00B7 denied',
  timeout: 'Not applied \u00B7 timed out',
  cancelled: 'Not applied \u00B7 cancelled',
  failed: 'Not applied \u00B7 couldn\u2019t write the file',
};

function editRequest(tab) {
  return S.waits.find((w) => w.requestId === tab.editId) || null;
}

function editTabNote(tab, prefix) {
  const w = editRequest(tab);
  const attrs = { class: 'state-note', tabindex: -1, 'data-fk': prefix + 'note' };
  if (w) {
    return h('span', attrs, h('span', { class: 'pill pill-warning' }, I('hand', 13), botName(tab.botId) + ' proposed this \u00B7 waiting for you'));
  }
  const out = S.outcomes[tab.editId];
  if (out && out.kind === 'stale') {
    return h('span', attrs, h('span', { class: 'pill pill-neutral' }, I('alert', 13), 'Not applied \u00B7 file changed'));
  }
  return h('span', { ...attrs, class: 'state-note agent-line' }, (out && OUTCOME_NOTE[out.kind]) || 'Proposed edit \u00B7 decided');
}

function editTabActions(tab, prefix) {
  const w = editRequest(tab);
  const g = gate(S);
  if (w) {
    return [
      h('button', { class: 'btn btn-primary btn-sm', 'data-fk': prefix + 'approve', 'data-decision': true, disabled: !g.ok,
        title: g.ok ? null : g.reason, onClick: () => decide(w, 'allow') }, I('check', 14), 'Approve edit'),
      h('button', { class: 'btn btn-sm', 'data-fk': prefix + 'deny', 'data-decision': true, disabled: !g.ok,
        title: g.ok ? null : g.reason, onClick: () => decide(w, 'deny') }, I('x', 14), 'Deny'),
    ];
  }
  const out = S.outcomes[tab.editId];
  if (out && out.kind === 'stale') {
    const cached = S.waitCache[tab.editId];
    return [
      h('button', { class: 'btn btn-sm', 'data-fk': prefix + 'current', onClick: () => ED.openFile(tab.path, { pin: true }).then(() => ED.focusEditor()) }, 'Open current file'),
      h('button', { class: 'btn btn-sm' + (tab.asked ? '' : ' btn-primary'), 'data-fk': prefix + 'fresh', disabled: tab.asked || !g.ok,
        onClick: () => {
          tab.asked = true;
          emit('tabs');
          askFreshEdit(tab.path, cached);
        } }, tab.asked ? 'Asked for a fresh edit' : 'Ask for a fresh edit'),
    ];
  }
  return [];
}

ED.diffParts.edit = { note: editTabNote, actions: editTabActions };

// ---------------------------------------------------------------- deciding

export async function decide(w, behavior, note = '') {
  if (!gate(S).ok) {
    toast(gate(S).reason, 'warn');
    return;
  }
  const id = w.requestId;
  const origin = decisionOrigin();
  const used = document.activeElement;
  S.decidedHere[id] = { origin, el: used, tools: S.msgs.filter((m) => m.role === 'tool').length };
  if (used && used !== document.body) used.setAttribute('data-decided', '');
  const allowEdit = !!w.edit && behavior === 'allow';
  if (allowEdit) S.editOpen[id] = w;
  if (w.changeSet && S.changeSets) delete S.changeSets[id];
  let moved = false;
  if (origin === 'thread' && (w.tool === 'run_checks' || w.changeSet)) {
    focusAfterDecision(w, behavior === 'allow' ? 'approved' : 'denied');
    moved = true;
  }
  const label = requestLabel(w);
  // The tool reports as soon as it ran, which can be before the answer.
  const call = behavior === 'allow' && !w.changeSet && w.tool && w.tool !== 'apply_plan' ? trackCall(w) : null;
  try {
    await api('/api/waits/' + encodeURIComponent(id) + '/resolve', { method: 'POST', body: note ? { behavior, answer: note } : { behavior } });
  } catch (err) {
    untrackCall(call);
    delete S.editOpen[id];
    if (used && used.isConnected) used.removeAttribute('data-decided');
    toast(err.message, 'warn');
    return;
  }
  log('approval', (behavior === 'allow' ? 'Approved: ' : 'Denied: ') + label);
  if (w.changeSet) {
    // The outcome event finishes the change set; this only says what was sent.
    CS.csDecided(w, behavior, note, origin);
  } else if (call && call.failed !== null) {
    callFailed(call);
  } else if (w.edit && behavior === 'allow') {
    if (!S.outcomes[id]) toast('Approved \u00B7 applying the edit to ' + w.edit.path, 'ok');
  } else if (w.edit) {
    if (!S.outcomes[id]) S.outcomes[id] = { kind: 'denied', path: w.edit.path };
    // A denial from the editor leaves its tab showing the outcome.
    if (origin !== 'editor' && S.tabs.some((t) => t.id === 'e:' + id)) ED.closeTab('e:' + id);
    toast('Denied \u00B7 ' + w.edit.path + ' left as it is', 'info');
  } else {
    S.outcomes[id] = { kind: behavior === 'allow' ? 'approved' : 'denied', path: '' };
    toast(behavior === 'allow' ? 'Approved' : 'Denied', behavior === 'allow' ? 'ok' : 'info');
  }
  if (call) call.answered = true;
  if (origin === 'drawer' && !w.edit && !moved) {
    focusAfterDecision(w, behavior === 'allow' ? 'approved' : 'denied');
    moved = true;
  } else if (origin === 'drawer' && allowEdit) {
    const editor = document.querySelector('.center .ehost .monaco-editor textarea');
    if (editor && editor.getClientRects().length > 0) editor.focus();
    else focusRoom();
  }
  if (drawer) closeReview(false);
  await Promise.all([loadWaits(), loadPlans(), loadAudit()]).catch(() => {});
  if (!moved && !allowEdit) focusAfterDecision(w, behavior === 'allow' ? 'approved' : 'denied');
  if (w.tool === 'apply_plan') {
    const plan = planOf(w);
    if (plan && behavior === 'allow') await applyPlan(plan);
    else if (plan && note) {
      const bot = planBot(plan);
      api('/api/bots/' + encodeURIComponent(bot) + '/messages', {
        method: 'POST', body: { threadId: plan.threadId, content: 'Changes requested on \u201C' + (plan.title || '') + '\u201D: ' + note },
      }).catch(() => {});
    }
  }
}

// ---------------------------------------------------------------- what an approved call did

// Calls approved in this window whose tool has not reported yet, oldest
// first. An approval only lets the call run: the tool's report says whether
// it did what was approved, and a failure must not read as a success.
const calls = [];

function trackCall(w) {
  const call = { w, threadId: w.threadId, tool: w.tool, answered: false, failed: null };
  calls.push(call);
  if (calls.length > 50) calls.shift();
  return call;
}

function untrackCall(call) {
  const i = calls.indexOf(call);
  if (i >= 0) calls.splice(i, 1);
}

function callFailed(call) {
  const w = call.w;
  const id = w.requestId;
  if (w.edit) {
    delete S.editOpen[id];
    if (!S.outcomes[id] || S.outcomes[id].kind === 'approved') S.outcomes[id] = { kind: 'failed', path: w.edit.path };
    emit('tabs');
  }
  const said = String(call.failed || '').split('\n').map((l) => l.trim()).find(Boolean) || 'it reported a failure';
  toast(toolTitle(w) + ' did not go through after your approval: ' + (said.length > 200 ? said.slice(0, 200) + '\u2026' : said), 'warn');
  log('agent', 'Approved but failed: ' + requestLabel(w) + ' \u00B7 ' + said);
}

// callEnded takes a tool's report ("item.completed"): the oldest call of
// that tool approved here in that thread is done, and a failed one says so.
// An edit whose outcome already told what happened (stale) says nothing more.
export function callEnded(ev) {
  if (ev.itemType && ev.itemType !== 'tool') return;
  const call = calls.find((c) => c.threadId === ev.threadId && c.tool === ev.summary);
  if (!call) return;
  untrackCall(call);
  if (ev.ok !== false) return;
  const told = S.outcomes[call.w.requestId];
  if (told && told.kind !== 'approved' && told.kind !== 'denied') return;
  call.failed = ev.output || '';
  if (call.answered) callFailed(call);
}

// ---------------------------------------------------------------- focus after a decision

// decisionOrigin says where the control that decides sits.
export function decisionOrigin() {
  const a = document.activeElement;
  if (!a || a === document.body) return 'other';
  if (a.closest('.drawer')) return 'drawer';
  if (a.closest('.card.appr.inline')) return 'thread';
  if (a.closest('.room')) return 'room';
  if (a.closest('.eactions, .proposed, .crumbs')) return 'editor';
  return 'other';
}

const shown = (n) => !!(n && n.isConnected && n.getClientRects().length > 0);

function composerBox() {
  const box = R.side && R.side.querySelector('[data-fk="chat:msg"]');
  return shown(box) ? box : null;
}

// dropped: focus rests nowhere a person chose: the page, a removed node,
// the control just used, or anything inside a card or the drawer.
function dropped(used) {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected || a === used || !!a.closest('.card, .drawer');
}

function newToolLine(since, test) {
  const lines = S.msgs.filter((m) => m.role === 'tool');
  for (let i = lines.length - 1; i >= since; i--) {
    if (test(String(lines[i].content || ''))) {
      const el = R.side && R.side.querySelector('[data-fk="msg:' + CSS.escape(lines[i].id || '') + '"]');
      return { el, found: true };
    }
  }
  return { el: null, found: false };
}

function surfaceButton() {
  if (!isNarrow() || !R.mbtns) return null;
  const b = R.mbtns[S.mview] && R.mbtns[S.mview].btn;
  return shown(b) ? b : null;
}

function mainHeading() {
  const head = R.main && R.main.querySelector('[data-fk="app:h1"]');
  if (head) head.focus();
}

const EDITOR_PLACES = '.eactions, .proposed, .crumbs';

// Where focus rests while it waits for what a decision brings: the Room's
// "Needs you" heading and its title, which re-renders leave it on.
const ROOM_WAITING = '[data-room="needs"], .room-title';

function fallbackFocus() {
  const a = document.activeElement;
  if (shown(a) && a.closest(EDITOR_PLACES)) return;
  const fresh = Array.from(document.querySelectorAll(EDITOR_PLACES.split(', ').map((s) => s + ' button').join(', ')))
    .find((b) => shown(b) && /fresh edit/i.test(b.textContent));
  if (fresh) { fresh.focus(); return; }
  if (focusRoom()) return;
  const sb = surfaceButton();
  if (sb) { sb.focus(); return; }
  mainHeading();
}

function poll(every, limit, step) {
  const started = Date.now();
  const tick = () => {
    if (step(Date.now() - started)) return;
    if (Date.now() - started < limit) setTimeout(tick, every);
  };
  setTimeout(tick, every);
}

// focusAfterDecision moves focus somewhere meaningful once the control used
// is gone; it never lands on another approve or deny control.
export function focusAfterDecision(w, kind) {
  const rec = S.decidedHere[w.requestId] || { origin: 'other', el: null, tools: 0 };
  delete S.decidedHere[w.requestId];
  const { origin, el: used, tools } = rec;
  if (w.changeSet) {
    changeSetFocus(w, kind, rec);
    return;
  }
  if (w.tool === 'run_checks' && origin === 'thread') {
    const box = composerBox();
    if (dropped(used) && box) box.focus();
    poll(100, 10000, () => {
      const hit = newToolLine(tools, (t) => /^(Ran checks|Checks failed|Didn't run checks)/.test(t));
      const a = document.activeElement;
      const onEmpty = a === document.body || (a === composerBox() && !a.value);
      if (hit.el && shown(hit.el) && onEmpty) { hit.el.focus(); return true; }
      if (a === document.body) { const b = composerBox(); if (b) b.focus(); else focusRoom(); }
      return false;
    });
    return;
  }
  if (w.tool === 'run_checks') {
    const head = () => document.querySelector('[data-fk="ccroom:head"]');
    let first = null;
    if (shown(head())) head().focus();
    else if (!focusRoom()) { const sb = surfaceButton(); if (sb) sb.focus(); else mainHeading(); }
    first = document.activeElement;
    poll(80, 4000, () => {
      const a = document.activeElement;
      const waiting = a === first || a === document.body || a === head() || (a && a.matches && a.matches(ROOM_WAITING));
      if (waiting && shown(head()) && a !== head()) head().focus();
      return !waiting;
    });
    return;
  }
  if (w.edit && kind === 'approved') return;
  if (origin === 'room' || origin === 'drawer') {
    if (!focusRoom()) fallbackFocus();
    return;
  }
  if (!w.edit) {
    fallbackFocus();
    return;
  }
  const path = w.edit.path;
  const moved = () => {
    const a = document.activeElement;
    return a && a !== document.body && a.isConnected && a !== used && !a.closest('.card, ' + EDITOR_PLACES);
  };
  poll(60, 4000, (t) => {
    if (moved()) return true;
    const hit = newToolLine(tools, (text) => text.startsWith("Didn't edit") && (t > 1500 || text.includes(path)));
    if (hit.el && shown(hit.el)) { hit.el.focus(); return true; }
    if (hit.found || t >= 3990) { fallbackFocus(); return true; }
    return false;
  });
}

// The change-set review owns the follow-up card; this moves a dropped
// focus and then waits for that card or the conversation's result line.
const csWishes = {};

function changeSetFocus(w, kind, rec) {
  const { origin, el: used, tools } = rec;
  if (origin === 'editor') {
    const a = document.activeElement;
    if (shown(a) && a !== document.body) return;
    const note = document.querySelector('[data-fk="w:note"], [data-fk="n:note"]');
    if (shown(note)) { note.focus(); return; }
    if (!focusRoom()) { const sb = surfaceButton(); if (sb) sb.focus(); }
    return;
  }
  if (dropped(used)) {
    const box = origin === 'thread' ? composerBox() : null;
    if (box) box.focus();
    else if (!focusRoom()) { const sb = surfaceButton(); if (sb) sb.focus(); }
  }
  if (kind === 'approved') {
    const el = document.activeElement;
    csWishes[w.requestId] = { origin, at: Date.now(), el, fk: el && el.getAttribute ? el.getAttribute('data-fk') : null, tools };
    if (S.changeSets[w.requestId]) csFocus(w.requestId);
    return;
  }
  if (origin === 'thread') {
    poll(60, 4000, () => {
      const a = document.activeElement;
      if (!(a === document.body || (a === composerBox() && !a.value))) return true;
      const hit = newToolLine(tools, (t) => t.startsWith("Didn't change"));
      if (hit.el && shown(hit.el)) { hit.el.focus(); return true; }
      return false;
    });
  }
}

export function csFocus(id) {
  const wish = csWishes[id];
  if (!wish) return;
  const waitingHere = () => {
    const a = document.activeElement;
    // A re-render puts the remembered control back as a copy with its key.
    const same = !!(wish.fk && a && a.getAttribute && a.getAttribute('data-fk') === wish.fk);
    return !a || a === document.body || a === wish.el || same || !a.isConnected || (a === composerBox() && !a.value)
      || (a.matches && a.matches(ROOM_WAITING));
  };
  const start = Date.now();
  const tick = () => {
    if (csWishes[id] !== wish) return;
    if (!waitingHere()) { delete csWishes[id]; return; }
    const head = document.querySelector('[data-fk="' + CSS.escape((wish.origin === 'thread' ? 'csfthread:head:' : 'csfroom:head:') + id) + '"]');
    if (shown(head)) { delete csWishes[id]; head.focus(); return; }
    if (wish.origin === 'thread' && Date.now() - start > 1500) {
      const hit = newToolLine(wish.tools, (t) => /^(Changed \d|Didn't change)/.test(t));
      if (hit.el && shown(hit.el)) { delete csWishes[id]; hit.el.focus(); return; }
    }
    if (Date.now() - start > 8000) { delete csWishes[id]; return; }
    setTimeout(tick, 60);
  };
  setTimeout(tick, 30);
}

// Change sets: per-file picks in the review drawer and the editor's diff
// tabs, the answer sent with "allow", the window's own record of decided
// change sets (kept in local storage so a reload still offers Run checks
// and Commit), the follow-up card and the commit review.

import { S, ops, emit, toast, log, botName, workspaceName, PLATFORM } from './state.js';
import { api, ApiError } from './api.js';
import { h, I, mount, kbdRow, trapTab, pill, pausedLine, hiddenChip, diffView } from './dom.js';
import { gate, PAUSED, plural, modKey } from './policy.js';
import { reveal, hasHidden } from './bidi.js';
import { csPlan, pickSentence, csAnswer, runCovers } from './csplan.js';
import * as ED from './editor.js';

const KEY = 'tqx.changesets';
const KEEP = 20;

const files = (n) => plural(n, 'file');

// ---------------------------------------------------------------- storage

export function loadSets() {
  let out = {};
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '{}');
    if (v && typeof v === 'object' && !Array.isArray(v)) out = v;
  } catch {
    out = {};
  }
  for (const r of Object.values(out)) if (r && typeof r === 'object') delete r.busy;
  S.changeSets = out;
  return out;
}

function store() {
  const keep = Object.values(S.changeSets).filter((r) => r && r.id)
    .sort((a, b) => (b.appliedAt || 0) - (a.appliedAt || 0)).slice(0, KEEP);
  const next = {};
  for (const r of keep) next[r.id] = r;
  S.changeSets = next;
  try {
    const plain = {};
    for (const r of keep) {
      const { busy, opening, ...rest } = r;
      plain[r.id] = rest;
    }
    localStorage.setItem(KEY, JSON.stringify(plain));
  } catch {
    // Storage refused: the records live for this page only.
  }
}

// ---------------------------------------------------------------- picks

const setOf = (w) => (w && w.changeSet) || { title: '', why: '', files: [] };

export function picks(id) {
  return S.csPick[id] || {};
}

export function setPick(id, path, value) {
  const p = (S.csPick[id] = S.csPick[id] || {});
  if (p[path] === value) delete p[path];
  else p[path] = value;
  emit('tabs');
  ops.refreshReview();
}

export function pickCounts(w) {
  const fs = setOf(w).files || [];
  const p = picks(w.requestId);
  let acc = 0;
  let rej = 0;
  for (const f of fs) {
    if (p[f.path] === 'accept') acc++;
    else if (p[f.path] === 'reject') rej++;
  }
  return { acc, rej, und: fs.length - acc - rej, n: fs.length };
}

export function csAcceptAll(w) {
  const p = (S.csPick[w.requestId] = {});
  for (const f of setOf(w).files || []) p[f.path] = 'accept';
  emit('tabs');
  ops.refreshReview();
}

// csDecide answers the change set: how is "all", "picked", "reject" or
// "plan" (follow the picks). An answer that would write a rejected file, or
// nothing, is never sent.
export function csDecide(w, how, note) {
  const plan = csPlan(pickCounts(w));
  const kind = how === 'plan' ? plan.kind : how;
  if (kind === 'reject') return ops.decide(w, 'deny', note && note.trim() ? note : '');
  const answer = csAnswer(kind, setOf(w).files || [], picks(w.requestId), note);
  if (!answer) {
    toast(plan.applyOff || 'Accept at least one file first, or reject the change set.', 'warn');
    return Promise.resolve();
  }
  return ops.decide(w, 'allow', JSON.stringify(answer));
}

// csDecided follows a decision that the server took.
export function csDecided(w, behavior, answer, origin) {
  const n = (setOf(w).files || []).length;
  if (behavior === 'allow') {
    if (S.changeSets[w.requestId]) return;
    let k = n;
    try {
      const a = JSON.parse(answer);
      if (a && Array.isArray(a.accept)) k = a.accept.length;
    } catch {
      k = n;
    }
    toast('Approved \u00B7 applying ' + k + ' of ' + files(n), 'info');
    return;
  }
  toast('Rejected \u00B7 no files changed', 'info');
  if (origin !== 'editor') for (const t of S.tabs.filter((x) => x.csId === w.requestId)) ED.closeTab(t.id);
}

// ---------------------------------------------------------------- outcome

export function csOutcome(id, message, threadId) {
  let o;
  try {
    o = JSON.parse(message);
  } catch {
    return;
  }
  if (!o || typeof o !== 'object') return;
  const w = S.waitCache[id] || S.waits.find((x) => x.requestId === id) || null;
  const old = S.changeSets[id] || {};
  const thread = S.threads.find((t) => t.id === threadId);
  const rec = {
    ...old,
    id,
    title: o.title || (w && w.changeSet && w.changeSet.title) || old.title || 'Change set',
    why: (w && w.changeSet && w.changeSet.why) || old.why || '',
    botId: (w && w.botId) || old.botId || (thread && thread.botId) || '',
    threadId: (w && w.threadId) || old.threadId || threadId || '',
    kind: o.kind,
    files: (o.files || []).map((f) => ({ path: f.path, result: f.result, added: f.added || 0, removed: f.removed || 0,
      sha: ((old.files || []).find((x) => x.path === f.path) || {}).sha })),
    appliedAt: old.appliedAt || Date.now(),
    root: (S.info && S.info.root) || '',
  };
  S.changeSets[id] = rec;
  delete S.csPick[id];
  store();
  const n = rec.files.length;
  const applied = rec.files.filter((f) => f.result === 'applied');
  const stale = rec.files.filter((f) => f.result === 'stale');
  if (rec.kind === 'approved') {
    if (applied.length) {
      toast('Changed ' + applied.length + ' of ' + files(n) + (stale.length ? ' \u00B7 ' + stale.length + ' not applied, changed after it was proposed' : ''), stale.length ? 'warn' : 'info');
    } else {
      toast('Nothing was written \u00B7 the files changed after they were proposed', 'warn');
    }
    log('agent', 'Change set \u201C' + rec.title + '\u201D: ' + rec.files.map((f) => f.path + ' ' + f.result).join(', '));
  } else if (rec.kind === 'timeout') {
    toast('Change set timed out \u00B7 no files changed', 'info');
  }
  appliedDigests(rec);
  ops.loadTree().catch(() => {});
  ops.loadGit().catch(() => {});
  for (const f of applied) ED.reloadOpenFile(f.path);
  emit('pane', 'side', 'tabs');
  ops.refreshReview();
}

// fileDigest is the studio's digest of a file's text as it is on disk: null
// when the file is gone, undefined when it could not be read.
async function fileDigest(path) {
  try {
    const res = await api('/api/studio/file?path=' + encodeURIComponent(path));
    return (res && res.sha256) || undefined;
  } catch (err) {
    return err instanceof ApiError && err.status === 404 ? null : undefined;
  }
}

// appliedDigests keeps, once, the digest of what each applied file held
// right after the change set wrote it, so the commit review can tell a file
// that changed since from one that is as it was reviewed.
async function appliedDigests(rec) {
  const todo = rec.files.filter((f) => f.result === 'applied' && !f.sha);
  if (!todo.length) return;
  const got = await Promise.all(todo.map((f) => fileDigest(f.path)));
  todo.forEach((f, i) => { if (got[i]) f.sha = got[i]; });
  store();
}

export function csOutcomeLine(w) {
  const r = S.changeSets[w.requestId];
  if (!r) return '';
  const n = r.files.length;
  const count = (res) => r.files.filter((f) => f.result === res).length;
  if (r.kind === 'approved') {
    let s = 'Approved \u00B7 ' + count('applied') + ' of ' + files(n) + ' applied';
    if (count('rejected')) s += ' \u00B7 ' + count('rejected') + ' rejected';
    if (count('stale')) s += ' \u00B7 ' + count('stale') + ' not applied, changed after it was proposed';
    return s;
  }
  return { denied: 'Rejected \u00B7 no files changed', timeout: 'Timed out \u00B7 no files changed', cancelled: 'Cancelled \u00B7 no files changed' }[r.kind] || '';
}

// ---------------------------------------------------------------- drawer

export function csWhy(w) {
  return 'It changes ' + files((setOf(w).files || []).length) + ' in ' + workspaceName('your workspace') +
    '. Accept or reject each file: only accepted files are written, each only if it still matches its diff. Approve all writes every file.';
}

function pickButtons(w, f, i, prefix, long) {
  const g = gate(S);
  const p = picks(w.requestId)[f.path];
  const attr = (key) => (prefix === 'drawer' ? { 'data-rk': key + ':' + i } : { 'data-fk': prefix + key });
  return [
    h('button', { class: 'btn btn-sm' + (p === 'accept' ? ' on' : ''), 'aria-pressed': p === 'accept', disabled: !g.ok, 'data-decision': true,
      ...attr('acc'), onClick: () => setPick(w.requestId, f.path, 'accept') }, I('check', 14), long ? 'Accept file' : 'Accept', h('span', { class: 'sr-only' }, ' ' + f.path)),
    h('button', { class: 'btn btn-sm' + (p === 'reject' ? ' on' : ''), 'aria-pressed': p === 'reject', disabled: !g.ok, 'data-decision': true,
      ...attr('rej'), onClick: () => setPick(w.requestId, f.path, 'reject') }, I('x', 14), long ? 'Reject file' : 'Reject', h('span', { class: 'sr-only' }, ' ' + f.path)),
  ];
}

const STATE = { accept: ['Accepted', 'check'], reject: ['Rejected', 'x'] };

// csReviewBlock is the change set's part of the review drawer.
export function csReviewBlock(w, closeReview) {
  const set = setOf(w);
  const counts = pickCounts(w);
  const p = picks(w.requestId);
  return h('div', { class: 'cs-block' },
    h('div', { class: 't-kicker' }, 'Files \u00B7 accept or reject each'),
    h('p', { class: 'cs-counts', role: 'status' }, pickSentence(counts)),
    set.why ? h('p', { class: 'cs-why' }, I('quote', 14), set.why) : null,
    h('ul', { class: 'cs-files', 'aria-label': 'Files in this change set' }, (set.files || []).map((f, i) => {
      const [label, ic] = STATE[p[f.path]] || ['To decide', 'dashed'];
      return h('li', { class: 'cs-file' },
        h('h4', { class: 'path' }, h('code', null, f.path)),
        f.isNew ? h('span', { class: 'chip' }, 'new') : null,
        h('span', { class: 'counts' }, h('span', { class: 'add' }, '+' + (f.added || 0)), ' ', h('span', { class: 'del' }, '\u2212' + (f.removed || 0))),
        h('span', { class: 'cs-state' }, I(ic, 13), label),
        h('span', { role: 'group', 'aria-label': 'Decide ' + f.path }, pickButtons(w, f, i, 'drawer', false)),
        h('button', { class: 'btn btn-ghost btn-sm', 'data-rk': 'ed:' + i, onClick: () => {
          openCsDiff(w, i);
          if (closeReview) closeReview(false);
          focusCsTab();
        } }, 'Open in editor'),
        f.why ? h('p', { class: 'muted' }, f.why) : null,
        diffView(f, { max: 200 }));
    })));
}

// csFooter is the drawer's row of decision buttons for a change set.
export function csFooter(w, noteText) {
  const g = gate(S);
  const counts = pickCounts(w);
  const plan = csPlan(counts);
  const reasonId = 'cs-reason-' + w.requestId;
  const inert = (label) => h('button', { class: 'btn' + (plan.kind === 'none' ? ' btn-primary' : ''), 'aria-disabled': 'true',
    'aria-describedby': reasonId, onClick: () => toast(plan.applyOff, 'warn') }, label);
  const out = [];
  if (plan.kind === 'none') out.push(inert('Apply accepted'));
  else {
    const [rk, ic] = { all: ['approve', 'check'], picked: ['apply', 'checkc'], reject: ['deny', 'x'] }[plan.kind];
    out.push(h('button', { class: 'btn btn-primary', 'data-rk': rk, 'data-decision': true, disabled: !g.ok,
      onClick: () => csDecide(w, plan.kind, noteText()) }, I(ic, 14), plan.label));
  }
  if (plan.kind === 'all' && counts.acc !== counts.n) out.push(inert('Apply accepted'));
  else if (plan.kind !== 'all' || counts.acc !== counts.n) {
    out.push(h('button', { class: 'btn', 'data-rk': 'accall', disabled: !g.ok, onClick: () => csAcceptAll(w) }, 'Accept all ' + counts.n));
  }
  if (plan.kind !== 'reject') {
    out.push(h('button', { class: 'btn', 'data-rk': 'deny', 'data-decision': true, disabled: !g.ok,
      onClick: () => csDecide(w, 'reject', noteText()) }, h('span', { class: 'dot dot-neutral' }), 'Reject all'));
  }
  return h('div', { class: 'cs-footer' }, h('div', { class: 'row' }, out),
    plan.applyOff ? h('p', { id: reasonId, class: plan.kind === 'all' ? 'muted' : 'warn-text' }, plan.kind === 'all' ? null : I('alert', 13), plan.applyOff) : null);
}

// ---------------------------------------------------------------- editor

export function openCsDiff(w, index, quiet) {
  const f = (setOf(w).files || [])[index];
  if (!f) return null;
  const words = plural(f.added || 0, 'line') + ' added, ' + plural(f.removed || 0, 'line') + ' removed';
  const tab = ED.openDiff({
    id: 'c:' + w.requestId + ':' + index, path: f.path, label: 'Change set', original: f.original || '', modified: f.modified || '',
    botId: w.botId, csId: w.requestId, csIdx: index, note: f.why ? { who: botName(w.botId), text: f.why } : null,
    aria: { original: f.path + ' before the change set', modified: f.path + ' with the proposed change: ' + words },
  });
  if (!quiet) emit('tabs');
  return tab;
}

export function focusCsTab(again = true) {
  const pick = () => Array.from(document.querySelectorAll('[data-fk="w:acc"], [data-fk="n:acc"]')).find((n) => !n.disabled && n.getClientRects().length) ||
    Array.from(document.querySelectorAll('[data-fk="w:note"], [data-fk="n:note"]')).find((n) => n.getClientRects().length);
  const el = pick();
  if (el) return el.focus();
  const tab = document.querySelector('.etabs [aria-selected="true"]');
  if (tab) tab.focus();
  if (again) setTimeout(() => focusCsTab(false), 60);
}

const RESULT_NOTE = {
  applied: 'Applied \u00B7 approved by you',
  rejected: 'Not applied \u00B7 rejected',
  failed: 'Not applied \u00B7 couldn\u2019t write the file',
};

export function csTabNote(tab, prefix) {
  const w = S.waits.find((x) => x.requestId === tab.csId);
  const attrs = { class: 'state-note', tabindex: -1, 'data-fk': prefix + 'note' };
  if (w) {
    const n = (setOf(w).files || []).length;
    const f = (setOf(w).files || [])[tab.csIdx] || {};
    const p = picks(w.requestId)[f.path];
    return h('span', attrs, h('span', { class: 'pill pill-warning' }, I('hand', 13),
      'Change set \u00B7 file ' + (tab.csIdx + 1) + ' of ' + n + ' \u00B7 ' + (p === 'accept' ? 'accepted, ' : p === 'reject' ? 'rejected, ' : '') + 'waiting for you'),
    hiddenChip(setOf(w).title, f));
  }
  const rec = S.changeSets[tab.csId];
  const res = rec && rec.files.find((f) => f.path === tab.path);
  if (res && res.result === 'stale') return h('span', attrs, h('span', { class: 'pill pill-neutral' }, I('alert', 13), 'Not applied \u00B7 file changed'));
  return h('span', { ...attrs, class: 'state-note agent-line' }, (res && RESULT_NOTE[res.result]) || 'Change set \u00B7 decided');
}

export function csTabActions(tab, prefix) {
  const w = S.waits.find((x) => x.requestId === tab.csId);
  if (!w) return [];
  const f = (setOf(w).files || [])[tab.csIdx];
  if (!f) return [];
  const g = gate(S);
  const plan = csPlan(pickCounts(w));
  const primary = plan.kind === 'none'
    ? [h('button', { class: 'btn btn-primary btn-sm', 'aria-disabled': 'true', 'data-fk': prefix + 'apply', onClick: () => toast(plan.applyOff, 'warn') }, 'Apply accepted'),
      h('span', { class: 'muted' }, plan.applyOff)]
    : [h('button', { class: 'btn btn-primary btn-sm', 'data-fk': prefix + 'apply', 'data-decision': true, disabled: !g.ok,
      onClick: () => csDecide(w, plan.kind, '') }, plan.label)];
  return [...pickButtons(w, f, tab.csIdx, prefix, true), ...primary,
    h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': prefix + 'review', onClick: () => ops.openReview(w) }, 'Review change set')];
}

ED.diffParts.cs = { note: csTabNote, actions: csTabActions };

// ---------------------------------------------------------------- applied sets

export function appliedSets() {
  const root = (S.info && S.info.root) || '';
  return Object.values(S.changeSets)
    .filter((r) => r && r.kind === 'approved' && r.root === root && r.files.some((f) => f.result === 'applied'))
    .sort((a, b) => (b.appliedAt || 0) - (a.appliedAt || 0));
}

function runAfter(r) {
  const run = S.checks;
  if (!run || !run.id || !run.startedAt) return null;
  const at = Date.parse(run.startedAt);
  if (!(at >= (r.appliedAt || 0) - 2000)) return null;
  if (r.changedAt && !(at > r.changedAt)) return null;
  // Files changed after the run: it verifies nothing of the set as it is.
  if (run.stale) return null;
  return run;
}

export function csState(r) {
  if (r.commit) return 'committed';
  if (r.undone) return 'undone';
  if (S.waits.some((w) => w.tool === 'run_checks' && (!r.threadId || w.threadId === r.threadId))) return 'asking';
  const run = runAfter(r);
  // A run that did not find the set's files changed (reverted or deleted
  // before it ran) is no evidence for it.
  if (run && !runCovers(run, r.files)) return 'applied';
  // A run from before the latest changes answered the last ask: ask again.
  if (!run) return r.asked && !(S.checks && S.checks.stale) ? 'asked' : 'applied';
  const cs = run.checks || [];
  if (!run.done || cs.some((c) => c.status === 'running' || c.status === 'queued')) return 'running';
  if (cs.some((c) => c.status === 'failed')) return 'failed';
  if (cs.length && cs.every((c) => c.status === 'passed')) return 'verified';
  return 'applied';
}

function runCounts() {
  const cs = (S.checks && S.checks.checks) || [];
  return { total: cs.length, passed: cs.filter((c) => c.status === 'passed').length, failed: cs.filter((c) => c.status === 'failed').length };
}

export function csSig(r) {
  const c = runCounts();
  return [csState(r), S.connected, !!r.busy, r.commit ? r.commit.hash : '', c.passed, c.failed].join('|');
}

// filesChanged starts a record's verification over when one of its applied
// files changes again (its own writes, less than 3 s old, do not count).
export function filesChanged(paths, now) {
  const set = new Set(paths);
  let changed = false;
  for (const r of Object.values(S.changeSets)) {
    if (!r || r.commit || r.undone) continue;
    if (!now && Date.now() - (r.appliedAt || 0) < 3000) continue;
    if (r.files.some((f) => f.result === 'applied' && set.has(f.path))) {
      r.changedAt = Date.now();
      changed = true;
    }
  }
  if (changed) {
    store();
    emit('pane', 'side');
  }
}

export function markUndone(batch) {
  if (!batch) return;
  const reqs = new Set(batch.requests || []);
  const skipped = new Set(batch.undoSkipped || []);
  const restored = new Set(batch.undoRestored || []);
  let changed = false;
  for (const r of Object.values(S.changeSets)) {
    if (!r || r.undone || r.commit || !reqs.has(r.id)) continue;
    r.undone = { at: Date.now(), batch: batch.id };
    for (const f of r.files) {
      if (f.result === 'applied') f.undo = skipped.has(f.path) ? 'kept' : restored.has(f.path) ? 'restored' : 'not restored';
    }
    changed = true;
  }
  // Every later state of the same batch comes here again: only a change is
  // stored and drawn.
  if (!changed) return;
  store();
  emit('pane', 'side');
}

// ---------------------------------------------------------------- follow-up card

const PILL = {
  applied: (c) => ['neutral', 'dashed', 'Applied \u00B7 not verified yet'],
  asked: () => ['info', 'refresh', 'Asked to run the checks'],
  asking: () => ['warning', 'hand', 'Waiting for you \u00B7 checks'],
  running: (c) => ['info', 'refresh', 'Running checks \u00B7 ' + (c.passed + c.failed) + ' of ' + c.total],
  failed: (c) => ['danger', 'octagon', c.failed + ' of ' + c.total + ' checks failed'],
  verified: (c) => ['success', 'checkc', 'Verified \u00B7 ' + c.passed + ' of ' + c.total + ' checks passed'],
  committed: (c, r) => ['neutral', 'commit', 'Committed \u00B7 ' + r.commit.hash],
  undone: () => ['neutral', 'undo', 'Undone in recap'],
};

export function csFollow(r, where) {
  const state = csState(r);
  const c = runCounts();
  const g = gate(S);
  const [tone, ic, label] = PILL[state](c, r);
  const applied = r.files.filter((f) => f.result === 'applied');
  const add = applied.reduce((s, f) => s + (f.added || 0), 0);
  const del = applied.reduce((s, f) => s + (f.removed || 0), 0);
  const n = r.files.length;
  let line;
  if (state === 'committed') line = files(r.commit.n) + ' on ' + (r.commit.branch || 'this branch') + ' \u00B7 local only, not pushed';
  else if (state === 'undone') {
    const k = applied.filter((f) => f.undo !== 'kept').length;
    line = 'Undone by the Honey Torvex recap \u00B7 ' + k + ' of ' + plural(applied.length, 'applied file') + ' restored to before the run \u00B7 nothing to verify or commit';
  } else line = [applied.length + ' of ' + files(n) + ' applied \u00B7', h('span', { class: 'add' }, ' +' + add), h('span', { class: 'del' }, ' \u2212' + del), ' \u00B7 by ' + botName(r.botId)];
  const fileRows = state === 'committed' ? null : h('ul', { class: 'cs-follow-files' }, (state === 'undone' ? applied : r.files).map((f) => {
    if (state === 'undone') return h('li', null, f.undo === 'restored' ? I('undo', 13) : null, h('code', null, f.path), ' ', f.undo === 'kept' ? 'left as is' : f.undo);
    if (f.result === 'applied') return h('li', null, I('check', 13), h('code', null, f.path), ' ', h('span', { class: 'add' }, '+' + f.added), ' ', h('span', { class: 'del' }, '\u2212' + f.removed));
    return h('li', null, I(f.result === 'stale' ? 'alert' : 'x', 13), h('code', null, f.path), ' ',
      f.result === 'stale' ? 'Not applied \u00B7 file changed' : f.result === 'failed' ? 'Not applied \u00B7 couldn\u2019t write the file' : 'Not applied \u00B7 rejected');
  }));
  let failing = null;
  if (state === 'failed') {
    const tests = ((S.checks && S.checks.checks) || []).flatMap((x) => (x.status === 'failed' && x.failures) || []);
    failing = h('p', null, tests.length ? 'Failing: ' + tests.slice(0, 3).join(', ') + (tests.length > 3 ? '\u2026' : '') + '. ' : '', 'Ask Torvex to fix them from the Checks card.');
  }
  let action = null;
  if (state === 'applied') action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'csf' + where + ':run:' + r.id, disabled: !g.ok, onClick: () => askRunChecks(r) }, 'Run checks');
  else if (state === 'asking') {
    const w = S.waits.find((x) => x.tool === 'run_checks' && (!r.threadId || x.threadId === r.threadId));
    action = h('button', { class: 'btn btn-sm', 'data-fk': 'csf' + where + ':review:' + r.id, onClick: () => ops.openReview(w) }, 'Review');
  } else if (state === 'failed') action = h('button', { class: 'btn btn-sm', 'data-fk': 'csf' + where + ':checks:' + r.id, onClick: () => ops.setBottom('checks') }, 'Open Checks');
  else if (state === 'verified') action = h('button', { class: 'btn btn-primary btn-sm', 'data-fk': 'csf' + where + ':commit:' + r.id, disabled: !g.ok, onClick: () => startCommit(r, where) }, 'Review commit\u2026');
  return h('section', { class: 'card cs-follow cs-' + state, 'aria-label': 'Change set: ' + r.title + (where === 'thread' ? ' \u00B7 in this thread' : '') },
    h('div', { class: 'row' }, h('span', { class: 't-kicker' }, state === 'committed' ? 'Commit' : state === 'undone' ? 'Change set' : 'Verify the change set'),
      pill(tone, ic, label), hiddenChip(r.title, r.why, r.files.map((f) => f.path))),
    h('h3', { class: 't-section', tabindex: -1, 'data-fk': 'csf' + where + ':head:' + r.id }, r.title),
    h('p', { class: 'muted' }, line), fileRows, failing, action, pausedLine());
}

// askRunChecks asks the agent to run its checks (which asks the operator).
export async function askRunChecks(r) {
  if (!gate(S).ok) return toast(gate(S).reason, 'warn');
  const text = 'Run the checks to verify the applied changes.';
  r.asked = true;
  store();
  emit('pane', 'side');
  try {
    if (!r.botId || (r.botId === S.botId && r.threadId === S.threadId)) await ops.sendChat(text);
    else await api('/api/bots/' + encodeURIComponent(r.botId) + '/messages', { method: 'POST', body: { threadId: r.threadId, content: text } });
    toast('Asked ' + botName(r.botId) + ' to run the checks \u00B7 you approve them first', 'info');
  } catch (err) {
    r.asked = false;
    store();
    emit('pane', 'side');
    toast(err.message, 'warn');
  }
}

// ---------------------------------------------------------------- commit review

let dialog = null;
let opener = null;
// What the open review commits of each applied file (path → {added,
// removed, changed}), read when it opens; empty when git could not say.
let current = {};

// nowCounts are an applied file's counts as they will be committed.
const nowCounts = (f) => current[f.path] || f;

// readCurrent reads git's status and each applied file's digest: the counts
// against HEAD are what the commit will hold, and a digest other than the
// one kept when the change set wrote the file means it changed since then,
// without review. A status that cannot be read keeps the stored counts.
async function readCurrent(r) {
  const applied = r.files.filter((f) => f.result === 'applied');
  const [ok, digests] = await Promise.all([ops.loadGit().then(() => true, () => false), Promise.all(applied.map((f) => fileDigest(f.path)))]);
  const out = {};
  if (ok) {
    applied.forEach((f, i) => {
      const st = (S.git.files || []).find((x) => x.path === f.path);
      out[f.path] = { added: (st && st.added) || 0, removed: (st && st.removed) || 0, changed: !!f.sha && digests[i] !== undefined && digests[i] !== f.sha };
    });
  }
  return out;
}

function commitMessage(r) {
  const c = runCounts();
  const lines = [r.title, ''];
  if (r.why) lines.push(r.why, '');
  for (const f of r.files.filter((x) => x.result === 'applied').map((x) => ({ path: x.path, ...nowCounts(x) }))) {
    lines.push('- ' + f.path + ' (+' + f.added + ' \u2212' + f.removed + ')');
  }
  lines.push('', 'Checks: ' + c.passed + ' of ' + c.total + ' passed.');
  return reveal(lines.join('\n'));
}

export function closeCommitReview(restore = true) {
  if (!dialog) return;
  dialog.remove();
  dialog = null;
  for (const el of document.querySelectorAll('[data-cs-inert]')) {
    el.inert = false;
    el.removeAttribute('data-cs-inert');
  }
  if (restore && opener && opener.isConnected && opener.getClientRects().length) opener.focus();
  opener = null;
  current = {};
}

export async function startCommit(r, where) {
  if (r.opening || dialog) return;
  r.opening = true;
  const from = document.activeElement;
  let now;
  try {
    now = await readCurrent(r);
  } finally {
    delete r.opening;
  }
  if (dialog) return;
  current = now;
  // The message follows what is committed until the person edits it.
  const generated = commitMessage(r);
  if (r.msg === undefined || r.msg === null || r.msg === r.msgGen) r.msg = generated;
  r.msgGen = generated;
  opener = from;
  renderCommit(r, where);
  const ta = dialog && dialog.querySelector('#csmsg');
  if (ta) ta.focus();
}

function renderCommit(r, where, error) {
  const g = gate(S);
  const applied = r.files.filter((f) => f.result === 'applied');
  const staged = (S.git.files || []).filter((f) => f.staged && !applied.some((a) => a.path === f.path));
  const n = applied.length + staged.length;
  const c = runCounts();
  const b = (S.git && S.git.branch) || {};
  const prev = dialog && dialog.querySelector('#csmsg');
  const sel = prev && document.activeElement === prev ? [prev.selectionStart, prev.selectionEnd] : null;
  const focusKey = dialog && dialog.contains(document.activeElement) ? document.activeElement.getAttribute('data-rk') : null;
  const ta = h('textarea', { id: 'csmsg', class: 'code', rows: 8, spellcheck: 'false', 'data-rk': 'msg', 'aria-invalid': error ? true : null,
    'aria-describedby': 'csmsg-err', onInput: (ev) => {
      r.msg = ev.target.value;
      if (ev.target.value.trim() && ev.target.getAttribute('aria-invalid')) renderCommit(r, where);
    } });
  ta.value = r.msg || '';
  const box = h('div', { class: 'cs-commit', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'commit-title' },
    h('div', { class: 'row' }, h('span', { class: 'pill pill-warning' }, I('hand', 13), 'Ready to commit \u00B7 waiting for you'),
      hiddenChip(r.title, r.why), h('span', { class: 'st-gap' }),
      h('button', { class: 'icon-btn', 'aria-label': 'Close commit review', 'data-rk': 'x', onClick: () => closeCommitReview(true) }, I('x', 16))),
    h('div', { class: 't-kicker' }, 'Commit \u00B7 local only'),
    h('h2', { id: 'commit-title', class: 't-section' }, r.title),
    h('p', { class: 'muted' }, (S.checks && S.checks.id ? c.passed + ' of ' + c.total + ' checks passed \u00B7 ' : '') + 'by ' + botName(r.botId) + ', approved by you'),
    h('label', { for: 'csmsg', class: 'field-label' }, 'Commit message'), ta,
    h('p', { id: 'csmsg-err', class: 'login-err', role: 'alert', hidden: !error }, error ? [I('alert', 14), error] : null),
    h('div', { class: 't-kicker' }, 'Files to commit \u00B7 ' + n),
    h('ul', { class: 'cs-follow-files' }, applied.map((f) => {
      const c = nowCounts(f);
      return h('li', null, h('code', null, f.path), ' ', h('span', { class: 'add' }, '+' + c.added), ' ', h('span', { class: 'del' }, '\u2212' + c.removed),
        c.changed ? h('span', { class: 'warn-text cs-changed' }, I('alert', 13), 'changed since applied \u00B7 not reviewed') : null);
    }),
      staged.map((f) => h('li', null, I('alert', 13), h('code', null, f.path), ' already staged \u00B7 included'))),
    h('p', { class: 'muted' }, I('shield', 14), 'A local commit on ' + (b.branch || 'this branch') + '. Nothing is pushed.'),
    h('div', { class: 'row' },
      h('button', { class: 'btn btn-primary', 'data-rk': 'commit', 'data-decision': true, disabled: !g.ok, 'aria-disabled': r.busy ? 'true' : null,
        onClick: () => doCommit(r, where) }, r.busy ? 'Committing\u2026' : 'Commit ' + files(n)),
      h('button', { class: 'btn btn-ghost', 'data-rk': 'cancel', onClick: () => closeCommitReview(true) }, 'Cancel')),
    pausedLine(),
    h('p', { class: 'muted' }, kbdRow(modKey(PLATFORM), '\u21B5'), ' Commit \u00B7 ', kbdRow('Esc'), ' Close'));
  box.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); closeCommitReview(true); }
    else if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); doCommit(r, where); }
    else trapTab(ev, box, 'button, textarea');
  });
  const scrim = h('div', { class: 'scrim cs-scrim', onClick: (ev) => { if (ev.target === scrim) closeCommitReview(true); } }, box);
  if (dialog) dialog.replaceWith(scrim);
  else {
    for (const el of document.getElementById('root').children) {
      if (!el.inert) { el.inert = true; el.setAttribute('data-cs-inert', ''); }
    }
    document.body.appendChild(scrim);
  }
  dialog = scrim;
  if (focusKey) {
    const el = box.querySelector('[data-rk="' + focusKey + '"]');
    if (el) el.focus();
    if (el === ta && sel) ta.setSelectionRange(sel[0], sel[1]);
  }
}

export async function doCommit(r, where) {
  if (!gate(S).ok) return toast(gate(S).reason, 'warn');
  if (r.busy) return;
  const message = String(r.msg || '').trim();
  if (!message) {
    renderCommit(r, where, 'Write a commit message first.');
    dialog.querySelector('#csmsg').focus();
    return;
  }
  r.busy = true;
  renderCommit(r, where);
  const paths = r.files.filter((f) => f.result === 'applied').map((f) => f.path);
  try {
    await api('/api/studio/git/stage', { method: 'POST', body: { paths } });
    const res = await api('/api/studio/git/commit', { method: 'POST', body: { message, threadId: r.threadId || '' } });
    const b = (S.git && S.git.branch) || {};
    r.commit = { hash: (res && res.hash) || '', n: (res && res.committed) || paths.length, at: Date.now(), branch: b.branch || '' };
  } catch (err) {
    r.busy = false;
    renderCommit(r, where);
    toast(err.message, 'warn');
    return;
  }
  closeCommitReview(false);
  delete r.busy;
  store();
  toast('Committed ' + files(r.commit.n) + ' \u00B7 ' + r.commit.hash + ' \u00B7 local only, nothing pushed', 'ok');
  log('git', 'Committed ' + files(r.commit.n) + ' \u00B7 ' + r.commit.hash + ': ' + message.split('\n')[0]);
  ops.loadGit().catch(() => {});
  emit('pane', 'side');
  const head = document.querySelector('[data-fk="csf' + where + ':head:' + CSS.escape(r.id) + '"]');
  if (head) head.focus();
  else ops.focusRoom();
}

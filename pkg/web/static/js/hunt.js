// Honey Torvex Mode in the window: the enable dialog with its hold-to-enable
// control, the band and status item while it runs, the four spoken
// announcements, the Control Room card, and the recap, the only place where
// a batch is undone or kept.

import { S, emit, toast, reducedMotion, PLATFORM } from './state.js';
import { api, keepaliveApi } from './api.js';
import { h, I, mount, kbdRow } from './dom.js';
import { plural, isApple } from './policy.js';
import { hourMinute, zoneLabel } from './qarvopolicy.js';

// The change-set records and the editor reach the whole window: they are
// loaded when an undo needs them, so that this module's pure rules also
// load on their own (as in Node).
const changeSets = () => import('./changeset.js');
const editor = () => import('./editor.js');

// The mode's record as state declares it, to reset to.
const INITIAL = Object.freeze({ ...S.hunt });

const HOLD_MS = 2000;
const TICK_MS = 250;
const ART = 'brand/tqx-torvex-head-192.png';

const REASONS = { time: 'Time\u2019s up', stopped: 'Stopped by you', app_closed: 'App closed or reloaded', project: 'Project switched' };
const reasonText = (r) => REASONS[r] || 'Ended';

const ALWAYS_ASKS = [
  ['arrowup', 'Pushing code'], ['merge', 'Merging to main'], ['spark', 'Tags or releases'], ['x', 'Deleting files'],
  ['key', 'Secrets and keys'], ['cpu', 'The production database'], ['sigma', 'Spending money'],
  ['sliders', 'Settings changes'], ['flask', 'Build and test files'], ['term', 'Running code it wrote (tests, builds)'],
];

// Module state.
let skew = 0;
let said = new Set();
let ticker = null;
let dialog = null; // {el, returnTo, armed}
let recap = null; // {el, returnTo, restore: Set}
let live = null;

export function durationWords(m) {
  if (m < 60) return m + ' min';
  if (m === 60) return '1 hour';
  return m / 60 + ' hours';
}

function project() {
  return S.hunt.project || (S.info && S.info.workspace) || 'this project';
}

export function timeLeftMs(now = Date.now()) {
  if (!S.hunt.on || !S.hunt.endsAt) return 0;
  return Math.max(0, Date.parse(S.hunt.endsAt) - now - skew);
}

// mmss writes a time left as MM:SS, its seconds taken up to the next whole one.
export function mmss(ms) {
  const s = Math.ceil(Math.max(0, ms) / 1000);
  return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
}

function timeOfDay(t) {
  return hourMinute(t);
}

// zonedTime is a time of day followed by the zone's short name, when the
// browser gives one.
function zonedTime(t) {
  const text = hourMinute(t);
  const zone = text ? zoneLabel(new Date(t)) : '';
  return text + (zone ? ' ' + zone : '');
}

function span(batch) {
  const zone = zoneLabel(new Date(batch.startedAt || Date.now()));
  const end = batch.endedAt ? timeOfDay(batch.endedAt) : timeOfDay(Date.now());
  return timeOfDay(batch.startedAt) + '\u2013' + end + (zone ? ' ' + zone : '');
}

function mainHeading() {
  return document.querySelector('[data-fk="app:h1"]');
}

function workbench() {
  return document.getElementById('root');
}

function focusNode(node) {
  if (!node || !node.isConnected) return false;
  node.focus({ preventScroll: true });
  return document.activeElement === node;
}

// ---------------------------------------------------------------- speaking

function say(text, assertive = false) {
  if (!live) {
    live = h('div', { class: 'sr-only hqv-live', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' });
    document.body.appendChild(live);
  }
  live.setAttribute('aria-live', assertive ? 'assertive' : 'polite');
  live.textContent = '';
  setTimeout(() => { live.textContent = text; }, 40);
}

// ---------------------------------------------------------------- state

function apply(state) {
  if (!state || typeof state !== 'object') return;
  const wasOn = S.hunt.on;
  if (state.on && typeof state.remainingMs === 'number' && state.endsAt) {
    skew = Date.parse(state.endsAt) - Date.now() - state.remainingMs;
  }
  // Each state is whole: what it leaves out is back to its initial value.
  S.hunt = { ...INITIAL, ...state };
  if (S.hunt.on && !wasOn) {
    said = new Set();
    say('Honey Torvex Mode on for ' + project() + '. ' + S.hunt.minutes + ' minutes. Stop now is in the top bar. Shortcut Shift Escape.', true);
  }
  if (S.hunt.on) startTicker();
  else stopTicker();
  emit('hunt', 'pane', 'status');
  if (!S.hunt.on && S.hunt.recap && S.hunt.batch && !recap && !dialog) openRecap();
  const batch = S.hunt.batch;
  if (batch && batch.decision === 'undone') {
    changeSets().then((cs) => cs.markUndone(batch)).catch((err) => console.warn('change sets not marked undone:', err));
  }
  if (recap && !S.hunt.recap) closeRecap(true);
}

export async function loadHunt() {
  try {
    apply(await api('/api/hunt'));
  } catch {
    // The mode is then simply absent from the window.
  }
}

export function huntEvent(event) {
  let state;
  try {
    state = JSON.parse(event && event.message);
  } catch {
    return;
  }
  apply(state);
}

// ---------------------------------------------------------------- countdown

function tick() {
  const left = timeLeftMs();
  const text = mmss(left);
  for (const el of document.querySelectorAll('.hqv-clock')) el.textContent = text;
  for (const el of document.querySelectorAll('.st-hunt-text')) el.textContent = 'Honey Torvex \u00B7 ' + text + ' left';
  const unit = S.hunt.unitMs || 60000;
  for (const el of document.querySelectorAll('.hqv-band')) el.classList.toggle('last', left <= unit);
  if (left <= 5 * unit && left > unit && S.hunt.minutes > 5 && !said.has(5)) {
    said.add(5);
    say('Honey Torvex Mode. 5 minutes left.');
  }
  if (left <= unit && left > 0 && !said.has(1)) {
    said.add(1);
    say('Honey Torvex Mode. 1 minute left. It will end and show a recap.');
  }
  if (left <= 0) {
    stopTicker();
    setTimeout(loadHunt, 400);
  }
}

function startTicker() {
  if (!ticker) ticker = setInterval(tick, TICK_MS);
  tick();
}

function stopTicker() {
  clearInterval(ticker);
  ticker = null;
}

// ---------------------------------------------------------------- stopping

export async function stopHunt(reason = 'stopped') {
  if (!S.hunt.on) return;
  const band = document.querySelector('.hqv-band');
  if (band && band.contains(document.activeElement)) focusNode(mainHeading());
  try {
    apply(await api('/api/hunt/stop', { method: 'POST', body: { reason } }));
  } catch (err) {
    toast(err.message, 'warn');
  }
}

function swallowSpaceUp() {
  const up = (ev) => {
    if (ev.key !== ' ') return;
    ev.preventDefault();
    window.removeEventListener('keyup', up, true);
  };
  window.addEventListener('keyup', up, true);
}

function shiftKeyChip() {
  // The code face has no ⇧ glyph: an outline upward arrow stands in.
  return h('kbd', { class: 'kbd' }, I('arrowup', 12));
}

// ---------------------------------------------------------------- band

export function huntBand() {
  if (!S.hunt.on) return null;
  const p = project();
  const left = timeLeftMs();
  return h('section', { class: 'hqv-band' + (left <= (S.hunt.unitMs || 60000) ? ' last' : ''), 'aria-label': 'Honey Torvex Mode is on' },
    h('span', { class: 'hqv-stripes', 'aria-hidden': 'true' }),
    h('img', { class: 'hqv-art', src: ART, alt: '', width: 36, height: 36 }),
    h('span', { class: 'hqv-name' }, h('span', { class: 't-kicker hqv-kicker' }, 'ON THE HUNT'), h('strong', null, 'Honey Torvex Mode')),
    h('span', { class: 'hqv-project' }, I('layers', 14), h('span', { class: 'ellipsis' }, p)),
    h('span', { class: 'sr-only' }, 'Routine approvals are being skipped on ' + p + '. The serious stuff still asks.'),
    h('span', { class: 'hqv-timer', role: 'timer', 'aria-label': 'Time left' },
      h('span', { class: 'hqv-clock' }, mmss(left)), ' ', h('span', { class: 'muted' }, 'left')),
    h('span', { class: 'hqv-project-compact ellipsis', 'aria-hidden': 'true' }, p),
    h('button', { class: 'btn hqv-stop', 'data-fk': 'hqv:stop', 'aria-keyshortcuts': 'Shift+Escape', onClick: () => stopHunt('stopped') },
      I('octagon', 16), 'Stop now'),
    h('span', { class: 'kbds', 'aria-hidden': 'true' }, shiftKeyChip(), h('kbd', { class: 'kbd' }, 'Esc')));
}

export function huntStatus() {
  if (!S.hunt.on) return null;
  return h('span', { class: 'st st-hunt warn' }, I('zap', 13), h('span', { class: 'st-hunt-text' }, 'Honey Torvex \u00B7 ' + mmss(timeLeftMs()) + ' left'));
}

// ---------------------------------------------------------------- dialog helpers

function tabbables(root) {
  return Array.from(root.querySelectorAll('button, input, [tabindex]'))
    .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
}

function cycleTab(ev, root, first) {
  const list = tabbables(root);
  const at = list.indexOf(document.activeElement);
  if (!list.length) return;
  ev.preventDefault();
  const start = first ? list.indexOf(first) : -1;
  if (first && ev.shiftKey && document.activeElement === first) return focusNode(list[list.length - 1]);
  if (first && !ev.shiftKey && at === list.length - 1) return focusNode(first);
  if (start >= 0 && at < 0) return focusNode(first);
  const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
  focusNode(list[next]);
}

function setInert(on) {
  const root = workbench();
  if (!root) return;
  if (on) root.setAttribute('inert', '');
  else root.removeAttribute('inert');
}

// ---------------------------------------------------------------- enable dialog

export function openHunt() {
  if (S.hunt.on) {
    focusNode(document.querySelector('[data-fk="hqv:stop"]'));
    return;
  }
  if (S.hunt.recap && S.hunt.batch) {
    openRecap();
    return;
  }
  if (dialog) return;
  emit('modal');
  const returnTo = document.activeElement;
  const durations = Array.isArray(S.hunt.durations) && S.hunt.durations.length ? S.hunt.durations : [15, 30, 60, 120];
  let minutes = durations.includes(S.hunt.defaultMinutes) ? S.hunt.defaultMinutes : durations.includes(30) ? 30 : durations[0];
  const reduce = reducedMotion() || document.documentElement.classList.contains('reduce-motion');
  const state = { enabled: false };

  const radios = durations.map((m) => h('button', {
    class: 'hqv-dur', role: 'radio', type: 'button', 'data-fk': 'hqv:dur:' + m,
    onClick: () => choose(m, false),
  }, durationWords(m)));
  function choose(m, move) {
    minutes = m;
    radios.forEach((r, i) => {
      const on = durations[i] === m;
      r.setAttribute('aria-checked', on ? 'true' : 'false');
      r.tabIndex = on ? 0 : -1;
      r.classList.toggle('on', on);
    });
    if (move) focusNode(radios[durations.indexOf(m)]);
  }
  const group = h('div', { class: 'hqv-durs', role: 'radiogroup', 'aria-labelledby': 'hqv-how-long' }, radios);
  group.addEventListener('keydown', (ev) => {
    const i = durations.indexOf(minutes);
    let j = -1;
    if (ev.key === 'ArrowRight' || ev.key === 'ArrowDown') j = (i + 1) % durations.length;
    else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp') j = (i - 1 + durations.length) % durations.length;
    else if (ev.key === 'Home') j = 0;
    else if (ev.key === 'End') j = durations.length - 1;
    if (j < 0) return;
    ev.preventDefault();
    choose(durations[j], true);
  });

  async function enable(reset) {
    if (state.enabled) return;
    state.enabled = true;
    try {
      const st = await api('/api/hunt/start', { method: 'POST', body: { minutes } });
      apply(st);
      closeHunt(false, document.querySelector('[data-fk="hqv:stop"]'));
    } catch (err) {
      toast(err.message, 'warn');
      state.enabled = false;
      reset();
    }
  }

  let control;
  const hint = h('p', { id: 'hqv-hint', class: 'muted hqv-hint' },
    reduce ? 'Check the box, then choose Enable. Enter does nothing.' : 'Hold Space for 2 seconds. Enter does nothing.');
  if (reduce) {
    const box = h('input', { type: 'checkbox', id: 'hqv-ack', 'data-fk': 'hqv:ack' });
    const btn = h('button', { class: 'btn btn-primary', type: 'button', 'data-fk': 'hqv:enable', disabled: true, 'aria-describedby': 'hqv-hint' }, 'Enable');
    box.addEventListener('change', () => { btn.disabled = !box.checked; });
    let spaceDown = false;
    btn.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') ev.preventDefault();
      if (ev.key === ' ') { ev.preventDefault(); if (!ev.repeat) spaceDown = true; }
    });
    btn.addEventListener('keyup', (ev) => {
      if (ev.key !== ' ') return;
      ev.preventDefault();
      if (spaceDown && box.checked) enable(() => {});
      spaceDown = false;
    });
    btn.addEventListener('click', (ev) => {
      ev.preventDefault();
      // A click the keyboard produced has no pointer behind it.
      if (ev.detail > 0 && box.checked) enable(() => {});
    });
    control = h('span', { class: 'hqv-ack' }, h('label', { class: 'hqv-ack-label' }, box, ' I understand this skips routine approvals.'), btn);
  } else {
    const label = h('span', { class: 'hqv-hold-label' }, 'Hold to enable');
    const fill = h('span', { class: 'hqv-hold-fill' });
    const secs = h('span', { class: 'hqv-hold-secs', 'aria-hidden': 'true' });
    const btn = h('button', { class: 'btn btn-primary hqv-hold', type: 'button', 'data-fk': 'hqv:hold', 'aria-describedby': 'hqv-hint' },
      h('span', { class: 'hqv-hold-track', 'aria-hidden': 'true' }, fill), label, secs);
    let started = 0;
    let timer = null;
    const reset = () => {
      clearInterval(timer);
      timer = null;
      started = 0;
      if (state.enabled) return;
      label.textContent = 'Hold to enable';
      fill.style.width = '0%';
      secs.textContent = '';
    };
    const begin = () => {
      if (timer || state.enabled) return;
      started = performance.now();
      label.textContent = 'Keep holding\u2026';
      timer = setInterval(() => {
        const held = performance.now() - started;
        fill.style.width = Math.min(100, (held / HOLD_MS) * 100) + '%';
        secs.textContent = (held / 1000).toFixed(1) + ' s';
        if (held >= HOLD_MS) {
          clearInterval(timer);
          timer = null;
          // The Space still held is released after focus moved to Stop now;
          // that release must not press it.
          swallowSpaceUp();
          label.textContent = 'Enabling\u2026';
          secs.textContent = '';
          enable(reset);
        }
      }, 50);
    };
    btn.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      btn.focus();
      begin();
    });
    for (const e of ['pointerup', 'pointerleave', 'pointercancel', 'blur']) btn.addEventListener(e, () => { if (timer) reset(); });
    btn.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); return; }
      if (ev.key !== ' ') return;
      ev.preventDefault();
      if (!ev.repeat) begin();
    });
    btn.addEventListener('keyup', (ev) => {
      if (ev.key !== ' ') return;
      ev.preventDefault();
      if (timer) reset();
    });
    btn.addEventListener('click', (ev) => ev.preventDefault());
    control = btn;
  }

  const p = project();
  const card = h('div', {
    class: 'hqv-dialog card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'hqv-title', 'aria-describedby': 'hqv-deck',
  },
  h('span', { class: 'hqv-stripes', 'aria-hidden': 'true' }),
  h('div', { class: 'hqv-ring' }, h('img', { src: ART, alt: '', width: 96, height: 96 })),
  h('p', { class: 't-kicker hqv-kicker' }, 'FAST MODE'),
  h('h2', { id: 'hqv-title', class: 't-title' }, 'Honey Torvex Mode'),
  h('p', { class: 'hqv-tag' }, 'Honey torvex don\u2019t care.'),
  h('p', { id: 'hqv-deck', class: 'muted' }, 'Honey torvex don\u2019t ask. (Mostly.) Routine approvals get skipped on this project. The serious stuff still asks.'),
  h('div', { class: 'hqv-scope' }, h('h3', { class: 't-kicker' }, 'This project only'),
    h('p', null, I('layers', 14), ' ', h('strong', null, p), ' ', h('span', { class: 'muted' }, 'One project \u00B7 never on at launch'))),
  h('div', null, h('h3', { id: 'hqv-how-long', class: 't-kicker' }, 'How long'), group),
  h('div', null, h('h3', { class: 't-kicker' }, 'Honey torvex don\u2019t ask. (Mostly.)'),
    h('p', { id: 'hqv-asks-name', class: 'muted' }, 'Still asks you'),
    h('ul', { class: 'hqv-asks', 'aria-labelledby': 'hqv-asks-name' }, ALWAYS_ASKS.map(([ic, text]) => h('li', null, I(ic, 14), text)))),
  h('div', null, h('h3', { class: 't-kicker' }, 'Always true'),
    h('ul', { class: 'hqv-always' }, h('li', null, I('doc', 14), 'Full activity log'), h('li', null, I('octagon', 14), 'Stop anytime'),
      h('li', null, I('history', 14), 'Recap at the end'))),
  h('p', { class: 'muted' }, 'Turns off when the time runs out, you press Stop now, or the app closes. Reloading or closing the window ends it.'),
  // The actions and their hint stay in view at the foot of the dialog while
  // the rest scrolls, however short the screen.
  h('div', { class: 'hqv-foot' },
    h('div', { class: 'hqv-actions' },
      h('button', { class: 'btn', type: 'button', 'data-fk': 'hqv:cancel', onClick: () => closeHunt(true) }, 'Not now'), control),
    hint));
  const scrim = h('div', { class: 'hqv-scrim' });
  scrim.addEventListener('click', (ev) => { if (ev.target === scrim) closeHunt(true); });
  const el = h('div', { class: 'hqv-layer' }, scrim, card);
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !ev.shiftKey) { ev.preventDefault(); closeHunt(true); return; }
    if (ev.key === 'Enter' && !(ev.target && ev.target.dataset && ev.target.dataset.fk === 'hqv:cancel')) { ev.preventDefault(); return; }
    if (ev.key === 'Tab') cycleTab(ev, card, null);
  });
  dialog = { el, returnTo };
  document.body.appendChild(el);
  setInert(true);
  choose(minutes, true);
}

export function closeHunt(restore, target) {
  if (!dialog) return;
  const d = dialog;
  dialog = null;
  setInert(false);
  if (target) focusNode(target);
  else if (restore && d.returnTo && d.returnTo.isConnected && d.returnTo.getClientRects().length) focusNode(d.returnTo);
  if (document.activeElement === document.body || d.el.contains(document.activeElement)) focusNode(mainHeading());
  d.el.remove();
}

// ---------------------------------------------------------------- recap

function filesWord(n) {
  return plural(n, 'file');
}

// approvedByTool groups the files that requests a person approved during
// the batch wrote by the tool that wrote them, in the order of the first
// write of each tool: [{tool, files, added, removed}], files counting
// distinct paths. These are not the batch's own writes, and Undo leaves
// them alone.
export function approvedByTool(batch) {
  const groups = new Map();
  for (const w of (batch && batch.approvedWrites) || []) {
    const tool = w.tool || 'a tool';
    let g = groups.get(tool);
    if (!g) groups.set(tool, g = { tool, paths: new Set(), added: 0, removed: 0 });
    g.paths.add(w.path);
    g.added += w.added || 0;
    g.removed += w.removed || 0;
  }
  return Array.from(groups.values(), (g) => ({ tool: g.tool, files: g.paths.size, added: g.added, removed: g.removed }));
}

// approvedWords says, per tool, what the writes a person approved did:
// "3 files written by write_file after you approved".
export function approvedWords(batch) {
  return approvedByTool(batch).map((g) => filesWord(g.files) + ' written by ' + g.tool + ' after you approved');
}

function approvedCount(batch) {
  return new Set(((batch && batch.approvedWrites) || []).map((w) => w.path)).size;
}

function undoSentence(batch, restore) {
  const files = batch.files || [];
  const n = files.length;
  const s = files.filter((f) => f.changedSince && !restore.has(f.path)).length;
  let text = '';
  if (n) {
    if (s > 0) {
      text = 'Undo restores ' + (n - s) + ' of the ' + n + ' files the agent edited; the ' + (s === 1 ? 'one' : s) + ' changed since ' +
        (s === 1 ? 'is' : 'are') + ' left as ' + (s === 1 ? 'it is' : 'they are') + '.';
    } else {
      text = 'Undo restores the ' + filesWord(n) + ' the agent edited.';
    }
    text += ' ';
  }
  const mine = approvedCount(batch);
  return text + 'Files changed by commands (builds, tests, formatters) aren\u2019t restored, and commands can\u2019t be un-run.' +
    (mine ? ' The ' + filesWord(mine) + ' written after you approved stay' + (mine === 1 ? 's' : '') + ' as ' +
      (mine === 1 ? 'it is' : 'they are') + '.' : '');
}

function batchMinutes(batch) {
  const start = Date.parse(batch.startedAt);
  const end = batch.endedAt ? Date.parse(batch.endedAt) : Date.now();
  if (Number.isNaN(start) || Number.isNaN(end)) return 1;
  return Math.max(1, Math.floor((end - start) / 60000));
}

function askPill(outcome) {
  if (outcome === 'approved') return h('span', { class: 'pill pill-success' }, 'Approved');
  if (outcome === 'denied') return h('span', { class: 'pill pill-neutral' }, 'Denied');
  if (outcome === 'expired') return h('span', { class: 'pill pill-neutral' }, 'Not decided');
  return h('span', { class: 'pill pill-warning' }, 'Still asked \u00B7 not decided');
}

function renderRecapBody(batch, restore, hintEl) {
  const files = batch.files || [];
  const ran = batch.ran || [];
  const asked = batch.asked || [];
  const changed = files.filter((f) => f.changedSince);
  const fileRow = (f) => {
    const choice = f.changedSince ? h('span', { class: 'hqv-choice', role: 'group', 'aria-label': f.path + ' changed after the run' },
      h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'hqvr:skip:' + f.path, 'aria-pressed': !restore.has(f.path),
        onClick: () => { restore.delete(f.path); redraw(); } }, 'Leave as is'),
      h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'hqvr:restore:' + f.path, 'aria-pressed': restore.has(f.path),
        onClick: () => { restore.add(f.path); redraw(); } }, 'Restore anyway')) : null;
    return h('li', { class: 'hqv-file' },
      h('span', { class: 'path ellipsis' }, f.path),
      f.existed ? null : h('span', { class: 'chip' }, 'new'),
      f.added ? h('span', { class: 'add' }, '+' + f.added) : null,
      f.removed ? h('span', { class: 'del' }, '\u2212' + f.removed) : null,
      !f.added && !f.removed ? h('span', { class: 'muted' }, 'unchanged now') : null,
      f.changedSince ? [h('span', { class: 'pill pill-warning' }, I('alert', 13), 'Changed after the run'),
        h('span', { class: 'muted' }, 'Undo would drop those changes.'), choice] : null);
  };
  const k = changed.length;
  const edited = batch.editedDuringRun || [];
  const cmdFiles = batch.cmdFiles || [];
  const cmdCount = cmdFiles.length + (batch.cmdMore || 0);
  const reviewed = asked.filter((a) => a.outcome === 'approved' || a.outcome === 'denied').length;
  const mine = batch.approvedWrites || [];

  function redraw() {
    const fk = document.activeElement && document.activeElement.dataset.fk;
    for (const f of changed) {
      const skip = recap.el.querySelector('[data-fk="' + CSS.escape('hqvr:skip:' + f.path) + '"]');
      const rest = recap.el.querySelector('[data-fk="' + CSS.escape('hqvr:restore:' + f.path) + '"]');
      if (skip) skip.setAttribute('aria-pressed', restore.has(f.path) ? 'false' : 'true');
      if (rest) rest.setAttribute('aria-pressed', restore.has(f.path) ? 'true' : 'false');
    }
    mount(hintEl, hintParts(batch, restore));
    if (fk) focusNode(recap.el.querySelector('[data-fk="' + CSS.escape(fk) + '"]'));
  }

  return h('div', { class: 'hqv-details', role: 'region', 'aria-label': 'Batch details', tabindex: 0, 'data-fk': 'hqvr:body' },
    h('section', null,
      h('h3', { class: 't-section' }, 'What changed ', h('span', { class: 'muted' }, filesWord(files.length))),
      files.length
        ? h('ul', { class: 'hqv-files', 'aria-label': 'Files the run wrote', tabindex: 0, 'data-fk': 'hqvr:files' }, files.map(fileRow))
        : h('p', { class: 'muted' }, mine.length ? 'No files were written through skipped approvals.' : 'No files were written.'),
      k ? h('p', null, filesWord(k) + ' changed after the run wrote ' + (k === 1 ? 'it' : 'them') + '. Undo leaves ' +
        (k === 1 ? 'it as it is' : 'them as they are') + ' unless you choose Restore anyway.') : null,
      edited.length ? h('p', null, 'Edited while an approved run was running: ' + edited.slice(0, 5).join(', ') +
        (edited.length > 5 ? ' (+' + (edited.length - 5) + ')' : '') + '. That run may have used ' +
        (edited.length === 1 ? 'this change' : 'these changes') + '; the next run asks first.') : null,
      h('p', { class: 'muted' }, files.length ? 'These writes were skipped routine approvals. Nothing was committed or pushed.' : 'Nothing was committed or pushed.')),
    mine.length ? h('section', null,
      h('h3', { class: 't-section' }, 'Written after you approved \u00B7 not covered by Undo ', h('span', { class: 'muted' }, filesWord(approvedCount(batch)))),
      h('ul', { class: 'hqv-files', 'aria-label': 'Files written after you approved' }, mine.map((w) => h('li', { class: 'hqv-file' },
        h('span', { class: 'path ellipsis' }, w.path),
        w.isNew ? h('span', { class: 'chip' }, 'new') : null,
        w.added ? h('span', { class: 'add' }, '+' + w.added) : null,
        w.removed ? h('span', { class: 'del' }, '\u2212' + w.removed) : null,
        h('span', { class: 'muted' }, 'by ' + w.tool)))),
      h('p', { class: 'muted' }, 'You approved these writes while the mode was on. Undo leaves them as they are.')) : null,
    h('section', null,
      h('h3', { class: 't-section' }, 'Other files changed during the run \u00B7 not covered by Undo ',
        h('span', { class: 'muted' }, batch.cmdUnknown ? '?' : filesWord(cmdCount))),
      h('p', { class: 'muted' }, 'Commands, your own edits and edits you approved'),
      batch.cmdUnknown
        ? h('p', null, 'Couldn\u2019t check which files commands changed in this run (too many files, or the app quit mid-run). Undo still restores only the files the agent edited.')
        : cmdCount
          ? [h('ul', { 'aria-label': 'Other files changed during the run' }, cmdFiles.slice(0, 20).map((c) => h('li', null, h('span', { class: 'path' }, c.path), ' ', h('span', { class: 'muted' }, c.change)))),
            cmdCount > 20 ? h('p', { class: 'muted' }, 'and ' + (cmdCount - 20) + ' more') : null]
          : h('p', { class: 'muted' }, 'None found (checked by file size and time; a few changes can slip past).'),
      (batch.cmdSkipped || []).length ? h('p', { class: 'muted' }, 'Not checked: ' + batch.cmdSkipped.join(', ') + '.') : null,
      h('p', { class: 'muted' }, 'Builds, tests and formatters can write files. Undo leaves these as they are.')),
    h('section', null,
      h('h3', { class: 't-section' }, 'What ran ', h('span', { class: 'muted' }, plural(ran.length, 'command'))),
      ran.length ? h('ul', { class: 'hqv-ran' }, ran.map((r) => h('li', null, I(r.ok ? 'check' : 'x', 14),
        h('span', { class: 'path cmd-line' }, r.what + (r.tool === 'run_checks' && r.detail ? ' \u00B7 ' + String(r.detail).replace(/^Ran checks · /, '') : '')),
        h('span', { class: 'pill ' + (r.ok ? 'pill-neutral' : 'pill-danger') }, 'exit ' + r.exit))))
        : h('p', { class: 'muted' }, 'No commands ran.')),
    h('section', null,
      h('h3', { class: 't-section' }, 'What still asked ', h('span', { class: 'muted' }, asked.length ? reviewed + ' of ' + asked.length + ' reviewed' : 'none')),
      asked.length ? h('ul', { class: 'hqv-asked' }, asked.map((a) => h('li', null, I('hand', 14), h('span', { class: 'cmd-line' }, a.what),
        h('span', { class: 'muted' }, a.label + ' \u00B7 always asks \u00B7 ' + zonedTime(a.at)), askPill(a.outcome))))
        : h('p', { class: 'muted' }, 'Nothing on the always-ask list came up.')));
}

function hintParts(batch, restore) {
  const waiting = (batch.asked || []).some((a) => a.outcome === 'waiting');
  const apple = isApple(PLATFORM);
  return [undoSentence(batch, restore),
    waiting ? ' Keep doesn\u2019t approve anything still waiting; it stays in your approvals.' : '',
    ' \u00B7 ', h('span', { 'aria-label': apple ? 'Command Enter' : 'Control Enter' }, kbdRow(apple ? '\u2318' : 'Ctrl', '\u21B5')),
    ' keep \u00B7 in this review only'];
}

export function openRecap() {
  const batch = S.hunt.batch;
  if (!batch || recap) return;
  emit('modal');
  const returnTo = document.activeElement;
  const restore = new Set();
  const hintEl = h('p', { class: 'muted hqv-hint' });
  mount(hintEl, hintParts(batch, restore));
  const files = batch.files || [];
  const ran = batch.ran || [];
  const added = files.reduce((a, f) => a + (f.added || 0), 0);
  const removed = files.reduce((a, f) => a + (f.removed || 0), 0);
  const failed = ran.filter((r) => !r.ok).length;
  const checks = batch.checks;
  const head = h('h2', { id: 'hqvr-title', class: 't-title', tabindex: -1, 'data-fk': 'hqvr:head' }, 'Honey Torvex Mode ended');
  const body = renderRecapBody(batch, restore, hintEl);
  const undoBtn = files.length ? h('button', { class: 'btn', type: 'button', 'data-fk': 'hqvr:undo', onClick: () => undo(restore) }, I('undo', 16), 'Undo this batch') : null;
  const keepBtn = h('button', { class: 'btn btn-primary', type: 'button', 'data-fk': 'hqvr:keep', onClick: () => keep() }, 'Keep');
  const card = h('div', { class: 'hqv-recap card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'hqvr-title', 'aria-describedby': 'hqvr-sum' },
    h('span', { class: 'hqv-stripes', 'aria-hidden': 'true' }),
    h('p', { class: 't-kicker hqv-kicker' }, 'HUNT\u2019S OVER'),
    head,
    h('p', { id: 'hqvr-sum' }, h('strong', null, reasonText(batch.reason)), ' \u00B7 ' + plural(batchMinutes(batch), 'minute') + ' on ',
      h('strong', null, batch.project || project()), ' \u00B7 ' + span(batch)),
    h('div', { class: 'hqv-figures' },
      h('div', { class: 'hqv-fig' }, h('span', { class: 't-kicker' }, 'Files changed'), h('strong', null, String(files.length)),
        h('span', null, '+' + added + ' \u2212' + removed),
        approvedByTool(batch).map((g) => h('span', { class: 'muted' }, 'Approved by you: ' + filesWord(g.files) + ' by ' + g.tool +
          ' \u00B7 +' + g.added + ' \u2212' + g.removed))),
      h('div', { class: 'hqv-fig' }, h('span', { class: 't-kicker' }, 'Commands run'), h('strong', null, String(ran.length)),
        h('span', null, failed ? failed + ' failed' : ran.length ? 'All finished' : 'None')),
      h('div', { class: 'hqv-fig' }, h('span', { class: 't-kicker' }, 'Checks passed'),
        checks ? [h('strong', null, checks.passed + ' of ' + checks.total),
          checks.ok ? h('span', { class: 'pill pill-success' }, I('shield', 13), 'Verified')
            : h('span', { class: 'pill pill-danger' }, (checks.total - checks.passed) + ' of ' + checks.total + ' failed')]
          : [h('strong', null, 'Not run'), h('span', { class: 'muted' }, 'No check run in this batch')])),
    body,
    h('div', { class: 'hqv-actions' }, undoBtn, h('span', { class: 'hqv-gap' }), keepBtn),
    hintEl);
  const scrim = h('div', { class: 'hqv-scrim' });
  const el = h('div', { class: 'hqv-layer' }, scrim, card);
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); return; }
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); keep(); return; }
    if (ev.key !== 'Tab') return;
    const list = tabbables(card).filter((n) => n !== head);
    const first = list[0];
    const last = list[list.length - 1];
    const a = document.activeElement;
    if (ev.shiftKey && a === head) { ev.preventDefault(); focusNode(last); }
    else if (ev.shiftKey && (a === first || a === body || a.dataset.fk === 'hqvr:files')) { ev.preventDefault(); focusNode(head); }
    else if (!ev.shiftKey && a === last) { ev.preventDefault(); focusNode(head); }
    else if (!card.contains(a)) { ev.preventDefault(); focusNode(head); }
  });
  recap = { el, returnTo, restore, busy: false };
  document.body.appendChild(el);
  setInert(true);
  say('Honey Torvex Mode ended. Recap is open.', true);
  focusNode(head);
}

export function closeRecap(restore) {
  if (!recap) return;
  const r = recap;
  recap = null;
  setInert(false);
  if (restore) focusNode(mainHeading());
  r.el.remove();
  if (restore) {
    setTimeout(() => {
      const h1 = mainHeading();
      if (document.activeElement === h1) focusNode(document.querySelector('[data-fk="hqv:room"]'));
    }, 120);
  }
}

async function keep() {
  if (!recap || recap.busy) return;
  recap.busy = true;
  const n = ((S.hunt.batch && S.hunt.batch.files) || []).length;
  try {
    const st = await api('/api/hunt/keep', { method: 'POST' });
    apply(st);
    closeRecap(true);
    toast('Kept the batch \u00B7 ' + filesWord(n) + ' stay' + (n === 1 ? 's' : '') + ' as ' + (n === 1 ? 'it is' : 'they are'), 'ok');
  } catch (err) {
    toast(err.message, 'warn');
    if (recap) recap.busy = false;
  }
}

async function undo(restore) {
  if (!recap || recap.busy) return;
  recap.busy = true;
  try {
    // Loaded first, so that nothing can fail between the undo and its
    // aftermath.
    const [cs, ed] = await Promise.all([changeSets(), editor()]);
    const res = await api('/api/hunt/undo', { method: 'POST', body: { restore: Array.from(restore) } });
    const st = (res && res.state) || {};
    const restored = (res && res.restored) || (st.batch && st.batch.undoRestored) || [];
    // The restored files changed again: change sets that applied them start
    // their verification over, and open clean tabs show them as restored.
    cs.filesChanged(restored, Date.now());
    apply(st);
    closeRecap(true);
    for (const p of restored) ed.reloadOpenFile(p);
    emit('reloadfs');
    const left = ((st.batch && st.batch.undoSkipped) || []).length;
    toast('Undid the batch \u00B7 restored ' + filesWord(restored.length) + ' to before the run' +
      (left ? ' \u00B7 left ' + left + ' as ' + (left === 1 ? 'it is' : 'they are') + ' (changed since)' : ''), 'ok');
  } catch (err) {
    toast(err.message, 'warn');
    if (recap) recap.busy = false;
  }
}

// ---------------------------------------------------------------- room card

function activityChip(state) {
  const s = String(state || '');
  if (s === 'Skipped') return h('span', { class: 'chip chip-skip' }, I('zap', 12), 'Skipped');
  if (s === 'Verified') return h('span', { class: 'pill pill-success' }, I('shield', 13), 'Verified');
  if (s === 'Waiting') return h('span', { class: 'pill pill-warning' }, I('hand', 13), 'Waiting');
  if (s.startsWith('exit ')) return h('span', { class: 'pill pill-danger' }, s);
  return h('span', { class: 'pill pill-neutral' }, s);
}

export function huntRoom() {
  const b = S.hunt.batch;
  const head = (text) => h('h3', { class: 't-section', tabindex: -1, 'data-fk': 'hqv:room', 'data-room': '' }, text);
  if (S.hunt.on && b) {
    const waiting = (b.asked || []).filter((a) => a.outcome === 'waiting').length;
    const full = (b.activity || []).find((a) => a.kind === 'note' && String(a.what).startsWith('Undo is full'));
    const acts = (b.activity || []).filter((a) => a.kind !== 'note').slice(-6).reverse();
    return h('section', { class: 'card hqv-room', 'aria-label': 'Honey Torvex Mode' },
      h('p', { class: 't-kicker' }, 'ACTIVITY \u00B7 ON THE HUNT ', h('span', { class: 'chip chip-skip' }, 'Mode on')),
      head('Skipping routine approvals on ' + project()),
      b.undoFull ? h('p', { class: 'hqv-note' }, I('alert', 14), full ? full.what : 'Undo is full (16 MB). Further writes will ask.') : null,
      h('p', null, (b.skipped || 0) + ' skipped so far. ' +
        (waiting ? plural(waiting, 'action') + ' still need' + (waiting === 1 ? 's' : '') + ' you.' : 'The serious stuff still asks.')),
      approvedWords(b).map((t) => h('p', null, t + '.')),
      acts.length
        ? h('ul', { class: 'hqv-acts', 'aria-label': 'Hunt activity' }, acts.map((a) => h('li', null,
          h('span', { class: 'muted' }, zonedTime(a.at)), h('span', { class: 'ellipsis' }, a.what), activityChip(a.state))))
        : h('p', { class: 'muted' }, 'Nothing yet. Ask an agent for something and watch it go.'));
  }
  if (!S.hunt.on && b && b.decision) {
    const undone = b.decision === 'undone';
    const files = b.files || [];
    const cmd = (b.cmdFiles || []).length + (b.cmdMore || 0);
    const left = b.undoSkipped || [];
    return h('section', { class: 'card hqv-room', 'aria-label': 'Honey Torvex batch' },
      h('p', { class: 't-kicker' }, 'HONEY TORVEX BATCH ', h('span', { class: 'pill pill-neutral' }, undone ? 'Undone' : 'Kept')),
      head(undone ? 'Undone \u00B7 ' + filesWord((b.undoRestored || []).length) + ' restored to before the run'
        : 'Kept \u00B7 ' + filesWord(files.length) + ' changed'),
      undone && left.length ? h('p', null, 'Left as ' + (left.length === 1 ? 'it is' : 'they are') + ' (changed after the run): ' + left.join(', ')) : null,
      approvedWords(b).map((t) => h('p', null, t + ' \u00B7 not covered by Undo')),
      cmd ? h('p', null, filesWord(cmd) + ' changed by commands \u00B7 not covered by Undo') : null,
      h('p', { class: 'muted' }, reasonText(b.reason) + ' \u00B7 ' + span(b) + ' \u00B7 ' + (b.skipped || 0) + ' skipped \u00B7 ' +
        plural((b.ran || []).length, 'command') + ' \u00B7 nothing committed or pushed'));
  }
  return null;
}

// ---------------------------------------------------------------- page-wide keys

if (typeof window !== 'undefined') {
  window.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && ev.shiftKey && S.hunt.on) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      stopHunt('stopped');
    }
  }, true);
  // A page hidden for good ends a running mode; the server also ends it
  // when no window stays connected.
  window.addEventListener('pagehide', (ev) => {
    if (S.hunt.on && !ev.persisted) keepaliveApi('/api/hunt/stop', { reason: 'app_closed' });
  });
}

// The mascot: head art moved by transforms only, in the state the workbench
// is in. Every state it shows is also said in text elsewhere; the operator
// can make it still or remove it.

import { S, emit, reducedMotion } from './state.js';
import { h } from './dom.js';
import { TORVEX, PRESENCES, presenceView, mayCelebrate, mayCelebrateIn } from './policy.js';

const LOCAL_KEY = 'tqx.torvex';
const GREETED_KEY = 'tqx.greeted';

function localGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return undefined; // storage refused: callers fall back
  }
}

function localSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A private mode refuses storage; the server's copy still holds.
  }
}

// presence is the one in force: the server's when valid, else the local
// copy, else "present".
export function presence() {
  const server = S.settings.torvex;
  if (PRESENCES.includes(server)) return server;
  const local = localGet(LOCAL_KEY);
  if (PRESENCES.includes(local)) return local;
  return 'present';
}

export function setPresenceLocal(value) {
  if (!PRESENCES.includes(value)) return;
  S.settings = { ...S.settings, torvex: value };
  localSet(LOCAL_KEY, value);
}

// firstRun: no greeting done yet. Unreadable storage counts as not first run.
export function firstRun() {
  const v = localGet(GREETED_KEY);
  return v === null;
}

export function markGreeted() {
  localSet(GREETED_KEY, new Date().toISOString());
}

function phase(state, { since, nudge }, now) {
  if (state === 'needs' && nudge) return now - nudge;
  if (state === 'celebrate' || state === 'greet') return since ? now - since : 0;
  const loop = TORVEX.LOOP_MS[state];
  return loop ? now % loop : 0;
}

// torvex builds the mascot element for a state at px pixels, or null when
// the presence is off. Its animations are anchored to wall-clock time by a
// negative delay, so a re-built element never restarts a loop.
export function torvex(state, px, { live = false, since = 0, count = 0, nudge = 0 } = {}) {
  const now = Date.now();
  const nudging = state === 'needs' && nudge > 0 && now - nudge < TORVEX.NUDGE_MS && !reducedMotion();
  const view = presenceView(presence(), state, { live, nudge: nudging });
  if (!view) return null;
  const st = view.state;
  const cls = ['tvx', 'is-' + st];
  if (view.live) cls.push('live');
  if (view.nudge) cls.push('is-nudge');
  if (view.quiet) cls.push('is-quiet');
  const kids = [];
  if (st === 'working' && px > 24 && !view.quiet) {
    kids.push(h('span', { class: 'tvx-dirt' }, [1, 2, 3, 4].map((n) => h('i', { class: 'clod c' + n })), h('i', { class: 'mound' })));
  }
  kids.push(h('span', { class: 'tvx-body' },
    h('img', { src: px > 96 ? 'brand/tqx-torvex-head-256.png' : 'brand/tqx-torvex-head-192.png', alt: '', width: px, height: px, draggable: 'false' })));
  if (st === 'working' && view.live) kids.push(h('span', { class: 'tvx-spin' }));
  if (st === 'needs') kids.push(h('span', { class: 'tvx-dot' }, count > 1 ? String(count) : null));
  if (st === 'done' || st === 'celebrate') kids.push(h('span', { class: 'tvx-tick' + (S.torvex.kind === 'verified' ? ' ok' : '') }));
  if (st === 'celebrate') kids.push(h('span', { class: 'tvx-sparks' }, [0, 1, 2, 3, 4, 5, 6, 7].map((n) => h('i', { class: 's' + n }))));
  return h('span', {
    class: cls.join(' '), 'aria-hidden': 'true', 'data-state': st,
    style: { '--tvx': px + 'px', '--ph': '-' + Math.max(0, Math.round(phase(st, { since, nudge: view.nudge ? nudge : 0 }, now))) + 'ms' },
  }, kids);
}

// liveState keeps a celebration that started less than its length ago
// running, unless a person's approval or the lost stream must show.
export function liveState(base) {
  const t = S.torvex;
  const now = Date.now();
  if (base === 'needs' || base === 'offline') return { state: base, since: 0 };
  if (t.celebrateAt && now - t.celebrateAt < TORVEX.CELEBRATE_MS) return { state: 'celebrate', since: t.celebrateAt };
  return { state: base, since: 0 };
}

// celebrate records something done ("verified" or "applied") and, when the
// presence and the rules allow, a celebration; timers end both on time.
export function celebrate(kind) {
  const t = S.torvex;
  const now = Date.now();
  t.doneAt = now;
  t.kind = kind;
  if (mayCelebrateIn(presence()) && mayCelebrate(kind, { last: t.last, now, reduced: reducedMotion(), connected: S.connected })) {
    t.last[kind] = now;
    t.celebrateAt = now;
    setTimeout(() => emit('torvex'), TORVEX.CELEBRATE_MS + 20);
  }
  emit('torvex');
  setTimeout(() => emit('torvex'), TORVEX.DONE_MS + 30);
}

// dialogsChanged stills every mascot while a dialog (the palette, a review,
// a popover) is on the page.
export function dialogsChanged() {
  if (typeof document === 'undefined') return;
  document.body.classList.toggle('has-dialog', !!document.querySelector('.scrim, .pop'));
}

// The page pauses every mascot animation while hidden or without focus.
if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  const paused = () => document.body && document.body.classList.toggle('tvx-paused', document.hidden || !document.hasFocus());
  document.addEventListener('visibilitychange', paused);
  window.addEventListener('blur', paused);
  window.addEventListener('focus', paused);
}

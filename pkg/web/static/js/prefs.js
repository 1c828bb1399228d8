// Preferences: the mascot's presence (kept by the server in the settings
// file and mirrored locally, so the sign-in screen honours it) and, with
// Gemini, the model.

import { S, emit, toast } from './state.js';
import { api } from './api.js';
import { h, I, mount } from './dom.js';
import { PRESENCES } from './policy.js';
import { presence, setPresenceLocal, dialogsChanged } from './mascot.js';
import { modelOptions, modelProblem, closeOnTabOut } from './model.js';

export const PRESENCE_OPTS = [
  { value: 'present', label: 'Present', desc: 'Animated: greets you, digs while agents work, celebrates verified checks.' },
  { value: 'quiet', label: 'Quiet', desc: 'A still torvex. No motion, no celebrations.' },
  { value: 'off', label: 'Off', desc: 'No torvex anywhere. Every status stays in text.' },
];

export async function loadSettings() {
  try {
    const res = await api('/api/studio/settings');
    S.settings = { ...S.settings, ...(res || {}) };
    if (res && PRESENCES.includes(res.torvex)) setPresenceLocal(res.torvex);
  } catch {
    // The local copy stays in force.
  }
}

// setPresence changes the presence at once and rolls it back when the
// server does not keep it.
export async function setPresence(value) {
  if (!PRESENCES.includes(value) || value === presence()) return;
  const before = presence();
  setPresenceLocal(value);
  emit('all', 'torvex');
  try {
    const res = await api('/api/studio/settings', { method: 'PUT', body: { torvex: value } });
    if (res && PRESENCES.includes(res.torvex)) setPresenceLocal(res.torvex);
    const opt = PRESENCE_OPTS.find((o) => o.value === presence());
    toast('Torvex: ' + opt.label, 'ok');
  } catch (err) {
    setPresenceLocal(before);
    emit('all', 'torvex');
    toast('Couldn\'t save the torvex setting: ' + err.message, 'warn');
  }
  refreshPrefs();
}

let prefs = null; // {el, anchor, options, model, close}

function presenceOptions() {
  const now = presence();
  return h('fieldset', { class: 'opts' }, h('legend', { class: 't-kicker' }, 'Torvex'),
    PRESENCE_OPTS.map((o) => h('label', { class: 'opt' + (o.value === now ? ' on' : '') },
      h('input', { type: 'radio', name: 'tqx-torvex', value: o.value, checked: o.value === now, onChange: () => setPresence(o.value) }),
      h('span', { class: 'opt-text' }, h('strong', null, o.label), h('span', { class: 'muted opt-note' }, o.desc)))));
}

function modelPart() {
  if (!(S.model && S.model.provider === 'gemini')) return null;
  return [modelOptions('tqx-model-prefs'), modelProblem(S.model, { compact: true })];
}

// refreshPrefs updates an open Preferences in place, keeping focus on the
// option that had it.
export function refreshPrefs() {
  if (!prefs) return;
  const focused = document.activeElement;
  const key = focused && prefs.el.contains(focused) && focused.name ? focused.name + '=' + focused.value : '';
  mount(prefs.options, presenceOptions());
  mount(prefs.model, modelPart());
  if (key) {
    const [name, value] = key.split('=');
    const again = prefs.el.querySelector('input[name="' + CSS.escape(name) + '"][value="' + CSS.escape(value) + '"]');
    if (again) again.focus();
  }
}

export function openPrefs(anchor) {
  if (prefs) return;
  const options = h('div', null, presenceOptions());
  const model = h('div', null, modelPart());
  const el = h('div', { class: 'pop prefs-pop', role: 'dialog', 'aria-modal': 'false', 'aria-labelledby': 'prefs-title' },
    h('div', { class: 'pop-head' }, I('sliders', 16), h('h2', { id: 'prefs-title', class: 't-section' }, 'Preferences'),
      h('button', { class: 'icon-btn icon-btn-sm', 'aria-label': 'Close preferences', onClick: () => close() }, I('x', 16))),
    h('div', { class: 'pop-body' }, options,
      h('p', { class: 'muted' }, 'Saved for this machine. Approvals, checks and agent status never depend on him.'), model));
  const outside = (ev) => {
    if (!el.contains(ev.target) && !(anchor && anchor.contains(ev.target))) close();
  };
  function close() {
    if (!prefs || prefs.el !== el) return;
    prefs = null;
    el.remove();
    document.removeEventListener('pointerdown', outside, true);
    dialogsChanged();
    const back = anchor && anchor.isConnected ? anchor : document.querySelector('[data-fk="top:profile"]');
    if (back) {
      back.setAttribute('aria-expanded', 'false');
      back.focus();
    }
  }
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); close(); }
  });
  closeOnTabOut(el, close);
  document.body.appendChild(el);
  dialogsChanged();
  if (anchor) anchor.setAttribute('aria-expanded', 'true');
  prefs = { el, anchor, options, model, close };
  setTimeout(() => document.addEventListener('pointerdown', outside, true), 0);
  const first = el.querySelector('input[type=radio]:checked') || el.querySelector('input');
  if (first) first.focus();
}

export function prefsOpen() {
  return !!prefs;
}

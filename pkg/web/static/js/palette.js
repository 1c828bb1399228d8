// The command palette: every command, file and agent from the keyboard.

import { S, ops, emit, on, PLATFORM, planByAgent } from './state.js';
import { h, I, kbdRow, keys } from './dom.js';
import { fuzzy, isApple, keyText, toolTitle } from './policy.js';
import { runChecks, activePlan, openPlanDiff, openReview } from './controlroom.js';
import { openModelPicker } from './model.js';
import { openPrefs, setPresence, PRESENCE_OPTS } from './prefs.js';
import { presence, dialogsChanged } from './mascot.js';
import { focusActive } from './editor.js';

const CAPS = { Commands: [10, 8], Files: [5, 8], Agents: [4, 4] };

function commands() {
  const apple = isApple(PLATFORM);
  const out = [];
  const cmd = (label, icon, run, hint = '', focus = '') => out.push({ group: 'Commands', label, icon, run, hint, focus });
  if (S.waits.length) {
    const w = S.waits[0];
    cmd('Review approval: ' + (w.summary || toolTitle(w)), 'hand', () => openReview(w));
  }
  const plan = activePlan();
  if (plan) cmd((planByAgent(plan) ? 'Review agent plan: ' : 'Review your plan: ') + (plan.title || plan.id), 'eye', () => openPlanDiff(plan));
  const huntOn = !!S.hunt.on;
  cmd('Run acceptance checks', 'flask', () => runChecks());
  cmd(huntOn ? 'Honey Torvex Mode: Stop now' : 'Honey Torvex Mode\u2026', 'zap', () => emit(huntOn ? 'stophunt' : 'openhunt'), huntOn ? '\u21E7Esc' : '');
  cmd('New terminal', 'term', () => { ops.setBottom('terminal'); emit('newterm'); }, apple ? '\u2303\u21E7`' : 'Ctrl+Shift+`');
  cmd('Save file', 'save', () => emit('save'), keyText(PLATFORM, 'S'));
  cmd('Toggle inline / side-by-side diff', 'split', () => emit('difflayout'));
  cmd('Show Explorer', 'files', () => ops.setView('explorer'), '', 'side');
  cmd('Search in workspace', 'search', () => ops.setView('search'), apple ? '\u21E7\u2318F' : 'Ctrl+Shift+F', 'side');
  cmd('Show Source Control', 'git', () => ops.setView('git'), '', 'side');
  cmd('Show Issues (Jira)', 'ticket', () => ops.setView('issues'), '', 'side');
  cmd('Choose agent model\u2026', 'bot', () => {
    const chip = document.querySelector('[data-fk="model:chip"]');
    openModelPicker(chip || document.querySelector('[data-fk="top:cmd"]'));
  });
  cmd('Show Agents', 'bot', () => ops.setView('agents'), '', 'side');
  cmd('Show Plans', 'layers', () => ops.setView('plans'), '', 'side');
  for (const [tab, icon] of [['today', 'home'], ['team', 'users'], ['work', 'layers'], ['decisions', 'scale']]) {
    cmd('Control Room: ' + tab[0].toUpperCase() + tab.slice(1), icon, () => ops.setPane(tab), '', 'room');
  }
  cmd('Preferences\u2026', 'sliders', () => openPrefs(document.querySelector('[data-fk="top:profile"]')));
  const now = presence();
  for (const o of PRESENCE_OPTS) cmd('Torvex: ' + o.label + (o.value === now ? ' (current)' : ''), 'sliders', () => setPresence(o.value));
  cmd('Panel: Problems', 'alert', () => ops.setBottom('problems'), '', 'panel');
  cmd('Panel: Output', 'list', () => ops.setBottom('output'), '', 'panel');
  cmd('Panel: AI Logs', 'bot', () => ops.setBottom('ailog'), '', 'panel');
  return out;
}

function files() {
  const letters = new Map((S.git.files || []).map((f) => [f.path, f.conflict ? 'C' : f.status || '']));
  return S.tree.filter((e) => !e.isDir).map((e) => ({
    group: 'Files', label: e.path, icon: 'file', hint: letters.get(e.path) || '',
    // The file opened takes the keys typed next.
    run: () => Promise.resolve(ops.openFile(e.path, { pinned: true })).then((tab) => { if (tab) focusActive(); }),
    path: e.path,
  }));
}

function agents() {
  return S.bots.map((b) => ({ group: 'Agents', label: b.name || b.id, icon: 'bot', hint: 'AI', run: () => ops.chooseBotFromPalette(b.id), focus: 'side' }));
}

function focusTarget(kind) {
  if (kind === 'side') return document.querySelector('.side button:not([disabled]), .side input:not([disabled]), .side textarea:not([disabled])');
  if (kind === 'room') return document.querySelector('.room [role="tab"][aria-selected="true"], .room .on[data-fk]');
  if (kind === 'panel') return document.querySelector('.btabs [aria-selected="true"]');
  return null;
}

function marked(label, marks) {
  if (!marks.length) return label;
  const set = new Set(marks);
  const out = [];
  let run = '';
  let runMarked = false;
  for (let i = 0; i < label.length; i++) {
    const m = set.has(i);
    if (m !== runMarked && run) {
      out.push(runMarked ? h('b', { class: 'pal-mark' }, run) : run);
      run = '';
    }
    runMarked = m;
    run += label[i];
  }
  if (run) out.push(runMarked ? h('b', { class: 'pal-mark' }, run) : run);
  return out;
}

let open = null;
let closeOpen = null;

// A modal dialog that opens while the palette is open (the recap of the
// auto-approve mode, a review) takes its place: the palette closes first,
// handing focus back to where it was, so that no overlay is left over the
// dialog or over what gets focus after it.
on('modal', () => { if (closeOpen) closeOpen(true); });

// revive finds a control again after its region re-rendered: the same node
// while it is on the page, else the one that took its focus key.
function revive(el, fk) {
  if (el && el.isConnected && el !== document.body) return el;
  return fk ? document.querySelector('[data-fk="' + CSS.escape(fk) + '"]') : null;
}

export function paletteOpen() {
  return !!open;
}

export function openPalette(mode) {
  if (open) return;
  const before = document.activeElement;
  const beforeFk = before && before.getAttribute ? before.getAttribute('data-fk') : null;
  const fileMode = mode === 'files';
  const pool = fileMode ? files() : [...commands(), ...files(), ...agents()];
  const input = h('input', {
    type: 'text', class: 'pal-input', role: 'combobox', 'aria-expanded': true, 'aria-controls': 'pal-list', 'aria-autocomplete': 'list',
    'aria-label': 'Command palette', placeholder: fileMode ? 'Go to file\u2026' : 'Type a command, file or agent\u2026', autocomplete: 'off',
  });
  const list = h('div', { id: 'pal-list', class: 'pal-list', role: 'listbox', 'aria-label': 'Results' });
  const dialog = h('div', { class: 'palette', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Command palette' },
    h('div', { class: 'pal-row' }, I('search', 16), input, kbdRow('esc')),
    list,
    h('div', { class: 'pal-foot muted' }, h('span', null, '\u2191 \u2193 to move'), h('span', null, '\u21B5 to run'),
      h('span', null, keys(PLATFORM, 'K'), ' anywhere')));
  const scrim = h('div', { class: 'scrim pal-scrim' }, dialog);
  let sel = 0;
  let shownItems = [];
  const render = () => {
    const q = input.value.trim();
    const scored = [];
    pool.forEach((it, i) => {
      const m = fuzzy(q, it.label);
      if (m) scored.push({ it, m, i });
    });
    if (q) scored.sort((a, b) => b.m.score - a.m.score || a.i - b.i);
    shownItems = [];
    const parts = [];
    for (const group of ['Commands', 'Files', 'Agents']) {
      const cap = CAPS[group][q ? 1 : 0];
      const inGroup = scored.filter((s) => s.it.group === group).slice(0, cap);
      if (!inGroup.length) continue;
      parts.push(h('div', { class: 'pal-group t-kicker', role: 'presentation' }, group));
      for (const s of inGroup) {
        const n = shownItems.length;
        shownItems.push(s.it);
        parts.push(h('div', {
          id: 'pal-' + n, class: 'pal-opt', role: 'option', 'aria-selected': false,
          onMousemove: () => { if (sel !== n) { sel = n; paint(); } },
          onClick: () => run(n),
        }, I(s.it.icon, 16), h('span', { class: 'pal-label ellipsis' }, marked(s.it.label, s.m.marks)), s.it.hint ? h('span', { class: 'pal-hint muted' }, s.it.hint) : null));
      }
    }
    if (!shownItems.length) {
      parts.push(h('div', { class: 'pal-empty' }, h('p', null, 'No results'), h('p', { class: 'muted' }, 'Try a shorter search, or type a file name like \u201Crouter\u201D.')));
    }
    list.replaceChildren(...parts);
    paint();
  };
  const paint = () => {
    sel = Math.max(0, Math.min(sel, shownItems.length - 1));
    list.querySelectorAll('.pal-opt').forEach((el, i) => {
      el.setAttribute('aria-selected', i === sel ? 'true' : 'false');
      el.classList.toggle('on', i === sel);
    });
    if (shownItems.length) input.setAttribute('aria-activedescendant', 'pal-' + sel);
    else input.removeAttribute('aria-activedescendant');
  };
  const close = (restore) => {
    if (open !== scrim) return;
    open = null;
    closeOpen = null;
    scrim.remove();
    dialogsChanged();
    if (!restore) return;
    const back = revive(before, beforeFk) || document.querySelector('[data-fk="top:cmd"]');
    if (back) back.focus();
  };
  const run = (n) => {
    const it = shownItems[n];
    if (!it) return;
    close(false);
    // An action that opens something (a file read from the server first)
    // gives focus to what it opened once it is there; the fallback below
    // waits for it, so that it never hands focus back to the control used
    // before while the opening is under way.
    Promise.resolve(it.run()).catch(() => {}).then(() => requestAnimationFrame(() => setTimeout(() => {
      const a = document.activeElement;
      if (a && a !== document.body && a.isConnected) return;
      const target = (it.focus && focusTarget(it.focus)) || revive(before, beforeFk) || document.querySelector('[data-fk="top:cmd"]');
      if (target) target.focus();
    }, 30)));
  };
  input.addEventListener('input', () => { sel = 0; render(); });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      sel += ev.key === 'ArrowDown' ? 1 : -1;
      paint();
      const el = list.querySelector('#pal-' + sel);
      if (el) el.scrollIntoView({ block: 'nearest' });
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      run(sel);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close(true);
    } else if (ev.key === 'Tab') {
      ev.preventDefault();
    }
  });
  scrim.addEventListener('mousedown', (ev) => { if (ev.target === scrim) { ev.preventDefault(); close(true); } });
  open = scrim;
  closeOpen = close;
  document.body.appendChild(scrim);
  dialogsChanged();
  render();
  input.focus();
}

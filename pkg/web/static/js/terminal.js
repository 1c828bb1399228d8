// Terminal sessions: xterm.js with its fit add-on, each on its own websocket
// to the studio's pseudo-terminal, opened with a one-time ticket.

import { S, emit, log, cssToken, reducedMotion, PLATFORM } from './state.js';
import { api } from './api.js';
import { h, I, mount } from './dom.js';
import { tabFocusKey, TERM_TYPE, isApple } from './policy.js';
import * as ED from './editor.js';

export const sessions = [];
let host = null;
let activeId = null;
let nextId = 1;

const ANSI = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];

function theme() {
  const t = (n) => cssToken('--mr2-' + n);
  const out = {
    background: t('inset'), foreground: t('text-secondary'), cursor: t('focus'), cursorAccent: t('inset'),
    selectionBackground: t('selection'), selectionInactiveBackground: t('primary-tint'),
  };
  for (const c of ANSI) {
    out[c] = t('ansi-' + c);
    out['bright' + c[0].toUpperCase() + c.slice(1)] = t('ansi-bright-' + c);
  }
  return out;
}

export function attachTerminals(el) {
  host = el;
}

export function active() {
  return sessions.find((s) => s.id === activeId) || null;
}

// newSession opens a terminal in a hidden container, shows it and connects.
export function newSession() {
  if (!host || typeof window.Terminal !== 'function') return null;
  const id = nextId++;
  const box = h('div', { class: 'term-box', hidden: true, 'data-term': id });
  host.appendChild(box);
  const calm = reducedMotion();
  const term = new window.Terminal({
    fontFamily: cssToken('--tqx-font-mono'), customGlyphs: true, fontSize: TERM_TYPE.fontSize, lineHeight: TERM_TYPE.lineHeight,
    cursorStyle: 'bar', cursorBlink: !calm, cursorInactiveStyle: 'outline', scrollback: 5000,
    macOptionIsMeta: isApple(PLATFORM), allowProposedApi: true, theme: theme(),
  });
  const fit = window.FitAddon && typeof window.FitAddon.FitAddon === 'function' ? new window.FitAddon.FitAddon() : null;
  if (fit) term.loadAddon(fit);
  term.open(box);
  const s = { id, name: id === 1 ? 'shell \u00B7 workspace' : 'shell ' + id, term, fit, box, ws: null, exited: null, lost: false };
  term.attachCustomKeyEventHandler((ev) => {
    const what = tabFocusKey(ev, S.tabFocus);
    if (what === 'toggle') {
      ev.preventDefault();
      ED.toggleTabFocus();
      return false;
    }
    return what === 'pass';
  });
  term.onData((d) => {
    // An Enter starts a command; the shell's quiet after its output (the
    // prompt returning) is taken as its end. Other keys are typing, whose
    // echo ends nothing.
    s.command = d.includes('\r');
    send(s, { t: 'i', d });
  });
  term.onResize(({ cols, rows }) => send(s, { t: 'r', c: cols, r: rows }));
  sessions.push(s);
  show(id);
  connect(s);
  return s;
}

// How long a terminal's output must rest after a command before the
// workspace is read again: a prompt comes in one burst.
const QUIET_MS = 300;

// commandOutput: a command's output arrived; once it rests, what the
// command may have changed on disk or in git is read again.
function commandOutput(s) {
  clearTimeout(s.quiet);
  s.quiet = setTimeout(() => {
    if (sessions.includes(s)) emit('reloadfs');
  }, QUIET_MS);
}

function send(s, msg) {
  if (s.ws && s.ws.readyState === WebSocket.OPEN) s.ws.send(JSON.stringify(msg));
}

function refit(s) {
  if (!s.fit || s.box.hidden) return;
  try {
    s.fit.fit();
  } catch {
    // A container without a size yet: the next layout fits it.
  }
}

async function connect(s) {
  let ticket;
  try {
    const res = await api('/api/studio/term/ticket', { method: 'POST' });
    ticket = res.ticket;
    // The first terminal is named after the shell the daemon runs in it.
    if (s.id === 1 && typeof res.shell === 'string' && res.shell) s.name = res.shell + ' \u00B7 workspace';
  } catch (err) {
    s.term.write('\x1b[33mCould not open a terminal: ' + String(err.message).replace(/[\x00-\x1f]/g, ' ') + '\x1b[0m\r\n');
    // Never opened (the daemon refused it, e.g. past its bound of
    // terminals): not "Lost", which says a connection that closed.
    s.lost = true;
    s.refused = true;
    emit('sessions');
    return;
  }
  if (!sessions.includes(s)) return;
  refit(s);
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const ws = new WebSocket(scheme + location.host + '/ws/term?ticket=' + encodeURIComponent(ticket) +
    '&cols=' + s.term.cols + '&rows=' + s.term.rows);
  s.ws = ws;
  ws.onmessage = (m) => {
    let msg;
    try {
      msg = JSON.parse(m.data);
    } catch {
      return;
    }
    if (typeof msg.o === 'string') {
      s.term.write(msg.o);
      if (s.command) commandOutput(s);
    }
    if (typeof msg.x === 'number') {
      s.exited = msg.x;
      s.term.write('\r\n' + (msg.x === 0 ? '\x1b[90m' : '\x1b[31m') + '\u2500\u2500 process exited (code ' + msg.x + ') \u2500\u2500\x1b[0m\r\n');
      log('term', s.name + ' exited with code ' + msg.x);
      emit('sessions');
    }
  };
  ws.onopen = () => emit('sessions');
  ws.onclose = () => {
    if (!sessions.includes(s) || s.exited !== null) return;
    s.lost = true;
    s.term.write('\r\n\x1b[33m\u2500\u2500 connection to the daemon closed \u2500\u2500\x1b[0m\r\n');
    emit('sessions');
  };
}

export function show(id) {
  activeId = id;
  for (const s of sessions) s.box.hidden = s.id !== id;
  const s = active();
  if (s) setTimeout(() => refit(s), 0);
  emit('sessions');
}

export function close(id) {
  const i = sessions.findIndex((s) => s.id === id);
  if (i < 0) return;
  const [s] = sessions.splice(i, 1);
  if (s.ws) {
    s.ws.onclose = null;
    s.ws.close();
  }
  s.term.dispose();
  s.box.remove();
  if (activeId === id) {
    const next = sessions[i - 1] || sessions[i] || null;
    if (next) show(next.id);
    else {
      activeId = null;
      emit('sessions');
    }
  } else {
    emit('sessions');
  }
}

export function fitAll() {
  for (const s of sessions) refit(s);
}

export function focusTerm() {
  const s = active();
  if (s) s.term.focus();
}

// renderSessions draws the list of sessions beside the terminal.
export function renderSessions(el) {
  mount(el, sessions.map((s) => {
    const running = !s.lost && s.exited === null;
    return h('div', { class: 'sess' + (s.id === activeId ? ' on' : '') },
      h('button', { class: 'sess-btn', 'data-fk': 'sess:' + s.id, 'aria-current': s.id === activeId ? 'true' : null,
        onClick: () => { show(s.id); focusTerm(); } }, I('term', 14), h('span', { class: 'ellipsis' }, s.name)),
      s.refused ? h('span', { class: 'sess-state warn' }, 'Not opened')
        : s.lost ? h('span', { class: 'sess-state warn' }, 'Lost')
        : running ? h('span', { class: 'dot dot-live', title: 'Running' })
          : h('span', { class: 'sess-state' + (s.exited > 0 ? ' bad' : '') }, 'exit ' + s.exited),
      h('button', { class: 'icon-btn icon-btn-sm', 'data-fk': 'sessx:' + s.id, 'aria-label': 'Close ' + s.name, title: 'Close ' + s.name,
        onClick: () => close(s.id) }, I('x', 14)));
  }), h('button', { class: 'btn btn-ghost btn-sm sess-new', 'data-fk': 'sess:new', onClick: () => { newSession(); focusTerm(); } }, I('plus', 14), 'New session'));
}

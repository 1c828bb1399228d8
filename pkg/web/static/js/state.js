// The one shared state record, the in-page bus and small page services.
// A leaf: it imports no other module of the client.

export const S = {
  info: null,
  me: '',
  connected: false,
  runStart: {},
  tabFocus: false,
  bots: [],
  botId: null,
  threadId: null,
  threads: [],
  msgs: [],
  streaming: '',
  running: new Set(),
  tree: [],
  expanded: new Set(['']),
  git: { branch: {}, files: [] },
  log: [],
  waits: [],
  plans: [],
  applied: {},
  planFiles: {},
  checks: null,
  audit: [],
  routines: [],
  outputs: [],
  ailog: [],
  problems: [],
  markers: [],
  view: 'explorer',
  paneTab: 'today',
  bottomTab: 'terminal',
  search: { q: '', hits: [], busy: false },
  tabs: [],
  active: null,
  cursor: { line: 1, col: 1 },
  lang: '',
  lastSeen: {},
  decided: {},
  editOpen: {},
  outcomes: {},
  decidedHere: {},
  waitCache: {},
  fixAsked: {},
  announcedRun: null,
};

const subscribers = new Map();

// on appends a subscriber for a bus event; there is no unsubscribe.
export function on(event, fn) {
  if (!subscribers.has(event)) subscribers.set(event, []);
  subscribers.get(event).push(fn);
}

// emit runs every subscriber of each named event, in order, at once. One
// that throws is reported and the others still run.
export function emit(...events) {
  for (const event of events) {
    for (const fn of subscribers.get(event) || []) {
      try {
        fn();
      } catch (err) {
        console.warn('bus subscriber of "' + event + '" failed:', err);
      }
    }
  }
}

const OUTPUT_CAP = 500;

export function log(kind, text) {
  S.outputs.push({ at: new Date().toISOString(), kind, text });
  if (S.outputs.length > OUTPUT_CAP) S.outputs.splice(0, S.outputs.length - OUTPUT_CAP);
  emit('output');
}

let toastTimer = null;

// toast shows one short notice (kind "info", "ok" or "warn") over the
// editor column for 3.2 s, replacing any that is showing.
export function toast(text, kind = 'info') {
  if (typeof document === 'undefined') return;
  for (const old of document.querySelectorAll('.toast')) old.remove();
  clearTimeout(toastTimer);
  const el = document.createElement('div');
  el.className = 'toast toast-' + kind;
  el.setAttribute('role', 'status');
  const dot = document.createElement('span');
  dot.className = 'dot ' + (kind === 'ok' ? 'dot-ok' : kind === 'warn' ? 'dot-warn' : 'dot-info');
  const label = document.createElement('span');
  label.textContent = String(text);
  el.append(dot, label);
  const column = document.querySelector('.center');
  if (column) {
    const r = column.getBoundingClientRect();
    el.style.left = Math.round(r.left + 12) + 'px';
    el.style.maxWidth = Math.max(0, Math.round(r.width - 24)) + 'px';
  }
  document.body.appendChild(el);
  toastTimer = setTimeout(() => el.remove(), 3200);
}

export function actorName(actor) {
  if (!actor || actor === S.me || String(actor).startsWith('operator')) return 'You';
  return actor;
}

export function cssToken(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// fontsReady resolves once the interface and code faces have loaded the
// weights the client draws with, or after ms, whichever comes first.
export function fontsReady(ms = 1500) {
  if (typeof document === 'undefined' || !document.fonts || !document.fonts.load) return Promise.resolve();
  const ui = cssToken('--tqx-font-ui');
  const mono = cssToken('--tqx-font-mono');
  const loads = [];
  for (const family of [ui, mono]) {
    if (!family) continue;
    for (const spec of ['400', '600', '700', 'italic 400']) loads.push(document.fonts.load(spec + ' 13px ' + family));
  }
  const all = Promise.allSettled(loads).then(() => undefined);
  const limit = new Promise((resolve) => setTimeout(resolve, ms));
  return Promise.race([all, limit]);
}

export function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export const PLATFORM =
  (typeof navigator !== 'undefined' && ((navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform)) || '';

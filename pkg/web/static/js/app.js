// The workbench: start-up and sign-in, the shell's regions, the loaders that
// reload what the server holds, the dispatcher of stream frames, and the
// wiring of every region to the bus.

import { S, on, emit, toast, log, fontsReady, PLATFORM } from './state.js';
import { api, initToken, setToken, hasToken, subscribe, ApiError, parseFragment } from './api.js';
import * as apiState from './api.js';
import { h, I, mount, keys, keepFocus, initials } from './dom.js';
import { gate, PAUSED, plural, keyText } from './policy.js';
import * as ED from './editor.js';
// The timed auto-approve mode, the work-package pane and the issues rail.
import { loadHunt, huntEvent, openHunt, stopHunt, huntBand, huntStatus, huntRoom } from './hunt.js';
import { loadQarvo, qarvoEvent, qarvoStatus, qarvoRoom } from './qarvo.js';
import { loadJira, jiraChanged, renderIssues, issueCount, startReads } from './issues.js';

S.mview = 'side';
S.stopped = {};
S.stopping = new Set();
S.draft = '';

const root = () => document.getElementById('root');
const R = {}; // the shell's regions, built once

// ---------------------------------------------------------------- sign-in

const LAUNCH_TEXT = {
  used: 'This launch link was already used or has expired. Open Code Torvex again from its desktop window, or paste the session token below.',
  bad: 'That launch link isn\u2019t valid. Open Code Torvex again from its desktop window, or paste the session token below.',
  offline: 'Couldn\u2019t reach the Torvex daemon to use the launch link. Check it is running, then open Code Torvex again or paste the session token below.',
};

const REFUSED_TOKEN = 'The daemon did not accept that session token. Paste the token it printed or wrote to its token file, or open Code Torvex again from its desktop window.';

function showSignIn(error) {
  const err = error || LAUNCH_TEXT[apiState.launchProblem] || '';
  const field = h('input', {
    id: 'login-token', type: 'password', placeholder: 'Session token', autocomplete: 'off',
    'aria-invalid': err ? true : null, 'aria-describedby': err ? 'login-err login-help' : 'login-help',
  });
  const form = h('form', { class: 'card login-card', onSubmit: (ev) => {
    ev.preventDefault();
    setToken(field.value.trim());
    start();
  } },
  h('img', { class: 'login-emblem', src: 'brand/tqx-emblem-128.png', alt: '', width: 64, height: 64 }),
  h('h1', { id: 'login-title', class: 't-title' }, 'Connect to your Torvex daemon'),
  h('p', { id: 'login-help', class: 'muted' },
    'Opening Code Torvex from its desktop window signs you in by itself. Without a window, paste the session token the daemon printed or wrote to its token file (started with -token-file).'),
  err ? h('p', { id: 'login-err', class: 'login-err', role: 'alert' }, I('alert', 16), h('span', null, err)) : null,
  h('label', { for: 'login-token', class: 'field-label' }, 'Session token'),
  field,
  h('button', { class: 'btn btn-primary', type: 'submit', 'data-fk': 'login:connect' }, 'Connect'));
  mount(root(), h('main', { class: 'login', 'aria-labelledby': 'login-title' }, form));
  field.focus();
}

// ---------------------------------------------------------------- layout

const NARROW_Q = '(max-width: 1023px)';

export function isNarrow() {
  return matchMedia(NARROW_Q).matches;
}

function relayout() {
  requestAnimationFrame(() => emit('layout'));
}

export function setMview(surface) {
  S.mview = surface;
  document.body.dataset.mview = surface;
  renderSurfaceBar();
  relayout();
}

function bring(surface) {
  if (isNarrow() && S.mview !== surface) setMview(surface);
}

export function setView(view) {
  S.view = view;
  emit('rail', 'side');
  bring('side');
  if (view === 'issues') startReads();
}

export function setPane(tab) {
  S.paneTab = tab;
  emit('pane');
  bring('room');
}

export function setBottom(tab, show = true) {
  S.bottomTab = tab;
  emit('bottom');
  if (show) bring('panel');
  if (tab === 'terminal') setTimeout(() => emit('layout'), 0);
}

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

function px(name, fallback) {
  const v = parseInt(getComputedStyle(document.documentElement).getPropertyValue(name), 10);
  return Number.isFinite(v) ? v : fallback;
}

function splitter(prop, min, max, vertical) {
  const name = vertical ? 'Resize Control Room width' : 'Resize panel height';
  const fallback = vertical ? 420 : 236;
  const el = h('div', {
    class: 'splitter ' + (vertical ? 'splitter-v' : 'splitter-h'), role: 'separator', tabindex: 0,
    'aria-orientation': vertical ? 'vertical' : 'horizontal', 'aria-label': name,
    'aria-valuemin': min, 'aria-valuemax': max, 'data-fk': 'split:' + prop.replace(/^--/, ''),
  });
  const announce = (v) => {
    el.setAttribute('aria-valuenow', String(v));
    el.setAttribute('aria-valuetext', v + ' pixels');
  };
  const set = (v) => {
    const c = Math.min(max, Math.max(min, Math.round(v)));
    document.documentElement.style.setProperty(prop, c + 'px');
    announce(c);
    relayout();
  };
  announce(px(prop, fallback));
  el.addEventListener('keydown', (ev) => {
    const grow = vertical ? 'ArrowLeft' : 'ArrowUp';
    const shrink = vertical ? 'ArrowRight' : 'ArrowDown';
    if (ev.key !== grow && ev.key !== shrink) return;
    ev.preventDefault();
    const step = ev.shiftKey ? 40 : 12;
    set(px(prop, fallback) + (ev.key === grow ? step : -step));
  });
  el.addEventListener('pointerdown', (ev) => {
    el.setPointerCapture(ev.pointerId);
    el.classList.add('drag');
    const start = px(prop, fallback);
    const from = vertical ? ev.clientX : ev.clientY;
    const move = (e) => set(start - ((vertical ? e.clientX : e.clientY) - from));
    const up = () => {
      el.classList.remove('drag');
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  });
  return el;
}

function followViewport() {
  const vv = window.visualViewport;
  if (!vv) return;
  const apply = () => {
    document.body.classList.toggle('short', vv.height < 480);
    if (Math.abs(vv.height - window.innerHeight) > 1) {
      document.documentElement.style.setProperty('--vvh', Math.round(vv.height) + 'px');
    } else {
      document.documentElement.style.removeProperty('--vvh');
    }
  };
  vv.addEventListener('resize', apply);
  apply();
}

function applyNarrow() {
  document.body.classList.toggle('narrow', isNarrow());
  document.body.dataset.mview = S.mview;
  renderSurfaceBar();
  relayout();
}

// ---------------------------------------------------------------- shell

const VIEWS = [
  { view: 'explorer', icon: 'files', label: 'Explorer', short: 'Explorer' },
  { view: 'search', icon: 'search', label: 'Search', short: 'Search' },
  { view: 'git', icon: 'git', label: 'Source control', short: 'Source' },
  { view: 'issues', icon: 'ticket', label: 'Issues', short: 'Issues' },
  { view: 'agents', icon: 'bot', label: 'Agents', short: 'Agents' },
  { view: 'plans', icon: 'layers', label: 'Plans', short: 'Plans' },
];

const BOTTOM_TABS = [
  { tab: 'terminal', icon: 'term', label: 'Terminal' },
  { tab: 'checks', icon: 'flask', label: 'Checks' },
  { tab: 'problems', icon: 'alert', label: 'Problems' },
  { tab: 'output', icon: 'list', label: 'Output' },
  { tab: 'ailog', icon: 'activity', label: 'AI Logs' },
];

function buildShell() {
  R.top = h('header', { role: 'banner', class: 'top' });
  R.live = h('div', { class: 'sr-only', role: 'status', 'aria-live': 'polite' });
  R.hunt = h('div', { class: 'hqv-slot' });
  R.bannerText = h('span', { class: 'banner-text' });
  R.banner = h('div', { class: 'banner', role: 'status', 'aria-live': 'polite' }, I('unplug', 16), R.bannerText);
  R.rail = h('nav', { class: 'rail', 'aria-label': 'Primary' });
  R.side = h('section', { class: 'side', 'aria-label': 'Side panel' });
  R.tabs = h('div', { class: 'etabs', role: 'tablist', 'aria-label': 'Open editors' });
  R.eactions = h('div', { class: 'eactions', role: 'toolbar', 'aria-label': 'Editor actions' });
  R.crumbs = h('div', { class: 'crumbs' });
  R.proposed = h('div', { class: 'proposed', role: 'group', 'aria-label': 'Proposed edit' });
  R.empty = h('div', { class: 'eempty' });
  R.host = h('div', { class: 'ehost' });
  R.planSlot = h('div', { class: 'plan-slot' });
  R.editor = h('section', { class: 'editor', 'aria-label': 'Editor' },
    h('div', { class: 'estrip' }, R.tabs, R.eactions), R.crumbs, R.proposed,
    h('div', { class: 'ewrap' }, R.host, R.empty), R.planSlot);
  R.btabs = h('div', { class: 'btabs', role: 'tablist', 'aria-label': 'Panel tabs' });
  R.termHost = h('div', { class: 'term-host' });
  R.sessions = h('div', { class: 'term-sessions', role: 'group', 'aria-label': 'Terminal sessions' });
  R.termView = h('div', { class: 'term-view' }, R.termHost, R.sessions);
  R.listView = h('div', { class: 'list-view' });
  R.bbody = h('div', { class: 'bbody' }, R.termView, R.listView);
  R.panel = h('section', { class: 'panel', 'aria-label': 'Panel' }, R.btabs, R.bbody);
  R.center = h('div', { class: 'center' }, R.editor, splitter('--bottom-h', 140, 520, false), R.panel);
  R.room = h('aside', { class: 'room', 'aria-label': 'MR\u00B2 Control Room' });
  R.main = h('main', { class: 'main' },
    h('h1', { class: 'sr-only', tabindex: -1, 'data-fk': 'app:h1' }, 'Code Torvex workbench'),
    R.rail, R.side, R.center, splitter('--pane-w', 360, 620, true), R.room);
  R.mnav = h('nav', { class: 'mnav', 'aria-label': 'Workbench surfaces' });
  R.status = h('footer', { role: 'contentinfo', class: 'status' });
  buildSurfaceBar();
  mount(root(), R.top, R.live, h('div', { class: 'bands' }, R.hunt, R.banner), R.main, R.mnav, R.status);
  matchMedia(NARROW_Q).addEventListener('change', applyNarrow);
  followViewport();
  applyNarrow();
}

// ---------------------------------------------------------------- renderers

function userLabel() {
  const me = S.me || '';
  if (!me || /^operator/i.test(me)) return { name: 'You', avatar: false };
  return { name: me, avatar: true };
}

function branchInfo() {
  const b = (S.git && S.git.branch) || {};
  return { name: b.head || b.name || '', ahead: b.ahead || 0, behind: b.behind || 0 };
}

function workspaceName() {
  const info = S.info || {};
  return info.workspace || (info.root ? String(info.root).split(/[\\/]/).filter(Boolean).pop() : '') || 'workspace';
}

function renderTop() {
  keepFocus(R.top, () => {
    const b = branchInfo();
    const waiting = S.waits.length;
    const user = userLabel();
    const huntOn = !!(S.hunt && S.hunt.on);
    mount(R.top,
      h('div', { class: 'brand' },
        h('img', { class: 'brand-mark', src: 'brand/tqx-emblem-128.png', alt: '', width: 28, height: 28 }),
        h('span', { class: 'wordmark' }, h('span', { class: 'wm-name' }, 'Code Torvex'), h('span', { class: 'wm-by' }, 'by MR\u00B2'))),
      h('button', { class: 'tb-btn tb-ws', title: (S.info && S.info.root) || '', 'data-fk': 'top:ws', onClick: () => setView('explorer') },
        I('layers', 16), h('span', { class: 'ellipsis' }, workspaceName()), I('down', 14)),
      b.name ? h('button', { class: 'tb-btn tb-branch', title: 'Source control', 'data-fk': 'top:branch', onClick: () => setView('git') },
        I('git', 16), h('code', { class: 'ellipsis' }, b.name), b.ahead ? h('span', null, '\u2191' + b.ahead) : null,
        b.behind ? h('span', null, '\u2193' + b.behind) : null) : null,
      S.connected
        ? h('span', { class: 'pill pill-success conn' }, h('span', { class: 'dot dot-live' }), h('span', { class: 'conn-text' }, 'Connected'))
        : h('span', { class: 'pill pill-warning conn' }, I('unplug', 13), h('span', { class: 'conn-text' }, 'Reconnecting\u2026')),
      h('button', { class: 'cmdbox', 'data-fk': 'top:cmd', onClick: () => emit('palette') },
        I('search', 16), h('span', { class: 'ellipsis cmd-text' }, 'Search files or run a command\u2026'), keys(PLATFORM, 'K')),
      h('button', {
        class: 'icon-btn tb-hunt' + (huntOn ? ' on' : ''), 'data-fk': 'top:hunt', title: 'Honey Torvex Mode',
        'aria-label': huntOn ? 'Honey Torvex Mode is on: go to Stop now' : 'Honey Torvex Mode\u2026',
        onClick: () => openHunt(),
      }, I('zap', 18)),
      h('button', {
        class: 'icon-btn tb-bell', 'data-fk': 'top:bell', title: 'Approvals',
        'aria-label': waiting ? plural(waiting, 'approval') + ' waiting' : 'No approvals waiting',
        onClick: () => setPane('decisions'),
      }, I('bell', 18), waiting ? h('span', { class: 'badge badge-warning' }, waiting) : null),
      h('button', {
        class: 'tb-btn profile', 'data-fk': 'top:profile', 'aria-haspopup': 'dialog', 'aria-expanded': false,
        title: user.avatar ? 'Signed in as ' + user.name + ' \u00B7 Preferences' : 'Preferences',
        onClick: () => emit('prefs'),
      }, user.avatar ? h('span', { class: 'avatar avatar-sm avatar-human' }, initials(user.name)) : null,
      h('span', { class: 'profile-name ellipsis' }, user.avatar ? user.name : 'You'), h('span', { class: 'sr-only' }, ', preferences'),
      h('span', { class: 'profile-chev' }, I('down', 14))));
  });
}

function railCount(view) {
  if (view === 'git') return { n: (S.git.files || []).length, amber: false };
  if (view === 'issues') return { n: issueCount(), amber: false };
  if (view === 'agents') {
    if (S.waits.length) return { n: S.waits.length, amber: true };
    return { n: S.running.size || S.bots.length, amber: false };
  }
  if (view === 'plans') return { n: S.plans.filter((p) => p.status === 'awaiting_approval').length, amber: true };
  return { n: 0, amber: false };
}

function renderRail() {
  keepFocus(R.rail, () => {
    mount(R.rail,
      VIEWS.map((v) => {
        const c = railCount(v.view);
        const name = v.label + (c.n ? ', ' + c.n : '') + (c.n && c.amber ? ' waiting for you' : '');
        return h('button', {
          class: 'rail-btn' + (S.view === v.view ? ' on' : ''), 'data-fk': 'rail:' + v.view, title: v.label,
          'aria-label': name, 'aria-pressed': S.view === v.view, onClick: () => setView(v.view),
        }, I(v.icon, 20), c.n ? h('span', { class: 'badge' + (c.amber ? ' badge-warning' : '') }, c.n) : null);
      }),
      h('span', { class: 'rail-gap' }),
      h('button', {
        class: 'rail-btn rail-cmd', 'data-fk': 'rail:palette', 'aria-label': 'Command palette',
        title: 'Command palette (' + keyText(PLATFORM, 'K') + ')', onClick: () => emit('palette'),
      }, I('cmd', 20)));
  });
}

function renderStatus() {
  keepFocus(R.status, () => {
    const b = branchInfo();
    const working = S.running.size;
    const problems = S.problems.length + S.markers.length;
    const tab = S.tabs.find((t) => t.id === S.active);
    mount(R.status,
      h('span', { class: 'st st-branch', title: b.name || '' }, I('git', 13), h('span', { class: 'ellipsis' }, b.name || '\u2014'),
        b.ahead ? h('span', null, '\u2191' + b.ahead) : null),
      S.connected
        ? h('span', { class: 'st st-conn' }, h('span', { class: 'dot dot-live' }), 'Connected')
        : h('span', { class: 'st st-conn warn' }, I('unplug', 13), 'Reconnecting'),
      h('span', { class: 'st' }, working === 0 ? 'Agents idle' : working === 1 ? '1 agent working' : working + ' agents working'),
      S.waits.length ? h('span', { class: 'st warn' }, I('hand', 13), S.waits.length + ' waiting for you') : null,
      huntStatus(),
      qarvoStatus(),
      S.tabFocus ? h('button', { class: 'st st-btn st-tabfocus', 'data-fk': 'st:tabfocus', title: 'Ctrl+M to turn off',
        onClick: () => { S.tabFocus = false; emit('tabfocus', 'status'); } }, 'Tab moves focus') : null,
      h('button', { class: 'st st-btn', 'data-fk': 'st:problems', onClick: () => setBottom('problems') }, I('alert', 13), plural(problems, 'problem')),
      h('span', { class: 'st-gap' }),
      tab ? [h('span', { class: 'st' }, 'Ln ' + S.cursor.line + ', Col ' + S.cursor.col), h('span', { class: 'st' }, S.lang || ''),
        h('span', { class: 'st' }, 'UTF-8'), h('span', { class: 'st' }, 'LF')] : null,
      h('span', { class: 'st st-product' },
        S.torvex === 'off' ? null : h('img', { src: 'brand/tqx-emblem-128.png', alt: '', width: 14, height: 14 }),
        'Code Torvex ' + ((S.info && S.info.version) || '')));
  });
}

const SURFACES = ['side', 'editor', 'panel', 'room'];

function buildSurfaceBar() {
  R.mbtns = {};
  for (const s of SURFACES) {
    const iconSlot = h('span', { class: 'mnav-ic' });
    const label = h('span', { class: 'mnav-label' });
    const count = h('span', { class: 'badge badge-warning mnav-count' });
    const btn = h('button', { class: 'mnav-btn', 'data-fk': 'mnav:' + s, onClick: () => setMview(s) }, iconSlot, label, count);
    R.mbtns[s] = { btn, iconSlot, label, count, icon: '' };
    R.mnav.appendChild(btn);
  }
}

// renderSurfaceBar patches the four buttons in place, so the one just
// pressed keeps focus.
function renderSurfaceBar() {
  if (!R.mbtns) return;
  const view = VIEWS.find((v) => v.view === S.view);
  const tab = S.tabs.find((t) => t.id === S.active);
  const bottom = BOTTOM_TABS.find((t) => t.tab === S.bottomTab);
  const waits = S.waits.length;
  const spec = {
    side: { icon: view ? view.icon : 'files', label: view ? view.short : 'Files', n: 0 },
    editor: { icon: 'file', label: (tab && tab.title) || 'Editor', n: 0 },
    panel: { icon: 'term', label: bottom ? bottom.label : 'Panel', n: 0 },
    room: { icon: 'shield', label: 'Control Room', n: waits },
  };
  for (const s of SURFACES) {
    const b = R.mbtns[s];
    const sp = spec[s];
    const on = S.mview === s;
    b.btn.className = 'mnav-btn' + (on ? ' on' : '');
    if (on) b.btn.setAttribute('aria-current', 'page');
    else b.btn.removeAttribute('aria-current');
    if (b.icon !== sp.icon) {
      b.iconSlot.replaceChildren(I(sp.icon, 20));
      b.icon = sp.icon;
    }
    b.label.textContent = sp.label;
    b.count.textContent = sp.n ? String(sp.n) : '';
    b.count.hidden = !sp.n;
    if (sp.n) b.btn.setAttribute('aria-label', sp.n + ' ' + sp.label + ' ' + (sp.n === 1 ? 'approval' : 'approvals') + ' waiting for you');
    else b.btn.removeAttribute('aria-label');
  }
}

function calm(title, line) {
  return h('div', { class: 'calm' }, h('h3', { class: 't-section' }, title), line ? h('p', { class: 'muted' }, line) : null);
}

function renderSide() {
  if (S.view === 'issues') {
    renderIssues(R.side);
    return;
  }
  keepFocus(R.side, () => {
    const v = VIEWS.find((x) => x.view === S.view) || VIEWS[0];
    let body;
    if (S.view === 'explorer') {
      body = S.tree.length
        ? h('ul', { class: 'tree' }, S.tree.slice(0, 400).map((e) => h('li', { class: 'tree-row' }, I(e.isDir ? 'folder' : 'file', 14), h('span', { class: 'ellipsis path' }, e.path))))
        : calm('No files', 'The workspace has no files to show yet.');
    } else if (S.view === 'agents') {
      body = h('ul', { class: 'bots' }, S.bots.map((b) => h('li', { class: 'bot-row' },
        h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(b.name)), h('span', { class: 'ellipsis' }, b.name))));
    } else if (S.view === 'plans') {
      body = S.plans.length ? h('ul', null, S.plans.map((p) => h('li', null, p.title || p.id))) : calm('No plans', 'Plans the agent proposes show here.');
    } else {
      body = calm(v.label, 'Nothing to show yet.');
    }
    mount(R.side, h('h2', { class: 'side-head t-kicker' }, v.label), h('div', { class: 'side-body' }, body));
  });
}

function renderEditorArea() {
  const unavailable = ED.ED.state === 'unavailable';
  mount(R.empty, S.tabs.length ? null : calm(unavailable ? 'Editor unavailable' : 'No file open',
    unavailable ? 'The editor library did not load. Everything else works; reload the page to try again.' : 'Open a file from the Explorer.'));
  mount(R.tabs);
}

function renderBottom() {
  keepFocus(R.btabs, () => {
    mount(R.btabs, BOTTOM_TABS.map((t) => {
      const on = S.bottomTab === t.tab;
      const n = t.tab === 'problems' ? S.problems.length + S.markers.length : 0;
      return h('button', {
        class: 'btab' + (on ? ' on' : ''), role: 'tab', 'aria-selected': on, 'data-fk': 'btab:' + t.tab,
        onClick: () => setBottom(t.tab),
      }, I(t.icon, 14), h('span', { class: 'btab-label' }, t.label), n ? h('span', { class: 'badge' }, n) : null);
    }));
  });
  R.termView.hidden = S.bottomTab !== 'terminal';
  R.listView.hidden = S.bottomTab === 'terminal';
  if (S.bottomTab === 'output') {
    mount(R.listView, S.outputs.length ? h('ol', { class: 'loglist' }, S.outputs.map((o) => h('li', null, h('span', { class: 'muted' }, o.kind), ' ', o.text))) : calm('No output', ''));
  } else if (S.bottomTab === 'ailog') {
    mount(R.listView, S.ailog.length ? h('ol', { class: 'loglist' }, S.ailog.map((o) => h('li', null, h('span', { class: 'muted' }, o.type), ' ', o.text))) : calm('No AI logs', ''));
  } else if (S.bottomTab === 'checks') {
    const checks = (S.checks && S.checks.checks) || [];
    mount(R.listView, checks.length ? h('ul', null, checks.map((c) => h('li', null, checkPill(c.status), ' ', c.title || c.id))) : calm('No checks run', ''));
  } else if (S.bottomTab === 'problems') {
    mount(R.listView, S.problems.length ? h('ul', null, S.problems.map((p) => h('li', null, p.path, ':', p.line, ' ', p.message))) : calm('No problems', ''));
  }
}

function renderRoom() {
  keepFocus(R.room, () => {
    mount(R.room, h('h2', { class: 'room-head t-section' }, 'MR\u00B2 Control Room'),
      S.waits.length
        ? h('ul', { class: 'room-waits' }, S.waits.map((w) => h('li', { class: 'card' }, w.summary || w.tool || w.requestId)))
        : calm('Nothing waits for you', 'Approvals the agent asks for show here.'),
      S.paneTab === 'today' || S.paneTab === 'work' ? qarvoRoom() : null,
      S.paneTab === 'today' ? huntRoom() : null);
  });
}

function renderConn() {
  if (!S.connected && !S.lastLive) S.lastLive = new Date().toISOString();
  if (S.connected) S.lastLive = null;
  document.body.classList.toggle('offline', !S.connected);
  R.banner.classList.toggle('show', !S.connected);
  let text = 'Reconnecting to the Torvex daemon\u2026 Approvals and workspace changes are paused. Nothing is lost.';
  if (!S.connected && apiState.streamRefusals >= 2) {
    text += ' The session has ended on the daemon (it was restarted). Open Code Torvex again from its desktop window, or reload this page with a fresh session token.';
  }
  R.bannerText.textContent = text;
}

// ---------------------------------------------------------------- loaders

const orEmpty = (v) => (Array.isArray(v) ? v : []);

export async function loadTree() {
  const res = await api('/api/workspace/tree?botId=' + encodeURIComponent(S.botId || ''));
  S.tree = orEmpty(res && res.entries).filter((e) => e.path !== '.git' && !String(e.path).startsWith('.git/'));
  emit('tree');
}

export async function loadGit() {
  const [status, gitLog] = await Promise.all([api('/api/studio/git/status'), api('/api/studio/git/log')]);
  S.git = status || { branch: {}, files: [] };
  S.log = orEmpty(gitLog);
  emit('git', 'tree', 'status');
}

export async function loadThreads() {
  if (!S.botId) return;
  S.threads = orEmpty(await api('/api/bots/' + encodeURIComponent(S.botId) + '/threads'));
  if (!S.threads.some((t) => t.id === S.threadId)) S.threadId = S.threads.length ? S.threads[0].id : null;
  await loadMessages();
}

export async function loadMessages() {
  S.msgs = S.threadId ? orEmpty(await api('/api/threads/' + encodeURIComponent(S.threadId) + '/messages')) : [];
  S.streaming = '';
  emit('chat');
}

export async function loadWaits() {
  S.waits = orEmpty(await api('/api/waits'));
  for (const w of S.waits) {
    S.decided[w.requestId] = w.summary || w.tool || w.requestId;
    S.waitCache[w.requestId] = w;
  }
  emit('waits');
}

export async function loadPlans() {
  const [plans, applied] = await Promise.all([api('/api/plans'), api('/api/studio/plans/applied')]);
  S.plans = orEmpty(plans);
  S.applied = applied || {};
  emit('plans');
}

export async function loadChecks() {
  S.checks = await api('/api/studio/checks');
  emit('problems', 'checks');
}

export async function loadAudit() {
  S.audit = orEmpty(await api('/api/audit?limit=60').catch(() => []));
  emit('audit');
}

async function loadRoutines() {
  const all = [];
  for (const bot of S.bots) {
    try {
      for (const r of orEmpty(await api('/api/bots/' + encodeURIComponent(bot.id) + '/routines'))) all.push({ ...r, bot });
    } catch {
      // That bot's routines are left out until the next reload.
    }
  }
  S.routines = all;
}

// A server part that is not there (its routes answer 404) leaves its region
// in its empty state instead of failing the reload.
const absent = (fallback) => (err) => {
  if (err instanceof ApiError && err.status === 404) return fallback;
  throw err;
};

export async function loadAll() {
  const [info, me, bots, waits, plans, applied, checks, audit] = await Promise.all([
    api('/api/studio/info').catch(absent(null)),
    api('/api/me'),
    api('/api/bots'),
    api('/api/waits'),
    api('/api/plans'),
    api('/api/studio/plans/applied').catch(absent({})),
    api('/api/studio/checks').catch(absent(null)),
    api('/api/audit?limit=60').catch(() => []),
  ]);
  S.info = info;
  S.me = (me && (me.user || me.actor)) || '';
  S.bots = orEmpty(bots);
  S.waits = orEmpty(waits);
  for (const w of S.waits) S.decided[w.requestId] = w.summary || w.tool || w.requestId;
  S.plans = orEmpty(plans);
  S.applied = applied || {};
  S.checks = checks;
  S.audit = orEmpty(audit);
  if (!S.botId && S.bots.length) S.botId = S.bots[0].id;
  const soft = (p) => p.catch((err) => {
    if (!(err instanceof ApiError && err.status === 404)) console.warn('reload failed:', err);
  });
  await Promise.all([soft(loadTree()), soft(loadGit()), soft(loadThreads()), soft(loadRoutines()),
    loadJira({ issues: false }), loadHunt(), loadQarvo()]);
  emit('all');
}

// ---------------------------------------------------------------- frames

const timers = {};
function soon(kind, fn) {
  clearTimeout(timers[kind]);
  timers[kind] = setTimeout(fn, 120);
}

const AILOG_CAP = 400;

function onFrame(frame) {
  if (!frame || typeof frame !== 'object') return;
  const msg = frame.message;
  if (frame.kind === 'message' && msg && msg.role === 'tool') {
    if (msg.threadId === S.threadId && !S.msgs.some((m) => m.id === msg.id)) {
      S.msgs.push(msg);
      emit('chat');
    }
    return;
  }
  const ev = frame.event;
  if (!ev) return;
  const thread = S.threads.find((t) => t.id === ev.threadId);
  const bot = thread ? thread.botId : null;
  if (bot) S.lastSeen[bot] = Date.now();
  if (ev.type !== 'content.delta') {
    S.ailog.push({ at: ev.createdAt || new Date().toISOString(), type: ev.type,
      text: ev.summary || ev.message || (ev.approvalRequest && ev.approvalRequest.summary) || ev.delta || '' });
    if (S.ailog.length > AILOG_CAP) S.ailog.splice(0, S.ailog.length - AILOG_CAP);
    emit('ailog');
  }
  const ignore = () => {};
  switch (ev.type) {
    case 'turn.started':
      if (S.turnError) delete S.turnError[ev.threadId];
      delete S.stopped[ev.threadId];
      S.chunks = 0;
      if (bot) {
        S.running.add(bot);
        S.runStart[bot] = Date.now();
      }
      emit('pane', 'status', 'chat');
      break;
    case 'content.delta':
      if (ev.threadId === S.threadId) {
        S.streaming += ev.delta || '';
        S.streamProvider = ev.provider;
        S.chunks = (S.chunks || 0) + 1;
        emit('stream');
      }
      break;
    case 'turn.completed':
    case 'runtime.error':
      if (bot) {
        S.running.delete(bot);
        delete S.runStart[bot];
        S.stopping.delete(bot);
      }
      S.turnError = S.turnError || {};
      if (ev.type === 'runtime.error') {
        log('agent', 'Agent error: ' + (ev.message || ''));
        S.turnError[ev.threadId] = { text: ev.message || 'The turn failed.', at: Date.now() };
      } else {
        delete S.turnError[ev.threadId];
        if (ev.ok === false && ev.message === 'stopped') S.stopped[ev.threadId] = true;
      }
      loadMessages().catch(ignore);
      soon('turn', () => {
        loadAudit().catch(ignore);
        emit('pane', 'status');
      });
      break;
    case 'request.opened':
    case 'request.resolved':
      soon('requests', () => Promise.all([loadWaits(), loadPlans(), loadAudit()]).catch(ignore));
      break;
    case 'item.completed':
      loadTree().catch(ignore);
      loadGit().catch(ignore);
      break;
    case 'hunt.state':
      huntEvent(ev);
      break;
    case 'hunt.activity':
      huntEvent(ev);
      loadTree().catch(ignore);
      loadGit().catch(ignore);
      break;
    case 'qarvo.state':
      qarvoEvent(ev);
      break;
    case 'studio.jira.changed':
      jiraChanged(S.view === 'issues');
      break;
    case 'studio.checks':
      loadChecks().then(() => {
        if (ev.summary === 'completed') {
          const c = (S.checks && S.checks.checks) || [];
          log('checks', c.filter((x) => x.status === 'passed').length + ' of ' + c.length + ' checks passed');
        }
      }).catch(ignore);
      if (ev.summary === 'completed') loadAudit().catch(ignore);
      break;
    case 'studio.file.saved':
    case 'studio.plan.applied':
    case 'studio.git.changed':
      loadGit().catch(ignore);
      loadAudit().catch(ignore);
      break;
    default:
      break;
  }
}

let streamOpened = false;
function onState(ok) {
  const was = S.connected;
  S.connected = ok;
  if (was !== ok) emit('conn');
  // The banner also tells, from the second refusal on, that the session
  // ended; that can change while the state stays down.
  else if (!ok) renderConn();
  if (ok && (was !== ok || !streamOpened)) loadAll().catch((err) => console.warn('reload failed:', err));
  if (ok) streamOpened = true;
}

// ---------------------------------------------------------------- wiring

function wire() {
  on('all', () => { renderTop(); renderRail(); renderSurfaceBar(); renderSide(); renderEditorArea(); renderBottom(); renderRoom(); renderStatus(); });
  on('tree', () => { if (S.view === 'explorer') renderSide(); });
  on('git', () => { renderTop(); renderRail(); if (S.view === 'git' || S.view === 'explorer') renderSide(); renderEditorArea(); });
  on('rail', () => { renderRail(); renderSurfaceBar(); });
  on('side', renderSide);
  on('chat', () => { if (S.view === 'agents') renderSide(); });
  on('tabs', () => { renderEditorArea(); renderSurfaceBar(); });
  for (const e of ['editor', 'cursor', 'status']) on(e, renderStatus);
  on('waits', () => { renderTop(); renderRail(); renderSurfaceBar(); renderRoom(); renderStatus(); if (S.view === 'agents') renderSide(); });
  on('plans', () => { renderRail(); renderRoom(); renderEditorArea(); if (S.view === 'plans') renderSide(); });
  on('checks', () => { renderBottom(); renderRoom(); });
  on('problems', () => { renderBottom(); renderStatus(); });
  on('output', () => { if (S.bottomTab === 'output') renderBottom(); });
  on('ailog', () => { if (S.bottomTab === 'ailog') renderBottom(); });
  on('audit', renderRoom);
  on('pane', renderRoom);
  on('bottom', () => { renderBottom(); renderSurfaceBar(); });
  on('hunt', () => {
    keepFocus(R.hunt, () => mount(R.hunt, huntBand()), () => R.top.querySelector('[data-fk="top:hunt"]'));
    renderTop();
    relayout();
  });
  on('issues', () => { renderRail(); if (S.view === 'issues') renderSide(); });
  // The issues view's waiting card names the pending Jira read once the
  // pending list holds it.
  on('waits', () => { if (S.view === 'issues') renderSide(); });
  on('reloadfs', () => { loadTree().catch(() => {}); loadGit().catch(() => {}); });
  on('conn', () => { renderConn(); renderTop(); renderSurfaceBar(); renderStatus(); renderEditorArea(); renderBottom(); renderRoom(); renderSide(); });

  window.addEventListener('keydown', (ev) => {
    const mod = ev.ctrlKey || ev.metaKey;
    if (!mod) return;
    const k = ev.key.toLowerCase();
    if (k === 'k' && !ev.shiftKey) { ev.preventDefault(); emit('palette'); }
    else if (k === 'p' && ev.shiftKey) { ev.preventDefault(); emit('palette'); }
    else if (k === 'p') { ev.preventDefault(); emit('palette'); }
    else if (ev.key === '`' && ev.ctrlKey) { ev.preventDefault(); setBottom('terminal'); }
    else if (k === 's') { ev.preventDefault(); emit('save'); }
  }, true);
  window.addEventListener('resize', () => emit('layout'));
}

// ---------------------------------------------------------------- start

let stopStream = null;

function showLoadFailure(err) {
  const retry = h('button', { class: 'btn btn-primary', 'data-fk': 'load:retry', onClick: () => {
    loadAll().then(() => mount(R.empty)).catch(showLoadFailure);
  } }, 'Retry');
  mount(R.empty, h('div', { class: 'calm', role: 'alert' },
    h('h3', { class: 't-section' }, 'Couldn\u2019t load the workspace'),
    h('p', { class: 'muted' }, (err && err.message) || String(err)), retry));
}

export async function start() {
  await fontsReady(1500);
  if (!hasToken()) {
    showSignIn();
    return;
  }
  try {
    await api('/api/me');
  } catch (err) {
    showSignIn(err instanceof ApiError && err.status === 401 ? REFUSED_TOKEN : (err && err.message) || 'Couldn\u2019t reach the Torvex daemon.');
    return;
  }
  S.connected = true;
  buildShell();
  ED.load(8000).then(() => renderEditorArea());
  wire();
  renderConn();
  try {
    await loadAll();
  } catch (err) {
    emit('all');
    showLoadFailure(err);
  }
  if (stopStream) stopStream();
  stopStream = subscribe(onFrame, onState);
  const head = R.main.querySelector('[data-fk="app:h1"]');
  if (head && document.activeElement === document.body) head.focus({ preventScroll: true });
  window.TQX = { S, ED, emit, loadAll, setPane, setBottom, setView, gate, PAUSED, toast, openHunt, stopHunt };
}

// A launch link or token pasted into the address of an open page changes
// only the fragment; loading the page anew takes it through the one sign-in
// path, which also removes it from the address.
window.addEventListener('hashchange', () => {
  if (parseFragment(location.hash).strip) location.reload();
});

initToken().then(start);

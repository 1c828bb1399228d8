// The workbench: start-up and sign-in, the shell's regions, the loaders that
// reload what the server holds, the dispatcher of stream frames, and the
// wiring of every region to the bus.

import { S, on, emit, toast, log, fontsReady, PLATFORM, actorName } from './state.js';
import { api, initToken, setToken, hasToken, subscribe, ApiError, parseFragment } from './api.js';
import * as apiState from './api.js';
import { h, I, mount, keys, keepFocus, initials, kbdRow, clock, ago } from './dom.js';
import { gate, PAUSED, plural, keyText, checksView } from './policy.js';
import * as ED from './editor.js';
import * as TERM from './terminal.js';
import * as CR from './controlroom.js';
import * as CS from './changeset.js';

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
  R.btabs = h('div', { class: 'btabs' });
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
    const huntOn = !!(S.hunt && S.hunt.active);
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
        onClick: () => emit('openhunt'),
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
  if (view === 'issues') return { n: (S.jira && S.jira.mine) || 0, amber: false };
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
      S.tabFocus ? h('button', { class: 'st st-btn st-tabfocus', 'data-fk': 'st:tabfocus', title: 'Ctrl+M to turn off',
        onClick: () => ED.toggleTabFocus() }, 'Tab moves focus') : null,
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
  ED.renderTabs(R);
  ED.renderEmpty(R);
  CR.renderPlanCard(R.planSlot);
}

// ---------------------------------------------------------------- bottom panel

const openChecks = new Set(); // check ids whose output is expanded

function renderBottomTabs() {
  keepFocus(R.btabs, () => {
    const stats = checkStats();
    const problems = allProblems().length;
    const g = gate(S);
    mount(R.btabs, h('div', { class: 'btab-list', role: 'tablist', 'aria-label': 'Panel' }, BOTTOM_TABS.map((t) => {
      const on = S.bottomTab === t.tab;
      let count = null;
      if (t.tab === 'checks' && stats.ran) {
        const tone = stats.failed ? ' bad' : stats.done && stats.passed === stats.total ? ' ok' : '';
        count = h('span', { class: 'btab-count' + tone }, stats.passed + '/' + stats.total);
      } else if (t.tab === 'problems') {
        count = h('span', { class: 'btab-count' + (problems ? ' bad' : '') }, String(problems));
      }
      return h('button', {
        class: 'btab' + (on ? ' on' : ''), role: 'tab', 'aria-selected': on, 'data-fk': 'btab:' + t.tab, 'aria-label': t.label,
        onClick: () => setBottom(t.tab),
      }, I(t.icon, 14), h('span', { class: 'btab-label' }, t.label), count);
    })),
    S.bottomTab === 'terminal' ? [
      h('button', { class: 'btab-chip', 'aria-pressed': S.tabFocus, 'data-fk': 'btab:tf', title: 'Toggle with Ctrl+M in the terminal or editor',
        onClick: () => ED.toggleTabFocus() }, kbdRow('Ctrl', 'M'), ' \u00B7 Tab moves focus'),
      h('button', { class: 'icon-btn icon-btn-sm', 'data-fk': 'btab:new', 'aria-label': 'New terminal',
        title: /Mac|iPhone|iPad/.test(PLATFORM) ? 'New terminal (\u2303\u21E7`)' : 'New terminal (Ctrl+Shift+`)',
        onClick: () => { TERM.newSession(); TERM.focusTerm(); } }, I('plus', 16)),
    ] : null,
    S.bottomTab === 'checks' ? h('button', { class: 'btn btn-primary btn-sm btab-run', 'data-fk': 'btab:run', disabled: stats.running || !g.ok,
      'aria-label': stats.running ? 'Running checks' : 'Run checks', onClick: () => runChecks() }, I('play', 14), h('span', { class: 'btab-run-label' }, stats.running ? 'Running\u2026' : 'Run checks')) : null);
  }, () => R.btabs.querySelector('.btab.on'));
  fitBottomBar();
}

// fitBottomBar gives way one step at a time while the bar overflows: the
// chip, unselected labels, the run label, the selected label, then scroll.
function fitBottomBar() {
  const bar = R.btabs;
  const steps = ['fit-nochip', 'fit-iconic', 'fit-runicon', 'fit-allicon', 'fit-scroll'];
  bar.classList.remove(...steps);
  const list = bar.querySelector('.btab-list');
  const over = () => bar.scrollWidth > bar.clientWidth + 1 || (list && list.scrollWidth > list.clientWidth + 1);
  for (const s of steps) {
    if (!over()) break;
    bar.classList.add(s);
  }
}

function checkRows() {
  const run = S.checks;
  const cs = (run && run.checks) || [];
  const stats = checkStats();
  return [
    checksView(S.checks, S.waits).key === 'idle' ? null : CR.checksBlock('panel'),
    h('div', { class: 'chk-sum' }, h('b', null, stats.passed + ' of ' + stats.total + ' checks passed'),
      h('span', { class: 'segs', style: { width: '200px' } }, cs.map((c) => h('span', { class: 'seg seg-' + ({ passed: 'ok', failed: 'bad', running: 'run' }[c.status] || 'empty') }))),
      h('span', { class: 'muted' }, run && run.id ? 'Run by ' + actorName(run.by) + ' at ' + (run.head || '\u2014') + ' \u00B7 ' + ago(run.startedAt) : 'Not run yet on this workspace')),
    h('ul', { class: 'chk-rows' }, cs.map((c) => {
      const open = openChecks.has(c.id);
      return h('li', null,
        h('button', { class: 'chk-btn', 'data-fk': 'chk:' + c.id, 'aria-expanded': open, onClick: () => {
          if (open) openChecks.delete(c.id); else openChecks.add(c.id);
          renderBottomBody();
        } }, I(open ? 'down' : 'right', 14), checkPill(c.status), h('b', null, c.title), h('code', null, c.command),
        h('span', { class: 'muted' }, ((c.durationMs || 0) / 1000).toFixed(1) + 's')),
        open ? h('pre', { class: 'chk-out' }, c.output ? c.output : c.status === 'passed' ? 'ok (no output)' : 'No output yet.') : null);
    })),
  ];
}

function renderBottomBody() {
  R.termView.hidden = S.bottomTab !== 'terminal';
  R.listView.hidden = S.bottomTab === 'terminal';
  if (S.bottomTab === 'terminal') return;
  keepFocus(R.listView, () => {
    if (S.bottomTab === 'output') {
      mount(R.listView, S.outputs.length ? h('ol', { class: 'loglist' }, S.outputs.map((o) => h('li', null, clock(o.at) + '  [' + o.kind + ']  ' + o.text)))
        : h('p', { class: 'muted' }, 'Saves, applied plans, check runs and terminal exits are logged here.'));
    } else if (S.bottomTab === 'ailog') {
      const last = S.ailog.slice(-200);
      mount(R.listView, last.length ? h('ol', { class: 'loglist' }, last.map((o) => h('li', null, clock(o.at) + '  ', h('span', { class: 'agent-text' }, o.type), '  ' + o.text)))
        : h('p', { class: 'muted' }, 'Live agent runtime events (turns, tool calls, approvals) stream here.'));
    } else if (S.bottomTab === 'checks') {
      mount(R.listView, checkRows());
    } else if (S.bottomTab === 'problems') {
      const list = allProblems();
      mount(R.listView, list.length ? h('ul', { class: 'probs' }, list.map((p, i) => h('li', null, h('button', {
        class: 'prob-row', 'data-fk': 'prob:' + p.path + ':' + p.line + ':' + i,
        onClick: () => { if (p.path) ED.openFile(p.path, { pin: true, line: p.line || 1 }); },
      }, h('span', { class: 'pill ' + (p.severity === 'error' ? 'pill-danger' : 'pill-warning') }, p.severity === 'error' ? 'Error' : 'Warning'),
      ' ', p.message, ' ', h('code', null, p.path + ':' + p.line), ' ', h('span', { class: 'muted' }, p.source)))))
        : calm('No problems', 'Editor diagnostics and failed acceptance checks show up here.'));
    }
  });
}

function renderBottom() {
  renderBottomTabs();
  renderBottomBody();
}

function renderRoom() {
  CR.renderPane(R.room);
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
  await loadPlanFiles().catch(() => {});
  emit('plans');
}

export async function loadChecks() {
  S.checks = await api('/api/studio/checks');
  S.problems = problemsOf(S.checks);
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
  await Promise.all([soft(loadTree()), soft(loadGit()), soft(loadThreads()), soft(loadRoutines()), soft(loadPlanFiles())]);
  emit('all');
}

// ---------------------------------------------------------------- plans, checks and sending: shared operations

const PROBLEM_RE = /^\s*(?:\.\/)?([\w./-]+\.\w+):(\d+)(?::(\d+))?:\s*(.*)$/;

function problemsOf(run) {
  const out = [];
  for (const c of (run && run.checks) || []) {
    if (c.status !== 'failed') continue;
    let found = false;
    for (const line of String(c.output || '').split('\n')) {
      const m = PROBLEM_RE.exec(line);
      if (!m) continue;
      found = true;
      out.push({ path: m[1], line: Number(m[2]), col: m[3] ? Number(m[3]) : 1, message: m[4], source: c.title, severity: 'error' });
    }
    if (!found) out.push({ path: '', line: 0, col: 0, message: c.title + ' failed (exit ' + c.exitCode + ')', source: c.title, severity: 'error' });
  }
  return out;
}

export function allProblems() {
  return [...S.problems, ...S.markers];
}

export function activePlan() {
  const live = S.plans.filter((p) => p.status !== 'rejected');
  live.sort((a, b) => Date.parse(b.createdAt || 0) - Date.parse(a.createdAt || 0));
  return live[0] || null;
}

export function botName(id) {
  const b = S.bots.find((x) => x.id === id);
  return (b && b.name) || 'Agent';
}

export function planBot(plan) {
  const t = plan && S.threads.find((x) => x.id === plan.threadId);
  return t ? t.botId : S.botId;
}

export function checkStats() {
  const cs = (S.checks && S.checks.checks) || [];
  return {
    total: cs.length,
    passed: cs.filter((c) => c.status === 'passed').length,
    failed: cs.filter((c) => c.status === 'failed').length,
    running: cs.some((c) => c.status === 'running' || c.status === 'queued'),
    ran: !!(S.checks && S.checks.id),
    done: !!(S.checks && S.checks.done),
  };
}

export function planState(plan) {
  const applied = S.applied[plan.id];
  const run = S.checks;
  const cs = (run && run.checks) || [];
  const after = applied && run && run.id && Date.parse(run.startedAt) >= Date.parse(applied.at);
  if (plan.status === 'awaiting_approval') return { key: 'waiting', label: 'Waiting for your approval', tone: 'warning', icon: 'hand' };
  if (plan.status === 'rejected') return { key: 'rejected', label: 'Rejected', tone: 'neutral', icon: 'xc' };
  if (after && run.done && cs.length && cs.every((c) => c.status === 'passed')) return { key: 'verified', label: 'Verified', tone: 'success', icon: 'checkc' };
  if (after && run.done && cs.some((c) => c.status === 'failed')) return { key: 'failed', label: 'Checks failed', tone: 'danger', icon: 'octagon' };
  if (applied) {
    const running = checkStats().running;
    return { key: 'applied', label: running ? 'Verifying' : 'Applied', tone: 'info', icon: running ? 'refresh' : 'check' };
  }
  if (plan.status === 'approved') return { key: 'approved', label: 'Approved', tone: 'info', icon: 'check' };
  return { key: 'draft', label: 'Draft', tone: 'neutral', icon: 'doc' };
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

export async function openPlanDiff(plan, path) {
  let files = S.planFiles[plan.id];
  if (!files) {
    files = orEmpty(await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/files').catch(() => []));
    S.planFiles[plan.id] = files;
  }
  const f = (path && files.find((x) => x.path === path)) || files[0];
  if (!f) return;
  const step = (plan.steps || []).find((s) => s.id === f.stepId);
  ED.openDiff({
    id: 'p:' + plan.id + ':' + f.path, path: f.path, title: f.path.split('/').pop(), label: 'Agent plan', planId: plan.id,
    original: f.original, modified: f.modified, botId: planBot(plan),
    note: step && step.description ? { who: botName(planBot(plan)), text: step.description } : null,
  });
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

const files = (n) => plural(n, 'file');

export async function applyPlan(plan) {
  for (let i = 0; i < 12; i++) {
    try {
      const res = await api('/api/studio/plans/' + encodeURIComponent(plan.id) + '/apply', { method: 'POST' });
      const written = orEmpty(res && res.files);
      log('plan', 'Applied \u201C' + plan.title + '\u201D to ' + files(written.length));
      await Promise.all([loadPlans(), loadGit(), loadAudit()]).catch(() => {});
      for (const p of written) ED.reloadOpenFile(p);
      toast('Applied ' + files(written.length) + '. Running acceptance checks\u2026', 'ok');
      emit('celebrate:applied');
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

export async function runChecks() {
  if (!gate(S).ok) return toast(PAUSED, 'warn');
  try {
    S.checks = await api('/api/studio/checks/run', { method: 'POST' });
    emit('checks');
    setBottom('checks', false);
    log('checks', 'Acceptance checks started');
  } catch (err) {
    toast(err.message, 'warn');
  }
}

// sendChat posts a message to the selected bot's open thread (a new thread
// when none is open).
export async function sendChat(text) {
  if (!String(text || '').trim() || !S.botId) return;
  if (!gate(S).ok) return toast(PAUSED, 'warn');
  if (!S.threadId) {
    const t = await api('/api/bots/' + encodeURIComponent(S.botId) + '/threads', { method: 'POST', body: { title: 'New thread' } });
    S.threadId = t.id;
    await loadThreads().catch(() => {});
  }
  S.msgs.push({ role: 'user', content: text, createdAt: new Date().toISOString() });
  emit('chat');
  await api('/api/bots/' + encodeURIComponent(S.botId) + '/messages', { method: 'POST', body: { threadId: S.threadId, content: text } });
}

// firstAdded is the first and last new-side line an edit's diff adds.
function addedLines(unified) {
  const lines = CR.diffRows(unified).filter((r) => r.kind === 'add').map((r) => r.new);
  return lines.length ? [lines[0], lines[lines.length - 1]] : [1, 1];
}

// editApplied: an approved agent edit landed on disk.
function editApplied(path, id) {
  loadTree().catch(() => {});
  loadGit().catch(() => {});
  ED.reloadOpenFile(path);
  const w = S.editOpen[id];
  if (!w) return;
  delete S.editOpen[id];
  const tab = S.tabs.find((t) => t.id === 'e:' + id);
  if (tab) ED.closeTab(tab.id);
  const [from, to] = addedLines(w.edit && w.edit.unified);
  ED.openFile(path, { pin: true, line: from }).then(() => ED.flashLines(path, from, to));
  const e = w.edit || {};
  log('agent', 'Edited ' + path + ' (+' + (e.added || 0) + ' \u2212' + (e.removed || 0) + ') \u00B7 approved by you');
  toast('Edited ' + path + ' \u00B7 approved by you', 'ok');
}

// editOutcome: how a proposed edit ended, whichever window decided it.
function editOutcome(path, id, kind) {
  S.outcomes[id] = { kind, path };
  const w = S.waitCache[id] || S.editOpen[id] || S.waits.find((x) => x.requestId === id);
  const tab = S.tabs.find((t) => t.id === 'e:' + id);
  const proposer = w ? botName(w.botId) : tab ? botName(tab.botId) : 'the agent';
  if (kind !== 'approved') delete S.editOpen[id];
  if (kind === 'stale') {
    toast(path + ' changed after ' + proposer + ' proposed this, so nothing was written.', 'warn');
    log('agent', 'Not applied: ' + path + ' changed after it was proposed');
  }
  emit('tabs');
  CR.refreshReview();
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
    case 'hunt.activity':
      loadTree().catch(ignore);
      loadGit().catch(ignore);
      break;
    case 'studio.checks':
      loadChecks().then(() => {
        if (ev.summary === 'completed') {
          const c = (S.checks && S.checks.checks) || [];
          CR.announceChecks();
          log('checks', c.filter((x) => x.status === 'passed').length + ' of ' + c.length + ' checks passed');
        }
      }).catch(ignore);
      if (ev.summary === 'completed') loadAudit().catch(ignore);
      break;
    case 'agent.file.edited':
      editApplied(ev.summary, ev.output);
      CS.filesChanged([ev.summary]);
      break;
    case 'agent.edit.outcome':
      editOutcome(ev.summary, ev.output, ev.message);
      break;
    case 'agent.changeset.outcome':
      CS.csOutcome(ev.output, ev.message, ev.threadId);
      break;
    case 'studio.file.saved':
      if (ev.summary) CS.filesChanged([ev.summary]);
      loadGit().catch(ignore);
      loadAudit().catch(ignore);
      break;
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
  let shownTab = null;
  on('tabs', () => {
    renderEditorArea();
    renderSurfaceBar();
    if (S.view === 'explorer') renderSide();
    if (S.active && S.active !== shownTab) bring('editor');
    shownTab = S.active;
  });
  on('sessions', () => TERM.renderSessions(R.sessions));
  on('layout', () => { ED.layout(); TERM.fitAll(); });
  on('save', () => ED.save());
  on('focusterm', () => TERM.focusTerm());
  on('tabfocus', () => renderBottomTabs());
  for (const e of ['editor', 'cursor', 'status']) on(e, renderStatus);
  on('waits', () => { renderTop(); renderRail(); renderSurfaceBar(); renderEditorArea(); renderRoom(); renderStatus(); if (S.view === 'agents') renderSide(); CR.refreshReview(); if (S.bottomTab === 'checks') renderBottom(); });
  on('plans', () => { renderRail(); renderRoom(); renderEditorArea(); if (S.view === 'plans') renderSide(); });
  on('checks', () => {
    renderBottom();
    renderRoom();
    renderEditorArea();
    if (CS.appliedSets().some((r) => r.threadId === S.threadId && !r.commit)) emit('pane', 'side');
  });
  on('problems', () => { renderBottom(); renderStatus(); });
  on('output', () => { if (S.bottomTab === 'output') renderBottom(); });
  on('ailog', () => { if (S.bottomTab === 'ailog') renderBottom(); });
  on('audit', renderRoom);
  on('pane', renderRoom);
  on('bottom', () => { renderBottom(); renderSurfaceBar(); });
  on('conn', () => { renderConn(); renderTop(); renderSurfaceBar(); renderStatus(); renderEditorArea(); renderBottom(); renderRoom(); renderSide(); CR.refreshReview(); });

  window.addEventListener('keydown', (ev) => {
    const mod = ev.ctrlKey || ev.metaKey;
    if (!mod) return;
    const k = ev.key.toLowerCase();
    if (k === 'k' && !ev.shiftKey) { ev.preventDefault(); emit('palette'); }
    else if (k === 'p' && ev.shiftKey) { ev.preventDefault(); emit('palette'); }
    else if (k === 'p') { ev.preventDefault(); emit('palette'); }
    else if (ev.key === '`' && ev.ctrlKey) {
      ev.preventDefault();
      setBottom('terminal');
      if (ev.shiftKey) TERM.newSession();
      setTimeout(() => TERM.focusTerm(), 0);
    }
    else if (k === 's') { ev.preventDefault(); emit('save'); }
  }, true);
  window.addEventListener('resize', () => emit('layout'));
  new ResizeObserver(() => fitBottomBar()).observe(R.btabs);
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
  CS.loadSets();
  buildShell();
  TERM.attachTerminals(R.termHost);
  const editorReady = ED.loadMonaco(8000).then((ok) => {
    if (ok) ED.attach(R.host);
    renderEditorArea();
  });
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
  TERM.newSession();
  editorReady.then(() => {
    const plan = activePlan();
    let greeted = false;
    try {
      greeted = !!localStorage.getItem('tqx.greeted');
    } catch {
      greeted = false;
    }
    if (plan && greeted && new URLSearchParams(location.search).get('open') !== 'none') openPlanDiff(plan).catch(() => {});
    ED.greetFocus(true);
  });
  const head = R.main.querySelector('[data-fk="app:h1"]');
  if (head && document.activeElement === document.body) head.focus({ preventScroll: true });
  window.TQX = { S, ED, TERM, emit, loadAll, setPane, setBottom, setView, gate, PAUSED, toast, openReview: CR.openReview, runChecks };
}

// A launch link or token pasted into the address of an open page changes
// only the fragment; loading the page anew takes it through the one sign-in
// path, which also removes it from the address.
window.addEventListener('hashchange', () => {
  if (parseFragment(location.hash).strip) location.reload();
});

initToken().then(start);

// The workbench: start-up and sign-in, the shell's regions and bars, the side
// views, the loaders that reload what the server holds, the dispatcher of
// stream frames, and the wiring of every region to the bus. The plan actions
// and the loaders of the Control Room's lists (requests, plans, audit) live
// in controlroom.js with the review surfaces and the focus after a decision;
// the derived views of S and the narrow layout's surface choice in state.js.

import {
  S, R, on, emit, toast, log, fontsReady, PLATFORM, actorName, botName, checkStats, workspaceName, NARROW_Q, isNarrow,
  showSurface, bring, fillOps,
} from './state.js';
import { api, initToken, setToken, hasToken, subscribe, ApiError, parseFragment, watchRefusals } from './api.js';
import * as apiState from './api.js';
import { h, I, mount, keys, keepFocus, initials, kbdRow, clock, ageSpan, typeBadge, usable, pausedLine } from './dom.js';
import {
  gate, PAUSED, plural, orEmpty, keyText, requestLabel, TORVEX, torvexState, torvexLabel, firstChangedLine, diffRows, checksView, runBasis, branchName,
  passedText,
} from './policy.js';
import * as ED from './editor.js';
import * as TERM from './terminal.js';
import * as CR from './controlroom.js';
import {
  checkPill, askFreshEdit, loadWaits, loadPlans, loadPlanFiles, loadAudit,
  reviewCard, openReview, refreshReview, focusAfterDecision, callEnded, csFocus, decide, focusRoom,
} from './controlroom.js';
import * as CS from './changeset.js';
// The timed auto-approve mode, the work-package pane and the issues rail.
import { loadHunt, huntEvent, openHunt, stopHunt, huntBand, huntStatus } from './hunt.js';
import { loadQarvo, qarvoEvent, qarvoStatus } from './qarvo.js';
import { loadJira, jiraChanged, renderIssues, issueCount, startReads } from './issues.js';
import {
  loadModel, modelChanged, turnErrorCard, cannedNotice, botModel,
} from './model.js';
import { presence, torvex, liveState, celebrate, firstRun } from './mascot.js';
import { loadSettings, openPrefs, refreshPrefs, prefsOpen } from './prefs.js';
import { openPalette } from './palette.js';

fillOps({
  setView, setPane, setBottom, openFile, chooseBotFromPalette, sendChat, loadTree, loadGit, loadAudit,
  openReview, refreshReview, decide, focusRoom,
});

const root = () => document.getElementById('root');

// ---------------------------------------------------------------- sign-in

const LAUNCH_TEXT = {
  used: 'This launch link was already used or has expired. Open Code Torvex again from its desktop window, or paste the session token below.',
  bad: 'That launch link isn\u2019t valid. Open Code Torvex again from its desktop window, or paste the session token below.',
  offline: 'Couldn\u2019t reach the Torvex daemon to use the launch link. Check it is running, then open Code Torvex again or paste the session token below.',
};

const REFUSED_TOKEN = 'The daemon did not accept that session token. Paste the token from the file it wrote with -token-file, or open Code Torvex again from its desktop window.';

function showSignIn(error) {
  ED.dropPreload();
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
  torvex('idle', 128),
  h('h1', { id: 'login-title', class: 't-title' }, 'Connect to your Torvex daemon'),
  h('p', { id: 'login-help', class: 'muted' },
    'Opening Code Torvex from its desktop window signs you in by itself. Without a window, paste the session token from the token file the daemon writes when started with -token-file FILE; it never prints the token.'),
  err ? h('p', { id: 'login-err', class: 'login-err', role: 'alert' }, I('alert', 16), h('span', null, err)) : null,
  h('label', { for: 'login-token', class: 'field-label' }, 'Session token'),
  field,
  h('button', { class: 'btn btn-primary', type: 'submit', 'data-fk': 'login:connect' }, 'Connect'));
  mount(root(), h('main', { class: 'login', 'aria-labelledby': 'login-title' }, form));
  field.focus();
}

// ---------------------------------------------------------------- layout

function relayout() {
  requestAnimationFrame(() => emit('layout'));
}

// showMview shows the surface S.mview names (in the narrow layout, the only
// one). Focus on the surface it hid (a file opened from the Explorer with
// Enter, say) would fall to the page body, where keys reach nothing: it goes
// to what was brought forward instead, the active tab's editor, else that
// surface's button.
function showMview() {
  const had = document.activeElement;
  document.body.dataset.mview = S.mview;
  renderSurfaceBar();
  relayout();
  if (!isNarrow() || !had || had === document.body || usable(had)) return;
  if (S.mview === 'editor' && S.active && ED.ED.state === 'ready') ED.focusActive();
  else if (R.mbtns && R.mbtns[S.mview]) R.mbtns[S.mview].btn.focus();
}

export function setView(view) {
  S.view = view;
  emit('rail', 'side');
  bring('side');
  if (view === 'issues') startReads();
  // Work done in a terminal or outside sends no event: opening a view of
  // the workspace reads it again.
  if (view === 'git' || view === 'explorer') emit('reloadfs');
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
  R.brand = h('div', { class: 'brand' });
  R.topRest = h('div', { class: 'top-rest' });
  R.top = h('header', { role: 'banner', class: 'top' }, R.brand, R.topRest);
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
  return { name: branchName(b), ahead: b.ahead || 0, behind: b.behind || 0 };
}

function renderTop() {
  renderBrand();
  keepFocus(R.topRest, () => {
    const b = branchInfo();
    const waiting = S.waits.length;
    const user = userLabel();
    const huntOn = !!S.hunt.on;
    mount(R.topRest,
      h('button', { class: 'tb-btn tb-ws', title: (S.info && S.info.root) || '', 'data-fk': 'top:ws', onClick: () => setView('explorer') },
        I('layers', 16), h('span', { class: 'ellipsis' }, workspaceName()), I('down', 14)),
      b.name ? h('button', { class: 'tb-btn tb-branch', title: 'Source control', 'data-fk': 'top:branch', onClick: () => setView('git') },
        I('git', 16), h('code', { class: 'ellipsis' }, b.name), b.ahead ? h('span', null, '\u2191' + b.ahead) : null,
        b.behind ? h('span', null, '\u2193' + b.behind) : null) : null,
      S.connected
        ? h('span', { class: 'pill pill-success conn' }, h('span', { class: 'dot dot-live' }), h('span', { class: 'conn-text' }, 'Connected'))
        : h('span', { class: 'pill pill-warning conn' }, I('unplug', 13), h('span', { class: 'conn-text' }, sessionEnded() ? 'Session ended' : 'Reconnecting\u2026')),
      h('button', { class: 'cmdbox', 'data-fk': 'top:cmd', onClick: () => openPalette() },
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
        class: 'tb-btn profile', 'data-fk': 'top:profile', 'aria-haspopup': 'dialog', 'aria-expanded': prefsOpen(),
        title: user.avatar ? 'Signed in as ' + user.name + ' \u00B7 Preferences' : 'Preferences',
        onClick: (ev) => openPrefs(ev.currentTarget),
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
  // The buttons are made once and changed in place: the start re-renders
  // the rail many times, and a button replaced between a press and its
  // release would lose the click.
  if (!R.railBtns) {
    R.railBtns = new Map();
    mount(R.rail,
      VIEWS.map((v) => {
        const b = h('button', {
          class: 'rail-btn', 'data-fk': 'rail:' + v.view, title: v.label, onClick: () => setView(v.view),
        }, I(v.icon, 20), h('span', { class: 'badge', hidden: true }));
        R.railBtns.set(v.view, b);
        return b;
      }),
      h('span', { class: 'rail-gap' }),
      h('button', {
        class: 'rail-btn rail-cmd', 'data-fk': 'rail:palette', 'aria-label': 'Command palette',
        title: 'Command palette (' + keyText(PLATFORM, 'K') + ')', onClick: () => openPalette(),
      }, I('cmd', 20)));
  }
  for (const v of VIEWS) {
    const b = R.railBtns.get(v.view);
    const c = railCount(v.view);
    const on = S.view === v.view;
    b.className = 'rail-btn' + (on ? ' on' : '');
    b.setAttribute('aria-label', v.label + (c.n ? ', ' + c.n : '') + (c.n && c.amber ? ' waiting for you' : ''));
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
    const badge = b.querySelector('.badge');
    badge.className = 'badge' + (c.amber ? ' badge-warning' : '');
    badge.hidden = !c.n;
    badge.textContent = c.n ? String(c.n) : '';
  }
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
        : h('span', { class: 'st st-conn warn' }, I('unplug', 13), sessionEnded() ? 'Session ended' : 'Reconnecting'),
      h('span', { class: 'st' }, working === 0 ? 'Agents idle' : working === 1 ? '1 agent working' : working + ' agents working'),
      S.waits.length ? h('span', { class: 'st warn' }, I('hand', 13), S.waits.length + ' waiting for you') : null,
      huntStatus(),
      qarvoStatus(),
      S.tabFocus ? h('button', { class: 'st st-btn st-tabfocus', 'data-fk': 'st:tabfocus', title: 'Ctrl+M to turn off',
        onClick: () => ED.toggleTabFocus() }, 'Tab moves focus') : null,
      h('button', { class: 'st st-btn', 'data-fk': 'st:problems', onClick: () => setBottom('problems') }, I('alert', 13), plural(problems, 'problem')),
      h('span', { class: 'st-gap' }),
      tab ? [h('span', { class: 'st' }, 'Ln ' + S.cursor.line + ', Col ' + S.cursor.col), h('span', { class: 'st' }, S.lang || ''),
        h('span', { class: 'st' }, 'UTF-8'), h('span', { class: 'st' }, 'LF')] : null,
      h('span', { class: 'st st-product' },
        presence() === 'off' ? null : h('img', { src: 'brand/tqx-emblem-128.png', alt: '', width: 14, height: 14 }),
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
    // The count sits on the icon, above the label, and is read first: the
    // name of a counted button begins with it. The blanks between the parts
    // take no room in the grid but keep the words apart in the text.
    const btn = h('button', { class: 'mnav-btn', 'data-fk': 'mnav:' + s, onClick: () => showSurface(s) }, iconSlot, count, ' ', label);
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

function renderEditorArea() {
  ED.renderTabs(R);
  if (loadFailure) showLoadFailure();
  else ED.renderEmpty(R, { plan: CR.activePlan(), workspace: workspaceName('Your workspace') });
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
      if (t.tab === 'checks' && stats.stale) {
        // A count from before the latest changes is no evidence of the code now.
        count = h('span', { class: 'btab-count' }, 'out of date');
      } else if (t.tab === 'checks' && stats.ran) {
        const tone = stats.failed ? ' bad' : stats.done && stats.passed === stats.total ? ' ok' : '';
        count = h('span', { class: 'btab-count' + tone }, stats.passed + '/' + stats.total);
      } else if (t.tab === 'problems') {
        count = h('span', { class: 'btab-count' + (problems ? ' bad' : '') }, String(problems));
      }
      return h('button', {
        class: 'btab' + (on ? ' on' : ''), role: 'tab', 'aria-selected': on, 'data-fk': 'btab:' + t.tab,
        onClick: () => setBottom(t.tab),
      }, I(t.icon, 14), h('span', { class: 'btab-label' }, t.label), ' ', count);
    })),
    S.bottomTab === 'terminal' ? [
      h('button', { class: 'btab-chip', 'aria-pressed': S.tabFocus, 'data-fk': 'btab:tf', title: 'Toggle with Ctrl+M in the terminal or editor',
        onClick: () => ED.toggleTabFocus() }, kbdRow('Ctrl', 'M'), ' \u00B7 Tab moves focus'),
      h('button', { class: 'icon-btn icon-btn-sm', 'data-fk': 'btab:new', 'aria-label': 'New terminal',
        title: /Mac|iPhone|iPad/.test(PLATFORM) ? 'New terminal (\u2303\u21E7`)' : 'New terminal (Ctrl+Shift+`)',
        onClick: () => { TERM.newSession(); TERM.focusTerm(); } }, I('plus', 16)),
    ] : null,
    S.bottomTab === 'checks' ? h('button', { class: 'btn btn-primary btn-sm btab-run', 'data-fk': 'btab:run', disabled: stats.running || !g.ok,
      'aria-label': stats.running ? 'Running checks' : 'Run checks', onClick: () => CR.runChecks() }, I('play', 14), h('span', { class: 'btab-run-label' }, stats.running ? 'Running\u2026' : 'Run checks')) : null);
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
  nameTabs(bar);
}

// nameTabs names each bottom tab by what it shows first, its label and
// count, or only the count once the label has given way; the label stays
// in the name either way.
function nameTabs(bar) {
  for (const tab of bar.querySelectorAll('.btab')) {
    const label = tab.querySelector('.btab-label');
    const count = tab.querySelector('.btab-count');
    const n = count ? count.textContent : '';
    const name = !n ? label.textContent : label.getClientRects().length ? label.textContent + ' ' + n : n + ' ' + label.textContent;
    tab.setAttribute('aria-label', name);
  }
}

function checkRows() {
  const run = S.checks;
  const cs = (run && run.checks) || [];
  const stats = checkStats();
  return [
    checksView(S.checks, S.waits).key === 'idle' ? CR.checksFileNote(S.checks) : CR.checksBlock('panel'),
    h('div', { class: 'chk-sum' }, h('b', null, passedText(stats)),
      h('span', { class: 'segs', style: { width: '200px' } }, cs.map((c) => h('span', { class: 'seg seg-' + ({ passed: 'ok', failed: 'bad', running: 'run' }[c.status] || 'empty') }))),
      h('span', { class: 'muted' }, run && run.id ? ['Run by ' + actorName(run.by) + ' ' + runBasis(run) + ' \u00B7 ', ageSpan(run.startedAt, { cls: '' })] : 'Not run yet on this workspace')),
    h('ul', { class: 'chk-rows' }, cs.map((c) => {
      const open = openChecks.has(c.id);
      return h('li', null,
        h('button', { class: 'chk-btn', 'data-fk': 'chk:' + c.id, 'aria-expanded': open, onClick: () => {
          if (open) openChecks.delete(c.id); else openChecks.add(c.id);
          renderBottomBody();
        } }, I(open ? 'down' : 'right', 14), stats.stale ? CR.datedPill(c.status) : checkPill(c.status), h('b', null, c.title), h('code', { class: 'cmd-line' }, c.command),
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

// sessionEnded: the daemon keeps refusing the stream's token, as after a
// restart; what this window shows is then gone on the daemon, and waiting
// brings nothing back.
function sessionEnded() {
  return !S.connected && apiState.refusals >= 2;
}

// From the second refusal on, every pane says that the session ended (the
// band, the pills, the composer's and the Control Room's reasons, through
// S.ended and the gate); that can change while the stream stays down, so
// every pane is drawn again, as for the stream's own changes.
function refusalsChanged() {
  if (!S.connected && !!S.ended !== sessionEnded()) emit('conn');
}

function renderConn() {
  if (!S.connected && !S.lastLive) S.lastLive = new Date().toISOString();
  if (S.connected) S.lastLive = null;
  S.ended = sessionEnded();
  document.body.classList.toggle('offline', !S.connected);
  R.banner.classList.toggle('show', !S.connected);
  R.banner.classList.toggle('ended', sessionEnded());
  R.bannerText.textContent = sessionEnded()
    ? 'The session has ended on the daemon (it was restarted). This window still shows the old session, which the daemon no longer has; nothing here can be sent. Open Code Torvex again from its desktop window, or reload this page with a fresh session token.'
    : 'Reconnecting to the Torvex daemon\u2026 Approvals and workspace changes are paused; nothing is sent until it answers.';
}

// ================================================================ side views
// The side column's views, kept together: Explorer, Search, Source control
// and Plans, then Agents with the conversation. The Issues view is issues.js.

// ---------------------------------------------------------------- side views: Explorer, Search, Source control, Plans


const GIT_WORDS = { M: 'Modified', A: 'Added', D: 'Deleted', U: 'Untracked', R: 'Renamed', C: 'Conflict' };
const gitWord = (letter) => GIT_WORDS[letter] || letter;
const gitLetter = (f) => (f.conflict ? 'C' : f.status || f.work || f.index || '');

// openFile hands a workspace file to the editor (a preview tab unless
// pinned); the editor module owns tabs.
export function openFile(path, { pinned = false, line = 0 } = {}) {
  return ED.openFile(path, { pin: pinned, line });
}

function openWorkingDiff(path) {
  return ED.openGitDiff(path);
}

function sideHead(title, ...tools) {
  return h('div', { class: 'side-head' }, h('h2', { class: 't-kicker' }, title), h('span', { class: 'grow' }), tools);
}

function renderExplorer() {
  const groups = new Map();
  for (const e of S.tree) {
    const i = e.path.lastIndexOf('/');
    const parent = i < 0 ? '' : e.path.slice(0, i);
    if (!groups.has(parent)) groups.set(parent, []);
    groups.get(parent).push(e);
  }
  for (const list of groups.values()) {
    list.sort((a, b) => (a.isDir === b.isDir ? a.name.localeCompare(b.name) : a.isDir ? -1 : 1));
  }
  const changed = new Map();
  const dirty = new Set();
  for (const f of S.git.files || []) {
    changed.set(f.path, gitLetter(f));
    const parts = f.path.split('/');
    for (let i = 1; i < parts.length; i++) dirty.add(parts.slice(0, i).join('/'));
  }
  const activeTab = S.tabs.find((t) => t.id === S.active);
  const rows = [];
  const walk = (parent, depth) => {
    for (const e of groups.get(parent) || []) {
      if (e.isDir) {
        const open = S.expanded.has(e.path);
        rows.push(h('button', {
          class: 'tree-row', role: 'treeitem', 'aria-expanded': open, 'data-fk': 'tree:' + e.path,
          style: { paddingLeft: (8 + 14 * depth) + 'px' },
          onClick: () => { if (open) S.expanded.delete(e.path); else S.expanded.add(e.path); emit('tree'); },
        }, I(open ? 'down' : 'right', 14), I('folder', 14), h('span', { class: 'ellipsis' }, e.name),
        dirty.has(e.path) ? h('span', { class: 'tree-dot', title: 'Contains changes' }, '\u2022') : null));
        if (open) walk(e.path, depth + 1);
      } else {
        const letter = changed.get(e.path);
        rows.push(h('button', {
          class: 'tree-row', role: 'treeitem', 'data-fk': 'tree:' + e.path, title: e.path,
          'aria-selected': !!(activeTab && activeTab.path === e.path),
          style: { paddingLeft: (8 + 14 * depth + 20) + 'px' },
          // The second press of a double-click pins the tab: opening the file
          // re-renders the tree, and a row replaced before that press is
          // released gets neither the click nor the double-click.
          onMousedown: (ev) => { if (ev.button === 0 && ev.detail >= 2) openFile(e.path, { pinned: true }); },
          onClick: () => openFile(e.path), onDblclick: () => openFile(e.path, { pinned: true }),
        }, typeBadge(e.name), h('span', { class: 'ellipsis' }, e.name),
        letter ? h('span', { class: 'git-l git-' + letter, title: gitWord(letter) }, letter) : null));
      }
    }
  };
  walk('', 0);
  const br = S.git.branch || {};
  const files = S.git.files || [];
  const added = files.reduce((n, f) => n + (f.added || 0), 0);
  const removed = files.reduce((n, f) => n + (f.removed || 0), 0);
  // Lines are counted in text files only (the daemon counts none of a
  // binary file); a file too large to read for its count is said to be.
  const tooLarge = files.filter((f) => f.uncounted === 'too_large').length;
  return [
    sideHead('Explorer',
      h('button', { class: 'icon-btn icon-btn-sm', 'aria-label': 'Refresh explorer', title: 'Refresh', 'data-fk': 'exp:refresh',
        onClick: () => { loadTree().catch(() => {}); loadGit().catch(() => {}); } }, I('refresh', 15)),
      h('button', { class: 'icon-btn icon-btn-sm', 'aria-label': 'Collapse folders', title: 'Collapse all', 'data-fk': 'exp:collapse',
        onClick: () => { S.expanded = new Set(['']); emit('tree'); } }, I('min', 15))),
    h('div', { class: 'side-body' },
      h('p', { class: 'exp-trust' }, h('span', { class: 'pill pill-success' }, I('shield', 13), 'Trusted workspace')),
      h('p', { class: 'exp-ws' }, I('folder', 14), h('span', { class: 'ellipsis' }, workspaceName())),
      rows.length ? h('div', { class: 'tree', role: 'tree', 'aria-label': 'Files' }, rows) : h('p', { class: 'muted' }, 'This folder is empty.')),
    br.branch || br.head ? h('div', { class: 'exp-foot well' },
      h('p', null, h('code', null, br.branch || ''), h('span', { class: 'grow' }), h('code', { class: 'muted' }, String(br.head || '').slice(0, 7))),
      h('p', { class: 'muted' }, files.length + ' changed \u00B7 +' + added + ' \u2212' + removed +
        (tooLarge ? ' \u00B7 ' + plural(tooLarge, 'file') + ' too large to count' : '') + (br.upstream ? ' \u00B7 ' + (br.ahead || 0) + ' ahead' : ''))) : null,
  ];
}

// highlight marks the first case-insensitive occurrence of the query.
export function highlight(text, query) {
  const s = String(text || '');
  const q = String(query || '');
  const i = q ? s.toLowerCase().indexOf(q.toLowerCase()) : -1;
  if (i < 0) return s;
  return [s.slice(0, i), h('mark', { class: 'hl' }, s.slice(i, i + q.length)), s.slice(i + q.length)];
}

let searchTimer = null;

async function runSearch() {
  const q = S.search.q;
  if (!q.trim()) {
    S.search.hits = [];
    renderSide();
    return;
  }
  S.search.busy = true;
  renderSide();
  try {
    S.search.hits = orEmpty(await api('/api/studio/search?q=' + encodeURIComponent(q)));
  } catch {
    S.search.hits = [];
  }
  S.search.busy = false;
  renderSide();
  const box = R.side.querySelector('[data-fk="search:q"]');
  if (box) {
    box.focus();
    box.setSelectionRange(box.value.length, box.value.length);
  }
}

// focusSearch shows the Search view with its input focused.
function focusSearch() {
  setView('search');
  const box = R.side.querySelector('[data-fk="search:q"]');
  if (box) {
    box.focus();
    box.setSelectionRange(box.value.length, box.value.length);
  }
}

function renderSearch() {
  const box = h('input', {
    type: 'text', class: 'search-q', 'data-fk': 'search:q', placeholder: 'Search the workspace', 'aria-label': 'Search text',
    onInput: (ev) => { S.search.q = ev.target.value; clearTimeout(searchTimer); searchTimer = setTimeout(runSearch, 220); },
  });
  box.value = S.search.q;
  const hits = S.search.hits || [];
  const byPath = new Map();
  for (const hit of hits) {
    if (!byPath.has(hit.path)) byPath.set(hit.path, []);
    byPath.get(hit.path).push(hit);
  }
  let status;
  if (S.search.busy) status = 'Searching\u2026';
  else if (S.search.q) status = plural(hits.length, 'result') + ' in ' + plural(byPath.size, 'file');
  else status = 'Ripgrep over the workspace. Case-smart, literal.';
  return [
    sideHead('Search'),
    h('div', { class: 'side-body' }, box, h('p', { class: 'muted search-status', role: 'status' }, status),
      !S.search.busy && S.search.q && !hits.length ? calm('No matches', 'Try fewer words, or check the spelling.') : null,
      Array.from(byPath, ([path, list]) => h('div', { class: 'hit-group' },
        h('p', { class: 'hit-head' }, typeBadge(path), h('span', { class: 'ellipsis path', title: path }, path), h('span', { class: 'badge' }, list.length)),
        list.map((hit) => h('button', {
          class: 'hit', 'data-fk': 'hit:' + hit.path + ':' + hit.line, onClick: () => openFile(hit.path, { pinned: true, line: hit.line }),
        }, h('span', { class: 'muted hit-n' }, String(hit.line)), h('code', { class: 'ellipsis' }, highlight(String(hit.text || '').trim(), S.search.q))))))),
  ];
}

function commitReason() {
  const files = S.git.files || [];
  if (files.some((f) => f.conflict)) return 'Resolve the conflicts in Conflicts, then commit.';
  if (!files.some((f) => f.index && !f.conflict)) return 'Stage changes to commit';
  if (!S.commitMsg.trim()) return 'Write a commit message';
  return '';
}

async function gitAction(kind, body) {
  if (S.gitBusy) return;
  const focused = document.activeElement;
  S.gitFk = focused && R.side.contains(focused) ? focused.getAttribute('data-fk') : null;
  S.gitBusy = true;
  emit('git');
  try {
    const res = await api('/api/studio/git/' + kind, { method: 'POST', body });
    if (res && res.files !== undefined) S.git = { branch: res.branch || S.git.branch, files: orEmpty(res.files) };
    if (kind === 'commit' && res) {
      S.commitMsg = '';
      S.lastCommit = { hash: res.hash, subject: res.subject, at: Date.now() };
      toast('Committed ' + String(res.hash || '').slice(0, 7) + ' \u00B7 ' + res.subject, 'ok');
      log('git', 'Committed ' + String(res.hash || '').slice(0, 7) + ' \u201C' + res.subject + '\u201D');
      loadGit().catch(() => {});
    }
  } catch (err) {
    toast(err.message === 'resolve conflicts first' ? 'Resolve the conflicts in Conflicts, then commit.' : err.message, 'warn');
  }
  S.gitBusy = false;
  emit('git');
  S.gitFk = null;
}

function commit() {
  if (commitReason() || !gate(S).ok) return;
  gitAction('commit', { message: S.commitMsg.trim() });
}

function renderGit() {
  const br = S.git.branch || {};
  const files = S.git.files || [];
  const off = !gate(S).ok;
  const head = sideHead('Source control', h('button', { class: 'icon-btn icon-btn-sm', 'aria-label': 'Refresh', 'data-fk': 'refresh', onClick: () => loadGit().catch(() => {}) }, I('refresh', 15)));
  const well = h('div', { class: 'well git-well' },
    h('p', null, I('git', 14), h('strong', null, h('code', null, br.branch || 'No repository')),
      br.ahead ? h('span', { class: 'chip', title: plural(br.ahead, 'local commit') + ' not pushed' }, '\u2191' + br.ahead) : null,
      br.behind ? h('span', { class: 'chip' }, '\u2193' + br.behind) : null),
    h('p', { class: 'muted' }, (br.upstream ? 'Tracking ' + br.upstream : 'No upstream \u00B7 local branch') + ' \u00B7 HEAD ' + (br.head ? String(br.head).slice(0, 7) : '\u2014')));
  if (br.isRepo === false) {
    return [head, h('div', { class: 'side-body' }, well, calm('Not a git repository', 'Open a folder that is a git repository to stage and commit.'))];
  }
  const conflicts = files.filter((f) => f.conflict);
  const staged = files.filter((f) => f.index && !f.conflict);
  const changes = files.filter((f) => f.work && !f.conflict);
  const stagedN = staged.length;
  const hint = h('p', { class: 'muted commit-hint', id: 'commit-hint', 'aria-live': 'polite' });
  const btn = h('button', { class: 'btn btn-primary', 'data-fk': 'commit', onClick: commit }, I('check', 16), stagedN ? 'Commit ' + plural(stagedN, 'file') : 'Commit');
  const sync = () => {
    const reason = commitReason();
    hint.textContent = reason || (off ? '' : 'Commits to ' + (br.branch || 'HEAD') + ' locally. Nothing is pushed.');
    btn.disabled = !!reason || off || S.gitBusy;
  };
  const msg = h('textarea', {
    rows: 3, id: 'commit-msg', 'data-fk': 'msg', placeholder: 'Describe the change', disabled: off, 'aria-describedby': 'commit-keys commit-hint',
    onInput: (ev) => { S.commitMsg = ev.target.value; sync(); },
    onKeydown: (ev) => { if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); commit(); } },
  });
  msg.value = S.commitMsg;
  sync();
  const row = (f, where) => {
    const name = f.path.split('/').pop();
    const folder = f.path.includes('/') ? f.path.slice(0, f.path.lastIndexOf('/')) : '';
    const letter = gitLetter(f);
    const word = f.conflict ? 'Conflict' : gitWord(letter);
    const opensFile = f.conflict || letter === 'U' || letter === 'A';
    const verb = where === 'staged' ? 'Unstage' : f.conflict ? 'Mark resolved' : 'Stage';
    // The row is named by what it shows, the badge (an icon) aside, and
    // then the status word its letter stands for.
    return h('li', { class: 'git-row' },
      h('button', {
        class: 'git-open' + (f.conflict ? ' conflict' : ''), 'data-fk': 'open:' + (where === 'staged') + ':' + f.path,
        title: word + ' \u00B7 ' + f.path + (opensFile ? ' \u00B7 open file' : ' \u00B7 open diff'),
        onClick: () => (opensFile ? openFile(f.path, { pinned: true }) : openWorkingDiff(f.path)),
      }, typeBadge(name), h('span', { class: 'ellipsis' }, name), ' ', h('span', { class: 'muted ellipsis small' }, folder), ' ',
      f.conflict ? h('span', { class: 'git-l git-C' }, 'Conflict') : h('span', { class: 'git-l git-' + letter }, letter),
      f.conflict || word === letter ? null : h('span', { class: 'sr-only' }, ', ' + word)),
      h('button', {
        class: 'icon-btn icon-btn-sm', 'data-fk': verb + ':' + f.path, 'aria-label': verb + ' ' + f.path, disabled: off || S.gitBusy,
        onClick: () => gitAction(where === 'staged' ? 'unstage' : 'stage', { paths: [f.path] }),
      }, I(where === 'staged' ? 'min' : f.conflict ? 'check' : 'plus', 15)));
  };
  const section = (title, list, where, tool) => h('div', { class: 'git-sec' },
    h('p', { class: 'git-sec-head' }, h('span', { class: 't-kicker' }, title + ' \u00B7 ' + list.length), h('span', { class: 'grow' }), tool),
    h('ul', null, list.map((f) => row(f, where))));
  const allBtn = (label, fk, kind) => h('button', {
    class: 'btn btn-ghost btn-xs', 'data-fk': fk, disabled: off || S.gitBusy, title: off ? gate(S).reason : null,
    onClick: () => gitAction(kind, { all: true }),
  }, label);
  const recent = S.lastCommit && Date.now() - S.lastCommit.at < 60000;
  return [head, h('div', { class: 'side-body' }, well,
    h('div', { class: 'commit-box' },
      h('label', { for: 'commit-msg', class: 'field-label' }, 'Commit message'), msg,
      h('p', { class: 'muted small', id: 'commit-keys' }, keyText(PLATFORM, 'Enter') + ' to commit'),
      btn, hint, off ? h('p', { class: 'paused' }, gate(S).reason) : null,
      recent ? h('p', { class: 'muted' }, 'Committed ' + String(S.lastCommit.hash || '').slice(0, 7) + ' \u00B7 ' + S.lastCommit.subject) : null),
    conflicts.length ? section('Conflicts', conflicts, 'conflict') : null,
    stagedN ? section('Staged', staged, 'staged', allBtn('Unstage all', 'unstage-all', 'unstage')) : null,
    changes.length ? section('Changes', changes, 'changes', allBtn('Stage all', 'stage-all', 'stage')) : null,
    !changes.length && !conflicts.length
      ? (stagedN ? calm('Everything is staged', 'Write a message and commit.') : calm('Working tree clean', 'No uncommitted changes.')) : null,
    S.log.length ? h('div', { class: 'git-sec' }, h('p', { class: 't-kicker' }, 'Recent commits'),
      h('ul', { class: 'git-log' }, S.log.slice(0, 12).map((c) => h('li', null, I('commit', 14),
        h('span', { class: 'ellipsis' }, c.subject), h('span', { class: 'muted small' }, String(c.hash || '').slice(0, 7) + ' \u00B7 ' + (c.author || '') + ' \u00B7 ', ageSpan(c.date, { cls: '' })))))) : null)];
}

function afterGitRender() {
  const key = S.gitFk || (R.side.contains(document.activeElement) ? document.activeElement.getAttribute('data-fk') : null);
  if (!key || S.gitBusy) return;
  const same = R.side.querySelector('[data-fk="' + CSS.escape(key) + '"]');
  if (same && !same.disabled) { same.focus(); return; }
  const first = R.side.querySelector('.git-row .icon-btn:not([disabled])') || R.side.querySelector('[data-fk="msg"]');
  if (first) first.focus();
}

function renderPlans() {
  const plans = [...S.plans].sort((a, b) => String(b.createdAt || '').localeCompare(String(a.createdAt || '')));
  return [sideHead('Plans'), h('div', { class: 'side-body' }, plans.length
    ? h('ul', { class: 'plan-list' }, plans.map((p) => {
      const st = CR.planState(p);
      const steps = p.steps || [];
      return h('li', null, h('button', { class: 'card plan-item', 'data-fk': 'plans:' + p.id, onClick: () => CR.openPlanDiff(p) },
        h('span', { class: 'pill pill-' + st.tone }, I(st.icon, 13), st.label), h('strong', null, p.title || p.id),
        h('span', { class: 'muted small' }, steps.filter((s) => s.status === 'completed').length + ' of ' + steps.length + ' steps done \u00B7 ', ageSpan(p.createdAt, { cls: '' }))));
    }))
    : h('div', { class: 'calm' }, S.connected ? torvex('idle', 112) : null, h('h3', { class: 't-section' }, 'No plans yet'),
      h('p', { class: 'muted' }, 'When an agent proposes a multi-step change, its plan and diffs land here for review.')))];
}

function renderSide() {
  if (S.view === 'issues') {
    renderIssues(R.side);
    return;
  }
  if (S.view === 'agents') {
    renderAgents();
    return;
  }
  keepFocus(R.side, () => {
    let parts;
    if (S.view === 'explorer') parts = renderExplorer();
    else if (S.view === 'search') parts = renderSearch();
    else if (S.view === 'git') parts = renderGit();
    else if (S.view === 'plans') parts = renderPlans();
    else parts = [sideHead('Issues'), h('div', { class: 'side-body' }, calm('Issues', 'Nothing to show yet.'))];
    R.agents = null;
    mount(R.side, parts);
  });
  if (S.view === 'git') afterGitRender();
  if (S.view === 'search' && (document.activeElement === document.body || !document.activeElement)) {
    const box = R.side.querySelector('[data-fk="search:q"]');
    if (box && !S.search.busy) {
      box.focus();
      box.setSelectionRange(box.value.length, box.value.length);
    }
  }
}

// ---------------------------------------------------------------- side views: Agents and the conversation

const CANNED_OPENING = 'Torvex IDE received your message: ';

function notModelChip(source) {
  if (source === 'echo') return h('span', { class: 'chip chip-canned' }, I('flask', 12), 'Canned reply \u00B7 not AI');
  if (source === 'simulated') return h('span', { class: 'chip chip-canned' }, I('flask', 12), 'Scripted reply \u00B7 not AI');
  return null;
}

function messageSource(m) {
  if (m.source) return m.source;
  if (m.role === 'assistant' && String(m.content || '').startsWith(CANNED_OPENING)) return 'echo';
  return '';
}

function toolIcon(text) {
  if (text.includes('outside the workspace')) return 'shield';
  if (/^(Read|Couldn't read)/.test(text)) return 'eye';
  if (/^(Listed|Couldn't list)/.test(text)) return 'folder';
  if (/^(Searched|Couldn't search)/.test(text)) return 'search';
  if (/^(Edited|Didn't edit|Wrote|Didn't write|Changed \d|Didn't change|Didn't propose)/.test(text)) return 'file';
  if (text.startsWith('Committed ')) return 'commit';
  if (text.startsWith('Checks failed')) return 'octagon';
  if (text.startsWith('Ran checks')) return 'checkc';
  if (text.startsWith("Didn't run checks")) return 'flask';
  return 'term';
}

// withCode shows each span in backticks as code; the rest stays text.
function withCode(text) {
  return String(text).split(/(`[^`]*`)/).map((part) => (/^`[^`]*`$/.test(part) ? h('code', null, part.slice(1, -1)) : part));
}

const STALE_LINE = /^Didn't edit `([^`]+)` · the file changed after it was proposed/;

function toolLine(m) {
  const text = String(m.content || '');
  let tone = '';
  if (text.startsWith('Ran checks')) tone = ' tool-ok';
  else if (text.startsWith('Checks failed')) tone = ' tool-fail';
  else if (/^(Didn't|Couldn't)/.test(text)) tone = ' tool-muted';
  const stale = STALE_LINE.exec(text);
  return h('div', { class: 'tool-line' + tone, tabindex: -1, 'data-fk': 'msg:' + m.id },
    I(toolIcon(text), 14), h('span', { class: 'tool-text' }, withCode(text)),
    stale ? h('button', { class: 'btn btn-ghost btn-xs', 'data-fk': 'fresh:' + m.id, onClick: () => askFreshEdit(stale[1], null) }, 'Ask for a fresh edit') : null);
}

// author names who wrote a message for assistive technology; sighted
// people tell the two apart by side and fill.
function author(role) {
  const bot = S.bots.find((b) => b.id === S.botId);
  return h('span', { class: 'sr-only' }, role === 'user' ? 'You said: ' : ((bot && bot.name) || 'Agent') + ' (AI agent) said: ');
}

function bubble(m) {
  if (m.role === 'tool') return toolLine(m);
  if (m.role === 'user') return h('div', { class: 'msg msg-user' }, author('user'), h('p', { class: 'msg-text' }, m.content || ''));
  return h('div', { class: 'msg msg-bot' }, author('assistant'), notModelChip(messageSource(m)), h('p', { class: 'msg-text' }, m.content || ''),
    m.stopped ? h('span', { class: 'chip chip-stopped' }, 'Stopped \u00B7 partial reply') : null);
}

function elapsed(since) {
  const s = Math.max(0, Math.floor((Date.now() - since) / 1000));
  return s < 60 ? s + 's' : Math.floor(s / 60) + 'm ' + (s % 60) + 's';
}

let ticker = null;
function startTicker() {
  if (ticker) return;
  ticker = setInterval(() => {
    for (const el of document.querySelectorAll('.working-time[data-since]')) el.textContent = elapsed(Number(el.dataset.since));
  }, 1000);
}

function streamBubble() {
  const chip = h('span', { class: 'stream-chip' });
  const text = h('p', { class: 'msg-text' });
  const el = h('div', { class: 'msg msg-bot msg-stream' }, author('assistant'), chip, text);
  el.update = () => {
    const source = S.streamProvider === 'echo' ? 'echo' : S.model && S.model.simulated ? 'simulated' : '';
    if (chip.dataset.source !== source) {
      chip.dataset.source = source;
      mount(chip, notModelChip(source));
    }
    mount(text, S.streaming);
    el.dataset.chunks = String(S.chunks);
  };
  el.update();
  return el;
}

function workingRow(bot) {
  startTicker();
  const since = S.runStart[bot.id] || Date.now();
  return h('div', { class: 'working' }, torvex('working', 20, { live: true }),
    h('span', null, (bot.name || 'Agent') + ' is working\u2026'),
    h('span', { class: 'working-time muted', 'data-since': String(since) }, elapsed(since)));
}

function resendLast() {
  const last = [...S.msgs].reverse().find((m) => m.role === 'user');
  if (last) sendChat(last.content);
  else emit('chat');
}

// reconcile updates a keyed list in place: nodes that stay never move, so a
// focused one keeps focus.
function reconcile(list, items) {
  const want = new Set(items.map((it) => it.key));
  for (const child of Array.from(list.children)) if (!want.has(child.dataset.key)) child.remove();
  let prev = null;
  for (const it of items) {
    let node = Array.from(list.children).find((c) => c.dataset.key === it.key);
    if (node) {
      if (node.update) node.update();
    } else {
      node = it.build();
      node.dataset.key = it.key;
    }
    const next = prev ? prev.nextSibling : list.firstChild;
    if (node !== next) list.insertBefore(node, next);
    prev = node;
  }
  while (prev && prev.nextSibling) prev.nextSibling.remove();
}

// patch rebuilds a small region only when its signature changed, and puts
// focus back on the control with the same focus key.
function patch(region, sig, build) {
  if (region.dataset.sig === sig) return;
  region.dataset.sig = sig;
  const a = document.activeElement;
  const fk = a && region.contains(a) ? a.getAttribute('data-fk') : null;
  mount(region, build());
  if (fk) {
    const again = region.querySelector('[data-fk="' + CSS.escape(fk) + '"]');
    if (again && !again.disabled) again.focus();
  }
}

function chooseBot(id) {
  S.botId = id;
  S.threadId = null;
  S.msgs = [];
  S.streaming = '';
  renderSide();
  loadThreads().catch(() => {});
  loadTree().catch(() => {});
}

function buildAgents() {
  const bot = S.bots.find((b) => b.id === S.botId);
  const text = h('textarea', {
    class: 'composer-text', rows: 3, 'data-fk': 'chat:msg', 'aria-label': 'Message',
    onInput: (ev) => { S.draft = ev.target.value; },
    onKeydown: (ev) => {
      if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); sendFromComposer(); return; }
      if (ev.key === 'Escape' && S.botId && S.running.has(S.botId)) { ev.preventDefault(); ev.stopPropagation(); stopTurn(S.botId); }
    },
    onFocus: () => document.body.classList.add('composing'),
  });
  text.value = S.draft;
  const composer = h('div', { class: 'composer' });
  const notice = h('div', { class: 'composer-notice' });
  const actions = h('div', { class: 'composer-acts' });
  const paused = h('div', { class: 'composer-paused' });
  composer.append(notice, text, actions, paused);
  composer.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Tab' || ev.shiftKey) return;
    const ctl = Array.from(composer.querySelectorAll('button, textarea')).filter((n) => !n.disabled && n.getClientRects().length);
    if (ctl.length && document.activeElement === ctl[ctl.length - 1]) document.body.classList.remove('composing');
  });
  composer.addEventListener('focusout', () => {
    setTimeout(() => { if (!composer.contains(document.activeElement)) document.body.classList.remove('composing'); }, 300);
  });
  const bots = h('div', { class: 'bots', role: 'group', 'aria-label': 'Agents' });
  const logEl = h('div', { class: 'convo', role: 'log', 'aria-label': 'Conversation', tabindex: -1 });
  const root = h('div', { class: 'agents' }, sideHead('Agents'), bots, logEl, composer);
  R.agents = { botId: S.botId, root, bots, log: logEl, text, notice, actions, paused, threadId: S.threadId };
  text.placeholder = 'Ask ' + ((bot && bot.name) || 'an agent') + ' to inspect, plan or edit\u2026 (' + keyText(PLATFORM, 'Enter') + ' to send)';
  mount(R.side, root);
}

function sendFromComposer() {
  const A = R.agents;
  if (!A) return;
  const value = A.text.value;
  if (!value.trim()) return;
  A.text.value = '';
  S.draft = '';
  sendChat(value);
}

export async function stopTurn(botId) {
  if (!S.threadId || S.stopping.has(botId)) return;
  S.stopping.add(botId);
  emit('chat');
  try {
    await api('/api/threads/' + encodeURIComponent(S.threadId) + '/stop', { method: 'POST' });
  } catch (err) {
    S.stopping.delete(botId);
    emit('chat');
    toast('Couldn\'t stop: ' + err.message, 'warn');
  }
}

function waitItems() {
  const st = checkStats();
  return S.waits.filter((w) => w.threadId === S.threadId && (w.edit || w.changeSet || w.tool === 'run_checks')).map((w) => {
    const risk = Object.prototype.hasOwnProperty.call(S.risk, w.requestId) ? S.risk[w.requestId] || '' : '-';
    return {
      key: 'wait:' + w.requestId + ':' + S.connected + ':' + risk + ':' + st.passed + '/' + st.total,
      build: () => reviewCard(w, { inline: true }),
    };
  });
}

function renderAgents() {
  const fresh = !R.agents || R.agents.botId !== S.botId || !R.side.contains(R.agents.root);
  if (fresh) {
    const a = document.activeElement;
    const hadFocus = a && R.side.contains(a);
    const fk = hadFocus ? a.getAttribute('data-fk') : null;
    buildAgents();
    if (hadFocus) {
      const again = fk && R.side.querySelector('[data-fk="' + CSS.escape(fk) + '"]');
      (again || R.agents.text).focus();
    }
  }
  const A = R.agents;
  if (A.threadId !== S.threadId) {
    A.threadId = S.threadId;
    A.log.replaceChildren();
  }
  const bot = S.bots.find((b) => b.id === S.botId);
  const running = !!(S.botId && S.running.has(S.botId));
  patch(A.bots, JSON.stringify(S.bots.map((b) => [b.id, b.id === S.botId, S.running.has(b.id), botModel(b), b.approvalMode, b.name])), () =>
    S.bots.map((b) => {
      const on = b.id === S.botId;
      const run = S.running.has(b.id);
      return h('button', { class: 'bot' + (on ? ' on' : ''), 'data-fk': 'bot:' + b.id, 'aria-pressed': on, onClick: () => chooseBot(b.id) },
        h('span', { class: 'bot-row' }, h('span', { class: 'avatar avatar-sm avatar-agent' }, initials(b.name), run ? h('span', { class: 'run-dot' }) : null),
          h('span', { class: 'ellipsis bot-name' }, b.name)),
        h('span', { class: 'chip chip-ai' }, 'AI'),
        h('span', { class: 'bot-line muted small ellipsis' }, botModel(b) + ' \u00B7 ' + CR.modeWords(b)),
        run ? h('span', { class: 'pill pill-info' }, 'Running') : h('span', { class: 'pill pill-neutral' }, 'Idle'));
    }));
  const items = [];
  if (!S.msgs.length && !S.streaming && !running) {
    items.push({ key: 'calm:' + S.connected + ':' + presence(), build: () => h('div', { class: 'calm' }, S.connected ? torvex('idle', 112) : null,
      h('h3', { class: 't-section' }, 'Start a thread with ' + ((bot && bot.name) || 'your agent')),
      h('p', { class: 'muted' }, 'Every shell command or file write it proposes waits for your approval in the Control Room.')) });
  }
  S.msgs.forEach((m, i) => items.push({ key: 'm:' + (m.id || 'local' + i) + ':' + m.role, build: () => bubble(m) }));
  items.push(...waitItems());
  for (const r of CS.appliedSets()) {
    if (r.threadId === S.threadId && !r.commit) items.push({ key: 'csf:' + r.id + ':' + CS.csSig(r), build: () => CS.csFollow(r, 'thread') });
  }
  if (S.streaming) items.push({ key: 'stream', build: streamBubble });
  // The presence is part of the key, so a change of it mid-turn rebuilds the
  // row with the mascot it now allows (none for off, a still for quiet).
  else if (running && bot) items.push({ key: 'working:' + presence(), build: () => workingRow(bot) });
  const err = S.turnError[S.threadId];
  if (err && !S.streaming) items.push({ key: 'err:' + err.at, build: () => turnErrorCard(S.threadId, resendLast) });
  const last = S.msgs[S.msgs.length - 1];
  if (!running && (S.stopped[S.threadId] || stoppedUnanswered(last)) && !(last && last.stopped)) {
    items.push({ key: 'stopped', build: () => h('p', { class: 'stopped-note muted' }, I('pause', 14), 'Stopped before any reply arrived.') });
  }
  const atEnd = A.log.scrollHeight - A.log.scrollTop - A.log.clientHeight <= 48;
  reconcile(A.log, items);
  A.log.setAttribute('aria-busy', running ? 'true' : 'false');
  if (atEnd) A.log.scrollTop = A.log.scrollHeight;
  patch(A.notice, [S.model && S.model.state, S.model && S.model.kind, S.info && S.info.driver].join('|'), () => cannedNotice());
  const stopping = S.stopping.has(S.botId);
  const off = !gate(S).ok;
  patch(A.actions, [running, stopping, off].join('|'), () => [
    h('span', { class: 'grow' }),
    running ? h('button', {
      class: 'btn', 'data-fk': 'stop', disabled: off || stopping, title: 'Stop (Esc in the message box)',
      'aria-label': stopping ? 'Stopping the reply' : 'Stop the reply (Esc)', onClick: () => stopTurn(S.botId),
    }, I('pause', 16), stopping ? 'Stopping\u2026' : 'Stop') : null,
    h('button', { class: 'btn btn-primary', 'data-fk': 'send', disabled: off, onClick: sendFromComposer }, I('send', 16), 'Send')]);
  patch(A.paused, String(S.connected), () => pausedLine());
}

// onStream lands a delta in the streaming bubble without rebuilding
// anything else.
function onStream() {
  if (S.view === 'agents') renderAgents();
}

export async function sendChat(text) {
  if (!String(text || '').trim() || !S.botId) return;
  if (!gate(S).ok) {
    toast(gate(S).reason, 'warn');
    return;
  }
  const botId = S.botId;
  if (!S.threadId) {
    try {
      const th = await api('/api/bots/' + encodeURIComponent(botId) + '/threads', { method: 'POST', body: { title: 'New thread' } });
      S.threads.push(th);
      S.threadId = th.id;
    } catch (err) {
      toast(err.message, 'warn');
      return;
    }
  }
  S.msgs.push({ role: 'user', content: text, createdAt: new Date().toISOString() });
  emit('chat');
  try {
    await api('/api/bots/' + encodeURIComponent(botId) + '/messages', { method: 'POST', body: { threadId: S.threadId, content: text } });
  } catch (err) {
    toast(err.message, 'warn');
  }
}

export function chooseBotFromPalette(id) {
  if (id !== S.botId) chooseBot(id);
  setView('agents');
}

// ================================================================ end of the side views

// ---------------------------------------------------------------- shared operations of the views



// ---------------------------------------------------------------- the title-bar mascot

export function topTorvexState() {
  return torvexState({
    connected: S.connected, waiting: S.waits.length, working: S.running.size > 0 || checkStats().running,
    doneAt: S.torvex.doneAt, now: Date.now(),
  });
}

function renderBrand() {
  if (!R.brand) return;
  const t = S.torvex;
  const count = S.waits.length;
  if (count > t.waits) {
    t.nudgeAt = Date.now();
    setTimeout(() => emit('torvex'), TORVEX.NUDGE_MS + 20);
  }
  t.waits = count;
  const { state, since } = liveState(topTorvexState());
  // Once the session has ended, waiting reconnects nothing: the label says so.
  const label = sessionEnded() ? 'Torvex: offline, the session ended. Open Today.'
    : torvexLabel(state, { waiting: count, agents: S.running.size, checks: checkStats().running });
  const nudging = t.nudgeAt && Date.now() - t.nudgeAt < TORVEX.NUDGE_MS ? t.nudgeAt : 0;
  const key = [presence(), state, since, count, nudging, label, state === 'done' || state === 'celebrate' ? t.kind : ''].join('|');
  if (R.brand.dataset.key === key && R.brand.firstChild) return;
  R.brand.dataset.key = key;
  const hadFocus = R.brand.contains(document.activeElement);
  const art = torvex(state, 28, { live: true, since, count, nudge: nudging });
  const mark = art
    ? h('button', { class: 'tvxbtn', 'data-fk': 'top:torvex', 'aria-label': label, title: label.replace(/ Open Today\.$/, ''), onClick: () => setPane('today') }, art)
    : h('img', { class: 'brand-mark', src: 'brand/tqx-emblem-128.png', alt: '', width: 24, height: 24 });
  R.brand.classList.toggle('nomark', !art);
  R.brand.dataset.state = state;
  mount(R.brand, mark, h('span', { class: 'wordmark' }, h('span', { class: 'wm-name' }, 'Code Torvex'), h('span', { class: 'wm-by' }, 'by MR\u00B2')));
  if (hadFocus) {
    const target = R.brand.querySelector('button') || R.top.querySelector('[data-fk="top:cmd"]');
    if (target) target.focus();
  }
}

// stoppedUnanswered: the thread's last message is the person's and a stop
// of the thread was recorded after it, so its turn was stopped before any
// reply arrived. Read from the audit log, it holds after a reload too,
// when the stream's "stopped" end is no longer at hand.
function stoppedUnanswered(last) {
  if (!last || last.role !== 'user') return false;
  const at = Date.parse(last.createdAt);
  return S.audit.some((a) => a.threadId === S.threadId && a.action === 'turn.stopped' && Date.parse(a.createdAt) >= at);
}

// ---------------------------------------------------------------- loaders

// A read again (a view opened, the window's focus, a command's end) that
// finds what is shown already redraws nothing, so focus and scrolling stay
// where they are.
export async function loadTree() {
  const res = await api('/api/workspace/tree?botId=' + encodeURIComponent(S.botId || ''));
  const shown = JSON.stringify(S.tree);
  S.tree = orEmpty(res && res.entries).filter((e) => e.path !== '.git' && !String(e.path).startsWith('.git/'));
  if (JSON.stringify(S.tree) !== shown) emit('tree');
}

export async function loadGit() {
  const [status, gitLog] = await Promise.all([api('/api/studio/git/status'), api('/api/studio/git/log')]);
  const shown = JSON.stringify([S.git, S.log]);
  S.git = status || { branch: {}, files: [] };
  S.log = orEmpty(gitLog);
  if (JSON.stringify([S.git, S.log]) !== shown) emit('git', 'tree', 'status');
  ED.refreshGitDiffs().catch(() => {});
  ED.reloadCleanTabs();
  // What git shows may have changed since the last checks run: the checks'
  // answer says whether that run is still about the workspace as it is.
  if (S.checks && S.checks.id && S.checks.done && !S.checks.stale) loadChecks().catch(() => {});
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



export async function loadChecks() {
  S.checks = await api('/api/studio/checks');
  S.problems = problemsOf(S.checks);
  emit('problems', 'checks');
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

// loadAll reloads everything; known.me is an answer of /api/me just read,
// which the start-up hands over instead of asking again.
export async function loadAll(known = {}) {
  const [info, me, bots, waits, plans, applied, checks, audit, turns] = await Promise.all([
    api('/api/studio/info').catch(absent(null)),
    known.me !== undefined ? known.me : api('/api/me'),
    api('/api/bots'),
    api('/api/waits'),
    api('/api/plans'),
    api('/api/studio/plans/applied').catch(absent({})),
    api('/api/studio/checks').catch(absent(null)),
    api('/api/audit?limit=60').catch(() => []),
    api('/api/turns').catch(() => null),
  ]);
  S.info = info;
  S.me = (me && (me.user || me.actor)) || '';
  S.bots = orEmpty(bots);
  S.waits = orEmpty(waits);
  for (const w of S.waits) S.decided[w.requestId] = requestLabel(w);
  S.plans = orEmpty(plans);
  S.applied = applied || {};
  S.checks = checks;
  S.audit = orEmpty(audit);
  if (Array.isArray(turns)) applyTurns(turns);
  if (!S.botId && S.bots.length) S.botId = S.bots[0].id;
  const soft = (p) => p.catch((err) => {
    if (!(err instanceof ApiError && err.status === 404)) console.warn('reload failed:', err);
  });
  await Promise.all([soft(loadTree()), soft(loadGit()), soft(loadThreads()), soft(loadRoutines()), soft(loadPlanFiles()), loadModel(),
    loadJira({ issues: false }), loadHunt(), loadQarvo()]);
  loadFailure = null;
  emit('all');
}

// applyTurns takes the daemon's running turns as what is running: the
// stream tells a turn's start only once, so a window reloaded mid-turn shows
// the agent working, with Stop, and a turn that ended while the stream was
// down no longer shows as running.
function applyTurns(turns) {
  const live = new Set(turns.map((t) => t.botId));
  for (const bot of [...S.running]) {
    if (!live.has(bot)) {
      S.running.delete(bot);
      delete S.runStart[bot];
    }
  }
  for (const t of turns) {
    if (S.running.has(t.botId)) continue;
    S.running.add(t.botId);
    S.runStart[t.botId] = Date.parse(t.startedAt) || Date.now();
  }
}

// ---------------------------------------------------------------- problems of the checks, files of the active plan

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
        S.chunks += 1;
        onStream();
      }
      break;
    case 'turn.completed':
    case 'runtime.error':
      if (bot) {
        S.running.delete(bot);
        delete S.runStart[bot];
        S.stopping.delete(bot);
      }
      if (ev.type === 'runtime.error') {
        log('agent', 'Agent error: ' + (ev.message || ''));
        loadModel();
        S.turnError[ev.threadId] = { text: ev.message || 'The turn failed.', at: Date.now() };
      } else {
        delete S.turnError[ev.threadId];
        if (ev.ok === false && ev.message === 'stopped') S.stopped[ev.threadId] = true;
      }
      loadMessages().catch(ignore);
      // A request the turn still waited on is withdrawn without an event of
      // its own (a stop, a time-out), so the turn's end reloads the waits too.
      soon('turn', () => {
        loadAudit().catch(ignore);
        loadWaits().catch(ignore);
        emit('pane', 'status');
      });
      break;
    case 'plan.created':
    case 'request.opened':
    case 'request.resolved':
      // Nobody decided a request that timed out: its drawer says so.
      if (ev.resolution && ev.resolution.source === 'timeout' && !S.outcomes[ev.resolution.requestId]) {
        S.outcomes[ev.resolution.requestId] = { kind: 'timeout', path: '' };
      }
      soon('requests', () => Promise.all([loadWaits(), loadPlans(), loadAudit()]).catch(ignore));
      break;
    case 'item.completed':
      callEnded(ev);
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
          const passed = c.filter((x) => x.status === 'passed').length;
          CR.announceChecks();
          log('checks', passed + ' of ' + c.length + ' checks passed');
          if (S.checks && S.checks.done && c.length && passed === c.length) celebrate('verified');
          else emit('torvex');
        }
      }).catch(ignore);
      if (ev.summary === 'completed') loadAudit().catch(ignore);
      break;
    case 'agent.file.edited':
      editApplied(ev);
      CS.filesChanged([ev.summary]);
      break;
    case 'agent.edit.outcome':
      editOutcome(ev);
      break;
    case 'agent.changeset.outcome':
      CS.csOutcome(ev.output, ev.message, ev.threadId);
      csFocus(ev.output);
      break;
    case 'studio.model.changed':
      loadModel();
      break;
    case 'studio.settings.changed':
      loadSettings().then(() => emit('all', 'torvex'));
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

// editApplied: an approved edit landed on disk. The window that approved it
// opens the file at its change.
function editApplied(ev) {
  const path = ev.summary || '';
  const id = ev.output || '';
  loadTree().catch(() => {});
  loadGit().catch(() => {});
  ED.reloadOpenFile(path);
  const w = S.editOpen[id];
  if (!w) return;
  delete S.editOpen[id];
  const e = w.edit || {};
  if (S.tabs.some((t) => t.id === 'e:' + id)) ED.closeTab('e:' + id);
  const added = diffRows(e.unified).filter((r) => r.kind === 'add').map((r) => r.new);
  const from = firstChangedLine(e.unified);
  const to = added.length ? added[added.length - 1] : from;
  // A tab of the file with unsaved text keeps that text, which the file
  // on disk no longer matches: the toast says so, and saving it asks.
  const dirty = S.tabs.some((t) => t.id === 'f:' + path && t.dirty);
  openFile(path, { pinned: true, line: from }).then(() => ED.flashLines(path, from, to));
  log('agent', 'Edited ' + path + ' (+' + (e.added || 0) + ' \u2212' + (e.removed || 0) + ') \u00B7 approved by you');
  toast('Edited ' + path + ' \u00B7 approved by you' + (dirty ? ' \u00B7 your unsaved changes in its tab are kept, not in the file' : ''), dirty ? 'warn' : 'ok');
}

// editOutcome: every window records what became of an edit, whoever decided.
function editOutcome(ev) {
  const id = ev.output || '';
  const path = ev.summary || '';
  const kind = ev.message || '';
  S.outcomes[id] = { kind, path };
  const w = S.waitCache[id] || S.editOpen[id] || S.waits.find((x) => x.requestId === id);
  if (kind !== 'approved') delete S.editOpen[id];
  if (kind === 'stale') {
    const tab = S.tabs.find((t) => t.id === 'e:' + id);
    const botId = w ? w.botId : tab ? tab.botId : '';
    const who = S.bots.some((b) => b.id === botId) ? botName(botId) : 'the agent';
    toast(path + ' changed after ' + who + ' proposed this, so nothing was written.', 'warn');
    log('agent', 'Not applied: ' + path + ' changed after it was proposed');
    if (S.decidedHere[id] && w) focusAfterDecision(w, 'stale');
  }
  emit('tabs');
  refreshReview();
}

let stopStream = null;
let streamOpened = false;
// While the start-up waits for the stream's first answer, that answer is
// handed to it instead: the start-up's own reads then serve as the first
// opening's full reload, so nothing is read twice.
let firstAnswer = null;
function onState(ok) {
  const was = S.connected;
  S.connected = ok;
  if (was !== ok) emit('conn');
  else if (!ok) refusalsChanged();
  const handOver = firstAnswer;
  firstAnswer = null;
  if (handOver) handOver();
  else if (ok && (was !== ok || !streamOpened)) loadAll().catch((err) => console.warn('reload failed:', err));
  if (ok) streamOpened = true;
}

// openStream opens the event stream and resolves at its first answer (open
// or refused), or after ms when none comes; a later first opening then
// reloads on its own.
function openStream(ms) {
  if (stopStream) stopStream();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      firstAnswer = null;
      resolve();
    }, ms);
    firstAnswer = () => {
      clearTimeout(timer);
      resolve();
    };
    stopStream = subscribe(onFrame, onState);
  });
}

// ---------------------------------------------------------------- wiring

function wire() {
  watchRefusals(refusalsChanged);
  on('all', () => { renderTop(); renderRail(); renderSurfaceBar(); renderSide(); renderEditorArea(); renderBottom(); renderRoom(); renderStatus(); refreshReview(); });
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
  on('mview', showMview);
  on('save', () => ED.save());
  on('focusterm', () => { setBottom('terminal'); TERM.focusTerm(); });
  on('gotofile', () => openPalette('files'));
  on('reviewplan', () => { CR.openPlanDiff(CR.activePlan()).then(() => ED.focusActive()); });
  on('difflayout', () => ED.flipSideBySide());
  on('newterm', () => { TERM.newSession(); TERM.focusTerm(); });
  on('tabfocus', () => renderBottomTabs());
  for (const e of ['editor', 'cursor', 'status']) on(e, renderStatus);
  // The issues view's waiting card names the pending Jira read once the
  // pending list holds it.
  on('waits', () => { renderTop(); renderRail(); renderSurfaceBar(); renderEditorArea(); renderRoom(); renderStatus(); if (S.view === 'agents' || S.view === 'issues') renderSide(); refreshReview(); if (S.bottomTab === 'checks') renderBottom(); });
  on('plans', () => { renderRail(); renderRoom(); renderEditorArea(); if (S.view === 'plans') renderSide(); });
  on('checks', () => {
    renderBottom();
    renderRoom();
    renderEditorArea();
    renderBrand();
    if (CS.appliedSets().some((r) => r.threadId === S.threadId && !r.commit)) emit('pane', 'side');
  });
  on('problems', () => { renderBottom(); renderStatus(); });
  on('output', () => { if (S.bottomTab === 'output') renderBottom(); });
  on('ailog', () => { if (S.bottomTab === 'ailog') renderBottom(); });
  on('audit', () => { renderRoom(); if (S.view === 'agents') renderSide(); });
  on('pane', () => { renderRoom(); renderBrand(); });
  on('torvex', renderBrand);
  on('model', () => { modelChanged(); refreshPrefs(); emit('pane'); if (S.view === 'agents') renderSide(); });
  on('bottom', () => { renderBottom(); renderSurfaceBar(); });
  on('hunt', () => {
    keepFocus(R.hunt, () => mount(R.hunt, huntBand()), () => R.top.querySelector('[data-fk="top:hunt"]'));
    renderTop();
    relayout();
  });
  on('issues', () => { renderRail(); if (S.view === 'issues') renderSide(); });
  on('reloadfs', () => soon('reloadfs', () => { loadTree().catch(() => {}); loadGit().catch(() => {}); }));
  // The window's return: the workspace may have changed outside meanwhile.
  window.addEventListener('focus', () => emit('reloadfs'));
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') emit('reloadfs'); });
  on('openhunt', openHunt);
  on('stophunt', () => stopHunt('stopped'));
  on('conn', () => { renderConn(); renderTop(); renderSurfaceBar(); renderStatus(); renderEditorArea(); renderBottom(); renderRoom(); renderSide(); refreshReview(); });

  window.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && document.activeElement === document.body && firstRun() && R.empty.querySelector('[data-fk="empty:notnow"]')) {
      ev.preventDefault();
      ED.dismissGreeting();
      return;
    }
    const mod = ev.ctrlKey || ev.metaKey;
    if (!mod) return;
    const k = ev.key.toLowerCase();
    // With Shift a US keyboard reports the backquote key as "~".
    const backquote = ev.code === 'Backquote' || ev.key === '`' || ev.key === '~';
    // A key the window takes is the window's alone: caught here, before the
    // editor or the terminal sees it, so that neither starts a chord of its
    // own with it (the editor's Ctrl+K would swallow the next key, and
    // Ctrl+K Ctrl+C comment out a line).
    const take = (fn) => { ev.preventDefault(); ev.stopPropagation(); fn(); };
    if (k === 'k' && !ev.shiftKey) take(() => openPalette());
    else if (k === 'p' && ev.shiftKey) take(() => openPalette());
    else if (k === 'p') take(() => openPalette('files'));
    else if (k === 'f' && ev.shiftKey) take(() => focusSearch());
    else if (backquote && ev.ctrlKey) {
      take(() => {
        setBottom('terminal');
        if (ev.shiftKey) TERM.newSession();
        setTimeout(() => TERM.focusTerm(), 0);
      });
    }
    else if (k === 's') take(() => emit('save'));
  }, true);
  window.addEventListener('resize', () => emit('layout'));
  new ResizeObserver(() => fitBottomBar()).observe(R.btabs);
}

// ---------------------------------------------------------------- start

// loadFailure is the error of the first full reload until a reload
// succeeds: its panel holds the editor area, whatever else re-renders, so
// that Retry stays there to be pressed.
let loadFailure = null;

function showLoadFailure() {
  const err = loadFailure;
  R.empty.hidden = false;
  keepFocus(R.empty, () => mount(R.empty, h('div', { class: 'calm', role: 'alert' },
    h('h3', { class: 't-section' }, 'Couldn\u2019t load the workspace'),
    h('p', { class: 'muted' }, (err && err.message) || String(err)),
    h('button', { class: 'btn btn-primary', 'data-fk': 'load:retry', onClick: () => {
      loadAll().catch((again) => {
        loadFailure = again;
        renderEditorArea();
      });
    } }, 'Retry'))));
}

// The editor library, taken into use once. The page fetches its files at
// once, beside the font wait and the first reads; its long first run waits
// until the shell has been drawn, so that the workbench shows first.
let editorLib = null;

// drawn resolves once the page has drawn its next frame (at once while it is
// hidden and draws none).
const drawn = () => new Promise((resolve) => {
  if (document.hidden) resolve();
  else requestAnimationFrame(() => setTimeout(resolve, 0));
});

export async function start() {
  // Only the shell waits for the fonts, so that it is measured once.
  const fonts = fontsReady(1500);
  if (!hasToken()) {
    await fonts;
    showSignIn();
    return;
  }
  // The editor library is fetched once a sign-in is under way (a token from
  // the address, storage or the form, or a launch code being traded), never
  // by the sign-in screen itself, which does not use it.
  ED.preloadMonaco();
  let me;
  try {
    me = await api('/api/me');
  } catch (err) {
    await fonts;
    showSignIn(err instanceof ApiError && err.status === 401 ? REFUSED_TOKEN : (err && err.message) || 'Couldn\u2019t reach the Torvex daemon.');
    return;
  }
  S.connected = true;
  CS.loadSets();
  await Promise.all([loadSettings(), fonts]);
  buildShell();
  TERM.attachTerminals(R.termHost);
  editorLib = editorLib || drawn().then(() => ED.loadMonaco(8000));
  const editorReady = editorLib.then((ok) => {
    if (ok) ED.attach(R.host);
    renderEditorArea();
  });
  wire();
  renderConn();
  // The stream opens before the reads, so that they already see everything
  // its frames will not tell.
  await openStream(8000);
  try {
    await loadAll({ me });
  } catch (err) {
    loadFailure = err;
    emit('all');
  }
  TERM.newSession();
  editorReady.then(() => {
    const plan = CR.activePlan();
    if (plan && !firstRun() && new URLSearchParams(location.search).get('open') !== 'none') CR.openPlanDiff(plan).catch(() => {});
    ED.greetFocus(true);
  });
  const head = R.main.querySelector('[data-fk="app:h1"]');
  if (head && document.activeElement === document.body) head.focus({ preventScroll: true });
  window.TQX = { S, ED, TERM, emit, loadAll, setPane, setBottom, setView, gate, PAUSED, toast, openPalette, openReview, runChecks: CR.runChecks, openHunt, stopHunt };
  // Measured from outside (scripts/bench-client.mjs): the start's own end.
  performance.mark('client-started');
}

// A launch link or token pasted into the address of an open page changes
// only the fragment; loading the page anew takes it through the one sign-in
// path, which also removes it from the address.
window.addEventListener('hashchange', () => {
  if (parseFragment(location.hash).strip) location.reload();
});

initToken().then(start);

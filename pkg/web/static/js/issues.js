// The Issues side view: connecting Jira (the sign-in happens in a tab of its
// own at the authorization server), choosing the site, the operator's open
// issues or a search, an issue's details in a drawer, the trust switch for
// read-only Jira tools and disconnecting. Every read may wait for the
// operator's approval in the server; the view then says so.

import { S, emit, toast } from './state.js';
import { api } from './api.js';
import { h, I, mount, ago, ageSpan, initials, trapTab } from './dom.js';
import { gate, statusTone } from './policy.js';
import { openReview } from './controlroom.js';

const WAIT_MS = 700;
const SEARCH_MS = 400;
const PRIORITY = { Highest: '\u21C8', High: '\u2191', Medium: '=', Low: '\u2193', Lowest: '\u21CA' };

let readSeq = 0;
let searchTimer = null;
let drawer = null; // {el, opener, key}
let region = null;

// call is api with the failure's status and message kept.
async function call(path, options) {
  try {
    return await api(path, options);
  } catch (err) {
    const e = new Error((err && err.message) || 'Request failed');
    e.status = err && err.status;
    throw e;
  }
}

function failureOf(err) {
  if (err.status === 403) return { kind: 'declined', msg: 'You declined this Jira read.' };
  if (err.status === 401) return { kind: 'auth', msg: 'Jira asked you to sign in again.' };
  return { kind: 'error', msg: err.message || 'Request failed' };
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

function testData() {
  const site = S.jira.status && S.jira.status.site;
  return !!(site && /\.invalid$/i.test(hostOf(site.url || '')));
}

function testChip() {
  return testData()
    ? h('span', { class: 'chip chip-test', title: 'Synthetic data from the local Code Torvex test server. Not Jira.' }, I('flask', 12), 'Test server data \u00B7 not Jira')
    : null;
}

// ---------------------------------------------------------------- loading

export async function loadJira({ issues = true } = {}) {
  try {
    S.jira.status = await call('/api/studio/jira');
    S.jira.error = null;
  } catch (err) {
    S.jira.status = null;
    S.jira.error = err.message;
    emit('issues');
    return;
  }
  if (S.jira.status.connected) {
    S.jira.connecting = null;
    if (issues) {
      if (S.jira.status.site) loadIssues();
      else loadSites();
    }
  }
  emit('issues');
}

async function guarded(read, store) {
  const seq = ++readSeq;
  S.jira.loading = true;
  S.jira.error = null;
  S.jira.waiting = false;
  emit('issues');
  setTimeout(() => {
    if (seq === readSeq && S.jira.loading) {
      S.jira.waiting = true;
      emit('issues');
    }
  }, WAIT_MS);
  try {
    const res = await read();
    if (seq === readSeq) store(res);
  } catch (err) {
    if (seq === readSeq) {
      if (err.status === 409) {
        if (S.jira.status) S.jira.status = { ...S.jira.status, connected: false };
      } else {
        S.jira.error = failureOf(err);
      }
    }
  } finally {
    if (seq === readSeq) {
      S.jira.loading = false;
      S.jira.waiting = false;
      emit('issues');
    }
  }
}

export function loadIssues() {
  const q = S.jira.q.trim();
  return guarded(() => call('/api/studio/jira/issues' + (q ? '?q=' + encodeURIComponent(q) : '')), (res) => {
    S.jira.issues = (res && res.issues) || [];
    S.jira.mine = !!(res && res.mine);
  });
}

async function loadSites() {
  await guarded(() => call('/api/studio/jira/sites'), (res) => {
    S.jira.sites = (res && res.sites) || [];
    if (res && res.selected && S.jira.status) S.jira.status = { ...S.jira.status, site: res.selected };
  });
  if (S.jira.status && S.jira.status.site && !S.jira.issues && !S.jira.loading) loadIssues();
}

export async function jiraChanged(viewing) {
  const shown = S.jira.status && S.jira.status.site && S.jira.status.site.id;
  await loadJira({ issues: false });
  const st = S.jira.status;
  if (!st) return;
  if (!st.connected) {
    S.jira.issues = null;
    S.jira.sites = null;
    emit('issues');
    return;
  }
  if (!viewing || S.jira.loading) return;
  if (!st.site) {
    if (!S.jira.sites) loadSites();
    return;
  }
  const changed = st.site.id !== shown;
  if (!S.jira.issues || changed) {
    if (changed) S.jira.issues = null;
    loadIssues();
  }
}

// startReads is what opening the view does: the reads may ask the operator,
// so they start only then.
export function startReads() {
  const st = S.jira.status;
  if (st && st.connected && !S.jira.issues && !S.jira.loading && !S.jira.error) {
    if (st.site) loadIssues();
    else loadJira();
  }
}

export function issueCount() {
  const st = S.jira.status;
  return st && st.connected && S.jira.mine && S.jira.issues ? S.jira.issues.length : 0;
}

// ---------------------------------------------------------------- actions

async function connect(trust) {
  // Opened inside the click, so that a pop-up blocker lets it through.
  const tab = window.open('', '_blank');
  S.jira.connecting = { at: Date.now(), url: '', host: '' };
  S.jira.error = null;
  emit('issues');
  try {
    const res = await call('/api/studio/jira/connect', { method: 'POST', body: { trustReadOnly: !!trust } });
    S.jira.connecting = { at: Date.now(), url: res.authUrl, host: res.authHost || '' };
    if (tab) {
      tab.opener = null;
      tab.location.href = res.authUrl;
    }
  } catch (err) {
    if (tab) tab.close();
    S.jira.connecting = null;
    S.jira.error = { kind: 'error', msg: err.message };
  }
  emit('issues');
}

async function chooseSite(site) {
  try {
    S.jira.status = await call('/api/studio/jira/site', { method: 'POST', body: { id: site.id } });
    S.jira.issues = null;
    loadIssues();
  } catch (err) {
    toast(err.message, 'warn');
  }
}

async function setTrust(on) {
  try {
    S.jira.status = await call('/api/studio/jira/trust', { method: 'POST', body: { readOnly: on } });
    toast(on ? 'Read-only Jira tools trusted: search and view without asking' : 'Every Jira read asks first again', 'ok');
  } catch (err) {
    toast(err.message, 'warn');
  }
  emit('issues');
}

async function disconnect() {
  try {
    const res = await call('/api/studio/jira/disconnect', { method: 'POST' });
    toast(res && res.revoked ? 'Jira disconnected and access revoked' : 'Jira disconnected; tokens removed from this machine', 'ok');
  } catch (err) {
    toast(err.message, 'warn');
  }
  S.jira.issues = null;
  S.jira.sites = null;
  S.jira.error = null;
  S.jira.q = '';
  closeIssue();
  await loadJira({ issues: false });
}

function refresh() {
  if (S.jira.status && S.jira.status.site) loadIssues();
  else loadSites();
}

// ---------------------------------------------------------------- pieces

function statusPill(issue) {
  const t = statusTone(issue);
  return h('span', { class: 'pill pill-' + t.tone }, I(t.icon, 13), issue.status || 'No status');
}

function priority(issue) {
  if (!issue.priority) return null;
  return h('span', { class: 'prio', title: 'Priority: ' + issue.priority },
    h('span', { 'aria-hidden': 'true' }, PRIORITY[issue.priority] || '\u2022'), ' ', issue.priority);
}

function avatar(issue) {
  if (!issue.assignee) return h('span', { class: 'avatar avatar-sm avatar-human', title: 'Unassigned', 'aria-label': 'Unassigned', role: 'img' }, I('user', 14));
  return h('span', { class: 'avatar avatar-sm avatar-human', title: 'Assignee: ' + issue.assignee, 'aria-label': 'Assignee: ' + issue.assignee, role: 'img' }, initials(issue.assignee));
}

function waitingCard() {
  const w = (S.waits || []).find((x) => String(x.tool || '').startsWith('mcp:jira/'));
  return h('div', { class: 'card iss-state', role: 'status' },
    h('span', { class: 'pill pill-warning' }, I('hand', 13), 'Waiting for your approval'),
    h('p', null, w ? w.summary : 'Code Torvex is asking before it reads from Jira.'),
    w ? h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'review', onClick: () => openReview(w) }, I('eye', 14), 'Review') : null,
    h('p', { class: 'muted' }, 'To skip this for searches and opening issues, turn on \u201cTrust read-only Jira tools\u201d below.'));
}

function stateCard(error, retry) {
  if (error.kind === 'declined') {
    return h('div', { class: 'card iss-state', role: 'status' }, h('h3', { class: 't-section' }, 'You declined this Jira read'),
      h('p', { class: 'muted' }, 'Code Torvex did not read anything from Jira.'),
      h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'retry', onClick: retry }, 'Ask again'));
  }
  if (error.kind === 'auth') {
    return h('div', { class: 'card iss-state', role: 'status' }, h('h3', { class: 't-section' }, 'Sign in to Jira again'),
      h('p', { class: 'muted' }, 'Your Atlassian sign-in expired or was revoked. Sign in again to keep reading your issues.'),
      h('button', { class: 'btn btn-primary', type: 'button', 'data-fk': 'signin', disabled: !gate(S).ok,
        onClick: () => connect(S.jira.status && S.jira.status.trustReadOnly) }, 'Sign in again'));
  }
  return errorCard(error.msg, retry);
}

function errorCard(msg, retry) {
  return h('div', { class: 'card iss-state', role: 'alert' }, h('h3', { class: 't-section' }, 'Couldn\'t load issues'),
    h('p', { class: 'muted' }, msg), h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'retry', onClick: retry }, 'Try again'));
}

function placeholder(rows) {
  return h('div', { class: 'iss-skel', 'aria-hidden': 'true' }, Array.from({ length: rows }, () => h('span', { class: 'skel' })));
}

function newTab(href, label, sr) {
  return h('a', { href, target: '_blank', rel: 'noopener noreferrer', 'data-fk': 'reopen' }, label, h('span', { class: 'sr-only' }, sr));
}

function connectCard() {
  const c = S.jira.connecting;
  if (c) {
    return h('div', { class: 'card iss-connect', role: 'status' },
      h('span', { class: 'pill pill-info' }, I('clock', 13), 'Finish signing in'),
      h('h3', { class: 't-section' }, c.url ? 'Continue at ' + (c.host || 'Atlassian') : 'Opening Atlassian sign-in\u2026'),
      h('p', { class: 'muted' }, 'Sign in and approve access in the tab that opened. This rail updates by itself when you come back.'),
      c.url ? newTab(c.url, 'Open the sign-in tab again', ' (opens in a new tab)') : null,
      h('button', { class: 'btn btn-sm', type: 'button', 'data-fk': 'cancel', onClick: () => { S.jira.connecting = null; emit('issues'); } }, 'Cancel'));
  }
  const st = S.jira.status || {};
  const box = h('input', { type: 'checkbox', id: 'iss-trust-new', 'aria-describedby': 'iss-trust-new-help', 'data-fk': 'trust' });
  const err = S.jira.error && typeof S.jira.error === 'object' ? S.jira.error : null;
  return h('div', { class: 'card iss-connect' },
    I('ticket', 20),
    h('h3', { class: 't-section' }, 'Connect Jira'),
    h('p', null, 'See your Jira issues next to your code. Code Torvex connects through Atlassian\u2019s own MCP connector, and you sign in at Atlassian.'),
    h('p', null, h('strong', null, 'What it reads: '), 'issue keys, summaries, status, priority, assignee, and the descriptions you open. Only what your Jira account can already see.'),
    h('p', null, h('strong', null, 'What it keeps: '), 'an access token on this machine only. No password and no API token. Disconnect revokes it.'),
    h('p', null, h('strong', null, 'What it asks: '), 'every Jira read waits for your approval unless you trust read-only tools.'),
    h('label', { class: 'iss-check' }, box, ' Trust read-only Jira tools'),
    h('p', { id: 'iss-trust-new-help', class: 'muted' }, 'Search and open issues without asking. You can change this later.'),
    err ? h('p', { class: 'iss-err', role: 'alert' }, I('alert', 14), err.msg) : null,
    h('button', { class: 'btn btn-primary', type: 'button', 'data-fk': 'connect', disabled: st.enabled === false || !gate(S).ok,
      onClick: () => connect(box.checked) }, 'Connect Jira'),
    h('p', { class: 'muted' }, 'Connects to ' + (st.server || '') + '.'));
}

function rowsKeys(ev) {
  if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
  const rows = Array.from(ev.currentTarget.querySelectorAll('.iss-row'));
  const at = rows.indexOf(document.activeElement);
  if (at < 0) return;
  ev.preventDefault();
  const next = rows[Math.max(0, Math.min(rows.length - 1, at + (ev.key === 'ArrowDown' ? 1 : -1)))];
  next.focus();
}

function issueList(siteName) {
  const j = S.jira;
  if (j.waiting) return waitingCard();
  if (j.error && typeof j.error === 'object') return stateCard(j.error, () => loadIssues());
  if (!j.issues) return placeholder(3);
  if (!j.issues.length) {
    return j.mine
      ? h('div', { class: 'calm' }, h('h3', { class: 't-section' }, 'No open issues assigned to you'), h('p', { class: 'muted' }, 'Nothing open for you on ' + siteName + '.'))
      : h('div', { class: 'calm' }, h('h3', { class: 't-section' }, 'No issues match'), h('p', { class: 'muted' }, 'Nothing on ' + siteName + ' matches \u201c' + j.q + '\u201d.'));
  }
  const list = h('ul', { class: 'iss-list', 'aria-busy': j.loading, onKeydown: rowsKeys }, j.issues.map((it) => {
    const name = it.key + ': ' + it.summary + '. ' + (it.status || 'No status') + (it.priority ? ', priority ' + it.priority : '') +
      (it.assignee ? ', assigned to ' + it.assignee : ', unassigned');
    return h('li', null, h('button', { class: 'iss-row', type: 'button', 'data-fk': 'i:' + it.key, 'aria-label': name,
      onClick: (ev) => openIssue(it.key, ev.currentTarget) },
    h('span', { class: 'iss-top' }, h('code', null, it.key), avatar(it)),
    h('span', { class: 'iss-sum ellipsis', title: it.summary }, it.summary),
    h('span', { class: 'iss-meta' }, statusPill(it), priority(it), ageSpan(it.updated))));
  }));
  return list;
}

function sitePicker() {
  const j = S.jira;
  if (j.waiting) return waitingCard();
  if (j.error && typeof j.error === 'object') return stateCard(j.error, () => loadSites());
  if (!j.sites) {
    return j.loading ? placeholder(2) : h('div', { class: 'card' }, h('p', null, 'Pick which Jira site to read.'),
      h('button', { class: 'btn btn-primary', type: 'button', 'data-fk': 'sites', onClick: () => loadSites() }, 'Show my sites'));
  }
  if (!j.sites.length) return h('div', { class: 'calm' }, h('h3', { class: 't-section' }, 'No Jira sites'), h('p', { class: 'muted' }, 'This Atlassian account has no Jira site Code Torvex can read.'));
  return h('div', { class: 'iss-sites', role: 'group', 'aria-label': 'Choose a Jira site' }, j.sites.map((s) =>
    h('button', { class: 'btn iss-site', type: 'button', 'data-fk': 'site:' + s.id, onClick: () => chooseSite(s) },
      I('ticket', 14), h('strong', null, s.name), ' ', h('span', { class: 'muted' }, hostOf(s.url || '')))));
}

function footer(st) {
  const box = h('input', { type: 'checkbox', id: 'iss-trust', checked: !!st.trustReadOnly, 'aria-describedby': 'iss-trust-help', 'data-fk': 'trust',
    onChange: (ev) => setTrust(ev.currentTarget.checked) });
  return h('div', { class: 'iss-foot' },
    h('h3', { class: 't-kicker' }, 'Connection'),
    h('label', { class: 'iss-check' }, box, ' Trust read-only Jira tools'),
    h('p', { id: 'iss-trust-help', class: 'muted' }, 'Search and open issues without asking each time. Anything that could change Jira still asks.'),
    h('p', { class: 'muted' }, st.connectedAt ? ageSpan(st.connectedAt, { cls: '', pre: 'Connected ' }) : 'Connected', ' ',
      h('button', { class: 'btn btn-sm btn-ghost', type: 'button', 'data-fk': 'disconnect', onClick: () => disconnect() }, I('unplug', 14), 'Disconnect')));
}

function body() {
  const j = S.jira;
  const st = j.status;
  if (!st) {
    return typeof j.error === 'string' ? errorCard(j.error, () => loadJira()) : placeholder(3);
  }
  if (!st.connected) return connectCard();
  const site = st.site;
  const siteName = (site && site.name) || 'your site';
  const search = site ? h('input', {
    type: 'search', class: 'iss-q', placeholder: 'Search issues', 'aria-label': 'Search Jira issues', 'data-fk': 'q', value: j.q,
    onInput: (ev) => {
      S.jira.q = ev.currentTarget.value;
      clearTimeout(searchTimer);
      searchTimer = setTimeout(loadIssues, SEARCH_MS);
    },
    onKeydown: (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        clearTimeout(searchTimer);
        loadIssues();
      } else if (ev.key === 'Escape' && S.jira.q) {
        ev.preventDefault();
        clearTimeout(searchTimer);
        S.jira.q = '';
        ev.currentTarget.value = '';
        loadIssues();
      }
    },
  }) : null;
  return [
    h('div', { class: 'iss-site-row' }, I('ticket', 16),
      h('div', null, h('strong', { title: (site && site.name) || 'Choose a site' }, (site && site.name) || 'Choose a Jira site'),
        h('p', { class: 'muted' }, (site ? hostOf(site.url || '') : st.server || '') + ' \u00B7 via MCP')), testChip()),
    site ? [search,
      h('h3', { class: 't-kicker', 'aria-live': 'polite' }, (j.mine ? 'My open issues' : 'Results') + (j.issues ? ' \u00B7 ' + j.issues.length : '')),
      issueList(siteName)] : sitePicker(),
    footer(st),
  ];
}

// renderIssues draws the view into the side region, focus going back to the
// control with the same key, else to the first row, field or button.
export function renderIssues(el) {
  region = el;
  const active = document.activeElement;
  const fk = active && el.contains(active) && active.dataset ? active.dataset.fk : null;
  const connected = !!(S.jira.status && S.jira.status.connected);
  mount(el, h('div', { class: 'side-head iss-head' }, h('h2', { class: 't-kicker' }, 'Issues'),
    connected ? h('button', { class: 'icon-btn icon-btn-sm', type: 'button', 'data-fk': 'refresh', 'aria-label': 'Refresh issues', title: 'Refresh',
      disabled: S.jira.loading, onClick: refresh }, I('refresh', 16)) : null),
  h('div', { class: 'side-body iss-body' }, body()));
  if (!fk || (document.activeElement && el.contains(document.activeElement))) return;
  const usable = (n) => n && !n.disabled && n.getClientRects().length > 0;
  const same = el.querySelector('[data-fk="' + CSS.escape(fk) + '"]');
  const next = usable(same) ? same : Array.from(el.querySelectorAll('.iss-row, .iss-q, button')).find(usable);
  if (next) next.focus({ preventScroll: true });
  // The search field is drawn anew while reads start and end; typing goes on
  // at its end.
  if (next && next.type === 'search') next.setSelectionRange(next.value.length, next.value.length);
}

// ---------------------------------------------------------------- drawer

async function openIssue(key, opener) {
  closeIssue();
  const title = h('h3', { id: 'iss-dlg-title', class: 't-title', tabindex: -1 }, key);
  const caption = h('p', { class: 't-kicker' });
  const inner = h('div', { class: 'iss-dbody' }, placeholder(1));
  const card = h('div', { class: 'iss-drawer card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'iss-dlg-title' },
    h('div', { class: 'iss-dhead' }, I('ticket', 16), h('code', null, key), testChip(),
      h('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Close issue', title: 'Close issue', onClick: () => closeIssue() }, I('x', 16))),
    caption, title, inner);
  const scrim = h('div', { class: 'iss-scrim' });
  scrim.addEventListener('click', () => closeIssue());
  const el = h('div', { class: 'iss-layer' }, scrim, card);
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); closeIssue(); return; }
    trapTab(ev, card, 'button, a[href], input, [tabindex]');
  });
  const mine = { el, opener, key };
  drawer = mine;
  document.body.appendChild(el);
  title.focus({ preventScroll: true });
  const slow = setTimeout(() => { if (drawer === mine) mount(inner, waitingCard()); }, WAIT_MS);
  try {
    const it = await call('/api/studio/jira/issues/' + encodeURIComponent(key));
    clearTimeout(slow);
    if (drawer !== mine) return;
    caption.textContent = (it.type || 'Issue') + ' \u00B7 ' + it.key;
    title.textContent = it.summary;
    const created = it.created ? new Date(it.created) : null;
    mount(inner,
      h('p', { class: 'iss-meta' }, statusPill(it), priority(it)),
      h('dl', { class: 'iss-facts' },
        h('dt', null, 'Assignee'), h('dd', null, it.assignee ? [avatar(it), ' ', it.assignee] : 'Unassigned'),
        h('dt', null, 'Reporter'), h('dd', null, it.reporter || '\u2014'),
        h('dt', null, 'Updated'), h('dd', null, ago(it.updated) ? ageSpan(it.updated, { cls: '' }) : '\u2014'),
        h('dt', null, 'Created'), h('dd', null, created && !Number.isNaN(created.getTime()) ? created.toLocaleDateString() : '\u2014')),
      h('h4', { class: 't-kicker' }, 'Description'),
      h('p', { class: 'iss-desc' }, it.description || 'No description.'),
      it.url ? h('a', { href: it.url, target: '_blank', rel: 'noopener noreferrer' }, 'Open in Jira', h('span', { class: 'sr-only' }, ' (' + it.key + ', opens in a new tab)')) : null);
    title.focus({ preventScroll: true });
  } catch (err) {
    clearTimeout(slow);
    if (drawer !== mine) return;
    mount(inner, stateCard(failureOf(err), () => openIssue(key, opener)));
  }
}

export function closeIssue() {
  if (!drawer) return;
  const d = drawer;
  drawer = null;
  if (d.opener && d.opener.isConnected) d.opener.focus({ preventScroll: true });
  else {
    const first = region && region.querySelector('.iss-row');
    if (first) first.focus({ preventScroll: true });
  }
  d.el.remove();
}

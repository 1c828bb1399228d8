// The one shared state record, the in-page bus and small page services.
// A leaf: it imports no other module of the client.

// Every field is declared here, the feature modules' own among them, so that
// the record's shape reads in one place and no module adds to it.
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

  // The workbench's own: the surface the narrow layout shows, the threads
  // whose last turn ended stopped, the bots whose stop was sent, the composer.
  mview: 'side',
  stopped: {},
  stopping: new Set(),
  draft: '',
  // request id -> the risk word of its review, fetched once per request.
  risk: {},
  // The current turn's streamed deltas and the provider of the latest one.
  chunks: 0,
  streamProvider: '',
  // When the event stream went down (ISO time), while it is down.
  lastLive: null,
  // The daemon refuses the session's token (it was started again): what
  // this window shows is gone there, and waiting brings nothing back.
  ended: false,
  // The Source control view's commit.
  commitMsg: '',
  gitBusy: false,
  gitFk: null,
  lastCommit: null,
  // The model's status, and thread id -> the error that ended its last turn.
  model: null,
  turnError: {},
  // The mascot's moments and the studio's settings (its presence among them).
  torvex: { doneAt: 0, celebrateAt: 0, kind: '', last: {}, greetAt: 0, nudgeAt: 0, waits: 0 },
  settings: {},
  planCollapsed: false,
  // Change sets: request id -> path -> pick, and request id -> the record of
  // an applied set; csOpen stays null (the commit review keeps its dialog in
  // changeset.js).
  csPick: {},
  changeSets: {},
  csOpen: null,
  // The timed auto-approve mode (hunt.js resets to this shape).
  hunt: { on: false, durations: [15, 30, 60, 120], defaultMinutes: 30, batch: null, recap: false },
  // The work-package gateway's snapshot.
  qarvo: { status: { enabled: false, state: 'off' }, packages: [], problem: '' },
  // The issues rail.
  jira: { status: null, issues: null, q: '', loading: false, error: null, waiting: false, sites: null, connecting: null, mine: true },
};

// The operations that modules call back up the import order: the
// workbench's (switching the side view, the pane or the bottom panel,
// opening a file, posting to the agent, reloading what the server holds) and
// the review drawer's, which the change-set review below it opens, refreshes
// and decides through. app fills the record when it loads, before anything
// can call them, so that no module imports app and the modules' imports form
// no circle.
export const ops = {
  setView: null,
  setPane: null,
  setBottom: null,
  openFile: null,
  chooseBotFromPalette: null,
  sendChat: null,
  loadTree: null,
  loadGit: null,
  loadAudit: null,
  openReview: null,
  refreshReview: null,
  decide: null,
  focusRoom: null,
};

// fillOps gives every name its operation; a name missing or unknown
// throws, so that a wiring slip stops the page at load.
export function fillOps(given) {
  for (const name of new Set([...Object.keys(ops), ...Object.keys(given)])) {
    if (!Object.hasOwn(ops, name) || typeof given[name] !== 'function') throw new Error('command ' + name + ': no such command or no operation for it');
  }
  Object.assign(ops, given);
}

// The shell's regions, built once by app; the follow-up focus of a decision
// (controlroom) looks for its places in them.
export const R = {};

// ---------------------------------------------------------------- derived views of S

// botName is the bot's name, else "Agent".
export function botName(id) {
  const bot = S.bots.find((b) => b.id === id);
  return (bot && bot.name) || 'Agent';
}

// planBot is the bot of the plan's thread, else the selected bot.
export function planBot(plan) {
  const th = plan && S.threads.find((t) => t.id === plan.threadId);
  return th ? th.botId : S.botId;
}

// planAuthor names who made a plan: the person who made it through the API
// ("You" for the signed-in operator) when the plan records one, else the bot
// of its thread; planByAgent says which of the two it is.
export const planByAgent = (plan) => !(plan && plan.createdBy);
export function planAuthor(plan) {
  return planByAgent(plan) ? botName(planBot(plan)) : actorName(plan.createdBy);
}

// requestAuthor names who asked for an approval: the person who asked
// through a route ("You" for the signed-in operator) when the request
// records one, else its bot; requestByAgent says which of the two it is.
export const requestByAgent = (w) => !(w && w.requestedBy);
export function requestAuthor(w) {
  return requestByAgent(w) ? botName(w.botId) : actorName(w.requestedBy);
}

// checkStats counts the latest checks run by status.
export function checkStats() {
  const run = S.checks || {};
  const checks = run.checks || [];
  return {
    total: checks.length,
    passed: checks.filter((c) => c.status === 'passed').length,
    failed: checks.filter((c) => c.status === 'failed').length,
    running: checks.some((c) => c.status === 'running' || c.status === 'queued'),
    ran: !!run.id,
    done: !!run.done,
    stale: !!(run.id && run.stale),
  };
}

// workspaceName is the workspace's name, else its root folder's, else fallback.
export function workspaceName(fallback = 'workspace') {
  const info = S.info || {};
  return info.workspace || (info.root ? String(info.root).split(/[\\/]/).filter(Boolean).pop() : '') || fallback;
}

// ---------------------------------------------------------------- the narrow layout

// The narrow layout shows one surface at a time (S.mview).
export const NARROW_Q = '(max-width: 1023px)';

export function isNarrow() {
  return matchMedia(NARROW_Q).matches;
}

// showSurface makes surface the one shown (the surface bar's choice);
// bring does so only in the narrow layout. The shell follows on mview.
export function showSurface(surface) {
  S.mview = surface;
  emit('mview');
}

export function bring(surface) {
  if (isNarrow() && S.mview !== surface) showSurface(surface);
}

// The bus carries names only; what changed is in S. Every event, who emits it
// and who listens (the listeners are wired in app.js unless named):
//
//   all         app (full reload), prefs, studio.settings.changed
//                 -> every region
//   tree        app (loaders)            -> side view when it is the Explorer
//   git         app (loaders, git panel) -> top bar, rail, Source control or
//                 Explorer view, editor area
//   rail        app, controlroom         -> rail, surface bar
//   side        app, changeset           -> side view
//   chat        app (messages, stream)   -> Agents view
//   tabs        editor, app, changeset, controlroom
//                 -> editor area, surface bar, Explorer view; brings the
//                    editor forward when the active tab changed
//   editor, cursor  editor               -> status bar
//   status      app, editor, hunt, qarvo -> status bar
//   waits       controlroom (loaders)    -> top bar, rail, surface bar, editor
//                 area, Control Room, status bar, Agents or Issues view, an
//                 open review, bottom panel on its Checks tab
//   plans       controlroom (loaders, plan actions) -> rail, Control Room, editor area,
//                 Plans view
//   checks      app (loaders), controlroom -> bottom panel, Control Room,
//                 editor area, title-bar mascot
//   problems    app (loaders), editor    -> bottom panel, status bar
//   output      state (log)              -> bottom panel on its Output tab
//   ailog       app (frames)             -> bottom panel on its AI Logs tab
//   audit       controlroom (loaders)    -> Control Room
//   pane        app, controlroom, changeset, hunt, qarvo
//                 -> Control Room, title-bar mascot
//   torvex      app, mascot, prefs       -> title-bar mascot
//   model       model                    -> model picker, preferences, pane,
//                 Agents view
//   bottom      app, editor              -> bottom panel, surface bar
//   sessions    terminal                 -> terminal sessions list
//   hunt        hunt                     -> auto-approve band, top bar, layout
//   issues      issues                   -> rail, Issues view
//   conn        app (stream state)       -> banner and every region with a
//                 gated control (app); the gateway pane (qarvo)
//   layout      app (resize, panels)     -> editor layout, terminal fit
//   mview       state (showSurface, bring: app, controlroom)
//                 -> the page shows S.mview, surface bar, layout
//   reloadfs    hunt, app (view opened, window focus), terminal (command
//                 ended) -> tree and git reloads
//   save        app (keys), palette      -> editor saves the active file
//   newterm     palette                  -> a new terminal session, focused
//   focusterm   editor (empty state)     -> Terminal tab selected, terminal
//                 focused
//   gotofile    editor (empty state)     -> palette in file mode
//   reviewplan  editor (empty state)     -> the active plan's diff opens
//                 (controlroom) and takes focus
//   difflayout  palette                  -> diff editor flips between inline
//                 and side by side
//   tabfocus    editor                   -> bottom panel's tabs
//   openhunt, stophunt  palette          -> the auto-approve mode opens or
//                 stops
//   modal       controlroom (review), hunt (dialog, recap)
//                 -> palette closes (palette), before the dialog opens
//   qarvo       qarvo                    -> nobody (the gateway pane renders
//                 through pane and status)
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
    // In the narrow layout the editor column may be hidden behind another
    // surface, and the surface bar takes the bottom edge: the toast then
    // keeps to the workbench's region, above the bar.
    const main = isNarrow() ? document.querySelector('.main') : null;
    const box = column.getClientRects().length || !main ? column : main;
    const r = box.getBoundingClientRect();
    el.style.left = Math.round(r.left + 12) + 'px';
    el.style.maxWidth = Math.max(0, Math.round(r.width - 24)) + 'px';
    if (main) el.style.bottom = Math.round(window.innerHeight - main.getBoundingClientRect().bottom + 12) + 'px';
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

// The one test of every control that decides or submits something, and the
// small wording helpers shared by the client's surfaces.

// PAUSED is the visible reason beside every control that the gate disables.
export const PAUSED = 'Paused while reconnecting. Nothing was sent.';

// ENDED takes PAUSED's place once the daemon refuses the session's token (it
// was started again): waiting brings nothing back.
export const ENDED = 'The session ended on the daemon. Nothing was sent.';

// gate tells whether a decision or submit control may act now: only while
// the event stream is open, because nothing is ever queued for later.
// It gives {ok, reason}; reason is PAUSED when it may not, ENDED when the
// session has ended (state.ended).
export function gate(state) {
  if (state && state.connected) return { ok: true, reason: '' };
  return { ok: false, reason: state && state.ended ? ENDED : PAUSED };
}

// orEmpty is the list an answer holds, or none when it holds no list.
export const orEmpty = (v) => (Array.isArray(v) ? v : []);

// plural is the count with its word: "1 file", "2 files". many defaults to
// the word with an "s".
export function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : (many || one + 's'));
}

// livePill is the status pill's form for the connection: while the stream is
// down a status is only "Last known" and neutral, never its live colour.
// It gives {tone, label, icon}.
export function livePill(connected, tone, label, icon) {
  if (connected) return { tone, label, icon };
  return { tone: 'neutral', label: 'Last known: ' + label, icon: 'history' };
}

// branchName is what names the checkout: the branch, or the commit only
// when no branch is checked out (git's "(detached)" marker, or none).
export function branchName(branch) {
  const b = branch || {};
  const name = String(b.branch || '');
  return name && name !== '(detached)' ? name : String(b.head || '');
}

// isApple tells whether the platform writes modifiers as symbols.
export function isApple(platform) {
  return /Mac|iPhone|iPad/.test(platform || '');
}

// modKey is the platform's command modifier as a chip label.
export function modKey(platform) {
  return isApple(platform) ? '\u2318' : 'Ctrl';
}

// keyText writes a combination as text: "Ctrl+K", or "⌘K" on Apple
// platforms (where Shift is "⇧").
export function keyText(platform, ...keys) {
  const apple = isApple(platform);
  const names = [modKey(platform), ...keys].map((k) => (k === 'Shift' && apple ? '\u21E7' : k));
  return names.join(apple ? '' : '+');
}

// The issues rail's status tones: by the status name first (blocked, impeded
// or on hold waits on a person), else by the status category.
const STATUS_CATEGORY = { new: ['neutral', 'circle'], indeterminate: ['info', 'clock'], done: ['neutral', 'check'] };
const WAITING_STATUS = /\bblock|imped|on[\s-]?hold/i;

// statusTone gives {tone, icon} for an issue ({status, statusCategory}).
export function statusTone(issue) {
  const it = issue || {};
  if (WAITING_STATUS.test(String(it.status || ''))) return { tone: 'warning', icon: 'hand' };
  const cat = STATUS_CATEGORY[String(it.statusCategory || '').toLowerCase()];
  return cat ? { tone: cat[0], icon: cat[1] } : { tone: 'neutral', icon: 'circle' };
}

// trapStep decides a Tab inside a trap over list (the enabled, tabbable
// controls in order) from the focused control: the index to focus, or -1
// to leave the move to the browser. With none, Tab does nothing (the index
// is null).
export function trapStep(list, active, shift) {
  const n = list.length;
  if (!n) return null;
  const at = list.indexOf(active);
  if (shift) return at <= 0 ? n - 1 : -1;
  return at < 0 || at === n - 1 ? 0 : -1;
}

// ---------------------------------------------------------------- approval requests

const SHELL_TOOLS = new Set(['bash', 'shell', 'run_command']);

// commandOf is the command line a request runs, as the shell gets it: the
// agent's tools label a command with their name ("bash: ls"), which the
// shell never sees.
export function commandOf(w) {
  const cmd = (w && w.command && w.command.command) || '';
  const prefix = ((w && w.tool) || '') + ': ';
  return SHELL_TOOLS.has(w && w.tool) && cmd.startsWith(prefix) ? cmd.slice(prefix.length) : cmd;
}

// listedChecks are the commands a "run_checks" request lists, each on its
// own as the studio runs them, or null when it lists none. The request's
// one command text joins them with " && ", which a shell reads otherwise (a
// check holding "&&" or "||" binds to its neighbours), so that text is
// never split.
export function listedChecks(w) {
  const list = w && w.command && w.command.commands;
  return Array.isArray(list) && list.length ? list.map(String) : null;
}

// checkCommands are the lines a "run_checks" request shows: its listed
// checks, else its command text as one line.
export function checkCommands(w) {
  const c = (w && w.command) || {};
  return listedChecks(w) || (c.command ? [String(c.command)] : []);
}

// runBasis says what a checks run tested: the commit alone when the tree
// was clean ("at <head>"), else the changes over it.
export function runBasis(run) {
  const head = (run && run.head) || '\u2014';
  return run && run.uncommitted ? 'on uncommitted changes over ' + head : 'at ' + head;
}

// toolTitle names a request by what it asks to do, never by the driver's
// own summary alone, so two drivers' requests read alike.
export function toolTitle(w) {
  const tool = (w && w.tool) || '';
  const summary = (w && w.summary) || '';
  if (SHELL_TOOLS.has(tool)) return 'Run a shell command';
  if (tool === 'apply_plan') return 'Apply plan: ' + summary.replace(/^apply plan:\s*/i, '');
  if (tool === 'propose_edit') {
    if (w.edit) return (w.edit.isNew ? 'Create ' : 'Edit ') + (w.edit.path || '');
    return summary || 'Edit a file';
  }
  if (tool === 'propose_change_set') {
    const cs = w.changeSet;
    if (cs) return 'Change ' + ((cs.files || []).length) + ' files: ' + (cs.title || '');
    return summary || 'Change several files';
  }
  if (tool === 'write_file' || tool === 'edit_file') return 'Write a file';
  if (tool === 'read_file') return 'Read a file';
  if (tool === 'run_checks') return 'Run the checks';
  if (!tool) return summary || 'Agent request';
  if (tool.startsWith('mcp:jira/')) return 'Read from Jira';
  return 'Use the ' + tool.replace(/_/g, ' ') + ' tool';
}

// requestLabel is what a decided request was, for the Decisions feed and
// the Output log.
export function requestLabel(w) {
  const tool = (w && w.tool) || '';
  if (tool === 'apply_plan') return w.summary || '';
  if (tool === 'propose_edit' || tool === 'propose_change_set') return toolTitle(w);
  if (tool.startsWith('mcp:jira/')) return w.summary || '';
  // Listed checks joined on one line would read as one shell command.
  const listed = tool === 'run_checks' && listedChecks(w);
  if (listed) return toolTitle(w) + ' \u00B7 ' + plural(listed.length, 'check');
  const cmd = w && w.command && w.command.command;
  return cmd ? toolTitle(w) + ' \u00B7 ' + cmd : toolTitle(w);
}

// riskPill gives [tone, icon, label] for a review's risk word.
export function riskPill(risk) {
  if (risk === 'low') return ['neutral', 'down', 'Low risk'];
  if (risk === 'medium') return ['warning', 'alert', 'Medium risk'];
  if (risk === 'high') return ['danger', 'octagon', 'High risk'];
  return ['neutral', 'dashed', 'Risk not provided'];
}

const HUNK_RE = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

// diffRows reads a unified diff into rows {kind: 'hunk'|'add'|'del'|'ctx',
// old, new, text}; file headers, empty and unknown lines are left out.
export function diffRows(unified) {
  const rows = [];
  let oldN = 0;
  let newN = 0;
  let inHunk = false;
  for (const line of String(unified || '').split('\n')) {
    const m = HUNK_RE.exec(line);
    if (m) {
      oldN = Number(m[1]);
      newN = Number(m[2]);
      inHunk = true;
      rows.push({ kind: 'hunk', old: oldN, new: newN, text: line });
      continue;
    }
    if (!inHunk || line === '') continue;
    const sign = line[0];
    if (sign === '+') rows.push({ kind: 'add', old: null, new: newN++, text: line.slice(1) });
    else if (sign === '-') rows.push({ kind: 'del', old: oldN++, new: null, text: line.slice(1) });
    else if (sign === ' ') rows.push({ kind: 'ctx', old: oldN++, new: newN++, text: line.slice(1) });
  }
  return rows;
}

// firstChangedLine is where an approved edit opens: its first added line,
// else just after the last kept line before the first removal, else 1.
export function firstChangedLine(unified) {
  const rows = diffRows(unified).filter((r) => r.kind !== 'hunk');
  const added = rows.find((r) => r.kind === 'add');
  if (added) return added.new;
  const del = rows.findIndex((r) => r.kind === 'del');
  if (del >= 0) {
    for (let i = del - 1; i >= 0; i--) if (rows[i].new !== null) return rows[i].new + 1;
    return 1;
  }
  return 1;
}

export function changeWords(e) {
  return plural((e && e.added) || 0, 'line') + ' added, ' + plural((e && e.removed) || 0, 'line') + ' removed';
}

// huntWhy explains why the auto-approve mode still asks a person.
export function huntWhy(w) {
  const hunt = w && w.hunt;
  if (!hunt) return '';
  const files = (hunt.files || []).join(', ') + (hunt.files && hunt.files.length && hunt.more ? ' (+' + hunt.more + ')' : '');
  const has = !!(hunt.files && hunt.files.length);
  switch (hunt.category) {
    case 'run_code':
      return 'This runs code the agent wrote in this run' + (has ? ': ' + files : '') + '. Tests and builds run as you. They can use the network and read files in your home folder.';
    case 'build':
      return 'This changes a build or test file' + (has ? ': ' + files : '') + '. Builds and tests run these files as you, so Honey Torvex Mode always asks.';
    case 'undo_full':
      return 'This run has written more than Undo can keep (16 MB)' + (has ? '. This writes ' + files : '') + '. If you approve, Undo can\u2019t restore it.';
    case 'outside':
      return 'This reaches outside this project' + (has ? ': ' + files : '') + '. Honey Torvex Mode only skips approvals inside the project.';
    case 'other':
      return notRoutineWhy(w.tool || '');
    default:
      return '';
  }
}

// notRoutineWhy says, in one short line, why the auto-approve mode left a
// request it does not count as routine to a person.
function notRoutineWhy(tool) {
  if (['write_file', 'search_replace', 'edit_file'].includes(tool)) {
    return 'Honey Torvex Mode skips only edits proposed as a diff it can undo; ' + tool + ' writes the file directly, so it always asks.';
  }
  if (['bash', 'Bash', 'shell', 'run_command'].includes(tool)) {
    return 'Honey Torvex Mode skips only commands it can tell are read-only; it can\u2019t tell for this one, so it asks.';
  }
  if (tool === 'propose_edit' || tool === 'propose_change_set') {
    return 'Honey Torvex Mode couldn\u2019t keep a copy of the file for Undo, so this edit asks.';
  }
  return 'Honey Torvex Mode skips only proposed edits, read-only commands and checks; ' + (tool ? 'the ' + tool + ' tool' : 'this request') + ' always asks.';
}

// The requests whose refusal carries the person's note to the agent: the
// tools' approvals, proposed edits and change sets, the agent program's
// writes and hook, and a plan (its denial posts the note to the agent).
const NOTE_REACHES_AGENT = ['tool_appr_', 'edit_', 'cset_', 'acp_write_', 'req_hook_', 'apply-'];

// notePlaceholder says where a decision's note goes: always into the audit
// entry, and to the agent only where its request can carry it.
export function notePlaceholder(w) {
  const id = String((w && w.requestId) || '');
  return NOTE_REACHES_AGENT.some((p) => id.startsWith(p)) ? 'Optional note for the agent and the audit trail' : 'Optional note for the audit trail';
}

const EDIT_OUTCOME = {
  approved: (p) => 'Approved \u00B7 applied to ' + p,
  denied: (p) => 'Denied \u00B7 ' + p + ' left as it is',
  stale: (p) => 'Not applied \u00B7 ' + p + ' changed after it was proposed',
  timeout: (p) => 'Timed out \u00B7 ' + p + ' left as it is',
  cancelled: (p) => 'Not applied \u00B7 ' + p + ' left as it is',
  failed: (p) => 'Not applied \u00B7 ' + p + ' couldn\'t be written',
};

export const UNKNOWN_OUTCOME = 'Decided in another window, or timed out. Nothing more to do here.';

// outcomeText is what became of a request that is no longer waiting, from
// the outcome recorded for it ({kind, path}) if any.
export function outcomeText(w, outcome) {
  if (!outcome || !outcome.kind) return UNKNOWN_OUTCOME;
  if (w && w.edit) {
    const f = EDIT_OUTCOME[outcome.kind];
    return f ? f(outcome.path || w.edit.path || '') : UNKNOWN_OUTCOME;
  }
  if (outcome.kind === 'approved') return 'Approved';
  if (outcome.kind === 'denied') return 'Denied';
  if (outcome.kind === 'timeout') return 'Timed out \u00B7 nobody decided in time, so nothing was approved';
  return UNKNOWN_OUTCOME;
}

// ---------------------------------------------------------------- the mascot

export const TORVEX = {
  CELEBRATE_MS: 1100,
  DONE_MS: 1200,
  REPEAT_MS: 30000,
  NUDGE_MS: 180,
  LOOP_MS: { idle: 4000, working: 1200 },
  ONESHOT_MS: { celebrate: 1100, greet: 1100, nudge: 180 },
};

export const PRESENCES = ['present', 'quiet', 'off'];

// torvexState: offline beats a person's approval, which beats work.
export function torvexState({ connected, waiting, working, doneAt, now }) {
  if (!connected) return 'offline';
  if (waiting > 0) return 'needs';
  if (working) return 'working';
  if (doneAt && now - doneAt < TORVEX.DONE_MS) return 'done';
  return 'idle';
}

export function mayCelebrate(kind, { last, now, reduced, connected }) {
  if (kind !== 'verified' && kind !== 'applied') return false;
  if (reduced || !connected) return false;
  const at = last && last[kind];
  return !(at && now - at < TORVEX.REPEAT_MS);
}

export function torvexLabel(state, { waiting = 0, agents = 0, checks = false } = {}) {
  let text;
  if (state === 'needs') text = waiting === 1 ? 'Torvex: 1 approval needs you.' : 'Torvex: ' + waiting + ' approvals need you.';
  else if (state === 'working') {
    const parts = [];
    if (agents) parts.push(plural(agents, 'agent') + ' working');
    if (checks) parts.push('checks running');
    text = 'Torvex: ' + parts.join(', ') + '.';
  } else if (state === 'done' || state === 'celebrate') text = 'Torvex: done.';
  else if (state === 'offline') text = 'Torvex: offline, reconnecting.';
  else text = 'Torvex: agents idle.';
  return text + ' Open Today.';
}

// presenceView turns what the mascot would show into what the presence
// allows: nothing when off; stills only when quiet.
export function presenceView(mode, state, { live = false, nudge = false } = {}) {
  if (mode === 'off') return null;
  if (mode === 'quiet') {
    const still = state === 'celebrate' ? 'done' : state === 'greet' ? 'idle' : state;
    return { state: still, live: false, nudge: false, quiet: true };
  }
  return { state, live, nudge, quiet: false };
}

export function mayCelebrateIn(mode) {
  return mode !== 'quiet' && mode !== 'off';
}

// ---------------------------------------------------------------- palette matching

const WORD_START = new Set(['/', '.', '_', '-', ' ']);

// fuzzy matches the query's characters in order, greedily from the left,
// case-insensitively. It gives null for no match, else {score, marks} where
// marks lists the indices of the taken characters.
export function fuzzy(query, text) {
  const q = String(query || '').toLowerCase();
  const s = String(text || '');
  if (!q) return { score: 0, marks: [] };
  const lower = s.toLowerCase();
  let qi = 0;
  let score = 0;
  let prev = -2;
  const marks = [];
  for (let i = 0; i < lower.length && qi < q.length; i++) {
    if (lower[i] !== q[qi]) continue;
    score += i === prev + 1 ? 5 : 1;
    if (i === 0 || WORD_START.has(s[i - 1])) score += 4;
    marks.push(i);
    prev = i;
    qi++;
  }
  if (qi < q.length) return null;
  return { score: score - 0.02 * s.length, marks };
}

// ---------------------------------------------------------------- editor, terminal and Control Room rules

// TERM_TYPE is the terminal's type size, matching the editor's code text.
export const TERM_TYPE = { fontSize: 13, lineHeight: 1.4 };

// tabFocusKey decides what a terminal does with a key event under the
// shared Tab-moves-focus mode: "toggle" (Ctrl+M), "release" (let the
// browser move focus with Tab), "swallow" (ignore the rest of that key) or
// "pass" (the terminal handles it).
export function tabFocusKey(ev, mode) {
  const isToggle = ev.ctrlKey && !ev.shiftKey && !ev.altKey && !ev.metaKey && (ev.key === 'm' || ev.key === 'M');
  const isTab = ev.key === 'Tab' && !ev.ctrlKey && !ev.altKey && !ev.metaKey;
  if (ev.type === 'keydown') {
    if (isToggle) return 'toggle';
    if (mode && isTab) return 'release';
    return 'pass';
  }
  return (mode && isTab) || isToggle ? 'swallow' : 'pass';
}

// identity is how the signed-in person is named: "You" without initials for
// an empty name or one of the "operator" accounts.
export function identity(me) {
  const name = String(me || '').trim();
  if (!name || /^operator/i.test(name)) return { name: 'You', initials: '' };
  const words = name.split(/\s+/).slice(0, 2);
  return { name, initials: words.map((w) => Array.from(w)[0].toUpperCase()).join('') };
}

const APPLY_AUDIT = /^aud_apply-(.+)_\d+$/;
const RESOLVED = /^Approval request (\S+) resolved with (\w+)/;
const NOTE = / \u00B7 Note: ([\s\S]+)$/;

// foldDecisions turns audit entries into one row per human decision, newest
// first: an applied plan is one "Approved" row (its approval request is not
// told twice), any other resolved request "Approved" or "Denied".
export function foldDecisions(audit, { decided = {}, verifiedPlans = [] } = {}) {
  const applied = new Set();
  for (const e of audit || []) {
    const m = e.action === 'plan.applied' ? APPLY_AUDIT.exec(e.id || '') : null;
    if (m) applied.add(m[1]);
  }
  const verified = new Set(verifiedPlans);
  const rows = [];
  for (const e of audit || []) {
    if (e.action === 'plan.applied') {
      const m = APPLY_AUDIT.exec(e.id || '');
      const planId = m ? m[1] : '';
      const ok = planId && verified.has(planId);
      rows.push({ id: e.id, at: e.createdAt, actor: e.actor, verb: 'Approved',
        text: String(e.details || '').replace(/^Approved · /, '') + (ok ? ' · verified' : ''), tone: ok ? 'ok' : 'info', planId });
      continue;
    }
    if (!String(e.action || '').startsWith('approval.')) continue;
    const m = RESOLVED.exec(e.details || '');
    if (!m) continue;
    const [, req, behavior] = m;
    if (behavior === 'allow' && req.startsWith('apply-') && applied.has(req.slice(6))) continue;
    // The person's note on the decision is part of what they decided.
    const note = NOTE.exec(e.details || '');
    rows.push({ id: e.id, at: e.createdAt, actor: e.actor, verb: behavior === 'allow' ? 'Approved' : 'Denied',
      text: (decided[req] || 'an agent request') + (note ? ' \u00B7 Note: ' + note[1] : ''), tone: behavior === 'allow' ? 'info' : 'neutral' });
  }
  return rows.sort((a, b) => Date.parse(b.at || 0) - Date.parse(a.at || 0));
}

// checksView is the one reading of the acceptance checks.
export function checksView(run, waits) {
  const checks = (run && run.checks) || [];
  const total = checks.length;
  const passed = checks.filter((c) => c.status === 'passed').length;
  const failed = checks.filter((c) => c.status === 'failed');
  const tests = failed.flatMap((c) => c.failures || []);
  const wait = (waits || []).find((w) => w.tool === 'run_checks') || null;
  const n = plural(total, 'check');
  const base = { total, passed, failed, tests, run: run || null, wait };
  if (wait) {
    // What the request runs, counted and listed (by the card) as it runs
    // them; the run shown may be of an older list.
    const commands = listedChecks(wait) || [];
    const cmd = wait.command && wait.command.command;
    return { ...base, commands, key: 'waiting', pill: 'warning', icon: 'hand', label: 'Waiting for your approval', head: 'Run the checks?',
      line: commands.length ? 'Asked to run ' + plural(commands.length, 'check') : 'Asked to run ' + n + (cmd ? ' · ' + cmd : '') };
  }
  if (checks.some((c) => c.status === 'running' || c.status === 'queued')) {
    return { ...base, key: 'running', pill: 'info', icon: 'refresh', label: 'Running', head: 'Running checks', line: passed + ' of ' + n + ' passed so far' };
  }
  // Files changed after the run: what it found is no longer evidence of
  // the workspace as it is, whatever it found.
  if (run && run.id && run.done && run.stale) {
    return { ...base, key: 'dated', pill: 'neutral', icon: 'alert', label: 'Out of date', head: 'Checks ran before the latest changes',
      line: passed + ' of ' + n + ' passed' + STALE_WORDS + ' \u00B7 run them again to verify' };
  }
  if (run && run.id && run.done && failed.length) {
    return { ...base, key: 'failed', pill: 'danger', icon: 'octagon', label: 'Checks failed',
      head: 'Checks failed · ' + (tests.length ? plural(tests.length, 'failing test') : plural(failed.length, 'failing check')),
      line: passed + ' of ' + n + ' passed' };
  }
  if (run && run.id && run.done && total && passed === total) {
    return { ...base, key: 'passed', pill: 'success', icon: 'checkc', label: 'Verified', head: 'Ran checks · ' + passed + ' passed', line: passed + ' of ' + n + ' passed' };
  }
  return { ...base, key: 'idle', pill: 'neutral', icon: 'dashed', label: 'Not run', head: 'Checks not run yet', line: n + ' configured' };
}

// STALE_WORDS follow a run's count once files of the workspace changed
// after it ran (the run's answer says "stale").
export const STALE_WORDS = ' before the latest changes';

// passedText is "<passed> of <total> checks passed", saying when the run
// is from before the latest changes.
export function passedText(stats, noun = 'checks') {
  return stats.passed + ' of ' + stats.total + ' ' + noun + ' passed' + (stats.stale ? STALE_WORDS : '');
}

// fixPrompt is the message that asks the agent to fix a failed run.
export function fixPrompt(run) {
  const parts = ['The checks failed. Please fix this with an edit I can review, then run the checks again.'];
  for (const c of ((run && run.checks) || []).filter((x) => x.status === 'failed')) {
    const lines = [c.title + ' failed (exit ' + c.exitCode + '): ' + c.command];
    if (c.failures && c.failures.length) lines.push('Failing tests: ' + c.failures.join(', '));
    if (c.excerpt) lines.push(c.excerpt);
    parts.push(lines.join('\n'));
  }
  return parts.join('\n\n');
}

// checksAnnouncement is the sentence read out when a run finishes.
export function checksAnnouncement(view) {
  if (view.key === 'failed') return view.head + (view.tests.length ? ': ' + view.tests.join(', ') : '') + '.';
  if (view.key === 'passed') return 'Checks passed · ' + view.passed + ' of ' + view.total + '.';
  return '';
}

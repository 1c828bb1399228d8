// The one test of every control that decides or submits something, and the
// small wording helpers shared by the client's surfaces.

// PAUSED is the visible reason beside every control that the gate disables.
export const PAUSED = 'Paused while reconnecting. Nothing was sent.';

// gate tells whether a decision or submit control may act now: only while
// the event stream is open, because nothing is ever queued for later.
// It gives {ok, reason}; reason is PAUSED when it may not.
export function gate(state) {
  if (state && state.connected) return { ok: true, reason: '' };
  return { ok: false, reason: PAUSED };
}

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
    rows.push({ id: e.id, at: e.createdAt, actor: e.actor, verb: behavior === 'allow' ? 'Approved' : 'Denied',
      text: decided[req] || 'an agent request', tone: behavior === 'allow' ? 'info' : 'neutral' });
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
    const cmd = wait.command && wait.command.command;
    return { ...base, key: 'waiting', pill: 'warning', icon: 'hand', label: 'Waiting for your approval', head: 'Run the checks?',
      line: 'Asked to run ' + n + (cmd ? ' · ' + cmd : '') };
  }
  if (checks.some((c) => c.status === 'running' || c.status === 'queued')) {
    return { ...base, key: 'running', pill: 'info', icon: 'refresh', label: 'Running', head: 'Running checks', line: passed + ' of ' + n + ' passed so far' };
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

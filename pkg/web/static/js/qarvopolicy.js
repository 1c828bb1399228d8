// The work-package pane's pure rules: what a gateway state looks like, what
// a package row offers, how pending time reads, and who counts as an AI.
// A leaf: it imports no other module of the client.

// SLOW_MS: a delivery pending this long is slow.
export const SLOW_MS = 5 * 60 * 1000;

// AI_NAMES: AI agents that issue work on the gateway's side. Together with
// the names of this program's bots they mark an issuer or an audit entry as
// an AI agent. Fixed here on purpose: the gateway does not tell.
export const AI_NAMES = Object.freeze(['Claude', 'Codex', 'Copilot']);

// chipView is the status chip's look for a gateway status.
export function chipView(status) {
  const st = status || {};
  const base = st.base || '';
  switch (st.state) {
    case 'connected':
      return { kind: 'neutral', icon: 'signal', label: 'QARVO connected', tip: 'Connected to ' + base };
    case 'checking':
      return { kind: 'info', icon: 'refresh', label: 'Checking QARVO', tip: 'Checking ' + base };
    case 'unsupported':
      return { kind: 'danger', icon: 'octagon', label: 'QARVO unsupported', tip: st.error || 'Unsupported contract' };
    default:
      return { kind: 'warning', icon: 'unplug', label: 'QARVO unreachable \u00B7 retrying', tip: st.error || "Can't reach " + base };
  }
}

// pendingMs: how long a record has been pending at now, never below 0.
export function pendingMs(rec, now = Date.now()) {
  const at = Date.parse((rec && (rec.occurredAt || rec.startedAt)) || '');
  if (Number.isNaN(at)) return 0;
  return Math.max(0, now - at);
}

// elapsedWords writes a span in whole minutes.
export function elapsedWords(ms) {
  const m = Math.floor(Math.max(0, ms) / 60000);
  if (m < 1) return 'under a minute';
  if (m < 60) return m + ' min';
  return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
}

// deliveryView is the pill of an issue record.
export function deliveryView(rec, now = Date.now()) {
  const r = rec || {};
  const fail = r.fail || {};
  switch (r.state) {
    case 'issuing':
      return { kind: 'info', icon: 'refresh', label: 'Sending' };
    case 'pending':
      return pendingMs(r, now) >= SLOW_MS
        ? { kind: 'warning', icon: 'clock', label: 'Delivery is slow' }
        : { kind: 'info', icon: 'clock', label: 'Pending delivery' };
    case 'published':
      // Relay status, not proof of any effect: never green.
      return { kind: 'neutral', icon: 'check', label: 'Published' };
    case 'unsupported':
      return { kind: 'neutral', icon: 'dashed', label: 'Unsupported event version' };
    case 'failed':
      return fail.tone === 'waiting'
        ? { kind: 'warning', icon: 'hand', label: fail.label || 'Failed' }
        : { kind: 'danger', icon: 'alert', label: fail.label || 'Failed' };
    default:
      return { kind: 'neutral', icon: 'dashed', label: r.state || 'Unknown' };
  }
}

// pendingWords is what a pending record's line adds about its wait.
export function pendingWords(rec, now = Date.now()) {
  const ms = pendingMs(rec, now);
  if (ms < 60000) return ' \u00B7 QARVO will deliver it to the team shortly';
  if (ms >= SLOW_MS) return ' \u00B7 Delivery is slow \u00B7 waiting ' + elapsedWords(ms) + '. QARVO retries on its own; nothing is issued twice.';
  return ' \u00B7 Waiting for QARVO to deliver \u00B7 ' + elapsedWords(ms);
}

const STATUS_WORDS = { ready: 'ready to start', running: 'in progress', paused: 'paused', parked: 'parked', done: 'done', planned: 'planned' };

// statusWords: plain words for a package state.
export function statusWords(state) {
  if (!state) return 'state not given';
  if (Object.hasOwn(STATUS_WORDS, state)) return STATUS_WORDS[state];
  return String(state).replace(/_/g, ' ');
}

// timelineView is the look of one item of a package's event list.
export function timelineView(item) {
  const it = item || {};
  if (!it.supported) return { title: 'Unsupported event version', kind: 'neutral', icon: 'dashed', label: 'Not acted on' };
  const ev = it.event || {};
  const title = ev.event_type === 'goep_issued' ? 'Issued \u00B7 ' + statusWords(ev.data && ev.data.status_to) : ev.event_type || '';
  const published = it.delivery && it.delivery.state === 'published';
  return published
    ? { title, kind: 'neutral', icon: 'check', label: 'Published' }
    : { title, kind: 'info', icon: 'clock', label: 'Pending delivery' };
}

const LETTER = /\p{L}/u;

// namesAI tells whether text names an AI agent: a name of AI_NAMES or of the
// given bots, case-insensitively, not touched by a letter of any script on
// either side (digits and punctuation may touch it).
export function namesAI(text, botNames = []) {
  const hay = String(text || '');
  if (!hay) return false;
  const lower = hay.toLowerCase();
  for (const name of [...AI_NAMES, ...botNames]) {
    const n = String(name || '').toLowerCase();
    if (!n) continue;
    for (let at = lower.indexOf(n); at >= 0; at = lower.indexOf(n, at + 1)) {
      const before = at > 0 ? Array.from(lower.slice(0, at)).pop() : '';
      const after = Array.from(lower.slice(at + n.length))[0] || '';
      if (!(before && LETTER.test(before)) && !(after && LETTER.test(after))) return true;
    }
  }
  return false;
}

const ISSUED = new Set(['pending', 'published', 'unsupported']);

// issuedCount: packages whose newest record is issued.
export function issuedCount(packages) {
  return (packages || []).filter((p) => p.issues && p.issues[0] && ISSUED.has(p.issues[0].state)).length;
}

const sameRevision = (rec, pkg) => rec.revision === pkg.revision && rec.sha === pkg.sha;

// packageAction says what a package row offers: {kind, text}, kind one of
// "problem", "off", "busy", "retry", "blocked", "issued", "issue".
export function packageAction(pkg, status) {
  const p = pkg || {};
  if (p.problem) return { kind: 'problem', text: p.problem };
  if (!status || !status.enabled) return { kind: 'off', text: '' };
  const rec = p.issues && p.issues[0];
  if (rec && rec.state === 'issuing') return { kind: 'busy', text: '' };
  if (rec && rec.state === 'failed' && rec.fail && rec.fail.retry && sameRevision(rec, p)) return { kind: 'retry', text: '' };
  if (rec && rec.state === 'failed' && rec.fail && rec.fail.code === 'forbidden' && sameRevision(rec, p)) {
    return { kind: 'blocked', text: 'Only the named issuer can issue rev ' + p.revision + '. Ask them, or change the issuer in QARVO.' };
  }
  if (rec && ISSUED.has(rec.state) && sameRevision(rec, p)) return { kind: 'issued', text: '' };
  return { kind: 'issue', text: '' };
}

export const shortId = (id) => String(id || '').slice(0, 8);
export const shortSha = (sha) => String(sha || '').slice(0, 12);

// zoneLabel: the viewer's short time-zone name as "en-AU" writes it, or
// empty where the formatter is unavailable.
export function zoneLabel(at = new Date()) {
  try {
    const part = new Intl.DateTimeFormat('en-AU', { timeZoneName: 'short' }).formatToParts(at).find((x) => x.type === 'timeZoneName');
    return part ? part.value : '';
  } catch {
    return '';
  }
}

// hourMinute writes a time of day with two-digit 24-hour hours and minutes
// ("14:05"), as Australian English does; empty for no time.
export function hourMinute(time) {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '';
  try {
    return new Intl.DateTimeFormat('en-AU', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(d);
  } catch {
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }
}

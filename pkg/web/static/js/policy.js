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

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

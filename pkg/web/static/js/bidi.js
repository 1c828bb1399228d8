// Hidden text-direction and invisible format characters, shown as visible
// code-point tokens so that text cannot pretend to say something else.

// Embeddings and overrides, isolates, direction marks, the Arabic letter
// mark, zero-width characters, the word joiner and the byte-order mark.
export const HIDDEN_RE = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C\u200B-\u200D\u2060\uFEFF]/g;

export const HIDDEN_WARN = 'Contains hidden text-direction characters';

export function hasHidden(text) {
  if (typeof text !== 'string') return false;
  HIDDEN_RE.lastIndex = 0;
  const found = HIDDEN_RE.test(text);
  HIDDEN_RE.lastIndex = 0;
  return found;
}

// token is the visible form of one hidden character.
export function token(ch) {
  return '\u27E8U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '\u27E9';
}

// reveal replaces every hidden character of a string by its token; other
// values pass through untouched.
export function reveal(text) {
  if (typeof text !== 'string') return text;
  return text.replace(HIDDEN_RE, token);
}

// The one way the client talks to the server: sign-in with a launch code or
// a token, JSON requests, and the event stream with its back-off.
// A leaf: it imports no other module of the client.

const TOKEN_KEY = 'tqx_token';

let token = '';

// launchProblem says what happened to a launch link: '', 'used', 'bad' or
// 'offline'.
export let launchProblem = '';

// refusals counts the consecutive 401 answers to the token, of the event
// stream and of every request alike (any other answer that the server gave
// resets it): the session has ended on the server when it keeps refusing.
// The window's own requests count too, so that it says so at the second
// refusal of whatever the person asked for, not only once the stream's
// back-off comes round twice.
export let refusals = 0;
let refusalWatch = null;

// watchRefusals(fn) calls fn after every change of refusals.
export function watchRefusals(fn) {
  refusalWatch = fn;
}

function countAnswer(status) {
  const was = refusals;
  refusals = status === 401 ? refusals + 1 : 0;
  if (refusals !== was && refusalWatch) refusalWatch();
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

function storageGet() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function storageSet(value) {
  try {
    sessionStorage.setItem(TOKEN_KEY, value);
  } catch {
    // Storage refused (a private mode): the token lives in memory only.
  }
}

// parseFragment reads an address fragment ("#c=…" or "#t=…"). It gives
// {strip, code, token, bad}: strip when the fragment must leave the address,
// code when it holds a well-formed launch code, token when it holds a
// session token (percent-decoded), bad when "c=" is there but malformed.
export function parseFragment(hash) {
  const frag = String(hash || '');
  const out = { strip: false, code: '', token: '', bad: false };
  if (!frag.startsWith('#')) return out;
  if (frag.includes('c=')) {
    out.strip = true;
    const m = /[#&]c=([0-9a-f]{64})(?:&|$)/.exec(frag);
    if (m) out.code = m[1];
    else out.bad = true;
  }
  const t = /[#&]t=([^&]*)/.exec(frag);
  if (t) {
    out.strip = true;
    try {
      out.token = decodeURIComponent(t[1]);
    } catch {
      out.token = '';
    }
  }
  return out;
}

// initToken takes a code or token out of the address before anything else,
// trades a launch code for the session token, and gives the token in use.
export async function initToken() {
  const frag = parseFragment(location.hash);
  if (frag.strip) history.replaceState(history.state, '', location.pathname + location.search);
  if (frag.token) storageSet(frag.token);
  launchProblem = '';
  if (frag.bad && !frag.code) launchProblem = 'bad';
  if (frag.code) {
    try {
      const res = await fetch('/api/session/launch', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: frag.code }),
        credentials: 'omit',
        cache: 'no-store',
      });
      if (res.ok) {
        const body = await res.json().catch(() => null);
        if (body && typeof body.token === 'string') {
          storageSet(body.token);
          token = body.token;
        } else {
          launchProblem = 'bad';
        }
      } else {
        launchProblem = res.status === 401 ? 'used' : 'bad';
      }
    } catch {
      launchProblem = 'offline';
    }
  }
  token = storageGet() || token;
  return token;
}

export function setToken(value) {
  token = String(value || '');
  storageSet(token);
}

export function hasToken() {
  return token !== '';
}

// readBody turns an answer's text into a value: null when empty, the parsed
// JSON, else the text itself.
export function readBody(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export async function api(path, { method = 'GET', headers = {}, body, signal } = {}) {
  const hdrs = { ...headers };
  if (token) hdrs.Authorization = 'Bearer ' + token;
  let payload = body;
  if (body !== undefined && body !== null && typeof body !== 'string') {
    payload = JSON.stringify(body);
    hdrs['Content-Type'] = 'application/json';
  }
  const res = await fetch(path, { method, headers: hdrs, body: payload, signal });
  if (token) countAnswer(res.status);
  const value = readBody(await res.text());
  if (!res.ok) {
    const msg = value && typeof value === 'object' && typeof value.error === 'string' ? value.error : res.statusText;
    throw new ApiError(res.status, msg || 'HTTP ' + res.status);
  }
  return value;
}

export function keepaliveApi(path, body) {
  try {
    fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify(body === undefined ? {} : body),
      keepalive: true,
      credentials: 'omit',
    }).catch(() => {});
  } catch {
    // A page on its way out may refuse the request; nothing waits for it.
  }
}

// frameSplitter cuts an event stream's text into frames: push(text) gives the
// data of every block completed so far, each block's "data:" lines trimmed
// and joined with line feeds; blocks without data give nothing.
export function frameSplitter() {
  let buf = '';
  return {
    push(text) {
      buf += text.replace(/\r\n?/g, '\n');
      const out = [];
      let cut;
      while ((cut = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, cut);
        buf = buf.slice(cut + 2);
        const data = block
          .split('\n')
          .filter((l) => l.startsWith('data:'))
          .map((l) => l.slice(5).trim())
          .join('\n');
        if (data) out.push(data);
      }
      return out;
    },
  };
}

export const BACKOFF_START_MS = 1000;
export const BACKOFF_MAX_MS = 8000;

export function nextDelay(ms) {
  return Math.min(ms * 2, BACKOFF_MAX_MS);
}

// CONFIRM_REFUSAL_MS is the wait after the first refusal of the token: one
// more attempt soon tells a daemon that was started again (it refuses
// again) from a passing refusal, so that the window says the session ended
// within about a second instead of after the back-off's next round.
export const CONFIRM_REFUSAL_MS = 250;

// retryDelay is how long the stream waits before its next attempt: the
// back-off's delay, or CONFIRM_REFUSAL_MS right after a first refusal.
export function retryDelay(delay, refusalCount) {
  return refusalCount === 1 ? Math.min(delay, CONFIRM_REFUSAL_MS) : delay;
}

// subscribe keeps the event stream open: onFrame(frame) for each frame,
// onState(true) on every opening and onState(false) on every loss, retrying
// after 1, 2, 4 and then every 8 s. It gives the function that stops it.
export function subscribe(onFrame, onState) {
  let stopped = false;
  let ctrl = null;
  let wake = null;
  let delay = BACKOFF_START_MS;

  async function once() {
    ctrl = new AbortController();
    const res = await fetch('/api/events', {
      headers: { Authorization: 'Bearer ' + token, Accept: 'text/event-stream' },
      signal: ctrl.signal,
      cache: 'no-store',
    });
    countAnswer(res.status);
    if (!res.ok || !res.body) {
      try {
        await res.body?.cancel();
      } catch {
        // The answer is already gone.
      }
      return;
    }
    delay = BACKOFF_START_MS;
    onState(true);
    const reader = res.body.getReader();
    const decoder = new TextDecoder('utf-8');
    const split = frameSplitter();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const data of split.push(decoder.decode(value, { stream: true }))) {
        try {
          onFrame(JSON.parse(data));
        } catch (err) {
          console.warn('event frame dropped:', err);
        }
      }
    }
  }

  (async () => {
    while (!stopped) {
      try {
        await once();
      } catch {
        // A network failure or an abort: handled below like an end.
      }
      if (stopped) return;
      onState(false);
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, retryDelay(delay, refusals));
      });
      delay = nextDelay(delay);
    }
  })();

  return () => {
    stopped = true;
    if (ctrl) ctrl.abort();
    if (wake) wake();
  };
}

// Whether replies come from a model at all: the model chip, the picker, the
// problem texts, the turn error card and the canned-reply notice.

import { S, emit, toast } from './state.js';
import { api } from './api.js';
import { h, I, mount, pausedLine } from './dom.js';
import { gate } from './policy.js';
import { dialogsChanged } from './mascot.js';

export async function loadModel() {
  try {
    S.model = await api('/api/studio/model');
  } catch {
    // The last status stays; a missing route leaves it empty.
  }
  emit('model');
}

const isGemini = () => !!(S.model && S.model.provider === 'gemini');
const driver = () => (S.info && S.info.driver) || '';

export function connectedModel() {
  return isGemini() && S.model.state === 'connected' ? S.model.model || '' : null;
}

export function modelDown() {
  return isGemini() && S.model.state === 'unavailable';
}

// The daemon runs its Chat Completions driver for "llm" and for any driver
// name it does not know; these are the others.
const NOT_CHAT_COMPLETIONS = new Set(['gemini', 'echo', 'acp', 'claude']);
// What the Chat Completions driver sends for an agent without a model.
const CHAT_DEFAULT_MODEL = 'grok-code-fast-1';

// namedDriver is 'llm' for the Chat Completions driver and 'claude' for the
// agent command-line program, whose model the operator names (neither can
// list what it serves); else null.
function namedDriver() {
  const d = driver();
  if (d === 'claude') return 'claude';
  return d && !NOT_CHAT_COMPLETIONS.has(d) ? 'llm' : null;
}

// namedModel is the model the operator named for those drivers: the
// default agent's, and what the agents added in the window get.
function namedModel() {
  return namedDriver() && S.model && S.model.provider === driver() ? S.model.model || '' : '';
}

// newAgentModel is the model an agent added in the window asks for: the
// connected Gemini model, the named model, else the first agent's.
export function newAgentModel() {
  return connectedModel() || namedModel() || (S.bots[0] && S.bots[0].model && S.bots[0].model.model) || CHAT_DEFAULT_MODEL;
}

// botModel is the words for the model a bot answers with: the connected
// model, canned replies, else the bot's own model.
export function botModel(bot) {
  const live = connectedModel();
  if (live !== null && live !== undefined) return live + (S.model && S.model.simulated ? ' \u00B7 scripted' : '');
  if (modelDown() || ((S.info && S.info.driver) === 'echo' && !(S.model && S.model.provider === 'gemini'))) return 'canned replies';
  return (bot && bot.model && bot.model.model) || 'model';
}

const tone = (m) => (m && m.kind === 'auth' ? 'warning' : 'danger');

// nameModel makes name the named model: the default agent's from its next
// message on, and the one agents added later get.
async function nameModel(name) {
  const g = gate(S);
  if (!g.ok) return toast(g.reason, 'warn');
  try {
    S.model = await api('/api/studio/model', { method: 'PUT', body: { model: name } });
    draft = null;
    // The default agent now asks for it: the bot rows and the foot say so.
    try {
      S.bots = (await api('/api/bots')) || S.bots;
    } catch {
      // The bot frame brings it later.
    }
    emit('model');
    toast('Model: ' + S.model.model, 'ok');
  } catch (err) {
    toast('Couldn\'t switch model: ' + err.message, 'warn');
  }
}

async function pick(id) {
  if (S.model && S.model.model === id) return;
  try {
    S.model = await api('/api/studio/model', { method: 'PUT', body: { model: id } });
    emit('model');
    if (S.model && S.model.state === 'connected') toast('Model: ' + S.model.model, 'ok');
    else toast(id + ': ' + ((S.model && S.model.reason) || ''), 'warn');
  } catch (err) {
    toast('Couldn\'t switch model: ' + err.message, 'warn');
  }
}

export async function retryModel() {
  try {
    S.model = await api('/api/studio/model/check', { method: 'POST' });
    emit('model');
    if (S.model && S.model.state === 'connected') toast('Gemini connected \u00B7 ' + S.model.model, 'ok');
    else toast((S.model && S.model.reason) || 'Gemini unavailable', 'warn');
  } catch (err) {
    toast(err.message, 'warn');
  }
}

export function modelChip() {
  const m = S.model;
  const open = (ev) => openModelPicker(ev.currentTarget);
  if (!m || m.provider !== 'gemini') {
    if (driver() === 'echo') {
      return h('span', { class: 'mchip mchip-none', title: 'Agents reply with canned text: this daemon runs the echo driver' }, 'No model connected');
    }
    const named = namedModel();
    if (named) {
      // Named, not checked: nothing says the endpoint serves it, so neutral.
      const where = namedDriver() === 'claude' ? 'the agent program' : 'the Chat Completions endpoint';
      return h('button', {
        class: 'mchip mchip-named', 'data-fk': 'model:chip', onClick: open,
        'aria-label': 'Model: ' + named + ', asked of ' + where + '. Change model',
        title: 'Agents ask ' + where + ' for this model',
      }, I('bot', 13), h('code', null, named), I('down', 13));
    }
    return null;
  }
  if (m.state === 'connected' && !S.connected) {
    // What the model was when the stream went down; nothing says it still is.
    return h('button', {
      class: 'mchip', 'data-fk': 'model:chip', onClick: open, 'aria-label': 'Model: ' + (m.model || '') + ', last known connected. Change model',
    }, I('unplug', 13), h('code', null, m.model || ''), h('span', null, '\u00B7 Last known: Connected'), I('down', 13));
  }
  if (m.state === 'connected') {
    const name = (m.model || '') + (m.simulated ? ' \u00B7 simulated' : '');
    return h('button', {
      class: 'mchip mchip-on', 'data-fk': 'model:chip', onClick: open,
      'aria-label': 'Model: ' + (m.model || '') + (m.simulated ? ', simulated (no network)' : '') + ', connected. Change model',
      title: m.simulated ? 'Simulated Gemini (' + m.simulated + '): scripted replies, no network, no tokens'
        : 'Gemini on Vertex AI \u00B7 ' + (m.project || '') + ' \u00B7 ' + (m.location || ''),
    }, h('span', { class: 'dot dot-live' }), h('code', null, name), h('span', null, '\u00B7 Connected'), I('down', 13));
  }
  if (m.state === 'checking') {
    return h('button', { class: 'mchip', 'data-fk': 'model:chip', onClick: open }, I('clock', 13), 'Checking Gemini\u2026');
  }
  const reason = m.reason || 'Gemini unavailable';
  return h('button', {
    class: 'mchip mchip-' + tone(m), 'data-fk': 'model:chip', onClick: open,
    'aria-label': 'Gemini unavailable: ' + reason + ' Canned replies until fixed. Open model settings',
    title: reason + ' Canned replies until fixed.',
  }, I('alert', 13), 'Gemini unavailable');
}

async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast('Sign-in command copied', 'ok');
  } catch {
    toast('Select the command and copy it', 'info');
  }
}

export function modelProblem(status, { compact = false } = {}) {
  if (!status || !status.reason) return null;
  return h('div', { class: 'mproblem mproblem-' + tone(status), role: 'alert' },
    h('p', { class: 'mproblem-head' }, I('alert', 16), h('strong', null, status.reason)),
    status.action ? h('p', null, status.action) : null,
    status.actionCommand ? h('p', { class: 'mproblem-cmd' }, h('code', null, status.actionCommand),
      h('button', { class: 'btn btn-ghost btn-xs', 'data-fk': 'model:copy', onClick: () => copy(status.actionCommand) }, 'Copy')) : null,
    compact ? null : h('p', { class: 'mproblem-acts' },
      h('button', { class: 'btn btn-sm', 'data-fk': 'model:retry', onClick: retryModel }, 'Retry'),
      status.kind === 'model' || status.kind === 'quota'
        ? h('button', { class: 'btn btn-sm', 'data-fk': 'model:pick', onClick: (ev) => openModelPicker(ev.currentTarget) }, 'Choose model') : null));
}

export function modelOptions(groupName) {
  const m = S.model || {};
  const off = !gate(S).ok;
  return h('fieldset', { class: 'opts' }, h('legend', { class: 't-kicker' }, 'Model'),
    (m.models || []).map((opt) => {
      const on = opt.id === m.model;
      return h('label', { class: 'opt' + (on ? ' on' : '') },
        h('input', { type: 'radio', name: groupName, value: opt.id, checked: on, disabled: off, onChange: () => pick(opt.id) }),
        h('span', { class: 'opt-text' }, h('strong', null, opt.label || opt.id), ' ', h('code', null, opt.id), h('span', { class: 'muted opt-note' }, opt.note || '')));
    }));
}

// closeOnTabOut closes a popover when Tab takes focus out of it.
export function closeOnTabOut(popover, close) {
  popover.tabIndex = -1;
  let tabbed = false;
  popover.addEventListener('keydown', (ev) => { tabbed = ev.key === 'Tab'; });
  popover.addEventListener('focusout', (ev) => {
    if (tabbed && ev.relatedTarget && !popover.contains(ev.relatedTarget)) close();
  });
}

let picker = null; // {el, body, anchor, close}
let draft = null; // the model name being typed in the picker, kept across its re-renders

// nameField is the picker's form for the drivers whose model is named: a
// text field, since neither driver can list what it serves.
function nameField(m) {
  const off = !gate(S).ok;
  const input = h('input', {
    type: 'text', id: 'model-name', 'data-fk': 'model:name', value: draft === null ? m.model || '' : draft,
    maxlength: 200, autocomplete: 'off', spellcheck: 'false', disabled: off, 'aria-describedby': 'model-name-hint',
    onInput: (ev) => { draft = ev.target.value; },
  });
  const submit = (ev) => {
    ev.preventDefault();
    const name = input.value.trim();
    if (name && name !== m.model) nameModel(name);
  };
  const bot = S.bots.find((b) => b.id === 'bot_torvex_ide');
  return h('form', { class: 'mname', onSubmit: submit },
    h('label', { class: 't-kicker', for: 'model-name' }, 'Model name'),
    h('div', { class: 'mname-row' }, input, h('button', { class: 'btn btn-sm', type: 'submit', 'data-fk': 'model:use', disabled: off }, 'Use model')),
    h('p', { class: 'muted', id: 'model-name-hint' }, 'Saved for this machine. Applies to the next message of ' +
      ((bot && bot.name) || 'the default agent') + ' and to the agents you add.'),
    pausedLine());
}

function pickerBody() {
  const m = S.model || {};
  if (namedModel()) return [nameField(m), h('p', { class: 'muted' }, pickerFoot(m))];
  const line = m.state === 'connected'
    ? h('p', { class: 'mline' }, h('span', { class: 'dot dot-live' }), m.simulated
      ? 'Simulated (' + m.simulated + ') \u00B7 scripted replies, no network, no tokens'
      : 'Connected \u00B7 Gemini on Vertex AI \u00B7 ' + (m.project || '') + ' \u00B7 ' + (m.location || ''))
    : m.state === 'checking' ? h('p', { class: 'mline' }, I('clock', 14), 'Checking Gemini\u2026') : null;
  return [line, modelProblem(m), modelOptions('tqx-model'), h('p', { class: 'muted' }, pickerFoot(m))];
}

// pickerFoot says what answers the agents' turns: the canned replies are
// only a fallback of the Gemini driver, never of the other drivers.
function pickerFoot(m) {
  if (m.state === 'connected') return 'Saved for this machine. Applies to the next message.';
  const named = namedDriver();
  // Both drivers send each agent's own model; the endpoint or the program only serves it.
  const bot = S.bots.find((b) => b.id === S.botId) || S.bots[0];
  const own = (bot && bot.model && bot.model.model) || '';
  const whose = (bot && bot.name) || 'this agent';
  if (named === 'llm') {
    return 'Agents answer through the Chat Completions endpoint this daemon was started with. Each request names the agent\u2019s own model (' +
      whose + ': ' + (own || CHAT_DEFAULT_MODEL) + '), which the endpoint must serve.';
  }
  if (named === 'claude') {
    return own ? 'Agents answer through the agent program this daemon was started with, which is given the agent\u2019s own model (' + whose + ': ' + own + ') with --model.'
      : 'Agents answer through the agent program this daemon was started with; an agent without a model gets the program\u2019s own.';
  }
  if (driver() === 'acp') return 'Agents answer through the agent program this daemon was started with; its model is chosen there.';
  return 'Until Gemini is back, agents answer with canned replies (the echo driver).';
}

function focusFirst(el) {
  const target = el.querySelector('input[type=radio]:checked, input[type=text]:not([disabled])') ||
    el.querySelector('input, button, select, textarea');
  if (target) target.focus();
}

function place(el, anchor) {
  const r = anchor.getBoundingClientRect();
  const box = el.getBoundingClientRect();
  let top = r.bottom + 6;
  if (top + box.height > window.innerHeight - 8 && r.top - 6 - box.height > 8) top = r.top - 6 - box.height;
  el.style.top = Math.round(top) + 'px';
  if (r.left + r.width / 2 < window.innerWidth / 2) el.style.left = Math.max(12, Math.round(r.left)) + 'px';
  else el.style.right = Math.max(12, Math.round(window.innerWidth - r.right)) + 'px';
}

export function openModelPicker(anchor) {
  if (picker) picker.close(false);
  const opener = anchor || document.activeElement;
  const body = h('div', { class: 'pop-body' }, pickerBody());
  const el = h('div', { class: 'pop model-pop', role: 'dialog', 'aria-modal': 'false', 'aria-labelledby': 'model-pop-title' },
    h('div', { class: 'pop-head' }, I('bot', 16), h('h2', { id: 'model-pop-title', class: 't-section' }, 'Agent model'),
      h('button', { class: 'icon-btn icon-btn-sm', 'aria-label': 'Close model picker', onClick: () => close(true) }, I('x', 16))),
    body);
  const outside = (ev) => {
    if (!el.contains(ev.target) && !(opener && opener.contains && opener.contains(ev.target))) close(true);
  };
  function close(restore = true) {
    if (!picker || picker.el !== el) return;
    picker = null;
    draft = null;
    el.remove();
    document.removeEventListener('pointerdown', outside, true);
    dialogsChanged();
    if (!restore) return;
    if (opener && opener.isConnected) opener.focus();
    else {
      const chip = document.querySelector('[data-fk="model:chip"]');
      if (chip) chip.focus();
    }
  }
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); close(true); }
  });
  closeOnTabOut(el, () => close(false));
  document.body.appendChild(el);
  dialogsChanged();
  if (anchor) place(el, anchor);
  picker = { el, body, anchor, close };
  setTimeout(() => document.addEventListener('pointerdown', outside, true), 0);
  focusFirst(el);
}

// modelChanged re-renders an open picker's body.
export function modelChanged() {
  if (!picker) return;
  mount(picker.body, pickerBody());
  if (!picker.el.contains(document.activeElement)) focusFirst(picker.el);
}

export function turnErrorCard(threadId, resend) {
  const err = S.turnError[threadId];
  if (!err) return null;
  const m = S.model || {};
  const auth = m.kind === 'auth';
  return h('div', { class: 'turnerr mproblem-' + (auth ? 'warning' : 'danger'), role: 'alert' },
    h('p', { class: 'mproblem-head' }, I('alert', 16), h('strong', null, 'The agent couldn\u2019t answer')),
    h('p', { class: 'turnerr-text' }, err.text),
    auth && m.actionCommand ? h('p', null, h('code', null, m.actionCommand)) : null,
    h('p', { class: 'mproblem-acts' },
      auth ? h('button', { class: 'btn btn-sm', 'data-fk': 'turn:retry', onClick: retryModel }, 'Retry sign-in check')
        : h('button', { class: 'btn btn-sm', 'data-fk': 'turn:again', onClick: () => {
          delete S.turnError[threadId];
          resend();
        } }, 'Try again'),
      m.kind === 'model' || m.kind === 'quota'
        ? h('button', { class: 'btn btn-sm', 'data-fk': 'turn:pick', onClick: (ev) => openModelPicker(ev.currentTarget) }, 'Choose model') : null));
}

export function cannedNotice() {
  if (driver() === 'echo' && !isGemini()) {
    const text = 'No model is connected, so replies are canned, not AI.';
    return h('p', { class: 'canned', role: 'status', title: text }, I('flask', 14), text);
  }
  if (modelDown()) {
    return h('p', { class: 'canned canned-' + tone(S.model), role: 'status' }, I('alert', 14),
      'Gemini is unavailable, so replies are canned, not AI.',
      h('button', { class: 'btn btn-ghost btn-xs', 'data-fk': 'fix', onClick: (ev) => openModelPicker(ev.currentTarget) }, 'Fix'));
  }
  return null;
}

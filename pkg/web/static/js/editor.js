// The code editor and the diff editor (Monaco, from the pinned vendor tree),
// the editor tabs, and the chrome around them: the tab strip, the toolbar,
// the breadcrumbs, the proposed-edit row and the empty state.

import { S, emit, toast, log, cssToken, reducedMotion, PLATFORM, planByAgent } from './state.js';
import { api } from './api.js';
import { h, I, mount, keys, kbdRow, trapTab, keepFocus, typeBadge } from './dom.js';
import { gate, PAUSED, plural, keyText, isApple, TORVEX, branchName } from './policy.js';
import { torvex, firstRun, markGreeted } from './mascot.js';
import { reveal } from './bidi.js';

// ED.state is "loading", "ready" or "unavailable"; ED.monaco the library.
export const ED = { monaco: null, state: 'loading' };

let code = null; // the code editor
let diff = null; // the diff editor
let codeLayer = null;
let diffLayer = null;
let tabFocusSwitch = null; // the library's own Tab-focus switch, when present
let sentFocus = null; // the path last reported to the studio
let flashIds = [];
let flashTimer = null;
let focusWanted = false; // focus the diff once it settles
let notePlaceTimer = null;
let lastModWidth = 0;

const LANGS = {
  go: 'go', mod: 'go', ts: 'typescript', tsx: 'typescript', js: 'javascript', mjs: 'javascript', json: 'json',
  md: 'markdown', yml: 'yaml', yaml: 'yaml', html: 'html', css: 'css', sh: 'shell', py: 'python', rs: 'rust',
  sql: 'sql', toml: 'ini', sum: 'plaintext', txt: 'plaintext',
};

export function langOf(path) {
  const m = /\.([^./\\]+)$/.exec(String(path || ''));
  return (m && LANGS[m[1].toLowerCase()]) || 'plaintext';
}

export function activeTab() {
  return S.tabs.find((t) => t.id === S.active) || null;
}

const titleOf = (path) => String(path).split('/').filter(Boolean).pop() || String(path);

// ---------------------------------------------------------------- loading

// Colours of the theme come from the design tokens; the library wants hex.
let probe = null;
function hex(value) {
  const v = String(value || '').trim();
  const rgba = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:[,\s/]+([\d.]+%?))?\s*\)$/.exec(v);
  const two = (n) => Math.max(0, Math.min(255, Math.round(Number(n)))).toString(16).padStart(2, '0');
  if (rgba) {
    let a = rgba[4] === undefined ? 1 : rgba[4].endsWith('%') ? parseFloat(rgba[4]) / 100 : Number(rgba[4]);
    if (!Number.isFinite(a)) a = 1;
    return '#' + two(rgba[1]) + two(rgba[2]) + two(rgba[3]) + two(a * 255);
  }
  if (!probe) probe = document.createElement('canvas').getContext('2d');
  probe.fillStyle = '#000000';
  probe.fillStyle = v;
  const out = String(probe.fillStyle);
  return out.startsWith('#') ? out : hex(out);
}

function defineTheme(monaco) {
  const t = (name) => hex(cssToken('--mr2-' + name));
  const fg = (name) => t(name).slice(1, 7);
  const colors = {};
  const put = (keys, token) => { for (const k of keys) colors[k] = token === null ? '#00000000' : t(token); };
  put(['editor.background', 'editorGutter.background', 'minimap.background', 'diffEditorGutter.removedLineBackground'], 'inset');
  put(['editor.foreground'], 'text-secondary');
  put(['editorLineNumber.foreground', 'editorLineNumber.dimmedForeground'], 'text-muted');
  put(['editorLineNumber.activeForeground'], 'text');
  put(['editor.lineHighlightBackground'], 'line-highlight');
  put(['editor.selectionBackground'], 'selection');
  put(['editor.inactiveSelectionBackground'], 'primary-tint');
  // The library's own word highlight is too light under the syntax colours.
  put(['editor.wordHighlightBackground', 'editor.wordHighlightStrongBackground', 'editor.wordHighlightTextBackground'], 'primary-tint');
  put(['editorCursor.foreground', 'focusBorder'], 'focus');
  put(['editorIndentGuide.background1', 'editorWhitespace.foreground', 'diffEditor.diagonalFill', 'diffEditor.border'], 'border');
  put(['diffEditor.insertedLineBackground', 'diffEditorGutter.insertedLineBackground'], 'diff-add');
  put(['diffEditor.removedLineBackground'], 'diff-remove');
  put(['diffEditor.insertedTextBorder'], 'diff-word-add');
  put(['diffEditor.removedTextBorder'], 'diff-word-remove');
  put(['scrollbarSlider.background'], 'scrollbar');
  put(['scrollbarSlider.hoverBackground'], 'scrollbar-hover');
  put(['editorWidget.background'], 'raised');
  put(['editorWidget.border', 'editorBracketMatch.border'], 'border-strong');
  put(['editorSuggestWidget.selectedBackground', 'list.activeSelectionBackground'], 'selected');
  put(['editor.lineHighlightBorder', 'diffEditor.insertedTextBackground', 'diffEditor.removedTextBackground', 'editorOverviewRuler.border'], null);
  monaco.editor.defineTheme('code-torvex', {
    base: 'vs-dark',
    inherit: true,
    rules: [
      { token: '', foreground: fg('text-secondary') },
      { token: 'identifier', foreground: fg('text-secondary') },
      { token: 'comment', foreground: fg('syn-comment'), fontStyle: 'italic' },
      { token: 'keyword', foreground: fg('syn-keyword') },
      { token: 'type', foreground: fg('syn-type') },
      { token: 'type.identifier', foreground: fg('syn-type') },
      { token: 'string', foreground: fg('syn-string') },
      { token: 'number', foreground: fg('syn-number') },
      { token: 'delimiter', foreground: fg('text-muted') },
      { token: 'variable', foreground: fg('syn-prop') },
      { token: 'function', foreground: fg('syn-fn') },
    ],
    colors,
  });
}

// preloadMonaco fetches the library's main file while the window's first
// reads and its font wait run, without running it: running it then would
// hold up the workbench's first drawing, fetching it later holds up the
// editor. loadMonaco's script then finds the file already fetched.
export function preloadMonaco() {
  if (document.querySelector('link[data-preload="editor"]')) return;
  document.head.append(h('link', { rel: 'preload', as: 'script', href: '/vendor/monaco-vs/editor/editor.main.js', 'data-preload': 'editor' }));
}

// dropPreload takes the library's preload off a page that shows the sign-in
// screen instead (the token was refused): a preload left unused makes the
// browser warn of it.
export function dropPreload() {
  for (const link of document.querySelectorAll('link[data-preload="editor"]')) link.remove();
}

// loadMonaco loads the library through its own loader (the worker address
// is set by monaco-env before the loader runs), defines the theme and takes
// hold of the library's Tab-focus switch. A library that never answers
// resolves false after ms, so the window does not wait on it forever.
export function loadMonaco(ms = 8000) {
  return new Promise((resolve) => {
    const done = (ok) => {
      clearTimeout(timer);
      if (ED.state === 'loading') ED.state = ok ? 'ready' : 'unavailable';
      resolve(ED.state === 'ready');
    };
    const timer = setTimeout(() => done(false), ms);
    const amd = window.require;
    if (typeof amd !== 'function' || typeof amd.config !== 'function') {
      done(false);
      return;
    }
    try {
      amd.config({ paths: { vs: '/vendor/monaco-vs' } });
      amd(['vs/editor/editor.main'], () => {
        const monaco = window.monaco || null;
        if (!monaco) return done(false);
        ED.monaco = monaco;
        try {
          defineTheme(monaco);
          monaco.editor.remeasureFonts();
        } catch (err) {
          console.warn('editor theme:', err);
        }
        try {
          amd(['vs/editor/browser/config/tabFocus'], (m) => {
            if (m && m.TabFocus && typeof m.TabFocus.setTabFocusMode === 'function') tabFocusSwitch = m.TabFocus;
          }, () => {});
        } catch {
          // The internal switch is optional: every editor also gets the option.
        }
        done(true);
      }, () => done(false));
    } catch {
      done(false);
    }
  });
}

function baseOptions() {
  const calm = reducedMotion();
  return {
    theme: 'code-torvex',
    automaticLayout: true,
    fontFamily: cssToken('--tqx-font-mono'),
    fontSize: 13.5,
    lineHeight: 22,
    fontLigatures: false,
    minimap: { enabled: true, renderCharacters: false, scale: 1 },
    scrollBeyondLastLine: false,
    renderLineHighlight: 'line',
    padding: { top: 10 },
    cursorBlinking: calm ? 'solid' : 'smooth',
    cursorSmoothCaretAnimation: calm ? 'off' : 'on',
    smoothScrolling: !calm,
    bracketPairColorization: { enabled: false },
    stickyScroll: { enabled: false },
    guides: { indentation: true },
    scrollbar: { verticalScrollbarSize: 10, horizontalScrollbarSize: 10 },
    renderControlCharacters: true,
    unicodeHighlight: { invisibleCharacters: true, ambiguousCharacters: false, nonBasicASCII: false },
    tabFocusMode: S.tabFocus,
  };
}

// attach creates the code editor in host, beside the layer the diff editor
// is made in when a diff is first shown (it is two editors more, and most
// sessions open no diff before they type).
export function attach(host) {
  const monaco = ED.monaco;
  if (!monaco || code) return;
  codeLayer = h('div', { class: 'elayer elayer-code' });
  diffLayer = h('div', { class: 'elayer elayer-diff', hidden: true });
  host.append(codeLayer, diffLayer);
  code = monaco.editor.create(codeLayer, { ...baseOptions(), model: null });
  addToggleKeys(code);
  // Leaving the page (closing, reloading, following a link) with unsaved
  // text asks first.
  window.addEventListener('beforeunload', (ev) => {
    if (!unsaved()) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
  // Ctrl+S and Cmd+S reach save() through the window's key handler, which
  // sees the key before the editor does.
  code.onDidChangeCursorPosition((e) => {
    const t = activeTab();
    if (!t || t.kind !== 'file') return;
    S.cursor = { line: e.position.lineNumber, col: e.position.column };
    emit('cursor');
  });
  code.onDidChangeModelContent(() => {
    const t = activeTab();
    if (!t || t.kind !== 'file' || t.model !== code.getModel()) return;
    const dirty = t.model.getAlternativeVersionId() !== t.savedVersion;
    if (dirty !== t.dirty) {
      t.dirty = dirty;
      t.preview = false;
      emit('tabs');
    }
  });
  monaco.editor.onDidChangeMarkers(() => {
    const out = [];
    for (const m of monaco.editor.getModelMarkers({})) {
      if (m.severity !== 4 && m.severity !== 8) continue;
      out.push({ path: String(m.resource.path || '').replace(/^\//, ''), line: m.startLineNumber, col: m.startColumn,
        message: m.message, source: 'editor', severity: m.severity === 8 ? 'error' : 'warning' });
    }
    S.markers = out;
    emit('problems');
  });
  // The page's start-up measure: the code editor is made and wired, so a
  // file opened now is shown and takes input.
  performance.mark('editor-ready');
}

function addToggleKeys(ed) {
  const monaco = ED.monaco;
  for (const k of [monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyM, monaco.KeyMod.WinCtrl | monaco.KeyCode.KeyM]) {
    ed.addCommand(k, () => toggleTabFocus());
  }
}

// diffEditor answers the diff editor, making it on first use with the
// current Tab-focus mode and layout.
function diffEditor() {
  if (diff) return diff;
  diff = ED.monaco.editor.createDiffEditor(diffLayer, {
    ...baseOptions(),
    renderSideBySide: sideBySide,
    renderIndicators: true,
    originalEditable: false,
    readOnly: true,
    enableSplitViewResizing: true,
    renderOverviewRuler: true,
    wordWrap: 'off',
    hideUnchangedRegions: { enabled: false },
    useInlineViewWhenSpaceIsLimited: false,
    renderMarginRevertIcon: false,
    renderGutterMenu: false,
    maxComputationTime: DIFF_MS,
  });
  addToggleKeys(diff.getOriginalEditor());
  addToggleKeys(diff.getModifiedEditor());
  const mod = diff.getModifiedEditor();
  mod.onDidChangeCursorPosition((e) => {
    const t = activeTab();
    if (!t || t.kind !== 'diff') return;
    S.cursor = { line: e.position.lineNumber, col: e.position.column };
    emit('cursor');
  });
  mod.onDidLayoutChange((li) => {
    if (Math.abs(li.contentWidth - lastModWidth) < 2) return;
    lastModWidth = li.contentWidth;
    const t = activeTab();
    if (!t || t.kind !== 'diff' || !t.note) return;
    clearTimeout(notePlaceTimer);
    const id = t.id;
    notePlaceTimer = setTimeout(() => { if (S.active === id) placeNote(t); }, 80);
  });
  return diff;
}

// ---------------------------------------------------------------- tabs

function reportFocus(path) {
  if (sentFocus === path) return;
  sentFocus = path;
  api('/api/studio/focus', { method: 'PUT', body: { path } }).catch(() => {
    if (sentFocus === path) sentFocus = null;
  });
}

function expandAncestors(path) {
  const parts = String(path || '').split('/');
  let acc = '';
  for (let i = 0; i < parts.length - 1; i++) {
    acc = acc ? acc + '/' + parts[i] : parts[i];
    S.expanded.add(acc);
  }
}

// openFile opens a file tab (a preview unless pin), or reuses its tab.
export async function openFile(path, { pin = false, line = 0 } = {}) {
  const id = 'f:' + path;
  let tab = S.tabs.find((t) => t.id === id);
  if (tab) {
    if (pin) tab.preview = false;
  } else {
    let res;
    try {
      res = await api('/api/studio/file?path=' + encodeURIComponent(path));
    } catch (err) {
      toast('Couldn\u2019t open ' + path + ': ' + err.message, 'warn');
      return null;
    }
    if (res && res.binary) {
      toast(path + ' is a binary file', 'warn');
      return null;
    }
    // A second open of the same file (the two clicks of a double-click)
    // may have made the tab meanwhile: its text is the one shown, and
    // replacing it would mark a file just opened as changed.
    tab = S.tabs.find((t) => t.id === id);
    if (tab) {
      if (pin) tab.preview = false;
    } else {
      const text = (res && res.content) || '';
      const monaco = ED.monaco;
      let model = null;
      if (monaco) {
        const uri = monaco.Uri.parse('file:///' + path);
        model = monaco.editor.getModel(uri);
        if (model && model.getValue() !== text) model.setValue(text);
        else if (!model) model = monaco.editor.createModel(text, langOf(path), uri);
      }
      tab = { id, kind: 'file', path, title: titleOf(path), model, savedVersion: model ? model.getAlternativeVersionId() : 0, dirty: false,
        preview: !pin, baseHash: res && res.sha256 };
      const prev = S.tabs.findIndex((t) => t.kind === 'file' && t.preview && !t.dirty);
      if (!pin && prev >= 0) S.tabs.splice(prev, 1, tab);
      else S.tabs.push(tab);
    }
  }
  activate(id);
  if (line && code && tab.model) {
    code.revealLineInCenter(line, 1);
    code.setPosition({ lineNumber: line, column: 1 });
    code.focus();
  }
  return tab;
}

export async function openGitDiff(path) {
  try {
    const d = await api('/api/studio/git/diff?path=' + encodeURIComponent(path));
    openDiff({ id: 'g:' + path, path, title: titleOf(path), label: 'Working tree', original: (d && d.original) || '', modified: (d && d.modified) || '' });
  } catch (err) {
    toast(err.message, 'warn');
  }
}

// refreshGitDiffs reads each open working-tree diff again (after a commit,
// a stage or any other change git reports), so no tab keeps a diff that git
// no longer has. Its models take the new texts in place: the tab is not
// activated and the diff keeps its place when nothing changed.
export async function refreshGitDiffs() {
  await Promise.all(S.tabs.filter((t) => t.kind === 'diff' && t.id === 'g:' + t.path).map(async (tab) => {
    let d;
    try {
      d = await api('/api/studio/git/diff?path=' + encodeURIComponent(tab.path));
    } catch {
      return;
    }
    for (const [model, text] of [[tab.orig, (d && d.original) || ''], [tab.mod, (d && d.modified) || '']]) {
      if (model && !model.isDisposed() && model.getValue() !== text) model.setValue(text);
    }
  }));
}

// openDiff opens or reuses a diff tab with new models for both sides.
export function openDiff(o) {
  const monaco = ED.monaco;
  let tab = S.tabs.find((t) => t.id === o.id);
  if (!tab) {
    tab = { id: o.id, kind: 'diff', path: o.path, title: o.title || titleOf(o.path) };
    S.tabs.push(tab);
  }
  Object.assign(tab, {
    label: o.label, planId: o.planId, editId: o.editId, botId: o.botId, who: o.who || '', csId: o.csId, csIdx: o.csIdx,
    note: o.note || null, aria: o.aria || null, zoneSig: '', noteLine: 0,
  });
  if (tab.orig || tab.mod) {
    if (S.active === tab.id && diff) diff.setModel(null);
    disposeModels(tab);
  }
  if (monaco) {
    tab.orig = monaco.editor.createModel(o.original || '', langOf(o.path));
    tab.mod = monaco.editor.createModel(o.modified || '', langOf(o.path));
  }
  activate(tab.id);
  return tab;
}

// The library's worker gives up a diff after DIFF_MS; a diff tab's models
// outlive the tab until any diff of them still under way has ended (and the
// diff editor shows others): a model disposed under the worker's work ends
// it with an error nobody catches.
const DIFF_MS = 5000;

function disposeModels(tab) {
  const models = [tab.orig, tab.mod].filter(Boolean);
  tab.orig = tab.mod = null;
  if (models.length) setTimeout(() => disposeLater(models), 2 * DIFF_MS);
}

function disposeLater(models) {
  const shown = diff && diff.getModel();
  if (shown && models.some((m) => m === shown.original || m === shown.modified)) {
    setTimeout(() => disposeLater(models), 2 * DIFF_MS);
    return;
  }
  for (const m of models) if (!m.isDisposed()) m.dispose();
}

function spokenNames(tab) {
  if (tab.aria) return tab.aria;
  return { original: tab.path + ' before (' + tab.label + ')', modified: tab.path + ' after (' + tab.label + ')' };
}

function setSpokenNames(tab) {
  if (!diff) return;
  const n = spokenNames(tab);
  diff.getOriginalEditor().updateOptions({ ariaLabel: n.original });
  diff.getModifiedEditor().updateOptions({ ariaLabel: n.modified });
}

// activate shows a tab (or none) and reports it to the studio.
export function activate(id) {
  const left = activeTab();
  // The tab left keeps its cursor and scroll for its return.
  if (left && left.kind === 'file' && code && left.model && code.getModel() === left.model && left.id !== id) left.view = code.saveViewState();
  S.active = id;
  const tab = activeTab();
  reportFocus(tab ? tab.path : '');
  if (tab) expandAncestors(tab.path);
  if (!codeLayer) {
    emit('tabs', 'editor', 'cursor');
    return;
  }
  if (!tab) {
    codeLayer.hidden = true;
    diffLayer.hidden = true;
  } else if (tab.kind === 'file') {
    diffLayer.hidden = true;
    codeLayer.hidden = false;
    code.layout();
    if (code.getModel() !== tab.model) {
      code.setModel(tab.model);
      if (tab.view) code.restoreViewState(tab.view);
    }
    S.lang = tab.model ? tab.model.getLanguageId() : '';
    cursorFrom(code);
  } else {
    codeLayer.hidden = true;
    diffLayer.hidden = true;
    diffEditor().setModel({ original: tab.orig, modified: tab.mod });
    S.lang = tab.mod ? tab.mod.getLanguageId() : '';
    cursorFrom(diff.getModifiedEditor());
    setSpokenNames(tab);
    settleDiff(tab);
  }
  emit('tabs', 'editor', 'cursor');
}

// The status bar's cursor is the shown editor's, never the tab left.
function cursorFrom(ed) {
  const p = ed.getPosition();
  S.cursor = p ? { line: p.lineNumber, col: p.column } : { line: 1, col: 1 };
}

// A diff is shown only once the library has computed it, with its note,
// scroll and zones placed in the same frame.
function settleDiff(tab) {
  let settled = false;
  const settle = () => {
    if (settled) return;
    settled = true;
    sub.dispose();
    clearTimeout(timer);
    if (S.active !== tab.id) return;
    diffLayer.hidden = false;
    diff.layout();
    placeNote(tab);
    revealFirstChange(tab);
    diff.getModifiedEditor().render(true);
    diffLayer.dataset.ready = tab.id;
    if (focusWanted) {
      focusWanted = false;
      focusDiff(tab);
    }
  };
  const sub = diff.onDidUpdateDiff(settle);
  const timer = setTimeout(settle, 2000);
  delete diffLayer.dataset.ready;
  if (diff.getLineChanges()) settle();
}

function revealFirstChange(tab, again = true) {
  const changes = diff.getLineChanges();
  if (!changes && again) {
    setTimeout(() => { if (S.active === tab.id) revealFirstChange(tab, false); }, 400);
  }
  const first = tab.noteLine || (changes && changes.length ? Math.max(1, changes[0].modifiedStartLineNumber) : 1);
  diff.getModifiedEditor().setScrollTop(Math.max(0, diff.getModifiedEditor().getTopForLineNumber(Math.max(1, first - 3))), 1);
}

// The agent's note sits in a view zone between code lines, above the
// largest change, never over code.
function placeNote(tab, again = true) {
  const mod = diff.getModifiedEditor();
  mod.changeViewZones((acc) => {
    if (!tab.note) {
      if (tab.zoneId) acc.removeZone(tab.zoneId);
      tab.zoneId = null;
    }
  });
  if (!tab.note) return;
  const changes = diff.getLineChanges();
  if (!changes) {
    if (again) setTimeout(() => { if (S.active === tab.id) placeNote(tab, false); }, 350);
    return;
  }
  let best = null;
  let bestSize = -1;
  for (const c of changes) {
    const size = c.modifiedEndLineNumber >= c.modifiedStartLineNumber ? c.modifiedEndLineNumber - c.modifiedStartLineNumber + 1 : 0;
    if (size > bestSize) { best = c; bestSize = size; }
  }
  const start = best ? Math.max(1, best.modifiedStartLineNumber || best.modifiedEndLineNumber + 1) : 1;
  const after = start - 1;
  const li = mod.getLayoutInfo();
  const width = Math.max(220, Math.min(760, li.contentWidth - li.verticalScrollbarWidth - 28));
  const card = tab.zoneCard && tab.zoneCard.isConnected ? tab.zoneCard : noteCard(tab.note);
  card.style.width = width + 'px';
  const measure = card.cloneNode(true);
  Object.assign(measure.style, { position: 'absolute', visibility: 'hidden', left: '-10000px', top: '0' });
  document.body.appendChild(measure);
  const height = Math.ceil(measure.getBoundingClientRect().height) + 12;
  measure.remove();
  const sig = after + ':' + height;
  tab.noteLine = start;
  if (tab.zoneId && tab.zoneSig === sig) return;
  mod.changeViewZones((acc) => {
    if (tab.zoneId) acc.removeZone(tab.zoneId);
    const dom = h('div', { class: 'note-zone' }, card);
    tab.zoneId = acc.addZone({ afterLineNumber: after, heightInPx: height, domNode: dom, ordinal: 0, suppressMouseDown: false });
  });
  tab.zoneSig = sig;
  tab.zoneCard = card;
}

function noteCard(note) {
  return h('div', { class: 'agent-note' },
    h('span', { class: 'pill pill-agent' }, 'Agent says'),
    h('p', { class: 'agent-note-text' }, h('b', null, reveal(String(note.who || 'Agent')) + ' \u00B7 '), reveal(String(note.text || ''))));
}

// closeTab closes a tab; a dirty one asks first.
export function closeTab(id) {
  const i = S.tabs.findIndex((t) => t.id === id);
  if (i < 0) return false;
  const tab = S.tabs[i];
  if (tab.kind === 'file' && tab.dirty && !window.confirm(tab.title + ' has unsaved changes. Close without saving?')) {
    focusStrip(tab.id);
    return false;
  }
  // The diff editor keeps the closed tab's models, hidden, until it shows
  // another diff: taking them off while their diff is computed fails too.
  if (tab.kind === 'diff') disposeModels(tab);
  S.tabs.splice(i, 1);
  if (S.active === id) {
    const next = S.tabs[i - 1] || S.tabs[0] || null;
    activate(next ? next.id : null);
  } else {
    emit('tabs');
  }
  if (document.activeElement === document.body && S.active) focusStrip(S.active);
  return true;
}

function focusStrip(id) {
  const b = document.querySelector('.etabs [data-fk="tab:' + CSS.escape(id) + '"]');
  if (b) b.focus();
}

// save writes the active file tab through the studio.
export async function save() {
  const tab = activeTab();
  if (!tab || tab.kind !== 'file' || !tab.model) return;
  if (!gate(S).ok) {
    toast(gate(S).reason, 'warn');
    return;
  }
  await write(tab, tab.baseHash);
}

// write saves the tab's whole text. With base, the studio refuses (409)
// when the file on disk is no longer the text the tab started from, and
// the operator chooses what happens; without, it replaces the file.
async function write(tab, base) {
  const version = tab.model.getAlternativeVersionId();
  const content = tab.model.getValue();
  let res;
  try {
    res = await api('/api/studio/file', { method: 'PUT', body: base === undefined ? { path: tab.path, content } : { path: tab.path, content, baseHash: base } });
  } catch (err) {
    if (err.status === 409) conflict(tab);
    else toast('Save failed: ' + err.message, 'warn');
    return false;
  }
  tab.savedVersion = version;
  tab.baseHash = res && res.sha256;
  tab.dirty = tab.model.getAlternativeVersionId() !== version;
  emit('tabs');
  log('save', 'Saved ' + tab.path);
  toast('Saved ' + tab.path, 'ok');
  return true;
}

// ---------------------------------------------------------------- changed on disk

let conflictBox = null; // the scrim of the open prompt

function closeConflict(back) {
  if (!conflictBox) return;
  conflictBox.remove();
  conflictBox = null;
  if (back && back.isConnected) back.focus();
  else focusActive();
}

// readDisk reads the tab's file as it is now: null when it is gone.
async function readDisk(tab) {
  try {
    return await api('/api/studio/file?path=' + encodeURIComponent(tab.path));
  } catch (err) {
    if (err.status === 404) return null;
    throw err;
  }
}

// conflict tells that the file changed on disk since the tab read it, and
// offers to overwrite it, to reload it (dropping the tab's changes) or to
// compare the two texts; for a file deleted since, to save it again or to
// discard the changes. Closing it keeps the tab's unsaved text.
async function conflict(tab) {
  const back = document.activeElement;
  let gone = false;
  try {
    gone = (await readDisk(tab)) === null;
  } catch {
    // Unreadable now: the prompt for a changed file still loses nothing.
  }
  if (conflictBox) conflictBox.remove();
  const run = (fn) => async () => {
    closeConflict(null);
    await fn();
  };
  const overwrite = run(() => write(tab, undefined).then((ok) => { if (ok) focusActive(); }));
  if (gone) return deletedPrompt(tab, back, run, overwrite);
  const reload = run(async () => {
    let disk;
    try {
      disk = await readDisk(tab);
    } catch (err) {
      toast('Couldn\u2019t reload ' + tab.path + ': ' + err.message + '. Your changes are still in the editor.', 'warn');
      return;
    }
    // Deleted meanwhile: the tab keeps its text, unsaved, and says so.
    if (!disk) return conflict(tab);
    takeDisk(tab, disk);
    activate(tab.id);
    focusActive();
  });
  const compare = run(async () => {
    let disk;
    try {
      disk = await api('/api/studio/file?path=' + encodeURIComponent(tab.path));
    } catch (err) {
      toast('Couldn\u2019t open ' + tab.path + ': ' + err.message, 'warn');
      return;
    }
    openDiff({
      id: 'd:' + tab.path, path: tab.path, title: tab.title, label: 'On disk', original: (disk && disk.content) || '', modified: tab.model.getValue(),
      aria: { original: tab.path + ' as it is on disk', modified: tab.path + ' with your unsaved changes' },
    });
    focusActive();
  });
  showConflict(back, tab.path + ' changed on disk', 'The file changed on disk after you opened it, so nothing was saved. Your changes are still in the editor.', [
    // Comparing loses nothing, so it is the primary choice; overwriting
    // throws away what is on disk (an approved edit, say) and is never
    // the filled or default one.
    h('button', { class: 'btn btn-primary', 'data-fk': 'conflict:compare', onClick: compare }, I('split', 14), 'Compare'),
    h('button', { class: 'btn', 'data-fk': 'conflict:reload', onClick: reload }, I('refresh', 14), 'Reload from disk'),
    h('button', { class: 'btn', 'data-fk': 'conflict:overwrite', onClick: overwrite }, I('save', 14), 'Overwrite'),
  ]);
}

// showConflict opens the prompt with its heading, its text and its choices
// beside Cancel; focus starts on the heading and returns to back.
function showConflict(back, title, text, choices) {
  const box = h('div', { class: 'conflict', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'conflict-title', 'aria-describedby': 'conflict-text' },
    h('h2', { id: 'conflict-title', class: 't-section', tabindex: -1 }, I('alert', 16), ' ' + title),
    h('p', { id: 'conflict-text' }, text),
    h('div', { class: 'conflict-acts' }, choices,
      h('span', { class: 'grow' }),
      h('button', { class: 'btn btn-ghost', 'data-fk': 'conflict:cancel', onClick: () => closeConflict(back) }, 'Cancel')));
  box.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeConflict(back); }
    else trapTab(ev, box, 'button');
  });
  conflictBox = h('div', { class: 'scrim conflict-scrim', onClick: (ev) => { if (ev.target === conflictBox) closeConflict(back); } }, box);
  document.body.appendChild(conflictBox);
  box.querySelector('h2').focus();
}

// deletedPrompt tells that the file was deleted on disk since the tab read
// it, and offers to save it again with the tab's text or to discard the
// changes (closing the tab). Closing the prompt keeps the text, unsaved.
function deletedPrompt(tab, back, run, saveAgain) {
  const discard = run(async () => {
    tab.dirty = false;
    closeTab(tab.id);
  });
  showConflict(back, tab.path + ' was deleted on disk', 'The file was deleted on disk after you opened it, so nothing was saved. Your changes are still in the editor.', [
    // Saving it again loses nothing, so it is the primary choice.
    h('button', { class: 'btn btn-primary', 'data-fk': 'conflict:saveagain', onClick: saveAgain }, I('save', 14), 'Save again'),
    h('button', { class: 'btn', 'data-fk': 'conflict:discard', onClick: discard }, I('x', 14), 'Discard changes'),
  ]);
}

// unsaved tells whether any file tab holds changes not yet saved.
export function unsaved() {
  return S.tabs.some((t) => t.kind === 'file' && t.dirty);
}

export function setSideBySide(on) {
  if (!code) return;
  sideBySide = !!on;
  if (!diff) {
    emit('tabs');
    return;
  }
  diff.updateOptions({ renderSideBySide: sideBySide });
  const tab = activeTab();
  if (tab && tab.kind === 'diff') {
    setSpokenNames(tab);
    requestAnimationFrame(() => setSpokenNames(tab));
  }
  emit('tabs');
}

let sideBySide = false;
export function isSideBySide() {
  return sideBySide;
}

export function flipSideBySide() {
  sideBySide = !sideBySide;
  setSideBySide(sideBySide);
}

// toggleTabFocus flips the one Tab-moves-focus mode of editors and terminals.
export function toggleTabFocus() {
  S.tabFocus = !S.tabFocus;
  if (tabFocusSwitch) tabFocusSwitch.setTabFocusMode(S.tabFocus);
  for (const ed of editors()) ed.updateOptions({ tabFocusMode: S.tabFocus });
  emit('tabfocus', 'status', 'bottom');
}

function editors() {
  if (!code) return [];
  return diff ? [code, diff.getOriginalEditor(), diff.getModifiedEditor()] : [code];
}

// flashLines marks lines an approved agent edit wrote, for six seconds.
export function flashLines(path, from, to) {
  const tab = activeTab();
  if (!code || !tab || tab.kind !== 'file' || tab.path !== path || !ED.monaco) return;
  const end = Math.max(from, to);
  flashIds = code.deltaDecorations(flashIds, [{
    range: new ED.monaco.Range(from, 1, end, 1),
    options: { isWholeLine: true, className: 'agentEdited', linesDecorationsClassName: 'agentEditedG' },
  }]);
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => { flashIds = code.deltaDecorations(flashIds, []); }, 6000);
}

// takeDisk puts a read of the file into its tab, which is then clean: only
// a text read from disk (or saved to it) marks a tab so.
function takeDisk(tab, res) {
  if (tab.model.getValue() !== (res.content || '')) tab.model.setValue(res.content || '');
  tab.savedVersion = tab.model.getAlternativeVersionId();
  tab.baseHash = res.sha256;
  tab.dirty = false;
  emit('tabs');
}

// reloadOpenFile re-reads an open, clean file tab; a dirty one is left alone.
// A text that is what the tab holds already changes nothing, so the caret
// and the scrolling stay; a new one keeps them where it can.
export async function reloadOpenFile(path) {
  const tab = S.tabs.find((t) => t.id === 'f:' + path);
  if (!tab || tab.dirty || !tab.model) return;
  try {
    const res = await api('/api/studio/file?path=' + encodeURIComponent(path));
    if (!res || res.binary || tab.dirty || res.sha256 === tab.baseHash) return;
    const shown = code && code.getModel() === tab.model ? code.saveViewState() : null;
    takeDisk(tab, res);
    if (shown) code.restoreViewState(shown);
  } catch {
    // The next reload tries again.
  }
}

// reloadCleanTabs re-reads every open file tab without unsaved edits, for
// when the window learns that the workspace may have changed outside it (a
// terminal, a command, another program): a clean tab shows the file as it
// is on disk, never a text that is no longer there.
export function reloadCleanTabs() {
  for (const t of S.tabs) {
    if (t.kind === 'file' && t.model && !t.dirty) reloadOpenFile(t.path);
  }
}

export function layout() {
  if (!code) return;
  const tab = activeTab();
  if (tab && tab.kind === 'diff') {
    if (diff) diff.layout();
  } else {
    code.layout();
  }
}

export function focusEditor() {
  if (code) code.focus();
}

function focusDiff(tab) {
  const mod = diff.getModifiedEditor();
  const changes = diff.getLineChanges() || [];
  const line = tab.noteLine || (changes[0] ? Math.max(1, changes[0].modifiedStartLineNumber) : 1);
  mod.setPosition({ lineNumber: line, column: 1 });
  mod.focus();
}

// focusActive focuses what the active tab shows; a diff still being
// computed takes focus once it settles.
export function focusActive() {
  const tab = activeTab();
  if (!tab || !code) return;
  if (tab.kind === 'file') return code.focus();
  if (diffLayer.hidden) focusWanted = true;
  else focusDiff(tab);
}

// ---------------------------------------------------------------- chrome

// diffParts holds the state note and actions of the diff tabs that show a
// request: the review surfaces lend "edit" (a proposed edit), the change-set
// review lends "cs" (a file of a change set). Each is {note(tab, prefix),
// actions(tab, prefix)}; the focus keys begin with the prefix, "w:" in the
// toolbar and breadcrumbs, "n:" in the narrow row.
export const diffParts = {};

function partsOf(tab) {
  if (tab.kind !== 'diff') return null;
  return (tab.editId && diffParts.edit) || (tab.csId && diffParts.cs) || null;
}

function tabNote(tab, prefix) {
  const parts = partsOf(tab);
  return parts ? parts.note(tab, prefix) : null;
}

function tabActions(tab, prefix) {
  const parts = partsOf(tab);
  return parts ? parts.actions(tab, prefix) : [];
}

function diffTag(tab) {
  if (tab.planId) return 'plan';
  if (tab.csId) return 'change set';
  if (tab.editId && S.outcomes[tab.editId] && S.outcomes[tab.editId].kind === 'stale') return 'not applied';
  return 'diff';
}

function onTabKey(ev, tab) {
  const i = S.tabs.indexOf(tab);
  let to = -1;
  if (ev.key === 'ArrowRight') to = (i + 1) % S.tabs.length;
  else if (ev.key === 'ArrowLeft') to = (i - 1 + S.tabs.length) % S.tabs.length;
  else if (ev.key === 'Home') to = 0;
  else if (ev.key === 'End') to = S.tabs.length - 1;
  else if (ev.key === 'Delete') {
    ev.preventDefault();
    if (closeTab(tab.id)) {
      if (S.active) focusStrip(S.active);
      else focusActive();
    }
    return;
  }
  if (to < 0) return;
  ev.preventDefault();
  activate(S.tabs[to].id);
  focusStrip(S.tabs[to].id);
}

function gitChanged(path) {
  const f = (S.git.files || []).find((x) => x.path === path);
  return !!f && !/^\?/.test(String(f.status || f.index || '')) && !f.untracked;
}

// revealActiveTab scrolls the strip sideways so that a tab just made
// active, or a strip just grown, shows the active tab whole; a strip the
// person scrolled stays where it is until then.
let revealed = '';
function revealActiveTab(strip) {
  const on = strip.querySelector('.etab-wrap.on');
  const sig = S.active + '\n' + S.tabs.length;
  if (!on || !strip.clientWidth || sig === revealed) return;
  revealed = sig;
  const s = strip.getBoundingClientRect();
  const r = on.getBoundingClientRect();
  if (r.left < s.left) strip.scrollLeft -= s.left - r.left;
  else if (r.right > s.right) strip.scrollLeft += Math.min(r.right - s.right, r.left - s.left);
}

// renderTabs draws the strip, toolbar, breadcrumbs and proposed-edit row.
export function renderTabs(R) {
  const active = document.activeElement;
  const regions = [R.tabs, R.eactions, R.crumbs, R.proposed];
  const held = regions.some((r) => r.contains(active)) ? active.getAttribute('data-fk') : null;
  const tab = activeTab();
  const first = tab ? tab.id : S.tabs[0] && S.tabs[0].id;
  mount(R.tabs, S.tabs.map((t) => {
    const on = t.id === S.active;
    return h('span', { class: 'etab-wrap' + (on ? ' on' : '') },
      h('button', {
        class: 'etab' + (on ? ' on' : '') + (t.preview ? ' preview' : ''), role: 'tab', 'aria-selected': on,
        tabindex: t.id === first ? 0 : -1, 'data-fk': 'tab:' + t.id, 'aria-keyshortcuts': 'Delete', title: t.path + ' \u00B7 Delete closes',
        onClick: () => activate(t.id),
        onDblclick: () => { t.preview = false; emit('tabs'); },
        onKeydown: (ev) => onTabKey(ev, t),
      }, typeBadge(t.path), h('span', { class: 'etab-name' }, t.title),
      t.kind === 'diff' ? h('span', { class: 'etab-tag' }, diffTag(t)) : null,
      t.dirty ? [h('span', { class: 'dirty-dot', 'aria-hidden': 'true' }), h('span', { class: 'sr-only' }, ', unsaved changes')] : null,
      h('span', { class: 'etab-hint' }, kbdRow('Del'), ' closes')),
      h('span', { class: 'etab-x', 'aria-hidden': 'true', title: 'Close ' + t.title, onClick: (ev) => { ev.stopPropagation(); closeTab(t.id); } }, I('x', 14)));
  }));
  revealActiveTab(R.tabs);
  const g = gate(S);
  const acts = [];
  if (tab && tab.kind === 'diff') {
    acts.push(h('button', { class: 'btn btn-ghost btn-sm', 'aria-pressed': sideBySide, 'data-fk': 'et:split', onClick: flipSideBySide },
      I('split', 14), sideBySide ? 'Inline' : 'Side by side'));
    acts.push(h('span', { class: 'wide-only' }, tabActions(tab, 'w:')));
  }
  if (tab && tab.kind === 'file') {
    acts.push(h('button', { class: 'btn btn-sm', 'data-fk': 'et:save', disabled: !tab.dirty || !g.ok,
      title: g.ok ? 'Save (' + keyText(PLATFORM, 'S') + ')' : g.reason, onClick: () => save() }, I('save', 14), 'Save'));
    if (gitChanged(tab.path)) acts.push(h('button', { class: 'btn btn-ghost btn-sm', 'data-fk': 'et:diff', onClick: () => openGitDiff(tab.path) }, 'Diff'));
  }
  mount(R.eactions, acts);
  if (tab) {
    const segs = tab.path.split('/');
    mount(R.crumbs, segs.map((s, i) => [i ? I('right', 12) : null, i === segs.length - 1 ? h('b', null, s) : h('span', null, s)]),
      tab.kind === 'diff' ? h('span', { class: 'pill pill-neutral' }, tab.label) : null,
      tab.planId ? h('span', { class: 'muted' }, (tab.who || 'Agent') + ' proposed these changes') : null,
      h('span', { class: 'wide-only' }, tabNote(tab, 'w:')));
    R.crumbs.classList.remove('idle');
  } else {
    mount(R.crumbs);
    R.crumbs.classList.add('idle');
  }
  const note = tab ? tabNote(tab, 'n:') : null;
  mount(R.proposed, note ? [note, h('span', { class: 'proposed-acts' }, tabActions(tab, 'n:'))] : null);
  R.proposed.classList.toggle('has', !!note);
  if (held && !regions.some((r) => r.contains(document.activeElement))) {
    const shown = (sel) => regions.map((r) => r.querySelector(sel)).find((n) => n && !n.disabled && n.getClientRects().length);
    const same = shown('[data-fk="' + CSS.escape(held) + '"]');
    const side = held.slice(0, 2);
    const next = same || shown('[data-fk="' + side + 'fresh"]') || shown('[data-fk$=":fresh"]') || shown('[data-fk="' + side + 'note"]') ||
      shown('[data-fk$=":note"]') || (S.active && R.tabs.querySelector('[data-fk="tab:' + CSS.escape(S.active) + '"]'));
    if (next) next.focus({ preventScroll: true });
  }
}

// ---------------------------------------------------------------- empty state

let greetSeenAt = 0;
let greetFocused = false;

// dismissGreeting ends the first-run greeting; focus goes to the first
// action of the calm state that replaces it.
export function dismissGreeting({ focus = true } = {}) {
  markGreeted();
  emit('tabs');
  if (!focus) return;
  const first = document.querySelector('.empty-acts button');
  if (first && first.getClientRects().length) first.focus();
}

// renderEmpty draws the empty state; plan is the active plan (or none) and
// workspace the workspace's name.
export function renderEmpty(R, { plan = null, workspace = 'Your workspace' } = {}) {
  if (S.tabs.length) {
    if (firstRun() && greetSeenAt) markGreeted();
    mount(R.empty);
    R.empty.hidden = true;
    return;
  }
  R.empty.hidden = false;
  const unavailable = ED.state === 'unavailable';
  const first = firstRun();
  if (first && S.connected && !greetSeenAt) greetSeenAt = Date.now();
  const name = String(S.me || '').trim().split(/\s+/)[0];
  const branch = branchName(S.git && S.git.branch);
  const ws = workspace;
  const changed = (S.git.files || []).slice(0, 3);
  const doneFirst = () => { if (first) dismissGreeting({ focus: false }); };
  // Redrawn on many events (the stream's reloads, the greeting's end):
  // focus on one of its actions stays there.
  keepFocus(R.empty, () => mount(R.empty, h('div', { class: 'calm empty-state' },
    S.connected ? torvex(first && Date.now() - greetSeenAt < TORVEX.ONESHOT_MS.greet ? 'greet' : 'idle', 160, { since: greetSeenAt }) : null,
    h('h2', { class: 't-title' }, first ? (name && name !== 'You' && !/^operator/i.test(name) ? 'G\u2019day ' + name + ', I\u2019m Code Torvex.' : 'G\u2019day, I\u2019m Code Torvex.') : 'Ready when you are'),
    first ? h('p', null, 'I dig through the code with your agents. You make the calls.') : null,
    unavailable ? h('p', { class: 'muted', role: 'status' }, 'The editor library did not load. Everything else works; reload the page to try again.') : null,
    h('p', { class: 'muted' }, ws + ' is open on ', h('code', null, branch || '\u2014'), '. Pick a file, review ' + (plan && !planByAgent(plan) ? 'your' : 'the agent\u2019s') + ' plan, or open a terminal.'),
    h('div', { class: 'empty-acts' },
      plan ? h('button', { class: 'btn' + (S.connected ? ' btn-primary' : ''), 'data-fk': 'empty:review',
        onClick: () => { doneFirst(); emit('reviewplan'); } }, planByAgent(plan) ? 'Review agent plan' : 'Review your plan') : null,
      h('button', { class: 'btn', 'data-fk': 'empty:open', onClick: () => emit('gotofile') }, 'Open file\u2026'),
      h('button', { class: 'btn', 'data-fk': 'empty:term', onClick: () => { doneFirst(); emit('focusterm'); } }, 'Focus terminal'),
      first ? h('button', { class: 'btn btn-ghost', 'data-fk': 'empty:notnow', onClick: () => dismissGreeting() }, 'Not now') : null),
    h('p', { class: 'muted empty-keys' },
      keys(PLATFORM, 'K'), ' Command palette  ', keys(PLATFORM, 'S'), ' Save file  ',
      kbdRow(isApple(PLATFORM) ? '\u2303' : 'Ctrl', '`'), ' Terminal'),
    changed.length ? h('p', { class: 'muted' }, 'Changed: ', changed.map((f, i) => [i ? ', ' : null,
      h('a', { href: '#', 'data-fk': 'recent:' + f.path, onClick: (ev) => { ev.preventDefault(); openFile(f.path, { pin: true }); } }, f.path)])) : null)));
  R.empty.onkeydown = (ev) => { if (ev.key === 'Escape' && firstRun()) { dismissGreeting(); } };
}

export function greetFocus(final) {
  if (greetFocused || !firstRun() || S.tabs.length) return;
  // The window's own heading holds focus only until something meaningful
  // can take it.
  const at = document.activeElement;
  if (at && at !== document.body && at.getAttribute('data-fk') !== 'app:h1') return;
  const el = document.querySelector('[data-fk="empty:review"]') || (final ? document.querySelector('.empty-acts button') : null);
  if (el) {
    greetFocused = true;
    el.focus();
  }
}

// Measures the browser client's start in the distribution's Chromium against
// the real program, beside a reference page: a minimal page that loads the
// same editor files from a plain static server and creates one editor. For
// the program: time from navigation to the workbench heading and to the
// editor ready (an editor on the page), and the page's JS heap after a
// collection; for the reference page: time to its editor ready. On both pages
// the editor is ready at the same event, the "editor-ready" performance mark
// each page sets once its one code editor is made (on the program's page,
// also wired to its tabs). The program's start has finished when both its
// editor is ready and its "client-started" mark is set (where it publishes
// window.TQX, after its first reads); that is the figure the reference's
// editor is the goal for. The two are opened in interleaved pairs, so both
// see the same machine.
// Run by hand after a build (the browser tests' run installs playwright-core):
//
//   node scripts/bench-client.mjs [pairs]
//
// The ratio depends on the cores the browser has: the program's page does
// more work of its own before its editor than the reference page, and on
// few cores that work competes with the editor's. `taskset -c 0,1` before
// the command measures it on two cores.
//
// TORVEX_BIN names the binary (default the run command's release build,
// build-run/cmd/torvex-ide/torvex-ide, when it is there, else the test
// build's, which runs under the sanitizers), BROWSER_MODULES the folder
// holding playwright-core (default the browser tests' cache in
// build/tests/browser-cache/node_modules), TORVEX_CHROMIUM the browser
// (default /usr/bin/chromium), TORVEX_SITE the folder of the client with its
// vendor tree that the reference page is served from (default the client in
// the binary's build folder), TORVEX_WEB_DIR a client folder for the program
// to serve instead of its own. Not a test: it asserts nothing.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const released = path.join(repo, 'build-run/cmd/torvex-ide/torvex-ide');
process.env.TORVEX_BIN ||= fs.existsSync(released) ? released : path.join(repo, 'build/cmd/torvex-ide/torvex-ide');
const modules = process.env.BROWSER_MODULES || path.join(repo, 'build/tests/browser-cache/node_modules');
const { chromium } = createRequire(import.meta.url)(path.join(modules, 'playwright-core'));
const { start } = await import('../tests/blackbox/harness.mjs');

const runs = Number(process.argv[2] || 5);
const site = process.env.TORVEX_SITE || path.join(path.dirname(process.env.TORVEX_BIN), '../../pkg/web/site/static');
const cleanups = [];
// The harness registers its clean-up on a test; here they run at the end.
const t = { after: (fn) => cleanups.push(fn) };

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// The reference page: the editor's loader, its style sheet and one editor,
// nothing else.
const REFERENCE = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>reference</title>
<link rel="stylesheet" href="vendor/monaco-vs/editor/editor.main.css">
</head><body><div id="ed" style="width:800px;height:600px"></div>
<script src="vendor/monaco-vs/loader.js"></script>
<script>
require.config({ paths: { vs: '/vendor/monaco-vs' } });
require(['vs/editor/editor.main'], function () {
  monaco.editor.create(document.getElementById('ed'), { value: '' });
  performance.mark('editor-ready');
});
</script></body></html>`;

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.ttf': 'font/ttf', '.woff2': 'font/woff2',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json' };

// staticServer serves the reference page at / and the client's files under it,
// as a plain static server does.
async function staticServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(REFERENCE);
      return;
    }
    const file = path.join(site, path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, ''));
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  return 'http://127.0.0.1:' + server.address().port;
}

// open loads one address in a fresh browser and answers what measure gives.
async function open(url, measure) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvex-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TORVEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--enable-precise-memory-info'],
    viewport: { width: 1440, height: 900 },
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(url, { waitUntil: 'commit' });
    return await measure(page, context);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// performance.now() counts from the navigation's start.
const when = (page, fn) => page.waitForFunction(fn, null, { timeout: 30000, polling: 'raf' }).then((h) => h.jsonValue());
// The editor is ready at the page's "editor-ready" mark: its time, not the
// time the poll saw it.
const editorReady = () => {
  const m = performance.getEntriesByName('editor-ready', 'mark')[0];
  return m ? m.startTime : false;
};
const startDone = () => {
  const [e, s] = ['editor-ready', 'client-started'].map((n) => performance.getEntriesByName(n, 'mark')[0]);
  return e && s ? Math.max(e.startTime, s.startTime) : false;
};

try {
  const web = process.env.TORVEX_WEB_DIR;
  const srv = await start(t, web ? { env: { TORVEX_WEB_DIR: web } } : {});
  const ref = await staticServer();
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const program = await open(srv.base + '/#t=' + encodeURIComponent(srv.token), async (page, context) => {
      const [heading, editor, started] = await Promise.all([
        when(page, () => document.querySelector('[data-fk="app:h1"]') && performance.now()),
        when(page, editorReady),
        when(page, startDone),
      ]);
      // The heap is measured once the start-up has finished its reads.
      await when(page, () => !!window.TQX);
      const cdp = await context.newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await cdp.send('Runtime.getHeapUsage');
      return { heading, editor, started, heap: heap.usedSize };
    });
    const reference = await open(ref + '/', (page) => when(page, editorReady));
    samples.push({ ...program, reference });
  }
  const ms = (v) => v.toFixed(0) + ' ms';
  for (const [i, s] of samples.entries()) {
    console.log(`pair ${i + 1}: program heading ${ms(s.heading)}, editor ${ms(s.editor)}, started ${ms(s.started)}, heap ${(s.heap / 1048576).toFixed(1)} MiB; ` +
      `reference editor ${ms(s.reference)}`);
  }
  const m = (k) => median(samples.map((s) => s[k]));
  console.log(`median of ${runs}: program heading ${ms(m('heading'))}, editor ${ms(m('editor'))}, started ${ms(m('started'))}, heap ${(m('heap') / 1048576).toFixed(1)} MiB; ` +
    `reference editor ${ms(m('reference'))}`);
  console.log(`program editor / reference editor: ${(m('editor') / m('reference')).toFixed(2)}x (median of pair ratios ` +
    `${median(samples.map((s) => s.editor / s.reference)).toFixed(2)}x); heading before the reference editor in ` +
    `${samples.filter((s) => s.heading < s.reference).length} of ${runs} pairs`);
  console.log(`program started / reference editor: ${(m('started') / m('reference')).toFixed(2)}x (median of pair ratios ` +
    `${median(samples.map((s) => s.started / s.reference)).toFixed(2)}x)`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}

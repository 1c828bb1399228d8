// Measures the browser client's start in the distribution's Chromium against
// the real program: time from navigation to the workbench heading, to the
// editor library being ready, and the page's JS heap after a collection.
// Run by hand after a build (the browser tests' run installs playwright-core):
//
//   node scripts/bench-client.mjs [runs]
//
// TORVEX_BIN names the binary (default build/cmd/torvex-ide/torvex-ide),
// BROWSER_MODULES the folder holding playwright-core (default the browser
// tests' cache in build/tests/browser-cache/node_modules), TORVEX_CHROMIUM the
// browser (default /usr/bin/chromium). Not a test: it asserts nothing.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TORVEX_BIN ||= path.join(repo, 'build/cmd/torvex-ide/torvex-ide');
const modules = process.env.BROWSER_MODULES || path.join(repo, 'build/tests/browser-cache/node_modules');
const { chromium } = createRequire(import.meta.url)(path.join(modules, 'playwright-core'));
const { start } = await import('../tests/blackbox/harness.mjs');

const runs = Number(process.argv[2] || 5);
const cleanups = [];
// The harness registers its clean-up on a test; here they run at the end.
const t = { after: (fn) => cleanups.push(fn) };

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

try {
  const srv = await start(t);
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvex-bench-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.TORVEX_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--enable-precise-memory-info'],
      viewport: { width: 1440, height: 900 },
    });
    try {
      const page = context.pages()[0] || (await context.newPage());
      await page.goto(srv.base + '/#t=' + encodeURIComponent(srv.token));
      // performance.now() counts from the navigation's start.
      const heading = await page.waitForFunction(() => {
        const h = document.querySelector('[data-fk="app:h1"]');
        return h && performance.now();
      }, null, { timeout: 30000, polling: 'raf' });
      const editor = await page.waitForFunction(
        () => window.TQX && window.TQX.ED && window.TQX.ED.ED.state !== 'loading' && performance.now(),
        null, { timeout: 30000, polling: 'raf' });
      const state = await page.evaluate(() => window.TQX.ED.ED.state);
      const cdp = await context.newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await cdp.send('Runtime.getHeapUsage');
      samples.push({ heading: await heading.jsonValue(), editor: await editor.jsonValue(), state, heap: heap.usedSize });
    } finally {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  }
  for (const [i, s] of samples.entries()) {
    console.log(`run ${i + 1}: heading ${s.heading.toFixed(0)} ms, editor ${s.state} ${s.editor.toFixed(0)} ms, heap ${(s.heap / 1048576).toFixed(1)} MiB`);
  }
  console.log(`median of ${runs}: heading ${median(samples.map((s) => s.heading)).toFixed(0)} ms, ` +
    `editor ${median(samples.map((s) => s.editor)).toFixed(0)} ms, heap ${(median(samples.map((s) => s.heap)) / 1048576).toFixed(1)} MiB`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}

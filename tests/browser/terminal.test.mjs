// A terminal of the bottom panel against the real program: typed into,
// resized with the panel, a second session that exits with its code, and
// closed with no process left behind.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { waitFor, scaled } from '../blackbox/harness.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, openWindow } from './fixture.mjs';

const screen = (page) => page.locator('.term-box:not([hidden]) .xterm-rows');
const alive = (pid) => fs.existsSync('/proc/' + pid);

// ready waits for the shown terminal's shell to print its prompt: keys
// typed before its socket opens are dropped.
const ready = (page) => screen(page).filter({ hasText: /\S/ }).waitFor({ timeout: scaled(15000) });

async function typeIn(page, text) {
  await page.locator('.term-box:not([hidden]) .xterm').click();
  await page.keyboard.type(text);
}

test('a terminal: typed into, resized with the panel, an exit shown with its code, and closed with no process left', async (t) => {
  const repo = gitRepo(t, { 'a.txt': 'a\n' });
  const { srv } = await program(t, repo);
  const { page, problems } = await openWindow(t, srv);
  const sessions = page.getByRole('group', { name: 'Terminal sessions' });
  await sessions.getByTitle('Running').waitFor();
  await ready(page);

  await typeIn(page, 'echo "pid=$$ env=$TORVEX_IDE"\n');
  await screen(page).getByText(/^pid=\d+ env=\S+/).waitFor();
  const pid = Number(/pid=(\d+)/.exec(await screen(page).getByText(/^pid=\d+/).innerText())[1]);
  assert.ok(alive(pid), 'the shell runs');
  // The first terminal is named after the shell that runs in it.
  const first = fs.readFileSync('/proc/' + pid + '/comm', 'utf8').trim() + ' \u00B7 workspace';

  // A taller panel gives the terminal more rows, and the shell hears of it.
  const before = await page.evaluate(() => window.TQX.TERM.active().term.rows);
  const splitter = page.getByRole('separator', { name: 'Resize panel height' });
  await splitter.focus();
  for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+ArrowUp');
  await page.waitForFunction((n) => window.TQX.TERM.active().term.rows > n, before);
  // Each key press refits the panel, and a loaded machine may still be
  // fitting after the first change: ask again until the shell reports the
  // size the terminal has when it asks.
  for (let attempt = 1; ; attempt++) {
    const rows = await page.evaluate(() => window.TQX.TERM.active().term.rows);
    const cols = await page.evaluate(() => window.TQX.TERM.active().term.cols);
    await typeIn(page, 'echo "size=$(stty size)"\n');
    try {
      await screen(page).getByText(`size=${rows} ${cols}`).waitFor({ timeout: scaled(5000) });
      break;
    } catch (err) {
      if (attempt === 5) throw err;
    }
  }

  // A second session whose shell exits with 2.
  await sessions.getByRole('button', { name: 'New session' }).click();
  await sessions.getByRole('button', { name: 'shell 2', exact: true }).waitFor();
  await sessions.locator('.sess', { hasText: 'shell 2' }).getByTitle('Running').waitFor();
  await ready(page);
  await typeIn(page, 'exit 2\n');
  await screen(page).getByText('── process exited (code 2) ──').waitFor();
  await sessions.locator('.sess', { hasText: 'shell 2' }).locator('.sess-state.bad', { hasText: 'exit 2' }).waitFor();
  await page.getByRole('tab', { name: 'Output' }).click();
  await page.locator('.list-view', { hasText: '[term]  shell 2 exited with code 2' }).waitFor();
  await page.getByRole('tab', { name: 'Terminal' }).click();

  await sessions.getByRole('button', { name: 'Close ' + first }).click();
  await sessions.getByRole('button', { name: first, exact: true }).waitFor({ state: 'detached' });
  await waitFor(() => !alive(pid), 'the closed terminal\'s shell to end', 10000);
  await sessions.getByRole('button', { name: 'Close shell 2' }).click();
  assert.equal(await page.locator('.term-box').count(), 0);
  cleanConsole(problems);
});

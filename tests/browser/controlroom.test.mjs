// The Control Room on a fixture git repository: the checks card run and
// reported (in the pane, the bottom panel and Problems) with its request to
// the agent.

import test from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, scaled } from '../blackbox/harness.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, openWindow } from './fixture.mjs';

const room = (page) => page.getByRole('complementary', { name: 'MR² Control Room' });

test('the checks card: a run started from the Work tab, reported failed in the pane, the panel and Problems, and the fix asked of the agent once', async (t) => {
  const repo = gitRepo(t, {
    'src/x.js': 'x\n',
    '.torvex/checks.json': JSON.stringify([
      { id: 'unit', title: 'Unit tests', command: "echo '--- FAIL: TestA'; echo 'src/x.js:3:1: boom'; exit 2" },
      { id: 'lint', title: 'Lint', command: 'true' },
    ]),
  });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await room(page).getByRole('tab', { name: 'Work' }).click();
  await room(page).getByText('Run the acceptance checks to record evidence for this workspace.').waitFor();
  await room(page).getByRole('button', { name: 'Run checks' }).click();
  // The bottom panel switches to Checks and counts the run.
  await page.locator('.btab.on', { hasText: 'Checks' }).locator('.btab-count.bad', { hasText: '1/2' }).waitFor({ timeout: scaled(20000) });

  await room(page).getByRole('tab', { name: 'Today' }).click();
  const card = room(page).getByRole('region', { name: 'Verify after edit' });
  await card.getByRole('heading', { name: 'Checks failed · 1 failing test' }).waitFor();
  await card.getByText('Checks failed', { exact: true }).waitFor();
  await card.getByRole('list', { name: 'Failing tests in Unit tests' }).getByText('TestA').waitFor();
  await page.locator('[role="status"].sr-only', { hasText: 'Checks failed · 1 failing test: TestA.' }).waitFor();

  const panel = page.getByRole('region', { name: 'Panel' });
  await panel.getByText('1 of 2 checks passed', { exact: true }).waitFor();
  await panel.getByRole('button', { name: /Unit tests/ }).click();
  await panel.locator('.chk-out', { hasText: 'src/x.js:3:1: boom' }).waitFor();
  await page.getByRole('button', { name: '1 problem' }).click();
  await panel.locator('.prob-row', { hasText: 'boom' }).getByText('src/x.js:3').waitFor();

  await card.getByRole('button', { name: 'Ask Torvex to fix this' }).click();
  await card.getByRole('button', { name: 'Asked Torvex IDE · waiting for an edit' }).waitFor();
  await waitFor(() => s.vertex.streamRequests().some((r) => r.text.includes('The checks failed. Please fix this with an edit I can review')), 'the fix request reaching the model', 15000);
  const asked = s.vertex.streamRequests().find((r) => r.text.includes('The checks failed.'));
  assert.match(asked.text, /Unit tests failed \(exit 2\): echo/);
  assert.match(asked.text, /Failing tests: TestA/);
  // Asked once: the button stays focusable but does nothing more.
  const again = card.getByRole('button', { name: /^Asked Torvex IDE/ });
  assert.equal(await again.getAttribute('aria-disabled'), 'true');
  let posts = 0;
  let marker = false;
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/messages')) posts += 1;
    if (r.url().endsWith('/brand/tqx-emblem-128.png?after-enter')) marker = true;
  });
  await again.focus();
  await page.keyboard.press('Enter');
  // A send starts within the key's handler; a request the page makes after
  // it is reported after it.
  await page.evaluate(() => fetch('/brand/tqx-emblem-128.png?after-enter'));
  await waitFor(() => marker, 'the request made after the key');
  assert.equal(posts, 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Asked Torvex IDE · waiting for an edit');
  cleanConsole(problems);
});

test('a failed check with long names and output keeps the window from scrolling sideways at 1440 and 1024 px', async (t) => {
  const long = 'TestParseTheWholeConfigurationFileWithEveryOptionSetAndNothingLeftOut';
  const wide = 'x'.repeat(240);
  const repo = gitRepo(t, {
    'calc.go': 'package calc\n',
    '.torvex/checks.json': JSON.stringify([
      { id: 'unit', title: 'Unit tests', command: `echo '--- FAIL: ${long}'; echo '--- FAIL: TestB'; echo 'calc.go:3:1: ${wide}'; exit 1` },
      { id: 'vet', title: 'Vet', command: 'true' },
    ]),
  });
  const s = await program(t, repo);
  const { page, problems } = await openWindow(t, s.srv);
  await room(page).getByRole('tab', { name: 'Work' }).click();
  await room(page).getByRole('button', { name: 'Run checks' }).click();
  await page.locator('.btab-count.bad', { hasText: '1/2' }).waitFor({ timeout: scaled(20000) });
  await room(page).getByRole('tab', { name: 'Today' }).click();
  const card = room(page).getByRole('region', { name: 'Verify after edit' });
  await card.getByRole('list', { name: 'Failing tests in Unit tests' }).getByText(long).waitFor();

  for (const width of [1440, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForFunction((w) => window.innerWidth === w, width);
    // The card is found when the measure runs, not through a handle taken
    // before: the window may draw the card again meanwhile (a resize, a
    // refresh of the checks), and a replaced card is in no pane.
    const got = await page.evaluate(() => {
      const el = document.querySelector('aside section[aria-label="Verify after edit"]');
      const box = el.getBoundingClientRect();
      const inside = (n) => {
        const r = n.getBoundingClientRect();
        return r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
      };
      const tile = document.querySelector('[data-fk="stat:checks"]');
      const list = el.querySelector('.cc-fail ul');
      const pre = el.querySelector('.cc-fail pre');
      const pane = el.closest('aside');
      return {
        page: [document.documentElement.scrollWidth, window.innerWidth],
        pane: pane.scrollWidth <= pane.clientWidth,
        tile: tile.getBoundingClientRect().right <= pane.getBoundingClientRect().right + 0.5,
        marker: getComputedStyle(list).listStyleType,
        rows: Array.from(list.children, (li) => ({ icon: !!li.querySelector('svg'), code: li.querySelector('code') && li.querySelector('code').textContent, inside: inside(li) })),
        pre: { inside: inside(pre), keeps: getComputedStyle(pre).whiteSpace !== 'pre' || ['auto', 'scroll'].includes(getComputedStyle(pre).overflowX) },
      };
    });
    assert.equal(got.page[0], got.page[1], `the page scrolls sideways at ${width} px`);
    assert.ok(got.pane, `the Control Room scrolls sideways at ${width} px`);
    assert.ok(got.tile, `the checks tile is cut off at ${width} px`);
    assert.equal(got.marker, 'none');
    assert.deepEqual(got.rows, [{ icon: true, code: long, inside: true }, { icon: true, code: 'TestB', inside: true }]);
    assert.deepEqual(got.pre, { inside: true, keeps: true });
    if (process.env.TORVEX_SHOTS) {
      await card.locator('.cc-fail pre').scrollIntoViewIfNeeded();
      await page.screenshot({ path: `${process.env.TORVEX_SHOTS}/room-failed-${width}.png` });
    }
  }
  cleanConsole(problems);
});

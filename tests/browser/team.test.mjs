// Which model the window names: the Team tab and the add-agent form follow
// the model in use, and with the Chat Completions driver the model picker
// says that endpoint answers, not canned replies.

import test from 'node:test';
import assert from 'node:assert/strict';

import { api, start } from '../blackbox/harness.mjs';
import { startChatServer } from '../blackbox/chat_server.mjs';
import { cleanConsole } from './browser.mjs';
import { gitRepo, program, openWindow } from './fixture.mjs';

const mod = process.platform === 'darwin' ? 'Meta' : 'Control';

async function paletteRun(page, query) {
  await page.keyboard.press(mod + '+k');
  const input = page.getByRole('combobox', { name: 'Command palette' });
  await input.fill(query);
  await input.press('Enter');
  await page.getByRole('dialog', { name: 'Command palette' }).waitFor({ state: 'detached' });
}

test('the Team tab names the model in use, and an agent added there gets it', async (t) => {
  const s = await program(t, gitRepo(t, { 'a.txt': 'a\n' }));
  const { page, problems } = await openWindow(t, s.srv);
  const room = page.getByRole('complementary', { name: 'MR² Control Room' });
  const chip = room.getByRole('button', { name: /^Model: .*connected\. Change model$/ });
  await chip.waitFor();
  const inUse = /^Model: (\S+?),/.exec(await chip.getAttribute('aria-label'))[1];
  const [bot] = (await api(s.srv, 'GET', '/api/bots')).json;
  assert.notEqual(bot.model.model, inUse, 'the fixture bot names a model of its own');

  await room.getByRole('tab', { name: 'Team' }).click();
  await room.locator('.member', { hasText: 'Torvex IDE' }).getByText(inUse + ' · manual approvals').waitFor();
  assert.equal(await room.getByText(bot.model.model).count(), 0);

  await room.getByRole('textbox', { name: 'Agent name' }).fill('Test Writer');
  await room.getByRole('button', { name: 'Add' }).click();
  await room.locator('.member', { hasText: 'Test Writer' }).getByText(inUse + ' · manual approvals').waitFor();
  const added = (await api(s.srv, 'GET', '/api/bots')).json.find((b) => b.name === 'Test Writer');
  assert.equal(added.model.model, inUse);
  cleanConsole(problems);
});

// (A driver name the daemon does not know is refused at start: cli.test.mjs.)
for (const driver of ['llm']) {
  test(`with -driver ${driver} the model picker says the Chat Completions endpoint answers the agents`, async (t) => {
    const chat = await startChatServer(t);
    const srv = await start(t, { args: ['-driver', driver, '-llm-url', chat.url] });
    const { page, problems } = await openWindow(t, srv);
    await paletteRun(page, 'choose agent model');
    const picker = page.getByRole('dialog', { name: 'Agent model' });
    await picker.waitFor();
    // The driver sends the agent's own model; the picker names it.
    const [bot] = (await api(srv, 'GET', '/api/bots')).json;
    await picker.getByText('Agents answer through the Chat Completions endpoint this daemon was started with. Each request names the agent\u2019s own model (' +
      bot.name + ': ' + (bot.model.model || 'grok-code-fast-1') + '), which the endpoint must serve.').waitFor();
    assert.equal(await picker.getByText(/canned replies/).count(), 0);
    cleanConsole(problems);
  });
}

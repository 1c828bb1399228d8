// The model panel of the drivers whose model the operator names: under the
// Chat Completions driver the name typed there is what the next request
// asks for, what an agent added in the window gets, and what the settings
// file keeps; under the agent command-line driver the panel says the model
// goes to the program with --model, and only the ACP agent's model is
// chosen by the agent.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { apiOk, start, tempDir, waitFor } from '../blackbox/harness.mjs';
import { answer, startChatServer } from '../blackbox/chat_server.mjs';
import { cleanConsole, paletteRun } from './browser.mjs';
import { BOT, THREAD, openWindow } from './fixture.mjs';

test('under -driver llm the name chosen in the model panel reaches the next request and the agents added', async (t) => {
  const chat = await startChatServer(t);
  const settings = path.join(tempDir(t, 'torvex-settings-'), 'settings.json');
  const srv = await start(t, { args: ['-driver', 'llm', '-llm-url', chat.url, '-settings', settings] });
  const { page, problems } = await openWindow(t, srv);
  const room = page.getByRole('complementary', { name: 'MR² Control Room' });

  const chip = room.getByRole('button', { name: 'Model: grok-code-fast-1, asked of the Chat Completions endpoint. Change model' });
  await chip.click();
  const picker = page.getByRole('dialog', { name: 'Agent model' });
  const field = picker.getByRole('textbox', { name: 'Model name' });
  assert.equal(await field.inputValue(), 'grok-code-fast-1');
  assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'the field takes focus');
  await picker.getByText('Saved for this machine. Applies to the next message of Torvex IDE and to the agents you add.').waitFor();
  assert.equal(await picker.getByText(/canned replies|chosen there/).count(), 0);

  await field.fill('qwen2.5-coder:7b');
  await field.press('Enter');
  await page.getByText('Model: qwen2.5-coder:7b', { exact: true }).waitFor();
  await picker.getByText('Each request names the agent\u2019s own model (Torvex IDE: qwen2.5-coder:7b), which the endpoint must serve.', { exact: false }).waitFor();
  await room.getByRole('button', { name: 'Model: qwen2.5-coder:7b, asked of the Chat Completions endpoint. Change model' }).waitFor();
  assert.deepEqual(JSON.parse(fs.readFileSync(settings, 'utf8')), { torvex: 'present', llmModel: 'qwen2.5-coder:7b' });

  // A name the program refuses says why and changes nothing.
  await field.fill('two words');
  await picker.getByRole('button', { name: 'Use model' }).click();
  await page.getByText('Couldn\'t switch model: a model name is 1 to 200 letters, digits or . _ - : / @ +, and does not begin with "-"').waitFor();
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });

  await room.getByRole('tab', { name: 'Team' }).click();
  await room.getByRole('textbox', { name: 'Agent name' }).fill('Test Writer');
  await room.getByRole('button', { name: 'Add' }).click();
  await room.locator('.member', { hasText: 'Test Writer' }).getByText('qwen2.5-coder:7b · ', { exact: false }).waitFor();
  const added = (await apiOk(srv, 200, 'GET', '/api/bots')).find((b) => b.name === 'Test Writer');
  assert.equal(added.model.model, 'qwen2.5-coder:7b');

  chat.script(answer('Hi.'));
  await apiOk(srv, 200, 'POST', `/api/bots/${BOT}/messages`, { threadId: THREAD, content: 'hello' });
  await waitFor(() => chat.requests.length === 1, 'the request of the turn');
  assert.equal(chat.requests[0].json.model, 'qwen2.5-coder:7b');
  cleanConsole(problems, [[400, '/api/studio/model']]);
});

test('the panel says the command-line agent is given its model, and only the ACP agent chooses its own', async (t) => {
  const cases = [
    {
      driver: 'claude',
      field: true,
      says: 'Agents answer through the agent program this daemon was started with, which is given the agent\u2019s own model (Torvex IDE: grok-code-fast-1) with --model.',
    },
    { driver: 'acp', field: false, says: 'Agents answer through the agent program this daemon was started with; its model is chosen there.' },
  ];
  for (const c of cases) {
    await t.test(c.driver, async (t) => {
      const srv = await start(t, { args: ['-driver', c.driver, '-cli-path', '/bin/false'] });
      const { page, problems } = await openWindow(t, srv);
      await paletteRun(page, 'choose agent model');
      const picker = page.getByRole('dialog', { name: 'Agent model' });
      await picker.getByText(c.says, { exact: true }).waitFor();
      assert.equal(await picker.getByRole('textbox', { name: 'Model name' }).count(), c.field ? 1 : 0);
      if (!c.field) assert.equal(await picker.getByText(/--model/).count(), 0);
      cleanConsole(problems);
    });
  }
});

#!/usr/bin/env node
// A scripted stand-in for the agent command-line program: it prints the
// stream-json lines its scenario names (the last word of the prompt's user
// message), runs the PreToolUse hook of the settings file it was given with
// the hook input on standard input for each tool use, as the real program
// does, and acts on the answer. Like the real program in --print mode, it
// takes its prompt from the argument after "--" when there is one and
// reads it from standard input otherwise. It records its arguments, its
// command line as the system shows it to others, its environment, its
// prompt and where that came from as JSON into
// $FAKE_AGENT_RECORD/<pid>.json.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const argv = process.argv.slice(2);
const dashes = argv.indexOf('--');
const promptFrom = dashes >= 0 && dashes + 1 < argv.length ? 'argv' : 'stdin';
const prompt = promptFrom === 'argv' ? argv[dashes + 1] : fs.readFileSync(0, 'utf8');
const settingsPath = argv[argv.indexOf('--settings') + 1];
const scenario = prompt.trim().split(/\s+/).pop();
// The user message without its last word (the scenario), for scenarios
// that take a parameter from it.
const message = prompt.slice(prompt.lastIndexOf('User Message:\n') + 'User Message:\n'.length);
const parameter = message.trim().split(/\s+/).slice(0, -1).join(' ');
const recordDir = process.env.FAKE_AGENT_RECORD;
const cmdline = fs.readFileSync('/proc/self/cmdline', 'utf8');
const record = { argv, cmdline, env: process.env, prompt, promptFrom, pid: process.pid, cwd: process.cwd() };
const save = () => recordDir && fs.writeFileSync(path.join(recordDir, `${process.pid}.json`), JSON.stringify(record));
save();

const out = (obj) => process.stdout.write((typeof obj === 'string' ? obj : JSON.stringify(obj)) + '\n');
const text = (t) => out({ type: 'assistant', message: { id: 'm', role: 'assistant', content: [{ type: 'text', text: t }] } });

// runHook runs the settings file's command as the real program does.
function runHook(toolName, toolInput) {
  const settings = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));
  const command = settings.hooks.PreToolUse[0].hooks[0].command;
  const input = JSON.stringify({ session_id: 's1', hook_event_name: 'PreToolUse', tool_name: toolName, tool_input: toolInput, tool_use_id: 'toolu_1' });
  const r = spawnSync(command, [], { input, encoding: 'utf8' });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

function toolUse(name, input) {
  out({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'toolu_1', name, input }] } });
  const hook = runHook(name, input);
  record.hooks = [...(record.hooks ?? []), hook];
  save();
  let decision = hook.code === 0 && hook.stdout === '{}' ? 'ask-agent' : 'blocked';
  if (hook.code === 0 && hook.stdout !== '{}') decision = JSON.parse(hook.stdout).hookSpecificOutput.permissionDecision;
  // An allowed Write or Edit writes its file, as the real program does,
  // and reports the result before it goes on.
  if (decision === 'allow' && (name === 'Write' || name === 'Edit')) {
    const file = path.resolve(input.file_path);
    const now = name === 'Write' ? input.content : fs.readFileSync(file, 'utf8').replace(input.old_string, input.new_string);
    fs.writeFileSync(file, now);
    out({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'written' }] } });
  }
  text(`tool ${name}: ${decision}`);
}

switch (scenario) {
  case 'stream':
    out({ type: 'system', subtype: 'init', session_id: 's1' });
    text('Hello');
    out({ type: 'content_block_delta', delta: { type: 'text_delta', text: ', world' } });
    out('a plain line');
    out({ type: 'content.delta', streamKind: 'reasoning_text', delta: 'pondering' });
    out({ type: 'request.opened', request: { requestId: 'req_agent_own' } });
    out({ type: 'result', subtype: 'success', result: 'ignored: text was streamed' });
    break;
  case 'tool':
    toolUse('Bash', { command: 'rm -rf build', description: 'clean' });
    break;
  case 'read':
    toolUse('Read', { file_path: 'README.md' });
    break;
  case 'use': {
    // The message before the scenario is {"name": tool, "input": input}.
    const { name, input } = JSON.parse(parameter);
    toolUse(name, input);
    break;
  }
  case 'fail':
    process.stderr.write('  boom: the agent broke\n');
    process.exitCode = 3;
    break;
  case 'hang': {
    // A grandchild in the same group, then nothing until stopped.
    const child = spawn('sleep', ['300'], { stdio: 'ignore' });
    record.grandchild = child.pid;
    save();
    text('working');
    setInterval(() => {}, 1000);
    break;
  }
  case 'long':
    out('x'.repeat(2 << 20));
    break;
  default:
    text(`unknown scenario ${scenario}`);
}

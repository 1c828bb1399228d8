// A scripted Agent Client Protocol agent on the official SDK. The SDK checks
// every message the client sends against the protocol's schemas. The
// scenario is chosen by the prompt's first word; what the agent received
// and saw is appended as JSON lines to $ACPPEER_LOG.
//
//   chunks            two text chunks and a thought
//   thoughts          thought chunks only; stop reason "end_turn"
//   tools             a tool call, its completion and a plan
//   permission <kind> <option kinds...>   asks permission, reports the outcome as text
//   look <kind> <input|locations> <path> <option kinds...>   asks permission for a tool call
//                     of that kind naming path in its raw input or in its locations
//   read <path> [line limit]   reads through the client, answers the text
//   write <path> <text...>     writes through the client, answers "wrote" or the error
//   unknown           calls a client method the client does not serve
//   slow              waits for session/cancel; answers "cancelled"
//   env               answers its environment as text

import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';

const sdkRoot = process.env.ACPPEER_MODULES;
const acp = await import(`${sdkRoot}/@agentclientprotocol/sdk/dist/v1/stable/acp.js`);
const { agent, methods, ndJsonStream } = acp;

const log = (rec) => {
  if (process.env.ACPPEER_LOG) fs.appendFileSync(process.env.ACPPEER_LOG, JSON.stringify(rec) + '\n');
};
log({ started: process.pid, cwd: process.cwd(), argv: process.argv.slice(2) });

const cancels = new Map(); // sessionId -> resolve

const text = (t) => ({ type: 'text', text: t });

const app = agent({ name: 'acppeer' })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log({ initialize: params });
    return { protocolVersion: 1, agentCapabilities: { loadSession: false }, agentInfo: { name: 'acppeer', version: '1.0.0' } };
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    log({ sessionNew: params });
    return { sessionId: 'sess_1' };
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    log({ cancel: params });
    cancels.get(params.sessionId)?.();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const words = params.prompt.map((b) => b.text ?? '').join('').trim().split(/\s+/);
    const update = (u) => client.notify(methods.client.session.update, { sessionId, update: u });
    const say = (t) => update({ sessionUpdate: 'agent_message_chunk', content: text(t) });
    // ask requests permission for toolCall with options of the given kinds
    // and says the outcome.
    const ask = async (toolCall, kinds) => {
      const options = kinds.map((k, i) => ({ optionId: `opt_${i}_${k}`, name: k, kind: k }));
      const res = await client.request(methods.client.session.requestPermission, { sessionId, toolCall, options });
      const o = res.outcome;
      await say(o.outcome === 'selected' ? `selected ${o.optionId}` : 'cancelled');
      return { stopReason: 'end_turn' };
    };
    switch (words[0]) {
      case 'chunks':
        await say('Hello');
        await update({ sessionUpdate: 'agent_thought_chunk', content: text('pondering') });
        await say(', world');
        return { stopReason: 'end_turn' };
      case 'thoughts':
        await update({ sessionUpdate: 'agent_thought_chunk', content: text('only thinking') });
        return { stopReason: 'end_turn' };
      case 'tools':
        await update({ sessionUpdate: 'tool_call', toolCallId: 'call_1', title: 'List files', kind: 'read', status: 'pending' });
        await update({ sessionUpdate: 'tool_call_update', toolCallId: 'call_1', status: 'in_progress' });
        await update({
          sessionUpdate: 'tool_call_update', toolCallId: 'call_1', title: 'List files', status: 'completed',
          content: [{ type: 'content', content: text('a.txt') }],
        });
        await update({
          sessionUpdate: 'plan',
          entries: [
            { content: 'Read', priority: 'high', status: 'completed' },
            { content: 'Write', priority: 'medium', status: 'pending' },
            { content: 'Test', priority: 'low', status: 'pending' },
          ],
        });
        await say('done');
        return { stopReason: 'end_turn' };
      case 'permission':
        return ask(
          { toolCallId: 'tc/42:x', title: 'Run tests', kind: words[1], status: 'pending', rawInput: { command: 'make test' } },
          words.slice(2));
      case 'look': {
        const [kind, where, at] = words.slice(1, 4);
        const toolCall = { toolCallId: 'look_1', title: `Look at ${at}`, kind, status: 'pending' };
        if (where === 'input') toolCall.rawInput = { path: at };
        else toolCall.locations = [{ path: at }];
        return ask(toolCall, words.slice(4));
      }
      case 'read': {
        const req = { sessionId, path: words[1] };
        if (words[2]) req.line = Number(words[2]);
        if (words[3]) req.limit = Number(words[3]);
        try {
          const res = await client.request(methods.client.fs.readTextFile, req);
          await say(`content:${res.content}`);
        } catch (e) {
          await say(`error ${e.code}: ${e.message}`);
        }
        return { stopReason: 'end_turn' };
      }
      case 'write': {
        try {
          await client.request(methods.client.fs.writeTextFile, { sessionId, path: words[1], content: words.slice(2).join(' ') });
          await say('wrote');
        } catch (e) {
          await say(`error ${e.code}: ${e.message}`);
        }
        return { stopReason: 'end_turn' };
      }
      case 'unknown': {
        try {
          await client.request('terminal/create', { sessionId, command: 'ls' });
          await say('served');
        } catch (e) {
          await say(`error ${e.code}: ${e.message}`);
        }
        return { stopReason: 'end_turn' };
      }
      case 'slow':
        await say('working');
        await new Promise((resolve) => cancels.set(sessionId, resolve));
        log({ cancelledPrompt: sessionId });
        return { stopReason: 'cancelled' };
      case 'env':
        await say(JSON.stringify(process.env));
        return { stopReason: 'end_turn' };
      default:
        return { stopReason: 'refusal' };
    }
  });

const conn = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await conn.closed;
log({ exited: process.pid });
process.exit(0);

// A scripted MCP server whose answers nest deeper than any JSON reader of
// the program takes, and which then falls silent, as a server with more to
// say would. Usage:
//   node deep_server.mjs stdio METHOD   answers METHOD deep over stdio, the rest plainly
//   node deep_server.mjs http METHOD    the same over streamable HTTP (event-stream
//                                       answers, kept open); prints "PORT <n>"

import http from 'node:http';
import readline from 'node:readline';

const [mode, deepMethod] = process.argv.slice(2);
const deep = '['.repeat(600) + ']'.repeat(600);
const results = {
  initialize: { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'deep', version: '0.0.1' } },
  'tools/list': { tools: [{ name: 'deep_tool', inputSchema: { type: 'object' } }] },
};

// answer is the line of the answer to msg: its result spliced in deep for
// the deep method.
function answer(msg) {
  const head = `{"jsonrpc":"2.0","id":${JSON.stringify(msg.id)},"result":`;
  if (msg.method === deepMethod) return `${head}{"content":${deep}}}`;
  return head + JSON.stringify(results[msg.method] ?? {}) + '}';
}

if (mode === 'stdio') {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.id !== undefined) process.stdout.write(answer(msg) + '\n');
  });
} else {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method !== 'POST') return res.writeHead(405).end();
      const msg = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      if (msg.id === undefined) return res.writeHead(202).end();
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${answer(msg)}\n\n`);
      // The stream stays open: only reading the answer can end the call.
      if (msg.method !== deepMethod) res.end();
    });
  });
  server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
}
process.on('SIGTERM', () => process.exit(0));

// A scripted MCP endpoint for what real servers rarely do, one behaviour
// per path. Usage: node scripted_server.mjs; prints "PORT <n>".
//   /redirect   307 to another place
//   /auth       401 with a WWW-Authenticate challenge
//   /string-id  answers every request in an event stream, its id as a string
//   /split      answers in an event stream, each answer over two data lines
//   /long       an event-stream line of 17 MiB

import http from 'node:http';

const initResult = { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'scripted', version: '0.0.1' } };
const toolsResult = { tools: [{ name: 'split_tool', description: 'Arrived over two data lines', inputSchema: { type: 'object' } }] };

function answerFor(msg) {
  if (msg.method === 'initialize') return initResult;
  if (msg.method === 'tools/list') return toolsResult;
  return {};
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const msg = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
    const isRequest = msg.id !== undefined;
    switch (req.url) {
      case '/redirect':
        res.writeHead(307, { Location: 'http://127.0.0.1:1/elsewhere', 'Content-Type': 'text/plain' });
        return res.end('  temporarily elsewhere  ');
      case '/auth':
        res.writeHead(401, { 'WWW-Authenticate': 'Bearer realm="mcp", resource_metadata="http://127.0.0.1/.well-known/oauth-protected-resource"' });
        return res.end();
      case '/string-id':
        if (!isRequest) return res.writeHead(202).end();
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        return res.end(`data: ${JSON.stringify({ jsonrpc: '2.0', id: String(msg.id), result: answerFor(msg) })}\n\n`);
      case '/split': {
        if (!isRequest) return res.writeHead(202).end();
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        const text = JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: answerFor(msg) });
        const cut = text.indexOf(',') + 1;
        return res.end(`: two lines follow\ndata: ${text.slice(0, cut)}\ndata:${text.slice(cut)}\n\n`);
      }
      case '/long':
        if (!isRequest) return res.writeHead(202).end();
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write('data: ');
        return res.end('x'.repeat(17 * 1024 * 1024));
      default:
        res.writeHead(404).end();
    }
  });
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));

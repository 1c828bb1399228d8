// The official SDK's streamable-HTTP server on 127.0.0.1, in one of four
// modes: answers as an event stream or as JSON, with or without a session.
// Usage: node sdk_http_server.mjs <node_modules> <sse|json> <session|stateless>
// Prints "PORT <n>" once listening and "DELETE <session id>" for each
// session ended by the client.

import { randomUUID } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, answerMode, sessionMode] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/dist/esm/server/mcp.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js');
const { z } = await load('zod/index.js');

function newServer() {
  const server = new McpServer({ name: `sdk-${answerMode}-${sessionMode}`, version: '1.0.0' });
  server.registerTool(
    'add',
    { description: 'Adds two numbers', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }),
  );
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined));
    req.on('error', reject);
  });
}

const sessions = new Map();
const json = answerMode === 'json';

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.method === 'DELETE') {
      const sid = req.headers['mcp-session-id'];
      console.log(`DELETE ${sid ?? ''}`);
    }
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    if (sessionMode === 'stateless') {
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
      const server = newServer();
      res.on('close', () => {
        transport.close();
        server.close();
      });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (err) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(err));
  }
});

httpServer.listen(0, '127.0.0.1', () => console.log(`PORT ${httpServer.address().port}`));
process.on('SIGTERM', () => process.exit(0));

// The reference for status_cpu_benchmark: a minimal Node HTTP server that
// answers every request with status 200, Content-Type application/json and
// the body given as the first argument, or read from the file named after
// an "@". Prints the port once listening.

import fs from 'node:fs';
import http from 'node:http';

const arg = process.argv[2];
const body = arg.startsWith('@') ? fs.readFileSync(arg.slice(1)) : Buffer.from(arg);
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  });
});
server.keepAliveTimeout = 60_000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

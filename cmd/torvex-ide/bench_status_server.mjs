// The reference for status_cpu_benchmark: a minimal Node HTTP server that
// answers every request with status 200, Content-Type application/json and
// the body given as the first argument. Prints the port once listening.

import http from 'node:http';

const body = Buffer.from(process.argv[2]);
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
});
server.keepAliveTimeout = 60_000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

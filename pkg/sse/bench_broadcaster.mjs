// The reference for stream_benchmark: a minimal Node event-stream
// broadcaster. GET (any path) subscribes and gets a hello frame; each line
// "<count>" on standard input broadcasts that many frames to every
// subscriber, each written as its own "data: <json>\n\n" with res.write, as
// a plain Node broadcaster does. The frame is the JSON given as the first
// argument, its cursor stamped per frame. Prints the port once listening.

import http from 'node:http';

const template = JSON.parse(process.argv[2]);
const subscribers = new Set();
let seq = 0;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
  res.write(`data: ${JSON.stringify({ kind: 'hello', cursor: `run:${seq}` })}\n\n`);
  subscribers.add(res);
  req.on('close', () => subscribers.delete(res));
});

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => {
  pending += d;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const count = Number(pending.slice(0, nl));
    pending = pending.slice(nl + 1);
    for (let k = 0; k < count; k++) {
      seq++;
      const line = `data: ${JSON.stringify({ ...template, cursor: `run:${seq}` })}\n\n`;
      for (const res of subscribers) res.write(line);
    }
  }
});
process.stdin.on('end', () => process.exit(0));

server.listen(0, '127.0.0.1', () => console.log(server.address().port));

// The websocket framing a raw test client needs, for suites that hold
// more terminals than a websocket library is worth: the client's masked
// text messages and close, and the server's unmasked frames.

import crypto from 'node:crypto';

// clientText masks one text message (under 126 bytes) from the client.
export function clientText(text) {
  const payload = Buffer.from(text, 'utf8');
  if (payload.length >= 126) throw new Error('clientText: a message of 126 bytes or more');
  const mask = crypto.randomBytes(4);
  const out = Buffer.alloc(6 + payload.length);
  out[0] = 0x81;
  out[1] = 0x80 | payload.length;
  mask.copy(out, 2);
  for (let i = 0; i < payload.length; i++) out[6 + i] = payload[i] ^ mask[i % 4];
  return out;
}

// clientClose masks one close frame from the client, with the status code.
export function clientClose(code = 1000) {
  const payload = Buffer.alloc(2);
  payload.writeUInt16BE(code);
  const mask = crypto.randomBytes(4);
  const out = Buffer.alloc(8);
  out[0] = 0x88;
  out[1] = 0x80 | payload.length;
  mask.copy(out, 2);
  for (let i = 0; i < payload.length; i++) out[6 + i] = payload[i] ^ mask[i % 4];
  return out;
}

// serverFrames takes the whole frames off the front of buf: answers
// {frames: [{opcode, payload}], rest} with rest the bytes of a frame not
// yet whole.
export function serverFrames(buf) {
  const frames = [];
  for (;;) {
    if (buf.length < 2) break;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (buf.length < 4) break;
      len = buf.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buf.length < 10) break;
      len = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    if (buf.length < at + len) break;
    frames.push({ opcode: buf[0] & 0x0f, payload: buf.subarray(at, at + len) });
    buf = buf.subarray(at + len);
  }
  return { frames, rest: buf };
}

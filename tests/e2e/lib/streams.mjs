// Raw HTTP clients of the two transports for the end-to-end tests: event streams whose reading
// a test pauses and resumes, and sessions started by hand.
import assert from 'node:assert/strict';
import http from 'node:http';

import { request } from './http.mjs';
import { waitFor } from './program.mjs';

export const both = 'application/json, text/event-stream';
export const rpc = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
export const initialize = (id = 0) => rpc(id, 'initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } });
export const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });

// One event's text (without its blank line): its name, data and id.
function eventOf(raw) {
  const event = { name: '', data: '', id: '' };
  for (const line of raw.split('\n')) {
    if (line.startsWith('event: ')) event.name = line.slice(7);
    if (line.startsWith('data: ')) event.data = line.slice(6);
    if (line.startsWith('id: ')) event.id = line.slice(4);
  }
  return event;
}

// Server-sent events in a text: the complete events and the rest.
export function parseEvents(text) {
  const events = [];
  let at;
  while ((at = text.indexOf('\n\n')) >= 0) {
    events.push(eventOf(text.slice(0, at)));
    text = text.slice(at + 2);
  }
  return { events, rest: text };
}

// A raw event stream (GET), or the stream answer of a POST: events as they arrive, and the
// reader can be paused (the socket then stops being read) and resumed.
export function openStream(port, { method = 'GET', path, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const events = [];
    let ended = false;
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: { Accept: both, ...headers }, agent: false }, (res) => {
      res.setEncoding('utf8');
      // The current event's text in chunks (a large event comes in many: only the new one is
      // searched), and the last character before the chunk at hand (a blank line may straddle
      // two chunks).
      let parts = [];
      let last = '';
      res.on('data', (chunk) => {
        let rest = chunk;
        for (;;) {
          const at = (last + rest).indexOf('\n\n');
          if (at < 0) {
            parts.push(rest);
            if (rest.length > 0) last = rest[rest.length - 1];
            return;
          }
          const end = at + 2 - last.length;
          const raw = parts.join('') + rest.slice(0, end);
          parts = [];
          last = '';
          rest = rest.slice(end);
          events.push(eventOf(raw));
        }
      });
      res.on('end', () => (ended = true));
      res.on('error', () => (ended = true));
      resolve({
        status: res.statusCode,
        headers: res.headers,
        events,
        ended: () => ended,
        pause: () => res.pause(),
        resume: () => res.resume(),
        close: () => req.destroy(),
      });
    });
    req.on('error', (e) => (ended ? undefined : reject(e)));
    req.end(body);
  });
}

// A legacy SSE session: its stream and the address its messages go to.
export async function sseSession(port) {
  const stream = await openStream(port, { path: '/sse' });
  await waitFor('the endpoint event', () => stream.events.length > 0, 20000);
  assert.equal(stream.events[0].name, 'endpoint');
  const post = (body) => request(port, { method: 'POST', path: stream.events[0].data, headers: { 'Content-Type': 'application/json' }, body });
  assert.equal((await post(initialize())).status, 202);
  assert.equal((await post(initialized)).status, 202);
  await waitFor('the initialize answer', () => stream.events.length > 1, 20000);
  return { stream, post, id: stream.events[0].data.split('sessionid=')[1] };
}

// A streamable HTTP session started by hand; returns its id.
export async function streamableSession(port) {
  const r = await request(port, { method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json' }, body: initialize() });
  assert.equal(r.status, 200);
  const id = r.headers['mcp-session-id'];
  const ack = await request(port, { method: 'POST', headers: { Accept: both, 'Mcp-Session-Id': id }, body: initialized });
  assert.equal(ack.status, 202);
  return id;
}

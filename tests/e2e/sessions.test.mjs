// Abandoned streamable HTTP sessions and refused requests hold memory within the session bound:
// the table keeps at most 10 000 sessions, a new one ends the longest-idle, and a session with an
// open stream, or one that still owes an answer, is never the one ended.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';

import { hasFakeHost, hostEnv, startHost } from './lib/host.mjs';
import { request, startHttp } from './lib/http.mjs';
import { buildDir, isWindows, rssMiB, tempDir, waitFor, waitForLog } from './lib/program.mjs';
import { both, initialize, openStream, rpc } from './lib/streams.mjs';

const initBody = initialize(1);
const cap = 10000;

// One POST on a kept-alive connection; resolves with its status and session id.
function post(agent, port, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, path: '/', method: 'POST', agent,
      headers: { Accept: both, 'Content-Type': 'application/json', ...headers },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, id: res.headers['mcp-session-id'] }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// `count` POSTs from a few connections at once; every one must get `status`.
async function flood(port, count, body, status) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  let next = 0;
  let last;
  const worker = async () => {
    while (next < count) {
      next++;
      const r = await post(agent, port, body);
      assert.equal(r.status, status);
      last = r.id;
    }
  };
  try {
    await Promise.all(Array.from({ length: 8 }, worker));
  } finally {
    agent.destroy();
  }
  return last;
}

// Under Wine /proc shows the loader, and sanitizer builds hold freed memory in quarantine.
const skip = isWindows || /asan|tsan/.test(buildDir);

test(`40 000 abandoned sessions and 10 000 refused requests hold no more memory than ${cap} sessions`,
  { skip, timeout: 600000 }, async () => {
    const srv = await startHttp({ args: ['--host=127.0.0.1'] });
    try {
      const agent = new http.Agent({ keepAlive: true });
      // A session listening on its stream is never the one ended to make room.
      const kept = (await post(agent, srv.port, initBody)).id;
      const listening = await new Promise((resolve, reject) => {
        const req = http.get({
          host: '127.0.0.1', port: srv.port, path: '/', agent: false,
          headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': kept },
        }, (res) => resolve({ status: res.statusCode, close: () => req.destroy() }));
        req.on('error', reject);
      });
      assert.equal(listening.status, 200);
      const rssStart = rssMiB(srv.child.pid);

      const first = (await post(agent, srv.port, initBody)).id;
      await flood(srv.port, cap - 2, initBody, 200);
      const rssCap = rssMiB(srv.child.pid);
      await flood(srv.port, 40000 - cap, initBody, 200);
      const newest = await flood(srv.port, 1, initBody, 200);
      const rssAfter = rssMiB(srv.child.pid);
      await flood(srv.port, 10000, '{not json', 400);
      const rssRefused = rssMiB(srv.child.pid);

      const ping = rpc(2, 'ping');
      assert.equal((await post(agent, srv.port, ping, { 'Mcp-Session-Id': first })).status, 404, 'the longest idle went first');
      assert.equal((await post(agent, srv.port, ping, { 'Mcp-Session-Id': newest })).status, 200);
      assert.equal((await post(agent, srv.port, ping, { 'Mcp-Session-Id': kept })).status, 200, 'the listening session stays');
      listening.close();
      agent.destroy();

      console.log(`# RSS ${rssStart.toFixed(1)} MiB at start, ${rssCap.toFixed(1)} MiB at ${cap} sessions, ` +
        `${rssAfter.toFixed(1)} MiB after 40000, ${rssRefused.toFixed(1)} MiB after 10000 refused`);
      assert.ok(rssAfter - rssCap < 8, `grew ${(rssAfter - rssCap).toFixed(1)} MiB past the bound`);
      assert.ok(rssRefused - rssAfter < 4, `refused requests grew it ${(rssRefused - rssAfter).toFixed(1)} MiB`);
    } finally {
      await srv.stop();
    }
  });

// Sends `messages` in one POST on a connection of its own, reads the stream's first event, and
// goes away; resolves with that event's id.
async function postAndLeave(port, session, messages) {
  const stream = await openStream(port, {
    method: 'POST', path: '/',
    headers: { 'Content-Type': 'application/json', 'Mcp-Session-Id': session },
    body: JSON.stringify(messages),
  });
  try {
    await waitFor('the first event', () => stream.events.length > 0, 10000);
    return stream.events[0].id;
  } finally {
    stream.close();
  }
}

test('a session whose client went away mid-call is not ended at the bound, and its answer is replayed',
  { skip: !hasFakeHost, timeout: 300000 }, async () => {
    const dir = tempDir('kmcp-sessions-');
    const env = hostEnv(dir);
    // The task completes 20 s after it was submitted: longer than opening the sessions takes
    // (about 10 s on the debug build of a busy 2-core machine). Should it complete sooner, its
    // answer waits queued, which holds the session just the same.
    const host = await startHost(dir, env, {
      demo: true,
      methods: { 'tasks.submit': { result: { accepted: true }, complete: { status: 'completed', output: { late: true } }, completeDelayMs: 20000 } },
    });
    let srv;
    const agent = new http.Agent({ keepAlive: true });
    try {
      srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
      const owing = (await post(agent, srv.port, initBody)).id;
      const seen = await postAndLeave(srv.port, owing, [
        { jsonrpc: '2.0', id: 2, method: 'ping' },
        { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'run_script', arguments: { name: 'hello-world', params: {} } } },
      ]);
      assert.match(seen, /^\d+_0$/);

      // The table fills up, and one more session ends the longest-idle one: not the session that
      // owes an answer, though it went without a reader before all the others.
      const started = Date.now();
      const first = (await post(agent, srv.port, initBody)).id;
      await flood(srv.port, cap - 1, initBody, 200);
      console.log(`# ${cap} sessions opened in ${Date.now() - started} ms`);
      const ping = rpc(4, 'ping');
      assert.equal((await post(agent, srv.port, ping, { 'Mcp-Session-Id': first })).status, 404);

      // The answer comes while nobody reads the stream; a GET that resumes it gets it.
      await waitForLog(dir, '[HTTP-MCP] Returning result: ', 1, 60000);
      const resumed = await request(srv.port, {
        headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': owing, 'Last-Event-ID': seen },
        timeoutMs: 60000,
      });
      assert.equal(resumed.status, 200, resumed.body);
      // The call's answer, replayed after the event the client saw, and the stream's end.
      const stream = seen.split('_')[0];
      assert.match(resumed.body, new RegExp(`^event: message\nid: ${stream}_1\ndata: \\{"jsonrpc":"2.0","id":3,"result":.*late.*\n\n$`));
    } finally {
      agent.destroy();
      await srv?.stop();
      await host.stop();
    }
  });

// Clients that do not read what they are sent, or never come back for it, against the real
// program and the fake host: what the server holds for them is bounded in bytes, and clients
// that behave lose nothing meanwhile. Memory is read from /proc (Linux builds only).
import assert from 'node:assert/strict';
import { closeSync, existsSync, openSync, readSync } from 'node:fs';
import http from 'node:http';
import { describe, test } from 'node:test';

import { httpClient, textOf } from './lib/clients.mjs';
import { hasFakeHost, hostEnv, startHost } from './lib/host.mjs';
import { request, startHttp } from './lib/http.mjs';
import { buildDir, isWindows, logOf, logPath, occurrences, rssMiB, sleep, tempDir, waitFor } from './lib/program.mjs';
import { both, openStream, rpc, sseSession, streamableSession } from './lib/streams.mjs';

// Under Wine /proc shows the loader, and sanitizer builds hold freed memory in quarantine: there
// the behaviour is checked, not the memory.
const rss = (pid) => (isWindows || /asan|tsan/.test(buildDir) ? undefined : rssMiB(pid));
const cutLine = '[HTTP-MCP] Event stream cut off: its client left ';
// A run_script call whose answer echoes its parameters: as large as `bytes`.
const bigCall = (id, bytes) => rpc(id, 'tools/call', { name: 'run_script', arguments: { name: 'hello-world', params: { blob: 'x'.repeat(bytes) } } });

// Runs fn(srv, dir) against a program serving HTTP beside a demo host.
async function withServer(fn) {
  const dir = tempDir('kmcp-bounds-');
  const env = hostEnv(dir);
  const host = await startHost(dir, env, { lifetimeMs: 300000, demo: true });
  let srv;
  try {
    srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
    await fn(srv, dir);
    assert.equal(srv.child.exitCode, null);
  } finally {
    await srv?.stop();
    await host.stop();
  }
}

// Follows the program's log without reading it whole on every look: the calls here log answers
// of megabytes. Keeps the start of each line.
function followLog(dir) {
  let offset = 0;
  let partial = '';
  const lines = [];
  const buffer = Buffer.alloc(1 << 20);
  const read = () => {
    if (!existsSync(logPath(dir))) return;
    const fd = openSync(logPath(dir), 'r');
    try {
      for (let n; (n = readSync(fd, buffer, 0, buffer.length, offset)) > 0;) {
        offset += n;
        partial += buffer.toString('latin1', 0, n);
        for (let at; (at = partial.indexOf('\n')) >= 0;) {
          lines.push(partial.slice(0, Math.min(at, 300)));
          partial = partial.slice(at + 1);
        }
      }
    } finally {
      closeSync(fd);
    }
  };
  const matching = (part) => {
    read();
    return lines.filter((l) => l.includes(part));
  };
  return {
    matching,
    waitFor: (part, count, timeoutMs) => waitFor(`${count} x ${part} in the log`, () => matching(part).length >= count, timeoutMs),
  };
}

// A POST whose client closes as soon as the answer's head arrives: it reads none of it.
function postAndLeave(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/', headers: { Accept: both, 'Content-Type': 'application/json', ...headers }, agent: false }, (res) => {
      resolve(res.statusCode);
      req.destroy();
    });
    req.on('error', (e) => (e.code === 'ECONNRESET' ? undefined : reject(e)));
    req.end(body);
  });
}

// How long a wait for heavy work may take: Wine serves sockets and pipes far slower than Linux,
// and sanitizer builds run several times slower. Only a hang guard.
const patience = isWindows || /asan|tsan/.test(buildDir) ? 240000 : 60000;
const opts = { skip: !hasFakeHost, timeout: patience + 120000 };

describe('clients that do not read', { concurrency: 1 }, () => {
  test('installs while legacy SSE streams go unread: nothing is queued for them', opts, () => withServer(async (srv, dir) => {
    const unread = [];
    for (let i = 0; i < 20; i++) unread.push(await sseSession(srv.port));
    for (const s of unread) s.stream.pause();
    const client = await httpClient(srv.url);
    try {
      const rssStart = rss(srv.child.pid);
      const installs = isWindows ? 100 : 1000;
      let next = 0;
      const installer = async () => {
        while (next < installs) {
          const r = await client.callTool({ name: 'install_script', arguments: { content: `// @name unread-${next++}\n` } });
          assert.equal(r.isError, undefined, textOf(r));
        }
      };
      await Promise.all(Array.from({ length: 4 }, installer));
      const rssEnd = rss(srv.child.pid);
      assert.equal(occurrences(logOf(dir), '[HTTP-MCP] Tools list changed notification sent to 21 session(s)\n'), installs);
      assert.equal((await client.listTools()).tools.length, 5);

      // Whatever was queued for an unread stream comes before the answer to its next request:
      // nothing but that answer arrives.
      for (const s of unread) {
        assert.equal((await s.post(rpc(9, 'ping'))).status, 202);
        s.stream.resume();
      }
      for (const s of unread) {
        await waitFor('the ping answer', () => s.stream.events.length >= 3, 20000);
        assert.deepEqual(s.stream.events.slice(2).map((e) => JSON.parse(e.data)), [{ jsonrpc: '2.0', id: 9, result: {} }]);
        s.stream.close();
      }
      if (rssStart !== undefined) {
        console.log(`# ${installs} installs, 20 unread SSE streams: RSS ${rssStart.toFixed(1)} -> ${rssEnd.toFixed(1)} MiB`);
        // A notice queued per stream and install would be about 10 MiB.
        assert.ok(rssEnd - rssStart < 6, `grew by ${(rssEnd - rssStart).toFixed(1)} MiB`);
      }
    } finally {
      await client.close();
    }
  }));

  test('a stream whose client stops reading is cut off past 16 MiB; its answers stay resumable within the bound', opts, () => withServer(async (srv, dir) => {
    const calls = 40;
    const size = 1 << 20;
    const rssStart = rss(srv.child.pid);
    let rssPeak = rssStart ?? 0;
    const sample = () => (rssPeak = Math.max(rssPeak, rss(srv.child.pid) ?? 0));
    const sampling = setInterval(sample, 100).unref();
    // A client that reads everything, with large answers too, while the others do not read.
    const good = await httpClient(srv.url);
    const goodCalls = (async () => {
      for (let i = 0; i < 4; i++) {
        const r = await good.callTool({ name: 'run_script', arguments: { name: 'hello-world', params: { blob: 'y'.repeat(size) } } }, undefined, { timeout: 60000 });
        assert.equal(JSON.parse(textOf(r)).input.blob.length, size);
      }
    })();

    // Streamable HTTP: one POST asks for 40 answers of 1 MiB and its client does not read them.
    const id = await streamableSession(srv.port);
    const batch = '[' + Array.from({ length: calls }, (_, i) => bigCall(i + 1, size)).join(',') + ']';
    const slow = await openStream(srv.port, { method: 'POST', path: '/', headers: { 'Mcp-Session-Id': id, 'Content-Type': 'application/json' }, body: batch });
    slow.pause();
    const log = followLog(dir);
    await log.waitFor(cutLine, 1, patience);
    sample();
    // Every call runs to its end all the same (the good client's four too).
    await goodCalls;
    await log.waitFor('[HTTP-MCP] Returning result: ', calls + 4, patience);
    slow.resume();
    await waitFor('the cut-off stream to end', () => slow.ended(), 20000);
    assert.ok(slow.events.length < calls, `${slow.events.length} answers arrived`);
    // The session keeps its newest answers within 16 MiB: the one after the last that arrived
    // went, so resuming there replays nothing; the newest is still there.
    const resume = (last) => request(srv.port, { headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': id, 'Last-Event-ID': last } });
    if (slow.events.length > 0) {
      const gone = await resume(slow.events.at(-1).id);
      assert.deepEqual([gone.status, gone.body], [200, '']);
    }
    const newest = await resume(`2_${calls - 2}`);
    assert.equal(newest.status, 200);
    assert.match(newest.body, new RegExp(`^event: message\nid: 2_${calls - 1}\ndata: \\{"jsonrpc":"2\\.0","id":\\d+,"result"`));
    assert.equal(occurrences(newest.body, '\n\n'), 1);

    // Legacy SSE: the same with 40 POSTs; the session ends with its stream.
    const sse = await sseSession(srv.port);
    sse.stream.pause();
    await Promise.allSettled(Array.from({ length: calls }, (_, i) => sse.post(bigCall(100 + i, size))));
    await log.waitFor(cutLine, 2, patience);
    sample();
    await waitFor('the SSE session to end', async () => (await sse.post(rpc(1, 'ping'))).status === 404, 20000);
    sse.stream.close();

    await good.close();
    for (const l of log.matching(cutLine)) {
      const unsent = Number(l.match(/left (\d+) bytes unread$/)[1]);
      assert.ok(unsent > 16 << 20 && unsent < 24 << 20, l);
    }
    clearInterval(sampling);
    if (rssStart !== undefined) console.log(`# unread 1 MiB answers: RSS ${rssStart.toFixed(1)} MiB at start, ${rssPeak.toFixed(1)} MiB at most, ${rss(srv.child.pid).toFixed(1)} MiB at the end`);
  }));

  test('answers nobody comes back for are kept within the bound; the memory of large messages goes back', opts, () => withServer(async (srv, dir) => {
    const posts = isWindows ? 8 : 24;
    const size = 4 << 20;
    const listener = await httpClient(srv.url);
    await listener.listTools();
    await sleep(500);  // the start-up settles: the figure before is the program's own
    const rssStart = rss(srv.child.pid);
    let rssPeak = rssStart ?? 0;

    // Each POST asks for a 4 MiB answer and its client closes at once.
    const id = await streamableSession(srv.port);
    for (let i = 0; i < posts; i += 4) {
      const statuses = await Promise.all(Array.from({ length: 4 }, (_, j) => postAndLeave(srv.port, { 'Mcp-Session-Id': id }, bigCall(i + j + 1, size))));
      assert.deepEqual(statuses, [200, 200, 200, 200]);
      rssPeak = Math.max(rssPeak, rss(srv.child.pid) ?? 0);
    }
    // Each call ends in the log with its result or its error; a sanitizer build on a busy
    // machine takes minutes for these 100 MB.
    const log = followLog(dir);
    await waitFor(`${posts} answers in the log`, () => log.matching('[HTTP-MCP] Returning result: ').length + log.matching('[HTTP-MCP] Task execution error: ').length >= posts, patience);
    assert.deepEqual(log.matching('[HTTP-MCP] Task execution error: '), []);
    rssPeak = Math.max(rssPeak, rss(srv.child.pid) ?? 0);

    // The session and a client sharing the server go on meanwhile.
    const ping = await openStream(srv.port, { method: 'POST', path: '/', headers: { 'Mcp-Session-Id': id, 'Content-Type': 'application/json' }, body: rpc(99, 'ping') });
    await waitFor('the ping answer', () => ping.ended(), 20000);
    assert.deepEqual(JSON.parse(ping.events[0].data), { jsonrpc: '2.0', id: 99, result: {} });
    assert.equal((await listener.listTools()).tools.length, 5);

    if (rssStart !== undefined) {
      // Kept: at most 16 MiB of answers; the rest of the burst's memory goes back to the system
      // a few seconds after the last large message.
      let rssEnd;
      await waitFor('the memory of the burst to go back', () => (rssEnd = rss(srv.child.pid)) < rssStart + 32, 30000).catch((e) => {
        throw new Error(`${e.message}: RSS ${rssStart.toFixed(1)} at start, ${rssPeak.toFixed(1)} at most, ${rssEnd.toFixed(1)} now`);
      });
      await sleep(1000);
      rssEnd = rss(srv.child.pid);
      console.log(`# ${posts} unread 4 MiB answers: RSS ${rssStart.toFixed(1)} MiB at start, ${rssPeak.toFixed(1)} MiB at most, ${rssEnd.toFixed(1)} MiB after`);
    }
    await listener.close();
  }));

  test('the memory of large answers goes back to the system once they have gone, however late', opts, () => withServer(async (srv) => {
    const size = 10e6;
    const id = await streamableSession(srv.port);
    await sleep(500);
    const rssStart = rss(srv.child.pid);
    // Four calls of 10 MB whose clients read their answers only after a while: the last large
    // message to arrive is long gone by the time the answers leave.
    const held = await Promise.all(Array.from({ length: 4 }, (_, i) => openStream(srv.port, { method: 'POST', path: '/', headers: { 'Mcp-Session-Id': id, 'Content-Type': 'application/json' }, body: bigCall(i + 1, size) })));
    for (const s of held) s.pause();
    await sleep(6000);
    const rssPeak = rss(srv.child.pid);
    for (const s of held) s.resume();
    for (const s of held) {
      await waitFor('the answer', () => s.ended(), 30000);
      assert.equal(JSON.parse(textOf(JSON.parse(s.events[0].data).result)).input.blob.length, size);
    }
    if (rssStart !== undefined) {
      let rssEnd;
      await waitFor('the memory of the answers to go back', () => (rssEnd = rss(srv.child.pid)) < rssStart + 16, 30000).catch((e) => {
        throw new Error(`${e.message}: RSS ${rssStart.toFixed(1)} at start, ${rssPeak.toFixed(1)} held, ${rssEnd.toFixed(1)} now`);
      });
      await sleep(1000);
      rssEnd = rss(srv.child.pid);
      console.log(`# 4 answers of 10 MB read late: RSS ${rssStart.toFixed(1)} MiB at start, ${rssPeak.toFixed(1)} MiB held, ${rssEnd.toFixed(1)} MiB after`);
    }
  }));
});

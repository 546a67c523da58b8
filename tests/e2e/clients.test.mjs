// Faults of the clients, end to end: a stdio client that goes away during a call, HTTP clients
// that leave mid-stream, malformed and oversized requests, a thousand sessions at once over both
// HTTP transports, and readers too slow for their event streams. The program must answer what it
// can, clean up what the client left, refuse bad input with its status, keep serving everyone
// else, and hold its memory within bounds.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { httpClient, textOf } from './lib/clients.mjs';
import { hasFakeHost, hostEnv, startHost } from './lib/host.mjs';
import { raw, request, startHttp } from './lib/http.mjs';
import { command, isWindows, logOf, occurrences, rssMiB, sleep, tempDir, toTargetPath, waitFor, waitForLog } from './lib/program.mjs';
import { both, initialize, initialized, openStream, rpc, sseSession, streamableSession } from './lib/streams.mjs';

// Every task completes 1.5 s after its submission; the demo catalogue answers the rest.
const slowHost = {
  demo: true,
  methods: { 'tasks.submit': { result: { accepted: true }, complete: { status: 'completed', output: { late: true } }, completeDelayMs: 1500 } },
};

describe('a stdio client that goes away during a call', { concurrency: isWindows ? 1 : true }, () => {
  // The program is started by hand so that its standard streams are ours to close.
  function startStdio(env) {
    const { cmd, args } = command('kestrion-mcp', ['--stdio'], env);
    const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d.toString('utf8')));
    child.stdout.on('error', () => {});
    child.stdin.on('error', () => {});
    // 'close', not 'exit': by then everything the program wrote has been read.
    const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    return { child, out: () => out, exited };
  }
  const runCall = rpc(2, 'tools/call', { name: 'run_script', arguments: { name: 'slow' } });

  for (const [what, closeOutput] of [['closes its input', false], ['closes input and output (the client died)', true]]) {
    test(`a client that ${what} mid-call: the call is finished, then the program exits`, { skip: !hasFakeHost, timeout: 60000 }, async () => {
      const dir = tempDir('kmcp-clients-');
      const env = hostEnv(dir);
      const host = await startHost(dir, env, { lifetimeMs: 300000, ...slowHost });
      try {
        const p = startStdio(env);
        p.child.stdin.write(`${initialize(1)}\n${initialized}\n${runCall}\n`);
        await waitForLog(dir, '[MCP] Submitting task: ');
        p.child.stdin.end();
        if (closeOutput) p.child.stdout.destroy();
        const ended = await Promise.race([p.exited, sleep(45000).then(() => 'still running')]);
        if (ended === 'still running') p.child.kill('SIGKILL');
        assert.notEqual(ended, 'still running', 'the program did not exit after its client left');
        // The call ran to its end in the host either way.
        await waitForLog(dir, '[MCP] Returning result: {"late":true}');
        if (!closeOutput) {
          assert.deepEqual(ended, { code: 0, signal: null });
          const replies = p.out().trim().split('\n').map((l) => JSON.parse(l));
          assert.deepEqual(replies.map((r) => r.id), [1, 2]);
          assert.equal(replies[1].result.content[0].text, '{"late":true}');
        } else {
          assert.equal(ended.signal === 'SIGSEGV' || ended.signal === 'SIGABRT', false, `ended by ${ended.signal}`);
        }
      } finally {
        await host.stop();
      }
    });
  }
});

describe('HTTP clients', () => {
  test('clients that leave mid-stream: their sessions are cleaned up, late answers dropped, the server goes on',
    { skip: !hasFakeHost, timeout: 90000 }, async () => {
      const dir = tempDir('kmcp-clients-');
      const env = hostEnv(dir);
      const host = await startHost(dir, env, { lifetimeMs: 300000, ...slowHost });
      let srv;
      try {
        srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
        const call = (id) => rpc(id, 'tools/call', { name: 'run_script', arguments: { name: 'slow' } });

        // Legacy SSE: the stream goes while a call is under way; the session goes with it.
        const sse = await sseSession(srv.port);
        assert.equal((await sse.post(call(5))).status, 202);
        sse.stream.close();
        await waitFor('the SSE session to go', async () => (await sse.post(rpc(6, 'ping'))).status === 404);
        assert.equal((await sse.post(rpc(7, 'ping'))).body, 'session not found\n');

        // Streamable HTTP: the answer stream of a call is dropped before its answer; the session
        // lives on (a client may come back), answers its next request, and ends with DELETE.
        const id = await streamableSession(srv.port);
        const headers = { 'Mcp-Session-Id': id, 'Content-Type': 'application/json' };
        const dropped = await openStream(srv.port, { method: 'POST', path: '/', headers, body: call(2) });
        assert.equal(dropped.status, 200);
        dropped.close();
        const ping = await openStream(srv.port, { method: 'POST', path: '/', headers, body: rpc(3, 'ping') });
        await waitFor('the ping answer', () => ping.ended(), 30000);
        assert.deepEqual(JSON.parse(ping.events[0].data), { jsonrpc: '2.0', id: 3, result: {} });
        assert.equal((await request(srv.port, { method: 'DELETE', headers: { Accept: both, 'Mcp-Session-Id': id } })).status, 204);
        assert.equal((await request(srv.port, { method: 'POST', headers: { Accept: both, ...headers }, body: rpc(4, 'ping') })).status, 404);

        // Both calls ran to their end; only the installing client is still connected.
        await waitForLog(dir, '[HTTP-MCP] Returning result: {"late":true}', 2);
        const client = await httpClient(srv.url, 'sse');
        try {
          const r = await client.callTool({ name: 'install_script', arguments: { content: '// @name left-behind\n' } });
          assert.equal(r.isError, undefined, textOf(r));
        } finally {
          await client.close();
        }
        assert.ok(logOf(dir).includes('[HTTP-MCP] Tools list changed notification sent to 1 session(s)\n'), logOf(dir));
      } finally {
        await srv?.stop();
        await host.stop();
      }
    });

  test('malformed and oversized requests are refused with their status; the server keeps serving', { timeout: 90000 }, async () => {
    const srv = await startHttp({ args: ['--host=127.0.0.1'] });
    try {
      const H = 'Host: 127.0.0.1\r\n';
      const A = `Accept: ${both}\r\nContent-Type: application/json\r\n`;
      const post = (body) => `POST / HTTP/1.1\r\n${H}${A}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
      const cases = [
        ['not HTTP at all', 'GARBAGE\r\n\r\n', 400],
        ['an HTTP/2 preface', 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 400],
        ['an unknown HTTP version', `GET / HTTP/9.9\r\n${H}\r\n`, 400],
        ['bare line feeds', `GET / HTTP/1.1\n${H}\n`, 400],
        ['a NUL in the target', `GET /\0 HTTP/1.1\r\n${H}\r\n`, 400],
        ['a header line without a colon', `GET / HTTP/1.1\r\n${H}Bad Header\r\n\r\n`, 400],
        ['a control character in a header', `GET / HTTP/1.1\r\n${H}X-A: a\x01b\r\n\r\n`, 400],
        ['a length that is not a number', `POST / HTTP/1.1\r\n${H}Content-Length: abc\r\n\r\n`, 400],
        ['a length of 20 digits', `POST / HTTP/1.1\r\n${H}Content-Length: 99999999999999999999\r\n\r\n`, 400],
        ['a length and chunked transfer at once', `POST / HTTP/1.1\r\n${H}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`, 400],
        ['a chunk size that is not hexadecimal', `POST / HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\nZZ\r\n\r\n`, 400],
        ['a 70 kB header', `GET / HTTP/1.1\r\n${H}X-Big: ${'a'.repeat(70000)}\r\n\r\n`, 431],
        ['a body that is not JSON', post('not json'), 400],
        ['a message that is not JSON-RPC', post('{"jsonrpc":"1.0"}'), 400],
        ['an empty batch', post('[]'), 400],
        ['JSON nested 100000 deep', post('['.repeat(100000) + ']'.repeat(100000)), 400],
      ];
      const statuses = [];
      for (const [, bytes] of cases) statuses.push(Number((await raw(srv.port, bytes)).match(/^HTTP\/1\.1 (\d{3}) /)?.[1]));
      assert.deepEqual(statuses, cases.map((c) => c[2]), cases.map((c, i) => `${c[0]}: ${statuses[i]}`).join('\n'));

      // A body that ends early is answered while the client still listens; it and a request
      // whose head never ends hold nobody else up.
      assert.match(await raw(srv.port, `POST / HTTP/1.1\r\n${H}${A}Content-Length: 100\r\n\r\n{"jso`),
        /^HTTP\/1\.1 400 Bad Request\r\n[^]*\r\n\r\nfailed to read body\n$/);
      const slow = net.connect(srv.port, '127.0.0.1');
      slow.on('error', () => {});
      slow.write(`GET / HTTP/1.1\r\n${H}`);

      // Bodies over 64 MiB get 413, with or without a length, on both transports.
      const big = Buffer.alloc(65 * 1024 * 1024, 0x20);
      const sse = await sseSession(srv.port);
      const tooBig = [
        await request(srv.port, { method: 'POST', path: sse.stream.events[0].data, headers: { 'Content-Type': 'application/json' }, body: big }),
        await request(srv.port, { method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' }, body: big }),
      ];
      assert.deepEqual(tooBig.map((r) => r.status), [413, 413]);

      const client = await httpClient(srv.url);
      try {
        assert.equal((await client.listTools()).tools.length, 5);
      } finally {
        await client.close();
      }
      assert.equal((await sse.post(rpc(9, 'ping'))).status, 202, 'the SSE session outlives the refused body');
      sse.stream.close();
      slow.destroy();
      assert.equal(srv.child.exitCode, null);
    } finally {
      await srv.stop();
    }
  });

  // Wine serves sockets far slower than Linux: there a smaller crowd shows the same.
  const crowd = isWindows ? 100 : 1000;
  test(`${crowd} sessions on each transport at once: every call answered, memory bounded, all cleaned up`,
    { skip: !hasFakeHost, timeout: 240000 }, async () => {
      const dir = tempDir('kmcp-clients-');
      const env = hostEnv(dir);
      // The host's own account (what it received, what it said of itself) goes into a failure.
      const received = path.join(dir, 'received.jsonl');
      const hostErr = path.join(dir, 'host.err');
      const host = await startHost(dir, env, {
        lifetimeMs: 300000, demo: true, record: toTargetPath(received), stderr: toTargetPath(hostErr),
      });
      let srv;
      const clients = [];
      try {
        srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
        const rssStart = rssMiB(srv.child.pid);
        // Opened a batch at a time, so that the test's own client side stays within its means.
        for (const kind of ['streamable', 'sse']) {
          for (let i = 0; i < crowd; i += 50) {
            clients.push(...await Promise.all(Array.from({ length: Math.min(50, crowd - i) }, () => httpClient(srv.url, kind))));
          }
        }
        const results = await Promise.all(clients.map((c) => c.callTool({ name: 'list_scripts', arguments: {} }, undefined, { timeout: 120000 })));
        const failed = results.map((r) => textOf(r)).filter((t) => !(JSON.parse(t).scripts?.length > 0));
        if (failed.length > 0) {
          const read = (f) => (existsSync(f) ? readFileSync(f, 'utf8') : '');
          const lines = read(received).split('\n').filter(Boolean);
          assert.fail(`${failed.length} of ${results.length} calls failed, first: ${failed[0]}; ` +
            `the host received ${lines.length} requests, ${lines.filter((l) => l.includes('"scripts.list"')).length} of them scripts.list; ` +
            `host stderr: ${JSON.stringify(read(hostErr))}; log:\n${logOf(dir)}`);
        }
        const rssHeld = rssMiB(srv.child.pid);

        for (let i = 0; i < clients.length; i += 100) {
          await Promise.all(clients.slice(i, i + 100).map(async (c) => {
            await c.transport.terminateSession?.();
            await c.close();
          }));
        }
        clients.length = 0;
        // Only the newest client remains connected once the others are gone.
        const last = await httpClient(srv.url);
        try {
          await waitFor('the sessions to be cleaned up', async () => {
            await last.callTool({ name: 'install_script', arguments: { content: '// @name crowd\n' } });
            const counts = [...logOf(dir).matchAll(/Tools list changed notification sent to (\d+) session\(s\)/g)];
            return counts.at(-1)?.[1] === '1' || sleep(200).then(() => false);
          }, 60000);
        } finally {
          await last.close();
        }
        const rssEnd = rssMiB(srv.child.pid);
        if (rssStart !== undefined) {
          console.log(`# ${2 * crowd} sessions: RSS ${rssStart.toFixed(1)} MiB at start, ${rssHeld.toFixed(1)} MiB held, ${rssEnd.toFixed(1)} MiB after`);
          // Well under 256 KiB a session, allocator slack and sanitizer quarantine included.
          assert.ok(rssHeld - rssStart < (2 * crowd * 256) / 1024, `held ${rssHeld - rssStart} MiB`);
        }
        assert.equal(occurrences(logOf(dir), '[UDS] Connected to Electron successfully'), 1);
      } finally {
        await Promise.all(clients.map((c) => c.close().catch(() => {})));
        await srv?.stop();
        await host.stop();
      }
    });

  test('a reader too slow for its event stream holds up no other session and loses nothing', { timeout: 120000 }, async () => {
    const srv = await startHttp({ args: ['--host=127.0.0.1'] });
    try {
      const others = await httpClient(srv.url);
      const rssStart = rssMiB(srv.child.pid);

      // Legacy SSE: the stream stops being read while its client keeps posting requests whose
      // answers (the tool list) are large.
      // More answers than the stream keeps (1000), and more than the sockets can buffer.
      const total = isWindows ? 1500 : 3000;
      const sse = await sseSession(srv.port);
      sse.stream.pause();
      let accepted = 0;
      let next = 0;
      const poster = async () => {
        while (next < total) {
          const r = await sse.post(rpc(1000 + next++, 'tools/list'));
          assert.equal(r.status, 202);
          ++accepted;
        }
      };
      const posting = Promise.all(Array.from({ length: 20 }, poster));

      // Streamable HTTP: one POST asks for the tool list many times and is not read for a while.
      const id = await streamableSession(srv.port);
      const batch = '[' + Array.from({ length: total }, (_, i) => rpc(i + 1, 'tools/list')).join(',') + ']';
      const slowPost = await openStream(srv.port, { method: 'POST', path: '/', headers: { 'Mcp-Session-Id': id, 'Content-Type': 'application/json' }, body: batch });
      slowPost.pause();

      // Wait until the posting stalls (or, wrongly, ends).
      let seen = -1;
      while (accepted !== seen && accepted < total) {
        seen = accepted;
        await sleep(1000);
      }
      // Meanwhile everyone else is served.
      assert.equal((await others.listTools()).tools.length, 5);
      const rssStalled = rssMiB(srv.child.pid);
      const acceptedWhileStalled = accepted;
      assert.ok(acceptedWhileStalled < total, 'an unread stream must hold back its client, not buffer without end');

      sse.stream.resume();
      slowPost.resume();
      await posting;
      await waitFor('every SSE answer', () => sse.stream.events.length >= 2 + total, 60000);
      await waitFor('every batch answer', () => slowPost.ended(), 60000);
      // Twenty posters race: the answers come in the order the requests arrived.
      const sseIds = sse.stream.events.slice(2).map((e) => JSON.parse(e.data).id).sort((a, b) => a - b);
      assert.deepEqual(sseIds, Array.from({ length: total }, (_, i) => 1000 + i));
      const batchIds = slowPost.events.map((e) => JSON.parse(e.data).id);
      assert.deepEqual(batchIds, Array.from({ length: total }, (_, i) => i + 1));
      if (rssStart !== undefined) {
        console.log(`# slow readers: ${acceptedWhileStalled} of ${total} SSE requests taken while stalled; RSS ${rssStart.toFixed(1)} -> ${rssStalled.toFixed(1)} MiB`);
      }
      sse.stream.close();
      await others.close();
    } finally {
      await srv.stop();
    }
  });
});

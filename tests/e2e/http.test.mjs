// HTTP mode: the banner, both transports with the official SDK client, the status codes and
// texts of refused requests, the loopback guard, big bodies and listener failures.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { httpClient } from './lib/clients.mjs';
import { hasFakeHost, hostEnv, startHost } from './lib/host.mjs';
import { bannerText, firstEvent, freePort, request, startHttp } from './lib/http.mjs';
import { isWindows, logOf, privateEnv, run, tempDir, waitForLog } from './lib/program.mjs';
import { both, initialize } from './lib/streams.mjs';

const initBody = initialize(1);

describe('HTTP mode with the default host', () => {
  let srv;
  before(async () => {
    const port = await freePort();
    srv = await startHttp({ port, args: [`--port=${port}`] });
  });
  after(() => srv?.stop());

  test('prints the banner byte for byte and logs where it runs', async () => {
    const url = `http://localhost:${srv.port}`;
    assert.equal(srv.stdout(), bannerText(url));
    // The listener's line is collected by the loop turn that opens the port and written at that
    // turn's end: a client can connect a moment before it is in the file.
    const log = await waitForLog(srv.dir, `[HTTP-MCP] Starting HTTP server on localhost:${srv.port}\n`);
    for (const line of [
      `[MCP] Starting HTTP/SSE MCP server on localhost:${srv.port}...`,
      '[HTTP-MCP] UDS client created (connection will be established when tools are used)',
      '[MCP] HTTP MCP server initialized, starting...',
      '[HTTP-MCP] Starting HTTP/SSE MCP server',
      `[HTTP-MCP] Starting HTTP server on localhost:${srv.port}`,
      `[HTTP-MCP] Server running at: ${url}`,
    ]) assert.ok(log.includes(line), `log lacks ${line}\n${log}`);
    assert.match(log, /\[HTTP-MCP\] Instance ID: [1-9]\d{18}\n/);
  });

  for (const [name, connect] of [
    ['streamable HTTP on /', (u) => httpClient(u)],
    ['streamable HTTP on /mcp', (u) => httpClient(`${u}/mcp`)],
    ['legacy SSE on /sse', (u) => httpClient(u, 'sse')],
  ]) {
    test(`the SDK client initialises, lists and calls tools over ${name}`, async () => {
      const client = await connect(srv.url);
      try {
        assert.deepEqual(client.getServerVersion(), { name: 'kestrion-mcp', version: '1.0.4-beta' });
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name).sort(),
          ['get_script_info', 'install_script', 'list_scripts', 'run_script', 'uninstall_script']);
        const res = await client.callTool({ name: 'uninstall_script', arguments: { name: 'anything' } });
        assert.equal(res.isError, true);
        assert.match(res.content[0].text, /uninstall via UDS not yet implemented/);
      } finally {
        await client.close();
      }
    });
  }

  test('refused requests get their status and text', async () => {
    const cases = [
      [{ method: 'POST', path: '/sse', body: initBody }, 400, 'sessionid must be provided\n'],
      [{ method: 'POST', path: '/message?sessionid=NOSUCHSESSION', body: initBody }, 404, 'session not found\n'],
      [{ method: 'PUT', path: '/sse' }, 405, 'invalid method\n'],
      [{ method: 'PUT', path: '/', headers: { Accept: both } }, 405, 'unsupported method\n'],
      [{ method: 'POST', path: '/', body: initBody }, 400, "Accept must contain both 'application/json' and 'text/event-stream'\n"],
      [{ method: 'POST', path: '/mcp', headers: { Accept: both, 'Mcp-Session-Id': 'NOSUCHSESSION' }, body: initBody }, 404, 'session not found\n'],
      [{ method: 'DELETE', path: '/', headers: { Accept: both, 'Mcp-Session-Id': 'NOSUCHSESSION' } }, 404, 'session not found\n'],
    ];
    for (const [req, status, text] of cases) {
      const res = await request(srv.port, req);
      assert.equal(res.status, status, `${req.method} ${req.path}`);
      assert.equal(res.body, text, `${req.method} ${req.path}`);
    }
    assert.equal((await request(srv.port, { method: 'PUT', path: '/', headers: { Accept: both } })).headers.allow, 'GET, POST');
  });

  test('event streams: /sse and /message name themselves, /sse/ is streamable HTTP', async () => {
    for (const p of ['/sse', '/message']) {
      const s = await firstEvent(srv.port, p);
      s.close();
      assert.equal(s.status, 200);
      assert.equal(s.headers['content-type'], 'text/event-stream');
      assert.equal(s.headers['cache-control'], 'no-cache');
      assert.match(s.event, new RegExp(`^event: endpoint\ndata: ${p}\\?sessionid=[A-Z2-7]{26}\n\n$`));
    }
    const res = await request(srv.port, { method: 'POST', path: '/sse/', headers: { Accept: both, 'Content-Type': 'application/json' }, body: initBody });
    assert.equal(res.status, 200);
    assert.match(res.headers['mcp-session-id'], /^[A-Z2-7]{26}$/);
    assert.equal(res.headers['cache-control'], 'no-cache, no-transform');
    assert.match(res.body, /^event: message\nid: 1_0\ndata: \{"jsonrpc":"2.0","id":1,"result":\{/);
    const del = await request(srv.port, { method: 'DELETE', path: '/', headers: { Accept: both, 'Mcp-Session-Id': res.headers['mcp-session-id'] } });
    assert.equal(del.status, 204);
  });

  test('a request from another site is refused before it reaches a session', async () => {
    for (const headers of [{ Host: `evil.example:${srv.port}` }, { Host: `localhost:${srv.port}`, Origin: 'http://evil.example' }]) {
      const res = await request(srv.port, { method: 'POST', path: '/', headers: { ...headers, Accept: both }, body: initBody });
      assert.equal(res.status, 403);
      assert.equal(res.headers['mcp-session-id'], undefined);
    }
    const ok = await request(srv.port, { method: 'POST', path: '/', headers: { Host: `127.0.0.1:${srv.port}`, Origin: `http://localhost:${srv.port}`, Accept: both }, body: initBody });
    assert.equal(ok.status, 200);
  });

  test('a client that waits for "100 Continue" gets it and then its answer', async () => {
    // node's client, like curl for big bodies, sends the body only once it is told to go on.
    const res = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: srv.port, method: 'POST', path: '/', agent: false,
        headers: { Accept: both, 'Content-Type': 'application/json', Expect: '100-continue', 'Content-Length': Buffer.byteLength(initBody) } });
      req.on('continue', () => req.end(initBody));
      req.on('response', (r) => {
        let body = '';
        r.on('data', (c) => (body += c));
        r.on('end', () => resolve({ status: r.statusCode, body }));
      });
      req.on('error', reject);
      req.setTimeout(10000, () => req.destroy(new Error('no answer in time')));
      req.flushHeaders();
    });
    assert.equal(res.status, 200);
    assert.match(res.body, /^event: message\nid: 1_0\ndata: \{"jsonrpc":"2.0","id":1,"result":\{/);
  });

  test('a 65 MiB body gets 413 and the server goes on serving', async () => {
    const big = Buffer.alloc(65 * 1024 * 1024, 0x20);
    const res = await request(srv.port, { method: 'POST', path: '/', headers: { Accept: both, 'Content-Type': 'application/json' }, body: big });
    assert.equal(res.status, 413);
    const res2 = await request(srv.port, { method: 'POST', path: '/', headers: { Accept: both }, body: initBody });
    assert.equal(res2.status, 200);
  });
});

test('a port in use: the error is logged, one line on standard error, status 1', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const { port } = blocker.address();
  try {
    const dir = tempDir('kmcp-http-');
    const r = await run('kestrion-mcp', [`--port=${port}`, '--host=127.0.0.1'], { env: privateEnv(dir) });
    assert.equal(r.code, 1);
    assert.match(r.stderr, new RegExp(`^kestrion-mcp: cannot serve HTTP on 127\\.0\\.0\\.1:${port}: listen tcp 127\\.0\\.0\\.1:${port}: bind: .+\n$`));
    assert.match(r.stdout, /MCP Server Running/);
    assert.match(logOf(dir), new RegExp(`\\[HTTP-MCP\\] HTTP server error: listen tcp 127\\.0\\.0\\.1:${port}: bind: `));
  } finally {
    blocker.close();
  }
});

test('an unresolvable host and an invalid port end with status 1 and a clear line', async () => {
  for (const [args, pattern] of [
    [['--port=3999', '--host=no-such-host.invalid'], /^kestrion-mcp: cannot serve HTTP on no-such-host\.invalid:3999: listen tcp no-such-host\.invalid:3999: lookup no-such-host\.invalid: .+\n$/],
    [['--port=-1'], /^kestrion-mcp: cannot serve HTTP on localhost:-1: listen tcp localhost:-1: invalid port\n$/],
  ]) {
    const r = await run('kestrion-mcp', args, { env: privateEnv(tempDir('kmcp-http-')) });
    assert.equal(r.code, 1, args.join(' '));
    assert.match(r.stderr, pattern);
  }
});

test('a tunnel that cannot start: warning, local fallback, the mode line still names the tunnel', async () => {
  const port = await freePort();
  // No agent program on PATH, so the tunnel fails at once (Wine keeps a PATH of its own, and
  // needs the host's to be found).
  const dir = tempDir('kmcp-http-');
  const env = isWindows ? privateEnv(dir) : privateEnv(dir, { PATH: path.join(dir, 'empty-path') });
  const srv = await startHttp({ port, dir, env, args: [`--port=${port}`, '--ngrok=secret-token', '--ngrok-domain=my.example.app'] });
  try {
    assert.match(srv.stdout(), new RegExp(`Server URL: {7}http://localhost:${port}\n`));
    assert.match(srv.stdout(), /Mode: {13}Ngrok Tunnel \(Fixed: my\.example\.app\)\n/);
    const log = logOf(srv.dir);
    assert.match(log, /\[HTTP-MCP\] Warning: Failed to start ngrok: .+/);
    assert.ok(!log.includes('secret-token'), 'the token must not be logged');
    const client = await httpClient(srv.url);
    assert.equal((await client.listTools()).tools.length, 5);
    await client.close();
  } finally {
    await srv.stop();
  }
});

// The bridge behind HTTP, against the fake host application.
test('over HTTP, scripts are listed and run, and two clients run slow tasks side by side',
  { skip: !hasFakeHost, timeout: 90000 }, async () => {
    const dir = tempDir('kmcp-http-');
    const env = hostEnv(dir);
    // Every task completes 4 s after it was accepted: time enough for the other call's
    // submission to arrive, however slowly two calls made together go out.
    const config = {
      demo: true,
      methods: { 'tasks.submit': { result: { accepted: true }, complete: { status: 'completed', output: { slow: true } }, completeDelayMs: 4000 } },
    };
    const host = await startHost(dir, env, config);
    let srv;
    try {
      srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
      const a = await httpClient(`${srv.url}/mcp`);
      const b = await httpClient(srv.url, 'sse');
      try {
        const list = JSON.parse((await a.callTool({ name: 'list_scripts', arguments: {} })).content[0].text);
        assert.ok(list.scripts.some((s) => s.name === 'hello-world'));
        const info = await b.callTool({ name: 'get_script_info', arguments: { name: 'hello-world' } });
        assert.equal(JSON.parse(info.content[0].text).name, 'hello-world');

        const [ra, rb] = await Promise.all([
          a.callTool({ name: 'run_script', arguments: { name: 'hello-world', params: { name: 'A' } } }),
          b.callTool({ name: 'run_script', arguments: { name: 'page-title', params: { url: 'x' } } }),
        ]);
        for (const r of [ra, rb]) {
          assert.equal(r.isError, undefined);
          assert.deepEqual(JSON.parse(r.content[0].text), { slow: true });
        }
      } finally {
        await a.close();
        await b.close();
      }
      // Both tasks were submitted before either returned: neither call held up the other.
      const lines = logOf(dir).split('\n');
      const submitted = lines.map((l, i) => (l.includes('[HTTP-MCP] Submitting task: ') ? i : -1)).filter((i) => i >= 0);
      const returned = lines.map((l, i) => (l.includes('[HTTP-MCP] Returning result: ') ? i : -1)).filter((i) => i >= 0);
      assert.equal(submitted.length, 2);
      assert.equal(returned.length, 2);
      assert.ok(submitted[1] < returned[0], lines.join('\n'));
    } finally {
      await srv?.stop();
      await host.stop();
    }
  });

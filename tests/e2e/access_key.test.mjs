// HTTP mode with KESTRION_MCP_ACCESS_KEY: the official SDK client proves the key by header or in
// its URL on both transports, everything else gets 401 before a session exists, a short key ends
// the program before it asks or serves anything, and the key is never printed or logged.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { httpClient, stdioClient } from './lib/clients.mjs';
import { bannerText, firstEvent, request, startHttp } from './lib/http.mjs';
import { logOf, privateEnv, run, tempDir } from './lib/program.mjs';
import { both, initialize } from './lib/streams.mjs';

const key = 'e2e-Access_key-0123456789';
const initBody = initialize(1);
const unauthorized = '{"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Unauthorized: missing or wrong access key"}}';

describe('HTTP mode with an access key', () => {
  let srv;
  before(async () => {
    const dir = tempDir('kmcp-key-');
    srv = await startHttp({ dir, env: privateEnv(dir, { KESTRION_MCP_ACCESS_KEY: key }) });
  });
  after(() => srv?.stop());

  test('the banner says a key is required, below the mode, and never shows it', () => {
    assert.equal(srv.stdout(), bannerText(`http://localhost:${srv.port}`, 'Local',
      '  Access key:       required (Authorization: Bearer <key>, or URLs under /<key>/)\n'));
    assert.equal(srv.stderr(), '');
  });

  const bearer = { headers: { Authorization: `Bearer ${key}` } };
  for (const [name, connect] of [
    ['streamable HTTP with the header', (u) => httpClient(`${u}/mcp`, 'streamable', bearer)],
    ['legacy SSE with the header', (u) => httpClient(u, 'sse', bearer)],
    ['streamable HTTP with the key in the URL', (u) => httpClient(`${u}/${key}`)],
    ['streamable HTTP on /mcp with the key in the URL', (u) => httpClient(`${u}/${key}/mcp`)],
    ['legacy SSE with the key in the URL', (u) => httpClient(`${u}/${key}`, 'sse')],
  ]) {
    test(`the SDK client lists and calls tools over ${name}`, async () => {
      const client = await connect(srv.url);
      try {
        assert.equal((await client.listTools()).tools.length, 5);
        const res = await client.callTool({ name: 'uninstall_script', arguments: { name: 'anything' } });
        assert.match(res.content[0].text, /uninstall via UDS not yet implemented/);
      } finally {
        await client.close();
      }
    });
  }

  test('the SSE endpoint event names the path under the key the client came by', async () => {
    for (const [p, pattern] of [
      [`/${key}/sse`, new RegExp(`^event: endpoint\ndata: /${key}/sse\\?sessionid=[A-Z2-7]{26}\n\n$`)],
      [`/${key}/message`, new RegExp(`^event: endpoint\ndata: /${key}/message\\?sessionid=`)],
    ]) {
      const s = await firstEvent(srv.port, p);
      s.close();
      assert.match(s.event, pattern);
    }
  });

  test('requests without the key get 401 with a challenge and a JSON-RPC error, and no session', async () => {
    const post = { method: 'POST', body: initBody };
    for (const req of [
      { ...post, path: '/', headers: { Accept: both } },
      { ...post, path: '/mcp', headers: { Accept: both, Authorization: `Bearer ${key.slice(0, -1)}` } },
      { ...post, path: '/mcp', headers: { Accept: both, Authorization: `Basic ${key}` } },
      { ...post, path: `/${key}x/mcp`, headers: { Accept: both } },
      { ...post, path: `/mcp/${key}`, headers: { Accept: both } },
      { ...post, path: '/message?sessionid=NOSUCHSESSION' },
      { method: 'GET', path: '/sse' },
      { method: 'DELETE', path: '/', headers: { Accept: both, 'Mcp-Session-Id': 'NOSUCHSESSION' } },
    ]) {
      const res = await request(srv.port, req);
      const what = `${req.method} ${req.path} ${JSON.stringify(req.headers ?? {})}`;
      assert.equal(res.status, 401, what);
      assert.equal(res.headers['www-authenticate'], 'Bearer', what);
      assert.equal(res.headers['content-type'], 'application/json', what);
      assert.equal(res.headers['mcp-session-id'], undefined, what);
      assert.equal(res.body, unauthorized, what);
    }
    // A POST that waits for "100 Continue" gets its 401 without sending its body.
    const waited = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: srv.port, method: 'POST', path: '/', agent: false,
        headers: { Accept: both, Expect: '100-continue', 'Content-Length': Buffer.byteLength(initBody) } });
      req.on('continue', () => reject(new Error('100 Continue for a refused request')));
      req.on('response', (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
      req.setTimeout(10000, () => req.destroy(new Error('no answer in time')));
      req.flushHeaders();
    });
    assert.equal(waited, 401);
  });

  test('the guard against other sites answers first, whatever the key', async () => {
    const res = await request(srv.port, { method: 'POST', path: `/${key}/mcp`,
      headers: { Host: 'evil.example', Accept: both, Authorization: `Bearer ${key}` }, body: initBody });
    assert.equal(res.status, 403);
    const ok = await request(srv.port, { method: 'POST', path: '/mcp',
      headers: { Accept: both, 'Content-Type': 'application/json', authorization: `bearer ${key}` }, body: initBody });
    assert.equal(ok.status, 200);
  });

  test('the key appears nowhere in the log', () => {
    const log = logOf(srv.dir);
    assert.ok(log.includes('[HTTP-MCP] Server running at:'), log);
    assert.ok(!log.includes(key), log);
  });
});

test('a key shorter than 16 characters ends HTTP mode and the dialogue before anything else', async () => {
  const short = 'fifteen-chars!!';
  for (const args of [['--port=3999'], []]) {
    const dir = tempDir('kmcp-key-');
    const r = await run('kestrion-mcp', args, { env: privateEnv(dir, { KESTRION_MCP_ACCESS_KEY: short }) });
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stderr, 'kestrion-mcp: KESTRION_MCP_ACCESS_KEY is too short: it must have at least 16 characters\n');
    assert.equal(r.stdout, '');
    assert.ok(!logOf(dir).includes(short));
  }
});

test('stdio mode ignores the key', async () => {
  const client = await stdioClient(privateEnv(tempDir('kmcp-key-'), { KESTRION_MCP_ACCESS_KEY: 'short' }));
  try {
    assert.equal((await client.listTools()).tools.length, 5);
  } finally {
    await client.close();
  }
});

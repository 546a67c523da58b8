// Requests the program is still reading, end to end: heads that never end and bodies that stop
// one byte short hold bounded memory together, whatever the number of connections, while an SDK
// client calls tools throughout; and the details of HTTP a broken or hostile client tries:
// answers to HEAD, repeated or malformed Host headers, a host in an absolute-form target, and a
// keyless request announcing a huge body.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { httpClient, textOf } from './lib/clients.mjs';
import { hasFakeHost, hostEnv, startHost } from './lib/host.mjs';
import { raw, startHttp, unreadBytes } from './lib/http.mjs';
import { buildDir, isWindows, rssMiB, tempDir, waitFor } from './lib/program.mjs';
import { both, initialize } from './lib/streams.mjs';

const key = 'e2e-Bounds_key-0123456789';
const MB = 1000 * 1000;
// Under Wine /proc shows the loader, and sanitizer builds hold freed memory in quarantine.
const measure = !isWindows && !/asan|tsan/.test(buildDir);

// The program with the access key and a fake host, an SDK client proving the key, and a loop of
// tool calls through the host that runs until stop(); stop() resolves with the calls made.
async function serverWithCaller(t) {
  const dir = tempDir('kmcp-requests-');
  const env = hostEnv(dir, { KESTRION_MCP_ACCESS_KEY: key });
  const host = await startHost(dir, env, { lifetimeMs: 300000, demo: true });
  t.after(() => host.stop());
  const srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
  t.after(() => srv.stop());
  const client = await httpClient(`${srv.url}/mcp`, 'streamable', { headers: { Authorization: `Bearer ${key}` } });
  t.after(() => client.close());
  const call = async () => {
    const r = await client.callTool({ name: 'list_scripts', arguments: {} });
    assert.equal(r.isError, undefined, textOf(r));
    return r;
  };
  await call();
  let running = true;
  let calls = 0;
  const loop = (async () => {
    while (running) {
      await call();
      calls++;
    }
  })();
  const stop = async () => {
    running = false;
    await loop;
    return calls;
  };
  return { srv, call, stop };
}

// Waits until the program has read everything its clients sent (Linux; elsewhere at once).
async function allRead(port) {
  if (unreadBytes(port) === undefined) return;
  await waitFor('the program to read what was sent', () => unreadBytes(port) === 0, 30000);
}

// Waits until the program has handed back what the attack made it hold (it does so once large
// reads have stopped for a few seconds); resolves with its resident memory then.
async function handedBack(pid, before) {
  await waitFor('the memory to be handed back', () => rssMiB(pid) < before + 16, 30000);
  return rssMiB(pid);
}

describe('requests in progress hold bounded memory together', { skip: !hasFakeHost }, () => {
  test('2500 heads of 60 KB that never end: the oldest are dropped, clients with the key are served', { timeout: 120000 }, async (t) => {
    const { srv, call, stop } = await serverWithCaller(t);
    const count = isWindows ? 300 : 2500;
    const rssBefore = rssMiB(srv.child.pid);
    const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ${'p'.repeat(60000)}\r\n`;
    const sockets = [];
    let closedByServer = 0;
    await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
      const s = net.connect(srv.port, '127.0.0.1');
      sockets.push(s);
      s.on('error', () => {});
      s.on('close', () => {
        closedByServer++;
        resolve();
      });
      s.on('connect', () => s.write(head, () => resolve()));
    })));
    await allRead(srv.port);
    const peak = rssMiB(srv.child.pid, 'VmHWM');
    const dropped = closedByServer;
    const calls = await stop();
    assert.ok(calls > 0);
    await call();
    for (const s of sockets) s.destroy();
    await call();
    console.log(`# ${count} endless heads: ${dropped} dropped by the server, ${calls} tool calls meanwhile`);
    if (measure) {
      const rssAfter = await handedBack(srv.child.pid, rssBefore);
      console.log(`# RSS ${rssBefore.toFixed(1)} MiB before, ${peak.toFixed(1)} MiB peak, ${rssAfter.toFixed(1)} MiB after`);
      // 2500 x 60 KB is 146 MiB; the heads may hold 64 MiB together.
      assert.ok(peak - rssBefore < 96, `grew ${(peak - rssBefore).toFixed(1)} MiB`);
      assert.ok(dropped > 0);
    }
  });

  test('20 bodies of 60 MB that stop one byte short: 4 are read, 16 get 503, clients with the key are served', { timeout: 120000 }, async (t) => {
    const { srv, call, stop } = await serverWithCaller(t);
    const rssBefore = rssMiB(srv.child.pid);
    const body = Buffer.alloc(60 * MB - 1, 0x20);
    const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${key}\r\n` +
      `Accept: ${both}\r\nContent-Type: application/json\r\nContent-Length: ${60 * MB}\r\n\r\n`;
    const sockets = [];
    const answers = await Promise.all(Array.from({ length: 20 }, () => new Promise((resolve) => {
      const s = net.connect(srv.port, '127.0.0.1');
      sockets.push(s);
      let out = '';
      s.on('error', () => {});
      s.on('data', (d) => {
        out += d.toString('latin1');
        if (out.includes('\r\n\r\n')) resolve(out);
      });
      s.on('close', () => resolve(out));
      // All sent (and the server still waits for the last byte), or an answer first.
      s.on('connect', () => {
        s.write(head);
        s.write(body, () => resolve(out));
      });
    })));
    await allRead(srv.port);
    const peak = rssMiB(srv.child.pid, 'VmHWM');
    const calls = await stop();
    assert.ok(calls > 0);
    await call();
    for (const s of sockets) s.destroy();
    await call();
    const statuses = answers.map((a) => a.match(/^HTTP\/1\.1 (\d{3}) /)?.[1] ?? 'none').sort();
    assert.deepEqual(statuses, [...Array(16).fill('503'), ...Array(4).fill('none')]);
    for (const a of answers.filter((x) => x !== '')) assert.match(a, /\r\nRetry-After: 1\r\n/);
    console.log(`# 20 bodies one byte short: ${calls} tool calls meanwhile`);
    if (measure) {
      const rssAfter = await handedBack(srv.child.pid, rssBefore);
      console.log(`# RSS ${rssBefore.toFixed(1)} MiB before, ${peak.toFixed(1)} MiB peak, ${rssAfter.toFixed(1)} MiB after`);
      // 20 x 60 MB is 1.1 GiB; the bodies may hold 256 MiB together.
      assert.ok(peak - rssBefore < 320, `grew ${(peak - rssBefore).toFixed(1)} MiB`);
    }
  });
});

describe('HTTP details', () => {
  test('HEAD answers carry no body and the connection goes on; Host rules; the key before the size', { timeout: 60000 }, async (t) => {
    const dir = tempDir('kmcp-requests-');
    const srv = await startHttp({ dir, env: hostEnv(dir, { KESTRION_MCP_ACCESS_KEY: key }), args: ['--host=127.0.0.1'] });
    t.after(() => srv.stop());
    const H = 'Host: 127.0.0.1\r\n';
    const auth = `Authorization: Bearer ${key}\r\n`;

    // HEAD answered by the transports (405 or 400), then a GET on the same connection: every
    // answer to HEAD is a head alone, so the next one reads right.
    const heads = [
      `HEAD /mcp HTTP/1.1\r\n${H}${auth}Accept: ${both}\r\n\r\n`,
      `HEAD /sse HTTP/1.1\r\n${H}${auth}\r\n`,
    ];
    const out = await raw(srv.port, heads.join('') + `GET /nowhere HTTP/1.1\r\n${H}${auth}Connection: close\r\n\r\n`);
    const answers = out.split(/(?=HTTP\/1\.1 \d{3} )/);
    assert.equal(answers.length, 3, out);
    for (const a of answers.slice(0, 2)) {
      assert.match(a, /^HTTP\/1\.1 4\d\d [^]*\r\n\r\n$/, `a body after a HEAD answer: ${JSON.stringify(a)}`);
    }
    assert.doesNotMatch(answers[2], /\r\n\r\n$/, 'the GET answer has its body');
    // A HEAD refused for want of the key: its head alone, and the connection ends.
    const refused = await raw(srv.port, `HEAD /mcp HTTP/1.1\r\n${H}\r\n`);
    assert.match(refused, /^HTTP\/1\.1 401 [^]*\r\nContent-Length: \d+\r\n/);
    assert.ok(refused.endsWith('\r\n\r\n'), refused);

    for (const [what, bytes, status] of [
      ['two Host headers, the first one loopback', `GET /mcp HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n${auth}\r\n`, 400],
      ['a Host with a path', `GET /mcp HTTP/1.1\r\nHost: localhost/x\r\n${auth}\r\n`, 400],
      ['a Host with user info', `GET /mcp HTTP/1.1\r\nHost: user@localhost\r\n${auth}\r\n`, 400],
      ['a Host with a port that is not a number', `GET /mcp HTTP/1.1\r\nHost: localhost:80x\r\n${auth}\r\n`, 400],
      ['another site in an absolute-form target', `POST http://evil.example/mcp HTTP/1.1\r\n${H}${auth}Content-Length: 2\r\n\r\n{}`, 403],
      ['a malformed host in an absolute-form target', `GET http://local host/mcp HTTP/1.1\r\n${H}${auth}\r\n`, 400],
      ['a keyless request announcing 100 MiB', `POST /mcp HTTP/1.1\r\n${H}Content-Length: ${100 * 1024 * 1024}\r\n\r\n`, 401],
      ['a request with the key announcing 100 MiB', `POST /mcp HTTP/1.1\r\n${H}${auth}Content-Length: ${100 * 1024 * 1024}\r\n\r\n`, 413],
    ]) {
      assert.match(await raw(srv.port, bytes), new RegExp(`^HTTP/1\\.1 ${status} `), what);
    }
    // A loopback host in an absolute-form target is served whatever the Host header says.
    const init = initialize(1);
    const served = await raw(srv.port, `POST http://127.0.0.1:${srv.port}/mcp HTTP/1.1\r\nHost: evil.example\r\n${auth}` +
      `Accept: ${both}\r\nContent-Type: application/json\r\nContent-Length: ${init.length}\r\nConnection: close\r\n\r\n${init}`);
    assert.match(served, /^HTTP\/1\.1 200 /);
  });
});

// HTTP mode through the ngrok agent: the fake agent, first on PATH, carries real traffic to the
// program; a refused token or a missing agent falls back to the local listener; an agent that dies
// later is logged. The token never reaches the log, the agent's command line or its environment.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { test } from 'node:test';

import { agentProfile, startWithAgent } from './lib/agent.mjs';
import { httpClient } from './lib/clients.mjs';
import { canConnect, freePort, request } from './lib/http.mjs';
import { logOf, sleep, waitFor } from './lib/program.mjs';
import { both, initialize } from './lib/streams.mjs';

const token = 'e2e-Secret_token-123';

// Starts HTTP mode with args in a fresh agent profile (see agentProfile for the options);
// resolves once the banner is out. stop() also removes the profile.
async function startTunnelled({ args, ...options }) {
  const p = agentProfile('kmcp-tunnel-', options);
  const run = await startWithAgent(p, args);
  const stop = async () => {
    await run.stop();
    rmSync(p.dir, { recursive: true, force: true });
  };
  if (run.code() !== undefined) {
    const why = `no banner: ${run.stderr()}\n${logOf(p.dir)}`;
    await stop();
    throw new Error(why);
  }
  return { url: run.url, stdout: run.stdout, stderr: run.stderr, log: () => logOf(p.dir), readRecord: p.readRecord, stop };
}

async function listToolsAt(url, kind) {
  const client = await httpClient(url, kind);
  try {
    return (await client.listTools()).tools.map((t) => t.name).sort();
  } finally {
    await client.close();
  }
}

// The line on standard error that follows the banner of a public tunnel without an access key.
const openTunnelWarning = 'kestrion-mcp: warning: anyone with the tunnel URL can run scripts on this machine; ' +
  'set KESTRION_MCP_ACCESS_KEY (at least 16 characters) to require a key\n';

const fiveTools = ['get_script_info', 'install_script', 'list_scripts', 'run_script', 'uninstall_script'];

test('a token publishes the routes through the agent and never opens the configured port', async () => {
  const port = await freePort();
  const srv = await startTunnelled({ args: [`--port=${port}`, `--ngrok=${token}`] });
  try {
    // The fake agent's public URL is its own relay port, so this request really crosses it.
    assert.match(srv.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(srv.stdout().includes(`    - Legacy SSE:                    ${srv.url}/sse\n`));
    assert.match(srv.stdout(), /Mode: {13}Ngrok Tunnel \(Random URL\)\n/);
    assert.deepEqual(await listToolsAt(srv.url), fiveTools);
    assert.equal(await canConnect(port), false, 'tunnel mode opens no local port');

    const log = srv.log();
    let at = 0;
    for (const line of [
      '[HTTP-MCP] Starting ngrok tunnel...',
      `[HTTP-MCP] Got URL from URL() method: ${srv.url}`,
      `[HTTP-MCP] Ngrok tunnel established: ${srv.url}`,
      `[HTTP-MCP] Server running at: ${srv.url}`,
    ]) {
      const next = log.indexOf(line, at);
      assert.ok(next >= 0, `log lacks, in order, ${line}\n${log}`);
      at = next;
    }
    assert.ok(log.includes('[HTTP-MCP] Starting HTTP server through ngrok tunnel'));
    assert.ok(!log.includes('Using reserved domain'));
    assert.ok(!log.includes(token));
    await waitFor('the open tunnel warning', () => srv.stderr() !== '', 10000);
    assert.equal(srv.stderr(), openTunnelWarning);

    const rec = srv.readRecord();
    assert.equal(rec.args[0], 'http');
    assert.match(rec.args[1], /^127\.0\.0\.1:\d+$/);
    assert.notEqual(rec.args[1], `127.0.0.1:${port}`);
    for (const s of [...rec.args, ...rec.env]) assert.ok(!s.includes(token), s);
  } finally {
    await srv.stop();
  }
});

// As through the real service: the agent reports a public https URL, and a request for that
// host reaches the program with the public name in its Host and Origin.
test('requests for the public host are served; a foreign Host or Origin is refused', async () => {
  const publicHost = 'kmcp-e2e-7f3a.ngrok-free.app';
  const srv = await startTunnelled({
    args: [`--port=${await freePort()}`, `--ngrok=${token}`],
    env: { FAKE_NGROK_PUBLIC_URL: `https://${publicHost}` },
  });
  try {
    assert.equal(srv.url, `https://${publicHost}`);
    assert.ok(srv.stdout().includes(`    - Legacy SSE:                    https://${publicHost}/sse\n`));
    const { relay } = srv.readRecord();
    const relayPort = Number(relay.split(':')[1]);
    // The SDK clients speak to the relay, which readdresses each request to the public host.
    assert.deepEqual(await listToolsAt(`http://${relay}`), fiveTools);
    assert.deepEqual(await listToolsAt(`http://${relay}`, 'sse'), fiveTools);

    const post = (headers) => request(relayPort, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: both, ...headers },
      body: initialize(1),
    });
    for (const headers of [
      { Host: publicHost, Origin: `https://${publicHost}` },
      { Host: `${publicHost.toUpperCase()}:443` },
    ]) {
      const res = await post(headers);
      assert.equal(res.status, 200, `${JSON.stringify(headers)}: ${res.body}`);
      assert.match(res.body, /"serverInfo":\{"name":"kestrion-mcp"/);
    }
    for (const headers of [
      { Host: 'evil.example' },
      { Host: `${publicHost}.evil.example` },
      { Host: publicHost, Origin: 'https://evil.example' },
      { Host: publicHost, Origin: `https://${publicHost}.evil.example` },
    ]) {
      const res = await post(headers);
      assert.equal(res.status, 403, JSON.stringify(headers));
      assert.equal(res.body, 'Forbidden: invalid Host or Origin header\n');
    }
  } finally {
    await srv.stop();
  }
});

for (const c of [
  { name: 'a refused token', mode: 'refuse', warning: /Failed to start ngrok: failed to create ngrok listener: authentication failed: .*Your authtoken: <redacted> ERR_NGROK_105/ },
  { name: 'a missing agent', withAgent: false, warning: /Failed to start ngrok: failed to create ngrok agent: exec: "ngrok": executable file not found in/ },
]) {
  test(`${c.name}: warning, local fallback, the mode line still names the tunnel`, async () => {
    const port = await freePort();
    const srv = await startTunnelled({
      args: [`--port=${port}`, `--ngrok=${token}`, '--ngrok-domain=my.example.test'],
      mode: c.mode,
      withAgent: c.withAgent,
    });
    try {
      assert.equal(srv.url, `http://localhost:${port}`);
      assert.match(srv.stdout(), /Mode: {13}Ngrok Tunnel \(Fixed: my\.example\.test\)\n/);
      const log = srv.log();
      assert.match(log, c.warning);
      // Said where the user looks too, after the banner, with the same reason.
      const why = log.match(/Failed to start ngrok: (.+)\n/)[1];
      await waitFor('the fallback line', () => srv.stderr() !== '', 10000);
      assert.equal(srv.stderr(), `kestrion-mcp: the ngrok tunnel could not start, serving locally only: ${why}\n`);
      assert.ok(!srv.stderr().includes(token));
      assert.ok(log.includes('[HTTP-MCP] Using reserved domain: my.example.test') || !c.withAgent);
      assert.ok(!log.includes(token), 'the token must not be logged');
      // Wait for the fallback listener, then use it.
      for (let i = 0; i < 200 && !(await canConnect(port)); ++i) await sleep(50);
      assert.deepEqual(await listToolsAt(`http://127.0.0.1:${port}`), fiveTools);
      if (c.mode === 'refuse') {
        const rec = srv.readRecord();
        assert.deepEqual(rec.args.slice(-2), ['--url', 'my.example.test']);
      }
    } finally {
      await srv.stop();
    }
  });
}

test('with an access key the tunnel asks for it and nothing warns of an open tunnel', async () => {
  const key = 'tunnel-Access-key-0123';
  const srv = await startTunnelled({
    args: [`--port=${await freePort()}`, `--ngrok=${token}`],
    env: { KESTRION_MCP_ACCESS_KEY: key },
  });
  try {
    assert.ok(srv.stdout().includes('  Access key:       required'), srv.stdout());
    const refused = await fetch(`${srv.url}/mcp`, { method: 'POST', headers: { Accept: both }, body: '{}' });
    assert.equal(refused.status, 401);
    const client = await httpClient(srv.url, 'streamable', { headers: { Authorization: `Bearer ${key}` } });
    assert.equal((await client.listTools()).tools.length, 5);
    await client.close();
    assert.deepEqual(await listToolsAt(`${srv.url}/${key}`), fiveTools);
    assert.equal(srv.stderr(), '');
    assert.ok(!srv.log().includes(key));
  } finally {
    await srv.stop();
  }
});

test('an agent that dies later is logged as the tunnel serving error', async () => {
  const srv = await startTunnelled({
    args: [`--port=${await freePort()}`, `--ngrok=${token}`],
    mode: 'die-after-start',
    env: { FAKE_NGROK_DIE_MS: '500' },
  });
  try {
    const expected = '[HTTP-MCP] Ngrok server error: ngrok agent exited with status 1: session closed: remote gone away (token <redacted>)';
    for (let i = 0; i < 200 && !srv.log().includes(expected); ++i) await sleep(50);
    assert.ok(srv.log().includes(expected), srv.log());
    assert.ok(!srv.log().includes(token));
  } finally {
    await srv.stop();
  }
});

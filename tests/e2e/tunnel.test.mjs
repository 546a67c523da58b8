// HTTP mode through the ngrok agent: the fake agent, first on PATH, carries real traffic to the
// program; a refused token or a missing agent falls back to the local listener; an agent that dies
// later is logged. The token never reaches the log, the agent's command line or its environment.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { freePort } from './conformance/http_program.mjs';
import { binaryPath, command, isWindows, privateEnv, tempDir, toTargetPath } from './lib/program.mjs';

const token = 'e2e-Secret_token-123';
const logOf = (dir) => {
  const file = path.join(dir, 'appdata', 'Kestrion Zirezud', 'Logs', 'mcp.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};
const bannerEnd = '='.repeat(70) + '\n\n';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// Starts HTTP mode with PATH holding only a private folder, with the fake agent in it as ngrok
// unless withAgent is false. Resolves once the banner is out.
async function startTunnelled({ args, mode = 'up', withAgent = true, extraEnv = {} }) {
  const dir = tempDir('kmcp-tunnel-');
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  if (withAgent) copyFileSync(binaryPath('fake_ngrok'), path.join(bin, isWindows ? 'ngrok.exe' : 'ngrok'));
  const record = path.join(dir, 'record.txt');
  const env = privateEnv(dir, { FAKE_NGROK_MODE: mode, FAKE_NGROK_RECORD: toTargetPath(record), ...extraEnv });
  let cmd;
  let argv;
  if (isWindows) {
    // Wine builds a Windows process's PATH itself: set it inside the process tree.
    const base = command('kestrion-mcp', args, env);
    const sep = base.args.indexOf('--');
    argv = [...base.args.slice(0, sep), `PATH=${toTargetPath(bin)}`, ...base.args.slice(sep)];
    cmd = base.cmd;
  } else {
    env.PATH = bin;
    ({ cmd, args: argv } = command('kestrion-mcp', args, env));
  }
  const child = spawn(cmd, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d.toString('utf8')));
  child.stderr.on('data', (d) => (err += d.toString('utf8')));
  let done = false;
  const exited = new Promise((resolve) => child.on('close', (code) => {
    done = true;
    resolve(code);
  }));
  const stop = async () => {
    if (!done) child.kill('SIGKILL');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 30000;
  while (!out.endsWith(bannerEnd)) {
    if (done || Date.now() > deadline) {
      const why = `no banner: ${err}\n${logOf(dir)}`;
      await stop();
      throw new Error(why);
    }
    await sleep(50);
  }
  const url = out.match(/Server URL: {7}(\S+)\n/)[1];
  const readRecord = () => {
    const text = readFileSync(record, 'utf8');
    const at = text.indexOf('\nconfig\n');
    const lines = text.slice(0, at).split(/\r?\n/);
    return {
      args: lines.filter((l) => l.startsWith('arg\t')).map((l) => l.slice(4)),
      env: lines.filter((l) => l.startsWith('env\t')).map((l) => l.slice(4)),
    };
  };
  return { dir, url, stdout: () => out, log: () => logOf(dir), readRecord, stop };
}

async function listToolsAt(url) {
  const client = new Client({ name: 'e2e-tunnel', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  try {
    return (await client.listTools()).tools.map((t) => t.name).sort();
  } finally {
    await client.close();
  }
}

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

    const rec = srv.readRecord();
    assert.equal(rec.args[0], 'http');
    assert.match(rec.args[1], /^127\.0\.0\.1:\d+$/);
    assert.notEqual(rec.args[1], `127.0.0.1:${port}`);
    for (const s of [...rec.args, ...rec.env]) assert.ok(!s.includes(token), s);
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

test('an agent that dies later is logged as the tunnel serving error', async () => {
  const srv = await startTunnelled({
    args: [`--port=${await freePort()}`, `--ngrok=${token}`],
    mode: 'die-after-start',
    extraEnv: { FAKE_NGROK_DIE_MS: '500' },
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

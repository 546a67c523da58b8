// HTTP mode: free ports, starting the program on a loopback port and waiting until it serves,
// single requests whose every header is the test's own, and what the kernel holds unread.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { binaryPath, command, isWindows, privateEnv, root, sleep, tempDir } from './program.mjs';

// A port that was free a moment ago (the program cannot be handed port 0: 0 means random).
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Whether a connection to the loopback port is accepted.
export function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// The last line of the banner HTTP mode prints once it has set up, and the blank line after it.
export const bannerEnd = '='.repeat(70) + '\n\n';

// The whole banner of HTTP mode for the Server URL url, with mode on its mode line and the lines
// of extra (each ending in a newline) after it.
export function bannerText(url, mode = 'Local', extra = '') {
  const rule = '='.repeat(70);
  return `\n${rule}\n  \u{1F680} MCP Server Running\n${rule}\n\n` +
    `  Server URL:       ${url}\n  Transports:\n` +
    `    - Streamable HTTP (recommended): ${url}\n` +
    `    - Legacy SSE:                    ${url}/sse\n` +
    `  Mode:             ${mode}\n${extra}\n${rule}\n  Press Ctrl+C to stop the server\n${rule}\n\n`;
}

// Spawns the program with args; resolves once its banner is out and its port accepts.
// Returns { child, port, url, stdout(), stderr(), dir, env, exited, stop() }.
export async function startHttp({ args = [], port, env, dir, waitForPort = true, timeoutMs = 20000 } = {}) {
  dir ??= tempDir('kmcp-http-');
  env ??= privateEnv(dir);
  port ??= await freePort();
  const argv = args.some((a) => a.startsWith('--port')) ? args : [`--port=${port}`, ...args];
  const { cmd, args: full } = command('kestrion-mcp', argv, env);
  // Killing the Wine launcher leaves the Windows program running: a copy under a name of its
  // own lets stop() end exactly this program.
  let imageName;
  if (isWindows) {
    imageName = `kmcp-http-${port}-${process.pid}.exe`;
    const copy = path.join(dir, imageName);
    copyFileSync(binaryPath('kestrion-mcp'), copy);
    full[full.indexOf(binaryPath('kestrion-mcp'))] = copy;
  }
  const child = spawn(cmd, full, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d.toString('utf8')));
  child.stderr.on('data', (d) => (err += d.toString('utf8')));
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  let done = false;
  exited.then(() => (done = true));
  const stop = async () => {
    if (!done && imageName) {
      spawnSync(path.join(root, 'scripts', 'wine-run'), ['taskkill', '/F', '/IM', imageName], { env, stdio: 'ignore', timeout: 30000 });
    }
    if (!done) child.kill('SIGKILL');
    await exited;
  };
  const deadline = Date.now() + timeoutMs;
  while (!out.endsWith(bannerEnd) || (waitForPort && !(await canConnect(port)))) {
    if (done || Date.now() > deadline) {
      await stop();
      throw new Error(`the program did not start serving on ${port}: ${err}`);
    }
    await sleep(50);
  }
  return { child, port, url: `http://127.0.0.1:${port}`, stdout: () => out, stderr: () => err, dir, env, exited, stop };
}

// One request with node:http on the loopback port; resolves with status, headers and body.
// Bounded by timeoutMs.
export function request(port, { method = 'GET', path: target = '/', headers = {}, body, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Opens an event stream and resolves with its headers and first event; the caller closes it.
export function firstEvent(port, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (c) => {
        text += c.toString();
        if (text.includes('\n\n')) resolve({ status: res.statusCode, headers: res.headers, event: text, close: () => req.destroy() });
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, event: text, close: () => {} }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('no event in time')));
    req.on('error', reject);
    req.end();
  });
}

// The bytes that clients have sent to the loopback port and the program has not read yet, from
// the kernel's table of TCP sockets (Linux only; undefined elsewhere): those waiting in the
// program's sockets, and those its clients' sockets still hold back (a write handed to the
// kernel may not have reached the program's socket yet, when its receive window is full).
export function unreadBytes(port) {
  if (isWindows) return undefined;
  let total = 0;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      const f = line.trim().split(/\s+/);
      if (f.length < 5) continue;
      const [tx, rx] = f[4].split(':').map((q) => parseInt(q, 16));
      if (parseInt(f[1].split(':')[1], 16) === port) total += rx;
      else if (parseInt(f[2].split(':')[1], 16) === port) total += tx;
    }
  }
  return total;
}

// Raw bytes on a fresh connection; resolves with what came back once the server closed it.
export function raw(port, bytes) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let out = '';
    s.on('data', (d) => (out += d.toString('latin1')));
    s.on('error', () => {});
    s.on('close', () => resolve(out));
    s.setTimeout(20000, () => s.destroy());
    s.end(bytes);
  });
}

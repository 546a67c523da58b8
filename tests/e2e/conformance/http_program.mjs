// Starts the program in HTTP mode on a free loopback port and waits until it serves.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { binaryPath, command, isWindows, privateEnv, root, tempDir } from '../lib/program.mjs';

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

const bannerEnd = '='.repeat(70) + '\n\n';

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
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, port, url: `http://127.0.0.1:${port}`, stdout: () => out, stderr: () => err, dir, env, exited, stop };
}

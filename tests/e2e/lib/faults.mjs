// Helpers of the fault, client and secret tests: SDK clients over HTTP, the log, bounded waits,
// the program's memory, and the launcher's search folders.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { isWindows, root, toTargetPath } from './program.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The program's log in a privateEnv(dir) profile ('' before it exists).
export function logOf(dir) {
  const file = path.join(dir, 'appdata', 'Kestrion Zirezud', 'Logs', 'mcp.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

// Polls fn until it returns a truthy value; fails with `what` (and fn's last value) after timeoutMs.
export async function waitFor(what, fn, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Waits until the log holds `line` (a string or a RegExp) `count` times; returns the log.
export function waitForLog(dir, line, count = 1, timeoutMs = 30000) {
  const n = (log) => (typeof line === 'string' ? log.split(line).length - 1 : (log.match(new RegExp(line.source, 'g')) ?? []).length);
  return waitFor(`${count} x ${line} in the log`, () => {
    const log = logOf(dir);
    return n(log) >= count ? log : '';
  }, timeoutMs);
}

export const occurrences = (text, part) => text.split(part).length - 1;

// An initialised SDK client on the program's streamable HTTP route ('/') or legacy SSE ('/sse').
export async function httpClient(url, kind = 'streamable', name = 'e2e-faults') {
  const transport = kind === 'sse' ? new SSEClientTransport(new URL(`${url}/sse`)) : new StreamableHTTPClientTransport(new URL(url));
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The one text of a tool result.
export function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Resident memory of a Linux process in MiB (undefined where /proc cannot tell).
export function rssMiB(pid) {
  // Under Wine the process we started is the loader, not the program.
  if (isWindows) return undefined;
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) / 1024 : undefined;
  } catch {
    return undefined;
  }
}

// The launcher's search folders (LOCALAPPDATA, ProgramFiles, ProgramFiles(x86)) inside dir, so
// that only what a test puts there can be found and started.
export function launcherEnv(dir) {
  const env = {};
  for (const [name, folder] of [['LOCALAPPDATA', 'local'], ['ProgramFiles', 'pf'], ['ProgramFiles(x86)', 'pf86']]) {
    mkdirSync(path.join(dir, folder), { recursive: true });
    env[name] = toTargetPath(path.join(dir, folder));
  }
  return env;
}

// Ends a process the program started, by the id its log names.
export function killPid(pid, env) {
  if (isWindows) {
    spawnSync(path.join(root, 'scripts', 'wine-run'), ['taskkill', '/F', '/PID', String(pid)], { env, stdio: 'ignore', timeout: 30000 });
    return;
  }
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

// The ids of the processes the launcher reports having started.
export function launchedPids(log) {
  return [...log.matchAll(/\[Launcher\] Electron process started \(PID: (\d+)\)/g)].map((m) => Number(m[1]));
}

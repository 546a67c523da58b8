// How the end-to-end tests start the program under test (the Linux build, or the Windows .exe
// under Wine with KMCP_TARGET=windows), and what they read of it: its log, its memory, bounded
// waits. Paths handed to the program go through toTargetPath.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const target = process.env.KMCP_TARGET ?? 'linux';
export const isWindows = target === 'windows';
// KMCP_BUILD_DIR picks another build folder (for instance a private one while developing).
export const buildDir = process.env.KMCP_BUILD_DIR || path.join(root, 'build', isWindows ? 'windows' : 'debug');
const wineRun = path.join(root, 'scripts', 'wine-run');

// The built executable of a target name ('kestrion-mcp', 'fake_host', ...).
export function binaryPath(name) {
  return path.join(buildDir, isWindows ? `${name}.exe` : name);
}

// Variables that Wine sets from its own profile: on Windows they are set inside the process
// tree by the with_env launcher.
const wineProfileVars = ['APPDATA', 'USERPROFILE', 'LOCALAPPDATA', 'ProgramFiles', 'ProgramFiles(x86)', 'TEMP', 'TMP'];

// The command and argument vector that run a built executable on the target with env.
export function command(name, args = [], env = process.env) {
  const bin = binaryPath(name);
  if (!isWindows) return { cmd: bin, args };
  const sets = wineProfileVars.filter((k) => env[k] !== undefined).map((k) => `${k}=${env[k]}`);
  return { cmd: wineRun, args: [binaryPath('with_env'), ...sets, '--', bin, ...args] };
}

// A POSIX path as the program sees it (Wine maps the root folder to drive Z:).
export function toTargetPath(p) {
  return isWindows ? 'Z:' + p.replaceAll('/', '\\') : p;
}

export function tempDir(prefix = 'kmcp-') {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// An environment in which the program's data folders lie in a private temp dir.
export function privateEnv(dir, extra = {}) {
  // Wine keeps its prefix below HOME, which the tests move: name the prefix explicitly.
  const wineprefix = process.env.WINEPREFIX ?? path.join(homedir(), '.wine-kestrion');
  const env = { ...process.env, WINEDEBUG: '-all', WINEPREFIX: wineprefix };
  delete env.USER_DATA_DIR;
  env.APPDATA = toTargetPath(path.join(dir, 'appdata'));
  env.USERPROFILE = toTargetPath(path.join(dir, 'profile'));
  env.HOME = path.join(dir, 'home');
  return { ...env, ...extra };
}

// Runs the program to its end; resolves with { code, stdout, stderr }. Bounded by timeoutMs.
export function run(name, args, { env, input, timeoutMs = 30000 } = {}) {
  const { cmd, args: argv } = command(name, args, env);
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, argv, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${name} ${args.join(' ')} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') });
    });
    // A program that ends without reading its input (--version) may close the pipe first.
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where the program logs in a privateEnv(dir) profile.
export function logPath(dir) {
  return path.join(dir, 'appdata', 'Kestrion Zirezud', 'Logs', 'mcp.log');
}

// The program's log in a privateEnv(dir) profile ('' before it exists).
export function logOf(dir) {
  const file = logPath(dir);
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

export const occurrences = (text, part) => text.split(part).length - 1;

// Polls fn until it returns a truthy value; fails with `what` after timeoutMs.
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
  const n = (log) => (typeof line === 'string' ? occurrences(log, line) : (log.match(new RegExp(line.source, 'g')) ?? []).length);
  return waitFor(`${count} x ${line} in the log`, () => {
    const log = logOf(dir);
    return n(log) >= count ? log : '';
  }, timeoutMs);
}

// Resident memory of a Linux process in MiB (undefined where /proc cannot tell); with
// field 'VmHWM' the most it has held so far.
export function rssMiB(pid, field = 'VmRSS') {
  // Under Wine the process we started is the loader, not the program.
  if (isWindows) return undefined;
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`));
    return m ? Number(m[1]) / 1024 : undefined;
  } catch {
    return undefined;
  }
}

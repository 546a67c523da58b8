// How the end-to-end tests start the program under test: the Linux build, or the Windows .exe
// under Wine (KMCP_TARGET=windows). Paths handed to the program go through toTargetPath.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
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

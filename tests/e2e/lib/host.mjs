// Starts the fake host application for a test. On Linux it listens on the socket of a private
// TMPDIR; on Windows on the machine's one pipe name, so the Windows run takes test files one at
// a time and each test ends its host before the next starts. Also the launcher's side: its
// search folders, and the processes it started.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { binaryPath, command, isWindows, privateEnv, root, sleep, toTargetPath } from './program.mjs';

export const hasFakeHost = existsSync(binaryPath('fake_host'));

// The program's environment for a test in dir, with the host's socket folder inside it.
export function hostEnv(dir, extra = {}) {
  const sockDir = path.join(dir, 'tmp');
  mkdirSync(sockDir, { recursive: true });
  return privateEnv(dir, { TMPDIR: sockDir, ...extra });
}

// Waits until no host serves the pipe (10 s at most).
async function hostGone(env) {
  const { cmd, args } = command('fake_host', ['--wait-until-free'], env);
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  const code = await new Promise((r) => child.once('exit', r));
  assert.equal(code, 0, 'a host still serves the pipe');
}

// Starts fake_host with config (see tests/fakes/fake_host.cpp) and waits until it accepts.
export async function startHost(dir, env, config) {
  const ready = path.join(dir, `host-ready-${Date.now()}`);
  // Why a host did not start is in its stderr.
  const stderr = path.join(dir, `host-stderr-${Date.now()}`);
  const full = { lifetimeMs: 60000, stderr: toTargetPath(stderr), ...config, readyFile: toTargetPath(ready) };
  const { cmd, args } = command('fake_host', ['--config-json', JSON.stringify(full)], env);
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let launcherErr = '';  // under Wine, the launcher's own failures
  child.stderr.on('data', (d) => (launcherErr += d));
  const exited = new Promise((r) => child.once('exit', r));
  for (let i = 0; i < 400 && !existsSync(ready) && child.exitCode === null; i++) await sleep(50);
  const stop = async () => {
    if (child.exitCode === null) child.kill();
    await exited;
    // Under Wine the host process ends with its launcher's job a moment after the launcher.
    if (isWindows) await hostGone(env);
  };
  if (!existsSync(ready)) {
    await stop();
    const own = existsSync(stderr) ? readFileSync(stderr, 'utf8') : '';
    assert.fail(`fake host did not start (status ${child.exitCode}, signal ${child.signalCode}): ${launcherErr}${own}`);
  }
  return { stop };
}

// Runs fn with a host started from config, and always ends the host.
export async function withHost(dir, env, config, fn) {
  const host = await startHost(dir, env, config);
  try {
    return await fn();
  } finally {
    await host.stop();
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

// The ids of the processes the launcher reports having started.
export function launchedPids(log) {
  return [...log.matchAll(/\[Launcher\] Electron process started \(PID: (\d+)\)/g)].map((m) => Number(m[1]));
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

// Starts the fake host application for a test. On Linux it listens on the socket of a private
// TMPDIR; on Windows on the machine's one pipe name, so the Windows run takes test files one at
// a time and each test ends its host before the next starts.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';

import { binaryPath, command, isWindows, privateEnv, toTargetPath } from './program.mjs';

export const hasFakeHost = existsSync(binaryPath('fake_host'));

// The program's environment for a test in dir, with the host's socket folder inside it.
export function hostEnv(dir, extra = {}) {
  const sockDir = path.join(dir, 'tmp');
  mkdirSync(sockDir, { recursive: true });
  return privateEnv(dir, { TMPDIR: sockDir, ...extra });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts fake_host with config (see tests/fakes/fake_host.cpp) and waits until it accepts.
export async function startHost(dir, env, config) {
  const ready = path.join(dir, `host-ready-${Date.now()}`);
  const full = { lifetimeMs: 60000, ...config, readyFile: toTargetPath(ready) };
  const { cmd, args } = command('fake_host', ['--config-json', JSON.stringify(full)], env);
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  for (let i = 0; i < 400 && !existsSync(ready) && child.exitCode === null; i++) await sleep(50);
  const stop = async () => {
    if (child.exitCode === null) child.kill();
    await exited;
    // Under Wine the host process ends with its launcher's job a moment after the launcher.
    if (isWindows) await sleep(500);
  };
  if (!existsSync(ready)) {
    await stop();
    assert.fail('fake host did not start');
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

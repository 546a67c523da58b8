// The program as a command: help, version, flag errors and the log file.
import assert from 'node:assert/strict';
import { chmodSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { isWindows, privateEnv, run, tempDir, toTargetPath } from './lib/program.mjs';

const logLine = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[MCP\] Logging to: (.*)$/;

test('version and help print to standard output and log the start', async () => {
  const dir = tempDir();
  const env = privateEnv(dir);
  const logFile = path.join(dir, 'appdata', 'Kestrion Zirezud', 'Logs', 'mcp.log');

  const v = await run('kestrion-mcp', ['--version'], { env });
  assert.equal(v.code, 0);
  assert.equal(v.stdout, 'kestrion-mcp version 1.0.4-beta\n');
  assert.equal(v.stderr, '');

  const h = await run('kestrion-mcp', ['-h', '-v'], { env });
  assert.equal(h.code, 0);
  assert.match(h.stdout, /^kestrion-mcp - MCP Server for Kestrion\n\nUsage:\n/);
  assert.match(h.stdout, /The main Electron application \(kestrion\) should be run separately\.\n$/);

  // Every run appends its own "Logging to" line; nothing is ever truncated.
  const lines = readFileSync(logFile, 'utf8').split('\n').filter(Boolean);
  assert.equal(lines.length, 2);
  for (const line of lines) {
    const m = line.match(logLine);
    assert.ok(m, line);
    assert.equal(m[1], toTargetPath(logFile));
  }
});

test('a bad flag prints the message and the usage on standard error, status 2', async () => {
  const env = privateEnv(tempDir());
  const r = await run('kestrion-mcp', ['--port=abc'], { env });
  assert.equal(r.code, 2);
  assert.equal(r.stdout, '');
  const [first, second] = r.stderr.split('\n');
  assert.equal(first, 'invalid value "abc" for flag -port: parse error');
  assert.match(second, /^Usage of .*kestrion-mcp(\.exe)?:$/);
  assert.match(r.stderr, /\n {2}-version\n {4}\tShow version information\n$/);
});

test('an unwritable log location gives one warning on standard error', async () => {
  const dir = tempDir();
  // A file stands where the data folder should be created.
  writeFileSync(path.join(dir, 'blocker'), 'x');
  const env = privateEnv(dir, { USER_DATA_DIR: toTargetPath(path.join(dir, 'blocker')) });
  const r = await run('kestrion-mcp', ['--version'], { env });
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'kestrion-mcp version 1.0.4-beta\n');
  const lines = r.stderr.split('\n').filter(Boolean);
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[MCP\] Warning: Failed to create log directory: /);
});

test('the log path may hold non-ASCII characters', async () => {
  const dir = tempDir();
  const appdata = path.join(dir, 'Zirezud-Ünïcödé-✓');
  mkdirSync(appdata);
  const env = privateEnv(dir, { APPDATA: toTargetPath(appdata) });
  const r = await run('kestrion-mcp', ['--version'], { env });
  assert.equal(r.code, 0);
  assert.equal(r.stderr, '');
  const log = readFileSync(path.join(appdata, 'Kestrion Zirezud', 'Logs', 'mcp.log'), 'utf8');
  assert.ok(log.includes(`Logging to: ${toTargetPath(appdata)}`), log);
});

// Under the most permissive umask, so the modes seen are the ones the program asks for.
test('the log is private: folders made for it 0700, the file 0600; existing ones keep their modes', { skip: isWindows && 'the per-user folder keeps the log private on Windows' }, async () => {
  const mode = (p) => statSync(p).mode & 0o777;
  const dir = tempDir();
  const appdata = path.join(dir, 'appdata');
  const made = path.join(appdata, 'Kestrion Zirezud');
  const logFile = path.join(made, 'Logs', 'mcp.log');
  const old = process.umask(0);
  try {
    const r = await run('kestrion-mcp', ['--version'], { env: privateEnv(dir) });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual([appdata, made, path.dirname(logFile), logFile].map(mode), [0o700, 0o700, 0o700, 0o600]);

    chmodSync(path.dirname(logFile), 0o755);
    chmodSync(logFile, 0o644);
    const again = await run('kestrion-mcp', ['--version'], { env: privateEnv(dir) });
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual([path.dirname(logFile), logFile].map(mode), [0o755, 0o644]);
  } finally {
    process.umask(old);
  }
});

test('non-ASCII flag values reach the program intact', { skip: !isWindows && 'the ANSI code page matters on Windows only' }, async () => {
  const env = privateEnv(tempDir());
  const r = await run('kestrion-mcp', ['--host=hôte-✓', '--bogus'], { env });
  assert.equal(r.code, 2);
  assert.equal(r.stderr.split('\n')[0], 'flag provided but not defined: -bogus');
  const r2 = await run('kestrion-mcp', ['--stdio=✓'], { env });
  assert.equal(r2.stderr.split('\n')[0], 'invalid boolean value "✓" for -stdio: parse error');
});

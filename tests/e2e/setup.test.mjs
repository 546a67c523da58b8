// The set-up dialogue of a run without arguments, and the sealed token file it keeps.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { command, isWindows, privateEnv, tempDir, toTargetPath } from './lib/program.mjs';

const rule = '='.repeat(60);
const thin = '-'.repeat(60);
const header = `\n${rule}\n  kestrion-mcp - HTTP/SSE MCP Server Setup\n${rule}\n\n`;
const questions = 'Host [localhost]: Port [random]: \nUse Ngrok for remote access? [y/N]: ';
const footer = `\n${rule}\n  Starting server...\n${rule}\n\n`;
const tokenInfo = `\n${thin}\nNgrok provides secure tunnels to localhost.\n`;

// Runs the program without arguments, answers from `input`, and reads standard output up to the
// end of the dialogue. What follows is HTTP mode, which this test does not wait for: the program
// is stopped once the dialogue is over (or ends by itself).
function runDialogue(env, input, timeoutMs = 30000) {
  const { cmd, args } = command('kestrion-mcp', [], env);
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let settled = false;
    const finish = (err) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (child.exitCode === null) child.kill('SIGKILL');
      if (err) reject(err);
      else resolve(out.slice(0, out.indexOf(footer) + footer.length));
    };
    const timer = setTimeout(() => finish(new Error(`dialogue did not end within ${timeoutMs} ms:\n${out}`)), timeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes(footer)) finish();
    });
    child.on('error', finish);
    child.on('close', () => finish(out.includes(footer) ? undefined : new Error(`no end of dialogue:\n${out}`)));
    child.stdin.end(input);
  });
}

function profile(extra = {}) {
  const dir = tempDir();
  const env = privateEnv(dir, extra);
  const folder = path.join(dir, 'appdata', 'Kestrion Zirezud');
  return { dir, env, folder, tokenFile: path.join(folder, '.ngrok_token'), logFile: path.join(folder, 'Logs', 'mcp.log') };
}

test('Enter at every prompt starts with the defaults and asks nothing about the tunnel', async () => {
  const p = profile();
  assert.equal(await runDialogue(p.env, '\n\n\n'), header + questions + footer);
  assert.equal(await runDialogue(p.env, ''), header + questions + footer);
  assert.ok(!existsSync(p.tokenFile));
});

test('a token saved in one run is offered and used in the next', async () => {
  const p = profile();
  const token = '2fQx9ExampleTokenValue_4bY7abcdefghijklmnopqrstuvw'.slice(0, 49);
  const first = await runDialogue(p.env, `myhost\r\n8080\r\nYES\r\n${token}\r\n\r\n`);
  assert.ok(first.startsWith(header + questions + tokenInfo), first);
  assert.ok(first.endsWith('\nNgrok authtoken: Save token for future use? [Y/n]: \u2713 Token saved securely\n' + footer), first);

  // One line of Base64 over nonce, token and tag.
  const content = readFileSync(p.tokenFile, 'utf8');
  assert.match(content, /^[A-Za-z0-9+/]{103}=$/);
  assert.ok(!content.includes(token));
  if (!isWindows) assert.equal(statSync(p.tokenFile).mode & 0o777, 0o600);

  const second = await runDialogue(p.env, '\n\ny\n\n');
  assert.equal(second, header + questions + '\nUse saved Ngrok token? [Y/n]: \u2713 Using saved token\n' + footer);

  // An editor's trailing line break still loads; a trailing blank makes the token unreadable,
  // and the dialogue silently asks for a new one.
  appendFileSync(p.tokenFile, '\r\n');
  assert.ok((await runDialogue(p.env, '\n\ny\n\n')).includes('Using saved token'));
  writeFileSync(p.tokenFile, content + ' ');
  const fourth = await runDialogue(p.env, '\n\ny\n');
  assert.ok(!fourth.includes('Use saved'), fourth);
  assert.ok(fourth.includes('Ngrok authtoken: '), fourth);
});

test('the token lies under APPDATA even when USER_DATA_DIR moves the log', async () => {
  const p = profile();
  const dataDir = path.join(p.dir, 'data');
  p.env.USER_DATA_DIR = toTargetPath(dataDir);
  await runDialogue(p.env, '\n\ny\ntok\n\n');
  assert.ok(existsSync(p.tokenFile));
  assert.ok(existsSync(path.join(dataDir, 'Logs', 'mcp.log')));
});

test('a failed save is logged, shows no check mark, and the run goes on', async () => {
  const p = profile();
  // A folder where the token file should go: the file cannot be put in its place.
  mkdirSync(path.join(p.tokenFile, 'blocker'), { recursive: true });
  const out = await runDialogue(p.env, '\n\ny\ntok\ny\n');
  assert.ok(out.endsWith('Save token for future use? [Y/n]: ' + footer), out);
  const log = readFileSync(p.logFile, 'utf8');
  assert.match(log, /\n\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[Setup\] Warning: Failed to save token: failed to write token file: .+\n/);
});

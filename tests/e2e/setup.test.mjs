// The set-up dialogue of a run without arguments, the HTTP mode it enters, and the sealed token
// file it keeps.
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

// Runs the program without arguments and answers from `input`. Without `stopWhen`, it must end
// by itself: the tests answer the port with -5, on which HTTP mode cannot listen and ends with
// status 1 (a killed Wine launcher would leave a serving Windows program behind). With it, the
// program is stopped once the dialogue has ended and `stopWhen()` holds (asked every 50 ms).
// Resolves with { code, dialogue, stdout, stderr }: dialogue is standard output up to the end of
// the dialogue, before HTTP mode's own texts.
function runDialogue(env, input, { stopWhen = null, timeoutMs = 30000 } = {}) {
  const { cmd, args } = command('kestrion-mcp', [], env);
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let settled = false;
    const finish = (err, code = null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearInterval(poll);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      const end = stdout.indexOf(footer);
      const dialogue = end < 0 ? stdout : stdout.slice(0, end + footer.length);
      if (err) reject(err);
      else resolve({ code, dialogue, stdout, stderr });
    };
    const timer = setTimeout(() => finish(new Error(`no end within ${timeoutMs} ms:\n${stdout}\n${stderr}`)), timeoutMs);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    const poll = stopWhen && setInterval(() => {
      if (stdout.includes(footer) && stopWhen()) finish();
    }, 50);
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', finish);
    child.on('close', (code) => finish(undefined, code));
    child.stdin.end(input);
  });
}

function profile() {
  const dir = tempDir();
  // No tunnel agent on PATH for the Linux program, so a token makes the tunnel fail at once.
  const env = privateEnv(dir, isWindows ? {} : { PATH: path.join(dir, 'empty-path') });
  const folder = path.join(dir, 'appdata', 'Kestrion Zirezud');
  return { dir, env, folder, tokenFile: path.join(folder, '.ngrok_token'), logFile: path.join(folder, 'Logs', 'mcp.log') };
}

// The dialogue's answers reach HTTP mode, which fails on port -5 and ends the run (after saying
// that the tunnel could not start, when a token asked for one).
function assertHttpModeOn(r, host) {
  assert.equal(r.code, 1, r.stderr);
  assert.match(r.stderr, new RegExp(
    `^(kestrion-mcp: the ngrok tunnel could not start, serving locally only: [^\\n]*\\n)?kestrion-mcp: cannot serve HTTP on ${host}:-5: `));
}

test('Enter at every prompt enters HTTP mode on localhost and a random port', { skip: isWindows && 'HTTP mode then serves until killed, and a killed Wine launcher leaves it running' }, async () => {
  const p = profile();
  // The log line trails the dialogue: the program is stopped once it is there.
  const startLine = () => existsSync(p.logFile) &&
    readFileSync(p.logFile, 'utf8').match(/\[MCP\] Starting HTTP\/SSE MCP server on localhost:(\d+)\.\.\./);
  const r = await runDialogue(p.env, '\n\n\n', { stopWhen: startLine });
  assert.equal(r.dialogue, header + questions + footer);
  const m = startLine();
  assert.ok(m, 'no HTTP start line in the log');
  assert.ok(Number(m[1]) >= 3000 && Number(m[1]) <= 8999, m[1]);
  assert.ok(!existsSync(p.tokenFile));
});

test('the chosen host and port reach HTTP mode; end of input leaves the rest at defaults', async () => {
  const p = profile();
  const r = await runDialogue(p.env, 'myhost -5');
  assert.equal(r.dialogue, header + questions + footer);
  assertHttpModeOn(r, 'myhost');
  assert.match(readFileSync(p.logFile, 'utf8'), /\[MCP\] Starting HTTP\/SSE MCP server on myhost:-5\.\.\./);
});

test('a token saved in one run is offered and used in the next', async () => {
  const p = profile();
  const token = '2fQx9ExampleTokenValue_4bY7abcdefghijklmnopqrstuv';
  assert.equal(token.length, 49);
  const first = await runDialogue(p.env, `\r\n-5\r\nYES\r\n${token}\r\n\r\n`);
  assert.equal(first.dialogue, header + questions + tokenInfo +
    'Get your free authtoken at: https://dashboard.ngrok.com/get-started/your-authtoken\n' +
    `${thin}\n\nNgrok authtoken: Save token for future use? [Y/n]: \u2713 Token saved securely\n` + footer);
  assertHttpModeOn(first, 'localhost');

  // One line of Base64 over nonce, token and tag.
  const content = readFileSync(p.tokenFile, 'utf8');
  assert.match(content, /^[A-Za-z0-9+/]{103}=$/);
  if (!isWindows) assert.equal(statSync(p.tokenFile).mode & 0o777, 0o600);

  const second = await runDialogue(p.env, '\n-5\ny\n\n');
  assert.equal(second.dialogue, header + questions + '\nUse saved Ngrok token? [Y/n]: \u2713 Using saved token\n' + footer);
  assertHttpModeOn(second, 'localhost');

  // An editor's trailing line break still loads; a trailing blank makes the token unreadable,
  // and the dialogue silently asks for a new one.
  appendFileSync(p.tokenFile, '\r\n');
  assert.ok((await runDialogue(p.env, '\n-5\ny\n\n')).dialogue.includes('Using saved token'));
  writeFileSync(p.tokenFile, content + ' ');
  const fourth = await runDialogue(p.env, '\n-5\ny\n');
  assert.equal(fourth.dialogue, header + questions + tokenInfo +
    'Get your free authtoken at: https://dashboard.ngrok.com/get-started/your-authtoken\n' +
    `${thin}\n\nNgrok authtoken: ` + footer);
});

test('the token lies under APPDATA even when USER_DATA_DIR moves the log', async () => {
  const p = profile();
  const dataDir = path.join(p.dir, 'data');
  p.env.USER_DATA_DIR = toTargetPath(dataDir);
  assertHttpModeOn(await runDialogue(p.env, '\n-5\ny\ntok\n\n'), 'localhost');
  assert.ok(existsSync(p.tokenFile));
  assert.ok(existsSync(path.join(dataDir, 'Logs', 'mcp.log')));
});

test('a failed save is logged, shows no check mark, and the run goes on', async () => {
  const p = profile();
  // A folder where the token file should go: the file cannot be put in its place.
  mkdirSync(path.join(p.tokenFile, 'blocker'), { recursive: true });
  const r = await runDialogue(p.env, '\n-5\ny\ntok\ny\n');
  assert.ok(r.dialogue.endsWith('Save token for future use? [Y/n]: ' + footer), r.dialogue);
  assertHttpModeOn(r, 'localhost');
  const log = readFileSync(p.logFile, 'utf8');
  assert.match(log, /\n\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[Setup\] Warning: Failed to save token: failed to write token file: .+\n/);
});

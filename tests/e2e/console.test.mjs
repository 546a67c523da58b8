// The program at a console or terminal, as a person meets it: the tunnel token typed unseen at
// the set-up prompt, Ctrl+Z as the end of the answers on Windows, a console window of its own
// that waits for Enter after a failure, and the console's code page left as it was found.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { binaryPath, command, isWindows, privateEnv, root, tempDir, toTargetPath } from './lib/program.mjs';

const terminalPy = path.join(root, 'tests', 'e2e', 'lib', 'terminal.py');
// The interpreter itself, found on the test's own PATH: the program under test may get another.
const python3 = execFileSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
const wineRun = path.join(root, 'scripts', 'wine-run');
const pressEnter = 'Press Enter to close this window.';

// What a terminal shows of the bytes written to it, near enough to find texts in: cursor moves
// to the right as blanks, other control sequences and carriage returns dropped.
function render(raw) {
  return raw
    .replace(/\x1b\[(\d*)C/g, (_, n) => ' '.repeat(Number(n || 1)))
    .replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '')
    .replace(/\x1b\][^\x07]*\x07/g, '')
    .replaceAll('\r', '');
}

// Runs argv on a pseudo-terminal. until(text) waits until the screen shows text after what the
// previous wait found; type(keys) types; ended resolves with { code, echo, screen } (echo: the
// terminal's echo setting the command left). Everything is bounded by timeoutMs.
function atTerminal(argv, env, timeoutMs = 60000) {
  const mode = isWindows ? ['--raw'] : [];
  const child = spawn(python3, [terminalPy, ...mode, ...argv], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let raw = '';
  let stderr = '';
  let seen = 0;
  let wake = () => {};
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    raw += d;
    wake();
  });
  child.stderr.on('data', (d) => (stderr += d));
  let timer;
  let done = false;
  const ended = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      done = true;
      wake();
      child.kill('SIGKILL');
      reject(new Error(`no end within ${timeoutMs} ms; the screen:\n${render(raw)}\n${stderr}`));
    }, timeoutMs);
    child.on('error', (err) => {
      done = true;
      wake();
      reject(err);
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      done = true;
      wake();
      const echo = stderr.match(/terminal echo: (on|off)\n$/);
      resolve({ code, echo: echo && echo[1], screen: render(raw) });
    });
  });
  // A test that gave up waiting has its own failure to report.
  ended.catch(() => {});
  return {
    ended,
    get done() {
      return done;
    },
    type(keys) {
      child.stdin.write(keys);
    },
    async until(text) {
      for (;;) {
        const at = render(raw).indexOf(text, seen);
        if (at >= 0) {
          seen = at + text.length;
          return;
        }
        if (done) throw new Error(`the screen never showed ${JSON.stringify(text)}:\n${render(raw)}\n${stderr}`);
        await new Promise((res) => (wake = res));
      }
    },
  };
}

function dialogueEnv() {
  const dir = tempDir();
  // No tunnel agent on PATH for the Linux program, so a token makes the tunnel fail at once.
  return privateEnv(dir, isWindows ? {} : { PATH: path.join(dir, 'empty-path') });
}

// Answers the dialogue up to the token prompt: host myhost and port -5, on which HTTP mode
// cannot listen and the run ends by itself with status 1.
async function answerUpToToken(t) {
  await t.until('Host [localhost]: ');
  t.type('myhost\r');
  await t.until('Port [random]: ');
  t.type('-5\r');
  await t.until('Use Ngrok for remote access? [y/N]: ');
  t.type('y\r');
  await t.until('Ngrok authtoken: ');
}

test('the tunnel token is typed unseen, and the terminal echoes again afterwards', async () => {
  const env = dialogueEnv();
  // On Windows the launcher shares the console: the window is not the program's own.
  const { cmd, args } = command('kestrion-mcp', [], env);
  const t = atTerminal([cmd, ...args], env);
  await answerUpToToken(t);
  t.type('SECRET-TOKEN-42\r');
  await t.until('Save token for future use? [Y/n]: ');
  t.type('n\r');
  const r = await t.ended;
  assert.equal(r.code, 1, r.screen);
  assert.match(r.screen, /Host \[localhost\]: myhost\n/);
  assert.ok(!r.screen.includes('SECRET-TOKEN-42'), r.screen);
  // The line end that the terminal did not show is written in its place.
  assert.match(r.screen, /Ngrok authtoken: \nSave token for future use\?/);
  assert.match(r.screen, /kestrion-mcp: cannot serve HTTP on myhost:-5: /);
  assert.ok(!r.screen.includes(pressEnter));
  // Wine's console sets the terminal up itself.
  if (!isWindows) assert.equal(r.echo, 'on');
});

test('Ctrl+C at the hidden prompt leaves the terminal echoing', { skip: isWindows && 'the console of Wine sets the terminal up itself' }, async () => {
  const env = dialogueEnv();
  const t = atTerminal([binaryPath('kestrion-mcp')], env);
  await answerUpToToken(t);
  t.type('\x03');
  const r = await t.ended;
  assert.equal(r.code, 130, r.screen);
  assert.equal(r.echo, 'on');
});

test('Ctrl+Z and Enter end the answers at a set-up prompt', { skip: !isWindows && 'Ctrl+Z ends the input on Windows consoles' }, async () => {
  const env = dialogueEnv();
  const { cmd, args } = command('kestrion-mcp', [], env);
  const t = atTerminal([cmd, ...args], env);
  await answerUpToToken(t);
  t.type('\x1a\r');
  const r = await t.ended;
  assert.equal(r.code, 1, r.screen);
  // No token, so no save question: the dialogue went on with the end of input.
  assert.match(r.screen, /Ngrok authtoken: \n\n=+\n {2}Starting server\.\.\./);
});

test('after a failure only a console window of its own waits for Enter; the code page stays', { skip: !isWindows && 'consoles of their own exist on Windows' }, async () => {
  const dir = tempDir();
  const env = { ...privateEnv(dir), USER_DATA_DIR: toTargetPath(path.join(dir, 'data')) };
  const exe = binaryPath('kestrion-mcp');
  const winExe = toTargetPath(exe);
  const showCodePage = toTargetPath(binaryPath('show_code_page'));

  const own = atTerminal([wineRun, exe, '--port=-5'], env);
  const redirected = atTerminal(['sh', '-c', 'exec "$0" "$@" </dev/null', wineRun, exe, '--port=-5'], env);
  const versionOnly = atTerminal([wineRun, exe, '--version'], env);
  // In a terminal the program shares the console with the shell, which keeps its code page
  // after a success and after a failure.
  const shell = atTerminal([wineRun, 'cmd', '/c', `${showCodePage} & ${winExe} --version & ${showCodePage} & ${winExe} --port=-5 & ${showCodePage}`], env);

  await own.until(pressEnter);
  await new Promise((res) => setTimeout(res, 1000));
  assert.ok(!own.done, 'the window closed without Enter');
  own.type('\r');
  const ownEnd = await own.ended;
  assert.equal(ownEnd.code, 1, ownEnd.screen);
  assert.match(ownEnd.screen, /kestrion-mcp: cannot serve HTTP on localhost:-5: .*\n\nPress Enter to close this window\./);

  for (const [name, t, code] of [['redirected input', redirected, 1], ['success', versionOnly, 0]]) {
    const r = await t.ended;
    assert.equal(r.code, code, `${name}: ${r.screen}`);
    assert.ok(!r.screen.includes(pressEnter), `${name}: ${r.screen}`);
  }

  const r = await shell.ended;
  assert.ok(!r.screen.includes(pressEnter), r.screen);
  assert.match(r.screen, /kestrion-mcp version 1\.0\.4-beta/);
  assert.match(r.screen, /kestrion-mcp: cannot serve HTTP on localhost:-5: /);
  const pages = [...r.screen.matchAll(/output code page: (\d+)/g)].map((m) => m[1]);
  assert.equal(pages.length, 3, r.screen);
  assert.notEqual(pages[0], '65001');
  assert.deepEqual(pages, Array(3).fill(pages[0]));
});

// The fake tunnel agent (tests/fakes/fake_ngrok.cpp) as the only program on the program's PATH:
// a private profile for it, what it recorded of its start, and the program started in HTTP mode
// with it.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { bannerEnd } from './http.mjs';
import { binaryPath, command, isWindows, privateEnv, tempDir, toTargetPath, waitFor } from './program.mjs';

// A profile in a fresh temp dir: bin/ holds the fake agent as ngrok (an empty bin/ with
// withAgent false) and is all of PATH; tmp/ is the temp folder, where the agent's configuration
// goes. mode is the agent's FAKE_NGROK_MODE; env adds or overrides variables.
// Returns { dir, bin, tmp, env, readRecord() }.
export function agentProfile(prefix, { mode = 'up', withAgent = true, env: extra = {} } = {}) {
  const dir = tempDir(prefix);
  const bin = path.join(dir, 'bin');
  const tmp = path.join(dir, 'tmp');
  mkdirSync(bin);
  mkdirSync(tmp);
  if (withAgent) copyFileSync(binaryPath('fake_ngrok'), path.join(bin, isWindows ? 'ngrok.exe' : 'ngrok'));
  const record = path.join(dir, 'agent-record.txt');
  const env = privateEnv(dir, {
    FAKE_NGROK_MODE: mode,
    FAKE_NGROK_RECORD: toTargetPath(record),
    ...(isWindows ? { TEMP: toTargetPath(tmp), TMP: toTargetPath(tmp) } : { TMPDIR: tmp, PATH: bin }),
    ...extra,
  });
  return { dir, bin, tmp, env, readRecord: () => readAgentRecord(record) };
}

// What the agent last recorded of its start: { pid, relay (its address), args, env,
// configPrivate, config }.
function readAgentRecord(file) {
  const text = readFileSync(file, 'utf8');
  const at = text.indexOf('\nconfig\n');
  const lines = text.slice(0, at).split(/\r?\n/);
  const values = (key) => lines.filter((l) => l.startsWith(`${key}\t`)).map((l) => l.slice(key.length + 1));
  return {
    pid: Number(values('pid')[0]),
    relay: values('relay')[0],
    args: values('arg'),
    env: values('env'),
    configPrivate: lines.includes('config-private\t1'),
    config: text.slice(at + '\nconfig\n'.length),
  };
}

// Starts the program with args in profile p, input on its standard input. Wine builds a Windows
// process's PATH itself, so there PATH is set inside the process tree. Resolves once the banner
// is out or the program ended, with { url (the banner's, if any), stdout(), stderr(), code(),
// exited, stop() }.
export async function startWithAgent(p, args, input = '') {
  let { cmd, args: argv } = command('kestrion-mcp', args, p.env);
  if (isWindows) {
    const sep = argv.indexOf('--');
    argv = [...argv.slice(0, sep), `PATH=${toTargetPath(p.bin)}`, ...argv.slice(sep)];
  }
  const child = spawn(cmd, argv, { env: p.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d.toString('utf8')));
  child.stderr.on('data', (d) => (err += d.toString('utf8')));
  let code;
  const exited = new Promise((resolve) => child.on('close', (c) => resolve((code = c))));
  child.stdin.on('error', () => {});
  child.stdin.end(input);
  await waitFor('the banner or the end of the program', () => code !== undefined || out.endsWith(bannerEnd), 60000);
  return {
    url: out.match(/Server URL: {7}(\S+)\n/)?.[1],
    stdout: () => out,
    stderr: () => err,
    code: () => code,
    exited,
    stop: async () => {
      if (code === undefined) child.kill('SIGKILL');
      await exited;
    },
  };
}

// The tunnel's authtoken is a secret: whatever the agent does with it, it never reaches the log,
// the banner, the console's error texts, a child's command line or environment, or a file left
// on disk; the saved token file and its folder are the owner's alone.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { agentProfile, startWithAgent } from './lib/agent.mjs';
import { freePort } from './lib/http.mjs';
import { isWindows, logOf, sleep, toTargetPath, waitFor } from './lib/program.mjs';

// Tokens as a user may paste them: quotes, backslashes, characters that logs, JSON, YAML and
// format strings treat specially, and letters beyond ASCII.
const tokens = {
  plain: '2fQx9Ex4mpleT0ken_4bY7abcdefghijklmnopqrstuvwxyz',
  awkward: 'e2e"Se\\cr<e>t&%s%v%q-\u00fcn\u00ef',
};

// Every form in which a token could be written out by mistake.
const forms = (token) => [token, JSON.stringify(token).slice(1, -1), Buffer.from(token).toString('base64')];

function assertNoToken(token, where, text) {
  for (const f of forms(token)) assert.ok(!text.includes(f), `the token appears in ${where}:\n${text}`);
}

// Every file below dir, read whole. The program removes the agent's files while this runs: one
// gone between the listing and its reading counts as not there.
function filesBelow(dir) {
  const read = (f) => {
    try {
      return statSync(f).isFile() ? [{ file: f, text: readFileSync(f, 'latin1') + readFileSync(f, 'utf8') }] : [];
    } catch (e) {
      if (e.code === 'ENOENT') return [];
      throw e;
    }
  };
  // A folder removed during the walk ends it: walk again, over what is left.
  for (;;) {
    if (!existsSync(dir)) return [];
    let names;
    try {
      names = readdirSync(dir, { recursive: true });
    } catch (e) {
      if (e.code === 'ENOENT') continue;
      throw e;
    }
    return names.flatMap((f) => read(path.join(dir, f)));
  }
}

// A profile with the fake agent as the only program on PATH and a private temp folder (where
// the agent's configuration goes).
const profile = (mode) => agentProfile('kmcp-secrets-', { mode, env: { FAKE_NGROK_DIE_MS: '300' } });

// Everything the user, the log, the agent and the disk were given, checked for the token.
function assertKeptSecret(p, token, run, log = logOf(p.dir)) {
  assertNoToken(token, 'the banner and console texts', run.stdout());
  assertNoToken(token, 'standard error', run.stderr());
  assert.ok(log.includes('[HTTP-MCP] Starting ngrok tunnel...'), log);
  assertNoToken(token, 'the log', log);
  const rec = p.readRecord();
  for (const a of rec.args) assertNoToken(token, "the agent's command line", a);
  for (const e of rec.env) assertNoToken(token, "the agent's environment", e);
  // Owner-only by mode bits on POSIX; Wine keeps no access lists for files on its Z: drive.
  if (!isWindows) assert.ok(rec.configPrivate, "the agent's configuration is readable by its owner only");
  for (const f of filesBelow(p.tmp)) assertNoToken(token, f.file, f.text);
}

for (const [kind, token] of Object.entries(tokens)) {
  test(`a ${kind} token through a tunnel that comes up, then dies: never written out`, { timeout: 90000 }, async () => {
    const p = profile('die-after-start');
    const run = await startWithAgent(p, [`--port=${await freePort()}`, `--ngrok=${token}`]);
    try {
      assert.match(run.stdout(), /Mode: {13}Ngrok Tunnel \(Random URL\)\n/);
      // The agent has its token, from its configuration file, which is gone from disk at once.
      assert.ok(p.readRecord().config.includes('authtoken: "'));
      assert.deepEqual(filesBelow(p.tmp), []);
      await waitFor('the agent\'s death in the log', () => logOf(p.dir).includes('[HTTP-MCP] Ngrok server error: '));
      assert.ok(logOf(p.dir).includes('remote gone away (token <redacted>)'), logOf(p.dir));
      assertKeptSecret(p, token, run);
    } finally {
      await run.stop();
    }
  });

  test(`a ${kind} token the service refuses, with the local port taken: never written out`, { timeout: 90000 }, async () => {
    const p = profile('refuse');
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    const { port } = blocker.address();
    try {
      const run = await startWithAgent(p, [`--port=${port}`, '--host=127.0.0.1', `--ngrok=${token}`, '--ngrok-domain=my.example.test']);
      await run.exited;
      assert.equal(run.code(), 1);
      // First the tunnel's failure, then the fallback listener's.
      assert.match(run.stderr(), /^kestrion-mcp: the ngrok tunnel could not start, serving locally only: failed to create ngrok listener: authentication failed: .*\nkestrion-mcp: cannot serve HTTP on 127\.0\.0\.1:\d+: /);
      assert.match(logOf(p.dir), /Failed to start ngrok: failed to create ngrok listener: authentication failed: .*Your authtoken: <redacted>/);
      assertKeptSecret(p, token, run);
    } finally {
      blocker.close();
    }
  });
}

test('a token typed into the set-up and saved: never shown or logged, sealed in an owner-only file, used again', { timeout: 120000 }, async () => {
  // The set-up reads one word per answer: no blanks in this token.
  const token = 'dlg"Se\\cr<e>t&%s%v-\u00fcn\u00ef';
  const p = profile('refuse');
  const folder = path.join(p.dir, 'appdata', 'Kestrion Zirezud');
  const tokenFile = path.join(folder, '.ngrok_token');
  // The log's folder elsewhere, so that saving the token creates the token's folder (the log
  // would otherwise have created it first, as an ordinary folder, with the log folder in it).
  const data = path.join(p.dir, 'data');
  p.env.USER_DATA_DIR = toTargetPath(data);
  const log = () => readFileSync(path.join(data, 'Logs', 'mcp.log'), 'utf8');

  // Port -5: after the refused tunnel the local fallback cannot listen, and the run ends.
  const first = await startWithAgent(p, [], `\n-5\ny\n${token}\ny\n`);
  await first.exited;
  assert.equal(first.code(), 1, first.stderr());
  assert.ok(first.stdout().includes('\u2713 Token saved securely\n'), first.stdout());
  assertKeptSecret(p, token, first, log());
  assertNoToken(token, 'the token file', readFileSync(tokenFile, 'latin1'));
  if (!isWindows) {
    assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
    assert.equal(statSync(folder).mode & 0o777, 0o700);
  }

  // With the log beside it again, the saved token is offered and used.
  delete p.env.USER_DATA_DIR;
  await sleep(100);
  const second = await startWithAgent(p, [], '\n-5\ny\n\n');
  await second.exited;
  assert.ok(second.stdout().includes('\u2713 Using saved token\n'), second.stdout());
  // The saved token reached the agent, in its configuration only.
  assert.ok(p.readRecord().config.includes('authtoken: "dlg\\"Se\\\\cr<e>t&%s%v-'), p.readRecord().config);
  assertKeptSecret(p, token, second);
  if (!isWindows) assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
});

// The official MCP conformance suite against the running program: every server scenario that
// does not need the suite's own fixtures passes; the rest are listed in expected-failures.yml.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startHttp } from '../lib/http.mjs';
import { root, tempDir } from '../lib/program.mjs';

// The suite needs Node 22; the project pins it as a package.
const node22 = path.join(root, 'node_modules', 'node', 'bin', 'node');
const suite = path.join(root, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
const expectedFailures = path.join(root, 'tests', 'e2e', 'conformance', 'expected-failures.yml');

function runSuite(args, timeoutMs = 300000) {
  return new Promise((resolve, reject) => {
    const child = spawn(node22, [suite, 'server', ...args, '-o', tempDir('kmcp-conformance-')], {
      cwd: tempDir('kmcp-conformance-cwd-'),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

let srv;
before(async () => {
  srv = await startHttp({ args: ['--host=127.0.0.1'] });
});
after(() => srv?.stop());

test('the active server scenarios pass, apart from the listed fixture scenarios', { timeout: 360000 }, async () => {
  const r = await runSuite(['--url', `http://localhost:${srv.port}/mcp`, '--expected-failures', expectedFailures]);
  assert.equal(r.code, 0, r.out.slice(-6000));
  assert.match(r.out, /Baseline check passed/);
});

test('server-sse-polling ends without failures', { timeout: 120000 }, async () => {
  const r = await runSuite(['--url', `http://localhost:${srv.port}/`, '--scenario', 'server-sse-polling']);
  assert.equal(r.code, 0, r.out.slice(-6000));
  assert.match(r.out, / 0 failed/);
});

// Faults of the host application, end to end: the real program between SDK clients and the fake
// host. A host that crashes, stays silent, sends garbage, empty, split or absurdly long frames,
// keeps its pipe busy, or is started but never opens its pipe: every waiting call ends with the
// program's own error text, nothing is lost that the host still delivers, memory stays bounded,
// and the next call reconnects. The product's time-outs are fixed (30 s for a response, 30 probes
// 2 s apart after a launch), so the slow cases wait in parallel where they can.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { httpClient, stdioClient, textOf } from './lib/clients.mjs';
import { hasFakeHost, hostEnv, killPid, launchedPids, launcherEnv, startHost } from './lib/host.mjs';
import { startHttp } from './lib/http.mjs';
import {
  binaryPath, isWindows, logOf, occurrences, rssMiB, sleep, tempDir, toTargetPath, waitFor, waitForLog,
} from './lib/program.mjs';

const MiB = 1024 * 1024;
const frameLimit = 256 * MiB;
const long = { timeout: 120000 };

// What a tool call answers while no host runs and none can be found to start.
const hostMissing = /^\{"error": "failed to connect: failed to start Electron: failed to launch Electron: Electron executable not found\. Searched in: \[[^\]]+\] \(original error: Electron app not running \(socket not found at: [^)]+\)\)"\}$/;

const call = (client, name, args) => client.callTool({ name, arguments: args }, undefined, long);

// Calls that must succeed: the parsed text of the result.
async function works(client, name, args) {
  const r = await call(client, name, args);
  assert.equal(r.isError, undefined, textOf(r));
  return JSON.parse(textOf(r));
}

// Host tests share the machine's one pipe name under Wine: there they run one at a time.
describe('host faults', { concurrency: isWindows ? 1 : true }, () => {
  test('crashes, a silent host, garbage, empty, split and oversized frames: time-out texts, reconnection, nothing lost',
    { skip: !hasFakeHost, timeout: 180000 }, async () => {
      const dir = tempDir('kmcp-faults-');
      const env = hostEnv(dir, launcherEnv(dir));
      const received = path.join(dir, 'received.txt');
      const hostReceived = (part) => waitFor(`the host to receive ${part}`,
        () => existsSync(received) && readFileSync(received, 'utf8').includes(part));
      const junk = [
        { body: 'not json' },
        { body: '' },
        { json: [1, 2] },
        // A frame delivered one byte per write is joined before it is read.
        { json: { jsonrpc: '2.0', method: 'tasks.completed', params: { id: 'split-frame', status: 'completed' } }, split: true },
      ];
      const host1 = await startHost(dir, env, {
        lifetimeMs: 300000,
        demo: true,
        record: toTargetPath(received),
        methods: {
          'scripts.list': { frames: junk, result: { scripts: [{ name: 'first-host', description: '' }] } },
          'tasks.submit:long-job': { result: { accepted: true } },
          'tasks.submit:lost-ack': { noReply: true },
          'tasks.submit:truncated': { frames: [{ header: 200 * MiB }, { body: 'only a little' }], noReply: true, close: true },
          'scripts.getInfo:silent': { noReply: true },
          'scripts.getInfo:huge': { frames: [{ header: 0xFFFFFFFF }], noReply: true },
          // The first bytes of an HTTP answer where a frame header belongs: "HTTP" as a length.
          'scripts.getInfo:garbage': { frames: [{ header: 0x48545450 }], noReply: true },
        },
      });
      let host2;
      let srv;
      const clients = [];
      try {
        srv = await startHttp({ dir, env, args: ['--host=127.0.0.1'] });
        const client = async () => {
          const c = await httpClient(srv.url);
          clients.push(c);
          return c;
        };
        const b = await client();
        const listed = async () => (await works(b, 'list_scripts', {})).scripts.map((s) => s.name);
        assert.deepEqual(await listed(), ['first-host']);
        const rssBefore = rssMiB(srv.child.pid);
        const errorsRead = () => occurrences(logOf(dir), '[UDS] Error reading message: ');

        // A task the host acknowledges, then loses in a crash.
        const longJob = call(await client(), 'run_script', { name: 'long-job' });
        const taskId = (await waitForLog(dir, /\[UDS\] Task submitted: mcp-\d+-long-job-\d+,/)).match(/Task submitted: (mcp-\d+-long-job-\d+),/)[1];
        // A request the host never answers.
        const silent = call(await client(), 'get_script_info', { name: 'silent' });
        await hostReceived('"silent"');

        // Lengths beyond the frame limit fail the connection before anything is allocated; the
        // next call connects again. A long body that never arrives whole is cut off by the host.
        const cutOff = [];
        for (const [name, tool, line] of [
          ['huge', 'get_script_info', `[UDS] Error reading message: frame length 4294967295 exceeds the limit of ${frameLimit} bytes`],
          ['garbage', 'get_script_info', `[UDS] Error reading message: frame length 1213486160 exceeds the limit of ${frameLimit} bytes`],
          ['truncated', 'run_script', '[UDS] Error reading message: unexpected EOF'],
        ]) {
          const before = errorsRead();
          cutOff.push(call(await client(), tool, { name }));
          await waitForLog(dir, line);
          await waitFor('the dispatcher to notice', () => errorsRead() > before);
          assert.deepEqual(await listed(), ['first-host']);
        }
        const rssAfter = rssMiB(srv.child.pid);
        if (rssBefore !== undefined) assert.ok(rssAfter - rssBefore < 64, `memory grew by ${rssAfter - rssBefore} MiB`);

        // The host crashes with a submission it has not acknowledged.
        const lostAck = call(await client(), 'run_script', { name: 'lost-ack' });
        await hostReceived('"lost-ack"');
        const beforeCrash = errorsRead();
        await host1.stop();
        await waitFor('the dispatcher to notice the crash', () => errorsRead() > beforeCrash);
        assert.ok(logOf(dir).includes('[UDS] Error reading message: EOF\n'), 'a crash reads as the end of the stream');

        // While no host runs and none can be started, a call says so at once.
        const down = await call(b, 'list_scripts', {});
        assert.equal(down.isError, true);
        assert.match(textOf(down), hostMissing);

        // The restarted host still completes the acknowledged task: its caller gets the output.
        host2 = await startHost(dir, env, {
          lifetimeMs: 300000,
          demo: true,
          methods: {
            'scripts.list': {
              frames: [{ json: { jsonrpc: '2.0', method: 'tasks.completed', params: { id: taskId, status: 'completed', output: { survived: true } } } }],
              result: { scripts: [{ name: 'second-host', description: '' }] },
            },
          },
        });
        assert.deepEqual(await listed(), ['second-host']);
        const finished = await longJob;
        assert.equal(finished.isError, undefined);
        assert.equal(textOf(finished), '{"survived":true}');

        // Every waiting call ends by the 30 s response time-out with the program's text.
        const getInfoTimeout = '{"error": "timeout waiting for response to scripts.getInfo"}';
        const submitTimeout = '{"error": "failed to submit task: timeout waiting for response to tasks.submit"}';
        const outcomes = await Promise.all([silent, ...cutOff, lostAck]);
        assert.deepEqual(outcomes.map((r) => [r.isError, textOf(r)]), [
          [true, getInfoTimeout], [true, getInfoTimeout], [true, getInfoTimeout], [true, submitTimeout], [true, submitTimeout],
        ]);

        const log = logOf(dir);
        assert.equal(occurrences(log, '[UDS] Connected to Electron successfully'), 5, log);
        assert.ok(occurrences(log, '[UDS] Failed to parse message: ') >= 3, log);
        assert.ok(log.includes('[UDS] Received completion notification for task: split-frame, status: completed\n'));
        assert.ok(log.includes(`[UDS] Notification delivered for task: ${taskId}\n`));
        // The program is still whole and answers.
        assert.deepEqual(await listed(), ['second-host']);
      } finally {
        for (const c of clients) await c.close().catch(() => {});
        await srv?.stop();
        await host2?.stop();
        await host1.stop();
      }
    });

  test('a pipe busy for under 2 s delays the call; busy for longer it counts as absent, and the next call connects',
    { skip: !hasFakeHost, timeout: 90000 }, async () => {
      const dir = tempDir('kmcp-faults-');
      const env = hostEnv(dir, launcherEnv(dir));
      const client = await stdioClient(env);
      try {
        const short = await startHost(dir, env, { lifetimeMs: 300000, demo: true, busyMs: 1000 });
        try {
          assert.ok((await works(client, 'list_scripts', {})).scripts.length > 0);
        } finally {
          await short.stop();
        }
        assert.ok(!logOf(dir).includes('[UDS] Socket not found'), logOf(dir));
        await waitForLog(dir, '[UDS] Error reading message: EOF');

        const spell = 8000;
        const busy = await startHost(dir, env, { lifetimeMs: 300000, demo: true, busyMs: spell });
        const ready = Date.now();
        try {
          const r = await call(client, 'list_scripts', {});
          assert.equal(r.isError, true);
          assert.match(textOf(r), hostMissing);
          assert.ok(logOf(dir).includes('[UDS] Socket not found, attempting to start Electron...'));
          await sleep(spell + 500 - (Date.now() - ready));
          assert.ok((await works(client, 'list_scripts', {})).scripts.length > 0);
        } finally {
          await busy.stop();
        }
      } finally {
        await client.close();
      }
    });

  test('a host the launcher starts but that never opens its pipe: the call fails after the 30 probes; the next call connects',
    { skip: !hasFakeHost, timeout: 180000 }, async () => {
      const dir = tempDir('kmcp-faults-');
      const launch = launcherEnv(dir);
      const installDir = path.join(dir, 'local', 'Programs', 'Kestrion Zirezud');
      mkdirSync(installDir, { recursive: true });
      const exe = path.join(installDir, isWindows ? 'kestrion.exe' : 'kestrion');
      copyFileSync(binaryPath('fake_host'), exe);
      const config = path.join(dir, 'launched-host.json');
      writeFileSync(config, JSON.stringify({ startDelayMs: 600000 }));
      const env = hostEnv(dir, { ...launch, FAKE_HOST_CONFIG: toTargetPath(config) });
      const client = await stdioClient(env);
      try {
        const r = await call(client, 'list_scripts', {});
        assert.equal(r.isError, true);
        assert.match(textOf(r), /^\{"error": "failed to connect: failed to start Electron: Electron started but socket not available: socket not available after 30 retries \(original error: Electron app not running \(socket not found at: [^)]+\)\)"\}$/);
        const log = logOf(dir);
        assert.ok(log.includes(`[Launcher] Found Electron executable at: ${toTargetPath(exe)}\n`), log);
        assert.ok(log.includes('[Launcher] Socket not found (attempt 29/30), waiting 2s...\n'));
        assert.ok(!log.includes('(attempt 30/30)'));
        assert.equal(launchedPids(log).length, 1);

        for (const pid of launchedPids(log)) killPid(pid, env);
        const host = await startHost(dir, env, { lifetimeMs: 300000, demo: true });
        try {
          assert.ok((await works(client, 'list_scripts', {})).scripts.length > 0);
        } finally {
          await host.stop();
        }
      } finally {
        for (const pid of launchedPids(logOf(dir))) killPid(pid, env);
        await client.close();
      }
    });
});

// Soak test: the program in HTTP mode and in stdio mode under a few dozen concurrent clients
// (the official SDK client on stdio, streamable HTTP and SSE, and raw clients) while faults of
// the host and of clients come on a schedule; then checks that no call was lost, duplicated or
// crossed, that every answer was a result or one of the program's own error texts within its
// bound, that memory and descriptors came back, and that every log line is whole and stamped.
//
//   KMCP_BUILD_DIR=build/release node tests/soak/soak.mjs [minutes]   (scripts/soak runs it)
//
// Prints one summary line; exits 1 listing what was violated, keeping the programs' logs.
// KMCP_SOAK_DETAILS=1 also lists the slowest calls and every error text but the usual
// "timeout waiting for response", and keeps the logs. Linux only (it reads /proc).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, createReadStream, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';

import { httpClient, stdioClient } from '../e2e/lib/clients.mjs';
import { hostEnv, launcherEnv } from '../e2e/lib/host.mjs';
import { freePort, request, startHttp } from '../e2e/lib/http.mjs';
import { binaryPath, command, sleep, tempDir } from '../e2e/lib/program.mjs';
import { both, initialize, initialized, openStream, parseEvents, rpc } from '../e2e/lib/streams.mjs';

const minutes = Number(process.argv[2] ?? 1);
if (!(minutes > 0 && minutes <= 120)) {
  console.error('usage: soak.mjs [minutes]  (0 < minutes <= 120)');
  process.exit(2);
}
const loadMs = minutes * 60000;
// A call's bound: the response wait (30 s), the task's completion wait (300 s) and the launch of
// the host (30 probes 2 s apart, each probe waiting up to 2 s on a busy pipe), with some slack.
// It is counted from the client's send: a session handles its calls one at a time, so a call
// sent behind one that waits out its 30 s takes that long more (no client here has more than a
// few calls outstanding).
const callBoundMs = (30 + 300 + 30 * 4 + 10) * 1000;
// Faults come this often, taking turns; the connection breakers among them leave the calls in
// flight on that connection to their 30 s response timeout.
const faultEveryMs = 2000;
// After the load: the program's freed large-message memory goes back after 5 s.
const settleMs = 20000;
const rssMarginMiB = 8;
const fdMargin = 2;
// Every part of the soak ends by then, whatever happens.
const watchdogMs = loadMs + callBoundMs + 180000;

const started = performance.now();
const violations = [];
const violate = (what) => {
  if (violations.length < 200) violations.push(what);
};

// ---------------------------------------------------------------------------------------------
// The world: a private temp dir holding the host's socket folder, the launcher's install folder
// with a copy of the fake host as the host application, its config, and each program's data.
// The program starts the host itself (its launcher finds the copy); the soak only ends it.

const dir = tempDir('kmcp-soak-');
const launch = launcherEnv(dir);
const installDir = path.join(dir, 'local', 'Programs', 'Kestrion Zirezud');
mkdirSync(installDir, { recursive: true });
const hostExe = path.join(installDir, 'kestrion');
copyFileSync(binaryPath('fake_host'), hostExe);
const hostConfig = path.join(dir, 'host.json');

const echo = { echo: true, together: true };
function writeHostConfig({ startDelayMs = 0 } = {}) {
  const methods = {
    'tasks.submit:soak-echo': echo,
    'tasks.submit:soak-slow': { delayMs: 2000, ...echo },
    // Answered after the program has handed back the memory of the large request that asked.
    'tasks.submit:soak-late': { delayMs: 6000, ...echo },
    // Garbage, empty, non-object and stray frames before the answer: logged and skipped.
    'tasks.submit:soak-garbage': {
      frames: [{ body: '{not json' }, { body: '' }, { json: [1, 2, 3] }, { json: { jsonrpc: '2.0', id: 987654321, result: {} } }],
      ...echo,
    },
    // A notification sent one byte per write before the answer.
    'tasks.submit:soak-split': { frames: [{ json: { jsonrpc: '2.0', method: 'soak.noise' }, split: true }], ...echo },
    // Frames the program must refuse without reading them: the connection fails.
    'tasks.submit:soak-huge-length': { frames: [{ header: 4294967295 }], noReply: true },
    'tasks.submit:soak-truncated': { frames: [{ header: 200 << 20 }, { raw: 'x'.repeat(65536) }], noReply: true, close: true },
    'tasks.submit:soak-cut': { frames: [{ header: 100 }, { raw: '{"jsonrpc":"2.0","id":' }], noReply: true, close: true },
  };
  // The host ends itself after the soak's bound, should the soak itself not get to end it.
  const config = { demo: true, lifetimeMs: watchdogMs + 60000, startDelayMs, methods };
  writeFileSync(hostConfig, JSON.stringify(config));
}
writeHostConfig();

let programs = 0;
function programEnv(name) {
  programs++;
  return hostEnv(dir, { ...launch, FAKE_HOST_CONFIG: hostConfig, USER_DATA_DIR: path.join(dir, `data-${name}`) });
}
const logPath = (name) => path.join(dir, `data-${name}`, 'Logs', 'mcp.log');

// Host processes: every running copy of the host application (several programs may each start
// one when they find no socket; the last to listen owns the socket path).
function hostPids() {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === hostExe) pids.push(Number(entry));
    } catch {
      // gone, a zombie, or not ours
    }
  }
  return pids;
}
function killHosts() {
  const pids = hostPids();
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  return pids.length;
}

// Resident memory (KiB) and open descriptors of a process.
function usage(pid) {
  try {
    const rss = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
    return { rss, fds: readdirSync(`/proc/${pid}/fd`).length };
  } catch {
    return undefined;
  }
}

// ---------------------------------------------------------------------------------------------
// Calls: each run_script call carries a token of its own that the host echoes in its output, so
// an answer can be told to be its call's own.

const calls = [];
let tokenSeq = 0;
const runId = randomBytes(4).toString('hex');

function newCall(client, script = 'soak-echo', extra = {}) {
  const token = `${runId}-${++tokenSeq}`;
  const input = { token, ...extra };
  const call = {
    client, script, token, input,
    expected: canonical({ script, input }),
    start: performance.now(), ms: undefined, answers: 0, kind: undefined,
  };
  calls.push(call);
  return call;
}

// JSON text with every object's keys in order (the program writes a map's keys sorted).
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  return JSON.stringify(v);
}

function callArgs(call) {
  return { name: 'run_script', arguments: { name: call.script, params: call.input } };
}

// The program's own error texts for a run_script call (src/bridge/uds_client.cpp,
// src/server/script_tool_service.cpp), each with the kind the summary counts it under.
const knownErrors = [
  [/^failed to submit task: timeout waiting for response to tasks\.submit$/, 'submit timeout'],
  [/^failed to submit task: failed to send message: .+$/, 'send failed'],
  [/^failed to submit task: failed to connect: (failed to start Electron: |socket still not found after starting Electron: |failed to connect to socket: |operation cancelled).*$/s, 'connect failed'],
  [/^timeout waiting for task mcp-\d+-soak-[a-z-]+-\d+ to complete$/, 'task timeout'],
];

// Records the answer of a call: a tool result ({content, isError}) or a protocol error.
function answer(call, result, protocolError) {
  call.answers++;
  if (call.answers > 1) {
    violate(`${call.client}: a second answer to the call with token ${call.token}`);
    return;
  }
  call.ms = performance.now() - call.start;
  if (call.ms > callBoundMs) violate(`${call.client}: the call with token ${call.token} took ${Math.round(call.ms)} ms`);
  if (protocolError !== undefined) {
    call.kind = 'protocol error';
    violate(`${call.client}: a protocol error for token ${call.token}: ${JSON.stringify(protocolError).slice(0, 300)}`);
    return;
  }
  const text = result?.content?.length === 1 && result.content[0].type === 'text' ? result.content[0].text : undefined;
  if (text === undefined) {
    call.kind = 'malformed';
    violate(`${call.client}: an answer without one text for token ${call.token}: ${JSON.stringify(result).slice(0, 300)}`);
    return;
  }
  if (!result.isError) {
    let got;
    try {
      got = canonical(JSON.parse(text));
    } catch {
      // not JSON: told below
    }
    if (got === call.expected) {
      call.kind = 'result';
    } else {
      call.kind = 'wrong result';
      violate(`${call.client}: the call with token ${call.token} got another answer: ${text.slice(0, 300)}`);
    }
    return;
  }
  let message;
  try {
    message = JSON.parse(text).error;
  } catch {
    // not the program's error form
  }
  const known = typeof message === 'string' ? knownErrors.find(([re]) => re.test(message)) : undefined;
  if (known) {
    call.kind = known[1];
    call.error = message;
  } else {
    call.kind = 'unknown error';
    violate(`${call.client}: an unknown error text for token ${call.token}: ${text.slice(0, 300)}`);
  }
}

// A call whose client failed it without an answer from the program (a transport error).
function clientFailure(call, err) {
  if (call.answers > 0 || call.abandoned) return;
  call.kind = 'client failure';
  call.ms = performance.now() - call.start;
  violate(`${call.client}: no answer for token ${call.token}: ${String(err?.message ?? err).slice(0, 300)}`);
}

// Script names of the load, with their shares: mostly quick echoes, some slow ones.
function loadScript() {
  return Math.random() < 0.04 ? 'soak-slow' : 'soak-echo';
}

const running = () => performance.now() - loadStart < loadMs;
let loadStart = Infinity;
const pause = () => sleep(20 + Math.random() * 180);

// ---------------------------------------------------------------------------------------------
// Clients.

// The official SDK client on any transport.
class SdkClient {
  constructor(name, connect) {
    this.name = name;
    this.connect = connect;
  }
  async open() {
    this.client = await this.connect();
    if (this.client.transport._process) children.push(this.client.transport._process);
    // What the SDK reports on its own (an idle event stream cut by the fetch library's body
    // timeout, which the SDK reconnects) is counted; a call it costs is a violation of its own.
    this.client.onerror = (e) => {
      if (!this.closing) transportErrors++;
    };
  }
  async call(script = loadScript()) {
    const call = newCall(this.name, script);
    try {
      const res = await this.client.callTool(callArgs(call), undefined, { timeout: callBoundMs + 30000 });
      answer(call, res);
    } catch (e) {
      if (e?.code !== undefined && typeof e.code === 'number' && e.code > -33000 && e.code < -32000) {
        answer(call, undefined, { code: e.code, message: e.message });
      } else {
        clientFailure(call, e);
      }
    }
  }
  async close() {
    this.closing = true;
    try {
      if (this.client.transport?.terminateSession) await this.client.transport.terminateSession();
    } catch (e) {
      violate(`${this.name}: ending the session failed: ${e.message}`);
    }
    await this.client.close();
  }
}

// A stdio SDK client whose program's exit status the soak reads: its standard input is ended
// first, then the program must end by itself with status 0.
class StdioSdkClient extends SdkClient {
  constructor(name) {
    const env = programEnv(name);
    super(name, () => stdioClient(env));
  }
  get pid() {
    return this.client.transport._process?.pid;
  }
  async close() {
    this.closing = true;
    const child = this.client.transport._process;
    const exited = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
      else child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    child.stdin.end();
    const end = await Promise.race([exited, sleep(30000).then(() => undefined)]);
    if (!end) violate(`${this.name}: the stdio program did not end within 30 s of its input's end`);
    else if (end.code !== 0) violate(`${this.name}: the stdio program ended with ${end.code ?? end.signal} at the end of its input`);
    else stdioExits.push(0);
    await this.client.close();
  }
}
const stdioExits = [];
let transportErrors = 0;

// Matches JSON-RPC answers to a client's calls by id: a second answer to an id, or one to an id
// never asked, is a violation.
class Pending {
  constructor(name) {
    this.name = name;
    this.byId = new Map();
    this.done = new Set();
  }
  add(id, call) {
    return new Promise((resolve) => this.byId.set(id, { call, resolve }));
  }
  deliver(message) {
    const p = this.byId.get(message.id);
    if (!p) {
      if (this.done.has(message.id)) {
        violate(`${this.name}: a second answer for id ${message.id}`);
      } else {
        violate(`${this.name}: an answer for an id never asked: ${JSON.stringify(message).slice(0, 300)}`);
      }
      return;
    }
    this.byId.delete(message.id);
    this.done.add(message.id);
    if (message.error) answer(p.call, undefined, message.error);
    else answer(p.call, message.result);
    p.resolve();
  }
  // Fails the calls of ids (all when not given) still without an answer.
  fail(why, ids = [...this.byId.keys()]) {
    for (const id of ids) {
      const p = this.byId.get(id);
      if (!p) continue;
      clientFailure(p.call, why);
      this.byId.delete(id);
      this.done.add(id);
      p.resolve();
    }
  }
}

// A streamable HTTP session by hand: each POST carries one call or a batch, and its answers come
// on that POST's event stream.
class RawStreamable {
  constructor(name, port) {
    this.name = name;
    this.port = port;
    this.pending = new Pending(name);
    this.nextId = 2;
  }
  async open() {
    const r = await request(this.port, { method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json' }, body: initialize(1) });
    if (r.status !== 200) throw new Error(`${this.name}: initialize answered ${r.status}: ${r.body}`);
    this.session = r.headers['mcp-session-id'];
    const ack = await this.post(initialized);
    if (ack.status !== 202) throw new Error(`${this.name}: initialized answered ${ack.status}`);
  }
  post(body, timeoutMs = callBoundMs + 30000) {
    return request(this.port, { method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json', 'Mcp-Session-Id': this.session }, body, timeoutMs });
  }
  // One POST of n calls (a batch when n > 1).
  async call(script, n = Math.random() < 0.3 ? 2 + Math.floor(Math.random() * 3) : 1) {
    const batch = [];
    const ids = [];
    for (let i = 0; i < n; i++) {
      const call = newCall(this.name, script ?? loadScript());
      const id = this.nextId++;
      ids.push(id);
      this.pending.add(id, call);
      batch.push(rpc(id, 'tools/call', callArgs(call)));
    }
    let res;
    try {
      res = await this.post(n === 1 ? batch[0] : `[${batch.join(',')}]`);
    } catch (e) {
      this.pending.fail(e, ids);
      return;
    }
    if (res.status !== 200) {
      this.pending.fail(new Error(`status ${res.status}: ${res.body.slice(0, 200)}`), ids);
      return;
    }
    for (const e of parseEvents(res.body).events) {
      try {
        this.pending.deliver(JSON.parse(e.data));
      } catch (err) {
        violate(`${this.name}: an event that is not JSON: ${e.data.slice(0, 200)}`);
      }
    }
    this.pending.fail(new Error('the stream ended without the answer'), ids);
  }
  async close() {
    const r = await request(this.port, { method: 'DELETE', headers: { Accept: both, 'Mcp-Session-Id': this.session } });
    if (r.status !== 200 && r.status !== 204) violate(`${this.name}: DELETE answered ${r.status}`);
  }
}

// A legacy SSE session by hand: calls are POSTed to its message address, answers come on its
// stream.
class RawSse {
  constructor(name, port) {
    this.name = name;
    this.port = port;
    this.pending = new Pending(name);
    this.nextId = 2;
    this.seen = 0;
  }
  async open() {
    this.stream = await openStream(this.port, { path: '/sse' });
    await this.until(() => this.stream.events.length > 0, 'the endpoint event');
    this.endpoint = this.stream.events[0].data;
    this.seen = 1;
    this.timer = setInterval(() => this.pump(), 10);
    await this.postMessage(initialize(1));
    await this.postMessage(initialized);
    await this.until(() => this.initialized, 'initialize answer');
  }
  async until(fn, what, ms = 30000) {
    const end = performance.now() + ms;
    while (!fn()) {
      if (performance.now() > end) throw new Error(`${this.name}: no ${what} within ${ms} ms`);
      await sleep(10);
    }
  }
  pump() {
    while (this.seen < this.stream.events.length) {
      const e = this.stream.events[this.seen++];
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        violate(`${this.name}: an event that is not JSON: ${e.data.slice(0, 200)}`);
        continue;
      }
      if (m.id === 1 && !this.initialized) this.initialized = true;
      else if (m.id !== undefined) this.pending.deliver(m);
    }
    if (this.stream.ended() && this.pending.byId.size > 0 && !this.closing) this.pending.fail(new Error('the SSE stream ended'));
  }
  async postMessage(body) {
    const r = await request(this.port, { method: 'POST', path: this.endpoint, headers: { 'Content-Type': 'application/json' }, body });
    if (r.status !== 202) throw new Error(`status ${r.status}: ${r.body.slice(0, 200)}`);
  }
  async call(script = loadScript()) {
    const call = newCall(this.name, script);
    const id = this.nextId++;
    const wait = this.pending.add(id, call);
    try {
      await this.postMessage(rpc(id, 'tools/call', callArgs(call)));
    } catch (e) {
      this.pending.byId.delete(id);
      clientFailure(call, e);
      return;
    }
    // Bounded: a call never answered stays pending and is reported at the end.
    await Promise.race([wait, sleep(callBoundMs + 30000)]);
  }
  close() {
    this.closing = true;
    clearInterval(this.timer);
    this.pump();
    this.pending.fail(new Error('still pending at the end'));
    this.stream.close();
  }
}

// The program in stdio mode driven by hand: calls written as lines, several in flight at once.
class RawStdio {
  constructor(name) {
    this.name = name;
    this.env = programEnv(name);
    this.pending = new Pending(name);
    this.nextId = 2;
  }
  async open() {
    const { cmd, args } = command('kestrion-mcp', ['--stdio'], this.env);
    this.child = spawn(cmd, args, { env: this.env, stdio: ['pipe', 'pipe', 'ignore'] });
    children.push(this.child);
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.pid = this.child.pid;
    let initDone;
    const init = new Promise((r) => (initDone = r));
    readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      let m;
      try {
        m = JSON.parse(line);
      } catch {
        violate(`${this.name}: a line that is not JSON: ${line.slice(0, 200)}`);
        return;
      }
      if (m.id === 1) return initDone();
      if (m.id === null && m.error) return; // the answer to a malformed line we sent
      if (m.id !== undefined) this.pending.deliver(m);
    });
    this.child.stdin.write(`${initialize(1)}\n${initialized}\n`);
    await Promise.race([init, sleep(30000).then(() => { throw new Error(`${this.name}: no initialize answer`); })]);
  }
  async call(script = loadScript()) {
    const call = newCall(this.name, script);
    const id = this.nextId++;
    const wait = this.pending.add(id, call);
    this.child.stdin.write(rpc(id, 'tools/call', callArgs(call)) + '\n');
    await Promise.race([wait, sleep(callBoundMs + 30000)]);
  }
  // Ends the program's input; it must end by itself with status 0 within ms.
  async close(ms = 30000) {
    this.child.stdin.end();
    const end = await Promise.race([this.exited, sleep(ms).then(() => undefined)]);
    this.pending.fail(new Error('still pending at the end'));
    if (!end) {
      violate(`${this.name}: the stdio program did not end within ${ms} ms of its input's end`);
      this.child.kill('SIGKILL');
    } else if (end.code !== 0) {
      violate(`${this.name}: the stdio program ended with ${end.code ?? end.signal} at the end of its input`);
    } else {
      stdioExits.push(0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Faults. Each returns nothing; what it expects to see is checked inside (violations).

const faults = new Map();
const shortStdio = []; // stdio programs started for one fault
const countFault = (kind) => faults.set(kind, (faults.get(kind) ?? 0) + 1);

async function waitForHost(ms) {
  const end = performance.now() + ms;
  while (performance.now() < end) {
    if (hostPids().length > 0) return true;
    await sleep(20);
  }
  return false;
}

// Sends raw bytes on a fresh connection, optionally one byte at a time; resolves with what came
// back before the server closed (or the bound).
function rawExchange(port, bytes, { byteMs = 0, timeoutMs = 30000, endAfter } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    let got = '';
    const timer = setTimeout(() => socket.destroy(), timeoutMs);
    socket.on('data', (d) => {
      got += d.toString('latin1');
      if (endAfter && endAfter(got)) socket.destroy();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(got);
    });
    socket.on('connect', async () => {
      if (!byteMs) return socket.write(bytes);
      for (let i = 0; i < bytes.length && !socket.destroyed; i++) {
        socket.write(bytes.subarray(i, i + 1));
        await sleep(byteMs);
      }
    });
  });
}
const statusOf = (text) => Number(text.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 0);

function makeFaults(ctx) {
  const { port } = ctx;
  // A session handles its calls one at a time and these may wait out 30 s, so each fault call
  // comes from a session of its own: on the HTTP program (whose one host connection its other
  // sessions share), or on a stdio program started for it, which must then end with status 0.
  const faultHttp = async (script, n = 1) => {
    const c = new RawStreamable('fault-http', port);
    await c.open();
    await c.call(script, n);
    await c.close();
  };
  const faultStdio = async (script) => {
    const c = new RawStdio(`short-stdio-${shortStdio.length}`);
    shortStdio.push(c.name);
    await c.open();
    await c.call(script);
    await c.close();
  };
  const onAnyInstance = (script) => (Math.random() < 0.5 ? faultHttp(script) : faultStdio(script));
  const list = {
    // The host dies; the next call starts it again.
    'host killed': async () => {
      killHosts();
    },
    // The host dies and the next one takes 3 s before its socket exists.
    'host started late': async () => {
      writeHostConfig({ startDelayMs: 3000 });
      killHosts();
      await waitForHost(15000);
      writeHostConfig();
    },
    'host answers slowly': async () => {
      await Promise.all([faultHttp('soak-slow', 3), faultHttp('soak-slow'), faultStdio('soak-slow')]);
    },
    'host sends malformed frames': () => onAnyInstance('soak-garbage'),
    'host sends a frame a byte at a time': () => onAnyInstance('soak-split'),
    'host sends a 4 GiB length': () => onAnyInstance('soak-huge-length'),
    'host closes inside a 200 MiB frame': () => onAnyInstance('soak-truncated'),
    'host closes mid-frame': () => onAnyInstance('soak-cut'),
    // A streamable HTTP client posts a slow call and goes; half of them come back later to end
    // their session.
    'client vanishes mid-call': async () => {
      const c = new RawStreamable('vanishing', port);
      await c.open();
      const call = newCall('vanishing', 'soak-slow');
      call.abandoned = true;
      const s = await openStream(port, { method: 'POST', headers: { 'Mcp-Session-Id': c.session, 'Content-Type': 'application/json' }, body: rpc(2, 'tools/call', callArgs(call)) });
      await sleep(200);
      s.close();
      if (Math.random() < 0.5) {
        await sleep(2500);
        await c.close();
      }
    },
    // A legacy SSE client's stream goes while its call runs: its session ends with it.
    'client vanishes mid-stream': async () => {
      const stream = await openStream(port, { path: '/sse' });
      const end = performance.now() + 20000;
      while (stream.events.length === 0 && performance.now() < end) await sleep(10);
      if (stream.events.length === 0) return violate('vanishing SSE client: no endpoint event');
      const post = (body) => request(port, { method: 'POST', path: stream.events[0].data, headers: { 'Content-Type': 'application/json' }, body });
      await post(initialize(1));
      await post(initialized);
      const call = newCall('vanishing-sse', 'soak-slow');
      call.abandoned = true;
      await post(rpc(2, 'tools/call', callArgs(call)));
      await sleep(300);
      stream.close();
    },
    // A client loses its stream after the first answer of a batch and resumes it with
    // Last-Event-ID: the slow call's answer must come on the resumed stream, exactly once.
    'client resumes with Last-Event-ID': async () => {
      const c = new RawStreamable('resuming', port);
      await c.open();
      const call = newCall('resuming', 'soak-slow');
      const batch = `[${rpc(2, 'ping')},${rpc(3, 'tools/call', callArgs(call))}]`;
      const s = await openStream(port, { method: 'POST', headers: { 'Mcp-Session-Id': c.session, 'Content-Type': 'application/json' }, body: batch });
      let end = performance.now() + 20000;
      while (s.events.length === 0 && performance.now() < end) await sleep(5);
      s.close();
      if (s.events.length === 0) return violate('resuming client: no first event');
      // The slow call is answered 2 s on, unless it failed at once: then there is nothing to resume.
      if (s.events.some((e) => e.data.includes('"id":3'))) {
        for (const e of s.events) answerFromEvent(call, e, 3, 2);
        return c.close();
      }
      const first = s.events.at(-1);
      // Until the program has seen the first stream go, the stream counts as still read (409).
      let resumed;
      for (let i = 0; i < 50; i++) {
        resumed = await openStream(port, { headers: { 'Mcp-Session-Id': c.session, 'Last-Event-ID': first.id } });
        if (resumed.status !== 409) break;
        resumed.close();
        await sleep(100);
      }
      if (resumed.status !== 200) {
        resumed.close();
        return violate(`resuming client: GET with Last-Event-ID ${first.id} answered ${resumed.status}`);
      }
      end = performance.now() + callBoundMs;
      while (!resumed.ended() && resumed.events.length === 0 && performance.now() < end) await sleep(10);
      await sleep(50); // a duplicate would follow at once
      resumed.close();
      for (const e of resumed.events) answerFromEvent(call, e, 3, 2);
      if (call.answers === 0) clientFailure(call, new Error('the resumed stream brought no answer'));
      await c.close();
    },
    // A 1.5 MB call (a large message both ways) answered 6 s on, and read slowly.
    'client reads slowly': async () => {
      const c = new RawStreamable('slow-reader', port);
      await c.open();
      const call = newCall('slow-reader', 'soak-late', { payload: bigPayload });
      const s = await openStream(port, { method: 'POST', headers: { 'Mcp-Session-Id': c.session, 'Content-Type': 'application/json' }, body: rpc(2, 'tools/call', callArgs(call)) });
      const end = performance.now() + callBoundMs;
      while (!s.ended() && performance.now() < end) {
        s.pause();
        await sleep(200);
        s.resume();
        await sleep(5);
      }
      s.close();
      for (const e of s.events) answerFromEvent(call, e, 2);
      if (call.answers === 0) clientFailure(call, new Error('the slow stream brought no answer'));
      await c.close();
    },
    // Requests the program must refuse with their status, and stay serving.
    'client sends malformed requests': async () => {
      const cases = [
        [{ method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json' }, body: '{"jsonrpc": "2.0", "id": ' }, 400],
        [{ method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json', 'Mcp-Session-Id': 'no-such-session' }, body: initialize(1) }, 404],
        [{ method: 'POST', path: '/message?sessionid=no-such-session', headers: { 'Content-Type': 'application/json' }, body: initialize(1) }, 404],
      ];
      for (const [req, status] of cases) {
        const r = await request(port, req);
        if (r.status !== status) violate(`malformed request ${req.path ?? '/'}: ${r.status} instead of ${status}`);
      }
      const garbage = await rawExchange(port, Buffer.from('NOT HTTP AT ALL\r\n\r\n'));
      if (statusOf(garbage) !== 400) violate(`a garbage request line: ${garbage.slice(0, 40) || 'no answer'} instead of 400`);
    },
    'client sends oversized requests': async () => {
      // A body over the 64 MiB limit is refused by its length, before it is sent.
      const big = await rawExchange(port, Buffer.from(`POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: ${both}\r\nContent-Type: application/json\r\nContent-Length: ${80 << 20}\r\n\r\n{`), { endAfter: (t) => t.includes('\r\n\r\n') });
      if (statusOf(big) !== 413) violate(`an oversized body: ${big.slice(0, 40) || 'no answer'} instead of 413`);
      const head = await rawExchange(port, Buffer.from(`GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ${'a'.repeat(70 << 10)}\r\n\r\n`), { endAfter: (t) => t.includes('\r\n\r\n') });
      if (statusOf(head) !== 431) violate(`an oversized head: ${head.slice(0, 40) || 'no answer'} instead of 431`);
    },
    // Connections that send their head a byte at a time (a few at once), then get served.
    'clients send their head a byte at a time': async () => {
      const body = initialize(1);
      const bytes = Buffer.from(`POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: ${both}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
      const answers = await Promise.all([0, 1, 2].map(() => rawExchange(port, bytes, { byteMs: 5, timeoutMs: 60000 })));
      for (const a of answers) {
        if (statusOf(a) !== 200) {
          violate(`a head sent a byte at a time: ${a.slice(0, 40) || 'no answer'} instead of 200`);
          continue;
        }
        const session = a.match(/\r\nmcp-session-id: ([^\r]+)\r\n/i)?.[1];
        if (session) await request(port, { method: 'DELETE', headers: { Accept: both, 'Mcp-Session-Id': session } });
      }
    },
    // A stdio client ends its input during a call: the call is finished, then the program ends
    // with status 0.
    'stdio client leaves mid-call': async () => {
      const c = new RawStdio(`short-stdio-${shortStdio.length}`);
      shortStdio.push(c.name);
      await c.open();
      const done = c.call('soak-slow');
      await sleep(300);
      await c.close(callBoundMs);
      await done;
    },
    // A stdio client sends a line that is not JSON during a call: the call is answered, then
    // the session ends and the program with status 0.
    'stdio client sends a line that is not JSON': async () => {
      const c = new RawStdio(`short-stdio-${shortStdio.length}`);
      shortStdio.push(c.name);
      await c.open();
      const done = c.call('soak-slow');
      await sleep(300);
      c.child.stdin.write('{"jsonrpc": "2.0", "id": }\n');
      await c.close(callBoundMs);
      await done;
    },
  };
  return list;
}

// An event of a stream whose one call has id callId; a ping's answer (pingId) is let through.
function answerFromEvent(call, e, callId, pingId) {
  let m;
  try {
    m = JSON.parse(e.data);
  } catch {
    return violate(`${call.client}: an event that is not JSON: ${e.data.slice(0, 200)}`);
  }
  if (m.id === pingId && JSON.stringify(m.result) === '{}') return;
  if (m.id !== callId) return violate(`${call.client}: an answer for another id: ${e.data.slice(0, 200)}`);
  if (m.error) answer(call, undefined, m.error);
  else answer(call, m.result);
}

const bigPayload = 'soak'.repeat(384 << 10); // 1.5 MiB

// ---------------------------------------------------------------------------------------------
// The log: every line whole and stamped "YYYY/MM/DD hh:mm:ss [TAG] ...".

async function checkLog(name) {
  const file = logPath(name);
  if (!existsSync(file)) return violate(`${name}: no log at ${file}`);
  const stamped = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \[[A-Za-z-]+\] /;
  const text = createReadStream(file, { encoding: 'utf8', highWaterMark: 1 << 20 });
  let lines = 0;
  let bad = 0;
  let rest = '';
  for await (const chunk of text) {
    const parts = (rest + chunk).split('\n');
    rest = parts.pop();
    for (const line of parts) {
      lines++;
      if (!stamped.test(line)) {
        if (bad++ < 3) violate(`${name}: log line ${lines} is not whole and stamped: ${line.slice(0, 200)}`);
      }
    }
  }
  if (rest !== '') violate(`${name}: the log ends inside a line: ${rest.slice(0, 200)}`);
  if (bad > 3) violate(`${name}: ${bad} log lines in all are not whole and stamped`);
  return lines;
}

// ---------------------------------------------------------------------------------------------

function quantile(sorted, q) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
const fmtMs = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`);
const mib = (kib) => (kib / 1024).toFixed(1);

// Ends every program the soak started, on any way out.
const children = [];
function endAll() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  killHosts();
}

async function main() {
  const port = await freePort();
  const srv = await startHttp({ port, dir, env: programEnv('http') });
  children.push(srv.child);
  const url = `http://127.0.0.1:${port}`;
  const httpPid = srv.child.pid;

  const clients = [];
  for (let i = 0; i < 10; i++) clients.push(new SdkClient(`sdk-http-${i}`, () => httpClient(url)));
  for (let i = 0; i < 8; i++) clients.push(new SdkClient(`sdk-sse-${i}`, () => httpClient(url, 'sse')));
  const stdioSdk = [0, 1, 2].map((i) => new StdioSdkClient(`sdk-stdio-${i}`));
  clients.push(...stdioSdk);
  for (let i = 0; i < 6; i++) clients.push(new RawStreamable(`raw-http-${i}`, port));
  const rawSse = [0, 1, 2].map((i) => new RawSse(`raw-sse-${i}`, port));
  clients.push(...rawSse);
  const rawStdio = new RawStdio('raw-stdio');
  clients.push(rawStdio);

  for (const c of clients) await c.open();
  // Warm-up: one call from every client (the host is started and connected), then the figures
  // before the load.
  await Promise.all(clients.map((c) => c.call('soak-echo')));
  await sleep(1000);
  const watched = [['http', httpPid], ...[...stdioSdk, rawStdio].map((c) => [c.name, c.pid])];
  const before = new Map(watched.map(([n, pid]) => [n, usage(pid)]));
  const peak = new Map(watched.map(([n]) => [n, { ...before.get(n) }]));
  const sample = () => {
    for (const [n, pid] of watched) {
      const u = usage(pid);
      if (!u) continue;
      const p = peak.get(n);
      p.rss = Math.max(p.rss, u.rss);
      p.fds = Math.max(p.fds, u.fds);
    }
  };
  const sampler = setInterval(sample, 250);

  // The load: every client calls in a loop with short pauses; the faults take turns.
  loadStart = performance.now();
  const loops = clients.map(async (c) => {
    while (running()) {
      await c.call();
      await pause();
    }
  });
  const kinds = makeFaults({ port });
  const names = Object.keys(kinds);
  const faultRuns = [];
  const faultLoop = (async () => {
    let turn = 0;
    let round = [];
    while (running()) {
      // Shuffled rounds: every kind once per round, in a different order each time.
      if (turn % names.length === 0) round = names.slice().sort(() => Math.random() - 0.5);
      const kind = round[turn % names.length];
      turn++;
      countFault(kind);
      faultRuns.push(
        Promise.resolve()
          .then(() => kinds[kind]())
          .catch((e) => violate(`fault "${kind}": ${String(e?.message ?? e).slice(0, 300)}`)),
      );
      await sleep(faultEveryMs);
    }
  })();
  await faultLoop;
  await Promise.all(loops);
  await Promise.all(faultRuns);
  const loadEnd = performance.now();

  // The program still serves, then every client leaves.
  const alive = await request(port, { method: 'POST', headers: { Accept: both, 'Content-Type': 'application/json' }, body: initialize(1), timeoutMs: 30000 }).catch((e) => ({ status: e.message }));
  if (alive.status !== 200) violate(`the HTTP program no longer serves: ${alive.status}`);
  else await request(port, { method: 'DELETE', headers: { Accept: both, 'Mcp-Session-Id': alive.headers['mcp-session-id'] } });
  if (srv.child.exitCode !== null) violate(`the HTTP program ended with ${srv.child.exitCode}`);
  clearInterval(sampler);
  // The stdio programs' figures before their input ends.
  await sleep(settleMs / 2);
  const after = new Map();
  for (const [n, pid] of watched) if (n !== 'http') after.set(n, usage(pid));
  for (const c of clients) {
    try {
      await c.close();
    } catch (e) {
      violate(`${c.name}: closing: ${e.message}`);
    }
  }
  // The HTTP program's figures once the clients' connections have closed and the release of
  // freed large-message memory (5 s after the last) has come.
  const settleEnd = performance.now() + settleMs;
  await sleep(7000);
  let httpAfter = usage(httpPid);
  const within = (n, u) => u && u.rss <= before.get(n).rss + rssMarginMiB * 1024 && u.fds <= before.get(n).fds + fdMargin;
  while (!within('http', httpAfter) && performance.now() < settleEnd) {
    await sleep(500);
    httpAfter = usage(httpPid);
  }
  after.set('http', httpAfter);
  for (const [n] of watched) {
    const b = before.get(n);
    const a = after.get(n);
    if (!a) violate(`${n}: its figures could not be read after the load`);
    else if (!within(n, a)) violate(`${n}: memory or descriptors did not come back: RSS ${mib(b.rss)} -> ${mib(a.rss)} MiB (margin ${rssMarginMiB}), descriptors ${b.fds} -> ${a.fds} (margin ${fdMargin})`);
  }

  // Every call answered once (calls whose client left on purpose excepted).
  const counted = calls.filter((c) => !c.abandoned);
  for (const c of counted) if (c.answers === 0 && c.kind === undefined) violate(`${c.client}: the call with token ${c.token} got no answer`);
  const kindsSeen = new Map();
  for (const c of counted) kindsSeen.set(c.kind ?? 'none', (kindsSeen.get(c.kind ?? 'none') ?? 0) + 1);
  const latencies = counted.filter((c) => c.ms !== undefined).map((c) => c.ms).sort((a, b) => a - b);

  let logLines = 0;
  for (const n of ['http', ...[...stdioSdk, rawStdio].map((c) => c.name)]) logLines += (await checkLog(n)) ?? 0;
  for (const n of shortStdio) logLines += (await checkLog(n)) ?? 0;

  await srv.stop();
  killHosts();

  const list = (m) => [...m].sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v}`).join(', ');
  const bh = before.get('http');
  const ph = peak.get('http');
  const totalFaults = [...faults.values()].reduce((a, b) => a + b, 0);
  console.log(
    `soak: ${minutes} min of load, the last calls done ${Math.round((loadEnd - loadStart - loadMs) / 1000)} s after, ${Math.round((performance.now() - started) / 1000)} s in all; ` +
    `${counted.length} calls (${list(kindsSeen)}); ` +
    `${totalFaults} faults (${list(faults)}); ` +
    `latency p50 ${fmtMs(quantile(latencies, 0.5))}, p99 ${fmtMs(quantile(latencies, 0.99))}, max ${fmtMs(latencies.at(-1) ?? 0)}; ` +
    `http program RSS ${mib(bh.rss)} MiB before, ${mib(ph.rss)} peak, ${mib(httpAfter?.rss ?? 0)} final; descriptors ${bh.fds} before, ${ph.fds} peak, ${httpAfter?.fds} final; ` +
    `${stdioExits.length}/${programs - 1} stdio programs ended with 0; ${transportErrors} stream errors reported by SDK clients; ${logLines} log lines checked; ${violations.length ? `${violations.length} VIOLATIONS` : 'no violations'}`,
  );
  for (const v of violations) console.log(`violation: ${v}`);
  if (process.env.KMCP_SOAK_DETAILS) {
    for (const c of counted.filter((c) => c.ms !== undefined).sort((a, b) => b.ms - a.ms).slice(0, 10)) {
      console.log(`slow: ${fmtMs(c.ms)} ${c.client} ${c.script} ${c.token} ${c.kind} ${c.error ?? ''}`);
    }
    for (const c of counted.filter((c) => c.error && c.kind !== 'submit timeout')) console.log(`error: ${c.client} ${c.token} ${c.error}`);
  }
  if (violations.length === 0 && !process.env.KMCP_SOAK_DETAILS) rmSync(dir, { recursive: true, force: true });
  else console.log(`soak: the programs' logs are in ${dir}`);
  return violations.length === 0 ? 0 : 1;
}

const watchdog = setTimeout(() => {
  console.log(`violation: the soak did not finish within ${Math.round(watchdogMs / 1000)} s; logs in ${dir}`);
  for (const v of violations) console.log(`violation: ${v}`);
  endAll();
  process.exit(1);
}, watchdogMs);
watchdog.unref();

main().then(
  (code) => {
    clearTimeout(watchdog);
    process.exit(code);
  },
  (e) => {
    console.log(`violation: the soak failed: ${e?.stack ?? e}`);
    for (const v of violations) console.log(`violation: ${v}`);
    console.log(`soak: the programs' logs are in ${dir}`);
    endAll();
    process.exit(1);
  },
);

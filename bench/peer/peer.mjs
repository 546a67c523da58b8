// The comparison peer: the same five tools written the way a user of the official MCP TypeScript
// SDK would write them, forwarding to the host application over the same pipe and frames
// (4-byte big-endian length, then a JSON body; a Unix socket "<TMPDIR>/Kestrion Zirezud.sock").
//
//   node peer.mjs --stdio
//   node peer.mjs --http --port=N      streamable HTTP on 127.0.0.1:N, one server per session
//
// It is given every advantage the SDK allows: plain node:http instead of a framework, no
// logging, and the host connection opened once and kept. Its stdin limit is raised to take
// 10 MB params.
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const RESPONSE_TIMEOUT_MS = 30_000;
const TASK_TIMEOUT_MS = 300_000;

// ---- the host pipe ----

class HostClient {
  constructor() {
    this.socket = null;
    this.connecting = null;
    this.nextId = 0;
    this.pending = new Map(); // request id -> { resolve, reject, timer }
    this.tasks = new Map(); // task id -> { resolve, reject, timer }
    this.buffer = Buffer.alloc(0);
  }

  socketPath() {
    return path.join(process.env.TMPDIR || '/tmp', 'Kestrion Zirezud.sock');
  }

  connect() {
    if (this.socket) return Promise.resolve();
    if (this.connecting) return this.connecting;
    this.connecting = new Promise((resolve, reject) => {
      const s = net.connect(this.socketPath());
      s.once('connect', () => {
        this.socket = s;
        this.connecting = null;
        resolve();
      });
      s.once('error', (e) => {
        this.connecting = null;
        reject(e);
      });
      s.on('data', (d) => this.onData(d));
      s.on('close', () => {
        this.socket = null;
        for (const p of [...this.pending.values(), ...this.tasks.values()]) p.reject(new Error('connection closed'));
        this.pending.clear();
        this.tasks.clear();
      });
    });
    return this.connecting;
  }

  onData(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (this.buffer.length >= 4) {
      const n = this.buffer.readUInt32BE(0);
      if (this.buffer.length < 4 + n) break;
      const body = this.buffer.subarray(4, 4 + n).toString('utf8');
      this.buffer = this.buffer.subarray(4 + n);
      let msg;
      try {
        msg = JSON.parse(body);
      } catch {
        continue;
      }
      if (msg.method === 'tasks.completed') {
        const t = this.tasks.get(msg.params?.id);
        if (t) {
          this.tasks.delete(msg.params.id);
          clearTimeout(t.timer);
          t.resolve(msg.params);
        }
      } else if (msg.id !== undefined) {
        const p = this.pending.get(msg.id);
        if (p) {
          this.pending.delete(msg.id);
          clearTimeout(p.timer);
          if (msg.error) p.reject(new Error(`JSON-RPC error: ${msg.error.message} (code ${msg.error.code})`));
          else p.resolve(msg.result);
        }
      }
    }
  }

  send(obj) {
    const body = Buffer.from(JSON.stringify(obj), 'utf8');
    const header = Buffer.alloc(4);
    header.writeUInt32BE(body.length, 0);
    this.socket.write(Buffer.concat([header, body]));
  }

  async call(method, params) {
    await this.connect();
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`timeout waiting for response to ${method}`));
      }, RESPONSE_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      this.send({ jsonrpc: '2.0', id, method, params });
    });
  }

  async executeTask(id, name, type, input) {
    await this.connect();
    const done = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.tasks.delete(id);
        reject(new Error(`timeout waiting for task ${id} to complete`));
      }, TASK_TIMEOUT_MS);
      this.tasks.set(id, { resolve, reject, timer });
    });
    try {
      await this.call('tasks.submit', { id, name, type, input, source: 'mcp' });
    } catch (e) {
      const t = this.tasks.get(id);
      if (t) {
        clearTimeout(t.timer);
        this.tasks.delete(id);
      }
      throw new Error(`failed to submit task: ${e.message}`);
    }
    return done;
  }
}

const host = new HostClient();
const instanceId = String(Date.now());
const text = (t, isError = false) => ({ content: [{ type: 'text', text: t }], ...(isError ? { isError: true } : {}) });
let lastTask = 0; // task ids stay unique across sessions
const failure = (message) => text(JSON.stringify({ error: message }), true);

// ---- the tools ----

function newServer() {
  const server = new McpServer({ name: 'kestrion-mcp-peer', version: '1.0.0' }, { capabilities: { logging: {} } });

  server.registerTool(
    'install_script',
    {
      description: 'Install a new script. Returns the script name and its input schema so you can run it immediately.',
      inputSchema: {
        content: z.string().describe('The JavaScript/TypeScript content of the script.'),
        settings: z.record(z.string(), z.any()).optional(),
        settingsSchema: z.record(z.string(), z.any()).optional(),
      },
    },
    async ({ content, settings, settingsSchema }) => {
      if (!content) return failure('content parameter is required and must be a string');
      const input = { content };
      if (settings) input.settings = settings;
      if (settingsSchema) input.settingsSchema = settingsSchema;
      try {
        const done = await host.executeTask(`install-script-${instanceId}-${Date.now()}`, 'install-script', 'system', input);
        if (done.error) return failure(`failed to install script: ${done.error}`);
        const out = { success: true, message: 'Script installed successfully. You can now run it using run_script.' };
        if (done.output?.scriptName) out.scriptName = done.output.scriptName;
        if (done.output?.inputSchema) out.inputSchema = done.output.inputSchema;
        server.sendToolListChanged();
        return text(JSON.stringify(out));
      } catch (e) {
        return failure(`failed to install script: ${e.message}`);
      }
    },
  );

  server.registerTool(
    'uninstall_script',
    { description: 'Uninstall an existing script by name', inputSchema: { name: z.string() } },
    async () => failure('uninstall via UDS not yet implemented'),
  );

  server.registerTool(
    'list_scripts',
    { description: 'List all installed scripts with their descriptions. Use this to discover available functionality.' },
    async () => {
      try {
        const r = await host.call('scripts.list', { sortBy: 'createdAt', desc: true });
        const list = (r?.scripts ?? []).map((s) => ({ name: s.name, description: s.description }));
        return text(JSON.stringify({ scripts: list.length ? list : null }));
      } catch (e) {
        return failure(e.message);
      }
    },
  );

  server.registerTool(
    'get_script_info',
    {
      description: 'Get detailed information about a script, including its input parameters schema.',
      inputSchema: { name: z.string() },
    },
    async ({ name }) => {
      try {
        return text(JSON.stringify(await host.call('scripts.getInfo', { name })));
      } catch (e) {
        return failure(e.message);
      }
    },
  );

  server.registerTool(
    'run_script',
    {
      description:
        'Run an installed script by name with parameters. Use list_scripts to find names and get_script_info to find required parameters.',
      inputSchema: { name: z.string(), params: z.record(z.string(), z.any()).optional() },
    },
    async ({ name, params }) => {
      if (!name) return failure('name parameter is required and must be a string');
      // Microseconds stay exact in a double; two calls in one microsecond get distinct ids.
      let now = Date.now() * 1000;
      if (now <= lastTask) now = lastTask + 1;
      lastTask = now;
      try {
        const done = await host.executeTask(`mcp-${instanceId}-${name}-${now}`, name, '', params ?? {});
        if (done.error) return failure(done.error);
        return text(done.output === undefined ? 'null' : JSON.stringify(done.output));
      } catch (e) {
        return failure(e.message);
      }
    },
  );
  return server;
}

// ---- transports ----

const args = process.argv.slice(2);
if (args.includes('--stdio')) {
    // The SDK refuses stdin messages over 10 MiB by default; raised like our own limit allows.
  await newServer().connect(new StdioServerTransport(process.stdin, process.stdout, { maxBufferSize: 256 * 1024 * 1024 }));
} else {
  const portArg = args.find((a) => a.startsWith('--port='));
  const port = portArg ? Number(portArg.slice(7)) : 0;
  const transports = new Map();
  const httpServer = http.createServer(async (req, res) => {
    try {
      const sid = req.headers['mcp-session-id'];
      let transport = sid ? transports.get(sid) : undefined;
      if (sid && !transport) {
        res.writeHead(404).end('session not found');
        return;
      }
      if (!transport) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => transports.set(id, transport),
        });
        transport.onclose = () => {
          if (transport.sessionId) transports.delete(transport.sessionId);
        };
        await newServer().connect(transport);
      }
      await transport.handleRequest(req, res);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  });
  httpServer.keepAliveTimeout = 60_000;
  httpServer.listen(port, '127.0.0.1', () => {
    process.stdout.write(`listening ${httpServer.address().port}\n`);
  });
}

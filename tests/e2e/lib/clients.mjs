// Initialised clients of the official MCP SDK on the program's transports, and the text of a
// tool result.
import assert from 'node:assert/strict';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

import { command, isWindows, logOf } from './program.mjs';

async function connect(transport) {
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// A client on the program's streamable HTTP route at url ('/' or '/mcp'), or with kind 'sse' on
// the legacy SSE route url/sse; headers go with every request it sends.
export function httpClient(url, kind = 'streamable', { headers } = {}) {
  const opts = headers ? { requestInit: { headers } } : undefined;
  return connect(kind === 'sse' ? new SSEClientTransport(new URL(`${url}/sse`), opts) : new StreamableHTTPClientTransport(new URL(url), opts));
}

// The end of the program's log in a privateEnv profile.
function logTail(env) {
  if (!env.APPDATA) return '';
  const appdata = isWindows ? env.APPDATA.replace(/^Z:/, '').replaceAll('\\', '/') : env.APPDATA;
  return logOf(path.dirname(appdata)).split('\n').slice(-40).join('\n');
}

// A client that starts the program in stdio mode with env. Should the program's output end
// before the test closes the client, what fails after that says how the program ended, what it
// wrote to stderr, what the client rejected of its output, and the end of its log.
export async function stdioClient(env) {
  const { cmd, args } = command('kestrion-mcp', ['--stdio'], env);
  const transport = new StdioClientTransport({ command: cmd, args, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const rejected = [];
  transport.onerror = (e) => rejected.push(String(e?.message ?? e).slice(0, 2000));
  let closing = false;
  let ended = 'still running';
  const explain = (e) => {
    if (closing || !(e instanceof McpError) || e.code !== ErrorCode.ConnectionClosed) return e;
    e.message += `\nthe program: ${ended}; its stderr: ${JSON.stringify(stderr)}; ` +
      `the client rejected: ${JSON.stringify(rejected)}; the end of its log:\n${logTail(env)}`;
    return e;
  };
  const connected = connect(transport);
  // The transport keeps its process to itself (started by now); only its exit status is read.
  transport._process?.once('exit', (code, signal) => (ended = `ended with status ${code}, signal ${signal}`));
  let client;
  try {
    client = await connected;
  } catch (e) {
    throw explain(e);
  }
  return new Proxy(client, {
    get(target, key) {
      const v = Reflect.get(target, key);
      if (typeof v !== 'function') return v;
      return (...a) => {
        if (key === 'close') closing = true;
        const r = v.apply(target, a);
        return r instanceof Promise ? r.catch((e) => { throw explain(e); }) : r;
      };
    },
  });
}

// The one text of a tool result.
export function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Initialised clients of the official MCP SDK on the program's transports, and the text of a
// tool result.
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { command } from './program.mjs';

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

// A client that starts the program in stdio mode with env.
export function stdioClient(env) {
  const { cmd, args } = command('kestrion-mcp', ['--stdio'], env);
  return connect(new StdioClientTransport({ command: cmd, args, env, stderr: 'pipe' }));
}

// The one text of a tool result.
export function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Stdio mode with real clients: the official SDK client over the program's standard streams,
// and raw input for the wire format (batches, white space, end of input, garbage).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { getDisplayName } from '@modelcontextprotocol/sdk/shared/metadataUtils.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { stdioClient, textOf as oneText } from './lib/clients.mjs';
import { withHost as startHostAround, hasFakeHost, hostEnv } from './lib/host.mjs';
import { logOf, privateEnv, run, tempDir } from './lib/program.mjs';
import { initialized, rpc } from './lib/streams.mjs';

const TIMEOUT = { timeout: 60000 };

// The one text of a tool result, which carries no structured content.
function textOf(result) {
  const text = oneText(result);
  assert.equal(result.structuredContent, undefined);
  return text;
}

const nameOnly = (description) => ({
  type: 'object',
  required: ['name'],
  properties: { name: { type: 'string', description } },
  additionalProperties: { not: {} },
});

test('the SDK client initialises, lists the five tools and gets the handlers\' own answers', TIMEOUT, async () => {
  const dir = tempDir();
  const client = await stdioClient(privateEnv(dir));
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'kestrion-mcp', version: '1.0.4-beta' });
    assert.deepEqual(client.getServerCapabilities(), {
      completions: {},
      logging: {},
      prompts: { listChanged: true },
      resources: { listChanged: true },
      tools: { listChanged: true },
    });
    assert.equal(client.getInstructions(), undefined);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
      ['get_script_info', 'install_script', 'list_scripts', 'run_script', 'uninstall_script']);
    for (const t of tools) assert.deepEqual(Object.keys(t).sort(), ['annotations', 'description', 'inputSchema', 'name', 'title']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.get_script_info.description,
      'Get detailed information about a script, including its input parameters schema.');
    assert.deepEqual(byName.get_script_info.inputSchema, nameOnly('The name of the script to get info for'));
    assert.equal(byName.uninstall_script.description, 'Uninstall an existing script by name');
    assert.deepEqual(byName.uninstall_script.inputSchema, nameOnly('The name of the script to uninstall'));
    assert.equal(byName.list_scripts.description,
      'List all installed scripts with their descriptions. Use this to discover available functionality.');
    assert.deepEqual(byName.list_scripts.inputSchema, { type: 'object', additionalProperties: {} });
    assert.equal(byName.run_script.description,
      'Run an installed script by name with parameters. Use list_scripts to find names and get_script_info to find required parameters.');
    assert.deepEqual(byName.run_script.inputSchema, {
      type: 'object',
      required: ['name'],
      properties: {
        name: { type: 'string', description: 'The name of the script to run' },
        params: { type: 'object', additionalProperties: {}, description: 'The parameters to pass to the script (optional)' },
      },
      additionalProperties: { not: {} },
    });
    const install = byName.install_script;
    assert.equal(install.description,
      'Install a new script. Returns the script name and its input schema so you can run it immediately.');
    assert.deepEqual(install.inputSchema.required, ['content']);
    assert.deepEqual(install.inputSchema.additionalProperties, { not: {} });
    const content = install.inputSchema.properties.content;
    assert.equal(content.type, 'string');
    assert.match(content.description, /^The JavaScript\/TypeScript content of the script\. Provide one complete script/);
    assert.match(content.description, /\r\n## Basic Structure\r\n/);
    assert.ok(content.description.endsWith('\r\n'));
    assert.deepEqual(install.inputSchema.properties.settings, {
      type: 'object',
      additionalProperties: {},
      description: 'Optional settings object for the script. These are encrypted and stored with the script metadata.',
    });
    assert.deepEqual(install.inputSchema.properties.settingsSchema, { type: 'object', additionalProperties: {} });

    const failures = [
      ['install_script', {}, '{"error": "content parameter is required and must be a string"}'],
      ['uninstall_script', {}, '{"error": "name parameter is required and must be a string"}'],
      ['uninstall_script', { name: 'anything' }, '{"error": "uninstall via UDS not yet implemented"}'],
      ['run_script', { params: { a: 1 } }, '{"error": "name parameter is required and must be a string"}'],
    ];
    for (const [name, args, text] of failures) {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, true, name);
      assert.equal(textOf(r), text);
    }

    await assert.rejects(client.callTool({ name: 'run_script', arguments: { name: 'x', extra: 1 } }),
      (e) => e.code === -32602 && /unmarshaling: .*extra/.test(e.message));
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => e.code === -32602);
  } finally {
    await client.close();
  }
  const log = logOf(dir);
  assert.match(log, /\[MCP\] Starting MCP server\.\.\.\n.*\[MCP\] UDS client created \(connection will be established when tools are used\)\n.*\[MCP\] Instance ID: \d{19}\n.*\[MCP\] MCP server initialized, starting\.\.\.\n.*\[MCP\] Starting MCP server in stdio mode\n/);
});

test('the SDK client sees each tool\'s title and every hint about what calling it does', TIMEOUT, async () => {
  const client = await stdioClient(privateEnv(tempDir()));
  try {
    const { tools } = await client.listTools();
    const hints = (readOnlyHint, destructiveHint, idempotentHint, openWorldHint) =>
      ({ readOnlyHint, destructiveHint, idempotentHint, openWorldHint });
    const expected = {
      get_script_info: ['Get Script Info', hints(true, false, true, false)],
      install_script: ['Install Script', hints(false, false, false, false)],
      list_scripts: ['List Scripts', hints(true, false, true, false)],
      run_script: ['Run Script', hints(false, true, false, true)],
      uninstall_script: ['Uninstall Script', hints(false, true, true, false)],
    };
    assert.deepEqual(tools.map((t) => t.name), Object.keys(expected));
    for (const t of tools) {
      const [title, flags] = expected[t.name];
      assert.equal(t.title, title, t.name);
      assert.deepEqual(t.annotations, { title, ...flags }, t.name);
      assert.equal(getDisplayName(t), title);
      // A client reading only annotations.title (protocol 2025-03-26) shows the same name.
      assert.equal(getDisplayName({ name: t.name, annotations: t.annotations }), title);
    }
  } finally {
    await client.close();
  }
});

// Raw exchanges: what the program writes for exactly this input, then its exit status.
async function exchange(input) {
  const dir = tempDir();
  const r = await run('kestrion-mcp', ['--stdio'], { env: privateEnv(dir), input, timeoutMs: 30000 });
  assert.equal(r.code, 0);
  return r.stdout;
}

const init = (id, version = '2024-11-05') =>
  rpc(id, 'initialize', { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } });
const ping = (id) => rpc(id, 'ping');

test('standard input closed at once: no output, status 0', TIMEOUT, async () => {
  assert.equal(await exchange(''), '');
});

test('values with any white space between them; a batch is answered by one array on one line', TIMEOUT, async () => {
  const out = await exchange(`${init(1)}  ${ping(2)}\n\n\t${ping('three')}[${ping(4)},${initialized},${rpc(5, 'tools/list')}]`);
  const lines = out.split('\n');
  assert.equal(lines.pop(), '');
  assert.equal(lines.length, 4);
  const [first, second, third, batch] = lines.map((l) => JSON.parse(l));
  assert.equal(first.result.protocolVersion, '2024-11-05');
  assert.deepEqual(second, { jsonrpc: '2.0', id: 2, result: {} });
  assert.deepEqual(third, { jsonrpc: '2.0', id: 'three', result: {} });
  assert.ok(Array.isArray(batch));
  assert.deepEqual(batch.map((m) => m.id), [4, 5]);
  assert.equal(batch[1].result.tools.length, 5);
});

test('methods before initialize are refused; other protocol versions get 2025-03-26', TIMEOUT, async () => {
  const out = await exchange(`${rpc(1, 'tools/list')}\n${init(2, '1999-01-01')}\n`);
  const [refused, answered] = out.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(refused.error.message, 'method "tools/list" is invalid during session initialization');
  assert.equal(answered.result.protocolVersion, '2025-03-26');
});

test('a line that is not JSON ends the session after answering what came before, status 0', TIMEOUT, async () => {
  const out = await exchange(`${init(1)}\n${ping(2)}\nthis is not json\n${ping(3)}\n`);
  const ids = out.trim().split('\n').map((l) => JSON.parse(l).id);
  assert.deepEqual(ids, [1, 2]);
});

test('a call sent just before the end of input is still answered', TIMEOUT, async () => {
  const call = rpc(2, 'tools/call', { name: 'run_script', arguments: {} });
  const out = await exchange(`${init(1)}\n${call}`);
  const reply = JSON.parse(out.trim().split('\n')[1]);
  assert.deepEqual(reply.result, {
    content: [{ type: 'text', text: '{"error": "name parameter is required and must be a string"}' }],
    isError: true,
  });
});

test('arguments nested as deep as the reader allows are decoded and answered', TIMEOUT, async () => {
  // The message, params, arguments and params objects take four of the 10000 levels.
  const depth = 10000 - 4;
  const deep = '['.repeat(depth) + ']'.repeat(depth);
  const call = `{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_script","arguments":{"params":{"deep":${deep}}}}}`;
  const out = await exchange(`${init(1)}\n${call}\n`);
  const reply = JSON.parse(out.trim().split('\n')[1]);
  assert.equal(reply.result.content[0].text, '{"error": "name parameter is required and must be a string"}');
});

// The bridge paths against the fake host application.
const hostTest = { ...TIMEOUT, skip: !hasFakeHost };

// Starts the fake host with `config` in a private folder, then runs fn(env, dir).
async function withHost(config, fn) {
  const dir = tempDir();
  const env = hostEnv(dir);
  await startHostAround(dir, env, config, () => fn(env, dir));
}

test('tools reach the host application through the bridge', hostTest, () => withHost({ demo: true }, async (env, dir) => {
  const client = await stdioClient(env);
  try {
    const notices = [];
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => notices.push('tools/list_changed'));

    const list = JSON.parse(textOf(await client.callTool({ name: 'list_scripts', arguments: { ignored: true } })));
    assert.ok(list.scripts.length >= 1);
    for (const s of list.scripts) assert.deepEqual(Object.keys(s), ['name', 'description']);

    const info = await client.callTool({ name: 'get_script_info', arguments: { name: 'hello-world' } });
    assert.equal(info.isError, undefined);
    assert.equal(JSON.parse(textOf(info)).name, 'hello-world');

    const missing = await client.callTool({ name: 'get_script_info', arguments: { name: 'nope' } });
    assert.equal(missing.isError, true);
    assert.match(textOf(missing), /^\{"error": ".*nope.*"\}$/);

    const ran = await client.callTool({ name: 'run_script', arguments: { name: 'hello-world', params: { name: '<Ada>' } } });
    assert.equal(ran.isError, undefined);
    const text = textOf(ran);
    assert.ok(!text.includes('<'), 'HTML characters travel escaped');
    assert.equal(JSON.parse(text).message, 'Hello, <Ada>!');

    const installed = await client.callTool({ name: 'install_script', arguments: { content: '// @name fresh-one\n// @description New\n', settings: {} } });
    assert.equal(installed.isError, undefined);
    const out = JSON.parse(textOf(installed));
    assert.equal(out.success, true);
    assert.equal(out.message, 'Script installed successfully. You can now run it using run_script.');
    assert.equal(out.scriptName, 'fresh-one');
    // The tools are the same five after an install: the install says so in the log only. One
    // pipe carries everything in order, so a notice would have come before the next answer.
    assert.equal((await client.listTools()).tools.length, 5);
    assert.deepEqual(notices, []);
  } finally {
    await client.close();
  }
  const log = logOf(dir);
  assert.match(log, /\[MCP\] Executing script: hello-world with arguments: map\[name:<Ada>\]\n/);
  assert.match(log, /\[MCP\] Submitting task: mcp-\d{19}-hello-world-\d+ via UDS client\n/);
  assert.match(log, /\[MCP\] Returning result: \{/);
  assert.match(log, /\[MCP\] Installing script via UDS \(content length: \d+, has settings: true, has settingsSchema: false\)\n/);
  assert.match(log, /\[MCP\] Sending tools\/list_changed notification to session\n.*\[MCP\] Tools list changed notification sent to 1 session\(s\)\n.*\[MCP\] Sent tools\/list_changed notification to all clients\n/);
}));

test('an empty catalogue lists null; a host error becomes the error text', hostTest, () => withHost({
  methods: {
    'scripts.list': { result: { scripts: [] } },
    'scripts.getInfo': { error: { code: -32000, message: 'no such script' } },
  },
}, async (env, dir) => {
  const client = await stdioClient(env);
  try {
    const list = await client.callTool({ name: 'list_scripts', arguments: {} });
    assert.equal(list.isError, undefined);
    assert.equal(textOf(list), '{"scripts":null}');

    const info = await client.callTool({ name: 'get_script_info', arguments: { name: '' } });
    assert.equal(info.isError, true);
    assert.equal(textOf(info), '{"error": "JSON-RPC error: no such script (code -32000)"}');
  } finally {
    await client.close();
  }
}));

test('error texts stay JSON when the message holds a Windows path, quotes or a line break', hostTest, () => withHost({
  methods: {
    'scripts.getInfo': { error: { code: -32000, message: 'cannot read "weather" at C:\\Users\\Ada\\My Scripts\\weather.js' } },
    'tasks.submit': { result: {}, complete: { status: 'failed', error: 'script "weather" failed:\n\tat C:\\scripts\\weather.js:3' } },
  },
}, async (env) => {
  const client = await stdioClient(env);
  try {
    const info = await client.callTool({ name: 'get_script_info', arguments: { name: 'weather' } });
    assert.equal(info.isError, true);
    assert.equal(textOf(info),
      '{"error": "JSON-RPC error: cannot read \\"weather\\" at C:\\\\Users\\\\Ada\\\\My Scripts\\\\weather.js (code -32000)"}');
    assert.deepEqual(JSON.parse(textOf(info)),
      { error: 'JSON-RPC error: cannot read "weather" at C:\\Users\\Ada\\My Scripts\\weather.js (code -32000)' });

    const ran = await client.callTool({ name: 'run_script', arguments: { name: 'weather' } });
    assert.equal(ran.isError, true);
    assert.equal(textOf(ran), '{"error": "script \\"weather\\" failed:\\n\\tat C:\\\\scripts\\\\weather.js:3"}');
    assert.deepEqual(JSON.parse(textOf(ran)), { error: 'script "weather" failed:\n\tat C:\\scripts\\weather.js:3' });
  } finally {
    await client.close();
  }
}));

for (const [what, completion, expected] of [
  ['no output answers null', { status: 'completed' }, { text: 'null', isError: undefined, line: /\[MCP\] Returning result: null\n/ }],
  ['an error answers its message', { status: 'failed', error: 'it broke' },
    { text: '{"error": "it broke"}', isError: true, line: /Task completed successfully: mcp-\S+\n.*\[MCP\] Task returned error: it broke\n/ }],
]) {
  test(`a task that completes with ${what}`, hostTest, () => withHost({
    methods: { 'tasks.submit': { result: { accepted: true }, complete: completion } },
  }, async (env, dir) => {
    const client = await stdioClient(env);
    try {
      const r = await client.callTool({ name: 'run_script', arguments: { name: 'quiet' } });
      assert.equal(r.isError, expected.isError);
      assert.equal(textOf(r), expected.text);
    } finally {
      await client.close();
    }
    const log = logOf(dir);
    assert.match(log, /\[MCP\] Executing script: quiet with arguments: map\[\]\n/);
    assert.match(log, expected.line);
  }));
}

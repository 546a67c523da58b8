// Checks an unpacked MCP Bundle of kestrion-mcp (used by scripts/package --check): the manifest
// against the bundle tool's current schema and the program's own tools, the bundle's icon, the
// version resource and icon of the .exe, and a stdio session with the .exe started as a host
// starts it from the manifest, under Wine.
//   node scripts/check-bundle.mjs UNPACKED_DIR VERSION
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { getMcpConfigForManifest } from '@anthropic-ai/mcpb';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [dir, version] = process.argv.slice(2);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const wineRun = path.join(root, 'scripts', 'wine-run');
const toWindowsPath = (p) => 'Z:' + path.resolve(p).replaceAll('/', '\\');

const manifest = JSON.parse(readFileSync(path.join(dir, 'manifest.json'), 'utf8'));

// The manifest version that the pinned tool publishes as its latest schema (later versions are
// marked experimental there): a tool upgrade that moves it shows up here.
const latest = JSON.parse(readFileSync(
  path.join(root, 'node_modules', '@anthropic-ai', 'mcpb', 'schemas', 'mcpb-manifest-latest.schema.json'), 'utf8'));
assert.equal(manifest.manifest_version, latest.properties.manifest_version.const, 'manifest_version');
assert.equal(manifest.version, version, 'manifest version');
assert.equal(manifest.server.type, 'binary');
assert.deepEqual(manifest.compatibility.platforms, ['win32']);
assert.equal(manifest.user_config, undefined, 'the bundle needs no user configuration');

// The version resource, as Explorer's properties read it.
const exe = path.join(dir, manifest.server.entry_point);
const info = parseVersionInfo(execFileSync('wrestool', ['-x', '--raw', '--type=16', exe]));
const [major, minor, patch] = version.split(/[.-]/).map(Number);
assert.deepEqual(info.fileVersion, [major, minor, patch, 0], 'fixed file version');
assert.deepEqual(info.productVersion, [major, minor, patch, 0], 'fixed product version');
for (const [key, want] of Object.entries({
  FileVersion: version,
  ProductVersion: version,
  ProductName: 'kestrion-mcp',
  OriginalFilename: 'kestrion-mcp.exe',
  FileDescription: manifest.description,
})) {
  assert.equal(info.strings[key], want, key);
}
assert.match(info.strings.LegalCopyright, /^Copyright \(c\) \d{4} /);

// The icons: the bundle's PNG, as hosts list the extension, and the .exe's, as Explorer shows
// it: the images of cmake/icon/kestrion-mcp.ico, each size of them.
assert.equal(manifest.icon, 'icon.png', 'manifest icon');
const png = readFileSync(path.join(dir, manifest.icon));
assert.ok(png.subarray(0, 8).equals(Buffer.from('\x89PNG\r\n\x1a\n', 'latin1')), 'icon.png is a PNG');
const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
assert.ok(width === height && width >= 256, `icon.png is ${width}x${height}`);
const exeIcons = parseIco(execFileSync('wrestool', ['-x', '--type=14', exe]));
assert.deepEqual(exeIcons.map((i) => i.size), [16, 32, 48, 256], 'icon sizes in the .exe');
assert.deepEqual(exeIcons, parseIco(readFileSync(path.join(root, 'cmake', 'icon', 'kestrion-mcp.ico'))),
  'the .exe carries cmake/icon/kestrion-mcp.ico');

// A host's start: command and arguments from the manifest, with the bundle's folder put in.
const config = await getMcpConfigForManifest({
  manifest,
  extensionPath: toWindowsPath(dir),
  systemDirs: {},
  userConfig: {},
  pathSeparator: '\\',
});
const dataDir = mkdtempSync(path.join(tmpdir(), 'kmcp-bundle-'));
const transport = new StdioClientTransport({
  command: wineRun,
  args: [config.command, ...(config.args ?? [])],
  // The log goes to a private folder, not the Wine profile's.
  env: { ...process.env, WINEDEBUG: '-all', USER_DATA_DIR: toWindowsPath(dataDir) },
  stderr: 'inherit',
});
const client = new Client({ name: 'bundle-check', version: '1.0.0' });
try {
  await client.connect(transport);
  assert.equal(client.getServerVersion().version, version, 'server version');
  const { tools } = await client.listTools();
  // The manifest lists each tool with its description's first sentence.
  const firstSentence = (text) => text.match(/^.*?\.(?= |$)/)?.[0] ?? text;
  assert.deepEqual(
    Object.fromEntries(manifest.tools.map((t) => [t.name, t.description])),
    Object.fromEntries(tools.map((t) => [t.name, firstSentence(t.description)])),
    'manifest tools against tools/list');
} finally {
  await client.close();
  rmSync(dataDir, { recursive: true, force: true });
}
console.log(`bundle check: manifest ${manifest.manifest_version} valid for ${manifest.tools.length} tools; ` +
  `version resource ${info.strings.FileVersion}; icon ${width} px, in the .exe ` +
  `${exeIcons.map((i) => i.size).join(', ')} px; ` +
  'the .exe served tools/list under Wine as started from the manifest');

// An .ico: a directory of images, each a size (0 meaning 256) and its bytes.
function parseIco(buf) {
  assert.deepEqual([buf.readUInt16LE(0), buf.readUInt16LE(2)], [0, 1], 'icon file header');
  return Array.from({ length: buf.readUInt16LE(4) }, (_, i) => {
    const at = 6 + 16 * i;
    const [w, h] = [buf[at] || 256, buf[at + 1] || 256];
    assert.equal(w, h, 'square icon');
    const data = buf.subarray(buf.readUInt32LE(at + 12), buf.readUInt32LE(at + 12) + buf.readUInt32LE(at + 8));
    return { size: w, data: data.toString('base64') };
  });
}

// VS_VERSIONINFO: nodes of length, value length, type, UTF-16 key and value, 32-bit aligned.
function parseVersionInfo(buf) {
  const align = (n) => (n + 3) & ~3;
  const readKey = (at) => {
    let end = at;
    while (buf.readUInt16LE(end) !== 0) end += 2;
    return { key: buf.toString('utf16le', at, end), next: end + 2 };
  };
  const node = (at) => {
    const length = buf.readUInt16LE(at);
    const valueLength = buf.readUInt16LE(at + 2);
    const isText = buf.readUInt16LE(at + 4) === 1;
    const { key, next } = readKey(at + 6);
    const valueAt = align(next);
    const valueBytes = isText ? valueLength * 2 : valueLength;
    const value = isText
      ? buf.toString('utf16le', valueAt, valueAt + valueBytes).replace(/\0+$/, '')
      : buf.subarray(valueAt, valueAt + valueBytes);
    const children = [];
    for (let c = align(valueAt + valueBytes); c < at + length; ) {
      const child = node(c);
      children.push(child);
      c = align(c + child.length);
    }
    return { key, value, children, length };
  };
  const top = node(0);
  assert.equal(top.key, 'VS_VERSION_INFO');
  assert.equal(top.value.readUInt32LE(0), 0xfeef04bd, 'VS_FIXEDFILEINFO signature');
  const pair = (offset) => {
    const ms = top.value.readUInt32LE(offset);
    const ls = top.value.readUInt32LE(offset + 4);
    return [ms >>> 16, ms & 0xffff, ls >>> 16, ls & 0xffff];
  };
  const strings = {};
  for (const table of top.children.find((c) => c.key === 'StringFileInfo')?.children ?? [])
    for (const entry of table.children) strings[entry.key] = entry.value;
  return { fileVersion: pair(8), productVersion: pair(16), strings };
}

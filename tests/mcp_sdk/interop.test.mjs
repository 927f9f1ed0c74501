// Drives `tarnwick -mode mcp` with the official MCP TypeScript SDK client over stdio: a
// client nobody on this project wrote, with strict response schemas.
//
// Run: TARNWICK_BINARY=/path/to/tarnwick node --test interop.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const binary = process.env.TARNWICK_BINARY;
assert.ok(binary, 'TARNWICK_BINARY must name the tarnwick binary');

const withArgs = {
  type: 'object',
  properties: {
    args: { type: 'array', items: { type: 'string' }, description: '自定义命令参数' },
  },
  required: ['args'],
};
const withoutArgs = { type: 'object', properties: {} };

let client;
let stderr = '';

before(async () => {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['-mode', 'mcp'],
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  client = new Client({ name: 'tarnwick-interop', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
});

test('initialize announces the server and the tools capability', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tarnwick', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test('ping is answered', async () => {
  assert.deepEqual(await client.ping(), {});
});

// The SDK asks for its newest version, which the server speaks, so the tools carry their
// annotations and titles.
const titles = { sys_disk: 'Disk usage', ls_all: 'List files', ping: 'Ping a host' };

test('tools/list offers the three aliases with their schemas, titles and annotations', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(Object.keys(byName).sort(), ['ls_all', 'ping', 'sys_disk']);
  assert.equal(tools.length, 3);
  for (const [name, schema] of [
    ['sys_disk', withoutArgs],
    ['ls_all', withoutArgs],
    ['ping', withArgs],
  ]) {
    assert.deepEqual(byName[name], {
      name,
      title: titles[name],
      description: `执行安全命令:${name}`,
      inputSchema: schema,
      annotations: {
        readOnlyHint: true,
        destructiveHint: false,
        idempotentHint: true,
        openWorldHint: name === 'ping',
      },
    });
  }
});

for (const name of ['sys_disk', 'ls_all']) {
  test(`tools/call runs ${name}`, async () => {
    const result = await client.callTool({ name });
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.notEqual(result.content[0].text, '');
    assert.ok(result.content[0].text.endsWith('\n'));
    assert.ok(!result.content[0].text.includes('[ERROR] Command failed'));
  });
}

test('tools/call runs ping against the loopback address', async () => {
  const result = await client.callTool({ name: 'ping', arguments: { args: ['127.0.0.1'] } });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.match(result.content[0].text, /127\.0\.0\.1/);
  assert.equal(result.isError, false, result.content[0].text);
});

const refusals = [
  ['an unknown tool', { name: 'rm' }, -32602, 'Tool rm not found in whitelist'],
  [
    'ping without arguments',
    { name: 'ping' },
    -32602,
    'Tool ping requires arguments,but none were provided',
  ],
  [
    'ping with an empty argument list',
    { name: 'ping', arguments: { args: [] } },
    -32602,
    'Tool ping requires arguments,but none were provided',
  ],
  [
    'ls_all with arguments',
    { name: 'ls_all', arguments: { args: ['/'] } },
    -32602,
    'Tool ls_all does not accept custom arguments',
  ],
  [
    'ping with an option',
    { name: 'ping', arguments: { args: ['-c'] } },
    -32602,
    "The tool ping didn't use buildcommand",
  ],
];

for (const [what, params, code, message] of refusals) {
  test(`tools/call refuses ${what}`, async () => {
    await assert.rejects(client.callTool(params), (err) => {
      assert.ok(err instanceof McpError, String(err));
      assert.equal(err.code, code);
      assert.equal(err.message, `MCP error ${code}: ${message}`);
      return true;
    });
  });
}

test('a refused call leaves the slot free for the next one', async () => {
  const result = await client.callTool({ name: 'sys_disk' });
  assert.equal(result.isError, false);
});

test('the log goes to stderr and holds only the start-up line', async () => {
  // stderr is read on its own stream, so its bytes may still be on their way.
  for (let i = 0; i < 250 && stderr === ''; i++) await new Promise((r) => setTimeout(r, 20));
  assert.match(stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Agent MCP mode is Starting\.\.\.\n$/);
});

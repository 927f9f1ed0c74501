// Drives the real binary's /mcp endpoint on 127.0.0.1:8084 with the official MCP TypeScript
// SDK client over its Streamable HTTP transport: the tools with their annotations and
// titles, real calls with live progress, every refusal, and a client that goes away in the
// middle of a call.
//
// Run: TARNWICK_BINARY=/path/to/tarnwick node --test http.test.mjs (port 8084 must be free)
// Over TLS: https.sh makes a CA and a server certificate, then runs this file with
// TARNWICK_TEST_TLS_DIR naming their directory and NODE_EXTRA_CA_CERTS the CA, so the same
// client reaches https://127.0.0.1:8084/mcp trusting the certificate as a real host would.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { sleep, waitForPort } from '../support/service.mjs';

const binary = process.env.TARNWICK_BINARY;
assert.ok(binary, 'TARNWICK_BINARY must name the tarnwick binary');
const tlsDir = process.env.TARNWICK_TEST_TLS_DIR;
const url = new URL(`${tlsDir ? 'https' : 'http'}://127.0.0.1:8084/mcp`);
const tlsEnv = tlsDir
  ? { TARNWICK_TLS_CERT_FILE: `${tlsDir}/server.pem`, TARNWICK_TLS_KEY_FILE: `${tlsDir}/server.key` }
  : {};

let server;
let client;

// The server's child processes, read from /proc.
function childrenOf(pid) {
  const kids = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) kids.push(...text.split(/\s+/).map(Number));
  }
  return kids;
}

async function connect() {
  const c = new Client({ name: 'tarnwick-http', version: '1.0.0' });
  await c.connect(new StreamableHTTPClientTransport(url));
  return c;
}

before(async () => {
  server = spawn(binary, [], {
    env: { ...process.env, Tailscale_Addr: '127.0.0.1', ...tlsEnv },
    stdio: 'ignore',
  });
  await waitForPort();
  client = await connect();
});

after(async () => {
  await client?.close();
  server?.kill('SIGKILL');
});

test('initialize names the server and the tools capability', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tarnwick', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test('tools/list offers the three tools with annotations and titles', async () => {
  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(Object.keys(byName).sort(), ['ls_all', 'ping', 'sys_disk']);
  const titles = { sys_disk: 'Disk usage', ls_all: 'List files', ping: 'Ping a host' };
  for (const [name, tool] of Object.entries(byName)) {
    assert.equal(tool.title, titles[name]);
    assert.deepEqual(tool.annotations, {
      readOnlyHint: true,
      destructiveHint: false,
      idempotentHint: true,
      openWorldHint: name === 'ping',
    });
  }
});

for (const [name, args, expect] of [
  ['sys_disk', undefined, /Filesystem/],
  ['ls_all', undefined, /\.\./],
  ['ping', { args: ['127.0.0.1'] }, /127\.0\.0\.1/],
]) {
  test(`tools/call runs ${name} and reports progress`, async () => {
    const progress = [];
    const result = await client.callTool({ name, arguments: args }, undefined, {
      onprogress: (p) => progress.push(p),
    });
    assert.equal(result.isError, false, result.content[0].text);
    assert.match(result.content[0].text, expect);
    assert.ok(progress.length >= 1, 'onprogress never fired');
    for (let i = 1; i < progress.length; i++) {
      assert.ok(progress[i].progress > progress[i - 1].progress);
    }
    assert.equal(typeof progress[0].message, 'string');
    if (name === 'ping') assert.ok(progress.length >= 2, 'ping streamed no live output');
  });
}

const refusals = [
  ['an unknown tool', { name: 'rm' }, -32602, 'Tool rm not found in whitelist'],
  ['ping without arguments', { name: 'ping' }, -32602, 'Tool ping requires arguments,but none were provided'],
  ['ls_all with arguments', { name: 'ls_all', arguments: { args: ['/'] } }, -32602, 'Tool ls_all does not accept custom arguments'],
  ['ping with an option', { name: 'ping', arguments: { args: ['-c'] } }, -32602, "The tool ping didn't use buildcommand"],
];

for (const [what, params, code, message] of refusals) {
  test(`tools/call refuses ${what}`, async () => {
    await assert.rejects(client.callTool(params, undefined, { onprogress: () => {} }), (err) => {
      assert.ok(err instanceof McpError, String(err));
      assert.equal(err.code, code);
      assert.equal(err.message, `MCP error ${code}: ${message}`);
      return true;
    });
  });
}

test('calls beyond the 20 slots are refused with -32000 while 20 run', async () => {
  const calls = [];
  for (let i = 0; i < 21; i++) {
    calls.push(client.callTool({ name: 'ping', arguments: { args: ['127.0.0.1'] } }).then(
      () => 'ran',
      (err) => {
        assert.ok(err instanceof McpError, String(err));
        assert.equal(err.code, -32000);
        assert.equal(err.message, 'MCP error -32000: Too many request(429),please retry in 15-30 seconds.');
        return 'busy';
      },
    ));
  }
  const outcomes = await Promise.all(calls);
  assert.equal(outcomes.filter((o) => o === 'ran').length, 20);
  assert.equal(outcomes.filter((o) => o === 'busy').length, 1);
});

test('a client that closes its connection mid-call leaves no child and no busy slot', async () => {
  const leaving = await connect();
  let started;
  const running = new Promise((resolve) => (started = resolve));
  const call = leaving.callTool({ name: 'ping', arguments: { args: ['127.0.0.1'] } }, undefined, {
    onprogress: () => started(),
  });
  call.catch(() => {});
  await running;
  assert.equal(childrenOf(server.pid).length, 1);
  await leaving.close();
  await assert.rejects(call);
  for (let i = 0; i < 250 && childrenOf(server.pid).length > 0; i++) await sleep(20);
  assert.deepEqual(childrenOf(server.pid), []);
  // All 20 slots are free again.
  const all = [];
  for (let i = 0; i < 20; i++) all.push(client.callTool({ name: 'sys_disk' }));
  for (const result of await Promise.all(all)) assert.equal(result.isError, false);
});

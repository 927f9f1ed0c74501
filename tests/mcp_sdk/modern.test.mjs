// The official TypeScript SDK v2 client (@modelcontextprotocol/client) against the real
// binary, over standard input and over /mcp on 127.0.0.1:8084: with version negotiation in
// `auto` mode and pinned to 2026-07-28 it lands on the stateless revision without a
// handshake, lists, calls sys_disk, pings 127.0.0.1 with live progress and aborts a call
// (whose child is gone within 1.5 s); in its default mode it still speaks the handshake.
//
// Run: TARNWICK_BINARY=/path/to/tarnwick node --test modern.test.mjs (port 8084 must be free)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { sleep, waitForPort } from '../support/service.mjs';

const binary = process.env.TARNWICK_BINARY;
assert.ok(binary, 'TARNWICK_BINARY must name the tarnwick binary');
const url = new URL('http://127.0.0.1:8084/mcp');

// Every descendant pid of `pid`, read from /proc.
function descendantsOf(pid) {
  const found = [];
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    let text = '';
    try {
      text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    } catch {
      continue;
    }
    for (const kid of text ? text.split(/\s+/).map(Number) : []) {
      found.push(kid, ...descendantsOf(kid));
    }
  }
  return found;
}

function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// Gone, or a zombie nobody has reaped yet.
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

async function waitFor(check, bound) {
  const deadline = Date.now() + bound;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) return value;
    await sleep(10);
  }
}

const expectedTools = [
  { name: 'ls_all', title: 'List files', openWorldHint: false },
  { name: 'ping', title: 'Ping a host', openWorldHint: true },
  { name: 'sys_disk', title: 'Disk usage', openWorldHint: false },
];

// The transports under test: each makes a fresh transport, and names the process whose
// descendants a call's child is.
const transports = {
  stdio: {
    make: () => {
      const transport = new StdioClientTransport({ command: binary, args: ['-mode', 'mcp'], stderr: 'ignore' });
      return { transport, owner: () => transport.pid };
    },
  },
  http: {
    make: () => ({ transport: new StreamableHTTPClientTransport(url), owner: () => httpServer.pid }),
  },
};

let httpServer;

before(async () => {
  httpServer = spawn(binary, [], { env: { ...process.env, Tailscale_Addr: '127.0.0.1' }, stdio: 'ignore' });
  await waitForPort();
});

after(() => {
  httpServer?.kill('SIGKILL');
});

const modes = {
  auto: { mode: 'auto' },
  pinned: { mode: { pin: '2026-07-28' } },
};

for (const [transportName, kind] of Object.entries(transports)) {
  for (const [modeName, versionNegotiation] of Object.entries(modes)) {
    describe(`${transportName}, ${modeName}`, () => {
      let client;
      let owner;
      // What went over the wire from the client, to show that no handshake was made.
      const sent = [];

      before(async () => {
        client = new Client({ name: 'tarnwick-modern', version: '1.0.0' }, { versionNegotiation });
        const made = kind.make();
        owner = made.owner;
        const send = made.transport.send.bind(made.transport);
        made.transport.send = (message, options) => {
          sent.push(message);
          return send(message, options);
        };
        await client.connect(made.transport);
      });

      after(async () => {
        await client?.close();
      });

      test('connects at 2026-07-28 without initialize', () => {
        assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
        assert.deepEqual(client.getServerVersion(), { name: 'tarnwick', version: '1.0.0' });
        assert.ok(client.getServerCapabilities()?.tools);
        assert.ok(!sent.some((m) => m.method === 'initialize'), JSON.stringify(sent));
      });

      test('lists the tools with titles and annotations', async () => {
        const { tools } = await client.listTools();
        assert.deepEqual(
          tools.map((t) => ({ name: t.name, title: t.title, openWorldHint: t.annotations?.openWorldHint })),
          expectedTools,
        );
        for (const tool of tools) assert.equal(tool.annotations.readOnlyHint, true);
      });

      test('calls sys_disk', async () => {
        const result = await client.callTool({ name: 'sys_disk', arguments: {} });
        assert.equal(result.isError, false);
        assert.match(result.content[0].text, /Filesystem/);
      });

      test('refuses a tool not in the whitelist', async () => {
        await assert.rejects(client.callTool({ name: 'rm', arguments: {} }), (e) => {
          assert.equal(e.code, -32602);
          assert.match(e.message, /Tool rm not found in whitelist/);
          return true;
        });
      });

      test('pings 127.0.0.1 with progress', async () => {
        const progress = [];
        const result = await client.callTool(
          { name: 'ping', arguments: { args: ['127.0.0.1'] } },
          { onprogress: (p) => progress.push(p), resetTimeoutOnProgress: true },
        );
        assert.equal(result.isError, false);
        assert.match(result.content[0].text, /4 packets transmitted, 4 received/);
        assert.ok(progress.length >= 2, JSON.stringify(progress));
        assert.match(progress[0].message, /^PING 127\.0\.0\.1/);
        for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress);
      });

      test("an aborted call's child is gone within 1.5 s", async () => {
        const abort = new AbortController();
        let started;
        const running = new Promise((resolve) => {
          started = resolve;
        });
        const call = client.callTool(
          { name: 'ping', arguments: { args: ['127.0.0.1'] } },
          { signal: abort.signal, onprogress: () => started() },
        );
        call.catch(() => {});
        await running;
        const child = await waitFor(
          () => descendantsOf(owner()).find((pid) => commandOf(pid) === 'ping'),
          5000,
        );
        assert.ok(child, 'no ping child');
        abort.abort();
        await assert.rejects(call);
        const start = Date.now();
        assert.ok(await waitFor(() => ended(child), 1500), 'the child lived on');
        assert.ok(Date.now() - start <= 1500);
        // The connection serves on.
        const { tools } = await client.listTools();
        assert.equal(tools.length, 3);
      });
    });
  }

  test(`${transportName}, default mode: the handshake as before`, async () => {
    const client = new Client({ name: 'tarnwick-legacy', version: '1.0.0' });
    const { transport } = kind.make();
    await client.connect(transport);
    try {
      assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['ls_all', 'ping', 'sys_disk']);
      const result = await client.callTool({ name: 'sys_disk', arguments: {} });
      assert.match(result.content[0].text, /Filesystem/);
    } finally {
      await client.close();
    }
  });
}

// The official MCP Inspector's CLI (pinned in package-lock.json) against the real binary at
// the stateless revision (`--protocol-era modern`), over standard input and over /mcp on
// 127.0.0.1:8084: it settles on 2026-07-28, lists the tools and calls them.
//
// Run: TARNWICK_BINARY=/path/to/tarnwick node --test inspector.test.mjs (port 8084 must be free)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { waitForPort } from '../support/service.mjs';

const binary = process.env.TARNWICK_BINARY;
assert.ok(binary, 'TARNWICK_BINARY must name the tarnwick binary');
const launcher = fileURLToPath(
  new URL('./node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js', import.meta.url),
);

// Runs the Inspector's CLI with `args` and the target; its standard output read as JSON.
function inspect(target, args) {
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [launcher, '--cli', '--protocol-era', 'modern', ...args, ...target],
      { timeout: 60_000, env: { ...process.env, MCP_CATALOG_PATH: '/dev/null' } },
      (error, stdout, stderr) => {
        if (error) return reject(new Error(`${error.message}\n${stdout}\n${stderr}`));
        try {
          resolve(JSON.parse(stdout));
        } catch (e) {
          reject(new Error(`not JSON: ${stdout}\n${stderr}`));
        }
      },
    );
  });
}

let server;

before(async () => {
  server = spawn(binary, [], { env: { ...process.env, Tailscale_Addr: '127.0.0.1' }, stdio: 'ignore' });
  await waitForPort();
});

after(() => {
  server?.kill('SIGKILL');
});

const targets = {
  stdio: ['--', binary, '-mode', 'mcp'],
  http: ['--server-url', 'http://127.0.0.1:8084/mcp'],
};

for (const [name, target] of Object.entries(targets)) {
  describe(name, () => {
    test('settles on 2026-07-28', async () => {
      const info = await inspect(target, ['--method', 'initialize']);
      assert.equal(info.protocolVersion, '2026-07-28');
      assert.deepEqual(info.serverInfo, { name: 'tarnwick', version: '1.0.0' });
      assert.deepEqual(info.capabilities, { tools: {} });
    });

    test('lists the tools', async () => {
      const { tools } = await inspect(target, ['--method', 'tools/list']);
      assert.deepEqual(
        tools.map((t) => [t.name, t.title, t.annotations.readOnlyHint]),
        [
          ['ls_all', 'List files', true],
          ['ping', 'Ping a host', true],
          ['sys_disk', 'Disk usage', true],
        ],
      );
    });

    test('calls sys_disk and ping', async () => {
      const disk = await inspect(target, ['--method', 'tools/call', '--tool-name', 'sys_disk']);
      assert.equal(disk.isError, false);
      assert.match(disk.content[0].text, /Filesystem/);
      const ping = await inspect(target, [
        '--method', 'tools/call', '--tool-name', 'ping', '--tool-arg', 'args=["127.0.0.1"]',
      ]);
      assert.equal(ping.isError, false);
      assert.match(ping.content[0].text, /4 packets transmitted, 4 received/);
    });
  });
}

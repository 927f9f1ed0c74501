// The official MCP TypeScript SDK client against the real binary's /mcp on 127.0.0.1:8084 with
// access tokens configured: it gets in with the bearer header (the way MCP hosts send it) and
// is refused without it or with a wrong token.
//
// Run with TARNWICK_BINARY set to the binary; it starts the binary itself, from the source
// tree, with a tokens file of its own that holds only the token's digest.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmod, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const binary = process.env.TARNWICK_BINARY;
if (!binary) {
  console.error("TARNWICK_BINARY must name the binary");
  process.exit(2);
}
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const url = new URL("http://127.0.0.1:8084/mcp");
const token = randomBytes(32).toString("hex");

let dir;
let server;
let serverLog = "";

function portOpen() {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port: 8084 }, () => {
      s.destroy();
      resolve(true);
    });
    s.on("error", () => resolve(false));
  });
}

before(async () => {
  assert.equal(await portOpen(), false, "127.0.0.1:8084 is already in use");
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-sdk-tokens-"));
  const file = path.join(dir, "tokens");
  const digest = createHash("sha256").update(token).digest("hex");
  await writeFile(file, `# the SDK test\nsdk sha256:${digest}\n`);
  await chmod(file, 0o600);
  server = spawn(binary, [], {
    cwd: root,
    env: { ...process.env, Tailscale_Addr: "127.0.0.1", TARNWICK_TOKENS_FILE: file },
    stdio: ["ignore", "ignore", "pipe"],
  });
  server.stderr.on("data", (d) => (serverLog += d));
  for (let i = 0; i < 200 && !(await portOpen()); i++) {
    assert.equal(server.exitCode, null, `the service exited: ${serverLog}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await portOpen(), true, `the service does not listen: ${serverLog}`);
});

after(async () => {
  if (server && server.exitCode === null) {
    server.kill("SIGKILL");
    await new Promise((r) => server.once("exit", r));
  }
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function serverChildren() {
  const children = [];
  for (const task of await readdir(`/proc/${server.pid}/task`)) {
    const text = await readFile(`/proc/${server.pid}/task/${task}/children`, "utf8").catch(() => "");
    children.push(...text.split(" ").filter((p) => p !== ""));
  }
  return children;
}

function connect(headers) {
  const client = new Client({ name: "tarnwick-access-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  return { client, connected: client.connect(transport) };
}

test("the SDK client with the bearer header lists the tools and runs sys_disk", async () => {
  const { client, connected } = connect({ Authorization: `Bearer ${token}` });
  await connected;
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ["ls_all", "ping", "sys_disk"]);
  const result = await client.callTool({ name: "sys_disk", arguments: {} });
  assert.notEqual(result.isError, true);
  assert.match(result.content[0].text, /^Filesystem +Size +Used +Avail +Use% +Mounted on\n/);
  await client.close();
});

test("the SDK client without the header, or with a wrong token, is refused with 401", async () => {
  for (const [name, headers] of [
    ["no header", {}],
    ["wrong token", { Authorization: `Bearer ${randomBytes(32).toString("hex")}` }],
    ["the digest as the token", { Authorization: `Bearer sha256:${createHash("sha256").update(token).digest("hex")}` }],
  ]) {
    const { client, connected } = connect(headers);
    await assert.rejects(connected, (err) => {
      assert.equal(err.code, 401, `${name}: ${err}`);
      assert.match(err.message, /Unauthorized/, name);
      return true;
    });
    await client.close();
  }
  assert.deepEqual(await serverChildren(), []);
  assert.equal(serverLog.includes(token), false, "the token reached the log");
});

// The official TypeScript SDK v2's own HTTP server (@modelcontextprotocol/server's
// createMcpHandler, mounted on node:http by @modelcontextprotocol/node) serving the stateless
// revision 2026-07-28, with the same three tool descriptors as tarnwick's /mcp lists at that
// revision (names, titles, descriptions, input schemas, annotations) and the same cache hints.
// It is the alternative in bench/run's modern MCP-over-HTTP benchmark. As createMcpHandler
// does, it builds a fresh server from the factory for every request.
//
//   node bench/mcp-sdk-v2-http-server.mjs PORT
import { createServer } from "node:http";
import { Server, createMcpHandler } from "@modelcontextprotocol/server";
import { toNodeHandler } from "@modelcontextprotocol/node";

const noArgs = { type: "object", properties: {} };
const withArgs = {
  type: "object",
  properties: {
    args: { type: "array", items: { type: "string" }, description: "自定义命令参数" },
  },
  required: ["args"],
};
const hints = (openWorldHint) => ({
  readOnlyHint: true,
  destructiveHint: false,
  idempotentHint: true,
  openWorldHint,
});
const tools = [
  { name: "ls_all", title: "List files", description: "执行安全命令:ls_all", inputSchema: noArgs, annotations: hints(false) },
  { name: "ping", title: "Ping a host", description: "执行安全命令:ping", inputSchema: withArgs, annotations: hints(true) },
  { name: "sys_disk", title: "Disk usage", description: "执行安全命令:sys_disk", inputSchema: noArgs, annotations: hints(false) },
];

function mcpServer() {
  const server = new Server({ name: "tarnwick", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler("tools/list", async () => ({ tools, ttlMs: 3600000, cacheScope: "public" }));
  return server;
}

const handler = toNodeHandler(createMcpHandler(mcpServer, { legacy: "reject", responseMode: "json" }));
const port = Number(process.argv[2] ?? 8087);
const http = createServer((req, res) => {
  if (req.url !== "/mcp") {
    res.writeHead(404).end();
    return;
  }
  handler(req, res);
});
http.keepAliveTimeout = 60_000;
http.listen(port, "127.0.0.1");

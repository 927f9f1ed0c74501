// The official TypeScript SDK's own Streamable HTTP server in stateless mode (no session ids,
// JSON answers), offering the same three tool descriptors as tarnwick's /mcp does for protocol
// version 2025-06-18 (names, titles, descriptions, input schemas, annotations). It is the
// alternative in bench/run's MCP-over-HTTP benchmark. As the SDK's stateless example does, it
// builds a fresh server and transport for every request.
//
//   node bench/mcp-sdk-http-server.mjs PORT
import { createServer } from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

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
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  return server;
}

const port = Number(process.argv[2] ?? 8086);
const http = createServer(async (req, res) => {
  if (req.url !== "/mcp" || req.method !== "POST") {
    res.writeHead(405, { Allow: "POST" }).end();
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {
    res.writeHead(400).end();
    return;
  }
  const server = mcpServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: true,
  });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
http.keepAliveTimeout = 60_000;
http.listen(port, "127.0.0.1");

// A minimal MCP server on the official TypeScript SDK, offering the same three tool
// descriptors as `tarnwick -mode mcp` (names, descriptions and input schemas as its
// "tools/list" returns them). It is the alternative in bench/run's MCP benchmark and does
// nothing but answer "initialize" and "tools/list".
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const noArgs = { type: "object", properties: {} };
const withArgs = {
  type: "object",
  properties: {
    args: { type: "array", items: { type: "string" }, description: "自定义命令参数" },
  },
  required: ["args"],
};
const tools = [
  { name: "ls_all", description: "执行安全命令:ls_all", inputSchema: noArgs },
  { name: "ping", description: "执行安全命令:ping", inputSchema: withArgs },
  { name: "sys_disk", description: "执行安全命令:sys_disk", inputSchema: noArgs },
];

const server = new Server(
  { name: "tarnwick", version: "1.0.0" },
  { capabilities: { tools: {} } },
);
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
// At the end of standard input nothing is left to wait for, and Node ends the process once
// every pending reply is written (writes to a pipe are synchronous on Linux).
await server.connect(new StdioServerTransport());

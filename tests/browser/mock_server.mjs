// A stand-in for the service's four HTTP routes, for working on the pages and the browser test
// without the real binary. It follows the HTTP contract the pages rely on:
//
//   GET  /dashboard            templates/dashboard.html, any method, rendered with no data
//   GET  /dashboard/whitelist  templates/whitelist.html with the section "Commands" filled once
//                              per alias in ascending order (Alias, Path, AllowArgs as "true" or
//                              "false", ArgPattern, nested section "FixedArgs" with Arg)
//   GET  /api/whitelist        {"alias":{"allow_args":bool,"arg_pattern"?:string},...} + "\n"
//   POST /api/run              {"alias":"...","args":[...]}; 200 with a chunked text/plain body,
//                              one chunk per line, then the error trailer
//                              "\n[ERROR] Command executed with error: %v \n" when the run fails;
//                              refusals as {"error":"..."} with 400 or 429
//
// The slot is taken before the request body is read, as the service does, so a client that
// sends a header and holds back its body keeps one of the 20 slots. Closing the connection
// during a run ends it and gives the slot back. Nothing here runs a process: the command output
// is canned.
//
// Usage: node mock_server.mjs [port]   (listens on 127.0.0.1, default port 8085)
//   MOCK_EXTRA_LINES=N makes ls_all print N more lines, 40 ms apart, to try the output panel's
//   scrolling by hand.

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const templatesDir = path.resolve(here, "..", "..", "templates");
const PRAGMA = '{{%AUTOESCAPE context="HTML"}}';
const SLOTS = 20;

// The service's table, in the shape the whitelist template sees it.
const COMMANDS = new Map([
  ["sys_disk", { Path: "/usr/bin/df", FixedArgs: ["-h"], AllowArgs: false, ArgPattern: "" }],
  ["ls_all", { Path: "/bin/ls", FixedArgs: ["-la"], AllowArgs: false, ArgPattern: "" }],
  ["ping", { Path: "/bin/ping", FixedArgs: ["-c", "4"], AllowArgs: true, ArgPattern: "^[a-zA-Z0-9.-]+$" }],
]);

let slotsInUse = 0;

function sendJSONError(res, status, text) {
  const body = `{"error":"${text}"}`;
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

function sendText(res, status, text) {
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function htmlEscape(s) {
  return String(s)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Renders the small subset of the template language the two pages use: one pragma line,
// {{Var}}, and repeated sections {{#Name}}...{{/Name}} over arrays of dictionaries. Like the
// real engine in its "do not strip" mode, the pragma goes and the line feed after it stays.
function render(text, dict) {
  if (!text.startsWith(PRAGMA)) {
    throw new Error("template must start with the auto-escape pragma");
  }
  text = text.slice(PRAGMA.length);
  const expand = (src, scopes) =>
    src.replace(/\{\{#(\w+)\}\}([\s\S]*?)\{\{\/\1\}\}|\{\{(\w+)\}\}/g, (m, sec, body, name) => {
      if (sec) {
        const rows = lookup(scopes, sec);
        return Array.isArray(rows) ? rows.map((row) => expand(body, [row, ...scopes])).join("") : "";
      }
      const v = lookup(scopes, name);
      return v === undefined ? "" : htmlEscape(v);
    });
  const out = expand(text, [dict]);
  if (out.includes("{{")) {
    throw new Error("unrendered marker left in template");
  }
  return out;
}

function lookup(scopes, key) {
  for (const s of scopes) {
    if (s && Object.prototype.hasOwnProperty.call(s, key)) return s[key];
  }
  return undefined;
}

function whitelistDict() {
  const aliases = [...COMMANDS.keys()].sort();
  return {
    Commands: aliases.map((alias) => {
      const c = COMMANDS.get(alias);
      return {
        Alias: alias,
        Path: c.Path,
        AllowArgs: c.AllowArgs ? "true" : "false",
        ArgPattern: c.ArgPattern,
        FixedArgs: c.FixedArgs.map((a) => ({ Arg: a })),
      };
    }),
  };
}

async function servePage(res, file, dict) {
  let text;
  try {
    text = await readFile(path.join(templatesDir, file), "utf8");
  } catch {
    sendText(res, 500, "Failed find the template file");
    return;
  }
  let page;
  try {
    page = render(text, dict);
  } catch (e) {
    console.error(`mock: ${file}: ${e.message}`);
    sendText(res, 500, "Failed find the template file");
    return;
  }
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(page);
}

function whitelistJSON() {
  const out = {};
  for (const alias of [...COMMANDS.keys()].sort()) {
    const c = COMMANDS.get(alias);
    out[alias] = c.ArgPattern ? { allow_args: c.AllowArgs, arg_pattern: c.ArgPattern } : { allow_args: c.AllowArgs };
  }
  return JSON.stringify(out) + "\n";
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    req.on("error", reject);
    req.on("aborted", () => reject(new Error("aborted")));
  });
}

// Returns the argument list or null when the service would refuse to build the command.
function buildCommand(alias, args) {
  const c = COMMANDS.get(alias);
  if (!c) return null;
  if (!c.AllowArgs && args.length > 0) return null;
  const re = new RegExp(c.ArgPattern);
  for (const a of args) {
    if (a.startsWith("-") || !re.test(a)) return null;
  }
  return [...c.FixedArgs, ...args];
}

// Canned output: [delay in ms before the line, line]; a final {error} yields the trailer.
function script(alias, args) {
  if (alias === "sys_disk") {
    return [
      [120, "Filesystem      Size  Used Avail Use% Mounted on"],
      [120, "udev             12G     0   12G   0% /dev"],
      [120, "tmpfs           2.4G  1.3M  2.4G   1% /run"],
      [120, "/dev/vda1       252G   17G  223G   8% /"],
      [120, "tmpfs            12G     0   12G   0% /dev/shm"],
    ];
  }
  if (alias === "ls_all") {
    const extra = Array.from({ length: Number(process.env.MOCK_EXTRA_LINES || 0) }, (_, i) =>
      [40, `-rw-r--r-- 1 svc svc 1024 Jan  5 10:12 file-${String(i + 1).padStart(4, "0")}.log`]);
    return [
      ...extra,
      [60, "total 64"],
      [60, "drwxr-xr-x 12 svc svc 4096 Jan  5 10:12 ."],
      [60, "drwxr-xr-x  5 svc svc 4096 Jan  5 10:02 .."],
      [60, "drwxr-xr-x  2 svc svc 4096 Jan  5 10:02 .ci"],
      [60, "-rw-r--r--  1 svc svc   91 Jan  5 10:02 .clang-format"],
      [60, "drwxr-xr-x  8 svc svc 4096 Jan  5 10:12 .git"],
      [60, "-rw-r--r--  1 svc svc   54 Jan  5 10:02 .gitignore"],
      [60, "-rw-r--r--  1 svc svc 4873 Jan  5 10:02 CMakeLists.txt"],
      [60, "-rw-r--r--  1 svc svc  705 Jan  5 10:02 README.md"],
      [60, "-rw-r--r--  1 svc svc   12 Jan  5 10:02 <b>not markup</b> & \"quotes\""],
      [60, "drwxr-xr-x  2 svc svc 4096 Jan  5 10:02 scripts"],
      [60, "drwxr-xr-x 13 svc svc 4096 Jan  5 10:02 src"],
      [60, "drwxr-xr-x  2 svc svc 4096 Jan  5 10:02 templates"],
      [60, "drwxr-xr-x 20 svc svc 4096 Jan  5 10:02 tests"],
    ];
  }
  if (args.length === 0) {
    return [[50, "/bin/ping: usage error: Destination address required"], [10, { error: "exit status 1" }]];
  }
  const host = args[args.length - 1];
  const steps = [[50, `PING ${host} (${host}) 56(84) bytes of data.`]];
  for (let i = 1; i <= 4; i++) {
    steps.push([i === 1 ? 30 : 1000, `64 bytes from ${host}: icmp_seq=${i} ttl=64 time=0.05${i} ms`]);
  }
  steps.push([20, ""]);
  steps.push([0, `--- ${host} ping statistics ---`]);
  steps.push([0, "4 packets transmitted, 4 received, 0% packet loss, time 3004ms"]);
  steps.push([0, "rtt min/avg/max/mdev = 0.051/0.052/0.054/0.001 ms"]);
  return steps;
}

async function runHandler(req, res) {
  if (slotsInUse >= SLOTS) {
    sendJSONError(res, 429, "Too many request");
    return;
  }
  slotsInUse++;
  let released = false;
  const release = () => {
    if (!released) {
      released = true;
      slotsInUse--;
    }
  };
  try {
    if (req.method !== "POST") {
      sendJSONError(res, 400, "The Method failed");
      return;
    }
    let request;
    try {
      const body = await readBody(req);
      request = body.trim() === "" ? undefined : JSON.parse(body);
    } catch {
      request = undefined;
    }
    if (request === undefined || (request !== null && typeof request !== "object") || Array.isArray(request)) {
      if (!res.destroyed) sendJSONError(res, 400, "The decoder failed");
      return;
    }
    const alias = request && typeof request.alias === "string" ? request.alias : "";
    const args = request && Array.isArray(request.args) ? request.args : [];
    if (args.some((a) => typeof a !== "string")) {
      sendJSONError(res, 400, "The decoder failed");
      return;
    }
    if (buildCommand(alias, args) === null) {
      sendJSONError(res, 400, "The buildcommand failed");
      return;
    }
    await stream(req, res, script(alias, args));
  } finally {
    release();
  }
}

function stream(req, res, steps) {
  return new Promise((resolve) => {
    let timer = null;
    let i = 0;
    let headerSent = false;
    const finish = () => {
      clearTimeout(timer);
      resolve();
    };
    // A client that goes away ends the run, as cancelling the request's context does.
    res.on("close", finish);
    const next = () => {
      if (i >= steps.length) {
        res.end();
        return;
      }
      const [delay, line] = steps[i++];
      timer = setTimeout(() => {
        if (!headerSent) {
          res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
          headerSent = true;
        }
        if (typeof line === "object") {
          res.write(`\n[ERROR] Command executed with error: ${line.error} \n`);
        } else {
          res.write(line + "\n");
        }
        next();
      }, delay);
    };
    next();
  });
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  try {
    switch (url.pathname) {
      case "/api/run":
        await runHandler(req, res);
        return;
      case "/dashboard":
        await servePage(res, "dashboard.html", {});
        return;
      case "/dashboard/whitelist":
        if (req.method !== "GET") {
          sendJSONError(res, 400, "The request isn't Get");
          return;
        }
        await servePage(res, "whitelist.html", whitelistDict());
        return;
      case "/api/whitelist": {
        if (req.method !== "GET") {
          sendJSONError(res, 405, "Method not allowed");
          return;
        }
        const body = whitelistJSON();
        res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
        res.end(body);
        return;
      }
      default:
        res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff" });
        res.end("404 page not found\n");
    }
  } catch (e) {
    console.error(`mock: ${e.stack || e}`);
    res.destroy();
  }
});

const port = Number(process.argv[2] || 8085);
server.listen(port, "127.0.0.1", () => {
  console.log(`mock listening on http://127.0.0.1:${port}`);
});
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    server.closeAllConnections();
    server.close(() => process.exit(0));
  });
}

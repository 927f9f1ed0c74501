// Drives the dashboard of a running server that has access tokens configured, in headless
// Chromium, and a page of another origin that tries to make the browser run a command.
//
// Usage: node access.test.mjs BASE_URL OUTDIR TOKEN SERVER_PID
//   BASE_URL    the server, on a loopback address only (run.sh passes http://127.0.0.1:8084)
//   OUTDIR      where the screenshot of the token prompt is written
//   TOKEN       a token the server accepts
//   SERVER_PID  the server's process id, to see which children it has started
//
// The only host ever pinged is 127.0.0.1.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readdir, readFile } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { launchChromium } from "./chromium.mjs";

const [baseArg, outArg, token, pidArg] = process.argv.slice(2);
if (!baseArg || !outArg || !token || !pidArg) {
  console.error("usage: node access.test.mjs BASE_URL OUTDIR TOKEN SERVER_PID");
  process.exit(2);
}
const base = new URL(baseArg);
if (!["127.0.0.1", "[::1]"].includes(base.hostname)) {
  console.error(`refusing to test ${base.hostname}: only 127.0.0.1 or [::1] may be targeted`);
  process.exit(2);
}
const origin = base.origin;
const outDir = path.resolve(outArg);
const WAIT = { timeout: 20_000 };

let context;
let browser;
let foreign;
let foreignPort;

// The page another site would serve: on load it posts a ping run to the service as a "simple"
// request (text/plain, no preflight), the way a hostile page would.
const FOREIGN_PAGE = `<!DOCTYPE html><title>elsewhere</title><script>
fetch(${JSON.stringify(`${origin}/api/run`)}, {
  method: "POST",
  mode: "no-cors",
  headers: { "Content-Type": "text/plain" },
  body: JSON.stringify({ alias: "ping", args: ["127.0.0.1"] }),
}).then(() => { document.title = "sent"; }, () => { document.title = "failed"; });
</script>`;

before(async () => {
  await mkdir(outDir, { recursive: true });
  foreign = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(FOREIGN_PAGE);
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  foreignPort = foreign.address().port;
  browser = await launchChromium({ viewport: { width: 1280, height: 800 } });
  context = browser.context;
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) await new Promise((resolve) => foreign.close(resolve));
});

// The server's children, running or not yet reaped, as "pid" texts.
async function serverChildren() {
  const children = [];
  for (const task of await readdir(`/proc/${pidArg}/task`)) {
    const text = await readFile(`/proc/${pidArg}/task/${task}/children`, "utf8").catch(() => "");
    children.push(...text.split(" ").filter((p) => p !== ""));
  }
  return children;
}

test("the dashboard asks for the token, keeps it for the tab, and runs sys_disk with it", async () => {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const apiAuth = [];
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith("/api/")) apiAuth.push([p, r.headers().authorization ?? null]);
  });

  await page.goto(`${origin}/dashboard`);
  await page.locator("#token-form").waitFor({ state: "visible", ...WAIT });
  assert.equal(await page.locator("#token-note").textContent(), "This service needs an access token.");
  assert.equal(await page.locator("#token").getAttribute("type"), "password");
  await page.screenshot({ path: path.join(outDir, "dashboard-token.png"), fullPage: true });

  // A wrong token is refused and asked for again.
  await page.locator("#token").fill("not-the-token");
  await page.locator("#token").press("Enter");
  await page.waitForFunction(() => document.getElementById("token-note").textContent.includes("refused"), null, WAIT);
  assert.equal(await page.locator("#token-form").isVisible(), true);
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnwick.token")), null);

  await page.locator("#token").fill(token);
  await page.locator("#token-use").click();
  await page.locator("#command-list input[value=sys_disk]").waitFor({ state: "attached", ...WAIT });
  assert.equal(await page.locator("#token-form").isHidden(), true);
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnwick.token")), token);
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  assert.deepEqual(await context.cookies(), []);

  await page.locator('#command-list label:has(input[value="sys_disk"])').click();
  await page.locator("#run").click();
  await page.waitForFunction(() => document.getElementById("status").textContent === "finished", null, WAIT);
  const first = await page.locator("#output .line").first().textContent();
  assert.match(first, /^Filesystem +Size +Used +Avail +Use% +Mounted on$/);

  assert.deepEqual(apiAuth, [
    ["/api/whitelist", null],
    ["/api/whitelist", "Bearer not-the-token"],
    ["/api/whitelist", `Bearer ${token}`],
    ["/api/run", `Bearer ${token}`],
  ]);

  // A reload in the same tab keeps the token; a new tab asks again.
  await page.reload();
  await page.locator("#command-list input[value=sys_disk]").waitFor({ state: "attached", ...WAIT });
  assert.equal(await page.locator("#token-form").isHidden(), true);
  const other = await context.newPage();
  await other.goto(`${origin}/dashboard`);
  await other.locator("#token-form").waitFor({ state: "visible", ...WAIT });
  await other.close();

  // The page may not be framed by another site.
  const res = await page.goto(`${origin}/dashboard`);
  assert.equal(res.headers()["x-frame-options"], "DENY");
  assert.equal(res.headers()["content-security-policy"], "frame-ancestors 'none'");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a page of another origin that posts to /api/run is refused and starts nothing", async () => {
  const page = await context.newPage();
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/run", WAIT);
  // Served by another site: localhost is not 127.0.0.1 to the browser.
  await page.goto(`http://localhost:${foreignPort}/`);
  const res = await answer;
  // 403 (the origin check), not 401: no token would have let this page in either. The body
  // of an opaque answer is out of the browser's reach; the service's tests check it.
  assert.equal(res.status(), 403);
  assert.equal(res.request().frame().url(), `http://localhost:${foreignPort}/`);
  assert.equal(res.request().method(), "POST");
  // A started ping would still be running for three seconds.
  assert.deepEqual(await serverChildren(), []);
  await page.close();
});

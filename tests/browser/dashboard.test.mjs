// Drives the two dashboard pages of a running server (http mode) in headless Chromium.
//
// Usage: node dashboard.test.mjs BASE_URL OUTDIR
//   BASE_URL  the server, on a loopback address only (run.sh passes http://127.0.0.1:8084, and
//             https://127.0.0.1:8084 for the service speaking TLS with a self-signed
//             certificate, which the browser is told to accept)
//   OUTDIR    where the full-page screenshots of both pages are written
//
// The server must list the default three commands and run them for real (or, for work on the
// pages alone, be mock_server.mjs). The only host ever pinged is 127.0.0.1.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import net from "node:net";
import tls from "node:tls";
import path from "node:path";
import { createRequire } from "node:module";
import { launchChromium } from "./chromium.mjs";

const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const [baseArg, outArg] = process.argv.slice(2);
if (!baseArg || !outArg) {
  console.error("usage: node dashboard.test.mjs BASE_URL OUTDIR");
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
const PATTERN = "^[a-zA-Z0-9.-]+$";
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

let context;
let browser;

before(async () => {
  await mkdir(outDir, { recursive: true });
  browser = await launchChromium({ viewport: DESKTOP, ignoreHTTPSErrors: base.protocol === "https:" });
  context = browser.context;
});

after(async () => {
  if (browser) await browser.close();
});

// A fresh tab that records the requests it makes and fails the test on any script error.
async function newPage(viewport = DESKTOP) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const runRequests = [];
  const errors = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/run") runRequests.push(r);
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    // Refused requests are logged by the browser itself; the tests check those answers directly.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource:")) errors.push(m.text());
  });
  return { page, runRequests, errors };
}

async function openDashboard(viewport) {
  const t = await newPage(viewport);
  const res = await t.page.goto(`${origin}/dashboard`);
  assert.equal(res.status(), 200);
  await t.page.locator("#command-list input[name=alias]").nth(2).waitFor({ state: "attached", ...WAIT });
  return t;
}

async function choose(page, alias) {
  await page.locator(`#command-list label:has(input[value="${alias}"])`).click();
  assert.equal(await page.locator(`#command-list input[value="${alias}"]`).isChecked(), true);
}

function waitStatus(page, state) {
  return page.waitForFunction((s) => document.getElementById("status").textContent === s, state, WAIT);
}

function text(page, selector) {
  return page.locator(selector).textContent();
}

function outputLines(page) {
  return page.$$eval("#output .line", (els) => els.map((e) => ({ text: e.textContent, err: e.classList.contains("err") })));
}

async function finish(t) {
  assert.deepEqual(t.errors, [], "script errors on the page");
  await t.page.close();
}

test("the dashboard lists the three commands with their argument rules", async () => {
  const t = await openDashboard();
  const cards = await t.page.$$eval("#command-list label.cmd", (els) =>
    els.map((e) => [e.querySelector("input").value, e.querySelector(".cmd-name").textContent, e.querySelector(".cmd-meta").textContent]),
  );
  assert.deepEqual(cards, [
    ["ls_all", "ls_all", "no arguments"],
    ["ping", "ping", `arguments: ${PATTERN}`],
    ["sys_disk", "sys_disk", "no arguments"],
  ]);
  assert.equal(await t.page.locator('a[href="/dashboard/whitelist"]').count(), 1);
  assert.equal(await text(t.page, "#status"), "idle");
  assert.deepEqual(t.runRequests, []);
  await finish(t);
});

test("the dashboard shows the MCP address of the host it is served from", async () => {
  const t = await openDashboard();
  assert.equal(await text(t.page, "#mcp-url"), `${origin}/mcp`);
  await finish(t);
});

test("running sys_disk with Enter shows its output and finishes", async () => {
  const t = await openDashboard();
  await choose(t.page, "sys_disk");
  assert.equal(await t.page.locator("#args").isDisabled(), true);
  await t.page.keyboard.press("Enter");
  await waitStatus(t.page, "finished");

  const lines = await outputLines(t.page);
  assert.ok(lines.length >= 2, `expected a header and at least one file system, got ${JSON.stringify(lines)}`);
  assert.match(lines[0].text, /^Filesystem +Size +Used +Avail +Use% +Mounted on$/);
  assert.ok(lines.some((l) => / \/$/.test(l.text)), "the root file system is listed");
  assert.deepEqual(lines.filter((l) => l.err), []);
  assert.equal(await text(t.page, "#run-label"), "sys_disk");
  assert.equal(await text(t.page, "#message"), "Finished.");
  assert.equal(await text(t.page, "#lines"), `${lines.length} lines`);
  assert.match(await text(t.page, "#elapsed"), /^\d+\.\d s$/);
  assert.equal(t.runRequests.length, 1);
  assert.deepEqual(JSON.parse(t.runRequests[0].postData()), { alias: "sys_disk", args: [] });
  await finish(t);
});

test("output goes in as text, one element per line, in a panel that keeps its place", async () => {
  // A short window: the panel is at its least height, about 11 lines, and the listing of the
  // repository root (at least 14 lines) overflows it and has to be followed.
  const t = await openDashboard({ width: 390, height: 420 });
  await choose(t.page, "ls_all");
  const box = () => t.page.locator("#output").boundingBox();
  const before = await box();
  await t.page.locator("#run").click();
  await waitStatus(t.page, "finished");
  assert.deepEqual(await box(), before, "the output panel moved or changed size");

  const lines = await outputLines(t.page);
  assert.match(lines[0].text, /^total \d+$/);
  // The server runs in the repository root, so the listing includes the templates folder.
  assert.ok(lines.some((l) => / templates$/.test(l.text)), JSON.stringify(lines));
  const elements = await t.page.$$eval("#output *", (els) => els.map((e) => e.tagName + "." + e.className));
  assert.deepEqual(elements, lines.map(() => "DIV.line"));

  const scroll = await t.page.$eval("#output", (o) => ({ top: o.scrollTop, height: o.clientHeight, full: o.scrollHeight }));
  assert.ok(scroll.full > scroll.height, `the listing should overflow the panel: ${JSON.stringify(scroll)}`);
  assert.ok(scroll.top + scroll.height >= scroll.full - 1, `the panel follows the last line: ${JSON.stringify(scroll)}`);
  assert.equal(await t.page.locator("#follow").isHidden(), true);
  await finish(t);
});

// Runs axe-core on the page as it is and returns the violations of WCAG 2.1 A/AA and the best
// practices, each as "rule: target".
async function axeViolations(page) {
  await page.addScriptTag({ path: axePath });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return violations;
}

test("picking ping puts the cursor in the arguments field, and it is not sent without one", async () => {
  const t = await openDashboard();
  await choose(t.page, "ping");
  await t.page.waitForFunction(() => document.activeElement.id === "args", null, WAIT);
  await t.page.keyboard.type("127.0.0.1");
  assert.equal(await t.page.locator("#args").inputValue(), "127.0.0.1");

  // Without an argument, Enter and the Run button both explain instead of sending.
  await t.page.locator("#args").fill("");
  for (const press of [() => t.page.locator("#args").press("Enter"), () => t.page.locator("#run").click()]) {
    await press();
    assert.equal(await text(t.page, "#arg-error"), "ping needs an argument: type it in the Arguments field.");
    assert.equal(await t.page.locator("#args").getAttribute("aria-invalid"), "true");
    assert.equal(await t.page.evaluate(() => document.activeElement.id), "args");
  }
  assert.equal(await text(t.page, "#status"), "idle");
  assert.deepEqual(t.runRequests, []);

  // From the keyboard: arrowing through the list keeps the focus there, so every command can
  // be reached; typing on the list goes to the arguments.
  await t.page.locator('#command-list input[value="ls_all"]').check();
  await t.page.locator('#command-list input[value="ls_all"]').focus();
  await t.page.keyboard.press("ArrowDown");
  assert.equal(await t.page.locator('#command-list input[value="ping"]').isChecked(), true);
  assert.equal(await t.page.evaluate(() => document.activeElement.value), "ping");
  await t.page.keyboard.type("localhost");
  assert.equal(await t.page.evaluate(() => document.activeElement.id), "args");
  assert.equal(await t.page.locator("#args").inputValue(), "localhost");

  // A command without arguments leaves the focus where it was.
  await choose(t.page, "sys_disk");
  assert.equal(await t.page.evaluate(() => document.activeElement.value), "sys_disk");
  assert.deepEqual(t.runRequests, []);
  await finish(t);
});

test("the busy slots are shown beside the commands, read from /metrics", async () => {
  const t = await openDashboard();
  const slots = () => text(t.page, "#slots");
  const until = (want) =>
    t.page.waitForFunction((w) => document.getElementById("slots").textContent === w, want, WAIT);
  await until("Slots busy: 0 of 20");

  // The page reads the figures again every few seconds while it is visible: answers of our
  // own show that it follows them, marks a full service, and says when it cannot read them.
  let answer = { status: 200, body: "tarnwick_runs_active 3\ntarnwick_run_slots 20\n" };
  let scrapes = 0;
  await t.page.route("**/metrics", (route) => {
    scrapes++;
    route.fulfill({ status: answer.status, contentType: "text/plain; version=0.0.4", body: answer.body });
  });
  await until("Slots busy: 3 of 20");
  answer = { status: 200, body: "# HELP x\ntarnwick_run_slots 20\ntarnwick_runs_active 20\n" };
  await until("Slots busy: 20 of 20");
  assert.equal(await t.page.locator("#slots.full").count(), 1);
  answer = { status: 401, body: "" };
  await until("Slots busy: \u2013 of 20 (not available: HTTP 401)");
  assert.equal(await t.page.locator("#slots.full").count(), 0);

  // A hidden page asks nothing.
  await t.page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  const before = scrapes;
  await new Promise((r) => setTimeout(r, 9000));
  assert.equal(scrapes, before, await slots());
  await finish(t);
});

test("both pages have no accessibility violations", async () => {
  const t = await openDashboard();
  await t.page.waitForFunction(() => document.getElementById("slots-busy").textContent === "0", null, WAIT);
  assert.deepEqual(await axeViolations(t.page), [], "dashboard");
  // With a refused argument on show as well.
  await choose(t.page, "ping");
  await t.page.locator("#args").press("Enter");
  assert.deepEqual(await axeViolations(t.page), [], "dashboard with an argument error");
  await t.page.goto(`${origin}/dashboard/whitelist`);
  assert.deepEqual(await axeViolations(t.page), [], "whitelist");
  await finish(t);
});

test("a failing run marks the error trailer and ends as failed", async () => {
  const t = await openDashboard();
  // The page no longer sends a ping without its host, and the only host pinged is 127.0.0.1,
  // which answers: the failing run's answer is the service's own bytes for `ping` alone.
  await t.page.route("**/api/run", (route) =>
    route.fulfill({
      status: 200,
      contentType: "text/plain; charset=utf-8",
      body: "/bin/ping: usage error: Destination address required\n\n[ERROR] Command executed with error: exit status 1 \n",
    }),
  );
  await choose(t.page, "ping");
  await t.page.locator("#args").fill("127.0.0.1");
  await t.page.locator("#args").press("Enter");
  await waitStatus(t.page, "failed");
  assert.deepEqual(await outputLines(t.page), [
    { text: "/bin/ping: usage error: Destination address required", err: false },
    { text: "", err: false },
    { text: "[ERROR] Command executed with error: exit status 1 ", err: true },
  ]);
  assert.equal(await text(t.page, "#message"), "The command ended with an error; see the last line of the output.");
  await finish(t);
});

test("bad ping arguments are refused in the page and nothing is sent", async () => {
  const t = await openDashboard();
  await choose(t.page, "ping");
  const cases = [
    ["1.2.3.4;ls", `"1.2.3.4;ls" is refused: it does not match ${PATTERN}`],
    ["-f", `"-f" is refused: an argument must not start with "-".`],
    ["127.0.0.1 -c", `"-c" is refused: an argument must not start with "-".`],
    ["bad! -c", `"bad!" is refused: it does not match ${PATTERN}`],
    ["  127.0.0.1\t\u00e9x  ", `"\u00e9x" is refused: it does not match ${PATTERN}`],
  ];
  for (const [input, reason] of cases) {
    await t.page.locator("#args").fill(input);
    await t.page.locator("#args").press("Enter");
    assert.equal(await text(t.page, "#arg-error"), reason, `input ${JSON.stringify(input)}`);
    assert.equal(await t.page.locator("#args").getAttribute("aria-invalid"), "true", `input ${JSON.stringify(input)}`);
  }
  await t.page.locator("#run").click();
  assert.equal(await text(t.page, "#arg-error"), cases.at(-1)[1]);
  assert.equal(await text(t.page, "#status"), "idle");
  assert.deepEqual(t.runRequests.map((r) => r.postData()), []);

  // Fixing the input clears the reason and the same form then does send the run.
  await t.page.locator("#args").fill("127.0.0.1");
  assert.equal(await text(t.page, "#arg-error"), "");
  await t.page.locator("#args").press("Enter");
  await waitStatus(t.page, "running");
  await t.page.keyboard.press("Escape");
  await waitStatus(t.page, "stopped");
  assert.deepEqual(t.runRequests.map((r) => JSON.parse(r.postData())), [{ alias: "ping", args: ["127.0.0.1"] }]);
  await finish(t);
});

for (const how of ["the Stop button", "the Escape key"]) {
  test(`a streaming ping run is ended with ${how}`, async () => {
    const t = await openDashboard();
    await choose(t.page, "ping");
    await t.page.locator("#args").fill("127.0.0.1");
    await t.page.locator("#run").click();
    // A reply on screen while the run is still going shows that lines arrive as they are made.
    await t.page.waitForFunction(
      () =>
        document.getElementById("status").textContent === "running" &&
        [...document.querySelectorAll("#output .line")].some((l) => l.textContent.startsWith("64 bytes from 127.0.0.1")),
      null,
      WAIT,
    );
    assert.equal(await t.page.locator("#stop").isEnabled(), true);
    if (how === "the Stop button") {
      await t.page.locator("#stop").click();
    } else {
      await t.page.keyboard.press("Escape");
    }
    await waitStatus(t.page, "stopped");

    const lines = (await outputLines(t.page)).map((l) => l.text);
    assert.match(lines[0], /^PING 127\.0\.0\.1 \(127\.0\.0\.1\) /);
    const replies = lines.filter((l) => l.startsWith("64 bytes from 127.0.0.1"));
    assert.ok(replies.length >= 1 && replies.length < 4, `replies: ${JSON.stringify(lines)}`);
    assert.ok(!lines.some((l) => l.includes("ping statistics")), `no summary: ${JSON.stringify(lines)}`);
    assert.equal(await text(t.page, "#message"), "Stopped. Closing the connection ended the command on the server.");
    assert.equal(await t.page.locator("#stop").isDisabled(), true);
    assert.equal(await t.page.locator("#run").isEnabled(), true);
    await finish(t);
  });
}

test("the whitelist page shows every command in alias order", async () => {
  const t = await newPage();
  const res = await t.page.goto(`${origin}/dashboard/whitelist`);
  assert.equal(res.status(), 200);
  assert.equal(res.headers()["content-type"], "text/html; charset=utf-8");
  const rows = await t.page.$$eval("#whitelist tbody tr", (trs) =>
    trs.map((tr) => ({
      alias: tr.dataset.alias,
      name: tr.querySelector("th").textContent,
      path: tr.querySelector(".path").textContent,
      fixed: [...tr.querySelectorAll(".args code")].map((c) => c.textContent),
      allow: tr.querySelector(".flag").textContent,
      pattern: tr.querySelector(".pattern").textContent,
    })),
  );
  assert.deepEqual(rows, [
    { alias: "ls_all", name: "ls_all", path: "/bin/ls", fixed: ["-la"], allow: "false", pattern: "" },
    { alias: "ping", name: "ping", path: "/bin/ping", fixed: ["-c", "4"], allow: "true", pattern: PATTERN },
    { alias: "sys_disk", name: "sys_disk", path: "/usr/bin/df", fixed: ["-h"], allow: "false", pattern: "" },
  ]);
  assert.equal(await t.page.locator('a[href="/dashboard"]').count(), 1);

  // An alias links to the console with that command chosen.
  await t.page.locator('#whitelist a.alias:text-is("ping")').click();
  await t.page.waitForURL(`${origin}/dashboard#ping`, WAIT);
  await t.page.locator("#command-list input[name=alias]").nth(2).waitFor({ state: "attached", ...WAIT });
  assert.equal(await t.page.locator('#command-list input[value="ping"]').isChecked(), true);
  assert.equal(await t.page.locator("#args").isEnabled(), true);
  await finish(t);
});

test("screenshots of both pages on a desktop and a phone", async () => {
  for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
    for (const scheme of ["light", "dark"]) {
      const suffix = scheme === "light" ? "" : "-dark";
      const t = await openDashboard(viewport);
      await t.page.emulateMedia({ colorScheme: scheme });
      await choose(t.page, "sys_disk");
      await t.page.locator("#run").click();
      await waitStatus(t.page, "finished");
      await t.page.locator("#run").blur();
      await t.page.screenshot({ path: path.join(outDir, `dashboard-${name}${suffix}.png`), fullPage: true });

      await t.page.goto(`${origin}/dashboard/whitelist`);
      await t.page.screenshot({ path: path.join(outDir, `whitelist-${name}${suffix}.png`), fullPage: true });
      await finish(t);
    }
  }
});

// Starts `count` runs of "ping 127.0.0.1" (about three seconds each) and resolves once each
// has answered its header, that is once each holds a slot; a caller still sending its body
// holds none. Each holder's `done` resolves when its run has ended.
function holdSlots(count) {
  const body = JSON.stringify({ alias: "ping", args: ["127.0.0.1"] });
  return Promise.all(
    Array.from({ length: count }, () => new Promise((resolve, reject) => {
      // Over TLS the test trusts the service's certificate through NODE_EXTRA_CA_CERTS.
      const where = { host: base.hostname.replace(/^\[|\]$/g, ""), port: Number(base.port || 80) };
      const s = (base.protocol === "https:" ? tls : net).connect(where, () => {
        s.write(`POST /api/run HTTP/1.1\r\nHost: ${base.host}\r\nContent-Type: application/json\r\n` +
          `Connection: close\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
      });
      let seen = "";
      let started = false;
      const done = new Promise((end) => s.on("close", end));
      s.on("data", (d) => {
        seen += d.toString("latin1");
        if (!started && seen.includes("\r\n\r\n")) {
          started = true;
          if (!seen.startsWith("HTTP/1.1 200 ")) reject(new Error(`a holder was refused: ${seen}`));
          resolve({ socket: s, done });
        }
      });
      s.on("error", reject);
    })),
  );
}

// "{}" decodes but names no command: refused as unbuildable (400) when a slot is free and with
// 429 when none is, without running anything: a safe way to watch the slots fill and empty.
async function waitForSlots(busy) {
  const want = busy ? 429 : 400;
  for (let i = 0; i < 100; i++) {
    const res = await fetch(`${origin}/api/run`, { method: "POST", body: "{}" });
    await res.arrayBuffer();
    if (res.status === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the run endpoint never answered ${want}`);
}

test("a run refused for lack of slots says so and fails", async () => {
  const t = await openDashboard();
  const holders = await holdSlots(20);
  try {
    await waitForSlots(true);
    await choose(t.page, "sys_disk");
    await t.page.locator("#run").click();
    await waitStatus(t.page, "failed");
    assert.equal(await text(t.page, "#message"), "all 20 slots busy, retry in a few seconds");
    assert.deepEqual(await outputLines(t.page), []);
  } finally {
    await Promise.all(holders.map((h) => h.done));
  }
  await waitForSlots(false);
  await t.page.locator("#run").click();
  await waitStatus(t.page, "finished");
  await finish(t);
});

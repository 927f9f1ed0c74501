// Debian's headless Chromium, started the one way every browser test starts it: a throw-away
// profile, no sandbox (the tests may run as root), and nothing that reaches beyond the machine
// on its own (no background networking, no component updates, no sync, no QUIC).
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

// A persistent context in a fresh profile directory; `close()` ends the browser and removes
// the directory. `options` are passed on to Playwright (viewport, ignoreHTTPSErrors...).
export async function launchChromium(options = {}) {
  const userDataDir = await mkdtemp(path.join(tmpdir(), "tarnwick-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

#!/usr/bin/env bash
# Runs the browser test against the real service: starts BINARY in http mode on 127.0.0.1:8084
# from the repository root (the pages read ./templates), waits for the port, runs
# dashboard.test.mjs, and stops the server whatever the outcome. Screenshots and the server's
# log (server.log) go to OUTDIR.
#
# Usage: tests/browser/run.sh BINARY OUTDIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY OUTDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
mkdir -p "$2"
outdir=$(cd "$2" && pwd)
port=8084

if [ ! -x "$binary" ]; then
  echo "not an executable: $binary" >&2
  exit 2
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "/usr/bin/chromium is missing (apt-get install chromium)" >&2
  exit 2
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null)
fi

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
if port_open; then
  echo "127.0.0.1:$port is already in use" >&2
  exit 1
fi

cd "$root"
Tailscale_Addr=127.0.0.1 "$binary" >"$outdir/server.log" 2>&1 &
server=$!
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop_server EXIT

for _ in $(seq 1 200); do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "the server exited before it listened; its log:" >&2
    cat "$outdir/server.log" >&2
    exit 1
  fi
  if port_open; then
    break
  fi
  sleep 0.1
done
if ! port_open; then
  echo "the server did not listen on 127.0.0.1:$port within 20 s" >&2
  exit 1
fi

node "$here/dashboard.test.mjs" "http://127.0.0.1:$port" "$outdir"

#!/usr/bin/env bash
# Runs the browser test against the real service: starts BINARY in http mode on 127.0.0.1:8084
# from the repository root (the pages read ./templates), waits for the port, runs
# dashboard.test.mjs, then starts it again with access tokens and runs access.test.mjs, then
# once more speaking TLS (a self-signed certificate made here) and runs dashboard.test.mjs over
# https, and stops the server whatever the outcome. Screenshots and the server's logs (server.log,
# server-tokens.log) go to OUTDIR.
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
server=""
tokens=$(mktemp -d)
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$tokens"
}
trap cleanup EXIT

# start_server LOG [NAME=VALUE...]: starts the binary with the extra environment and waits
# until it listens.
start_server() {
  local log=$1
  shift
  env Tailscale_Addr=127.0.0.1 "$@" "$binary" >"$log" 2>&1 &
  server=$!
  for _ in $(seq 1 200); do
    if ! kill -0 "$server" 2>/dev/null; then
      echo "the server exited before it listened; its log:" >&2
      cat "$log" >&2
      exit 1
    fi
    if port_open; then
      return 0
    fi
    sleep 0.1
  done
  echo "the server did not listen on 127.0.0.1:$port within 20 s" >&2
  exit 1
}

start_server "$outdir/server.log"
node "$here/dashboard.test.mjs" "http://127.0.0.1:$port" "$outdir"
stop_server

# Again with access tokens: the file holds only the digest of the token.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
printf '# the browser test\nbrowser sha256:%s\n' "$digest" >"$tokens/tokens"
chmod 0600 "$tokens/tokens"
start_server "$outdir/server-tokens.log" TARNWICK_TOKENS_FILE="$tokens/tokens"
node "$here/access.test.mjs" "http://127.0.0.1:$port" "$outdir" "$token" "$server"
stop_server

# Over TLS: the same dashboard test at https://, the certificate made here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tokens/key.pem" -out "$tokens/cert.pem" 2>/dev/null
chmod 0600 "$tokens/key.pem"
start_server "$outdir/server-tls.log" TARNWICK_TLS_CERT_FILE="$tokens/cert.pem" \
  TARNWICK_TLS_KEY_FILE="$tokens/key.pem"
NODE_EXTRA_CA_CERTS="$tokens/cert.pem" node "$here/dashboard.test.mjs" "https://127.0.0.1:$port" "$outdir/tls"

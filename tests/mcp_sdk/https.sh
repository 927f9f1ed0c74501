#!/usr/bin/env bash
# http.test.mjs over TLS: a CA and a certificate for 127.0.0.1 made here (openssl), the CA
# trusted through NODE_EXTRA_CA_CERTS as an operator would for a Node-based MCP host.
# Usage: https.sh (TARNWICK_BINARY set; run from tests/mcp_sdk)
set -euo pipefail
dir=$(mktemp -d /tmp/tarnwick-mcp-tls-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=tarnwick test CA" -addext basicConstraints=critical,CA:TRUE \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
chmod 600 ./*.key
cd - >/dev/null
TARNWICK_TEST_TLS_DIR="$dir" NODE_EXTRA_CA_CERTS="$dir/ca.pem" node --test http.test.mjs

#!/usr/bin/env bash
# The binary on 127.0.0.1:8084 speaking TLS, with certificates made here (openssl): the
# settings refused at start, every route over curl (the run streamed line by line), the
# protocol rows through openssl s_client, handshakes that never finish or are garbage,
# client certificates and the caller they name, and the reload of the files (also by
# rename). Usage: tls.sh TARNWICK_BINARY
set -euo pipefail
binary=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/tarnwick-tls-XXXXXX)
pid=""
cleanup() {
  stop
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- tarnwick stderr" >&2
  cat "$work/tarnwick.err" >&2 2>/dev/null || true
  exit 1
}

# Waits up to 20 s (a liveness bound) for "$@" to succeed.
eventually() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}

# Starts the binary with the environment given as NAME=VALUE arguments and waits until it
# listens.
start() {
  stop
  (cd "$source_dir" && exec env Tailscale_Addr=127.0.0.1 "$@" "$binary" 2>"$work/tarnwick.err") &
  pid=$!
  listening() { ss -Htln "sport = :8084" | grep -q .; }
  eventually listening || fail "tarnwick does not listen"
}

# Whether "$@" ends (EOF or reset from the peer) before a time-out.
closes() {
  local rc=0
  timeout "$@" >/dev/null 2>&1 || rc=$?
  [ "$rc" -ne 124 ]
}

cd "$work"
# ---- certificates: a server CA, a client CA, and the certificates they sign ----
ossl() { openssl "$@" 2>/dev/null; }
newkey() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() {  # ca NAME CN
  newkey "$1.key"
  ossl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# sign NAME SUBJECT CA EXT DAYS: a key and a certificate signed by CA.
sign() {
  newkey "$1.key"
  ossl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  ossl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days "$5" \
    -extfile "$1.ext" -out "$1.pem"
}
ca server_ca "tarnwick test CA"
ca client_ca "tarnwick test client CA"
sign server "/CN=localhost" server_ca \
  "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth" 90
sign server2 "/CN=renewed" server_ca \
  "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth" 90
sign alice "/CN=alice" client_ca "extendedKeyUsage=clientAuth" 30
sign sanonly "/O=fleet" client_ca "subjectAltName=DNS:bob.example,DNS:other.example
extendedKeyUsage=clientAuth" 30
sign stranger "/CN=stranger" server_ca "extendedKeyUsage=clientAuth" 30
# An expired client certificate: `openssl ca` takes explicit dates.
mkdir -p cadb && : >cadb/index.txt && echo 1000 >cadb/serial
cat >ca.cnf <<EOF
[ca]
default_ca = test
[test]
database = $work/cadb/index.txt
serial = $work/cadb/serial
new_certs_dir = $work/cadb
default_md = sha256
policy = any
[any]
commonName = supplied
EOF
newkey expired.key
ossl req -new -key expired.key -subj "/CN=expired" -out expired.csr
ossl ca -batch -config ca.cnf -cert client_ca.pem -keyfile client_ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem
[ -s expired.pem ] || fail "no expired certificate made"
chmod 600 ./*.key
cat server.pem server_ca.pem >chain.pem
cp server.key server_key_copy.key

tls_env=(TARNWICK_TLS_CERT_FILE="$work/server.pem" TARNWICK_TLS_KEY_FILE="$work/server.key")
cacert=(--cacert "$work/server_ca.pem")
base=https://127.0.0.1:8084

# ---- settings refused at start: the fatal line names the file and why ----
newkey encrypted_plain.key
ossl pkey -in encrypted_plain.key -aes256 -passout pass:secret -out encrypted.key
chmod 600 encrypted.key
cp server.key readable.key && chmod 644 readable.key
cp server.key foreign.key && chmod 600 foreign.key && chown 65534 foreign.key
echo "not a certificate" >garbage.pem
echo "not a key" >garbage.key && chmod 600 garbage.key
while IFS='|' read -r env want; do
  [ -n "$env" ] || continue
  # shellcheck disable=SC2086
  if (cd "$source_dir" && env -u Tailscale_Addr Tailscale_Addr=127.0.0.1 $env timeout 10 "$binary" \
        2>"$work/fatal.err" >/dev/null); then
    fail "started with $env"
  fi
  grep -qF -- "$want" fatal.err || { cat fatal.err >&2; fail "with $env: no line '$want'"; }
done <<EOF
TARNWICK_TLS_CERT_FILE=$work/server.pem|TLS certificate file $work/server.pem: set without TARNWICK_TLS_KEY_FILE (both or neither)
TARNWICK_TLS_KEY_FILE=$work/server.key|TLS key file $work/server.key: set without TARNWICK_TLS_CERT_FILE (both or neither)
TARNWICK_TLS_CLIENT_CA_FILE=$work/client_ca.pem|TLS client CA file $work/client_ca.pem: set without TARNWICK_TLS_CERT_FILE and TARNWICK_TLS_KEY_FILE
TARNWICK_TLS_CERT_FILE=$work/missing.pem TARNWICK_TLS_KEY_FILE=$work/server.key|TLS certificate file $work/missing.pem: No such file or directory
TARNWICK_TLS_CERT_FILE=$work/garbage.pem TARNWICK_TLS_KEY_FILE=$work/server.key|TLS certificate file $work/garbage.pem: no PEM certificate in it
TARNWICK_TLS_CERT_FILE=$work/server.pem TARNWICK_TLS_KEY_FILE=$work/garbage.key|TLS key file $work/garbage.key: no PEM private key in it
TARNWICK_TLS_CERT_FILE=$work/server.pem TARNWICK_TLS_KEY_FILE=$work/readable.key|TLS key file $work/readable.key: others may read or write it (make it mode 0640 or stricter)
TARNWICK_TLS_CERT_FILE=$work/server.pem TARNWICK_TLS_KEY_FILE=$work/foreign.key|TLS key file $work/foreign.key: owned by user 65534, neither root nor the service's user (chown it to one of them)
TARNWICK_TLS_CERT_FILE=$work/server.pem TARNWICK_TLS_KEY_FILE=$work/alice.key|TLS key file $work/alice.key: does not match the certificate in $work/server.pem
TARNWICK_TLS_CERT_FILE=$work/server.pem TARNWICK_TLS_KEY_FILE=$work/encrypted.key|TLS key file $work/encrypted.key: protected by a passphrase
TARNWICK_TLS_CERT_FILE=$work/server.pem TARNWICK_TLS_KEY_FILE=$work/server.key TARNWICK_TLS_CLIENT_CA_FILE=$work/garbage.pem|TLS client CA file $work/garbage.pem: no PEM certificate in it
EOF
echo "ok: settings refused at start"

# ---- every route over TLS ----
start TARNWICK_AUDIT=1 "${tls_env[@]}"
grep -q "TLS on: port 8084 speaks only TLS" tarnwick.err || fail "no TLS line"
code() { curl -s "${cacert[@]}" -o /dev/null -w '%{http_code}' "$@"; }
[ "$(code $base/api/whitelist)" = 200 ] || fail "GET /api/whitelist"
curl -sf "${cacert[@]}" $base/api/whitelist | grep -q '"ping"' || fail "whitelist body"
[ "$(code $base/dashboard)" = 200 ] || fail "GET /dashboard"
[ "$(code $base/dashboard/whitelist)" = 200 ] || fail "GET /dashboard/whitelist"
curl -sf "${cacert[@]}" $base/metrics | grep -c "^# TYPE" >/dev/null || fail "GET /metrics"
curl -sf "${cacert[@]}" -d '{"alias":"sys_disk"}' $base/api/run | grep -c Filesystem >/dev/null ||
  fail "POST /api/run sys_disk"
# The ALPN answer and the Origin check compare https:// origins.
curl -sv "${cacert[@]}" -o /dev/null $base/api/whitelist 2>&1 | grep -q "ALPN: server accepted http/1.1" ||
  fail "no ALPN http/1.1"
[ "$(code -H 'Origin: https://127.0.0.1:8084' -d '{"alias":"sys_disk"}' $base/api/run)" = 200 ] ||
  fail "same https origin refused"
[ "$(code -H 'Origin: http://127.0.0.1:8084' -d '{"alias":"sys_disk"}' $base/api/run)" = 403 ] ||
  fail "http origin let in on the TLS port"
# /mcp: initialize and a tool call.
mcp() {
  curl -sf "${cacert[@]}" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H 'MCP-Protocol-Version: 2025-06-18' \
    -d "$1" $base/mcp
}
mcp '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}' |
  grep -q '"protocolVersion"' || fail "/mcp initialize"
mcp '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sys_disk","arguments":{}}}' |
  grep -q 'Filesystem' || fail "/mcp tools/call"
# Streamed: each ping line reaches the client when ping writes it, about a second apart.
curl -sN "${cacert[@]}" -d '{"alias":"ping","args":["127.0.0.1"]}' $base/api/run |
  while IFS= read -r line; do echo "$(date +%s.%N) $line"; done >stream.txt
[ "$(grep -c 'bytes from' stream.txt)" -ge 3 ] || { cat stream.txt; fail "ping lines"; }
first=$(grep -m1 'bytes from' stream.txt | cut -d' ' -f1)
last=$(tail -1 stream.txt | cut -d' ' -f1)
awk -v a="$first" -v b="$last" 'BEGIN { exit !(b - a > 2) }' ||
  { cat stream.txt; fail "ping lines arrived at once, not streamed"; }
# Disconnect kills the child: a ping cut off after a second leaves no ping behind.
curl -sN "${cacert[@]}" -m 1 -d '{"alias":"ping","args":["127.0.0.1"]}' $base/api/run \
  >/dev/null || true
eventually bash -c "! pgrep -P $pid -x ping >/dev/null" || fail "ping outlived its client"
echo "ok: every route over TLS"

# ---- plain HTTP to the TLS port ----
plain=$(curl -s http://127.0.0.1:8084/api/whitelist -w ' %{http_code}')
[ "$plain" = "400 Bad Request: this port speaks TLS (use https://)
 400" ] || fail "plain HTTP answer: $plain"
echo "ok: plain HTTP told to use TLS"

# ---- protocol rows (openssl s_client): accepted or refused ----
s_client() { timeout 10 openssl s_client -connect 127.0.0.1:8084 -CAfile server_ca.pem "$@" </dev/null >s_client.out 2>&1; }
while IFS='|' read -r want args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  if s_client $args && grep -q "Verify return code: 0" s_client.out; then got=accepted; else got=refused; fi
  [ "$got" = "$want" ] || { cat s_client.out >&2; fail "s_client $args: $got, want $want"; }
done <<'EOF'
accepted|-tls1_3
accepted|-tls1_2
refused|-tls1_1 -cipher DEFAULT@SECLEVEL=0
refused|-tls1 -cipher DEFAULT@SECLEVEL=0
refused|-tls1_2 -cipher AES128-GCM-SHA256
refused|-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256
refused|-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA
accepted|-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256
accepted|-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384
accepted|-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305
refused|-tls1_3 -alpn h2
accepted|-tls1_3 -alpn h2,http/1.1
EOF
# Server preference: offered last, the strongest suite still wins.
s_client -tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256 || true
grep -q "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256" s_client.out || { cat s_client.out; fail "no server preference"; }
echo "ok: protocol rows"

# ---- handshakes that never finish, and garbage ----
# A client that connects and sends nothing, and one that stops in the middle of its
# ClientHello, are closed by the 10 s deadline; meanwhile others are served.
t0=$(date +%s)
exec 3<>/dev/tcp/127.0.0.1/8084
exec 4<>/dev/tcp/127.0.0.1/8084
printf '\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03' >&4
[ "$(code $base/api/whitelist)" = 200 ] || fail "served nobody while a handshake stalled"
closes 15 cat <&3 || fail "stalled handshake not closed within 15 s"
closes 5 cat <&4 || fail "half ClientHello not closed"
t1=$(date +%s)
[ $((t1 - t0)) -ge 9 ] && [ $((t1 - t0)) -le 12 ] || fail "stalled handshake closed after $((t1 - t0)) s"
exec 3>&- 4>&-
# Garbage in place of a ClientHello is closed at once; the service lives on.
exec 3<>/dev/tcp/127.0.0.1/8084
head -c 4096 /dev/urandom | tr -d 'A-Z' >&3 || true
closes 5 cat <&3 || fail "garbage not closed"
exec 3>&-
[ "$(code $base/api/whitelist)" = 200 ] || fail "not serving after garbage"
kill -0 "$pid" || fail "service died"
echo "ok: stalled and garbage handshakes"

# ---- reload: a renewed certificate by rename, then a bad pair ----
serial() { timeout 5 openssl s_client -connect 127.0.0.1:8084 -CAfile server_ca.pem </dev/null 2>/dev/null | openssl x509 -noout -subject; }
cp server.pem live.pem && cp server.key live.key && chmod 600 live.key
start TARNWICK_TLS_CERT_FILE="$work/live.pem" TARNWICK_TLS_KEY_FILE="$work/live.key"
serial | grep -q "CN = localhost" || fail "first certificate"
cp server2.pem live.pem.new && mv live.pem.new live.pem
cp server2.key live.key.new && chmod 600 live.key.new && mv live.key.new live.key
eventually bash -c "$(declare -f serial); serial | grep -q 'CN = renewed'" || fail "renewal not used"
grep -q "TLS certificate files reloaded" tarnwick.err || fail "no reload line"
# A key that does not match: the last good pair stays, one line says why.
cp alice.key live.key.new && chmod 600 live.key.new && mv live.key.new live.key
sleep 2.5
serial | grep -q "CN = renewed" || fail "bad pair replaced the good one"
[ "$(grep -c "TLS certificate files not reloaded, keeping the last good ones: TLS key file $work/live.key: does not match" tarnwick.err)" = 1 ] ||
  fail "bad pair not logged once"
sleep 1.5
[ "$(grep -c "not reloaded" tarnwick.err)" = 1 ] || fail "bad pair logged again"
echo "ok: reload"

# ---- client certificates ----
start TARNWICK_AUDIT=1 "${tls_env[@]}" TARNWICK_TLS_CLIENT_CA_FILE="$work/client_ca.pem"
with() { local who=$1; shift; code --cert "$work/$who.pem" --key "$work/$who.key" "$@"; }
[ "$(with alice $base/api/whitelist)" = 200 ] || fail "alice refused"
[ "$(code $base/api/whitelist)" = 000 ] || fail "no certificate let in"
[ "$(with stranger $base/api/whitelist)" = 000 ] || fail "another CA's certificate let in"
[ "$(with expired $base/api/whitelist)" = 000 ] || fail "expired certificate let in"
for who in none stranger expired; do
  printf 'GET /api/whitelist HTTP/1.1\r\nHost: x\r\n\r\n' | timeout 5 openssl s_client -quiet \
    -connect 127.0.0.1:8084 -CAfile server_ca.pem $([ $who = none ] || echo "-cert $who.pem -key $who.key") \
    >s_client.out 2>&1 || true
  ! grep -q "HTTP/1.1 200" s_client.out || fail "s_client with $who got an answer"
done
# The caller named in the audit line: the common name, else the first DNS name.
with alice -d '{"alias":"sys_disk"}' $base/api/run >/dev/null
with sanonly -d '{"alias":"sys_disk"}' $base/api/run >/dev/null
eventually grep -q '"caller":"alice"' tarnwick.err || fail "no caller alice"
eventually grep -q '"caller":"bob.example"' tarnwick.err || fail "no caller bob.example"
# With tokens too, the token names the caller and the certificate is an extra gate.
echo "robot s3cret-token" >tokens && chmod 600 tokens
start TARNWICK_AUDIT=1 "${tls_env[@]}" TARNWICK_TLS_CLIENT_CA_FILE="$work/client_ca.pem" \
  TARNWICK_TOKENS_FILE="$work/tokens"
[ "$(with alice $base/api/whitelist)" = 401 ] || fail "certificate without token let in"
[ "$(with alice -H 'Authorization: Bearer s3cret-token' -d '{"alias":"sys_disk"}' $base/api/run)" = 200 ] ||
  fail "certificate and token refused"
[ "$(code -H 'Authorization: Bearer s3cret-token' $base/api/whitelist)" = 000 ] ||
  fail "token without certificate let in"
eventually grep -q '"caller":"robot"' tarnwick.err || fail "token's name not the caller"
echo "ok: client certificates"

# ---- a TLS-off service maps no OpenSSL ----
start
curl -sf -o /dev/null http://127.0.0.1:8084/api/whitelist || fail "plain service"
! grep -E 'libssl|libcrypto' /proc/$pid/maps || fail "TLS-off service maps OpenSSL"
echo "ok: no OpenSSL without TLS"

#!/usr/bin/env bash
# A real Prometheus (Debian's package) scrapes the binary on https://127.0.0.1:8084 every
# second, as two jobs: one trusting the test CA only, one also presenting a client
# certificate. With TLS alone both are up; once the service requires client certificates
# only the second is, and its figures still come back through Prometheus' query API.
# Usage: prometheus_tls.sh TARNWICK_BINARY
set -euo pipefail
binary=$(realpath "$1")
work=$(mktemp -d /tmp/tarnwick-prometheus-tls-XXXXXX)
source "$(dirname "$0")/prometheus_lib.sh"

cd "$work"
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 30 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE 2>/dev/null
}
sign() {  # sign NAME CN CA EXT
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca server_ca
ca client_ca
sign server 127.0.0.1 server_ca "subjectAltName=IP:127.0.0.1"
sign scraper prometheus client_ca "extendedKeyUsage=clientAuth"
chmod 600 ./*.key

start() {
  if [ -n "$tarnwick" ]; then kill "$tarnwick"; wait "$tarnwick" 2>/dev/null || true; fi
  env Tailscale_Addr=127.0.0.1 TARNWICK_TLS_CERT_FILE="$work/server.pem" \
    TARNWICK_TLS_KEY_FILE="$work/server.key" "$@" "$binary" 2>"$work/tarnwick.err" &
  tarnwick=$!
  eventually curl -sf --cacert server_ca.pem --cert scraper.pem --key scraper.key -o /dev/null \
    https://127.0.0.1:8084/metrics || fail "tarnwick does not answer over TLS"
}
start

cat >prometheus.yml <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tls
    scheme: https
    tls_config:
      ca_file: $work/server_ca.pem
    static_configs:
      - targets: ['127.0.0.1:8084']
  - job_name: tls_client
    scheme: https
    tls_config:
      ca_file: $work/server_ca.pem
      cert_file: $work/scraper.pem
      key_file: $work/scraper.key
    static_configs:
      - targets: ['127.0.0.1:8084']
YAML
start_prometheus "$work/prometheus.yml"

eventually expect 'up{job="tls"}' 1 || fail "$(cat last)"
eventually expect 'up{job="tls_client"}' 1 || fail "$(cat last)"
eventually expect 'tarnwick_run_slots{job="tls"}' 20 || fail "$(cat last)"
echo "prometheus over TLS: both jobs up"

start TARNWICK_TLS_CLIENT_CA_FILE="$work/client_ca.pem"
curl -sf --cacert server_ca.pem --cert scraper.pem --key scraper.key -o /dev/null \
  -d '{"alias":"sys_disk"}' https://127.0.0.1:8084/api/run || fail "run with a client certificate"
eventually expect 'up{job="tls"}' 0 || fail "$(cat last)"
eventually expect 'up{job="tls_client"}' 1 || fail "$(cat last)"
eventually expect 'tarnwick_runs_started_total{job="tls_client",alias="sys_disk",via="http"}' 1 ||
  fail "$(cat last)"
echo "prometheus over TLS with client certificates: only the job with one is up"

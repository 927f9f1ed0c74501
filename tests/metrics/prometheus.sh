#!/usr/bin/env bash
# A real Prometheus (Debian's package) scrapes the binary on 127.0.0.1:8084 every second;
# after sys_disk twice and ping once, the figures must come back through Prometheus' own
# query API. Usage: prometheus.sh TARNWICK_BINARY
set -euo pipefail
binary=$1
work=$(mktemp -d /tmp/tarnwick-prometheus-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- tarnwick stderr" >&2; cat "$work/tarnwick.err" >&2 || true
  echo "--- prometheus stderr" >&2; tail -20 "$work/prometheus.err" >&2 || true
  exit 1
}

# Waits up to 30 s (a liveness bound) for "$@" to succeed.
eventually() {
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A port of our own for Prometheus: the first one from 19090 nobody listens on.
port=19090
while ss -Htln "sport = :$port" | grep -q .; do port=$((port + 1)); done

Tailscale_Addr=127.0.0.1 "$binary" 2>"$work/tarnwick.err" &
pids+=($!)
eventually curl -sf -o /dev/null http://127.0.0.1:8084/metrics || fail "tarnwick does not answer"

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tarnwick
    static_configs:
      - targets: ['127.0.0.1:8084']
YAML
promtool check config "$work/prometheus.yml" >/dev/null || fail "promtool rejects the configuration"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$port" --log.level=warn 2>"$work/prometheus.err" &
pids+=($!)
eventually curl -sf -o /dev/null "http://127.0.0.1:$port/-/ready" || fail "prometheus is not ready"

for body in '{"alias":"sys_disk"}' '{"alias":"sys_disk"}' '{"alias":"ping","args":["127.0.0.1"]}'; do
  curl -sf -o /dev/null -X POST -d "$body" http://127.0.0.1:8084/api/run || fail "run $body"
done

# The value Prometheus holds for an instant query, or nothing.
query() {
  curl -sf -G --data-urlencode "query=$1" "http://127.0.0.1:$port/api/v1/query" |
    grep -o '"value":\[[0-9.]*,"[^"]*"\]' | sed 's/.*,"\(.*\)"\]/\1/'
}
expect() {
  local got
  got=$(query "$1")
  [ "$got" = "$2" ] && return 0
  echo "waiting: $1 = '$got', want '$2'" >"$work/last"
  return 1
}

checks=(
  'up{job="tarnwick"}=1'
  'tarnwick_runs_started_total{alias="sys_disk",via="http"}=2'
  'tarnwick_runs_finished_total{alias="sys_disk",via="http",outcome="ok"}=2'
  'tarnwick_runs_finished_total{alias="ping",via="http",outcome="ok"}=1'
  'tarnwick_run_duration_seconds_count{alias="ping"}=1'
  'sum(tarnwick_refusals_total)=0'
  'tarnwick_run_slots=20'
  'tarnwick_http_requests_total{route="/api/run",code="200"}=3'
  'count(process_resident_memory_bytes > 0)=1'
)
for check in "${checks[@]}"; do
  q=${check%=*}
  want=${check##*=}
  eventually expect "$q" "$want" || fail "$(cat "$work/last")"
done
echo "prometheus: ${#checks[@]} figures read back"

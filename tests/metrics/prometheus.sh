#!/usr/bin/env bash
# A real Prometheus (Debian's package) scrapes the binary on 127.0.0.1:8084 every second;
# after sys_disk twice and ping once, the figures must come back through Prometheus' own
# query API. Usage: prometheus.sh TARNWICK_BINARY
set -euo pipefail
binary=$1
work=$(mktemp -d /tmp/tarnwick-prometheus-XXXXXX)
source "$(dirname "$0")/prometheus_lib.sh"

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
start_prometheus "$work/prometheus.yml"

for body in '{"alias":"sys_disk"}' '{"alias":"sys_disk"}' '{"alias":"ping","args":["127.0.0.1"]}'; do
  curl -sf -o /dev/null -X POST -d "$body" http://127.0.0.1:8084/api/run || fail "run $body"
done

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

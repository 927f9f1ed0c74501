# What the Prometheus scripts share; sourced after `work` names their scratch directory.
# Processes started in the background go into `pids` (tarnwick's, when it is restarted, into
# `tarnwick`); all of them are stopped and the directory removed on exit.
pids=()
tarnwick=""
cleanup() {
  for pid in $tarnwick "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $tarnwick "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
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

# Checks the configuration file $1 with promtool, then starts Prometheus with it on a port of
# its own (the first one from 19090 nobody listens on, left in `port`) and waits until it is
# ready.
start_prometheus() {
  promtool check config "$1" >/dev/null || fail "promtool rejects the configuration"
  port=19090
  while ss -Htln "sport = :$port" | grep -q .; do port=$((port + 1)); done
  prometheus --config.file="$1" --storage.tsdb.path="$work/data" \
    --web.listen-address="127.0.0.1:$port" --log.level=warn 2>"$work/prometheus.err" &
  pids+=($!)
  eventually curl -sf -o /dev/null "http://127.0.0.1:$port/-/ready" || fail "prometheus is not ready"
}

# The value Prometheus holds for an instant query, or nothing.
query() {
  curl -sf -G --data-urlencode "query=$1" "http://127.0.0.1:$port/api/v1/query" |
    grep -o '"value":\[[0-9.]*,"[^"]*"\]' | sed 's/.*,"\(.*\)"\]/\1/'
}
# Whether query $1 gives $2 now; what it gave instead is left in $work/last.
expect() {
  local got
  got=$(query "$1")
  [ "$got" = "$2" ] && return 0
  echo "waiting: $1 = '$got', want '$2'" >"$work/last"
  return 1
}

#!/usr/bin/env bash
# The management port's round trips against redis-server's PING, measured by one small client of
# our own (bench/mgmt_roundtrip.cpp) against both servers in the same run:
#   * one query on a held connection vs one PING on a held connection (target: no slower);
#   * a connect + query + disconnect cycle vs a bare TCP connect + close (target: within 1.5x),
#     and vs connect + PING + close to redis-server;
#   * zlsample's resident memory before and after 10,000 cycles (target: flat).
#
#   ZL_BENCH_BUILD_DIR=build/bench bench/mgmt_roundtrip.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZL_BENCH_BUILD_DIR:-build/bench}
client=$build/bench/mgmt_roundtrip
zlsample=$build/zlsample/zlsample
for tool in "$client" "$zlsample" redis-server python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  python3 - "$1" <<'PY'
import socket, sys, time
end = time.monotonic() + 10
while time.monotonic() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.01)
sys.exit(1)
PY
}

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
sample_port=$(free_port)
"$zlsample" --port "$sample_port" --log-dir "$work" >"$work/zlsample.out" 2>&1 &
sample_pid=$!
pids+=("$sample_pid")
wait_port "$redis_port" || { echo "redis-server did not start" >&2; exit 1; }
wait_port "$sample_port" || { echo "zlsample did not start" >&2; exit 1; }

"$client" "$sample_port" "$redis_port" "$sample_pid"

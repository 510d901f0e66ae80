#!/usr/bin/env bash
# The management port's round trips against redis-server's PING, measured by one small client of
# our own (bench/mgmt_roundtrip.cpp) against both servers in the same run:
#   * one query on a held connection vs one PING on a held connection (target: no slower),
#     with both servers' threads on one CPU and the client on that CPU, then on another;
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

source bench/lib/servers.bash

start_servers "$zlsample"

"$client" "$sample_port" "$redis_port" "$sample_pid" "${pids[0]}"

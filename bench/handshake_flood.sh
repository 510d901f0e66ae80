#!/usr/bin/env bash
# A flood of genuine hellos from a key the component does not list (bench/handshake_flood.cpp,
# 300 connections, each hello on a connection of its own) against a keyed zlsample, once with
# the handshake budget switched off (ZLSAMPLE_HANDSHAKE_BUDGET=off: every hello costs its
# X25519 work, as before the budget) and once as shipped, in the same run:
#   * the component's CPU seconds per second of flood (utime + stime from /proc), budget on
#     against off, and on against one whole core (target: at most 0.10);
#   * a listed client's handshake (probectl -N, wall time, median of 15) under the flood
#     against without it, budget on.
#
#   ZL_BENCH_BUILD_DIR=build/bench bench/handshake_flood.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZL_BENCH_BUILD_DIR:-build/bench}
flooder=$build/bench/handshake_flood
zlsample=$build/zlsample/zlsample
probectl=$build/probectl/probectl
for tool in "$flooder" "$zlsample" "$probectl" python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

source testsupport/loopback.bash
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$probectl" --generate-key "$work/component.key" --comment bench-component >/dev/null
"$probectl" --generate-key "$work/client.key" --comment bench-client >/dev/null
sed 's/^/admin /' "$work/client.key.pub" >"$work/clients"
component_key=$(cut -d' ' -f2 "$work/component.key.pub")
seconds=5
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Median wall time in ms of 15 runs of probectl -N against port $1.
handshake_ms() {
  local port=$1 i start end times=()
  for i in $(seq 15); do
    start=$(date +%s%N)
    env ZL_MANAGEMENT_KEY_FILE="$work/client.key" ZL_KNOWN_COMPONENTS_FILE="$work/known" \
      "$probectl" -n localhost -p "$port" -N >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f\n", a[int((NR+1)/2)]/1000}'
}

# Starts a keyed zlsample with the budget $1 (on/off); sets port and pid.
start_sample() {
  port=$(free_port)
  mkdir -p "$work/log-$1"
  ZLSAMPLE_HANDSHAKE_BUDGET=$1 "$zlsample" --port "$port" --log-dir "$work/log-$1" \
    --key-file "$work/component.key" --clients-file "$work/clients" >"$work/sample-$1.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port" || { echo "zlsample did not start" >&2; exit 1; }
  echo "localhost:$port $(cut -d' ' -f1-2 "$work/component.key.pub")" >"$work/known"
}

declare -A cores quiet flooded
for budget in off on; do
  start_sample "$budget"
  quiet[$budget]=$(handshake_ms "$port")
  before=$(cpu_ticks "$pid")
  t0=$(date +%s%N)
  "$flooder" "$port" "$component_key" 300 "$seconds" >"$work/hellos-$budget" &
  flood=$!
  sleep 1
  flooded[$budget]=$(handshake_ms "$port")
  wait "$flood"
  t1=$(date +%s%N)
  after=$(cpu_ticks "$pid")
  cores[$budget]=$(python3 -c "print('%.4f' % (($after - $before) / $ticks / (($t1 - $t0) / 1e9)))")
  echo "budget $budget: $(cat "$work/hellos-$budget") hellos in ${seconds} s, component ${cores[$budget]} cores," \
    "probectl -N ${quiet[$budget]} ms quiet, ${flooded[$budget]} ms flooded"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

ratio() { python3 -c "print('%.3f' % ($1 / $2 if $2 > 0 else 0))"; }
echo "RESULT handshake-flood-cpu ${cores[on]} ${cores[off]} $(ratio "${cores[on]}" "${cores[off]}") cores the same flood with the budget off"
echo "RESULT handshake-flood-cpu-of-a-core ${cores[on]} 1 $(ratio "${cores[on]}" 1) cores one whole core"
echo "TARGET handshake-flood-cpu-of-a-core 0.10"
echo "RESULT handshake-under-flood ${flooded[on]} ${quiet[on]} $(ratio "${flooded[on]}" "${quiet[on]}") ms probectl -N without a flood"

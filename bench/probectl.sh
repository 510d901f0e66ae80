#!/usr/bin/env bash
# probectl's start-up against its peers, as whole processes on loopback, all in one hyperfine run:
#   * probectl -N and probectl -a -d against a local zlsample, the same two with --json,
#     probectl --metrics -a -d (what the monitoring timer runs every 15 s), and
#     probectl -N built as a position-independent executable (probectl_pie), which the package's
#     probectl is not;
#   * probectl -N against a zlsample with a key pair (the Noise IK handshake, the name in its
#     first flight), timed in an invocation of its own beside redis-cli again;
#   * redis-cli ping against a local redis-server (a widely used client doing one round trip);
#   * bench/floor.c, a static C program that connects, sends one line and reads the answer, against
#     the same redis-server: the floor of what any client can do.
# Then the peak memory of probectl -a -d (and redis-cli's beside it), and the time from the
# component opening its port to a waiting `probectl -w -N` printing the name.
#
#   ZL_BENCH_BUILD_DIR=build/bench bench/probectl.sh
#
# ZL_BENCH_ROUNDS (default 5) rounds of ZL_BENCH_RUNS (default 60) runs of each command.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZL_BENCH_BUILD_DIR:-build/bench}
probectl=$build/probectl/probectl
probectl_pie=$build/probectl/probectl_pie
zlsample=$build/zlsample/zlsample
runs=${ZL_BENCH_RUNS:-60}
rounds=${ZL_BENCH_ROUNDS:-5}
for tool in "$probectl" "$probectl_pie" "$zlsample" hyperfine redis-server redis-cli cc /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
probectl=$(realpath "$probectl")
probectl_pie=$(realpath "$probectl_pie")
zlsample=$(realpath "$zlsample")

source bench/lib/servers.bash

cc -O2 -static -o "$work/floor" bench/floor.c

start_servers "$zlsample"

start_keyed_sample "$zlsample" "$probectl"

# The commands must work before they are timed.
[ "$("$work/floor" "$redis_port")" = $'+PONG\r' ] || { echo "floor: no PONG" >&2; exit 1; }
[ "$(redis-cli -p "$redis_port" ping)" = PONG ] || { echo "redis-cli: no PONG" >&2; exit 1; }
"$probectl" -p "$sample_port" -N >/dev/null
"$probectl" -p "$sample_port" -a -d >/dev/null
"$probectl" -p "$sample_port" --json -a -d | python3 -c 'import json, sys; json.load(sys.stdin)'
"$probectl" -p "$sample_port" --metrics -a -d | grep -q '^zelto_component_up{.*} 1$'
env "${keyed_env[@]}" "$probectl" -p "$keyed_port" -N | grep -q '^Component name:'

# Several short rounds, each timing all four side by side, so that a change in the machine's
# load during the run falls on all of them; each figure is the mean of the rounds' medians.
echo "-- start-up: $rounds rounds of $runs runs each"
sums=(0 0 0 0 0 0 0 0)
key_sums=(0 0)
for round in $(seq 1 "$rounds"); do
  hyperfine -N --warmup 10 --runs "$runs" --style basic --export-json "$work/startup-$round.json" \
    --command-name floor "$work/floor $redis_port" \
    --command-name redis-cli "redis-cli -p $redis_port ping" \
    --command-name probectl-N "$probectl -p $sample_port -N" \
    --command-name probectl-a-d "$probectl -p $sample_port -a -d" \
    --command-name probectl-N-pie "$probectl_pie -p $sample_port -N" \
    --command-name probectl-N-json "$probectl -p $sample_port --json -N" \
    --command-name probectl-a-d-json "$probectl -p $sample_port --json -a -d" \
    --command-name probectl-a-d-metrics "$probectl -p $sample_port --metrics -a -d"
  read -r -a medians < <(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.4f" % (x["median"] * 1000) for x in r))' "$work/startup-$round.json")
  for i in 0 1 2 3 4 5 6 7; do
    sums[i]=$(python3 -c "print(${sums[i]} + ${medians[i]})")
  done
  # With a key: the client's key and pins are in the environment, which hyperfine passes on to
  # every command it runs, so the keyed run has its own invocation with redis-cli beside it.
  env "${keyed_env[@]}" hyperfine -N --warmup 10 --runs "$runs" --style basic \
    --export-json "$work/startup-key-$round.json" \
    --command-name redis-cli "redis-cli -p $redis_port ping" \
    --command-name probectl-N-key "$probectl -p $keyed_port -N"
  read -r -a medians < <(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.4f" % (x["median"] * 1000) for x in r))' "$work/startup-key-$round.json")
  for i in 0 1; do
    key_sums[i]=$(python3 -c "print(${key_sums[i]} + ${medians[i]})")
  done
done
mean_of() { python3 -c "print('%.4f' % ($1 / $rounds))"; }
floor_ms=$(mean_of "${sums[0]}")
redis_ms=$(mean_of "${sums[1]}")
n_ms=$(mean_of "${sums[2]}")
ad_ms=$(mean_of "${sums[3]}")
pie_ms=$(mean_of "${sums[4]}")
n_json_ms=$(mean_of "${sums[5]}")
ad_json_ms=$(mean_of "${sums[6]}")
ad_metrics_ms=$(mean_of "${sums[7]}")
key_redis_ms=$(mean_of "${key_sums[0]}")
n_key_ms=$(mean_of "${key_sums[1]}")
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }
echo "RESULT probectl-N-vs-redis-cli $n_ms $redis_ms $(ratio "$n_ms" "$redis_ms") ms redis-cli ping"
echo "TARGET probectl-N-vs-redis-cli 0.3"
echo "RESULT probectl-N-vs-floor $n_ms $floor_ms $(ratio "$n_ms" "$floor_ms") ms static C connect/send/read"
echo "TARGET probectl-N-vs-floor 2.0"
echo "RESULT probectl-a-d-vs-redis-cli $ad_ms $redis_ms $(ratio "$ad_ms" "$redis_ms") ms redis-cli ping"
echo "TARGET probectl-a-d-vs-redis-cli 0.5"
echo "RESULT probectl-N-json-vs-redis-cli $n_json_ms $redis_ms $(ratio "$n_json_ms" "$redis_ms") ms redis-cli ping"
echo "TARGET probectl-N-json-vs-redis-cli 0.3"
echo "RESULT probectl-a-d-json-vs-redis-cli $ad_json_ms $redis_ms $(ratio "$ad_json_ms" "$redis_ms") ms redis-cli ping"
echo "TARGET probectl-a-d-json-vs-redis-cli 0.5"
echo "RESULT probectl-metrics-vs-redis-cli $ad_metrics_ms $redis_ms $(ratio "$ad_metrics_ms" "$redis_ms") ms redis-cli ping"
echo "TARGET probectl-metrics-vs-redis-cli 0.5"
echo "RESULT probectl-N-key-vs-redis-cli $n_key_ms $key_redis_ms $(ratio "$n_key_ms" "$key_redis_ms") ms redis-cli ping"
echo "TARGET probectl-N-key-vs-redis-cli 0.35"
echo "RESULT probectl-N-fixed-address-vs-pie $n_ms $pie_ms $(ratio "$n_ms" "$pie_ms") ms the same probectl -N linked as PIE"

peak_kib() {
  /usr/bin/time -v -o "$work/time.log" "$@" >/dev/null
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.log"
}
ours_kib=$(peak_kib "$probectl" -p "$sample_port" -a -d)
peer_kib=$(peak_kib redis-cli -p "$redis_port" ping)
to_mib() { python3 -c "print('%.2f' % ($1 / 1024))"; }
echo "-- peak memory: probectl -a -d ${ours_kib} KiB, redis-cli ping ${peer_kib} KiB (budget 4096 KiB)"
echo "RESULT probectl-peak-memory $(to_mib "$ours_kib") $(to_mib "$peer_kib") $(ratio "$ours_kib" "$peer_kib") MiB redis-cli ping"
echo "RESULT probectl-peak-memory-budget $(to_mib "$ours_kib") 4.00 $(ratio "$ours_kib" 4096) MiB budget of 4 MiB"
echo "TARGET probectl-peak-memory-budget 1.0"
metrics_kib=$(peak_kib "$probectl" -p "$sample_port" --metrics -a -d)
echo "-- peak memory: probectl --metrics -a -d ${metrics_kib} KiB (budget 4096 KiB)"
echo "RESULT probectl-metrics-peak-memory-budget $(to_mib "$metrics_kib") 4.00 $(ratio "$metrics_kib" 4096) MiB budget of 4 MiB"
echo "TARGET probectl-metrics-peak-memory-budget 1.0"

# From the port opening to the name printed: probectl -w -N waits first, then the component
# starts; a tight connect poll marks the moment the port opens.
python3 - "$probectl" "$zlsample" "$work" <<'PY' >"$work/latency"
import os, socket, statistics, subprocess, sys, time
probectl, zlsample, work = sys.argv[1:4]
samples = []
for i in range(int(os.environ.get("ZL_BENCH_WAIT_RUNS", "15"))):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    waiting = subprocess.Popen([probectl, "-p", str(port), "-w", "-N"], stdout=subprocess.PIPE)
    time.sleep(0.15)
    component = subprocess.Popen([zlsample, "--port", str(port), "--log-dir", work],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    opened = None
    while time.monotonic() < deadline:
        c = socket.socket()
        try:
            c.connect(("127.0.0.1", port))
            opened = time.monotonic()
            break
        except OSError:
            time.sleep(0.0002)
        finally:
            c.close()
    line = waiting.stdout.readline()
    printed = time.monotonic()
    waiting.wait(10)
    component.terminate(); component.wait(10)
    if opened is None or not line.startswith(b"Component name:"):
        sys.exit("no measurement: port %s, output %r" % (port, line))
    samples.append((printed - opened) * 1000)
print("%.3f %.3f" % (statistics.median(samples), max(samples)))
PY
read -r median_ms max_ms <"$work/latency"
echo "-- -w start latency: median ${median_ms} ms, worst ${max_ms} ms (target 40 ms)"
echo "RESULT probectl-wait-latency $median_ms 40 $(ratio "$median_ms" 40) ms target of 40 ms"
echo "TARGET probectl-wait-latency 1.0"

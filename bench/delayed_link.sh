#!/usr/bin/env bash
# probectl over a slow link: wall times of whole runs through a proxy that delays each direction
# by half a round trip (bench/lib/delay_proxy.py, which also counts the TCP connect as one round
# trip), against a local zlsample with and without a key. Each figure is compared with one round
# trip, so the ratio is the number of round trips the run costs; redis-cli ping (a connect and one
# command: two round trips) runs through the same kind of proxy as a check of the set-up.
#
# Then a zlsample known through an authority only (the client and the component certified, the
# operator's known-components file holding one @cert-authority line, the certified-components
# cache filled by a first run) beside the keyed one with its key pinned plainly, in one hyperfine
# run: each command through env(1), since the two need different files in the environment. And
# first contact with the certified one, its cache emptied before each run; and its first run
# after a re-key, the cache holding the certificate of the device's former key before each run.
#
#   ZL_BENCH_BUILD_DIR=build/bench bench/delayed_link.sh
#
# ZL_BENCH_RTT_MS (default 50) is the round trip; ZL_BENCH_LINK_RUNS (default 15) the runs of
# each command.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZL_BENCH_BUILD_DIR:-build/bench}
probectl=$build/probectl/probectl
zlsample=$build/zlsample/zlsample
zlkey=$build/zlkey/zlkey
rtt=${ZL_BENCH_RTT_MS:-50}
runs=${ZL_BENCH_LINK_RUNS:-15}
for tool in "$probectl" "$zlsample" "$zlkey" hyperfine redis-server redis-cli python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
probectl=$(realpath "$probectl")
zlsample=$(realpath "$zlsample")
zlkey=$(realpath "$zlkey")

source bench/lib/servers.bash
start_servers "$zlsample"

start_keyed_sample "$zlsample" "$probectl"

# One delaying proxy in front of each server (on port $2 when given), its port in proxy_port. Not
# called in a command substitution: the proxy's pid must reach this shell's list, for the exit to
# stop it.
proxy() {
  proxy_port=${2:-}
  [ -n "$proxy_port" ] || proxy_port=$(free_port)
  python3 bench/lib/delay_proxy.py "$proxy_port" "$1" "$rtt" >"$work/proxy-$1.out" 2>&1 &
  pids+=($!)
  wait_port "$proxy_port" || { echo "proxy for port $1 did not start" >&2; exit 1; }
}
proxy "$sample_port"; plain_proxy=$proxy_port
proxy "$keyed_port"; keyed_proxy=$proxy_port
# The client pins the component's key under the address it connects to: the proxy's.
pin_keyed_sample "$keyed_proxy"
proxy "$redis_port"; redis_proxy=$proxy_port
# The certified component's certificate names the address the client connects to: the proxy's.
certified_proxy=$(free_port)
start_certified_sample "$zlsample" "$probectl" "$zlkey" "$certified_proxy"
proxy "$certified_port" "$certified_proxy"

# The commands must work before they are timed.
"$probectl" -p "$plain_proxy" -a -d >/dev/null
env "${keyed_env[@]}" "$probectl" -p "$keyed_proxy" -a -d >/dev/null
[ "$(redis-cli -p "$redis_proxy" ping)" = PONG ] || { echo "redis-cli: no PONG" >&2; exit 1; }
# First contact fills the certified-components cache; the runs timed below find it there.
env "${certified_env[@]}" "$probectl" -p "$certified_proxy" -a -d >/dev/null
[ -s "$work/certified" ] || { echo "first contact cached no certified component" >&2; exit 1; }
# The device as it was before a re-key: another key, certified for the same names.
"$probectl" --generate-key "$work/former.key" --comment bench-former >/dev/null
"$zlkey" --sign-component "$work/former.key.pub" --authority "$work/ca" \
  --principals "localhost:$certified_proxy,127.0.0.1:$certified_proxy" --name bench-device \
  --serial 3 --valid now:+30d >/dev/null
former=$(cut -d' ' -f2 "$work/former.key-cert.pub")
sed "s|zelto-x25519-cert [^ ]*|zelto-x25519-cert $former|" "$work/certified" >"$work/certified.former"

echo "-- through a ${rtt} ms round trip: $runs runs of each"
hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/link.json" \
  --command-name probectl-N "$probectl -p $plain_proxy -N" \
  --command-name probectl-a-d "$probectl -p $plain_proxy -a -d" \
  --command-name redis-cli-ping "redis-cli -p $redis_proxy ping"
env "${keyed_env[@]}" \
  hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/link-key.json" \
  --command-name probectl-N-key "$probectl -p $keyed_proxy -N" \
  --command-name probectl-a-d-key "$probectl -p $keyed_proxy -a -d"

key_env="env ${keyed_env[*]} $probectl -p $keyed_proxy"
cert_env="env ${certified_env[*]} $probectl -p $certified_proxy"
hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/link-cert.json" \
  --command-name probectl-N-key-env "$key_env -N" \
  --command-name probectl-a-d-key-env "$key_env -a -d" \
  --command-name probectl-N-cert "$cert_env -N" \
  --command-name probectl-a-d-cert "$cert_env -a -d"
hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/link-first.json" \
  --prepare "rm -f $work/certified" \
  --command-name probectl-N-cert-first-contact "$cert_env -N"
hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/link-rekeyed.json" \
  --prepare "cp $work/certified.former $work/certified" \
  --command-name probectl-N-cert-rekeyed "$cert_env -N"

python3 - "$rtt" "$work/link.json" "$work/link-key.json" "$work/link-cert.json" \
  "$work/link-first.json" "$work/link-rekeyed.json" <<'PY'
import json, sys
rtt = float(sys.argv[1])
# The round trips each run may cost, the TCP connect included: the requests ride with the hello,
# without a key behind it and with a key inside its handshake message (the first flight). A
# certified component costs the same once its certificate is cached, and one more on first
# contact, where the client learns the certificate from the component's key offer, and on the
# first run after a re-key, where it learns the new one from the refusal of its message 1.
budget = {"probectl-N": 2, "probectl-a-d": 2, "probectl-N-key": 2, "probectl-a-d-key": 2,
          "redis-cli-ping": 2, "probectl-N-cert": 2, "probectl-a-d-cert": 2,
          "probectl-N-cert-first-contact": 3, "probectl-N-cert-rekeyed": 3}
medians = {}
for path in sys.argv[2:]:
    for r in json.load(open(path))["results"]:
        medians[r["command"]] = r["median"] * 1000
for name, ms in medians.items():
    if name.endswith("-key-env"):
        continue  # the peers of the -vs-key rows below
    print("RESULT link%d-%s %.1f %.1f %.2f ms one %g ms round trip" %
          (rtt, name, ms, rtt, ms / rtt, rtt))
    # Half a round trip of slack for the processes' own start-up and work.
    print("TARGET link%d-%s %.1f" % (rtt, name, budget[name] + 0.5))
for run in ("N", "a-d"):
    ours, peer = medians["probectl-%s-cert" % run], medians["probectl-%s-key-env" % run]
    print("RESULT link%d-probectl-%s-cert-vs-key %.1f %.1f %.3f ms the same run with the "
          "component's key pinned plainly and the client's listed" % (rtt, run, ours, peer,
                                                                      ours / peer))
PY

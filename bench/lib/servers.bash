# Sourced by the benchmark scripts that measure against a redis-server and a zlsample on
# loopback: a work directory removed at exit, both servers started on free ports and stopped at
# exit.
#
#   source bench/lib/servers.bash
#   start_servers "$zlsample"     # sets redis_port, sample_port and sample_pid
#   start_keyed_sample "$zlsample" "$probectl"
#                                 # sets keyed_port and keyed_env (the client's key and pins)
#   start_certified_sample "$zlsample" "$probectl" "$zlkey" PORT
#                                 # sets certified_port and certified_env (certified for PORT)

source "$(dirname "${BASH_SOURCE[0]}")/../../testsupport/loopback.bash"

start_servers() {
  local zlsample=$1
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
}

# A zlsample with a key pair of its own that lists one admin client, whose key and pin of the
# component (as localhost:PORT, or as localhost:$3 when a proxy in front of it is used) are in
# keyed_env, to be passed with env.
start_keyed_sample() {
  local zlsample=$1 probectl=$2
  "$probectl" --generate-key "$work/component.key" --comment bench-component >/dev/null
  "$probectl" --generate-key "$work/client.key" --comment bench-client >/dev/null
  sed 's/^/admin /' "$work/client.key.pub" >"$work/clients"
  keyed_port=$(free_port)
  mkdir "$work/keyed"
  "$zlsample" --port "$keyed_port" --log-dir "$work/keyed" --key-file "$work/component.key" \
    --clients-file "$work/clients" >"$work/keyed.out" 2>&1 &
  pids+=($!)
  wait_port "$keyed_port" || { echo "keyed zlsample did not start" >&2; exit 1; }
  pin_keyed_sample "$keyed_port"
}

# Pins the keyed sample's key for localhost:$1 (its own port, or a proxy's in front of it).
pin_keyed_sample() {
  echo "localhost:$1 $(cut -d' ' -f1-2 "$work/component.key.pub")" >"$work/known_components"
  keyed_env=(ZL_MANAGEMENT_KEY_FILE="$work/client.key" ZL_KNOWN_COMPONENTS_FILE="$work/known_components")
}

# A zlsample known through an authority only: a key pair certified for localhost:$4 and
# 127.0.0.1:$4 (its own port, or a proxy's in front of it), a clients file that holds the
# authority's line alone, and a client with a certificate of its own whose known-components file
# holds an @cert-authority line alone. Sets certified_port and certified_env (to be passed with
# env); the certified-components cache ($work/certified) is empty until a first run fills it.
start_certified_sample() {
  local zlsample=$1 probectl=$2 zlkey=$3 names_port=$4 ca_line
  "$zlkey" --new-authority "$work/ca" --comment bench-fleet >/dev/null
  ca_line=$(cut -d' ' -f1-2 "$work/ca.pub")
  "$probectl" --generate-key "$work/device.key" --comment bench-device >/dev/null
  "$probectl" --generate-key "$work/operator.key" --comment bench-operator >/dev/null
  "$zlkey" --sign-component "$work/device.key.pub" --authority "$work/ca" \
    --principals "localhost:$names_port,127.0.0.1:$names_port" --name bench-device --serial 1 \
    --valid now:+30d >/dev/null
  "$zlkey" --sign-client "$work/operator.key.pub" --authority "$work/ca" --role admin \
    --name bench-operator --serial 2 --valid now:+30d >/dev/null
  echo "@cert-authority monitor,admin $ca_line bench-fleet" >"$work/certified-clients"
  echo "@cert-authority localhost,127.0.0.1 $ca_line bench-fleet" >"$work/certified-known"
  : >"$work/operator-revocations"
  certified_port=$(free_port)
  mkdir "$work/certified-logs"
  "$zlsample" --port "$certified_port" --log-dir "$work/certified-logs" \
    --key-file "$work/device.key" --certificate-file "$work/device.key-cert.pub" \
    --clients-file "$work/certified-clients" >"$work/certified.out" 2>&1 &
  pids+=($!)
  wait_port "$certified_port" || { echo "certified zlsample did not start" >&2; exit 1; }
  certified_env=(ZL_MANAGEMENT_KEY_FILE="$work/operator.key"
    ZL_KNOWN_COMPONENTS_FILE="$work/certified-known"
    ZL_CERTIFIED_COMPONENTS_FILE="$work/certified"
    ZL_REVOCATION_FILE="$work/operator-revocations")
}

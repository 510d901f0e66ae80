# Sourced by the benchmark scripts that measure against a redis-server and a zlsample on
# loopback: a work directory removed at exit, both servers started on free ports and stopped at
# exit.
#
#   source bench/lib/servers.bash
#   start_servers "$zlsample"     # sets redis_port, sample_port and sample_pid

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

# Waits up to 10 s for something to accept connections on 127.0.0.1:$1.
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

# Sourced by the shell tests and benchmarks that run servers on loopback: a work directory and
# the background processes in $pids, both gone at exit; free ports and a bounded wait for one.
#
#   source testsupport/loopback.bash
#   port=$(free_port); server --port "$port" & pids+=($!); wait_port "$port" 30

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

# Waits up to $2 seconds (default 10) for something to accept connections on 127.0.0.1:$1.
wait_port() {
  python3 - "$1" "${2:-10}" <<'PY'
import socket, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.01)
sys.exit("nothing listens on port %s after %s s" % (sys.argv[1], sys.argv[2]))
PY
}

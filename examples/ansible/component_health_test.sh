#!/usr/bin/env bash
# Runs component_health.yml with ansible-playbook against three sample components on
# loopback (one healthy, one whose deep ping answers false, one stopped), each a host of the
# inventory with a local connection and a port of its own, and checks each host's outcome:
# its summary line and whether the play failed it.
#
#   ZL_BUILD_DIR=build/native examples/ansible/component_health_test.sh
#
# ZL_EMULATOR (e.g. qemu-arm) runs the programs of a cross build. Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${ZL_BUILD_DIR:?set ZL_BUILD_DIR to the build tree}" && pwd)
emulator=${ZL_EMULATOR:-}
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is missing (ansible-core)" >&2; exit 1; }

source "$here/../../testsupport/loopback.bash"

# start NAME PORT [zlsample options...]: a sample component named NAME, in the background.
start() {
  local name=$1 port=$2
  shift 2
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086 # the emulator, when set, is one word
  $emulator "$build/zlsample/zlsample" --port "$port" --name "$name" --log-dir "$work/$name" "$@" \
    >"$work/$name/output" 2>&1 &
  pids+=($!)
  wait_port "$port" 30
}

healthy_port=$(free_port)
start healthy "$healthy_port"
unhealthy_port=$(free_port)
start unhealthy "$unhealthy_port" --deep-ping-false
# Stopped: it ran on its port and was shut down with SIGTERM.
stopped_port=$(free_port)
start stopped "$stopped_port"
kill -TERM "${pids[-1]}"
timeout 30 tail --pid="${pids[-1]}" -f /dev/null

cat >"$work/probectl" <<SH
#!/bin/sh
exec $emulator "$build/probectl/probectl" "\$@"
SH
chmod +x "$work/probectl"

cat >"$work/inventory.ini" <<INI
[zelto_components]
healthy probectl_port=$healthy_port
unhealthy probectl_port=$unhealthy_port
stopped probectl_port=$stopped_port

[zelto_components:vars]
ansible_connection=local
ansible_python_interpreter={{ ansible_playbook_python }}
probectl_command=$work/probectl
INI

mkdir -p "$work/ansible"
status=0
(
  cd "$work"
  HOME=$work ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp \
    ANSIBLE_REMOTE_TMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_LOAD_CALLBACK_PLUGINS=0 \
    timeout 300 ansible-playbook -i inventory.ini "$here/component_health.yml"
) >"$work/play.log" 2>&1 || status=$?
cat "$work/play.log"

python3 - "$work/play.log" "$status" <<'PY'
import re, sys
log = open(sys.argv[1]).read()
status = int(sys.argv[2])
# host -> (start of its summary line, failed count in the recap)
expected = {
    "healthy": ("HEALTHY exit=0 name=healthy type=sample pid=", 0),
    "unhealthy": ("UNHEALTHY exit=3 name=unhealthy type=sample pid=", 1),
    "stopped": ("UNREACHABLE exit=1 [connect: Failed to connect to remote component: ", 1),
}
passed = failed = 0
def check(ok, what):
    global passed, failed
    print(("ok: " if ok else "FAILED: ") + what)
    if ok:
        passed += 1
    else:
        failed += 1
for host, (summary, failures) in expected.items():
    m = re.search(r'ok: \[%s\] => \{\s*"msg": "([^"\n]*)' % host, log)
    check(m is not None and m.group(1).startswith(summary),
          "%s summary starts %r (got %r)" % (host, summary, m and m.group(1)))
    r = re.search(r"^%s\s+: ok=\d+\s+changed=0\s+unreachable=0\s+failed=(\d+)" % host, log, re.M)
    check(r is not None and int(r.group(1)) == failures,
          "%s failed=%d in the recap (got %s)" % (host, failures, r and r.group(1)))
# ansible-playbook's status when some hosts failed.
check(status == 2, "ansible-playbook exit status 2 (got %d)" % status)
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
PY

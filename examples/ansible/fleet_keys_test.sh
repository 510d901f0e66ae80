#!/usr/bin/env bash
# Runs fleet_keys.yml with ansible-playbook for two devices on loopback (each a host of the
# inventory with a local connection, a key folder and a port of its own), starts each device's
# sample component with the keys and clients file the play made, and checks what a fleet relies
# on: the operator's known-components file pins both components, the operator (admin) and each
# device's own probe (monitor) get in, a probe cannot act as an admin nor reach the other device,
# running the play again keeps every key, and a key removed from the fleet's list is refused
# after the play has run again and the component reread its clients file.
#
#   ZL_BUILD_DIR=build/native examples/ansible/fleet_keys_test.sh
#
# ZL_EMULATOR (e.g. qemu-arm) runs the programs of a cross build. Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${ZL_BUILD_DIR:?set ZL_BUILD_DIR to the build tree}" && pwd)
emulator=${ZL_EMULATOR:-}
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is missing (ansible-core)" >&2; exit 1; }

source "$here/../../testsupport/loopback.bash"

cat >"$work/probectl" <<SH
#!/bin/sh
exec $emulator "$build/probectl/probectl" "\$@"
SH
chmod +x "$work/probectl"
probectl=$work/probectl

# The fleet's people and systems: an operator (admin) and a departed colleague (admin, revoked
# below), their key pairs made where they work.
mkdir -p "$work/keys"
"$probectl" --generate-key "$work/keys/ann" --comment "Ann" >/dev/null
"$probectl" --generate-key "$work/keys/bob" --comment "Bob" >/dev/null

port_a=$(free_port)
port_b=$(free_port)
inventory() {
  cat >"$work/inventory.ini" <<INI
[zelto_components]
device-a probectl_port=$port_a probectl_host=127.0.0.1 zelto_key_dir=$work/device-a
device-b probectl_port=$port_b probectl_host=127.0.0.1 zelto_key_dir=$work/device-b

[zelto_components:vars]
ansible_connection=local
ansible_python_interpreter={{ ansible_playbook_python }}
probectl_command=$probectl
zelto_known_components=$work/known_components
INI
}
inventory

# play CLIENTS-JSON: runs fleet_keys.yml with that list of clients; fails the test if it fails.
play() {
  mkdir -p "$work/ansible"
  (
    cd "$work"
    HOME=$work ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp \
      ANSIBLE_REMOTE_TMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
      timeout 300 ansible-playbook -i inventory.ini "$here/fleet_keys.yml" \
      -e "{\"zelto_clients\": $1}" -e 'zelto_reload_command="test ! -f {{ zelto_key_dir }}/pid || kill -HUP $(cat {{ zelto_key_dir }}/pid)"'
  ) >"$work/play.log" 2>&1 || { cat "$work/play.log"; echo "FAILED: the play failed" >&2; exit 1; }
}

play "[{\"role\": \"admin\", \"pub\": \"$work/keys/ann.pub\"}, {\"role\": \"admin\", \"pub\": \"$work/keys/bob.pub\"}]"

# Each device runs its component with what the play made.
start() {
  local dir=$work/$1 port=$2
  mkdir -p "$dir/log"
  # shellcheck disable=SC2086 # the emulator, when set, is one word
  $emulator "$build/zlsample/zlsample" --port "$port" --name "$1" --log-dir "$dir/log" \
    --key-file "$dir/component.key" --clients-file "$dir/clients" >"$dir/output" 2>&1 &
  pids+=($!)
  echo $! >"$dir/pid"
  wait_port "$port" 30
}
start device-a "$port_a"
start device-b "$port_b"

passed=0
failed=0
check() {
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $*" >&2; fi
}
# as KEY KNOWN PORT ARGS...: probectl as the holder of KEY, pinning with KNOWN; prints
# "status|stdout|stderr" on one line.
as() {
  local key=$1 known=$2 port=$3 out err status=0
  shift 3
  out=$(ZL_MANAGEMENT_KEY_FILE=$key ZL_KNOWN_COMPONENTS_FILE=$known ZL_MANAGEMENT_TIMEOUT=5 \
    "$probectl" -n 127.0.0.1 -p "$port" "$@" 2>"$work/err") || status=$?
  err=$(tr '\n' ' ' <"$work/err")
  echo "$status|$out|$err"
}
expect() {  # expect WHAT GOT PATTERN
  if [[ $2 == $3 ]]; then
    passed=$((passed + 1)); echo "ok: $1"
  else
    failed=$((failed + 1)); echo "FAILED: $1: got '$2', expected '$3'" >&2
  fi
}

known=$work/known_components
expect "the control node's known-components file pins both devices" \
  "$(cut -d' ' -f1 "$known" | sort | tr '\n' ' ')" \
  "$(printf '127.0.0.1:%s\n' "$port_a" "$port_b" | sort | tr '\n' ' ')"
expect "its line for device-a is device-a's public key" \
  "$(grep "^127.0.0.1:$port_a " "$known" | cut -d' ' -f2-3)" "$(cut -d' ' -f1-2 "$work/device-a/component.key.pub")"
expect "the operator reads device-a" "$(as "$work/keys/ann" "$known" "$port_a" -N)" "0|Component name:    device-a|"
expect "the operator commands device-b" "$(as "$work/keys/ann" "$known" "$port_b" -l DEBUG)" "0|*|"

probe_a=$work/device-a/probe.key
probe_known_a=$work/device-a/probe_known_components
# The probe pins its own component as localhost: ask under that name.
probe() {
  local out status=0
  out=$(ZL_MANAGEMENT_KEY_FILE=$probe_a ZL_KNOWN_COMPONENTS_FILE=$probe_known_a ZL_MANAGEMENT_TIMEOUT=5 \
    "$probectl" -n localhost -p "$1" "${@:2}" 2>"$work/err") || status=$?
  echo "$status|$out|$(tr '\n' ' ' <"$work/err")"
}
expect "device-a's probe reads its component" "$(probe "$port_a" -N)" "0|Component name:    device-a|"
expect "device-a's probe may not shut its component down" "$(probe "$port_a" -s test)" \
  "2|*|*permission denied: shutdown needs the admin role*"
# The probe's key and pins taken to device-b: device-b does not know that key.
cp "$probe_known_a" "$work/stolen_known"
echo "localhost:$port_b $(cut -d' ' -f1-2 "$work/device-b/component.key.pub")" >>"$work/stolen_known"
expect "device-a's probe key is refused by device-b" \
  "$(ZL_MANAGEMENT_KEY_FILE=$probe_a ZL_KNOWN_COMPONENTS_FILE=$work/stolen_known ZL_MANAGEMENT_TIMEOUT=5 \
     "$probectl" -n localhost -p "$port_b" -N 2>&1 >/dev/null; echo "status $?")" "*is not accepted here*status 1"

# Running the play again keeps every key.
before=$(cat "$work"/device-*/component.key.pub "$work"/device-*/probe.key.pub | sha256sum)
play "[{\"role\": \"admin\", \"pub\": \"$work/keys/ann.pub\"}]"
after=$(cat "$work"/device-*/component.key.pub "$work"/device-*/probe.key.pub | sha256sum)
expect "a second run keeps the devices' keys" "$after" "$before"

# Bob was dropped from the list: once the components reread their clients files, he is refused.
refused=
for _ in $(seq 50); do
  r=$(as "$work/keys/bob" "$known" "$port_a" -N)
  [[ $r == 1\|*"is not accepted here"* ]] && { refused=$r; break; }
  sleep 0.1
done
expect "a key dropped from the fleet's list is refused after the play" "$refused" "1|*is not accepted here*"
expect "the operator still gets in" "$(as "$work/keys/ann" "$known" "$port_a" -N)" "0|Component name:    device-a|"
expect "the refusal is in device-a's audit trail" \
  "$(grep -rh "audit: handshake refused" "$work/device-a/log" | tail -1)" "*is not accepted here*"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

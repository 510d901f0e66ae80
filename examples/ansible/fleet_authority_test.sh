#!/usr/bin/env bash
# Runs the fleet plays (fleet_setup.yml, fleet_certify.yml, fleet_revoke.yml) with
# ansible-playbook against local devices, each a host of the inventory with a local connection
# and a folder per component (device dev1 runs two components), starts their sample components
# with what the plays made, and checks what running a fleet through its authority relies on:
#
#   - setup: one device that fails stops none of the others; each component gets its key, its
#     certificate for its own address, its clients file and the revocation list; the control
#     node's known-components file holds one authority line, and nothing per device;
#   - each component's probe reads its own component and nothing more;
#   - an operator and a monitor certified after the setup manage every device (the monitor is
#     refused a change), and no byte of any device's files changed;
#   - the setup run again with --limit for the device that failed sets it up and leaves the
#     control node's files and the other devices whole; a reload signals only its component;
#   - an operator revoked is refused at once by every running component the newer list reached
#     through its management port, handed over by the control node's admin (the audit trail
#     says so) with no reload and no restart; a component stopped during the push gets the list
#     by file and refuses him once started, one whose port the control node cannot reach gets
#     it by file and a reload of its own; the device that could not be reached still accepts
#     him, and refuses him once the certificate expires; the push run again with nothing new
#     succeeds for every component it reaches;
#   - a component that holds a newer list than the control node's fails the push, by its own
#     words, and gets no file; a list that revokes the admin handing it over stops the push
#     before any device.
#
#   ZL_BUILD_DIR=build/native examples/ansible/fleet_authority_test.sh
#
# ZL_EMULATOR (e.g. qemu-arm) runs the programs of a cross build. Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${ZL_BUILD_DIR:?set ZL_BUILD_DIR to the build tree}" && pwd)
emulator=${ZL_EMULATOR:-}
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is missing (ansible-core)" >&2; exit 1; }

source "$here/../../testsupport/loopback.bash"

for tool in probectl zlkey; do
  cat >"$work/$tool" <<SH
#!/bin/sh
exec $emulator "$build/$tool/$tool" "\$@"
SH
  chmod +x "$work/$tool"
done
probectl=$work/probectl
zlkey=$work/zlkey

passed=0
failed=0
expect() {  # expect WHAT GOT PATTERN
  if [[ $2 == $3 ]]; then
    passed=$((passed + 1)); echo "ok: $1"
  else
    failed=$((failed + 1)); echo "FAILED: $1: got '$2', expected '$3'" >&2
  fi
}

# The people, their key pairs made where they work: Ann (admin) and Bob (admin, briefly) are
# certified after the setup, Mo is a monitoring system, Glass the plainly listed break-glass key.
control=$work/control
mkdir -p "$work/keys" "$control" "$work/logs"
for who in ann bob mo glass; do "$probectl" --generate-key "$work/keys/$who" --comment "$who" >/dev/null; done

# The devices: dev1 runs two components, dev2 and dev3 one each, and "late" fails in the first
# run (its probectl cannot run) and is set up later on its own.
# The ports are named in the certificates, so they are chosen many seconds before the components
# start: below the kernel's range for outgoing connections, from which the other tests' clients
# and free_port draw.
quiet_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
chosen = set()
for _ in range(1000):
    if len(chosen) == int(sys.argv[1]):
        break
    p = random.randrange(10000, max(low, 10001))
    try:
        s = socket.socket()
        s.bind(("127.0.0.1", p))
        s.close()
        chosen.add(p)
    except OSError:
        pass
else:
    sys.exit("no free port below %d" % low)
print(*sorted(chosen))
PY
}
declare -A port dir
read -r -a ports <<<"$(quiet_ports 6)"
for c in dev1-a dev1-b dev2 dev3 late; do port[$c]=${ports[0]}; ports=("${ports[@]:1}"); done
closed_port=${ports[0]}  # nothing listens there: a device behind it cannot be reached
dir[dev1-a]=$work/dev1/a dir[dev1-b]=$work/dev1/b dir[dev2]=$work/dev2 dir[dev3]=$work/dev3
dir[late]=$work/late
components=(dev1-a dev1-b dev2 dev3)

# inventory [late-works] [dev3-unreachable] [late-firewalled]
inventory() {
  local late_probectl=false dev3_connection="ansible_connection: local" late_address=127.0.0.1
  [[ " $* " == *" late-works "* ]] && late_probectl=$probectl
  # Firewalled: the control node's probectl does not reach its port, Ansible reaches the device.
  [[ " $* " == *" late-firewalled "* ]] && late_address=127.0.0.2
  # Unreachable: neither Ansible's connection nor the control node's probectl reach it (the
  # component listens on 127.0.0.1 alone).
  [[ " $* " == *" dev3-unreachable "* ]] && dev3_connection="ansible_connection: ssh
          probectl_host: 127.0.0.2
          ansible_host: 127.0.0.1
          ansible_port: $closed_port
          ansible_ssh_common_args: -o ConnectTimeout=5 -o BatchMode=yes -o StrictHostKeyChecking=no"
  cat >"$work/inventory.yml" <<YML
all:
  vars:
    zlkey_command: $zlkey
    zelto_control_probectl: $probectl
    zelto_admin_key: $work/keys/ann
    zelto_authority: $control/authority/ca
    zelto_known_components: $control/known_components
    zelto_fleet_host_patterns: "127.0.0.1:*"
    zelto_clients: [{role: admin, pub: $work/keys/glass.pub}]
  children:
    zelto_components:
      vars:
        ansible_python_interpreter: "{{ ansible_playbook_python }}"
        probectl_command: $probectl
        probectl_host: 127.0.0.1
      hosts:
        dev1:
          ansible_connection: local
          zelto_device_components:
            - {name: dev1-a, port: ${port[dev1-a]}, dir: ${dir[dev1-a]}}
            - {name: dev1-b, port: ${port[dev1-b]}, dir: ${dir[dev1-b]}}
        dev2:
          ansible_connection: local
          probectl_port: ${port[dev2]}
          zelto_key_dir: ${dir[dev2]}
        dev3:
          $dev3_connection
          probectl_port: ${port[dev3]}
          zelto_key_dir: ${dir[dev3]}
        late:
          ansible_connection: local
          probectl_command: $late_probectl
          probectl_host: $late_address
          probectl_port: ${port[late]}
          zelto_key_dir: ${dir[late]}
YML
}

# play LOG PLAYBOOK ARGS...: runs a playbook, its output in $work/LOG; prints its exit status.
# The shell it runs from holds another client's identity, which no play may take for its own.
play() {
  local log=$work/$1 status=0
  shift
  mkdir -p "$work/ansible"
  (
    cd "$work"
    ZL_MANAGEMENT_KEY_FILE=$work/keys/mo ZL_MANAGEMENT_CERT_FILE=$work/keys/mo-cert.pub \
      ZL_KNOWN_COMPONENTS_FILE=$work/nothing-known ZL_REVOCATION_FILE=$work/no-list \
      HOME=$work ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp \
      ANSIBLE_REMOTE_TMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
      ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_LOAD_CALLBACK_PLUGINS=0 \
      timeout 300 ansible-playbook -i inventory.yml "$here/$1" "${@:2}"
  ) >"$log" 2>&1 || status=$?
  echo "$status"
}
# recap LOG HOST: "ok=N changed=N unreachable=N failed=N" from the play's recap.
recap() {
  sed -n "s/^$2 *: ok=[0-9]* *changed=[0-9]* *\(unreachable=[0-9]*\) *\(failed=[0-9]*\).*/\1 \2/p" "$work/$1"
}
# snapshot: every file of every device's folders, with its contents' digest.
snapshot() {
  (cd "$work" && find dev1 dev2 dev3 late -type f 2>/dev/null | LC_ALL=C sort | xargs sha256sum)
}
control_files() {
  (cd "$control" && sha256sum known_components authority/ca authority/ca.pub authority/revocations)
}

# --- Setup: the authority made once, four components set up while "late" fails. ---------------
inventory
status=$(play setup1.log fleet_setup.yml -e zelto_new_authority=true)
if [ "$status" != 2 ]; then cat "$work/setup1.log"; fi
expect "the setup exits 2, for the device that failed" "$status" 2
expect "the failing device is failed" "$(recap setup1.log late)" "unreachable=0 failed=1"
for host in dev1 dev2 dev3; do
  expect "$host is set up in spite of it" "$(recap setup1.log "$host")" "unreachable=0 failed=0"
done
authority_key=$(cut -d' ' -f2 "$control/authority/ca.pub")
expect "the control node's known-components file is one authority line" \
  "$(cat "$control/known_components")" "@cert-authority 127.0.0.1:* zelto-ed25519 $authority_key fleet"
expect "the authority's private file is the control node's own" "$(stat -c %a "$control/authority/ca")" 600
expect "four certificates issued, serials 1 to 4" \
  "$(cut -d' ' -f1 "$control/authority/issued" | LC_ALL=C sort | tr '\n' ' ')" "1 2 3 4 "
for c in "${components[@]}"; do
  d=${dir[$c]}
  expect "$c's certificate names its address" \
    "$("$zlkey" --show "$d/component-cert.pub" | grep -i principals -A1 | tr -s ' \n' ' ')" \
    "*127.0.0.1:${port[$c]}*"
  expect "$c's certificate is of its own key" \
    "$("$zlkey" --fingerprint "$d/component-cert.pub" | head -1)" \
    "*$("$probectl" --fingerprint "$d/component.key.pub" | grep -o 'SHA256:[^ ]*')*"
  expect "$c's clients file: the authority, the break-glass key, its probe" \
    "$(grep -v '^#' "$d/clients" | cut -d' ' -f1-3 | tr '\n' '|')" \
    "@cert-authority monitor,admin zelto-ed25519|admin $(cut -d' ' -f1-2 "$work/keys/glass.pub")|monitor $(cut -d' ' -f1-2 "$d/probe.key.pub")|"
  expect "$c has the revocation list" "$(cmp "$d/revocations" "$control/authority/revocations" && echo same)" same
done
expect "the failing device got no certificate" "$(test -e "${dir[late]}/component-cert.pub" && echo yes || echo no)" no

# Each device runs its components with what the play made; the pid file is the one the plays
# signal.
start() {
  local c=$1 d=${dir[$1]}
  mkdir -p "$work/logs/$c"
  # shellcheck disable=SC2086 # the emulator, when set, is one word
  $emulator "$build/zlsample/zlsample" --port "${port[$c]}" --name "$c" --log-dir "$work/logs/$c" \
    --key-file "$d/component.key" --clients-file "$d/clients" \
    --certificate-file "$d/component-cert.pub" --revocation-file "$d/revocations" \
    >"$work/logs/$c/output" 2>&1 &
  pids+=($!)
  echo $! >"$d/component.pid"
  wait_port "${port[$c]}" 30 || { cat "$work/logs/$c/output" >&2; exit 1; }
}
for c in "${components[@]}"; do start "$c"; done

# as WHO COMPONENT ARGS...: probectl as WHO from the control node; "status|stdout|stderr".
as() {
  local who=$1 c=$2 out status=0
  shift 2
  out=$(HOME=$control ZL_MANAGEMENT_KEY_FILE=$work/keys/$who ZL_KNOWN_COMPONENTS_FILE=$control/known_components \
    ZL_CERTIFIED_COMPONENTS_FILE=$control/certified_components ZL_REVOCATION_FILE=$control/authority/revocations \
    ZL_MANAGEMENT_TIMEOUT=5 "$probectl" -n 127.0.0.1 -p "${port[$c]}" "$@" 2>"$work/err") || status=$?
  echo "$status|$out|$(tr '\n' ' ' <"$work/err")"
}
# probe C PORT ARGS...: the probe of component C, with its own pin, asking localhost:PORT.
probe() {
  local d=${dir[$1]} p=$2 out status=0
  shift 2
  out=$(HOME=$d ZL_MANAGEMENT_KEY_FILE=$d/probe.key ZL_KNOWN_COMPONENTS_FILE=$d/probe_known_components \
    ZL_MANAGEMENT_TIMEOUT=5 "$probectl" -n localhost -p "$p" "$@" 2>"$work/err") || status=$?
  echo "$status|$out|$(tr '\n' ' ' <"$work/err")"
}
reloads() { grep -c "audit: clients file .* reloaded" "$work/logs/$1/zlsample.log" || true; }
# delivery LOG HOST: how fleet_revoke.yml's last task says the device got the list.
delivery() { sed -n "s/^ *\"$2: \(.*\)\",\{0,1\}$/\1/p" "$work/$1"; }
# Stops component C and waits (bounded) for its process to end; its pid file stays behind.
stop() {
  local pid
  pid=$(cat "${dir[$1]}/component.pid")
  kill "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "component $1 (pid $pid) did not stop" >&2
  exit 1
}
running() {  # running C...: "C PID alive|gone" each, by the pid files
  local c pid
  for c in "$@"; do
    pid=$(cat "${dir[$c]}/component.pid")
    echo "$c $pid $(kill -0 "$pid" 2>/dev/null && echo alive || echo gone)"
  done
}
handed_over() {  # handed_over C: the audit lines of setRevocationList in C's log
  grep -h 'setRevocationList' "$work/logs/$1/zlsample.log" || true
}

for c in "${components[@]}"; do
  expect "$c's probe reads its component" "$(probe "$c" "${port[$c]}" -N)" "0|Component name:    $c|"
  expect "the break-glass key manages $c" "$(as glass "$c" -N)" "0|Component name:    $c|"
done
expect "dev1-a's probe may not shut its component down" "$(probe dev1-a "${port[dev1-a]}" -s test)" \
  "2|*|*permission denied: shutdown needs the admin role*"
# dev1-a's probe, with dev1-b's pin, asks the other component of its own host.
expect "dev1-a's probe is refused by dev1-b" \
  "$(HOME=$work ZL_MANAGEMENT_KEY_FILE=${dir[dev1-a]}/probe.key ZL_KNOWN_COMPONENTS_FILE=${dir[dev1-b]}/probe_known_components \
     ZL_MANAGEMENT_TIMEOUT=5 "$probectl" -n localhost -p "${port[dev1-b]}" -N 2>&1 >/dev/null; echo "status $?")" \
  "*is not accepted here*status 1"
expect "Ann, not yet certified, is refused" "$(as ann dev2 -N)" "1|*is not accepted here*"

# --- An operator and a monitor certified on the control node alone. ---------------------------
devices_before=$(snapshot)
status=$(play certify-ann.log fleet_certify.yml -e "zelto_client_pub=$work/keys/ann.pub" -e zelto_client_role=admin \
  -e 'zelto_client_name="Ann (ops laptop)"')
expect "Ann is certified" "$status" 0
expect "the play says what it issued" "$(grep '"msg": "5 Certificate saved in' "$work/certify-ann.log")" \
  '*"msg": "5 Certificate saved in '"$work"'/keys/ann-cert.pub: serial 5 \\"Ann (ops laptop)\\" (admin) by authority SHA256:*'
status=$(play certify-mo.log fleet_certify.yml -e "zelto_client_pub=$work/keys/mo.pub" -e zelto_client_role=monitor)
expect "Mo is certified" "$status" 0
expect "no device's file changed by a byte" "$(snapshot)" "$devices_before"
for c in "${components[@]}"; do
  expect "Ann reads $c" "$(as ann "$c" -N)" "0|Component name:    $c|"
  expect "Ann commands $c" "$(as ann "$c" -l DEBUG)" "0|*|"
  expect "Mo reads $c" "$(as mo "$c" -N)" "0|Component name:    $c|"
done
expect "Mo may not change a log level" "$(as mo dev2 -l DEBUG)" "2|*|*permission denied*needs the admin role*"
expect "the audit trail names Ann's certificate" \
  "$(grep -h 'certificate 5 of' "$work/logs/dev2/zlsample.log" | grep -i 'level' | head -1)" \
  '*audit: client "Ann (ops laptop)" SHA256:* (admin, certificate 5 of authority "fleet") from 127.0.0.1:*'
expect "the control node still holds one line" "$(wc -l <"$control/known_components")" 1

# --- The device that failed, fixed and set up alone with --limit. ------------------------------
echo "gw9.example.net:15903 zelto-x25519 $(cut -d' ' -f2 "$work/keys/mo.pub")" >>"$control/known_components"
control_before=$(control_files)
devices_before=$(snapshot | grep -v '^[0-9a-f]*  late/')
reloads_before=$(for c in "${components[@]}"; do reloads "$c"; done)
inventory late-works
status=$(play setup-late.log fleet_setup.yml --limit late)
if [ "$status" != 0 ]; then cat "$work/setup-late.log"; fi
expect "the setup of the late device alone succeeds" "$status" 0
expect "--limit leaves the control node's files whole" "$(control_files)" "$control_before"
expect "--limit leaves the other devices whole" "$(snapshot | grep -v '^[0-9a-f]*  late/')" "$devices_before"
expect "no other component was signalled" "$(for c in "${components[@]}"; do reloads "$c"; done)" "$reloads_before"
expect "the late device got serial 7" "$("$zlkey" --show "${dir[late]}/component-cert.pub" | grep -io 'serial: *7')" "*7"
start late
components+=(late)
expect "Ann, certified before it existed, reads the late device" "$(as ann late -N)" "0|Component name:    late|"

# --- Bob certified, then revoked while dev3 cannot be reached. --------------------------------
expires=$(($(date +%s) + 60))
status=$(play certify-bob.log fleet_certify.yml -e "zelto_client_pub=$work/keys/bob.pub" -e zelto_client_role=admin \
  -e "zelto_client_validity=now:$(date -u -d "@$expires" +%Y-%m-%dT%H:%M:%SZ)")
expect "Bob is certified for a minute" "$status" 0
bob_serial=$(awk '/"bob"/ { print $1 }' "$control/authority/issued")
expect "Bob's serial is 8" "$bob_serial" 8
for c in "${components[@]}"; do expect "Bob reads $c" "$(as bob "$c" -N)" "0|Component name:    $c|"; done
reloads_before=$(for c in "${components[@]}"; do echo "$c $(reloads "$c")"; done)

# dev1-b is stopped for the push: the list reaches it by file. late runs, but behind a firewall
# for the control node: by file and a reload.
stop dev1-b
reached=(dev1-a dev2)
running_before=$(running "${reached[@]}" late dev3)
inventory late-works dev3-unreachable late-firewalled
status=$(play revoke.log fleet_revoke.yml -e "{\"zelto_revoke_serials\": [$bob_serial]}")
if [ "$status" != 4 ]; then cat "$work/revoke.log"; fi
expect "the push exits 4, for the device it could not reach" "$status" 4
expect "dev3 was not reached" "$(recap revoke.log dev3)" "unreachable=1 failed=0"
for host in dev1 dev2 late; do
  expect "$host got the list" "$(recap revoke.log "$host")" "unreachable=0 failed=0"
done
expect "the play names the device it missed" \
  "$(grep -o 'revocation list pushed to [^"]*' "$work/revoke.log" | tr -s ' ')" \
  "revocation list pushed to 3 of 4 devices; not reached or failed: dev3"
expect "the control node's list is number 2, revoking serial 8" \
  "$("$zlkey" --show-revocations "$control/authority/revocations" | grep -A1 -e 'Number' -e 'Serials' | tr -s ' \n' ' ')" \
  "*Number: 2 *Serials (1): 8 *"
while read -r host how; do
  expect "the play says how $host got the list" "$(delivery revoke.log "$host")" "$how"
done <<EOF
dev1 dev1-a by port; dev1-b by file only (component not running: *connection refused by localhost:${port[dev1-b]})
dev2 dev2 by port
late late by file and reload
dev3 dev3 not reached (port: *connection refused by 127.0.0.2:${port[dev3]})
EOF
expect "no component was reloaded but late, once" \
  "$(for c in "${components[@]}"; do echo "$c $(reloads "$c")"; done | grep -v '^dev1-b ')" \
  "$(echo "$reloads_before" | grep -v '^dev1-b ' | awk '$1 == "late" { $2 += 1 } { print }')"
expect "the components reached run on, none restarted" "$(running "${reached[@]}" late dev3)" "$running_before"
expect "late was handed nothing through its port" "$(handed_over late)" ""
expect "late holds the list as its file" \
  "$(cmp "${dir[late]}/revocations" "$control/authority/revocations" && echo same)" same
for c in "${reached[@]}"; do
  expect "$c took the list from the control node's admin" "$(handed_over "$c")" \
    '*audit: client "Ann (ops laptop)" SHA256:* (admin, certificate 5 of authority "fleet") from 127.0.0.1:*: setRevocationList {"authority":"SHA256:*","number":"2"}: ok'
  expect "$c keeps the list in its revocation file" \
    "$("$zlkey" --show-revocations "${dir[$c]}/revocations" | grep -e 'Number' -e '^ *8$' | tr -s ' \n' ' ')" " Number: 2 8 "
done
expect "dev1-b, stopped, holds the list as its file" \
  "$(cmp "${dir[dev1-b]}/revocations" "$control/authority/revocations" && echo same)" same
expect "dev1-b was not started by the push" "$(running dev1-b | cut -d' ' -f3)" gone
start dev1-b
if [ "$(date +%s)" -lt $((expires - 2)) ]; then
  expect "dev3, not reached, still accepts Bob until his certificate expires" "$(as bob dev3 -N)" "0|Component name:    dev3|"
else
  echo "FAILED: the run was too slow to see dev3 accept Bob before his certificate expired" >&2
  failed=$((failed + 1))
fi
expect "dev3 still holds list 1" "$(cmp "${dir[dev3]}/revocations" "$control/authority/revocations" >/dev/null && echo same || echo older)" older

# The push run again with nothing new, while Bob's certificate runs out: every component that
# can be reached holds list 2 already (dev1-b by the file it loaded at start).
list_before=$(sha256sum <"$control/authority/revocations")
reloads_before=$(for c in "${components[@]}"; do echo "$c $(reloads "$c")"; done)
inventory late-works dev3-unreachable
status=$(play revoke-again.log fleet_revoke.yml)
if [ "$status" != 4 ]; then cat "$work/revoke-again.log"; fi
expect "the push run again exits 4, for dev3 alone" "$status" 4
for host in dev1 dev2 late; do
  expect "$host takes the push again" "$(recap revoke-again.log "$host")" "unreachable=0 failed=0"
done
while read -r host how; do
  expect "the second run says how $host holds the list" "$(delivery revoke-again.log "$host")" "$how"
done <<EOF
dev1 dev1-a by port (it held this list already); dev1-b by port (it held this list already)
dev2 dev2 by port (it held this list already)
late late by port (it held this list already)
EOF
expect "it makes no list" "$(sha256sum <"$control/authority/revocations")" "$list_before"
expect "it reloads no component" "$(for c in "${components[@]}"; do echo "$c $(reloads "$c")"; done)" "$reloads_before"
while [ "$(date +%s)" -le "$expires" ]; do sleep 1; done
expect "once it expired, dev3 refuses Bob too" "$(as bob dev3 -N)" "1|*the client's certificate expired at*"
expect "Ann still manages dev3" "$(as ann dev3 -N)" "0|Component name:    dev3|"


# --- The setup run again over the whole fleet, with the break-glass key taken off the list. ---
inventory late-works
keys_before=$(snapshot | grep -e '\.key' -e 'cert\.pub')
issued_before=$(cat "$control/authority/issued")
status=$(play setup-again.log fleet_setup.yml -e '{"zelto_clients": []}')
if [ "$status" != 0 ]; then cat "$work/setup-again.log"; fi
expect "the setup runs again over every device" "$status" 0
expect "it keeps every key and certificate" "$(snapshot | grep -e '\.key' -e 'cert\.pub')" "$keys_before"
expect "it issues no certificate" "$(cat "$control/authority/issued")" "$issued_before"
expect "dev3, reached again, holds the newer list" "$(cmp "${dir[dev3]}/revocations" "$control/authority/revocations" && echo same)" same
for c in "${components[@]}"; do
  refused=
  for _ in $(seq 50); do
    r=$(as glass "$c" -N)
    [[ $r == 1\|*"is not accepted here"* ]] && { refused=$r; break; }
    sleep 0.1
  done
  expect "the plain key taken off the list is refused by $c" "$refused" "1|*is not accepted here*"
done
expect "Ann still manages dev1-b" "$(as ann dev1-b -N)" "0|Component name:    dev1-b|"

# --- A component ahead of the control node, and a list that revokes the admin handing it over. --
"$zlkey" --revoke --authority "$control/authority/ca" --number 3 --update "$control/authority/revocations" \
  -o "$work/ahead" >/dev/null
expect "late takes list 3 from elsewhere" "$(as ann late --setRevocationList "$work/ahead" | cut -d'|' -f1)" 0
status=$(play revoke-behind.log fleet_revoke.yml --limit late)
expect "a push of the older list fails late" "$status" 2
expect "late failed, by its own words" "$(delivery revoke-behind.log late)" \
  "late failed: revocation list refused: number 2 is not newer than the list in force (number 3)"
expect "late keeps its newer list, no file copied" "$(cmp "${dir[late]}/revocations" "$work/ahead" && echo same)" same

# Ann's certificate revoked by its serial, then her key by its file: each list is made, and
# stops the push before any device.
devices_before=$(snapshot)
handed_before=$(for c in "${components[@]}"; do handed_over "$c"; done)
cp "$control/authority/revocations" "$work/list-before"
for revoked in '"zelto_revoke_serials": [5]' "\"zelto_revoke_keys\": [\"$work/keys/ann.pub\"]"; do
  cp "$work/list-before" "$control/authority/revocations"
  status=$(play revoke-admin.log fleet_revoke.yml -e "{$revoked}")
  expect "a list revoking the admin that hands it over stops the push ($revoked)" "$status" 2
  expect "the play says why, and what to do ($revoked)" \
    "$(grep -o 'the list in [^"]*revokes [^"]*' "$work/revoke-admin.log" | tr -s ' ')" \
    "the list in $control/authority/revocations revokes $work/keys/ann-cert.pub (serial 5), the certificate of the admin that would hand it over: run the play again with another admin's key*"
  expect "the list is made, number 3 ($revoked)" \
    "$("$zlkey" --show-revocations "$control/authority/revocations" | grep -o 'Number: [0-9]*')" "Number: 3"
done
expect "no component was handed a list" "$(for c in "${components[@]}"; do handed_over "$c"; done)" "$handed_before"
expect "no device's file changed" "$(snapshot)" "$devices_before"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

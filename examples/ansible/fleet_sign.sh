#!/usr/bin/env bash
# Signs a key with the fleet's authority under the next free serial number, on the control node:
#
#   fleet_sign.sh ZLKEY AUTHORITY LEDGER OUTPUT --sign-client|--sign-component PUBFILE ARGS...
#
# runs `ZLKEY --sign-... PUBFILE ARGS... --authority AUTHORITY --serial N -o OUTPUT --force` and
# appends "N <what zlkey said>" to LEDGER, the record of every certificate the authority issued
# (the serial numbers to revoke). Serials must never repeat (a revoked serial would take an
# innocent certificate with it), and the plays sign for many devices at once: the ledger is
# locked from reading the last serial to writing the new one. Prints the line it appended.
set -euo pipefail

if [ $# -lt 6 ]; then
  echo "usage: fleet_sign.sh ZLKEY AUTHORITY LEDGER OUTPUT --sign-client|--sign-component PUBFILE ARGS..." >&2
  exit 2
fi
zlkey=$1 authority=$2 ledger=$3 output=$4
shift 4

touch -- "$ledger"
exec 9>>"$ledger"
flock -w 60 9 || { echo "fleet_sign.sh: $ledger is locked by another signer for 60 s" >&2; exit 1; }
last=$(awk '$1 ~ /^[0-9]+$/ && $1 + 0 > max { max = $1 + 0 } END { print max + 0 }' "$ledger")
serial=$((last + 1))
said=$("$zlkey" "$@" --authority "$authority" --serial "$serial" -o "$output" --force)
printf '%s %s\n' "$serial" "$said" >&9
printf '%s %s\n' "$serial" "$said"

#!/usr/bin/env bash
# realmkeep against Debian's htpasswd (apache2-utils) doing the same change at the same bcrypt
# cost (-B -C 5): adding a user to files of 1,000, 100,000 and 1,000,000 users, and changing the
# password of the user in the middle. Both get a fresh copy of the same file before every run.
# The add is also timed against the floor (bench/realmkeep_floor.c: one read, one bcrypt, one
# write, fsync, rename, the folder's fsync, nothing else). Then the peak memory of each at every
# size, ours also against its budget of 8 MiB for a file in its own order (these files are).
#
#   ZL_BENCH_BUILD_DIR=build/bench bench/realmkeep.sh
#
# The files live in ZL_BENCH_TMPDIR (default: TMPDIR, else /tmp); realmkeep syncs the file and
# its folder, htpasswd does not, so a folder on a real disk is the fair place for both.
# ZL_BENCH_ROUNDS (default 4) rounds of ZL_BENCH_RUNS (default 10) runs of each tool.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZL_BENCH_BUILD_DIR:-build/bench}
realmkeep=$build/realmkeep/realmkeep
runs=${ZL_BENCH_RUNS:-10}
rounds=${ZL_BENCH_ROUNDS:-4}
for tool in "$realmkeep" hyperfine htpasswd /usr/bin/time python3 cc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
realmkeep=$(realpath "$realmkeep")

work=$(mktemp -d "${ZL_BENCH_TMPDIR:-${TMPDIR:-/tmp}}/realmkeep-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
floor=$work/floor
cc -O2 -static -o "$floor" bench/realmkeep_floor.c -lcrypt

# A user file of $1 users in name order, each line as long as a real one (a 60-character hash).
make_users() {
  awk -v n="$1" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "user%06d:$2y$05$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ%05d\n", i, i % 100000
  }'
}

mean_ms() {
  python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.3f" % (x["mean"] * 1000) for x in r))' "$1"
}

peer="htpasswd -B -C 5"
sizes=(1000 100000 1000000)
# ZL_BENCH_ROUNDS rounds of hyperfine with the arguments after $1 (its JSON file): the mean of
# each command over the rounds, in milliseconds, one a line in the commands' order.
rounds_mean() {
  local json=$1 && shift
  local sums=()
  for _ in $(seq 1 "$rounds"); do
    hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$json" "$@" |
      grep -E '^Benchmark|Time \(mean' >&2
    local i=0
    for m in $(mean_ms "$json"); do
      sums[i]=$(python3 -c "print(${sums[i]:-0} + $m)")
      i=$((i + 1))
    done
  done
  for sum in "${sums[@]}"; do python3 -c "print('%.3f' % ($sum / $rounds))"; done
}
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }

for n in "${sizes[@]}"; do
  source_file=$work/users-$n
  make_users "$n" >"$source_file"
  middle=$(printf 'user%06d' $((n / 2)))
  for op in add change; do
    if [ "$op" = add ]; then user=newuser; else user=$middle; fi
    name=realmkeep-$op-$n
    echo "-- $name: $op $user in a file of $n users ($(stat -c %s "$source_file") bytes)"
    # Several short rounds, each timing all, so that a change in the machine's load during the
    # measurement falls on every side alike.
    args=(--prepare "cp $source_file $work/ours"
          --command-name "realmkeep" "$realmkeep $work/ours $user secret"
          --prepare "cp $source_file $work/peer"
          --command-name "htpasswd" "htpasswd -B -C 5 -b $work/peer $user secret")
    if [ "$op" = add ]; then
      args+=(--prepare "cp $source_file $work/floor-file"
             --command-name "floor" "$floor $work/floor-file $user secret")
    fi
    # realmkeep, htpasswd and (for the add) the floor, in that order.
    mapfile -t means < <(rounds_mean "$work/$name.json" "${args[@]}")
    echo "RESULT $name ${means[0]} ${means[1]} $(ratio "${means[0]}" "${means[1]}") ms $peer"
    if [ "$n" = 1000 ]; then echo "TARGET $name 1.0"; else echo "TARGET $name 0.5"; fi
    if [ "$op" = add ]; then
      echo "RESULT realmkeep-add-vs-floor-$n ${means[0]} ${means[2]}" \
           "$(ratio "${means[0]}" "${means[2]}") ms floor: read, bcrypt, write, fsync, rename"
      echo "TARGET realmkeep-add-vs-floor-$n 1.1"
    fi
  done
done

# Peak resident memory of the add at every size.
peak_kib() {
  local log=$work/time.log
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$log"
}
to_mib() { python3 -c "print('%.2f' % ($1 / 1024))"; }
for n in "${sizes[@]}"; do
  source_file=$work/users-$n
  size=$(stat -c %s "$source_file")
  cp "$source_file" "$work/ours"
  ours_kib=$(peak_kib "$realmkeep" "$work/ours" newuser secret)
  cp "$source_file" "$work/peer"
  peer_kib=$(peak_kib htpasswd -B -C 5 -b "$work/peer" newuser secret)
  cp "$source_file" "$work/floor-file"
  floor_kib=$(peak_kib "$floor" "$work/floor-file" newuser secret)
  budget_kib=$((8 * 1024))
  echo "-- peak memory at $n users (file $size bytes): realmkeep ${ours_kib} KiB," \
       "htpasswd ${peer_kib} KiB, floor ${floor_kib} KiB, budget ${budget_kib} KiB"
  echo "RESULT realmkeep-peak-memory-$n $(to_mib "$ours_kib") $(to_mib "$peer_kib")" \
       "$(ratio "$ours_kib" "$peer_kib") MiB $peer"
  echo "RESULT realmkeep-peak-memory-vs-floor-$n $(to_mib "$ours_kib") $(to_mib "$floor_kib")" \
       "$(ratio "$ours_kib" "$floor_kib") MiB floor: the file held whole"
  echo "RESULT realmkeep-peak-memory-budget-$n $(to_mib "$ours_kib") $(to_mib "$budget_kib")" \
       "$(ratio "$ours_kib" "$budget_kib") MiB budget: 8 MiB for a file in its own order"
  echo "TARGET realmkeep-peak-memory-budget-$n 1.0"
done

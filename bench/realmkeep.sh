#!/usr/bin/env bash
# realmkeep against Debian's htpasswd (apache2-utils) doing the same change at the same bcrypt
# cost (-B -C 5): adding a user to files of 1,000 and 100,000 users, and changing the password of
# the user in the middle. Both get a fresh copy of the same file before every run. Then the peak
# memory of both at 100,000 users, ours also against its budget of three times the file's size
# plus 4 MiB.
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
for tool in "$realmkeep" hyperfine htpasswd /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
realmkeep=$(realpath "$realmkeep")

work=$(mktemp -d "${ZL_BENCH_TMPDIR:-${TMPDIR:-/tmp}}/realmkeep-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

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
for n in 1000 100000; do
  source_file=$work/users-$n
  make_users "$n" >"$source_file"
  middle=$(printf 'user%06d' $((n / 2)))
  for op in add change; do
    if [ "$op" = add ]; then user=newuser; else user=$middle; fi
    name=realmkeep-$op-$n
    echo "-- $name: $op $user in a file of $n users ($(stat -c %s "$source_file") bytes)"
    # Several short rounds, each timing both, so that a change in the machine's load during the
    # measurement falls on both sides alike.
    sum_ours=0
    sum_peer=0
    for _ in $(seq 1 "$rounds"); do
      hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/$name.json" \
        --prepare "cp $source_file $work/ours" \
        --command-name "realmkeep" "$realmkeep $work/ours $user secret" \
        --prepare "cp $source_file $work/peer" \
        --command-name "htpasswd" "htpasswd -B -C 5 -b $work/peer $user secret" |
        grep -E '^Benchmark|Time \(mean'
      read -r ours theirs < <(mean_ms "$work/$name.json")
      sum_ours=$(python3 -c "print($sum_ours + $ours)")
      sum_peer=$(python3 -c "print($sum_peer + $theirs)")
    done
    ours=$(python3 -c "print('%.3f' % ($sum_ours / $rounds))")
    theirs=$(python3 -c "print('%.3f' % ($sum_peer / $rounds))")
    ratio=$(python3 -c "print('%.3f' % ($ours / $theirs))")
    echo "RESULT $name $ours $theirs $ratio ms $peer"
    if [ "$n" = 1000 ]; then echo "TARGET $name 1.0"; else echo "TARGET $name 0.5"; fi
  done
done

# Peak resident memory at 100,000 users, the add case.
n=100000
source_file=$work/users-$n
size=$(stat -c %s "$source_file")
peak_kib() {
  local log=$work/time.log
  /usr/bin/time -v -o "$log" "$@" >/dev/null
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$log"
}
cp "$source_file" "$work/ours"
ours_kib=$(peak_kib "$realmkeep" "$work/ours" newuser secret)
cp "$source_file" "$work/peer"
peer_kib=$(peak_kib htpasswd -B -C 5 -b "$work/peer" newuser secret 2>/dev/null)
budget_kib=$(((3 * size) / 1024 + 4096))
echo "-- peak memory at $n users: realmkeep ${ours_kib} KiB, htpasswd ${peer_kib} KiB," \
     "budget ${budget_kib} KiB (file ${size} bytes)"
to_mib() { python3 -c "print('%.2f' % ($1 / 1024))"; }
ratio=$(python3 -c "print('%.3f' % ($ours_kib / $peer_kib))")
echo "RESULT realmkeep-peak-memory-$n $(to_mib "$ours_kib") $(to_mib "$peer_kib") $ratio MiB $peer"
ratio=$(python3 -c "print('%.3f' % ($ours_kib / $budget_kib))")
echo "RESULT realmkeep-peak-memory-budget-$n $(to_mib "$ours_kib") $(to_mib "$budget_kib")" \
     "$ratio MiB budget: 3 x file size + 4 MiB"
echo "TARGET realmkeep-peak-memory-budget-$n 1.0"

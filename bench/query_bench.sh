#!/usr/bin/env bash
# query_bench.sh [MIB]: single-file scans over a generated replication log
# (1100 MiB unless given), beside the programs that bound them, each pair
# interleaved (ours, peer, ours, ...) on a warm page cache, outputs checked:
#  1. CPU (user + system) of `mirrorscan --filter-string '2=replica-07*'`
#     oldest first and newest first, beside `wc -l` of the same file, with
#     the scan on one processor (taskset) and with the machine's cores;
#  2. the whole log written out (no filter, oldest first, --outfile) beside
#     `cat FILE > OUT`: CPU and wall time;
#  3. wall time with the machine's cores beside `wc -l`'s;
#  4. a row of 1. with the machine busy (8 busy loops);
#  5. newest first with a string filter and a dttm range beside
#     `tac | LC_ALL=C mawk` doing the same selection, warm and cold (the log
#     dropped from the page cache before every cold run).
# BASE_TOOLS names the tools/ folder of an earlier build to run in the same
# rotation (its figures as "before"). Not part of CI.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
mib=${1:-1100}

bench_build > /dev/null
command -v mawk >/dev/null || { echo "mawk is missing (scripts/deps.sh installs it)"; exit 1; }

bench_workdir query
log=$work/replication.log

read -r first last < <("$build/bench/query_loggen" "$log" $((mib * 1024 * 1024)))
span=$((last - first))
lo=$((first + span / 4))
hi=$((first + span * 3 / 4))
gib=$(awk -v b="$(stat -c %s "$log")" 'BEGIN { printf "%.4f", b / 1073741824 }')
bench_banner "query: $(stat -c %s "$log") bytes ($gib GiB), $(wc -l < "$log") lines; selective filter '2=replica-07*'"
cat "$log" > /dev/null  # warm the page cache for every run

one_cpu="taskset -c 0"
sel=(--filter-string '2=replica-07*')
r=$work/results

# 1 and 3: selective scans beside wc -l.
for dir in asc desc; do
  ours1() { cpu_timed "$r/sel-$dir-ours1" "$one_cpu $tools/mirrorscan --sort-dir $dir ${sel[*]@Q} --outfile $work/ours-$dir.out $log"; }
  peer1() { cpu_timed "$r/sel-$dir-wc1" "$one_cpu wc -l $log > $work/wc.out"; }
  interleave ours1 peer1
  ours() { cpu_timed "$r/sel-$dir-ours" "$tools/mirrorscan --sort-dir $dir ${sel[*]@Q} --outfile $work/ours-$dir.out $log"; }
  peer() { cpu_timed "$r/sel-$dir-wc" "wc -l $log > $work/wc.out"; }
  interleave ours peer
  if [ -n "${BASE_TOOLS:-}" ]; then
    base1() { cpu_timed "$r/sel-$dir-base1" "$one_cpu $BASE_TOOLS/mirrorscan --sort-dir $dir ${sel[*]@Q} --outfile $work/base-$dir.out $log"; }
    interleave base1 peer1
    same_output "$work/ours-$dir.out" "$work/base-$dir.out"
  fi
done
# The selection checked against mawk's, oldest first and (reversed) newest first.
LC_ALL=C mawk -F'|' 'NF == 4 && index(tolower($2), "replica-07") == 1 { print; n++ } END { print n + 0 }' "$log" \
  > "$work/mawk-asc.out"
same_output "$work/ours-asc.out" "$work/mawk-asc.out"
{ head -n -1 "$work/mawk-asc.out" | tac; tail -n 1 "$work/mawk-asc.out"; } > "$work/mawk-desc.out"
same_output "$work/ours-desc.out" "$work/mawk-desc.out"

# 2: everything written out beside cat.
ours_all() { cpu_timed "$r/all-ours" "$tools/mirrorscan --sort-dir asc --outfile $work/all.out $log"; }
peer_all() { cpu_timed "$r/all-cat" "cat $log > $work/cat.out"; }
ours_all1() { cpu_timed "$r/all-ours1" "$one_cpu $tools/mirrorscan --sort-dir asc --outfile $work/all.out $log"; }
peer_all1() { cpu_timed "$r/all-cat1" "$one_cpu cat $log > $work/cat.out"; }
interleave ours_all peer_all
interleave ours_all1 peer_all1
{ cat "$work/cat.out"; grep -c '' "$log"; } | cmp -s - "$work/all.out" ||
  { echo "FAIL: the whole log written out differs from cat's copy and the line count" >&2; exit 1; }
rm -f "$work/all.out" "$work/cat.out"

# 4: the busy row.
busy_start 8
busy_ours() { cpu_timed "$r/busy-ours" "$tools/mirrorscan --sort-dir asc ${sel[*]@Q} --outfile $work/ours-asc.out $log"; }
busy_peer() { cpu_timed "$r/busy-wc" "wc -l $log > $work/wc.out"; }
interleave busy_ours busy_peer
echo "   load average with 8 busy loops: $(bench_load)"
busy_stop

# 5: beside tac | mawk, warm and cold.
run_mirrorscan() {
  "$tools/mirrorscan" --filter-string '2=*replica-0*' --filter-dttm "1=$lo-$hi" \
    --sort-dir desc --outfile "$work/mirrorscan.out" "$log"
}
run_mawk() {
  tac "$log" | LC_ALL=C mawk -F'|' -v lo="$lo" -v hi="$hi" \
    'NF == 4 && $1 + 0 >= lo && $1 + 0 <= hi && index(tolower($2), "replica-0") { print; n++ }
     END { print n + 0 }' > "$work/mawk.out"
}
drop_log() {  # the log alone dropped from the page cache
  dd if="$log" iflag=nocache count=0 status=none
}
warm_ours() { timed "$r/warm-ours" run_mirrorscan; }
warm_peer() { timed "$r/warm-peer" run_mawk; }
cold_ours() { drop_log; timed "$r/cold-ours" run_mirrorscan; }
cold_peer() { drop_log; timed "$r/cold-peer" run_mawk; }
cat "$log" > /dev/null
interleave warm_ours warm_peer
same_output "$work/mirrorscan.out" "$work/mawk.out"
sync
interleave cold_ours cold_peer
same_output "$work/mirrorscan.out" "$work/mawk.out"

echo "load average after the runs: $(bench_load)"
# cpu_row LABEL OURS PEER_LABEL PEER: CPU seconds per GiB of each (median
# [lowest-highest]) and the ratio ours / peer of the medians.
cpu_row() {
  local a b
  a=$(median "$2" 2); b=$(median "$4" 2)
  printf '%-34s %-40s | %-16s %-40s | ours/peer %s\n' "$1" "$(figure "$2" 2 "$(awk -v g="$gib" 'BEGIN { print 1 / g }')" 3 s/GiB)" \
    "$3" "$(figure "$4" 2 "$(awk -v g="$gib" 'BEGIN { print 1 / g }')" 3 s/GiB)" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
}
wall_row() {
  local a b
  a=$(median "$2" 1); b=$(median "$4" 1)
  printf '%-34s %-40s | %-16s %-40s | ours/peer %s\n' "$1" "$(figure "$2" 1 1 3 s)" "$3" "$(figure "$4" 1 1 3 s)" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
}
echo "CPU per GiB (user + system):"
for dir in asc desc; do
  cpu_row "selective $dir, one processor" "$r/sel-$dir-ours1" "wc -l" "$r/sel-$dir-wc1"
  [ -n "${BASE_TOOLS:-}" ] && cpu_row "  before (BASE_TOOLS), one processor" "$r/sel-$dir-base1" "wc -l" "$r/sel-$dir-wc1"
  cpu_row "selective $dir, all cores" "$r/sel-$dir-ours" "wc -l" "$r/sel-$dir-wc"
done
cpu_row "no filter asc, all cores" "$r/all-ours" "cat > OUT" "$r/all-cat"
cpu_row "no filter asc, one processor" "$r/all-ours1" "cat > OUT" "$r/all-cat1"
cpu_row "selective asc, 8 busy loops" "$r/busy-ours" "wc -l" "$r/busy-wc"
echo "Wall time:"
for dir in asc desc; do
  wall_row "selective $dir, all cores" "$r/sel-$dir-ours" "wc -l" "$r/sel-$dir-wc"
done
wall_row "no filter asc, all cores" "$r/all-ours" "cat > OUT" "$r/all-cat"
wall_row "selective asc, 8 busy loops" "$r/busy-ours" "wc -l" "$r/busy-wc"
compare_times "warm mirrorscan desc" "$r/warm-ours" "tac | mawk" "$r/warm-peer"
compare_times "cold mirrorscan desc" "$r/cold-ours" "tac | mawk" "$r/cold-peer"

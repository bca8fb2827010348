#!/usr/bin/env bash
# multi_query_bench.sh [LINES]: the two query tools that read many logs.
#   flagscan merging 2, 16, 100 and 1,000 alert logs (LINES lines in all,
#   2,000,000 unless given) oldest first, beside `LC_ALL=C sort -m -s -t'|'
#   -k1,1n` of the same files (times are unique, so both outputs must agree
#   line for line), both at their defaults, output to a file and to
#   /dev/null; CPU (user + system) and wall time; a row at 2 logs with the
#   machine busy (8 busy loops). BASE_TOOLS names the tools/ folder of an
#   earlier build, run in the same rotation as "before";
#   trailscan over 1,000 rotated activity logs (LINES lines in all) with a
#   number filter, beside `cat` of the same files into `LC_ALL=C mawk`.
# Each pair alternates (ours, peer, ours, ...) on a warm page cache; medians
# with their spreads. Not part of CI.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
lines=${1:-2000000}

bench_build > /dev/null
command -v mawk >/dev/null || { echo "mawk is missing (scripts/deps.sh installs it)"; exit 1; }

counts=${COUNTS:-"2 16 100 1000"}
[ "$(ulimit -n)" -ge 1100 ] || ulimit -n 1100

bench_workdir multi-query
bench_banner "multi-log queries: $lines lines in all"
r=$work/results

# Alert logs: log i of n holds the times 1700000000 + j*n + i, oldest first.
for n in $counts; do
  dir=$work/alerts$n
  mkdir -p "$dir"
  mawk -v n="$n" -v total="$lines" -v dir="$dir" 'BEGIN {
    per = int(total / n)
    for (i = 0; i < n; i++) {
      f = dir "/alert" i ".log"
      for (j = 0; j < per; j++)
        printf "%d|%d|rule-%d|node-%d|dns-query-watch|host%d.example.test\n", 1700000000 + j * n + i, j % 97, i, j % 5, j >> f
      close(f)
      print f > (dir "/list")
    }
  }'
  files=$(tr '\n' ' ' < "$dir/list")
  # shellcheck disable=SC2086
  cat $files > /dev/null
  for to in file null; do
    if [ "$to" = file ]; then dest_ours="--outfile $work/flagscan.out"; dest_peer="$work/sort.out"; else
      dest_ours="--outfile /dev/null"; dest_peer=/dev/null; fi
    ours() { cpu_timed "$r/flagscan-$n-$to" "$tools/flagscan --sort-dir asc $dest_ours $dir/list"; }
    peer() { cpu_timed "$r/sort-$n-$to" "LC_ALL=C sort -m -s -t'|' -k1,1n $files > $dest_peer"; }
    interleave ours peer
    if [ -n "${BASE_TOOLS:-}" ]; then
      base() { cpu_timed "$r/base-$n-$to" "$BASE_TOOLS/flagscan --sort-dir asc $dest_ours $dir/list"; }
      interleave base peer
    fi
  done
  head -n -1 "$work/flagscan.out" | cmp -s - "$work/sort.out" || { echo "FAIL: flagscan and sort -m differ ($n logs)"; exit 1; }
  if [ "$n" = "$(echo $counts | cut -d' ' -f1)" ]; then
    busy_start 8
    ours() { cpu_timed "$r/flagscan-busy" "$tools/flagscan --sort-dir asc --outfile $work/flagscan.out $dir/list"; }
    peer() { cpu_timed "$r/sort-busy" "LC_ALL=C sort -m -s -t'|' -k1,1n $files > $work/sort.out"; }
    interleave ours peer
    echo "   load average with 8 busy loops: $(bench_load)"
    busy_stop
  fi
  rm -rf "$dir"
done

# Rotated activity logs: 1,000 dnsq-req logs, one in five queries of type 28.
dir=$work/al
mkdir -p "$dir"
mawk -v total="$lines" -v dir="$dir" 'BEGIN {
  per = int(total / 1000)
  for (i = 0; i < 1000; i++) {
    f = dir "/dnsq-req.al." (1700000000 + i * 300)
    for (j = 0; j < per; j++)
      printf "1|0|%d|0a000035|c0a8%04x|host%d.example.test|%d|1\r\n", 1700000000 + i * 300 + j % 300, j % 65536, j % 1000, (j % 5 == 0 ? 28 : 1) > f
    close(f)
    print f > (dir "/list")
  }
}'
files=$(cat "$dir/list")
# shellcheck disable=SC2086
cat $files > /dev/null
run_trailscan() { "$tools/trailscan" --sort-dir asc --filter-number 7=28 --outfile "$work/trailscan.out" "$dir/list"; }
# shellcheck disable=SC2086
run_mawk() {
  cat $files | LC_ALL=C mawk -F'|' '{ sub(/\r$/, "") } NF == 8 && $7 + 0 == 28 { print; n++ } END { print n + 0 }' \
    > "$work/mawk.out"
}
ours() { timed "$work/results/trailscan" run_trailscan; }
peer() { timed "$work/results/mawk" run_mawk; }
interleave ours peer
same_output "$work/trailscan.out" "$work/mawk.out"

echo "load average after the runs: $(bench_load)"
# row LABEL OURS PEER_LABEL PEER COLUMN UNIT: medians [lowest-highest] and peer / ours.
row() {
  local a b
  a=$(median "$2" "$5"); b=$(median "$4" "$5")
  printf '%-30s %-36s | %-16s %-36s | peer/ours %s\n' "$1" "$(figure "$2" "$5" 1 3 "$6")" "$3" \
    "$(figure "$4" "$5" 1 3 "$6")" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
}
for n in $counts; do
  for to in file null; do
    row "flagscan asc, $n logs, to $to" "$r/flagscan-$n-$to" "sort -m" "$r/sort-$n-$to" 2 "s CPU"
    row "  wall" "$r/flagscan-$n-$to" "sort -m" "$r/sort-$n-$to" 1 s
    [ -n "${BASE_TOOLS:-}" ] && row "  before (BASE_TOOLS)" "$r/base-$n-$to" "sort -m" "$r/sort-$n-$to" 2 "s CPU"
  done
done
row "flagscan asc, 8 busy loops" "$r/flagscan-busy" "sort -m" "$r/sort-busy" 2 "s CPU"
compare_times "trailscan asc, 1000 logs" "$work/results/trailscan" "cat | mawk" "$work/results/mawk"

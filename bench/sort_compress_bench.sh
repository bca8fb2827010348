#!/usr/bin/env bash
# sort_compress_bench.sh [LINE_COUNTS [ACTIVITY_MIB]]: rowsift beside GNU sort
# and trailshape --compress beside its own plain run, on every processor.
#   rowsift --field 2 [--sort-dir asc]  beside  LC_ALL=C sort -s -t'|' -k2,2n
#     at its defaults (its threads and buffer; | tac for the descending
#     order, which reverses ties as rowsift does), for each count of
#     LINE_COUNTS ("9000000 30000000") dataset lines; peak memory of rowsift
#     against the dataset's size.
#   trailshape --compress  beside  trailshape (plain) on an ACTIVITY_MIB
#     (256) MiB dnsq-req log, and beside `trailshape | pigz -6` when pigz is
#     installed (Debian package pigz; not needed otherwise). The gzip output
#     must pass `gzip -t` and decompress to the plain output's bytes.
# Rows "as-found" run on the machine as it is (see the load printed),
# rows "busy" with 8 more spinning processes.
# Each pair alternates (ours, peer, ...) on a warm page cache: wall time,
# CPU time (user + system) and peak memory, medians with their spreads. Every
# comparison is run again with the machine kept busy by 8 spinning
# processes (BUSY=0 skips those rows). BASE=DIR adds the tools of DIR (an
# earlier build's tools/ folder) as a third side, for before and after
# figures from one run. Outputs go to SCRATCH (default a folder under /tmp).
# Not part of CI.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
counts=${1:-"9000000 30000000"}
activity_mib=${2:-256}

bench_build > /dev/null
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/deps.sh installs it)"; exit 1; }
bench_workdir sort-compress
gen=$build/bench/tools_datagen
res=$work/results
bench_banner "rowsift beside sort, trailshape --compress beside its plain run${BASE:+, before: $BASE}"

# run RESULT CMD...: appends "wall-seconds cpu-seconds peak-KiB" of one run.
run() {
  local _out=$1 _t0 _t1
  shift
  _t0=$(now_ns)
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@"
  _t1=$(now_ns)
  awk -v a="$_t0" -v b="$_t1" -v t="$(tail -n 1 "$work/time")" \
    'BEGIN { split(t, f, " "); printf "%.6f %.2f %d\n", (b - a) / 1e9, f[1] + f[2], f[3] }' >> "$_out"
}

busy_pids=()
busy_start() {
  local i
  for i in $(seq 1 8); do (while :; do :; done) & busy_pids+=($!); done
}
busy_stop() {
  local p
  for p in "${busy_pids[@]}"; do stop_process "$p" KILL; done
  busy_pids=()
}
bench_on_exit busy_stop

rows=()
# compare KEY LABEL_OURS LABEL_PEER [LABEL_BASE]
compare() {
  local k=$1
  rows+=("$k|$2|$3|${4:-}")
}
line() {  # LABEL RESULT
  printf '    %-44s wall %-34s cpu %-34s peak %s\n' "$1" "$(figure "$2" 1 1 3 s)" "$(figure "$2" 2 1 2 s)" \
    "$(figure "$2" 3 0.0009765625 0 MiB)"
}

# ---- rowsift
for lines in $counts; do
  data=$work/data
  "$gen" dataset "$data" "$lines"
  cat "$data" > /dev/null
  size=$(stat -c %s "$data")
  echo "dataset: $size bytes, $lines lines"
  for state in as-found busy; do
    [ "$state" = busy ] && { [ "${BUSY:-1}" = 1 ] || continue; busy_start; }
    for dir in asc desc; do
      k=rs-$lines-$dir-$state
      opt=(); [ "$dir" = asc ] && opt=(--sort-dir asc)
      ours() { run "$res/$k-ours" "$tools/rowsift" --field 2 "${opt[@]}" --outfile "$work/ours.out" "$data"; }
      peer_cmd() {
        if [ "$dir" = asc ]; then LC_ALL=C sort -s -t'|' -k2,2n "$data" > "$work/peer.out"
        else LC_ALL=C sort -s -t'|' -k2,2n "$data" | tac > "$work/peer.out"; fi
      }
      peer() { run "$res/$k-peer" bash -c "$(declare -f peer_cmd); data='$data' work='$work' dir='$dir' peer_cmd"; }
      base() { run "$res/$k-base" "$BASE/rowsift" --field 2 "${opt[@]}" --outfile "$work/base.out" "$data"; }
      for _pair in $(seq 1 "$pairs"); do
        ours; peer
        [ -n "${BASE:-}" ] && base
      done
      same_output "$work/ours.out" "$work/peer.out"
      [ -n "${BASE:-}" ] && same_output "$work/ours.out" "$work/base.out"
      peer_label="sort -s -k2,2n"; [ "$dir" = desc ] && peer_label+=" | tac"
      compare "$k" "rowsift $dir, $lines lines, $state" "$peer_label" "rowsift before"
      echo "$k: peak memory / dataset size: $(awk -v m="$(median "$res/$k-ours" 3)" -v s="$size" 'BEGIN { printf "%.2f", m * 1024 / s }')" \
        >> "$work/memory"
    done
    [ "$state" = busy ] && busy_stop
  done
  rm -f "$data" "$work"/*.out
done

# ---- trailshape --compress
log=$work/dnsq-req.al
"$gen" activity "$log" $((activity_mib * 1024 * 1024))
cat "$log" > /dev/null
echo "activity log: $(stat -c %s "$log") bytes"
nodes=(--node 1=alpha --node 2=beta)
for state in as-found busy; do
  [ "$state" = busy ] && { [ "${BUSY:-1}" = 1 ] || continue; busy_start; }
  k=ts-$state
  gz()    { TZ=Europe/Berlin run "$res/$k-ours" "$tools/trailshape" --compress "${nodes[@]}" --outfile "$work/ts.gz" "$log"; }
  plain() { TZ=Europe/Berlin run "$res/$k-peer" "$tools/trailshape" "${nodes[@]}" --outfile "$work/ts.plain" "$log"; }
  base()  { TZ=Europe/Berlin run "$res/$k-base" "$BASE/trailshape" --compress "${nodes[@]}" --outfile "$work/base.gz" "$log"; }
  for _pair in $(seq 1 "$pairs"); do
    gz; plain
    [ -n "${BASE:-}" ] && base
  done
  gzip -t "$work/ts.gz" || { echo "FAIL: gzip -t" >&2; exit 1; }
  zcat "$work/ts.gz" > "$work/ts.unz"; same_output "$work/ts.unz" "$work/ts.plain"
  [ -n "${BASE:-}" ] && { zcat "$work/base.gz" > "$work/base.unz"; same_output "$work/ts.unz" "$work/base.unz"; }
  compare "$k" "trailshape --compress, $state" "trailshape (plain)" "trailshape --compress before"
  if command -v pigz > /dev/null; then
    kp=tsp-$state
    pg() { TZ=Europe/Berlin run "$res/$kp-peer" bash -c "'$tools/trailshape' ${nodes[*]} --outfile /dev/stdout '$log' | pigz -6 > '$work/pigz.gz'"; }
    g2() { TZ=Europe/Berlin run "$res/$kp-ours" "$tools/trailshape" --compress "${nodes[@]}" --outfile "$work/ts.gz" "$log"; }
    interleave g2 pg
    zcat "$work/pigz.gz" | cmp -s - "$work/ts.unz" || { echo "FAIL: pigz output differs" >&2; exit 1; }
    compare "$kp" "trailshape --compress, $state" "trailshape | pigz -6"
  fi
  [ "$state" = busy ] && busy_stop
  rm -f "$work"/ts.* "$work"/base.* "$work"/pigz.gz
done
rm -f "$log"

echo "load average after the runs: $(bench_load)"
for r in "${rows[@]}"; do
  IFS='|' read -r k lo lp lb <<< "$r"
  echo "  $k"
  line "$lo" "$res/$k-ours"
  line "$lp" "$res/$k-peer"
  [ -n "$lb" ] && [ -s "$res/$k-base" ] && line "$lb" "$res/$k-base"
  awk -v a="$(median "$res/$k-ours" 1)" -v b="$(median "$res/$k-peer" 1)" -v c="$(median "$res/$k-ours" 2)" \
    -v d="$(median "$res/$k-peer" 2)" 'BEGIN { printf "    ratio peer/ours: wall %.2f, cpu %.2f\n", b / a, d / c }'
  if [ -s "$res/$k-base" ]; then
    awk -v a="$(median "$res/$k-ours" 1)" -v b="$(median "$res/$k-base" 1)" -v c="$(median "$res/$k-ours" 2)" \
      -v d="$(median "$res/$k-base" 2)" 'BEGIN { printf "    ratio before/after: wall %.2f, cpu %.2f\n", b / a, d / c }'
  fi
done
[ -f "$work/memory" ] && cat "$work/memory"

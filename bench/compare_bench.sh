#!/usr/bin/env bash
# Measures `segsift compare` on two generated message trees beside raw
# reading (cat to /dev/null) of the same trees in the same run: seconds, MB/s
# of input and peak resident memory, with the targets printed beside.
#
#   bench/compare_bench.sh SEGSIFT GENTREE [MEGABYTES_PER_SIDE]
#
# SEGSIFT is a Release build of the program, GENTREE the segsift_gentree
# program of the same build. The trees (500 MB per side unless told
# otherwise) go to bench/out/compare (ignored by git) and are kept for the
# next run; BENCH_OUT chooses another place.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 SEGSIFT GENTREE [MEGABYTES_PER_SIDE]" >&2
  exit 2
fi
bin=$(realpath "$1")
gentree=$(realpath "$2")
mb=${3:-500}
here=$(cd "$(dirname "$0")" && pwd)
out=${BENCH_OUT:-$here/out/compare}/$mb
if [ ! -x /usr/bin/time ]; then
  echo "$0: needs GNU time at /usr/bin/time (Debian package time)" >&2
  exit 2
fi

if [ ! -f "$out/done" ]; then
  rm -rf "$out"
  mkdir -p "$out"
  echo "generating $mb MB per side in $out ..."
  "$gentree" "$out" "$mb"
  touch "$out/done"
fi
old=$out/old
new=$out/new
bytes=$(( $(du -sb "$old" | cut -f1) + $(du -sb "$new" | cut -f1) ))
files=$(find "$old" "$new" -type f | wc -l)
echo "input: $bytes bytes in $files files (both trees)"

# Runs a command under GNU time; sets secs and rss_kb.
measure() {
  local log rc=0
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null || rc=$?
  # 1 only says that differences were found; anything above is a failed run,
  # whose figures would look like a fast one.
  if [ "$rc" -gt 1 ]; then
    echo "failed with status $rc: $*" >&2
    exit 1
  fi
  # GNU time puts a line about a non-zero status first.
  read -r secs rss_kb < <(tail -n 1 "$log")
  rm -f "$log"
}

# Reads the trees once so every measurement starts from a warm page cache.
find "$old" "$new" -type f -print0 | xargs -0 cat >/dev/null

measure bash -c 'find "$1" "$2" -type f -print0 | xargs -0 cat >/dev/null' _ "$old" "$new"
cat_secs=$secs
cat_mbs=$(awk -v b="$bytes" -v s="$cat_secs" 'BEGIN { printf "%.0f", b / 1e6 / (s > 0 ? s : 0.01) }')
printf '%-40s %7.2f s %7s MB/s\n' "cat of both trees" "$cat_secs" "$cat_mbs"

report() {
  local name=$1
  shift
  measure "$@"
  local mbs ratio rss_ratio verdict
  mbs=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.0f", b / 1e6 / (s > 0 ? s : 0.01) }')
  ratio=$(awk -v a="$mbs" -v c="$cat_mbs" 'BEGIN { printf "%.2f", a / c }')
  rss_ratio=$(awk -v r="$rss_kb" -v b="$bytes" 'BEGIN { printf "%.2f", r * 1024 / b }')
  verdict=$(awk -v t="$ratio" -v m="$rss_ratio" 'BEGIN {
    s = (t >= 0.25 ? "throughput ok" : "throughput BELOW TARGET");
    s = s (m <= 2.0 ? ", memory ok" : ", memory ABOVE TARGET");
    print s }')
  printf '%-40s %7.2f s %7s MB/s  %.2fx of cat (target >= 0.25, aim 0.5)\n' \
    "$name" "$secs" "$mbs" "$ratio"
  printf '%-40s peak RSS %d MB = %.2fx input (target <= 2.0, aim 1.3)  %s\n' \
    "" "$((rss_kb / 1024))" "$rss_ratio" "$verdict"
}

report "compare -quiet OLD NEW" "$bin" compare -quiet "$old" "$new"
report "compare -key MSH-10 -quiet OLD NEW" "$bin" compare -key MSH-10 -quiet "$old" "$new"
echo "summary lines:"
"$bin" compare -quiet "$old" "$new" | grep SUMMARY || true
"$bin" compare -key MSH-10 -quiet "$old" "$new" | grep SUMMARY || true

# batch on the same trees, files paired by name (its script flattens the
# subdirectories into directories of links first).
echo "batch on the same trees:"
"$here/batch_bench.sh" "$bin" "$old" "$new"

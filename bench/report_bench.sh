#!/usr/bin/env bash
# Measures what the report files cost: `segsift compare` on the compare
# benchmark's trees, plain, with -json and with -html, in the same run, as
# ratios to the plain run beside their targets, with peak resident memory.
#
#   bench/report_bench.sh SEGSIFT GENTREE [MEGABYTES_PER_SIDE]
#
# SEGSIFT is a Release build of the program, GENTREE the segsift_gentree
# program of the same build. The trees are those of bench/compare_bench.sh
# (bench/out/compare/MB, made when missing; BENCH_OUT chooses another
# place). Every run uses -quiet, so the console report is small and the
# figures are those of comparing and writing the file.
#
# Each figure is the fastest of three runs (memory: the largest peak).
#
# Targets: -json at most 1.30x the plain time; -html, which renders the
# first 1,000 differing pairs in full and lists the rest by label, within a
# few seconds more than plain, its memory bounded past the rendered pairs:
# the memory above plain, less a fixed allowance for the 1,000 rendered
# pairs (BENCH_PAGE_MB, 16 MB), is at most 100 bytes for each further pair
# (its list item).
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
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "cores: $(nproc)"

# Runs a command under GNU time; sets secs and rss_kb.
measure() {
  local log rc=0
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null || rc=$?
  if [ "$rc" -gt 1 ]; then
    echo "failed with status $rc: $*" >&2
    exit 1
  fi
  read -r secs rss_kb < <(tail -n 1 "$log")
  rm -f "$log"
}

# Runs a command three times under measure; keeps the fastest time and the
# largest peak, so that other work on a shared machine disturbs less.
best() {
  local b_secs="" b_rss=0 i
  for i in 1 2 3; do
    measure "$@"
    if [ -z "$b_secs" ] || awk -v a="$secs" -v b="$b_secs" 'BEGIN { exit !(a < b) }'; then
      b_secs=$secs
    fi
    [ "$rss_kb" -gt "$b_rss" ] && b_rss=$rss_kb
  done
  secs=$b_secs
  rss_kb=$b_rss
}

find "$old" "$new" -type f -print0 | xargs -0 cat >/dev/null

# Runs the three forms with the options given; prints their figures and
# the ratios beside the targets.
run_set() {
  local title=$1
  shift
  echo "== $title"
  best "$bin" compare -quiet "$@" "$old" "$new"
  plain_secs=$secs
  plain_rss=$rss_kb
  best "$bin" compare -quiet "$@" -json "$scratch/r.json" "$old" "$new"
  json_secs=$secs
  json_rss=$rss_kb
  json_bytes=$(stat -c %s "$scratch/r.json")
  best "$bin" compare -quiet "$@" -html "$scratch/r.html" "$old" "$new"
  html_secs=$secs
  html_rss=$rss_kb
  html_bytes=$(stat -c %s "$scratch/r.html")
  pairs=$(grep -c '^{"type":"pair"' "$scratch/r.json" || true)
  shown=$(grep -o '<details class="pair"' "$scratch/r.html" | wc -l)

  printf '%-34s %7.2f s  peak RSS %6d MB\n' "compare -quiet" "$plain_secs" \
    "$((plain_rss / 1024))"
  printf '%-34s %7.2f s  peak RSS %6d MB  file %d MB, %d pairs\n' \
    "compare -quiet -json" "$json_secs" "$((json_rss / 1024))" \
    "$((json_bytes / 1048576))" "$pairs"
  printf '%-34s %7.2f s  peak RSS %6d MB  file %d MB, %d pairs rendered\n' \
    "compare -quiet -html" "$html_secs" "$((html_rss / 1024))" \
    "$((html_bytes / 1048576))" "$shown"
  awk -v p="$plain_secs" -v j="$json_secs" -v h="$html_secs" \
    -v pr="$plain_rss" -v hr="$html_rss" -v pairs="$pairs" \
    -v page_mb="${BENCH_PAGE_MB:-16}" 'BEGIN {
    p = (p > 0 ? p : 0.01)
    jr = j / p
    printf "-json time:  %.2fx of plain (target <= 1.30)  %s\n", jr,
      (jr <= 1.30 ? "ok" : "ABOVE TARGET")
    printf "-html time:  %.2fx of plain, %+.2f s (target within a few seconds, <= 5 s)  %s\n",
      h / p, h - p, (h - p <= 5 ? "ok" : "ABOVE TARGET")
    extra = (hr - pr) * 1024
    more = (pairs > 1000 ? pairs - 1000 : 0)
    per = (more > 0 ? (extra - page_mb * 1048576) / more : 0)
    printf "-html memory: %.2fx of plain, %+.1f MB; %.0f bytes per pair past 1,000 beyond %d MB (target <= 100)  %s\n",
      hr / (pr > 0 ? pr : 1), extra / 1048576, (per > 0 ? per : 0), page_mb,
      (per <= 100 ? "ok" : "ABOVE TARGET")
  }'
}

run_set "default ignore list"
# Nothing ignored: every pair whose time stamp or control ID changed
# differs too, so the files hold several times more pairs.
run_set "-ignore \"\"" -ignore ""

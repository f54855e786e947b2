#!/usr/bin/env bash
# Measures `segsift compare` on generated message trees beside raw reading
# (cat to /dev/null) of the same trees in the same run, and prints each
# figure as a ratio beside its target, with the number of cores.
#
#   bench/compare_bench.sh SEGSIFT GENTREE [MB_PER_SIDE [LARGE_MB_PER_SIDE]]
#
# SEGSIFT is a Release build of the program, GENTREE the segsift_gentree
# program of the same build. Two tree pairs are made: MB_PER_SIDE (1000
# unless told otherwise) for the speed and memory figures, LARGE_MB_PER_SIDE
# (4000) to show that the streamed form's peak memory does not grow with the
# trees and that a run inside a 512 MiB memory cgroup gives the output of an
# unlimited one (this part needs root; it is skipped otherwise). The trees go
# to bench/out/compare (ignored by git) and are kept for the next run;
# BENCH_OUT chooses another place. Delete them when done.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 SEGSIFT GENTREE [MB_PER_SIDE [LARGE_MB_PER_SIDE]]" >&2
  exit 2
fi
bin=$(realpath "$1")
gentree=$(realpath "$2")
mb=${3:-1000}
large_mb=${4:-4000}
here=$(cd "$(dirname "$0")" && pwd)
base=${BENCH_OUT:-$here/out/compare}
cores=$(nproc)
if [ ! -x /usr/bin/time ]; then
  echo "$0: needs GNU time at /usr/bin/time (Debian package time)" >&2
  exit 2
fi

# Makes the tree pair of $1 MB per side unless it is there; sets old, new,
# bytes (both trees) and largest_pair (bytes of the largest pair of files).
trees() {
  local out=$base/$1
  if [ ! -f "$out/done" ]; then
    rm -rf "$out"
    mkdir -p "$out"
    echo "generating $1 MB per side in $out ..."
    "$gentree" "$out" "$1" >/dev/null
    touch "$out/done"
  fi
  old=$out/old
  new=$out/new
  bytes=$(($(du -sb "$old" | cut -f1) + $(du -sb "$new" | cut -f1)))
  largest_pair=$(
    cd "$out"
    find old new -type f -printf '%P %s\n' |
      awk '{ sub(/^[^\/]*\//, "", $1); s[$1] += $2 } END {
        m = 0; for (k in s) if (s[k] > m) m = s[k]; print m }'
  )
  local files
  files=$(find "$old" "$new" -type f | wc -l)
  echo "trees of $1 MB per side: $bytes bytes in $files files (both trees)," \
    "largest pair of files $largest_pair bytes"
}

# Runs a command under GNU time, output to $out_file (default /dev/null);
# sets secs and rss_kb.
measure() {
  local log rc=0
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >"${out_file:-/dev/null}" || rc=$?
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

verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {
  ok = (op == ">=") ? (v >= t) : (v <= t); print (ok ? "ok" : "MISSED") }'; }

# Runs measure three times and keeps the fastest run's figures: on a
# machine shared with other work, the fastest is the least disturbed.
best_of_3() {
  local best_secs="" best_rss=0 i
  for i in 1 2 3; do
    measure "$@"
    if [ -z "$best_secs" ] || awk -v a="$secs" -v b="$best_secs" 'BEGIN { exit !(a < b) }'; then
      best_secs=$secs
    fi
    if [ "$rss_kb" -gt "$best_rss" ]; then best_rss=$rss_kb; fi
  done
  secs=$best_secs
  rss_kb=$best_rss
}

# Reads the trees, then measures cat of both; sets cat_secs.
cat_time() {
  find "$old" "$new" -type f -print0 | xargs -0 cat >/dev/null
  best_of_3 bash -c 'find "$1" "$2" -type f -print0 | xargs -0 cat >/dev/null' _ "$old" "$new"
  cat_secs=$secs
  printf '%-44s %7.2f s (fastest of 3)\n' "cat of both trees" "$cat_secs"
}

speed() {
  local name=$1 target=$2
  shift 2
  best_of_3 "$@"
  local ratio
  ratio=$(awk -v c="$cat_secs" -v s="$secs" 'BEGIN { printf "%.2f", c / (s > 0 ? s : 0.01) }')
  printf '%-44s %7.2f s  %sx the speed of cat on %d cores, fastest of 3 each (target >= %s) %s\n' \
    "$name" "$secs" "$ratio" "$cores" "$target" "$(verdict "$ratio" "$target" ">=")"
}

stream_memory() {
  local name=$1
  shift
  measure "$@"
  local limit ratio
  limit=$((3 * largest_pair + 64 * 1024 * 1024))
  ratio=$(awk -v r="$rss_kb" -v l="$limit" 'BEGIN { printf "%.2f", r * 1024 / l }')
  printf '%-44s peak RSS %d MiB = %sx of 3 x largest pair + 64 MiB (%d MiB; target <= 1.0) %s\n' \
    "$name" "$((rss_kb / 1024))" "$ratio" "$((limit / 1048576))" \
    "$(verdict "$ratio" 1.0 "<=")"
}

echo "== $mb MB per side, $cores cores"
trees "$mb"
cat_time
speed "compare -quiet OLD NEW" 1.0 "$bin" compare -quiet "$old" "$new"
stream_memory "compare -quiet OLD NEW" "$bin" compare -quiet "$old" "$new"
speed "compare -key MSH-10 -quiet OLD NEW" 0.6 "$bin" compare -key MSH-10 -quiet "$old" "$new"
key_ratio=$(awk -v r="$rss_kb" -v b="$bytes" 'BEGIN { printf "%.2f", r * 1024 / b }')
printf '%-44s peak RSS %d MiB = %sx the input (target <= 0.3) %s\n' \
  "compare -key MSH-10 -quiet OLD NEW" "$((rss_kb / 1024))" "$key_ratio" \
  "$(verdict "$key_ratio" 0.3 "<=")"
echo "summary lines:"
"$bin" compare -quiet "$old" "$new" | grep SUMMARY || true
"$bin" compare -key MSH-10 -quiet "$old" "$new" | grep SUMMARY || true

echo "== $large_mb MB per side, $cores cores"
trees "$large_mb"
stream_memory "compare -quiet OLD NEW" "$bin" compare -quiet "$old" "$new"

if [ "$(id -u)" -ne 0 ]; then
  echo "memory cgroup run skipped: needs root"
  exit 0
fi
# The run under a 512 MiB limit, whole report and CSV file, against the
# same run without a limit.
scratch=$(mktemp -d)
group=
cleanup() {
  if [ -n "$group" ] && [ -d "$group" ]; then rmdir "$group" || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  group=/sys/fs/cgroup/segsift-bench-$$
  mkdir "$group"
  echo $((512 * 1024 * 1024)) >"$group/memory.max"
  echo 0 >"$group/memory.swap.max" 2>/dev/null || true
  kind="cgroup v2"
elif [ -d /sys/fs/cgroup/memory ]; then
  group=/sys/fs/cgroup/memory/segsift-bench-$$
  mkdir "$group"
  echo $((512 * 1024 * 1024)) >"$group/memory.limit_in_bytes"
  kind="cgroup v1"
else
  echo "memory cgroup run skipped: no memory controller"
  exit 0
fi
out_file=$scratch/free.out measure "$bin" compare -csv "$scratch/free.csv" "$old" "$new"
free_secs=$secs
out_file=$scratch/limited.out measure sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' \
  _ "$group" "$bin" compare -csv "$scratch/limited.csv" "$old" "$new"
failcnt=$(cat "$group/memory.failcnt" 2>/dev/null || grep -w max "$group/memory.events" 2>/dev/null | cut -d' ' -f2 || echo "?")
same=MISSED
if cmp -s "$scratch/free.out" "$scratch/limited.out" &&
  cmp -s "$scratch/free.csv" "$scratch/limited.csv"; then
  same=ok
fi
printf '%-44s %s, 512 MiB: %.2f s (%.2f s without limit), peak RSS %d MiB, limit reached %s times; report %d bytes and CSV %d bytes identical: %s\n' \
  "compare -csv OLD NEW" "$kind" "$secs" "$free_secs" "$((rss_kb / 1024))" "$failcnt" \
  "$(stat -c %s "$scratch/free.out")" "$(stat -c %s "$scratch/free.csv")" "$same"

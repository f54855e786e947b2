#!/usr/bin/env bash
# Measures what capture's durability and limits cost, on loopback, each
# beside a baseline measured in the same run:
#   publication: send -> capture over one connection (files appear only when
#     complete), as a ratio to the same send -> segsift_capture_inplace
#     (capture writing each file under its final name at once, as before):
#     target >= 0.9;
#   -sync, one connection: send -> capture -sync, as a ratio to a plain loop
#     of create + write + fsync(file) + fsync(dir) in the same file system
#     (segsift_filerate ... sync): target >= 0.8;
#   -sync, 200 concurrent senders (segsift_pingpong load) as a ratio to one
#     connection with -sync: target >= 5; beside it, for scale, 200 of the
#     plain loops at once, which no sharing of flushes helps;
#   resident memory of capture holding 20,000 idle connections, per
#     connection: target below the 128 KiB stack a handler may use;
#   resident memory of capture while 300 connections each send an unfinished
#     60 MiB block under the default budget of 1 GiB: target <= 1.1 GiB.
#
#   bench/capture_bench.sh SEGSIFT
#
# SEGSIFT is the built binary; segsift_pingpong, segsift_filerate and
# segsift_capture_inplace are taken from bench/ beside it (cmake builds them
# with SEGSIFT_BENCH=ON). BENCH_CAPTURE_MSGS (default 20000) sets the
# message count of the one-connection runs without -sync, BENCH_CAPTURE_DIR
# the directory to work in (default: a new temporary directory; its file
# system decides what a flush costs). Exits 1 when a target is missed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 SEGSIFT" >&2
  exit 2
fi
bin=$(realpath "$1")
tools=$(dirname "$bin")/bench
pingpong=$tools/segsift_pingpong
filerate=$tools/segsift_filerate
inplace=$tools/segsift_capture_inplace
here=$(cd "$(dirname "$0")" && pwd)
for t in "$pingpong" "$filerate" "$inplace"; do
  if [ ! -x "$t" ]; then
    echo "$0: missing $t (build with -DSEGSIFT_BENCH=ON)" >&2
    exit 2
  fi
done
n=${BENCH_CAPTURE_MSGS:-20000}
nsync=$((n / 10))
work=$(mktemp -d "${BENCH_CAPTURE_DIR:-${TMPDIR:-/tmp}}/capture-bench.XXXXXX")

wait_limit=60
# The holders read the fifo on descriptor 3: closing it first lets them end.
before_cleanup() { exec 3>&- 2>/dev/null || true; }
# shellcheck source=bench/net_lib.sh
. "$here/net_lib.sh"

# 20,000 connections need that many descriptors; where the hard limit is
# lower, as many as it allows are measured.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# Starts capture into directory $1 with options $2...; "$inplace" as $2
# starts the in-place baseline instead. Sets cap_port, cap_pid.
start_capture() {
  local dir=$1 cmd=("$bin" capture)
  shift
  if [ "${1:-}" = "$inplace" ]; then
    cmd=("$inplace")
    shift
  fi
  cap_port=$(free_port)
  "${cmd[@]}" -port "$cap_port" -out "$dir" "$@" >"$dir.log" 2>&1 &
  cap_pid=$!
  pids+=("$cap_pid")
  wait_for "$dir.log" capturing
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Prints the resident memory of process $1 now ($2 = VmRSS) or at its peak
# (VmHWM), in bytes.
memory() { awk -v k="$2:" '$1 == k { print $2 * 1024 }' "/proc/$1/status"; }

fails=0
check() { # name value op target
  local verdict
  verdict=$(awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN {
    ok = (op == ">=") ? (v >= t) : (v <= t); print ok ? "ok" : "MISSED" }')
  printf '  %-52s %12s   target %s %s   %s\n' "$1" "$2" "$3" "$4" "$verdict"
  if [ "$verdict" != ok ]; then fails=$((fails + 1)); fi
}

# Sends file $1 over one connection to capture started with options $2...
# and prints the messages per second (0 unless every message was stored).
send_rate() {
  local msgs=$1 count t0 t1 stored
  shift
  count=$(grep -c . "$msgs")
  rm -rf "$work/cap"
  start_capture "$work/cap" "$@"
  t0=$(now)
  "$bin" send -host 127.0.0.1 -port "$cap_port" -timeout 30s "$msgs" >"$work/send.out"
  t1=$(now)
  stop "$cap_pid"
  stored=$(find "$work/cap" -name '*.hl7' | wc -l)
  if ! tail -n 1 "$work/send.out" | grep -qx "sent=$count failed=0" || [ "$stored" -ne "$count" ]; then
    # A run that lost messages has no rate: its ratio misses the target.
    echo "  send: $(tail -n 1 "$work/send.out"), $stored files" >&2
    echo 0
    return
  fi
  rate "$count" "$t0" "$t1"
}

"$pingpong" gen "$n" "$work/msgs.hl7"
head -n "$nsync" "$work/msgs.hl7" >"$work/sync.hl7"
size=$(head -n 1 "$work/msgs.hl7" | tr -d '\r\n' | wc -c)
echo "capture bench: $n messages of $size bytes ($nsync with -sync), $(nproc) cores, work dir $work"

# Publication: five runs of each, alternating; the ratio is the median of
# the five pairs', since other work on the machine slows single runs down.
pub_pairs=()
for _ in 1 2 3 4 5; do
  a=$(send_rate "$work/msgs.hl7")
  b=$(send_rate "$work/msgs.hl7" "$inplace")
  pub_pairs+=("$a $b")
done
pub_ratio=$(printf '%s\n' "${pub_pairs[@]}" | awk '{ print ($2 > 0) ? $1 / $2 : 0 }' | sort -g | sed -n 3p)
pub=$(printf '%s\n' "${pub_pairs[@]}" | awk '{ print $1 }' | sort -g | sed -n 3p)
base=$(printf '%s\n' "${pub_pairs[@]}" | awk '{ print $2 }' | sort -g | sed -n 3p)

# -sync against a plain loop in the same file system, alternating, the best
# of three each: what a flush costs varies with the other work on the disk.
loop_rate() { # files [threads]
  mkdir "$work/files"
  "$filerate" "$work/files" "$1" "$size" sync "${2:-1}" | awk '/^rate/ { print $2 }'
  rm -rf "$work/files"
}
S0=0
S1=0
for _ in 1 2 3; do
  r=$(loop_rate "$nsync")
  S0=$(awk -v a="$S0" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
  r=$(send_rate "$work/sync.hl7" -sync)
  S1=$(awk -v a="$S1" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
done
S200loop=$(loop_rate 4000 200)
rm -rf "$work/cap"
start_capture "$work/cap" -sync
"$pingpong" load "$cap_port" 200 20 "$work/cap" >"$work/load200.out" || fails=$((fails + 1))
stop "$cap_pid"
S200=$(awk '/^rate/ { print $2 }' "$work/load200.out")
rm -rf "$work/cap"

# Many idle connections, from several client processes (each under its own
# descriptor limit).
idle=20000
fdmax=$(ulimit -n)
if [ "$fdmax" -lt $((idle + 100)) ]; then idle=$((fdmax - 100)); fi
start_capture "$work/idle"
sleep 0.2
rss0=$(memory "$cap_pid" VmRSS)
mkfifo "$work/hold.in"
exec 3<>"$work/hold.in"
left=$idle
k=0
while [ "$left" -gt 0 ]; do
  c=$((left < 5000 ? left : 5000))
  "$pingpong" hold "$cap_port" "$c" 0 <"$work/hold.in" >"$work/idle.$k.out" 3>&- &
  pids+=("$!")
  wait_for "$work/idle.$k.out" ready
  left=$((left - c))
  k=$((k + 1))
done
# Every connection has its handler once the thread count settles.
for _ in $(seq 600); do
  threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$cap_pid/status")
  [ "$threads" -ge $((idle + 1)) ] && break
  sleep 0.1
done
rss_idle=$(memory "$cap_pid" VmRSS)
exec 3>&-
stop "$cap_pid"
per_conn=$(awk -v a="$rss0" -v b="$rss_idle" -v n="$idle" 'BEGIN { printf "%.0f", (b - a) / n }')
rm -rf "$work/idle" "$work/hold.in"

# 300 connections each holding an unfinished 60 MiB block.
start_capture "$work/hogs"
mkfifo "$work/hold.in"
"$pingpong" hold "$cap_port" 300 $((60 << 20)) <"$work/hold.in" >"$work/hogs.out" 3>&- &
hold_pid=$!
pids+=("$hold_pid")
exec 3<>"$work/hold.in"
wait_for "$work/hogs.out" ready
rss_hogs=$(memory "$cap_pid" VmRSS)
hwm_hogs=$(memory "$cap_pid" VmHWM)
refused=$(grep -c 'unfinished blocks of all connections exceed' "$work/hogs.log" || true)
exec 3>&-
wait "$hold_pid" || true
stop "$cap_pid"

mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
echo "results:"
echo "  send -> capture, one connection, messages/s      $pub (median of 5)"
echo "  send -> capture writing in place, messages/s      $base (median of 5)"
echo "  pairs (capture, in place): $(printf '%s; ' "${pub_pairs[@]}")"
check "publication: median ratio to writing in place" "$(printf '%.2f' "$pub_ratio")" ">=" 0.9
echo "  create+write+fsync(file)+fsync(dir) loop, files/s $S0"
echo "  send -> capture -sync, one connection, messages/s $S1"
check "-sync one connection: ratio to the plain loop" "$(ratio "$S1" "$S0")" ">=" 0.8
echo "  200 senders -> capture -sync, messages/s          $S200"
sed 's/^/    200x20 /' "$work/load200.out"
check "-sync 200 senders: ratio to one connection" "$(ratio "$S200" "$S1")" ">=" 5
echo "  for scale: 200 plain loops at once, files/s      $S200loop ($(ratio "$S200loop" "$S0") x one loop)"
echo "  $idle idle connections: capture resident MiB, threads $(mib "$rss_idle"), $threads (at start $(mib "$rss0"))"
check "idle connection: resident bytes each" "$per_conn" "<=" $((128 << 10))
echo "  300 x unfinished 60 MiB blocks: $(sed -n 's/^open /open /p; s/^refused /refused /p' "$work/hogs.out" | tr '\n' ' ')('read:' lines: $refused)"
echo "  capture resident MiB now / peak                   $(mib "$rss_hogs") / $(mib "$hwm_hogs")"
check "300 x 60 MiB: peak resident MiB" "$(mib "$hwm_hogs")" "<=" 1126
if [ "$fails" -gt 0 ]; then
  echo "$fails target(s) missed" >&2
  exit 1
fi

#!/usr/bin/env bash
# Measures capture and send on loopback in one run, beside the limits of the
# machine measured in the same run:
#   P  round trips per second of a minimal ping-pong over one connection
#      (segsift_pingpong, raw sockets, blocks the size of a message and of
#      its ACK);
#   F  small files created and written per second from one thread
#      (segsift_filerate, exclusive create, one write, close), in the same
#      file system as capture's output.
# Then:
#   send -> capture, one connection, a file per message: target >= 0.6 x
#     1/(1/P + 1/F);
#   send -> a listener that only answers (segsift_pingpong serve, written for
#     this benchmark; capture always stores): target >= 0.7 x P;
#   200 concurrent senders x 100 messages -> capture (segsift_pingpong load:
#     200 connections open at once): target >= 0.5 x F, with every message
#     stored once with the right content;
#   1,000 concurrent connections x 20 messages -> capture: all stored and
#     acknowledged, none refused, the slowest reply under 250 ms;
#   the fastest python3-hl7 pair (its mllp_send to its asyncio server), for
#     scale only.
#
#   bench/mllp_bench.sh SEGSIFT
#
# SEGSIFT is the built binary; segsift_pingpong and segsift_filerate are
# taken from bench/ beside it (cmake builds them with SEGSIFT_BENCH=ON).
# BENCH_MLLP_MSGS (default 100000) sets the message count of the single
# connection runs, BENCH_MLLP_DIR the directory to work in (default: a new
# temporary directory). Exits 1 when a target is missed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 SEGSIFT" >&2
  exit 2
fi
bin=$(realpath "$1")
tools=$(dirname "$bin")/bench
pingpong=$tools/segsift_pingpong
filerate=$tools/segsift_filerate
here=$(cd "$(dirname "$0")" && pwd)
for t in "$pingpong" "$filerate"; do
  if [ ! -x "$t" ]; then
    echo "$0: missing $t (build with -DSEGSIFT_BENCH=ON)" >&2
    exit 2
  fi
done
n=${BENCH_MLLP_MSGS:-100000}
work=$(mktemp -d "${BENCH_MLLP_DIR:-${TMPDIR:-/tmp}}/mllp-bench.XXXXXX")

wait_limit=10
# shellcheck source=bench/net_lib.sh
. "$here/net_lib.sh"

# 1,000 connections need that many descriptors on each side, plus files.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# Starts capture on a free port into directory $1; sets cap_port, cap_pid.
start_capture() {
  cap_port=$(free_port)
  "$bin" capture -port "$cap_port" -out "$1" >"$1.log" 2>&1 &
  cap_pid=$!
  pids+=("$cap_pid")
  wait_for "$1.log" capturing
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

fails=0
check() { # name value op target
  local verdict
  verdict=$(awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN {
    ok = (op == ">=") ? (v >= t) : (v < t); print ok ? "ok" : "MISSED" }')
  printf '  %-44s %10s   target %s %s   %s\n' "$1" "$2" "$3" "$4" "$verdict"
  if [ "$verdict" != ok ]; then fails=$((fails + 1)); fi
}

msgs=$work/msgs.hl7
"$pingpong" gen "$n" "$msgs"
size=$(head -c 4096 "$msgs" | head -n 1 | tr -d '\r\n' | wc -c)
echo "mllp bench: $n messages of $size bytes, $(nproc) cores, work dir $work"

# P: the minimal ping-pong.
"$pingpong" serve "$work/pp.port" &
pp_pid=$!
pids+=("$pp_pid")
wait_for "$work/pp.port" .
pp_port=$(cat "$work/pp.port")
P=$("$pingpong" ping "$pp_port" "$n" | awk '/^rate/ { print $2 }')

# F: files from one thread, in the same file system as capture's output.
mkdir "$work/files"
F=$("$filerate" "$work/files" "$n" "$size" | awk '/^rate/ { print $2 }')
rm -rf "$work/files"

combined=$(awk -v p="$P" -v f="$F" 'BEGIN { printf "%.0f", 1 / (1 / p + 1 / f) }')
echo "  P ping-pong round trips/s              $P"
echo "  F files created/s, one thread          $F"
echo "  1/(1/P+1/F)                            $combined"

# send -> capture.
start_capture "$work/cap1"
t0=$(now)
"$bin" send -host 127.0.0.1 -port "$cap_port" -timeout 10s "$msgs" >"$work/send1.out"
t1=$(now)
stop "$cap_pid"
stored=$(find "$work/cap1" -name '*.hl7' | wc -l)
sc=$(rate "$n" "$t0" "$t1")
if ! tail -n 1 "$work/send1.out" | grep -qx "sent=$n failed=0" || [ "$stored" -ne "$n" ]; then
  echo "  send -> capture: $(tail -n 1 "$work/send1.out"), $stored files" >&2
  fails=$((fails + 1))
fi
rm -rf "$work/cap1"

# send -> answer only.
t0=$(now)
"$bin" send -host 127.0.0.1 -port "$pp_port" -timeout 10s "$msgs" >"$work/send2.out"
t1=$(now)
sa=$(rate "$n" "$t0" "$t1")
tail -n 1 "$work/send2.out" | grep -qx "sent=$n failed=0" || fails=$((fails + 1))

# 200 senders x 100 messages.
start_capture "$work/cap2"
"$pingpong" load "$cap_port" 200 100 "$work/cap2" >"$work/load200.out" || fails=$((fails + 1))
stop "$cap_pid"
l200=$(awk '/^rate/ { print $2 }' "$work/load200.out")
rm -rf "$work/cap2"

# 1,000 connections x 20 messages.
start_capture "$work/cap3"
"$pingpong" load "$cap_port" 1000 20 "$work/cap3" >"$work/load1000.out" || fails=$((fails + 1))
stop "$cap_pid"
l1000=$(awk '/^rate/ { print $2 }' "$work/load1000.out")
slowest=$(awk '/^slowest_ms/ { print $2 }' "$work/load1000.out")
refused=$(awk '/^refused/ { print $2 }' "$work/load1000.out")
acked=$(awk '/^acked/ { print $2 }' "$work/load1000.out")
rm -rf "$work/cap3"

# The python3-hl7 pair: its mllp_send to a server on its asyncio listener.
py_n=$((n < 5000 ? n : 5000))
py=skipped
if /usr/bin/python3 -c 'import hl7' 2>/dev/null; then
  "$pingpong" gen "$py_n" "$work/py.txt"
  # mllp_send wants framed blocks.
  /usr/bin/python3 -c 'import sys
data = open(sys.argv[1], "rb").read().split(b"\r\n")
with open(sys.argv[2], "wb") as f:
    for m in data:
        if m:
            f.write(b"\x0b" + m + b"\x1c\r")' "$work/py.txt" "$work/py.mllp"
  /usr/bin/python3 "$here/../tests/peers/hl7_server.py" "$work/py.port" /dev/null AA &
  py_pid=$!
  pids+=("$py_pid")
  wait_for "$work/py.port" .
  t0=$(now)
  /usr/bin/python3 /usr/bin/mllp_send -p "$(cat "$work/py.port")" -f "$work/py.mllp" 127.0.0.1 >"$work/py.out"
  t1=$(now)
  stop "$py_pid"
  py=$(rate "$py_n" "$t0" "$t1")
fi

echo "results (messages or round trips per second):"
check "send -> capture, one connection" "$sc" ">=" \
  "$(awk -v c="$combined" 'BEGIN { printf "%.0f", 0.6 * c }')"
check "send -> answer-only listener" "$sa" ">=" \
  "$(awk -v p="$P" 'BEGIN { printf "%.0f", 0.7 * p }')"
check "200 senders x 100 -> capture" "$l200" ">=" \
  "$(awk -v f="$F" 'BEGIN { printf "%.0f", 0.5 * f }')"
sed 's/^/    200x100 /' "$work/load200.out"
check "1000 connections x 20: acknowledged" "$acked" ">=" 20000
check "1000 connections x 20: refused" "$refused" "<" 1
check "1000 connections x 20: slowest reply ms" "$slowest" "<" 250
sed 's/^/    1000x20 /' "$work/load1000.out"
echo "  ratios: send->capture $(awk -v a="$sc" -v c="$combined" 'BEGIN { printf "%.2f", a / c }') x 1/(1/P+1/F)," \
  "answer-only $(awk -v a="$sa" -v p="$P" 'BEGIN { printf "%.2f", a / p }') x P," \
  "200 senders $(awk -v a="$l200" -v f="$F" 'BEGIN { printf "%.2f", a / f }') x F"
echo "  python3-hl7 mllp_send -> its asyncio server ($py_n messages): $py"
if [ "$fails" -gt 0 ]; then
  echo "$fails target(s) missed" >&2
  exit 1
fi

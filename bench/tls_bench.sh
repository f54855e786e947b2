#!/usr/bin/env bash
# Measures capture and send over TLS on loopback beside the same runs over
# plain MLLP in the same run, each figure a ratio of the two (the throughput
# figures from the fastest of three alternating runs of each kind):
#   send -> capture, one connection, TLS / plain: target >= 0.8;
#   200 concurrent senders x 100 messages -> capture (segsift_tlsload load,
#     timed from the first connect to the last reply), TLS / plain: target
#     >= 0.7, every message stored once;
#   1,000 concurrent TLS connections x 20 messages: every message stored
#     once and acknowledged, none refused; the slowest handshake and the
#     slowest reply are printed;
#   memory per idle TLS connection in capture: (peak RSS with 2,000 idle TLS
#     connections - peak RSS with 2,000 idle plain ones) / 2,000: target
#     <= 64 KiB.
# Certificates are made for the run with tests/tls/make_pki.sh (EC P-256).
#
#   bench/tls_bench.sh SEGSIFT
#
# SEGSIFT is the built binary; segsift_pingpong and segsift_tlsload are
# taken from bench/ beside it (cmake builds them with SEGSIFT_BENCH=ON).
# BENCH_TLS_MSGS (default 30000) sets the message count of the single
# connection runs, BENCH_TLS_DIR the directory to work in (default: a new
# temporary directory). Exits 1 when a target is missed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 SEGSIFT" >&2
  exit 2
fi
bin=$(realpath "$1")
tools=$(dirname "$bin")/bench
pingpong=$tools/segsift_pingpong
tlsload=$tools/segsift_tlsload
here=$(cd "$(dirname "$0")" && pwd)
for t in "$pingpong" "$tlsload"; do
  if [ ! -x "$t" ]; then
    echo "$0: missing $t (build with -DSEGSIFT_BENCH=ON)" >&2
    exit 2
  fi
done
n=${BENCH_TLS_MSGS:-30000}
work=$(mktemp -d "${BENCH_TLS_DIR:-${TMPDIR:-/tmp}}/tls-bench.XXXXXX")

wait_limit=60
# shellcheck source=bench/net_lib.sh
. "$here/net_lib.sh"

# 2,000 connections need that many descriptors on each side, plus files.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

pki=$work/pki
tls_opts=(-tls-cert "$pki/server.pem" -tls-key "$pki/server.key")
# start_capture DIR [OPTION...]: capture on a free port into DIR; sets
# cap_port, cap_pid.
start_capture() {
  local dir=$1
  shift
  cap_port=$(free_port)
  "$bin" capture -port "$cap_port" -out "$dir" "$@" >"$dir.log" 2>&1 &
  cap_pid=$!
  pids+=("$cap_pid")
  wait_for "$dir.log" capturing
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# The peak resident set of a process in KiB.
peak_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

fails=0
check() { # name value op target
  local verdict
  verdict=$(awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN {
    ok = (op == ">=") ? (v >= t) : (op == "<=") ? (v <= t) : (v < t)
    print ok ? "ok" : "MISSED" }')
  printf '  %-48s %10s   target %s %s   %s\n' "$1" "$2" "$3" "$4" "$verdict"
  if [ "$verdict" != ok ]; then fails=$((fails + 1)); fi
}

"$here/../tests/tls/make_pki.sh" "$pki" >/dev/null
msgs=$work/msgs.hl7
"$pingpong" gen "$n" "$msgs"
echo "tls bench: $n messages, $(nproc) cores, work dir $work"

# send -> capture over one connection, plain then TLS; sets one_rate.
one() { # NAME SEND_OPTION...
  local name=$1
  shift
  local t0 t1
  if [ "$name" = tls ]; then
    start_capture "$work/one-$name" "${tls_opts[@]}"
  else
    start_capture "$work/one-$name"
  fi
  t0=$(now)
  "$bin" send -host localhost -port "$cap_port" -timeout 10s "$@" "$msgs" >"$work/one-$name.out"
  t1=$(now)
  stop "$cap_pid"
  if ! tail -n 1 "$work/one-$name.out" | grep -qx "sent=$n failed=0"; then
    echo "  send -> capture ($name): $(tail -n 1 "$work/one-$name.out")" >&2
    fails=$((fails + 1))
  fi
  rm -rf "$work/one-$name"
  one_rate=$(rate "$n" "$t0" "$t1")
}
# Other work on a shared machine disturbs single runs: the fastest of three
# runs of each kind, plain and TLS alternating.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }
one_plain=0
one_tls=0
for _ in 1 2 3; do
  one plain
  one_plain=$(best "$one_plain" "$one_rate")
  one tls -tls-ca "$pki/ca.pem"
  one_tls=$(best "$one_tls" "$one_rate")
done

# C concurrent senders x M messages; prints the load tool's figures.
loadrun() { # NAME CONNS MSGS [CA]
  local name=$1 c=$2 m=$3
  shift 3
  if [ $# -gt 0 ]; then
    start_capture "$work/load-$name" "${tls_opts[@]}"
  else
    start_capture "$work/load-$name"
  fi
  "$tlsload" load "$cap_port" "$c" "$m" "$work/load-$name" "$@" \
    >"$work/load-$name.out" || fails=$((fails + 1))
  stop "$cap_pid"
  rm -rf "$work/load-$name"
}
fig() { awk -v k="$2" '$1 == k { print $2 }' "$work/load-$1.out"; }
load_plain=0
load_tls=0
for _ in 1 2 3; do
  loadrun plain200 200 100
  load_plain=$(best "$load_plain" "$(fig plain200 rate)")
  loadrun tls200 200 100 "$pki/ca.pem"
  load_tls=$(best "$load_tls" "$(fig tls200 rate)")
done
loadrun tls1000 1000 20 "$pki/ca.pem"

# Peak RSS of capture holding 2,000 idle connections.
idle() { # NAME [CA]
  local name=$1
  shift
  if [ $# -gt 0 ]; then
    start_capture "$work/idle-$name" "${tls_opts[@]}"
  else
    start_capture "$work/idle-$name"
  fi
  mkfifo "$work/idle-$name.in"
  "$tlsload" idle "$cap_port" 2000 "$@" <"$work/idle-$name.in" >"$work/idle-$name.out" &
  local tool=$!
  pids+=("$tool")
  exec 9>"$work/idle-$name.in"
  wait_for "$work/idle-$name.out" ready
  # Lets the handlers settle into their first read.
  sleep 1
  idle_kib=$(peak_kib "$cap_pid")
  exec 9>&-
  wait "$tool" || fails=$((fails + 1))
  grep -qx 'ready 2000' "$work/idle-$name.out" || fails=$((fails + 1))
  stop "$cap_pid"
}
idle plain
plain_kib=$idle_kib
idle tls "$pki/ca.pem"
tls_kib=$idle_kib
per_conn=$(awk -v a="$tls_kib" -v b="$plain_kib" 'BEGIN { printf "%.1f", (a - b) / 2000 }')

echo "results:"
echo "  send -> capture, one connection: plain $one_plain/s, TLS $one_tls/s"
check "send -> capture, one connection, TLS/plain" "$(ratio "$one_tls" "$one_plain")" ">=" 0.8
echo "  200 senders x 100: plain $load_plain/s, TLS $load_tls/s"
check "200 senders x 100, TLS/plain" "$(ratio "$load_tls" "$load_plain")" ">=" 0.7
sed 's/^/    tls 200x100 /' "$work/load-tls200.out"
check "1000 TLS connections x 20: acknowledged" "$(fig tls1000 acked)" ">=" 20000
check "1000 TLS connections x 20: refused" "$(fig tls1000 refused)" "<" 1
echo "  1000 TLS connections x 20: slowest handshake $(fig tls1000 slowest_handshake_ms) ms," \
  "slowest reply $(fig tls1000 slowest_ms) ms"
sed 's/^/    tls 1000x20 /' "$work/load-tls1000.out"
echo "  capture peak RSS, 2000 idle connections: plain $plain_kib KiB, TLS $tls_kib KiB"
check "KiB per idle TLS connection" "$per_conn" "<=" 64
if [ "$fails" -gt 0 ]; then
  echo "$fails target(s) missed" >&2
  exit 1
fi

# Shared by the network benchmarks (sourced, not run): the processes they
# start, their clean-up, timing and a free loopback port. The sourcing script
# sets work (its scratch directory) and wait_limit (seconds wait_for waits),
# and may define before_cleanup to run first at exit.

pids=()
cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}
# Waits (at most wait_limit seconds) until file $1 holds text $2.
wait_for() {
  for _ in $(seq $((wait_limit * 20))); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$0: timed out waiting for '$2' in $1" >&2
  exit 1
}

#!/usr/bin/env bash
# Checks the sample capture unit with systemd-analyze verify, its ExecStart
# pointed at the built binary and man finding the built pages; exit 77
# (skipped) where systemd is not installed.
#   systemd_test.sh UNIT SEGSIFT MAN_DIR
set -euo pipefail
command -v systemd-analyze >/dev/null || exit 77
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
grep -q '^ExecStart=/usr/bin/segsift capture ' "$1"
sed "s|^ExecStart=/usr/bin/segsift |ExecStart=$(realpath "$2") |" "$1" >"$scratch/segsift-capture.service"
out=$(MANPATH=$3 systemd-analyze verify "$scratch/segsift-capture.service" 2>&1)
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi

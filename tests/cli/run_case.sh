#!/usr/bin/env bash
# Runs one end-to-end case: CASE/cmd is a bash script run with $SEGSIFT set to
# the binary, in a fresh copy of CASE/in (if any). Its standard output,
# standard error and exit status must equal CASE/stdout, CASE/stderr and
# CASE/status byte for byte; a missing file stands for empty output or 0.
# Expected texts name the disclaimer where the default install prefix puts
# it; SEGSIFT_DISCLAIMER, when set, is the path this build was configured
# with and stands in for it.
set -u
bin=$(realpath "$1")
case_dir=$(realpath "$2")
work=$(mktemp -d)
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/run"
if [ -d "$case_dir/in" ]; then cp -a "$case_dir/in/." "$work/run/"; fi
(cd "$work/run" && SEGSIFT="$bin" timeout 60 bash "$case_dir/cmd" >"$work/stdout" 2>"$work/stderr" </dev/null)
echo $? >"$work/status"
default_disclaimer=/usr/local/share/doc/segsift/DISCLAIMER.md
fail=0
for f in stdout stderr status; do
  want="$case_dir/$f"
  if [ ! -e "$want" ]; then
    want="$work/empty.$f"
    if [ "$f" = status ]; then echo 0 >"$want"; else : >"$want"; fi
  elif [ -n "${SEGSIFT_DISCLAIMER:-}" ] && [ "$SEGSIFT_DISCLAIMER" != "$default_disclaimer" ]; then
    FROM="$default_disclaimer" TO="$SEGSIFT_DISCLAIMER" \
      perl -pe 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$want" >"$work/want.$f"
    want="$work/want.$f"
  fi
  if ! cmp -s "$want" "$work/$f"; then
    echo "--- $f differs (want, got):"
    diff <(od -c "$want") <(od -c "$work/$f") | head -40
    fail=1
  fi
done
exit $fail

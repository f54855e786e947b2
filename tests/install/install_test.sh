#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that the binary, the
# pages, the completions and the documents land in the usual places.
#   install_test.sh BUILD_DIR ZSH_DIR
set -euo pipefail
build=$1
zsh_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
want=(
  bin/segsift
  share/bash-completion/completions/segsift
  "$zsh_dir/_segsift"
  share/doc/segsift/DISCLAIMER.md
  share/doc/segsift/changelog.gz
  share/doc/segsift/copyright
  share/doc/segsift/examples/segsift-capture.service
  share/man/man1/segsift-batch.1.gz
  share/man/man1/segsift-capture.1.gz
  share/man/man1/segsift-compare.1.gz
  share/man/man1/segsift-send.1.gz
  share/man/man1/segsift.1.gz
)
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
expected=$(printf '%s\n' "${want[@]}" | sort)
if [ "$got" != "$expected" ]; then
  echo "installed files differ (want, got):" >&2
  diff <(echo "$expected") <(echo "$got") >&2
  exit 1
fi
"$prefix/bin/segsift" version >/dev/null
# man finds the pages under the prefix as it would under /usr/local.
MANPATH=$prefix/share/man man -w segsift-compare | grep -qx "$prefix/share/man/man1/segsift-compare.1.gz"
